/* URL escaping for double-quoted href and src attributes.  Safe bytes are
 * copied in whole runs; "&" and "'" become character references and every
 * other unsafe byte is percent-encoded.  "%" is safe, so escapes already in
 * the address are never encoded twice. */
#include "velmora_href_e.h"

#include "buffer_append.h"
#include "byte_scan.h"

namespace {

/* 1 for a byte that may stand unchanged in a URL attribute: letters, digits
 * and ! # $ % ( ) * + , - . / : ; = ? @ _ */
constexpr uint8_t HREF_SAFE[256] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x00 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x10 */
	0, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, /* 0x20  !"#$%&'()*+,-./ */
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, /* 0x30  0-9:;<=>? */
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, /* 0x40  @A-O */
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, /* 0x50  P-Z[\]^_ */
	0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, /* 0x60  `a-o */
	1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, /* 0x70  p-z{|}~ DEL */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x80 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0x90 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xA0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xB0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xC0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xD0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xE0 */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* 0xF0 */
};

#if QL_SSE2
/* One bit for every byte of v that is not safe: below "!" or from 0x80 up
 * (signed, below 0x21), past "z", and the ten bytes between that are not
 * safe, " & ' < > [ \\ ] ^ `, found in pairs and runs. */
inline unsigned unsafe_mask(__m128i v)
{
	const auto in_run = [v](char first, char last) {
		const __m128i past = _mm_sub_epi8(v, _mm_set1_epi8(first));
		const __m128i width = _mm_set1_epi8(static_cast<char>(last - first));
		return _mm_cmpeq_epi8(_mm_max_epu8(past, width), width);
	};
	const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('!')), _mm_cmpgt_epi8(v, _mm_set1_epi8('z')));
	const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('`')));
	const __m128i pairs = _mm_or_si128(in_run('&', '\''), _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
	return byte_mask(_mm_or_si128(_mm_or_si128(outside, quotes), _mm_or_si128(pairs, in_run('[', '^'))));
}
#endif

/* The first position at or after i whose byte is not safe, or size:
 * sixteen bytes at a time where the processor can; in the table byte by
 * byte elsewhere and in texts shorter than a block. */
inline size_t find_unsafe(const uint8_t *src, size_t i, size_t size)
{
#if QL_SSE2
	if (size >= 16)
		return find_in_blocks(src, i, size, unsafe_mask);
#endif
	while (i < size && HREF_SAFE[src[i]])
		i++;
	return i;
}

constexpr char hex_chars[] = "0123456789ABCDEF";

template <size_t N>
void put_literal(struct buf *ob, const char (&text)[N])
{
	append(ob, text, N - 1);
}

} // namespace

void velmora_escape_href(struct buf *ob, const uint8_t *src, size_t size)
{
	/* A hint only, as for HTML escaping; a buffer large enough already
	 * is left as it is without the call. */
	const size_t hint = size * 12 / 10;
	if (!ob || ob->capacity < hint)
		bufgrow(ob, hint);

	size_t i = 0;
	while (i < size) {
		const size_t run = i;
		i = find_unsafe(src, i, size);
		if (i > run)
			append(ob, src + run, i - run);
		if (i >= size)
			break;

		uint8_t c = src[i];
		if (c == '&') {
			put_literal(ob, "&amp;");
		} else if (c == '\'') {
			put_literal(ob, "&#x27;");
		} else {
			const char hex[3] = {'%', hex_chars[c >> 4], hex_chars[c & 15]};
			append(ob, hex, sizeof hex);
		}
		i++;
	}
}
