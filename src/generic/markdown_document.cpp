/* The parser's first pass: the raw document becomes the working text,
 * tabs expanded and line ends made one, while the reference definitions
 * it holds go into the reference table, which the span rules read. */
#include "markdown_phases.h"

namespace quillet_parser {

/* ---- Reference table ---- */

namespace {

/* A definition as found in the raw document: offsets of its parts. */
struct ref_definition {
	size_t id_start, id_end;
	size_t link_start, link_end;
	size_t title_start, title_end;
	size_t end; /* the line end after the definition, or the document's end */
};

/* A definition whose end is not known yet. */
constexpr size_t no_end = SIZE_MAX;

/* A copy of size bytes from data, as a buffer that never grows, placed at
 * *room, which it advances past the buffer record and the bytes. */
buf *place_copy(uint8_t **room, const uint8_t *data, size_t size)
{
	buf *b = reinterpret_cast<buf *>(*room);
	uint8_t *bytes = *room + sizeof(buf);
	std::memcpy(bytes, data, size);
	*b = buf{size ? bytes : nullptr, size, size, 0};
	*room = bytes + size;
	return b;
}

/* A copy of size bytes at data with its backslash escapes resolved,
 * placed like place_copy (it is never longer).  Every use of a definition
 * hands its address on resolved, so it is resolved once, here: a long
 * address used again and again then costs each use nothing more. */
buf *place_unescaped(uint8_t **room, const uint8_t *data, size_t size)
{
	buf *b = reinterpret_cast<buf *>(*room);
	uint8_t *bytes = *room + sizeof(buf);
	*b = buf{size ? bytes : nullptr, 0, size, 0};
	const buf source = make_view(data, size);
	unescape_text(b, &source);
	*room = bytes + size;
	return b;
}

/* Where the first address mark stands in size bytes at data, or size. */
size_t first_address_mark(const uint8_t *data, size_t size)
{
	count_scanned(SCAN_LINK, size);
	size_t i = 0;
	while (i < size && !is_address_mark(data[i]))
		i++;
	return i;
}

} // namespace

/* Where a document's definition records come from: the parser's arena,
 * or, without one (and in the build that keeps every step as written),
 * an allocation each. */
linear::ref_arena *ref_records(ql_markdown *md)
{
	return linear::enabled && md->linear ? &md->linear->ref_records : nullptr;
}

namespace {

/* The record, its link and its title are one block, taken from records
 * or allocated.  A record that cannot be had is not made; its line is
 * dropped all the same, and the links to it stay text, so the output is
 * counted as incomplete. */
link_ref *store_link_ref(link_ref **refs, linear::ref_arena *records, const uint8_t *doc, const ref_definition &def)
{
	const size_t link_size = def.link_end - def.link_start;
	const size_t title_size = def.title_end > def.title_start ? def.title_end - def.title_start : 0;
	/* Each buffer record stands at an address fit for it. */
	constexpr auto aligned = [](size_t n) { return (n + alignof(buf) - 1) / alignof(buf) * alignof(buf); };
	constexpr size_t record = aligned(sizeof(link_ref));
	const size_t link_room = aligned(sizeof(buf) + link_size);
	const size_t block_size = record + link_room + (title_size ? sizeof(buf) + title_size : 0);
	uint8_t *block = static_cast<uint8_t *>(records ? records->take(block_size) : std::malloc(block_size));
	if (!block) {
		buf__note_no_memory();
		return nullptr;
	}

	link_ref *ref = reinterpret_cast<link_ref *>(block);
	ref->hash = hash_link_ref(doc + def.id_start, def.id_end - def.id_start);
	link_ref *&head = refs[ref->hash % LINK_REF_BUCKETS];
	ref->next = head;
	head = ref;

	uint8_t *room = block + record;
	ref->link = place_unescaped(&room, doc + def.link_start, link_size);
	ref->mark = first_address_mark(ref->link->data, ref->link->size);
	room = block + record + link_room;
	ref->title = title_size ? place_copy(&room, doc + def.title_start, title_size) : nullptr;
	return ref;
}

} // namespace

void free_link_refs(link_ref **refs, linear::ref_arena *records)
{
	for (size_t i = 0; i < LINK_REF_BUCKETS; ++i) {
		while (!records && refs[i]) {
			link_ref *ref = refs[i];
			refs[i] = ref->next;
			std::free(ref);
		}
		refs[i] = nullptr;
	}
	if (records)
		records->release();
}

/* ---- Document pipeline ---- */

/* Whether the raw line of size bytes at data is mark's three bytes and
 * blanks. */
bool is_front_matter_fence(const uint8_t *data, size_t size, const char *mark)
{
	return size >= 3 && std::memcmp(data, mark, 3) == 0 && is_blank_raw(data + 3, size - 3);
}

namespace {

bool is_line_end(uint8_t c)
{
	return c == '\n' || c == '\r';
}

bool is_title_open(uint8_t c)
{
	return c == '\'' || c == '"' || c == '(';
}

bool is_title_close(uint8_t c)
{
	return c == '\'' || c == '"' || c == ')';
}

/* The title after an address.  Closed, it ends the definition at the end of
 * its line; unclosed, it runs to the end of its line and the definition's
 * end stays as it was (none for a title on the address's own line). */
void match_ref_title(const uint8_t *data, size_t i, size_t end, ref_definition &def)
{
	if (i + 1 >= end || !is_title_open(data[i]))
		return;

	const size_t start = i + 1;
	size_t e = start;
	while (e < end && !is_line_end(data[e]))
		++e;
	size_t title_end = e;
	if (e + 1 < end && data[e] == '\n' && data[e + 1] == '\r')
		title_end = e + 1;

	size_t close = e - 1;
	while (close > start && data[close] == ' ')
		--close;

	def.title_start = start;
	if (close > start && is_title_close(data[close])) {
		def.end = title_end;
		def.title_end = close;
	} else {
		def.title_end = title_end;
	}
}

/* A reference definition "[id]: address title" at beg of the raw document
 * (before tab expansion and line-end normalisation). */
bool match_ref_definition(const uint8_t *data, size_t beg, size_t end, ref_definition &def)
{
	if (beg + 3 >= end)
		return false;

	/* Up to three spaces; four make the line text. */
	size_t i = beg;
	if (data[i] == ' ') {
		++i;
		if (data[i] == ' ') {
			++i;
			if (data[i] == ' ') {
				++i;
				if (data[i] == ' ')
					return false;
			}
		}
	}

	if (data[i] != '[')
		return false;
	def.id_start = ++i;
	if (i >= end)
		return false;
	i = find_any_of(data, i, end, ']', '\n', '\r');
	if (i >= end || data[i] != ']')
		return false;
	def.id_end = i++;

	if (i >= end || data[i] != ':')
		return false;
	if (++i >= end)
		return false;

	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	/* The address may stand on the next line. */
	if (is_line_end(data[i])) {
		++i;
		if (i < end && data[i] == '\r' && data[i - 1] == '\n')
			++i;
		if (i >= end)
			return false;
	}
	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	if (data[i] == '<')
		++i;
	def.link_start = i;
	i = find_any_of(data, i, end, ' ', '\n', '\r');
	def.link_end = i;
	if (def.link_end > def.link_start && data[def.link_end - 1] == '>')
		def.link_end--;

	i = skip_spaces(data, i, end);

	/* A title on the next line, or one that must close on this line. */
	size_t title = i;
	def.title_start = def.title_end = 0;
	def.end = no_end;
	if (i >= end || is_line_end(data[i])) {
		def.end = i;
		if (i + 1 < end && data[i] == '\n' && data[i + 1] == '\r')
			def.end = i + 1;
		title = skip_spaces(data, def.end + 1, end);
	} else if (!is_title_open(data[i])) {
		return false;
	}

	match_ref_title(data, title, end, def);
	return def.end != no_end;
}

/* The working text as it is built.  It receives the same pieces, in the
 * same order, as a copy that appends every line body, tab run and line end
 * on its own would; but pieces that lie side by side in the document and
 * fit the capacity already there are gathered and go in with one append.
 * Every piece that needs growth is appended alone, so the growth requests,
 * and the appends dropped at the size limit, are those of the piecewise
 * copy. */
class working_text {
public:
	working_text(buf *text, const uint8_t *doc) : text_(text), doc_(doc) {}
	working_text(const working_text &) = delete;
	working_text &operator=(const working_text &) = delete;
	~working_text() { flush(); }

