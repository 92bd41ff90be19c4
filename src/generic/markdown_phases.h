/* What the parser's phases share: the scratch-buffer pools, the byte
 * scans, the limits (markdown_limits.h), the records of the reference table,
 * and the declarations of the routines one phase calls in another.  Each
 * section below carries the banner of the section that defines it, with
 * the file it lives in.  The calls run one way: the render (markdown.cpp)
 * runs the first pass (markdown_document.cpp), the block rules
 * (markdown_blocks.cpp), which hand their text to the span rules
 * (markdown_spans.cpp, links in markdown_links.cpp), and the notes
 * (markdown_footnotes.cpp); the span rules call nothing of the blocks.
 * For the parser's own sources; not installed. */
#ifndef QUILLET_MARKDOWN_PHASES_H
#define QUILLET_MARKDOWN_PHASES_H

#include "markdown.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <strings.h>
#include <pthread.h>

#include "ascii.h"
#include "autolink.h"
#include "autolink_internal.h"
#include "buffer_append.h"
#include "byte_scan.h"
#include "html_internal.h"
#include "markdown_linear.h"
#include "markdown_rules.h"
#include "scan_count.h"
#include "markdown_limits.h"

struct ql_footnotes {
	struct note {
		size_t label, label_size, body, body_size;
		unsigned number; /* 0 until referenced */
	};
	note *notes = nullptr;
	size_t count = 0, capacity = 0;
	/* Open addressing: a note's index plus one, 0 for a free slot. */
	size_t *slots = nullptr;
	size_t slot_count = 0;
	/* The referenced notes, by number less one. */
	size_t *order = nullptr;
	size_t used = 0;
	/* Where the labels and bodies begin in the working text. */
	const uint8_t *text = nullptr;
};

namespace quillet_parser {

using ascii::is_alnum;
using ascii::is_blank;
using ascii::is_punct;

/* ---- Parser object and pools: markdown.cpp ---- */

/* Growth units of the buffers each pool creates. */
constexpr size_t buf_size[2] = {256, 64};

/* The most storage that the pools' buffers keep while nothing holds them.
 * A buffer given back keeps its storage for the next construct at its
 * depth, which then need not grow it again; past this sum it lets the
 * storage go.  Otherwise content nested deep, which every level copies
 * into its own buffer, would stay held once per level. */
constexpr size_t KEPT_STORAGE = 512 * 1024;

/* One scratch buffer taken from a parser pool for as long as the guard
 * lives.  The pool reuses the buffer left at its current depth, or creates
 * and pushes a new one; the destructor gives it back.  When no buffer can be
 * had, get() hands out a local record that never grows, so every routine
 * and callback still receives a valid, empty buffer; the output is then
 * counted as incomplete at once, since even a buffer left empty changes the
 * nesting depth that the limit is measured in. */
class work_buffer {
public:
	work_buffer(ql_markdown *md, int pool) : md_(md), pool_(&md->work_bufs[pool])
	{
		if (pool_->size < pool_->capacity && pool_->items[pool_->size]) {
			buf_ = static_cast<buf *>(pool_->items[pool_->size++]);
			buf_->size = 0;
			md_->kept_storage -= buf_->capacity;
		} else {
			buf_ = fresh_buffer(pool);
		}
	}

	~work_buffer()
	{
		if (buf_ == &fallback_)
			return;
		pool_->size--;
		if (md_->kept_storage + buf_->capacity <= KEPT_STORAGE)
			md_->kept_storage += buf_->capacity;
		else
			bufreset(buf_);
	}

	work_buffer(const work_buffer &) = delete;
	work_buffer &operator=(const work_buffer &) = delete;

	buf *get() const { return buf_; }
	operator buf *() const { return buf_; }
	buf *operator->() const { return buf_; }

private:
	/* A new buffer pushed onto the pool, or the fallback record. */
	buf *fresh_buffer(int pool)
	{
		buf *fresh = bufnew(buf_size[pool]);
		if (fresh && stack_push(pool_, fresh) == 0)
			return fresh;
		bufrelease(fresh);
		buf__note_no_memory();
		fallback_ = buf{nullptr, 0, 0, 0};
		return &fallback_;
	}

