/* The parser's block rules: the line predicates, headers, paragraphs,
 * quotes and code blocks, the dispatch that recognises a block at a line
 * start, and the larger blocks: lists, raw HTML blocks and pipe tables.
 * The text inside a block goes to the span rules (parse_inline). */
#include "markdown_phases.h"

namespace quillet_parser {

namespace {

/* Routines used before the sections that define them. */
int is_hrule(const uint8_t *data, size_t size);
int is_headerline(const uint8_t *data, size_t size);
int is_next_headerline(const uint8_t *data, size_t size);
size_t prefix_uli(const uint8_t *data, size_t size);
size_t prefix_oli(const uint8_t *data, size_t size);
size_t uli_marker(const uint8_t *data, size_t size);
size_t oli_marker(const uint8_t *data, size_t size);
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags);
size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render);
bool opens_blank_ended_block(const uint8_t *data, size_t size);
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size);

} // namespace

/* ---- Block predicates ----
 * Each gets the start of a line and the bytes from there to the end of the
 * run, and reads nothing beyond them.  Only the space byte is white space
 * at block level: tabs were expanded by the pipeline. */

namespace {

int is_hrule(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size)
		return 0;

	const uint8_t c = data[i];
	if (c != '*' && c != '-' && c != '_')
		return 0;

	int count = 0;
	for (; i < size && data[i] != '\n'; ++i) {
		if (data[i] == c)
			++count;
		else if (data[i] != ' ')
			return 0;
	}
	return count >= 3;
}

int is_atxheader(const ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size == 0 || data[0] != '#')
		return 0;
	if (md->extensions & EXT_SPACE_HEADERS) {
		size_t level = 0;
		while (level < size && level < 6 && data[level] == '#')
			++level;
		if (level < size && data[level] != ' ')
			return 0;
	}
	return 1;
}

int is_headerline(const uint8_t *data, size_t size)
{
	if (size == 0 || (data[0] != '=' && data[0] != '-'))
		return 0;

	const uint8_t c = data[0];
	size_t i = 1;
	while (i < size && data[i] == c)
		++i;
	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return c == '=' ? 1 : 2;
}

int is_next_headerline(const uint8_t *data, size_t size)
{
	const size_t next = line_end(data, 0, size);
	if (next >= size)
		return 0;
	return is_headerline(data + next, size - next);
}

size_t prefix_quote(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < 3 && i < size && data[i] == ' ')
		++i;
	if (i >= size || data[i] != '>')
		return 0;
	if (i + 1 < size && data[i + 1] == ' ')
		return i + 2;
	return i + 1;
}

/* Whether a byte c follows from on the line. */
bool closes_on_line(const uint8_t *data, size_t from, size_t size, uint8_t c)
{
	for (size_t i = from; i < size && data[i] != '\n'; ++i)
		if (data[i] == c)
			return true;
	return false;
}

/* The language of an opening fence: a "{...}" group with its spaces
 * trimmed, or one word.  Returns the position after it, or 0 when a "{" is
 * not closed on the line (with info strings, an unclosed "{" begins a word
 * like any other byte). */
size_t fence_language(const uint8_t *data, size_t i, size_t size, buf *lang, bool info)
{
	while (i < size && data[i] == ' ')
		++i;

	size_t start = i, end;
	if (i < size && data[i] == '{' && !(info && !closes_on_line(data, i, size, '}'))) {
		start = ++i;
		while (i < size && data[i] != '}' && data[i] != '\n')
			++i;
		if (i >= size || data[i] != '}')
			return 0;
		end = i++;
		while (start < end && data[start] == ' ')
			++start;
		while (end > start && data[end - 1] == ' ')
			--end;
	} else {
		while (i < size && data[i] != ' ' && data[i] != '\n')
			++i;
		end = i;
	}

	lang->data = const_cast<uint8_t *>(data + start);
	lang->size = end - start;
	return i;
}

/* A fence line: up to three spaces, three or more "~" or "`", an optional
 * language (only read when lang is given), then nothing but spaces.  With
 * info (an opening line under EXT_FENCE_INFO) anything may follow the
 * language, but a backquote fence's line holds no other backquote: such a
 * line is inline code. */
inline size_t is_codefence(const uint8_t *data, size_t size, buf *lang, bool info = false)
{
	if (size <= 2)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size || (data[i] != '~' && data[i] != '`'))
		return 0;

	const uint8_t c = data[i];
	size_t run = 0;
	for (; i < size && data[i] == c; ++i)
		++run;
	if (run < 3)
		return 0;

	if (info) {
		if (c == '`' && closes_on_line(data, i, size, '`'))
			return 0;
		fence_language(data, i, size, lang, true);
		return line_end(data, i, size);
	}
	if (lang) {
		i = fence_language(data, i, size, lang, false);
		if (!i)
			return 0;
	}

	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return i + 1;
}

/* Whether the marker that ends at after numbers its item 1, leading
 * zeros aside. */
bool numbers_one(const uint8_t *data, size_t after)
{
	size_t i = count_indent(data, after, 3);
	while (data[i] == '0')
		++i;
	return data[i] == '1' && data[i + 1] == '.';
}

/* With lax starts, the blocks that may also begin on a paragraph's next
 * line: an opening fence, a quote, and a list item that has text.  An
 * ordered item must be numbered 1: wrapped prose puts a number and a full
 * stop at a line's start ("in\n2019. we") far more often than an author
 * starts a list at another number right under a paragraph, and a list
 * that does begin with 1 is what such authors write. */
