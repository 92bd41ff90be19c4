/* Byte classification sixteen bytes at a time, for the scans that run over
 * every byte of a document: SSE2 where the processor has it (every x86-64
 * does), plain loops elsewhere.  QUILLET_NO_SIMD forces the plain loops, so
 * that the tests can check them against the vector code.  For the library's
 * own sources; not installed. */
#ifndef QUILLET_BYTE_SCAN_H
#define QUILLET_BYTE_SCAN_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(QUILLET_NO_SIMD)
#define QL_SSE2 1
#include <emmintrin.h>
#else
#define QL_SSE2 0
#endif

namespace {

/* The position of the lowest set bit of a mask that is not zero. */
inline size_t lowest_bit(uint64_t mask)
{
	return static_cast<size_t>(__builtin_ctzll(mask));
}

#if QL_SSE2
inline __m128i load16(const uint8_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store16(uint8_t *p, __m128i v)
{
	_mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

inline unsigned byte_mask(__m128i matches)
{
	return static_cast<unsigned>(_mm_movemask_epi8(matches));
}

/* The bytes of v that may trigger a span rule, one bit each: every byte
 * of the triggers' table (SPAN_TRIGGERS, markdown_rules.h: "\n", "&", "*",
 * ":", "<", "@", "[", "\\", "^", "_", "`", "w", "~"), which a unit test
 * holds this set to, and a few that share their tests ("]", "{", "|", "}",
 * DEL, "W" and three control bytes).  A span's own map of triggers,
 * usually fewer, decides. */
inline unsigned span_trigger_candidates(__m128i v)
{
	/* Bit 5 cleared, pairs become one byte: "\n" and "*", "@" and "`",
	 * "W" and "w", "&" and 0x06, ":" and 0x1A, "<" and 0x1C, and "[" to
	 * "_" with "{" to DEL, a run found by how far past "[" it lies. */
	const __m128i u = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF)));
	const auto is = [u](int c) { return _mm_cmpeq_epi8(u, _mm_set1_epi8(static_cast<char>(c))); };
	const __m128i past_bracket = _mm_sub_epi8(u, _mm_set1_epi8('['));
	const __m128i bracket_run = _mm_cmpeq_epi8(_mm_min_epu8(past_bracket, _mm_set1_epi8(4)), past_bracket);
	const __m128i some = _mm_or_si128(_mm_or_si128(is('\n'), is('@')), _mm_or_si128(is('W'), is(0x06)));
	const __m128i more = _mm_or_si128(_mm_or_si128(is(0x1A), is(0x1C)), bracket_run);
	return byte_mask(_mm_or_si128(some, more));
}

/* The first position at or after i of data[0 .. size), a text of at least
 * sixteen bytes, that block_mask marks in the block of sixteen it is
 * tested in (the last block being the one that ends at size), or size;
 * i itself when it is past the end. */
template <typename BlockMask>
inline size_t find_in_blocks(const uint8_t *data, size_t i, size_t size, BlockMask block_mask)
{
	for (; i + 16 <= size; i += 16) {
		const unsigned mask = block_mask(load16(data + i));
		if (mask)
			return i + lowest_bit(mask);
	}
	if (i >= size)
		return i;
	const unsigned mask = block_mask(load16(data + size - 16)) >> (i - (size - 16));
	return mask ? i + lowest_bit(mask) : size;
}
#endif

/* The first position at or after i of data[0 .. size) whose byte is one
 * of bytes, or size (i itself when it is past the end): sixteen bytes at
 * a time where the processor can, byte by byte elsewhere and in texts
 * shorter than a block. */
template <typename... Bytes>
inline size_t find_any_of(const uint8_t *data, size_t i, size_t size, Bytes... bytes)
{
#if QL_SSE2
	if (size >= 16)
		return find_in_blocks(data, i, size, [bytes...](__m128i v) {
			__m128i found = _mm_setzero_si128();
			((found = _mm_or_si128(found, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(bytes))))), ...);
			return byte_mask(found);
		});
#endif
	while (i < size && ((data[i] != static_cast<uint8_t>(bytes)) && ...))
		i++;
	return i;
}

} // namespace

#endif