	ql_markdown *md_;
	stack *pool_;
	buf *buf_;
	buf fallback_; /* set only when taken */
};

/* A read-only view of bytes owned by someone else. */
inline buf make_view(const uint8_t *data, size_t size)
{
	return buf{const_cast<uint8_t *>(data), size, 0, 0};
}
void fill_active_chars(ql_markdown *md);

/* Routines used before the sections that define them. */

/* Block parser. */
void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size);

/* Span parser.  Every trigger handler gets the trigger at data, offset bytes
 * of the span before it and size bytes from it on, and returns the number of
 * bytes it consumed, 0 to decline. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_footnote_ref(buf *ob, ql_markdown *md, const uint8_t *data, size_t size);

/* ---- Byte scans ---- */

/* The first position at or after from that holds c (or, when Other, a
 * byte other than c), or end; data[0] to data[end - 1] must be readable.
 * Lines are short, so this is written out here rather than paid for as a
 * library call per line: sixteen bytes are compared at a time where the
 * processor can, and the last block is the one that ends at end, its bytes
 * before from masked off. */
template <bool Other = false>
inline size_t scan_for_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	size_t i = from;
#if QL_SSE2
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	auto hits = [&](size_t at) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
		const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
		return Other ? equal ^ 0xFFFFu : equal;
	};
	for (; i + 16 <= end; i += 16) {
		const unsigned mask = hits(i);
		if (mask)
			return i + static_cast<size_t>(__builtin_ctz(mask));
	}
	if (i < end && end >= 16) {
		const unsigned mask = hits(end - 16) >> (i - (end - 16));
		return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : end;
	}
#endif
	while (i < end && (data[i] == c) == Other)
		++i;
	return i;
}

template <bool Other = false>
inline size_t find_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	const size_t at = scan_for_byte<Other>(data, from, end, c);
	count_scanned(SCAN_LINES, (at < end ? at + 1 : end) - from);
	return at;
}

/* The first position at or after from that is not a space, or end. */
inline size_t skip_spaces(const uint8_t *data, size_t from, size_t end)
{
	return find_byte<true>(data, from, end, ' ');
}

/* How many of data[0 .. end) are c, sixteen bytes at a time where the
 * processor can. */
inline size_t count_byte(const uint8_t *data, size_t end, uint8_t c)
{
	count_scanned(SCAN_LINES, end);
	size_t count = 0, i = 0;
#if QL_SSE2
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	for (; i + 16 <= end; i += 16) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
		count += linear::count_bits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle))));
	}
#endif
	for (; i < end; ++i)
		count += data[i] == c;
	return count;
}

/* Whether text holds a backslash, searched sixteen bytes at a time. */
inline bool has_backslash(const buf *text)
{
	const size_t at = scan_for_byte(text->data, 0, text->size, '\\');
	count_scanned(SCAN_LINK, at < text->size ? at + 1 : text->size);
	return at < text->size;
}

/* Append src to ob with every backslash escape resolved to the byte after
 * the backslash; a backslash that ends src is dropped. */
inline void unescape_text(buf *ob, const buf *src)
{
	count_scanned(SCAN_LINK, src->size);
	size_t i = 0;
	while (i < src->size) {
		const size_t run = i;
		i = scan_for_byte(src->data, i, src->size, '\\');
		if (i > run)
			append(ob, src->data + run, i - run);
		if (i + 1 >= src->size)
			break;
		append_byte(ob, src->data[i + 1]);
		i += 2;
	}
}

/* ---- Reference table: markdown_document.cpp ---- */

/* The reference hash of an identifier as written or, for a link text that
 * spans lines, with its line feeds folded. */
