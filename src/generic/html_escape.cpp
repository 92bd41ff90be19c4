/* HTML escaping: makes text safe as element content and as the value of a
 * double-quoted attribute.  Bytes are copied in whole runs; only the six
 * special bytes are replaced.  The exported velmora_escape_html0 and
 * velmora_escape_html (declared in the installed velmora_html_e.h), and the
 * out-of-line rest of the inline call in html_escape.h. */
#include "html_escape.h"

#include <cstring>

#include "buffer_append.h"
#include "byte_scan.h"

namespace {

/* Escape class of every byte; 0 means the byte is copied as it stands.
 * Classes: 1 double quote, 2 ampersand, 3 single quote, 4 slash, 5 less-than,
 * 6 greater-than. */
constexpr uint8_t HTML_ESCAPE_TABLE[256] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x00 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x10 */
	0, 0, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 4, /* 0x20  " & ' / */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 6, 0, /* 0x30  < > */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x40 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x50 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x60 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x70 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x80 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x90 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xA0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xB0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xC0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xD0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xE0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xF0 */
};

constexpr uint8_t SLASH_CLASS = 4;

/* The replacement of each class, as eight bytes (padded) and its length:
 * the dense path below stores all eight and keeps the length.  The
 * slash's depends on the secure flag. */
struct replacement {
	char text[8];
	uint8_t size;
};

constexpr replacement REPLACEMENTS[7] = {
	{"", 0}, {"&quot;", 6}, {"&amp;", 5}, {"&#39;", 5}, {"&#47;", 5}, {"&lt;", 4}, {"&gt;", 4},
};
constexpr replacement PLAIN_SLASH = {"/", 1};

inline const replacement &replacement_of(uint8_t cls, int secure)
{
	return cls == SLASH_CLASS && !secure ? PLAIN_SLASH : REPLACEMENTS[cls];
}

/* The replacement of a byte of the given class, in one append: where the
 * buffer has eight bytes of room, all eight are stored and the length
 * kept, as the dense path does. */
inline void put_escape(struct buf *ob, uint8_t cls, int secure)
{
	const replacement &r = replacement_of(cls, secure);
	if (ob && ob->capacity - ob->size >= sizeof r.text) {
		std::memcpy(ob->data + ob->size, r.text, sizeof r.text);
		ob->size += r.size;
	} else {
		append(ob, r.text, r.size);
	}
}

#if QL_SSE2
inline __m128i load4(const uint8_t *p)
{
	int32_t v;
	std::memcpy(&v, p, sizeof v);
	return _mm_cvtsi32_si128(v);
}

inline __m128i load8(const uint8_t *p)
{
	return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

/* Within rest bytes from p (4 to 15 of them), the first that has a class,
 * or rest: the first and the last eight (or four) bytes, which overlap,
 * are tested together. */
inline size_t find_escape_short(const uint8_t *p, size_t rest)
{
	const size_t half = rest >= 8 ? 8 : 4;
	const __m128i v = half == 8 ? _mm_unpacklo_epi64(load8(p), load8(p + rest - 8))
	                            : _mm_unpacklo_epi32(load4(p), load4(p + rest - 4));
	const unsigned mask = escape_mask(v);
	const unsigned front = mask & ((1u << half) - 1);
	if (front)
		return lowest_bit(front);
	if (mask)
		return rest - half + lowest_bit(mask >> half);
	return rest;
}
#endif

/* The first position at or after i whose byte has a class, or size.  Where
 * the processor compares sixteen bytes at once, the text is tested a block
 * at a time; the last few bytes, and every byte elsewhere, are looked up in
 * the table. */
inline size_t find_escape(const uint8_t *src, size_t i, size_t size)
{
#if QL_SSE2
	for (; i + 16 <= size; i += 16) {
		const unsigned mask = escape_mask(load16(src + i));
		if (mask)
			return i + lowest_bit(mask);
	}
	if (size - i >= 4)
		return i + find_escape_short(src + i, size - i);
#endif
	while (i < size && HTML_ESCAPE_TABLE[src[i]] == 0)
		i++;
	return i;
}

/* Copies the bytes of src to out up to the first that has a class, and
 * returns how many that is; out has room for size bytes. */
inline size_t copy_unescaped(uint8_t *out, const uint8_t *src, size_t size)
{
#if QL_SSE2
	if (size >= 16)
		return copy_unescaped_blocks(out, src, size);
#endif
	const size_t stop = find_escape(src, 0, size);
	copy_bytes(out, src, stop);
	return stop;
}

/* The most bytes the dense path escapes in one go, and the most any one of
 * them becomes. */
constexpr size_t DENSE_BLOCK = 256;
constexpr size_t LONGEST_REPLACEMENT = 6;

/* Escapes up to n bytes of src in one go, sixteen at a time where the
 * processor can and byte by byte elsewhere, writing straight into the
 * room: as many as the room already there holds at their longest, so that
 * the buffer ends exactly as the appends of the run-by-run loop would
 * leave it, which never grow it while they fit.  Returns how many bytes it
 * escaped, 0 when the room is short; the caller's appends then go on,
 * growing the buffer or dropping at its limit one by one. */
size_t escape_densely(struct buf *ob, const uint8_t *src, size_t n, int secure)
{
	/* The eight-byte stores reach two bytes past the longest result. */
	const size_t spare = ob ? ob->capacity - ob->size : 0;
	if (spare < n * LONGEST_REPLACEMENT + 2)
		n = spare > 2 ? (spare - 2) / LONGEST_REPLACEMENT : 0;
	if (n == 0)
		return 0;
	uint8_t *out = ob->data + ob->size;
	const auto put = [&out, secure](uint8_t cls) {
		const replacement &r = replacement_of(cls, secure);
		std::memcpy(out, r.text, sizeof r.text);
		out += r.size;
	};
	size_t k = 0;
#if QL_SSE2
	/* A block at a time: the bytes between its escapes are copied in
	 * runs. */
	for (; k + 16 <= n; k += 16) {
		size_t from = k;
		for (unsigned mask = escape_mask(load16(src + k)); mask; mask &= mask - 1) {
			const size_t at = k + lowest_bit(mask);
			copy_bytes(out, src + from, at - from);
			out += at - from;
			put(HTML_ESCAPE_TABLE[src[at]]);
			from = at + 1;
		}
		copy_bytes(out, src + from, k + 16 - from);
		out += k + 16 - from;
	}
#endif
	for (; k < n; ++k) {
		const uint8_t c = src[k];
		const uint8_t cls = HTML_ESCAPE_TABLE[c];
		if (cls)
			put(cls);
		else
			*out++ = c;
	}
	ob->size = static_cast<size_t>(out - ob->data);
	return n;
}

/* How many appends escaping src makes: one per escaped byte and one per
 * run of bytes between them. */
size_t escape_appends(const uint8_t *src, size_t size)
{
	size_t appends = 0;
	bool in_run = false;
	for (size_t i = 0; i < size; ++i) {
		const bool escaped = HTML_ESCAPE_TABLE[src[i]] != 0;
		appends += escaped || !in_run;
		in_run = !escaped;
	}
	return appends;
}

/* Escapes the byte at stop and returns the position after what it
 * escaped: where the room is there, a whole stretch from it on, which
 * costs little more per byte than searching it (escapes seldom come
 * alone); else that byte alone. */
size_t escape_at(struct buf *ob, const uint8_t *src, size_t stop, size_t size, int secure)
{
	const size_t n = size - stop < DENSE_BLOCK ? size - stop : DENSE_BLOCK;
	const size_t done = escape_densely(ob, src + stop, n, secure);
	if (done)
		return stop + done;
	put_escape(ob, HTML_ESCAPE_TABLE[src[stop]], secure);
	return stop + 1;
}

} // namespace