	/* Whether bytes more can go in, after the gathered ones, without growth. */
	bool room_for(size_t bytes) const { return text_->size + (run_end_ - run_start_) + bytes <= text_->capacity; }

	/* The document bytes from..to as one piece, or as several pieces when
	 * there is room for all of them. */
	void copy(size_t from, size_t to)
	{
		if (from == to)
			return;
		/* A piece that does not fit starts a run of its own, which the
		 * next piece then flushes alone. */
		if (from != run_end_ || !room_for(to - from)) {
			flush();
			run_start_ = from;
		}
		run_end_ = to;
	}

	/* A line feed that stands for a carriage return. */
	void newline()
	{
		flush();
		bufputc(text_, '\n');
	}

	/* The spaces of one tab, each a piece of its own. */
	void spaces(size_t count)
	{
		flush();
		if (room_for(count)) {
			std::memset(text_->data + text_->size, ' ', count);
			text_->size += count;
			return;
		}
		while (count--)
			bufputc(text_, ' ');
	}

private:
	void flush()
	{
		if (run_end_ > run_start_)
			bufput(text_, doc_ + run_start_, run_end_ - run_start_);
		run_start_ = run_end_ = 0;
	}

	buf *text_;
	const uint8_t *doc_;
	size_t run_start_ = 0, run_end_ = 0; /* gathered document bytes, not yet appended */
};

/* One line (beg..end of the document) into the working text, tabs expanded
 * to stops every four columns; every byte counts one column.  next_tab is
 * the first tab of the line. */
void append_line_expanded(working_text &out, const uint8_t *doc, size_t beg, size_t end, size_t next_tab)
{
	size_t column = 0, i = beg;
	while (next_tab < end) {
		out.copy(i, next_tab);
		column += next_tab - i;
		const size_t count = 4 - column % 4;
		out.spaces(count);
		column += count;
		i = next_tab + 1;
		next_tab = find_byte(doc, i, end, '\t');
	}
	out.copy(i, end);
}

/* The next occurrence of one byte, searched again only once the scan has
 * passed it, so that each stretch of the document is searched once per
 * byte value, however it is cut into lines.  These searches run far (tabs
 * and carriage returns are rare), which the library's memchr does best. */
class next_byte {
public:
	next_byte(const uint8_t *doc, size_t end, uint8_t c) : doc_(doc), end_(end), c_(c), at_(find(0)) {}