inline uint32_t hash_link_ref(const uint8_t *id, size_t size, bool fold = false)
{
	uint32_t hash = 0;
	for (size_t i = 0; i < size; ++i)
		if (!fold || i == 0 || folded_keeps(id, i))
			hash = ref_hash_step(hash, fold ? folded_byte(id, i) : id[i]);
	return hash;
}

/* Where the walk of a chain from ref for hash stops, after at most limit
 * definitions without it: at the first with that hash, or at the first it
 * did not reach (null at the chain's end). */
inline link_ref *walk_chain(link_ref *ref, uint32_t hash, size_t limit)
{
	for (size_t steps = 0; ref && ref->hash != hash && steps < limit; ++steps)
		ref = ref->next;
	return ref;
}

/* Only hashes are compared: ids that hash alike are one reference, and the
 * newest definition stands first in its chain. */
inline link_ref *find_link_ref(link_ref **refs, const uint8_t *name, size_t length)
{
	const uint32_t hash = hash_link_ref(name, length);
	return walk_chain(refs[hash % LINK_REF_BUCKETS], hash, SIZE_MAX);
}
linear::ref_arena *ref_records(ql_markdown *md);
void free_link_refs(link_ref **refs, linear::ref_arena *records);

/* ---- Document pipeline: markdown_document.cpp ---- */

/* Whether the render takes footnotes: the extension, with its callbacks. */
inline bool footnotes_wanted(const ql_markdown *md)
{
	const ql_callbacks &cb = md->callbacks;
	return (md->extensions & EXT_FOOTNOTES) && cb.footnote_ref && cb.footnote_def && cb.footnotes;
}

constexpr float MARKDOWN_GROW_FACTOR = 1.4f;

/* Whether the size bytes at data hold only spaces, tabs and line ends. */
inline bool is_blank_raw(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i < size; ++i)
		if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n')
			return false;
	return true;
}
bool is_front_matter_fence(const uint8_t *data, size_t size, const char *mark);

/* Where the raw line at beg ends: past its "\n", or size. */
inline size_t raw_line_end(const uint8_t *data, size_t beg, size_t size)
{
	const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data + beg, '\n', size - beg));
	return nl ? static_cast<size_t>(nl - data) + 1 : size;
}
void build_working_text(buf *text, ql_markdown *md, const uint8_t *doc, size_t end);

/* ---- Block predicates: markdown_blocks.cpp ---- */

/* The end of the line starting at beg: just past its "\n", or size. */
inline size_t line_end(const uint8_t *data, size_t beg, size_t size)
{
	const size_t nl = find_byte(data, beg, size, '\n');
	return nl < size ? nl + 1 : size;
}

inline size_t is_empty(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < size && data[i] == ' ')
		++i;
	count_scanned(SCAN_LINES, i + 1);
	return i < size && data[i] != '\n' ? 0 : i + 1;
}

inline size_t prefix_code(const uint8_t *data, size_t size)
{
	if (size > 3 && data[0] == ' ' && data[1] == ' ' && data[2] == ' ' && data[3] == ' ')
		return 4;
	return 0;
}

/* ---- Lists: markdown_blocks.cpp ---- */

/* Leading spaces of a line, counted up to limit. */
inline size_t count_indent(const uint8_t *data, size_t size, size_t limit)
{
	size_t i = 0;
	while (i < limit && i < size && data[i] == ' ')
		i++;
	return i;
}

/* ---- Raw HTML blocks: markdown_blocks.cpp ---- */
const char *lookup_block_tag(const uint8_t *str, size_t len);

/* ---- Links and images: markdown_links.cpp ---- */

/* Where a backslash-aware scan from i stops at one of the bytes Stops, or
 * size when the span ends first.  A backslash hides the byte after it; the
 * scan goes from one backslash or stop byte to the next, sixteen bytes at
 * a time where the processor can. */