bool starts_lax_block(const ql_markdown *md, const uint8_t *data, size_t size)
{
	/* Most lines begin with a letter, which begins none of them. */
	if (ascii::is_alpha(data[0]))
		return false;
	buf lang = make_view(nullptr, 0);
	if ((md->extensions & EXT_FENCED_CODE) &&
	    is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0))
		return true;
	if (prefix_quote(data, size))
		return true;
	/* The markers as item_prefix reads them, left for the dispatch to
	 * call so that it stays inline there. */
	size_t after = uli_marker(data, size);
	if (!after) {
		after = oli_marker(data, size);
		if (after && !numbers_one(data, after))
			return false;
	}
	return after && !is_next_headerline(data + after - 2, size - after + 2) && !is_empty(data + after, size - after);
}

/* The kinds of line that end a paragraph before them. */
bool interrupts_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if ((md->extensions & EXT_LAX_HTML_BLOCKS) && data[0] == '<' && md->callbacks.raw_block &&
	    parse_htmlblock(ob, md, data, size, 0))
		return true;
	if ((md->extensions & EXT_HTML_BLANK_ENDS) && data[0] == '<' && md->callbacks.raw_block &&
	    opens_blank_ended_block(data, size))
		return true;
	if (is_atxheader(md, data, size) || is_hrule(data, size))
		return true;
	return (md->extensions & EXT_LAX_STARTS) && starts_lax_block(md, data, size);
}

} // namespace

/* ---- Block routines ----
 * Each gets the text from the current line to the end of the run and
 * returns the bytes it consumed (one more than the run when the run ends
 * without a final "\n"; the dispatch loop tolerates that). */

namespace {

size_t parse_atx_heading(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	int level = 0;
	while (static_cast<size_t>(level) < size && level < 6 && data[level] == '#')
		++level;

	size_t i = level;
	while (i < size && data[i] == ' ')
		++i;

	size_t end = scan_for_byte(data, i, size, '\n');
	const size_t skip = end;

	/* Closing hashes go first, then the spaces before them. */
	while (end > i && data[end - 1] == '#')
		--end;
	while (end > i && data[end - 1] == ' ')
		--end;

	if (end > i) {
		work_buffer text(md, WORK_SPAN);
		parse_inline(text, md, data + i, end - i);
		if (md->callbacks.header)
			md->callbacks.header(ob, text, level, md->opaque);
	}
	/* The "\n" is left to the dispatch, which skips it as a blank line. */
	return skip;
}

size_t parse_fenced_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	buf lang = make_view(nullptr, 0);
	size_t beg = is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0);
	if (!beg)
		return 0;

	work_buffer code(md, WORK_BLOCK);
	/* Lines go in as they stand, those in a row in one append; a blank
	 * line becomes a bare line feed.  With item fences a line loses up to
	 * the opening fence's indent, so that a fence indented in an item
	 * keeps its lines' indent relative to it. */
	const size_t strip = (md->extensions & EXT_ITEM_FENCES) ? count_indent(data, size, 3) : 0;
	size_t run = beg;
	const auto put_run = [&code, data, &run](size_t to) {
		if (to > run)
			bufput(code, data + run, to - run);
	};
	while (beg < size) {
		/* Any fence line closes the block, whatever its character or length. */
		const size_t fence = is_codefence(data + beg, size - beg, nullptr);
		if (fence) {
			put_run(beg);
			beg += fence;
			run = beg;
			break;
		}
		const size_t end = line_end(data, beg, size);
		if (is_empty(data + beg, end - beg)) {
			put_run(beg);
			bufputc(code, '\n');
			run = end;
		} else if (strip) {
			put_run(beg);
			run = beg + count_indent(data + beg, end - beg, strip);
		}
		beg = end;
	}
	put_run(beg);

	if (code->size && code->data[code->size - 1] != '\n')
		bufputc(code, '\n');
	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, lang.size ? &lang : nullptr, md->opaque);
	return beg;
}

/* A blank line ends a quote unless a quoted or blank line follows it. */
bool ends_quote(const uint8_t *data, size_t beg, size_t end, size_t size)
{
	if (!is_empty(data + beg, end - beg))
		return false;
	return end >= size || (!prefix_quote(data + end, size - end) && !is_empty(data + end, size - end));
}