/* One append for each escape and one for each run of bytes between them
 * where the dense path cannot be taken.  Out of line, so that the common
 * call, a run with nothing to escape, does not pay for this loop. */
void html_escape_from(struct buf *ob, const uint8_t *src, size_t stop, size_t size, int secure)
{
	for (;;) {
		const size_t i = escape_at(ob, src, stop, size, secure);
		if (i >= size)
			return;
		/* A full buffer would drop each of the appends left: they are
		 * counted at once. */
		if (buf_is_full(ob)) {
			buf__note_dropped_appends(ob, 1, escape_appends(src + i, size - i));
			return;
		}
		stop = find_escape(src, i, size);
		append(ob, src + i, stop - i);
		if (stop >= size)
			return;
	}
}

namespace {

/* Any call the fast path does not take: a single byte, a buffer that may
 * have to grow, or one with no room. */
QL_NOINLINE void escape_html_grown(struct buf *ob, const uint8_t *src, size_t size, int secure)
{
	/* A single byte, as text broken at every byte comes: no hint, no
	 * search. */
	if (size == 1) {
		const uint8_t cls = HTML_ESCAPE_TABLE[src[0]];
		if (cls)
			put_escape(ob, cls, secure);
		else
			append_byte(ob, src[0]);
		return;
	}

	/* A hint only: typical text has few escapes, so 1.2 times the input
	 * usually avoids any further reallocation.  bufgrow changes nothing
	 * for a buffer that is large enough already. */
	const size_t hint = size * 12 / 10;
	if (!ob || ob->capacity < hint)
		bufgrow(ob, hint);

	if (size == 0)
		return;
	if (buf_is_full(ob)) {
		buf__note_dropped_appends(ob, 1, escape_appends(src, size));
		return;
	}
	const size_t stop = find_escape(src, 0, size);
	append(ob, src, stop);
	if (stop < size)
		html_escape_from(ob, src, stop, size, secure);
}

} // namespace

void velmora_escape_html0(struct buf *ob, const uint8_t *src, size_t size, int secure)
{
	/* Room for twice the text: the growth hint of escape_html_grown would
	 * ask for nothing, and the bytes before the first escape are copied as
	 * they are tested. */
	if (size > 1 && ob && ob->capacity - ob->size >= 2 * size) {
		const size_t stop = copy_unescaped(ob->data + ob->size, src, size);
		ob->size += stop;
		if (stop < size)
			html_escape_from(ob, src, stop, size, secure);
		return;
	}
	escape_html_grown(ob, src, size, secure);
}

void velmora_escape_html(struct buf *ob, const uint8_t *src, size_t size)
{
	velmora_escape_html0(ob, src, size, 1);
}