template <char... Stops>
size_t scan_escaped(const uint8_t *data, size_t i, size_t size)
{
	const size_t from = i;
	while ((i = find_any_of(data, i, size, '\\', Stops...)) < size) {
		if (data[i] == '\\') {
			i += 2;
			continue;
		}
		count_scanned(SCAN_LINK, i + 1 - from);
		return i;
	}
	count_scanned(SCAN_LINK, size > from ? size - from : 0);
	return size;
}

/* The searches of the link, tag and superscript handlers over the bytes
 * data[0 .. size) of the handler's span: plainly (charged to the span's
 * budget), or through the span index once the budget is spent, with the
 * same results.  Positions are relative to data; "not found" is size. */
class span_scans {
public:
	span_scans(ql_markdown *md, const uint8_t *data, size_t size)
	    : md_(md), data_(data), size_(size), ix_(linear::indexed(md))
	{
		if (ix_)
			at_ = linear::position_in(*ix_, data);
	}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	void spend(size_t n) const { linear::spend(md_, n); }
	linear::span_index *index() const { return ix_; }
	size_t at() const { return at_; }
	ql_markdown *md() const { return md_; }

	/* The first position at or after i that is in set id (the plain test
	 * is member, given the position), or size. */
	template <typename Member>
	size_t find_where(size_t i, unsigned id, Member member) const
	{
		if (const linear::position_set *set = set_of(id))
			return linear::next_in(set, at_ + i, at_ + size_) - at_;
		size_t j = i;
		while (j < size_ && !member(j))
			j++;
		count_scanned(SCAN_LINK, (j < size_ ? j + 1 : j) - (i < j ? i : j));
		linear::spend(md_, j - (i < j ? i : j));
		return j;
	}

	/* The first byte at or after i that is in set id (is_member), or size. */
	template <typename Member>
	size_t find(size_t i, unsigned id, Member is_member) const
	{
		const uint8_t *data = data_;
		return find_where(i, id, [data, is_member](size_t j) { return is_member(data[j]); });
	}

	size_t skip_blanks(size_t i) const
	{
		/* Most often there is no blank to skip. */
		if (i < size_ && data_[i] != ' ' && data_[i] != '\n')
			return i;
		return find(i, linear::SET_NON_BLANK, [](uint8_t c) { return c != ' ' && c != '\n'; });
	}

	/* The end of the text data[from .. end) once blanks at its end are
	 * dropped, never before from. */
	size_t trim_blanks(size_t from, size_t end) const
	{
		if (const linear::position_set *set = set_of(linear::SET_NON_BLANK)) {
			const size_t p = set->prev(at_ + end);
			return p == linear::none || p < at_ + from ? from : p + 1 - at_;
		}
		size_t e = end;
		while (e > from && is_blank(data_[e - 1]))
			e--;
		count_scanned(SCAN_LINK, end - e + 1);
		linear::spend(md_, end - e);
		return e;
	}

	/* scan_escaped from i, stopping at the bytes Stops of set id. */
	template <char... Stops>
	size_t find_escaped(size_t i, unsigned id) const
	{
		const linear::position_set *stops = set_of(id);
		const linear::position_set *plain = stops ? set_of(linear::SET_NON_BACKSLASH) : nullptr;
		if (!plain) {
			const size_t j = scan_escaped<Stops...>(data_, i, size_);
			linear::spend(md_, j - (i < j ? i : j));
			return j;
		}
		/* After a run of backslashes the scan lands on the byte after the
		 * run when the run is even, past it when odd; from a byte that is
		 * not a backslash on, which bytes are escaped no longer depends on
		 * where the scan began, and the set answers. */
		const size_t end = at_ + size_;
		const size_t k = linear::next_in(plain, at_ + i, end);
		if (k >= end)
			return size_;
		size_t from = k + 1;
		if ((k - (at_ + i)) % 2 == 0 && ((ix_->base[k] == static_cast<uint8_t>(Stops)) || ...))
			return k - at_;
		return linear::next_in(stops, from, end) - at_;
	}

private:
	const linear::position_set *set_of(unsigned id) const { return ix_ ? linear::byte_set(*ix_, id) : nullptr; }