size_t parse_quoted_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer out(md, WORK_BLOCK);

	/* The content is compacted in place: prefixes are only ever removed, so
	 * it never overtakes the text still to be read.  Lines that follow one
	 * another without a prefix between them (lazy lines) are moved as one
	 * run, when the next prefix ends it.  The last run's lines but its
	 * first are the tail a quote nested in the content may take at once,
	 * rather than read each of them again at every level: each of them, up
	 * to the last, was taken without a prefix and without ending the quote,
	 * as far as the same line after it, so the nested quote takes them the
	 * same way; the last, whose successor differs, is read as any other. */
	uint8_t *content = nullptr;
	size_t content_size = 0;
	const uint8_t *run = nullptr;
	size_t run_size = 0;
	size_t tail_from = 0, tail_last = 0; /* offsets in the run, 0 for none */
	const auto move_run = [&] {
		if (run != content + content_size) {
			std::memmove(content + content_size, run, run_size);
			count_scanned(SCAN_COPY, run_size);
		}
		content_size += run_size;
	};

	/* The parent's tail, which this quote's compaction leaves as it is
	 * unless the quote reaches it: a later quote of the parent's may. */
	const ql_markdown::ql_lazy_tail parent = md->lazy;
	const uint8_t *const tail = parent.end == data + size ? parent.from : nullptr;
	bool took_tail = false;

	size_t beg = 0, end = 0;
	while (beg < size) {
		if (data + beg == tail) {
			end = static_cast<size_t>(parent.last - data);
			took_tail = true;
		} else {
			end = line_end(data, beg, size);
			const size_t prefix = prefix_quote(data + beg, end - beg);
			if (prefix)
				beg += prefix;
			else if (ends_quote(data, beg, end, size))
				break;
		}

		if (beg < end) {
			if (!content)
				content = data + beg;
			if (data + beg != run + run_size) {
				if (run)
					move_run();
				run = data + beg;
				run_size = 0;
				tail_from = tail_last = 0;
			} else {
				if (!tail_from)
					tail_from = run_size;
				tail_last = run_size;
			}
			run_size += end - beg;
		}
		beg = end;
	}
	if (run)
		move_run();

	md->lazy = {};
	if (tail_from && tail_from < tail_last) {
		const uint8_t *run_at = content + content_size - run_size;
		md->lazy = {run_at + tail_from, run_at + tail_last, content + content_size};
	}
	parse_block(out, md, content, content_size);
	md->lazy = took_tail ? ql_markdown::ql_lazy_tail{} : parent;
	if (md->callbacks.blockquote)
		md->callbacks.blockquote(ob, out, md->opaque);
	return end;
}

size_t parse_indented_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer code(md, WORK_BLOCK);

	size_t beg = 0;
	while (beg < size) {
		const size_t end = line_end(data, beg, size);
		const size_t prefix = prefix_code(data + beg, end - beg);
		if (prefix)
			beg += prefix;
		else if (!is_empty(data + beg, end - beg))
			break;

		if (beg < end) {
			if (is_empty(data + beg, end - beg))
				bufputc(code, '\n');
			else
				bufput(code, data + beg, end - beg);
		}
		beg = end;
	}

	/* Blank lines at the end are dropped; the code ends in exactly one "\n". */
	while (code->size && code->data[code->size - 1] == '\n')
		code->size--;
	bufputc(code, '\n');

	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, nullptr, md->opaque);
	return beg;
}

void report_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer text(md, WORK_BLOCK);
	parse_inline(text, md, data, size);
	if (md->callbacks.paragraph)
		md->callbacks.paragraph(ob, text, md->opaque);
}

/* A setext header is only the last line above its underline; the lines
 * before it are a paragraph of their own. */
void report_setext_header(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int level)
{
	if (size) {
		size_t last = size - 1;
		while (last && data[last] != '\n')
			--last;
		size_t before = last;
		while (before && data[before - 1] == '\n')
			--before;
		if (before) {
			report_paragraph(ob, md, data, before);
			data += last + 1;
			size -= last + 1;
		}
	}

	work_buffer text(md, WORK_SPAN);
	parse_inline(text, md, data, size);
	if (md->callbacks.header)
		md->callbacks.header(ob, text, level, md->opaque);
}

size_t parse_text_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t i = 0, end = 0;
	int level = 0;
	while (i < size) {
		end = line_end(data, i, size);
		if (is_empty(data + i, size - i))
			break;
		level = is_headerline(data + i, size - i);
		if (level)
			break;
		/* The first line was tried as each of those blocks already, by
		 * the dispatch, before it fell to a paragraph. */
		if (i > 0 && interrupts_paragraph(ob, md, data + i, size - i)) {
			end = i;
			break;
		}
		i = end;
	}

	size_t text_size = i;
	while (text_size && data[text_size - 1] == '\n')
		--text_size;

	if (level)
		report_setext_header(ob, md, data, text_size, level);
	else
		report_paragraph(ob, md, data, text_size);
	return end;
}

} // namespace

/* ---- Block dispatch ---- */

namespace {

/* Recognises the block that starts at data and reports it; the order of the
 * tests decides between forms that share a first line ("- - -" is a rule,
 * not a list). */
size_t parse_one_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t n;
	if (is_atxheader(md, data, size))
		return parse_atx_heading(ob, md, data, size);
	if (data[0] == '<' && md->callbacks.raw_block && (n = parse_htmlblock(ob, md, data, size, 1)))
		return n;
	if ((n = is_empty(data, size)))
		return n;
	if (is_hrule(data, size)) {
		if (md->callbacks.hrule)
			md->callbacks.hrule(ob, md->opaque);
		return line_end(data, 0, size);
	}
	if ((md->extensions & EXT_FENCED_CODE) && (n = parse_fenced_lines(ob, md, data, size)))
		return n;
	if ((md->extensions & EXT_TABLES) && (n = parse_pipe_table(ob, md, data, size)))
		return n;
	if (prefix_quote(data, size))
		return parse_quoted_lines(ob, md, data, size);
	if (prefix_code(data, size))
		return parse_indented_lines(ob, md, data, size);
	if (prefix_uli(data, size))
		return parse_list(ob, md, data, size, 0);
	if (prefix_oli(data, size))
		return parse_list(ob, md, data, size, LIST_FLAG_ORDERED);
	return parse_text_lines(ob, md, data, size);
}

} // namespace

void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	/* Quotes and list items recurse through here: the number of buffers
	 * taken bounds the depth. */
	if (!size || output_incomplete(md) || nesting_exceeded(md, size))
		return;

	const bool top = nesting_depth(md) == 0;
	size_t beg = 0;
	while (beg < size && !output_incomplete(md)) {
		if (top)
			md->complete_size = ob->size;
		beg += parse_one_block(ob, md, data + beg, size - beg);
	}
}