	size_t from(size_t pos)
	{
		if (at_ < pos)
			at_ = find(pos);
		return at_;
	}

private:
	size_t find(size_t pos) const
	{
		const uint8_t *hit = find_counted(SCAN_LINES, doc_ + pos, c_, end_ - pos);
		return hit ? static_cast<size_t>(hit - doc_) : end_;
	}

	const uint8_t *doc_;
	size_t end_;
	uint8_t c_;
	size_t at_;
};

/* The lines that the first pass copies as they stand end before the first
 * line that holds a tab or a carriage return, or that may be a definition:
 * one whose first byte after at most three spaces is "[". */
class line_scan {
public:
	line_scan(const uint8_t *doc, size_t end)
		: doc_(doc), end_(end), lf_(doc, end, '\n'), cr_(doc, end, '\r'), tab_(doc, end, '\t'),
		  bracket_(doc, end, '['), bracket_lf_(doc, end, '\n'), bracket_cr_(doc, end, '\r')
	{
	}

	/* The start of the first line after beg that may be a definition, or
	 * the end. */
	size_t next_definition(size_t beg)
	{
		/* The answer for an earlier beg holds for every beg before it,
		 * so each line is looked at once, and the line ends below are
		 * searched in order. */
		if (beg < definition_ && definition_ != npos)
			return definition_;
		definition_ = end_;
		for (size_t p = bracket_.from(beg + 1); p < end_;) {
			size_t start = p;
			while (start > beg + 1 && p - start < 3 && doc_[start - 1] == ' ')
				--start;
			if (is_line_end(doc_[start - 1])) {
				definition_ = start;
				break;
			}
			/* Any later "[" of this line follows this one: the next
			 * candidate is on a later line. */
			const size_t lf = bracket_lf_.from(p), cr = bracket_cr_.from(p);
			const size_t eol = lf < cr ? lf : cr;
			if (eol >= end_)
				break;
			p = bracket_.from(eol + 1);
		}
		return definition_;
	}