	ql_markdown *md_;
	const uint8_t *data_;
	size_t size_;
	linear::span_index *ix_;
	size_t at_ = 0;
};

/* The bracketed link text that starts at data[0] == '[': the position of
 * its closing bracket, 0 if the span ends first.  Brackets nest; a byte
 * after a backslash is never a bracket.  A line feed is noted first, even
 * after a backslash, because the identifier made from the text folds it. */
inline size_t find_link_text_end(const uint8_t *data, size_t size, bool *has_line_feed)
{
	int level = 1;
	/* Only line feeds and brackets change anything. */
	for (size_t i = 1; (i = find_any_of(data, i, size, '\n', '[', ']')) < size; ++i) {
		if (data[i] == '\n') {
			*has_line_feed = true;
		} else if (data[i - 1] == '\\') {
			continue;
		} else if (data[i] == '[') {
			level++;
		} else if (data[i] == ']') {
			if (--level == 0) {
				count_scanned(SCAN_LINK, i);
				return i;
			}
		}
	}
	count_scanned(SCAN_LINK, size);
	return 0;
}

class line_feed_note {
public:
	void set(bool has) { known_ = true; has_ = has; }

	bool in(const span_scans &scan, size_t text_end)
	{
		if (!known_)
			set(scan.find(1, linear::SET_LINE_FEED, [](uint8_t c) { return c == '\n'; }) < text_end);
		return has_;
	}

private:
	bool known_ = false;
	bool has_ = false;
};

/* Whether the index of the span, if it is in use, says that data[from ..
 * size) holds no member of set id; false when there is no index to ask. */
inline bool indexed_none_after(ql_markdown *md, const uint8_t *data, size_t from, size_t size, unsigned id)
{
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	const size_t at = linear::position_in(*ix, data);
	return linear::no_member_in(*ix, id, at + from, at + size);
}

/* find_link_text_end through the partner table, or plainly. */
inline size_t link_text_end(const span_scans &scan, line_feed_note *line_feed)
{
	size_t end;
	if (scan.index() && linear::link_text_end(*scan.index(), scan.at(), scan.size(), &end))
		return end;
	/* A text with no "]" after its "[" has no end, however its brackets
	 * nest: searched for at once, it is charged as the scan would be. */
	if (scan.size() < 2 || !find_counted(SCAN_LINK, scan.data() + 1, ']', scan.size() - 1)) {
		scan.spend(scan.size());
		return 0;
	}
	bool has_line_feed = false;
	end = find_link_text_end(scan.data(), scan.size(), &has_line_feed);
	line_feed->set(has_line_feed);
	scan.spend(end ? end : scan.size());
	return end;
}

/* ---- Link identifiers: markdown_links.cpp ---- */

/* Whether the document defines any reference; without one, no reference
 * or shortcut link can be found.  The plain build looks each one up, as
 * the rule is written. */
inline bool has_definitions(const ql_markdown *md)
{
	if (!linear::enabled || md->footnotes)
		return true;
	for (const link_ref *head : md->refs)
		if (head)
			return true;
	return false;
}

/* ---- Addresses judged by their head: markdown_links.cpp ---- */

/* The shape of the link whose "[" starts the span of scan. */
inline link_shape shape_of_link(const span_scans &scan, line_feed_note *line_feed)
{
	const size_t text_end = link_text_end(scan, line_feed);
	if (text_end == 0)
		return {0, 0, false};
	const size_t second = scan.skip_blanks(text_end + 1);
	return {text_end, second, second < scan.size() && scan.data()[second] == '('};
}

/* Whether a "[" at data[0] has no callback to offer a link or image to,
 * too little text for one, or, in a document without definitions, no ")"
 * after it to close the inline form, the only one left: then the text's
 * end is not even looked for. */