/* ---- Lists ----
 * Lists, raw HTML blocks and tables gather several lines under rules of
 * their own before handing the content back to the block or span parser. */

namespace {

/* "* ", "+ " or "- " after up to three spaces: the position after it, or
 * 0. */
size_t uli_marker(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i + 1 >= size || (data[i] != '*' && data[i] != '+' && data[i] != '-') || data[i + 1] != ' ')
		return 0;
	return i + 2;
}

/* Digits then ". " after up to three spaces, the number itself ignored:
 * the position after it, or 0. */
size_t oli_marker(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i >= size || !ascii::is_digit(data[i]))
		return 0;
	while (i < size && ascii::is_digit(data[i]))
		i++;
	if (i + 1 >= size || data[i] != '.' || data[i + 1] != ' ')
		return 0;
	return i + 2;
}

/* A marker that starts a list item: a marker line with a setext underline
 * below it is header text, not a list item. */
size_t item_prefix(const uint8_t *data, size_t size, size_t (*marker)(const uint8_t *, size_t))
{
	const size_t after = marker(data, size);
	if (!after || is_next_headerline(data + after - 2, size - after + 2))
		return 0;
	return after;
}

size_t prefix_uli(const uint8_t *data, size_t size)
{
	return item_prefix(data, size, uli_marker);
}

size_t prefix_oli(const uint8_t *data, size_t size)
{
	return item_prefix(data, size, oli_marker);
}

/* "[ ] ", "[x] " or "[X] " at the start of an item's text. */
constexpr size_t TASK_BOX_SIZE = 4;

/* The task flags of an item whose content is the size bytes at data, or 0. */
int task_box(const uint8_t *data, size_t size)
{
	if (size <= TASK_BOX_SIZE || data[0] != '[' || data[2] != ']' || data[3] != ' ')
		return 0;
	if (data[1] == ' ')
		return LIST_FLAG_TASK;
	if (data[1] == 'x' || data[1] == 'X')
		return LIST_FLAG_TASK | LIST_FLAG_CHECKED;
	return 0;
}

/* Renders an item's gathered content: the text before the first nested
 * list through `first`, everything from the nested list on as blocks. */
void render_item_content(buf *out, ql_markdown *md, uint8_t *content, size_t size, size_t sublist,
                         void (*first)(buf *, ql_markdown *, uint8_t *, size_t))
{
	if (sublist && sublist < size) {
		first(out, md, content, sublist);
		parse_block(out, md, content + sublist, size - sublist);
	} else {
		first(out, md, content, size);
	}
}

/* An item's content, gathered in place over the item's own lines: markers,
 * indentation and blank lines are only ever taken out (a line feed put back
 * for blank lines never outgrows them), so the content never overtakes the
 * lines still to be read.  A copy per level would cost the nested lines'
 * bytes once per list level, in time and in memory held at once. */
class item_content {
public:
	explicit item_content(uint8_t *data) : data_(data) {}

	void put(const uint8_t *bytes, size_t count)
	{
		if (bytes != data_ + size_) {
			std::memmove(data_ + size_, bytes, count);
			count_scanned(SCAN_COPY, count);
		}
		size_ += count;
	}
	void put_line_feed() { data_[size_++] = '\n'; }

	uint8_t *data() const { return data_; }
	size_t size() const { return size_; }

private:
	uint8_t *data_;
	size_t size_ = 0;
};

/* Where an item's content begins: after its marker and the spaces after it,
 * unless those are four or more (then the content is indented code and
 * begins after one), or nothing follows them. */
size_t content_indent(const uint8_t *data, size_t size, size_t after_marker)
{
	const size_t extra = count_indent(data + after_marker, size - after_marker, 4);
	const size_t text = after_marker + extra;
	if (extra >= 4 || text >= size || data[text] == '\n')
		return after_marker;
	return text;
}

/* An opening fence line, as the fenced code routine reads it; most lines
 * are told by their first byte past the indent. */
bool opens_fence(const ql_markdown *md, const uint8_t *data, size_t size)
{
	const size_t i = count_indent(data, size, 3);
	if (i >= size || (data[i] != '`' && data[i] != '~'))
		return false;
	buf lang = make_view(nullptr, 0);
	return is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0) != 0;
}

/* Whether an item's fences are code blocks of the item. */
bool item_fences(const ql_markdown *md)
{
	return (md->extensions & (EXT_ITEM_FENCES | EXT_FENCED_CODE)) == (EXT_ITEM_FENCES | EXT_FENCED_CODE);
}

/* A tight item's content before its nested list: text runs as spans, each
 * fence line and the lines up to its close as a code block. */
void parse_tight_blocks(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t text = 0, beg = 0;
	while (beg < size) {
		if (!opens_fence(md, data + beg, size - beg)) {
			beg = line_end(data, beg, size);
			continue;
		}
		size_t text_end = beg;
		while (text_end > text && data[text_end - 1] == '\n')
			--text_end;
		if (text_end > text)
			parse_inline(ob, md, data + text, text_end - text);
		/* The block parser takes the fence's lines to the fenced code
		 * routine, which stays inline in its dispatch. */
		size_t fence_end = line_end(data, beg, size);
		while (fence_end < size) {
			const size_t next = line_end(data, fence_end, size);
			const bool closes = is_codefence(data + fence_end, next - fence_end, nullptr) != 0;
			fence_end = next;
			if (closes)
				break;
		}
		parse_block(ob, md, data + beg, fence_end - beg);
		beg = text = fence_end;
	}
	if (text < size)
		parse_inline(ob, md, data + text, size - text);
}