	/* The start of the line, at or after beg, that holds the first tab or
	 * carriage return from beg on, or the end. */
	size_t next_special(size_t beg)
	{
		const size_t tab = tab_.from(beg), cr = cr_.from(beg);
		const size_t special = tab < cr ? tab : cr;
		if (special != special_) {
			/* Found once per byte: a long line is not walked again for
			 * every definition before it. */
			special_ = special;
			special_line_ = special;
			/* Without one the rest is plain to its end. */
			while (special < end_ && special_line_ > beg && !is_line_end(doc_[special_line_ - 1]))
				--special_line_;
		}
		return special_line_;
	}

	/* The end of the line that starts at beg: its first line feed or
	 * carriage return, or the end. */
	size_t end_of_line(size_t beg)
	{
		const size_t lf = lf_.from(beg), cr = cr_.from(beg);
		return lf < cr ? lf : cr;
	}

	size_t first_tab(size_t beg) { return tab_.from(beg); }

private:
	const uint8_t *doc_;
	size_t end_;
	/* A document of carriage returns alone has no line feed to find: each
	 * search is kept, or every line would search to the end. */
	next_byte lf_, cr_, tab_, bracket_;
	/* The line ends after each "[" the definition search passes, which it
	 * asks for in an order of its own. */
	next_byte bracket_lf_, bracket_cr_;
	size_t special_ = SIZE_MAX, special_line_ = 0;
	static constexpr size_t npos = SIZE_MAX;
	size_t definition_ = npos;
};

/* One line from beg, which is a line start, with the line ends after it;
 * returns where the next line starts.  CR LF is one line end, and a CR as
 * the document's last byte none.  A line feed is copied as it stands and
 * ends the work: the next line start after it is tried again (a line-end
 * byte never starts a definition). */
size_t copy_line(working_text &out, line_scan &scan, const uint8_t *doc, size_t beg, size_t end)
{
	const size_t e = scan.end_of_line(beg);
	const size_t first_tab = scan.first_tab(beg);
	if (first_tab < e)
		append_line_expanded(out, doc, beg, e, first_tab);
	else
		out.copy(beg, e);

	if (e < end && doc[e] == '\n') {
		out.copy(e, e + 1);
		return e + 1;
	}
	size_t i = e;
	for (; i < end && is_line_end(doc[i]); ++i) {
		if (doc[i] == '\n')
			out.copy(i, i + 1);
		else if (i + 1 < end && doc[i + 1] != '\n')
			out.newline();
	}
	return i;
}

} // namespace

/* The first pass: definitions go into the reference table, everything else
 * into the working text with tabs expanded and every line end a "\n".
 * Stretches of lines that need none of this are copied whole. */
void build_working_text(buf *text, ql_markdown *md, const uint8_t *doc, size_t end)
{
	working_text out(text, doc);
	line_scan scan(doc, end);

	/* Footnote definitions stay in the text, for the blocks to take. */
	const bool footnotes = footnotes_wanted(md);
	size_t beg = 0;
	while (beg < end) {
		ref_definition def{};
		if ((doc[beg] == '[' || doc[beg] == ' ') && match_ref_definition(doc, beg, end, def) &&
		    !(footnotes && doc[def.id_start] == '^')) {
			if (link_ref *ref = store_link_ref(md->refs, ref_records(md), doc, def))
				if (linear::enabled && md->linear)
					linear::index_new_ref(md->linear->refs, ref, md->linear->document);
			beg = def.end;
			continue;
		}

		const size_t definition = scan.next_definition(beg), special = scan.next_special(beg);
		const size_t plain_end = definition < special ? definition : special;
		if (plain_end > beg && out.room_for(plain_end - beg)) {
			out.copy(beg, plain_end);
			beg = plain_end;
		} else {
			beg = copy_line(out, scan, doc, beg, end);
		}
	}
}

} // namespace quillet_parser