inline bool link_unwanted(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	if ((is_image ? !cb.image : !cb.link || md->link_text_depth) || size < 2)
		return true;
	if (has_definitions(md))
		return false;
	if (linear::indexed(md))
		return indexed_none_after(md, data, 1, size, linear::SET_CLOSE_PAREN);
	const uint8_t *paren = find_counted(SCAN_LINK, data + 1, ')', size - 1);
	linear::spend(md, paren ? static_cast<size_t>(paren - data) : size);
	return !paren;
}

/* Whether the shape alone rules a link out: no text end; in a document
 * without definitions, a text not followed by "("; or, as the index tells,
 * no ")" after the "(" to close an inline link. */
inline bool shape_declines(ql_markdown *md, const span_scans &scan, const link_shape &shape)
{
	if (shape.text_end == 0)
		return true;
	if (!shape.is_inline)
		return !has_definitions(md);
	return indexed_none_after(md, scan.data(), shape.second + 1, scan.size(), linear::SET_CLOSE_PAREN);
}

/* Whether the "[" at data[0] starts no link or image whatever follows:
 * the plain scans are left to the handler, the index answers here. */
inline bool link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	if (link_unwanted(md, data, offset, size))
		return true;
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	line_feed_note line_feed;
	const span_scans scan(md, data, size);
	const link_shape shape = shape_of_link(scan, &line_feed);
	if (shape_declines(md, scan, shape))
		return true;
	/* For the handler, called next. */
	ix->link_at = data;
	ix->link_window = size;
	ix->link_serial = ix->serial;
	ix->link = shape;
	return false;
}

/* ---- Bare links: markdown_links.cpp ---- */

/* Whether the "@" at data can end no e-mail address (autolink::email_tail).
 * Addresses glued together ("a@ba@b...") make every "@" scan to the end of
 * the glue, so the scan is charged to the span's budget, and once that is
 * spent the index gives the verdict without a scan. */
inline bool email_cannot_match(const span_scans &scan)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (!scan.index()) {
		size_t end;
		const bool may_match = autolink::email_tail(data, size, &end);
		scan.spend(end);
		return !may_match;
	}
	size_t end = scan.find(0, linear::SET_EMAIL_BREAK, [](uint8_t c) { return !autolink::is_email_byte(c); });
	if (end == size && data[size - 1] == '.')
		end = size - 1;
	if (end < 2)
		return true;
	if (scan.find(1, linear::SET_AT, [](uint8_t c) { return c == '@'; }) < end)
		return true;
	return scan.find(0, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

/* Whether ql_autolink__www must fail at data, on its first tests and the
 * domain after "www." (autolink::domain_length).  "www.-www.-..." makes
 * every "w" scan the whole run, so that scan is charged, and once the
 * budget is spent the index answers without it: the domain runs over
 * domain bytes up to the span's last byte at most, and needs a "." and a
 * letter or digit at its end. */
inline bool www_cannot_match(const span_scans &scan, size_t offset)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (!autolink::www_may_start(data, offset, size))
		return true;
	if (!scan.index()) {
		size_t read;
		const bool no_domain = autolink::domain_length(data, size, &read) == 0;
		scan.spend(read);
		return no_domain;
	}
	size_t end = scan.find(1, linear::SET_DOMAIN_BREAK, [](uint8_t c) { return !autolink::is_domain_byte(c); });
	if (end > size - 1)
		end = size - 1;
	return !is_alnum(data[end - 1]) || scan.find(1, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

/* A bare URL needs its callback; an e-mail address also an "@" that can
 * have one. */
inline bool bare_link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size, int kind)
{
	return !md->callbacks.autolink || md->link_text_depth ||
	       (kind == AUTOLINK_EMAIL && email_cannot_match(span_scans(md, data, size)));
}

inline bool www_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return !md->callbacks.link || md->link_text_depth || www_cannot_match(span_scans(md, data, size), offset);
}

/* ---- Footnotes: markdown_footnotes.cpp ---- */
void free_footnotes(ql_footnotes *fn);
size_t gather_footnotes(ql_markdown *md, buf *text);
void render_footnotes(buf *ob, ql_markdown *md);

} // namespace quillet_parser

#endif