/* One list item: gathers its lines with markers and indentation removed,
 * renders them and reports the item.  Adds its bits to *flags and returns
 * where the item stopped.  By content indent (EXT_CONTENT_INDENT) a line
 * loses at most the item's content indent, a marker indented that far opens
 * a nested list and one indented less is the next item; with item fences
 * (EXT_ITEM_FENCES) the lines of a fence indented that far are code, blank
 * and marker-like ones too. */
size_t parse_list_entry(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int *flags)
{
	const size_t own_indent = count_indent(data, size, 3);
	const size_t entry_depth = nesting_depth(md);
	size_t beg = prefix_uli(data, size);
	if (!beg)
		beg = prefix_oli(data, size);
	if (!beg)
		return 0;

	const bool by_content = (md->extensions & EXT_CONTENT_INDENT) != 0;
	const bool fences = item_fences(md);
	const size_t inner = content_indent(data, size, beg);

	/* The content is gathered in place, but an item still holds a buffer
	 * for it: the nesting limit counts three buffers per list level. */
	work_buffer content_level(md, WORK_SPAN);
	work_buffer output(md, WORK_SPAN);
	item_content content(data);

	size_t end = line_end(data, beg, size);
	bool in_fence = fences && opens_fence(md, data + beg, end - beg);
	bool has_fence = in_fence;
	/* An open fence's lines lose what its opening line lost. */
	size_t fence_strip = inner;
	content.put(data + beg, end - beg);
	beg = end;

	const bool ordered = (*flags & LIST_FLAG_ORDERED) != 0;
	size_t sublist = 0;
	bool in_blank = false;
	bool had_inner_blank = false;

	while (beg < size) {
		/* One pass over the line: its leading spaces, then its end. */
		const size_t text = data[beg] == ' ' ? skip_spaces(data, beg, size) : beg;
		if (text == size || data[text] == '\n') {
			beg = text < size ? text + 1 : size;
			if (in_fence && beg < size)
				content.put_line_feed();
			else
				in_blank = true;
			continue;
		}
		end = line_end(data, text, size);

		const size_t line_indent = text - beg;
		const bool nested = line_indent >= inner;
		const size_t indent = std::min<size_t>(line_indent, in_fence ? fence_strip : by_content ? inner : 4);
		const uint8_t *chunk = data + beg + indent;
		const size_t chunk_size = end - beg - indent;

		if (in_fence && nested) {
			in_fence = !is_codefence(chunk, chunk_size, nullptr);
			content.put(chunk, chunk_size);
			beg = end;
			continue;
		}

		/* The chunk is one line: there is no next line to look at. */
		const bool unordered_marker = uli_marker(chunk, chunk_size) != 0;
		const bool ordered_marker = oli_marker(chunk, chunk_size) != 0;
		const bool marker_line = (unordered_marker && !is_hrule(chunk, chunk_size)) || ordered_marker;

		/* A line under the item's content that leaves a fence, or a fence
		 * there, ends the list. */
		if (fences && !marker_line && !nested && (in_fence || opens_fence(md, chunk, chunk_size))) {
			*flags |= LIST_FLAG_END;
			break;
		}

		/* A marker of the other kind ends the list, at any indentation
		 * unless it nests by content indent. */
		if ((ordered ? unordered_marker : ordered_marker) && !(by_content && nested)) {
			*flags |= LIST_FLAG_END;
			break;
		}

		if (marker_line) {
			if (in_blank)
				had_inner_blank = true;
			if (by_content ? !nested : indent == own_indent)
				break; /* the next item of this list */
			if (!sublist)
				sublist = content.size();
		} else if (in_blank && (by_content ? !nested : indent < 4)) {
			*flags |= LIST_FLAG_END;
			break;
		} else if (in_blank) {
			content.put_line_feed();
			had_inner_blank = true;
		}

		if (fences && !marker_line && opens_fence(md, chunk, chunk_size)) {
			in_fence = has_fence = true;
			fence_strip = indent;
		}
		in_blank = false;
		content.put(chunk, chunk_size);
		beg = end;
	}

	/* Sticky: once one item is loose, the later items render as blocks too. */
	if (had_inner_blank)
		*flags |= LIST_FLAG_BLOCK;

	/* The content overwrote the item's lines: what the block parser
	 * remembers of runs parsed deeper, in an earlier item, may be about
	 * bytes that are gone. */
	if (linear::enabled) {
		if (md->linear)
			linear::html_forget_deeper(md->linear->html, entry_depth);
	}

	const int task = (md->extensions & EXT_TASK_LISTS) ? task_box(content.data(), content.size()) : 0;
	const size_t box = task ? TASK_BOX_SIZE : 0;
	void (*first)(buf *, ql_markdown *, uint8_t *, size_t) = parse_inline;
	if (*flags & LIST_FLAG_BLOCK)
		first = parse_block;
	else if (has_fence)
		first = parse_tight_blocks;
	render_item_content(output, md, content.data() + box, content.size() - box, sublist ? sublist - box : 0, first);

	if (md->callbacks.listitem)
		md->callbacks.listitem(ob, output, *flags | task, md->opaque);
	return beg;
}

