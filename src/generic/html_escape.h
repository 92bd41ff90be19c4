/* The HTML escaper, whose code is in html_escape.cpp; its exported calls
 * are declared in the installed velmora_html_e.h.  Its common call, a run
 * of text with room for it in the buffer, is inline here for the
 * renderer's hot callbacks: the bytes are copied while they are tested,
 * sixteen at a time, and the rest of the escaper runs out of line from the
 * first byte to escape.  For the library's own sources; not installed. */
#ifndef QUILLET_HTML_ESCAPE_H
#define QUILLET_HTML_ESCAPE_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "byte_scan.h"
#include "velmora_html_e.h"

/* Escapes src from stop on, its first byte to escape, once the bytes
 * before stop have been written. */
void html_escape_from(struct buf *ob, const uint8_t *src, size_t stop, size_t size, int secure);

namespace {

#if QL_SSE2
/* One bit for every byte of v that has a class: " and / are compared
 * directly, & and ' (0x26, 0x27) with their lowest bit set, < and > (0x3C,
 * 0x3E) with their second bit set.  Zero bytes never match. */
inline unsigned escape_mask(__m128i v)
{
	const __m128i direct = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
	const __m128i paired = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')),
	                                    _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
	return byte_mask(_mm_or_si128(direct, paired));
}

/* Copies the bytes of src to out up to the first that has a class, and
 * returns how many that is (size when none has).  out has room for size
 * bytes, and bytes of src past the first with a class may be copied too:
 * each block of sixteen is tested and stored whole, the last block being
 * the one that ends at size. */
inline size_t copy_unescaped_blocks(uint8_t *out, const uint8_t *src, size_t size)
{
	size_t i = 0;
	for (; i + 16 <= size; i += 16) {
		const __m128i v = load16(src + i);
		store16(out + i, v);
		const unsigned mask = escape_mask(v);
		if (mask)
			return i + lowest_bit(mask);
	}
	if (i == size)
		return size;
	const __m128i v = load16(src + size - 16);
	store16(out + size - 16, v);
	const unsigned mask = escape_mask(v) >> (i - (size - 16));
	return mask ? i + lowest_bit(mask) : size;
}
#endif

/* velmora_escape_html0, with its common call inline. */
inline void escape_html_inline(struct buf *ob, const uint8_t *src, size_t size, int secure)
{
#if QL_SSE2
	if (size >= 16 && ob && ob->capacity - ob->size >= 2 * size) {
		const size_t stop = copy_unescaped_blocks(ob->data + ob->size, src, size);
		ob->size += stop;
		if (stop < size)
			html_escape_from(ob, src, stop, size, secure);
		return;
	}
#endif
	velmora_escape_html0(ob, src, size, secure);
}

} // namespace

#endif