/* A list: items until one stops it or the text ends.  Nested lists come
 * through parse_block on item content, which holds the nesting limit. */
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags)
{
	work_buffer items(md, WORK_BLOCK);
	size_t i = 0;

	while (i < size && !output_incomplete(md)) {
		const size_t consumed = parse_list_entry(items, md, data + i, size - i, &flags);
		i += consumed;
		if (!consumed || (flags & LIST_FLAG_END))
			break;
	}

	if (md->callbacks.list)
		md->callbacks.list(ob, items, flags, md->opaque);
	return i;
}

} // namespace

/* ---- Raw HTML blocks ---- */

namespace {

/* Perfect hash over the block-level tag names.  Both cases of a letter carry
 * the same value, so the lookup ignores case; every byte that starts no name
 * carries 38, which pushes the key past the last slot. */
constexpr unsigned char block_tag_hash_values[257] = {
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*   0 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  16 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  32 */
	38, 38,  8, 30, 25, 20, 15, 10, 38, 38, 38, 38, 38, 38, 38, 38, /*  48: "2" to "7" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  64: "B" to "O" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  80: "P" to "U" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  96: "b" to "o" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 112: "p" to "u" */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 128 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 144 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 160 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 176 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 192 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 208 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 224 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 240 */
	38,                                                             /* 256 */
};

constexpr size_t block_tag_max_length = 10;
constexpr unsigned block_tag_max_key = 37;

/* The names by hash key; string literals, so data() is zero-terminated. */
constexpr std::string_view block_tag_names[block_tag_max_key + 1] = {
	"", "p", "dl", "div", "math", "table", "", "ul", "del", "form",
	"blockquote", "figure", "ol", "fieldset", "", "h1", "", "h6", "pre", "",
	"", "script", "h5", "noscript", "", "", "iframe", "h4", "ins", "",
	"", "", "h3", "", "", "", "", "h2",
};

/* The hash key of the len bytes at str (1 to block_tag_max_length), the
 * same in either letter case: a name's slot in the table. */
unsigned block_tag_key(const uint8_t *str, size_t len)
{
	unsigned key = static_cast<unsigned>(len) + block_tag_hash_values[str[0]];
	if (len > 1)
		key += block_tag_hash_values[str[1] + 1];
	return key;
}

} // namespace

/* The table's name equal to the len bytes at str ignoring case, or null. */
const char *lookup_block_tag(const uint8_t *str, size_t len)
{
	if (len == 0 || len > block_tag_max_length)
		return nullptr;
	const unsigned key = block_tag_key(str, len);
	if (key > block_tag_max_key)
		return nullptr;

	const std::string_view name = block_tag_names[key];
	if (name.size() != len || ((name[0] ^ str[0]) & 0xDF) != 0 ||
	    strncasecmp(name.data(), reinterpret_cast<const char *>(str), len) != 0)
		return nullptr;
	return name.data();
}

namespace {

/* Length of a blank line at data, kept within the run: is_empty counts one
 * byte past a final line that lacks its "\n". */
size_t blank_line_within(const uint8_t *data, size_t size)
{
	const size_t n = is_empty(data, size);
	return n > size ? size : n;
}

/* Whether the "</" at data closes tag and ends the block: the closing tag
 * must end its line and, unless HTML blocks are lax, a blank line (or the
 * end of the text) must follow.  Returns the bytes from data to the end of
 * the block, or 0. */
size_t match_html_close(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const size_t t = std::strlen(tag);
	if (size <= t + 3)
		return 0;
	if (strncasecmp(reinterpret_cast<const char *>(data) + 2, tag, t) != 0 || data[t + 2] != '>')
		return 0;

	size_t k = t + 3;
	const size_t rest = blank_line_within(data + k, size - k);
	if (!rest)
		return 0;
	k += rest;
	if (k >= size)
		return k;

	const size_t next = blank_line_within(data + k, size - k);
	if (!next && !(md->extensions & EXT_LAX_HTML_BLOCKS))
		return 0;
	return k + next;
}

/* The "<" of the first closing tag at or after from (within the run that
 * ends at end) that closes tag and ends a block, or null. */
const uint8_t *find_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	const size_t t = std::strlen(tag);
	const uint8_t *p = from;
	for (;;) {
		const uint8_t *lt = find_counted(SCAN_LINES, p, '<', static_cast<size_t>(end - p));
		if (!lt)
			return nullptr;
		p = lt;
		/* A closing tag needs its name, its ">" and at least one more byte. */
		if (static_cast<size_t>(end - p) <= t + 3)
			return nullptr;
		if (p[1] == '/') {
			if (match_html_close(tag, md, p, static_cast<size_t>(end - p)))
				return p;
			p += 2;
		} else {
			p += 1;
		}
	}
}

/* The slot of a block tag (one of the table's own names) in the table. */
size_t block_tag_slot(const char *tag)
{
	return block_tag_key(reinterpret_cast<const uint8_t *>(tag), std::strlen(tag));
}

/* find_html_close, remembered per tag for the run being parsed at this
 * depth: every line of a run that starts with the same block tag would
 * otherwise search the rest of the run again. */
const uint8_t *remembered_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	return linear::remembered_html_close(md, block_tag_slot(tag), from, end,
	                                     [=] { return find_html_close(tag, md, from, end); });
}

/* A block-tag element: up to the first matching closing tag that passes
 * match_html_close.  Nested elements of the same name are not counted. */
size_t html_element_length(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const uint8_t *close = remembered_html_close(tag, md, data + 1, data + size);
	if (!close)
		return 0;
	const size_t at = static_cast<size_t>(close - data);
	return at + match_html_close(tag, md, close, size - at);
}

/* The rest of a line after position i must be blank and a byte must follow
 * position i - 1; returns the end of that line, or 0. */
size_t blank_rest_of_line(const uint8_t *data, size_t size, size_t i)
{
	if (i >= size)
		return 0;
	const size_t rest = blank_line_within(data + i, size - i);
	return rest ? i + rest : 0;
}

/* The first ">" at or after from, before end, that ends "-->": the two
 * bytes before it, which from - 2 on always has, are hyphens. */
const uint8_t *find_comment_close(const uint8_t *from, const uint8_t *end)
{
	for (const uint8_t *p = from; p < end; ++p) {
		p = find_counted(SCAN_LINES, p, '>', static_cast<size_t>(end - p));
		if (!p)
			return nullptr;
		if (p[-2] == '-' && p[-1] == '-')
			return p;
	}
	return nullptr;
}

/* The end of the raw-HTML block whose closing ">" search(from) finds in
 * the run data[0 .. size), remembered for the run in slot: the ">" must end
 * its line. */
template <typename Search>
size_t remembered_end_length(ql_markdown *md, size_t slot, const uint8_t *data, size_t size, size_t from,
                             Search search)
{
	const uint8_t *end = data + size;
	const uint8_t *gt = linear::remembered_html_close(md, slot, data + from, end, [=] { return search(data + from, end); });
	return gt ? blank_rest_of_line(data, size, static_cast<size_t>(gt - data) + 1) : 0;
}

/* "<!--" up to the first "-->" (index 3 may be its first hyphen), which must
 * end its line.  A later "-->" is never looked for. */
size_t html_comment_length(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size <= 5 || std::memcmp(data, "<!--", 4) != 0)
		return 0;
	return remembered_end_length(md, linear::html_comment_slot, data, size, 5, find_comment_close);
}

/* The first ">" at or after from, before end. */
const uint8_t *find_rule_close(const uint8_t *from, const uint8_t *end)
{
	return find_counted(SCAN_LINES, from, '>', static_cast<size_t>(end - from));
}

/* "<hr" and anything up to the first ">", which must end its line. */
size_t html_rule_length(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size < 5 || ascii::to_lower(data[1]) != 'h' || ascii::to_lower(data[2]) != 'r')
		return 0;
	return remembered_end_length(md, linear::html_rule_slot, data, size, 3, find_rule_close);
}

/* The block-tag name after "<": bytes up to the first space or ">" from
 * index 2 on.  The scan stops once the name is too long to be a block tag. */
const char *opening_block_tag(const uint8_t *data, size_t size)
{
	if (data[1] == ' ' || data[1] == '>')
		return nullptr;
	const size_t limit = size < block_tag_max_length + 2 ? size : block_tag_max_length + 2;
	for (size_t i = 2; i < limit; ++i)
		if (data[i] == ' ' || data[i] == '>')
			return lookup_block_tag(data + 1, i - 1);
	return nullptr;
}

/* A raw HTML block at a line start: a block-tag element, a comment or a
 * rule.  Reports it when do_render is set; returns its length or 0. */
/* The tags that, beside the table's, begin a block ended by a blank line. */
constexpr std::string_view blank_ended_extra_tags[] = {"details", "summary"};

/* With EXT_HTML_BLANK_ENDS: whether the line at data opens or closes a
 * block tag ("<div", "</div", "<details>"...) that a blank line ends; the
 * raw text tags, which end at their closing tag, and the inline
 * insertions and deletions are not among them. */
bool opens_blank_ended_block(const uint8_t *data, size_t size)
{
	size_t i = (size > 1 && data[1] == '/') ? 2 : 1;
	const size_t name = i;
	while (i < size && ascii::is_alnum(data[i]))
		++i;
	if (i == name || (i < size && data[i] != ' ' && data[i] != '>' && data[i] != '/' && data[i] != '\n'))
		return false;
	const size_t len = i - name;
	const char *tag = lookup_block_tag(data + name, len);
	if (tag)
		return std::strcmp(tag, "script") != 0 && std::strcmp(tag, "pre") != 0 && std::strcmp(tag, "ins") != 0 &&
		       std::strcmp(tag, "del") != 0;
	for (const std::string_view extra : blank_ended_extra_tags)
		if (extra.size() == len && strncasecmp(extra.data(), reinterpret_cast<const char *>(data + name), len) == 0)
			return true;
	return false;
}

/* The bytes up to the first blank line after data's line, or to the end. */
size_t length_to_blank_line(const uint8_t *data, size_t size)
{
	size_t end = line_end(data, 0, size);
	while (end < size && !is_empty(data + end, size - end))
		end = line_end(data, end, size);
	return end;
}

size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render)
{
	if (size < 2 || data[0] != '<')
		return 0;

	size_t length = 0;
	const char *tag = opening_block_tag(data, size);
	if ((md->extensions & EXT_HTML_BLANK_ENDS) && opens_blank_ended_block(data, size)) {
		length = length_to_blank_line(data, size);
	} else if (tag) {
		/* Insertions and deletions are inline markup, never blocks. */
		if (std::strcmp(tag, "ins") == 0 || std::strcmp(tag, "del") == 0)
			return 0;
		length = html_element_length(tag, md, data, size);
	} else {
		length = html_comment_length(md, data, size);
		if (!length)
			length = html_rule_length(md, data, size);
	}
	if (!length)
		return 0;

	if (do_render && md->callbacks.raw_block) {
		const buf text = make_view(data, length);
		md->callbacks.raw_block(ob, &text, md->opaque);
	}
	return length;
}

} // namespace

/* ---- Tables ---- */

namespace {

/* The alignment bits of each column, on the heap for the life of one table
 * attempt and freed on every path. */
using column_flags = linear::heap_array<int>;

/* Room for count columns' bits, all clear.  Without it the lines are no
 * table and become a paragraph, so the output is counted as incomplete. */
bool clear_column_flags(column_flags &flags, size_t count)
{
	if (!flags.reserve(count)) {
		buf__note_no_memory();
		return false;
	}
	std::fill_n(flags.get(), count, 0);
	return true;
}

/* One row of size bytes (without its "\n"): a cell per column, the missing
 * ones reported empty and the extra ones ignored. */
void parse_table_row(buf *out, ql_markdown *md, uint8_t *data, size_t size, size_t col_count,
                     const int *col_flags, int head_bit)
{
	const ql_callbacks &cb = md->callbacks;
	if (!cb.tablecell || !cb.tablerow)
		return;

	work_buffer row(md, WORK_SPAN);
	size_t i = (size > 0 && data[0] == '|') ? 1 : 0;
	size_t col = 0;

	for (; col < col_count && i < size; ++col, ++i) {
		work_buffer cell(md, WORK_SPAN);

		const size_t cell_from = i;
		while (i < size && is_blank(data[i]))
			i++;
		const size_t cell_start = i;
		while (i < size && data[i] != '|')
			i++;
		count_scanned(SCAN_LINES, i - cell_from);
		size_t cell_end = i;
		while (cell_end > cell_start && is_blank(data[cell_end - 1]))
			cell_end--;

		parse_inline(cell, md, data + cell_start, cell_end - cell_start);
		cb.tablecell(row, cell, col_flags[col] | head_bit, md->opaque);
	}

	const buf empty = {nullptr, 0, 0, 0};
	count_scanned(SCAN_LINES, col_count - col);
	for (; col < col_count; ++col)
		cb.tablecell(row, &empty, col_flags[col] | head_bit, md->opaque);

	cb.tablerow(out, row, md->opaque);
}

/* The first pipe of the first line, or size when it has none.  Every
 * block's first line is tried as a table head: it must not be read a byte
 * at a time, nor once for its end and again for a pipe. */
size_t first_head_pipe(const uint8_t *data, size_t size)
{
	const size_t at = find_any_of(data, 0, size, '\n', '|');
	count_scanned(SCAN_LINES, at < size ? at + 1 : size);
	return at < size && data[at] == '|' ? at : size;
}

/* The header line, whose first pipe is at first_pipe, and the separator
 * below it.  Sets the column count and the alignment of each column,
 * renders the header row into out and returns the length of both lines, or
 * 0 when they do not start a table. */
size_t parse_pipe_table_head(buf *out, ql_markdown *md, uint8_t *data, size_t size, size_t first_pipe,
                             size_t &col_count, column_flags &col_flags)
{
	const size_t n = find_byte(data, first_pipe, size, '\n');
	if (n == size)
		return 0;
	const size_t pipes = count_byte(data + first_pipe, n - first_pipe, '|');

	/* Outer pipes frame the row; a two-byte line such as "a|" keeps both columns. */
	col_count = pipes + 1;
	if (data[0] == '|')
		col_count--;
	if (n > 2 && data[n - 1] == '|')
		col_count--;
	if (!clear_column_flags(col_flags, col_count))
		return 0;
	int *flags = col_flags.get();

	size_t i = n + 1;
	const size_t sep_end = find_byte(data, i, size, '\n');
	if (i < sep_end && data[i] == '|')
		i++;

	size_t done = 0;
	while (done < col_count && i < sep_end) {
		size_t count = 0;
		while (i < sep_end && data[i] == ' ')
			i++;
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_LEFT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == '-') {
			i++;
			count++;
		}
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_RIGHT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == ' ')
			i++;
		/* Colons count towards the minimum of three: ":-:" is a column. */
		if ((i < sep_end && data[i] != '|') || count < 3)
			break;
		i++;
		done++;
	}
	if (done < col_count)
		return 0;

	parse_table_row(out, md, data, n, col_count, flags, CELL_HEADER);
	return sep_end < size ? sep_end + 1 : size;
}

/* A pipe table: the header, its separator and the body rows below, each of
 * which must hold a "|" and end with "\n". */
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	/* Most blocks have no pipe on their first line: they take no buffers. */
	const size_t first_pipe = first_head_pipe(data, size);
	if (first_pipe == size)
		return 0;

	work_buffer head(md, WORK_SPAN);
	work_buffer body(md, WORK_BLOCK);
	column_flags col_flags;
	size_t col_count = 0;

	size_t i = parse_pipe_table_head(head, md, data, size, first_pipe, col_count, col_flags);
	if (!i)
		return 0;

	while (i < size && !output_incomplete(md)) {
		/* A row needs a pipe before its end. */
		const size_t row_start = i;
		const size_t pipe = find_any_of(data, i, size, '\n', '|');
		i = pipe < size && data[pipe] == '|' ? scan_for_byte(data, pipe, size, '\n') : pipe;
		count_scanned(SCAN_LINES, i - row_start);
		if (i == size || pipe == i) {
			i = row_start;
			break;
		}
		parse_table_row(body, md, data + row_start, i - row_start, col_count, col_flags.get(), 0);
		i++;
	}

	if (md->callbacks.table)
		md->callbacks.table(ob, head, body, md->opaque);
	return i;
}

} // namespace

} // namespace quillet_parser
