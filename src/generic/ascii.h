/* Byte classes of the POSIX locale, whatever locale the embedding program
 * has set: bytes from 0x80 up are never letters, digits, spaces or
 * punctuation.  Shared by the parser, its index, the bare-link scanners and
 * the renderers; for the library's own sources, not installed. */
#ifndef QUILLET_ASCII_H
#define QUILLET_ASCII_H

#include <cstdint>

namespace ascii {

constexpr bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr bool is_alpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_alnum(uint8_t c) { return is_alpha(c) || is_digit(c); }

/* Space, tab, line feed, vertical tab, form feed and carriage return. */
constexpr bool is_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_punct(uint8_t c) { return c > ' ' && c < 0x7f && !is_alnum(c); }

constexpr bool is_hex_digit(uint8_t c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

/* Case folding over ASCII only, one lookup: the reference hashes fold
 * every byte of every identifier. */
struct lower_table {
	uint8_t of[256];
};

constexpr lower_table make_lower_table()
{
	lower_table t{};
	for (int c = 0; c < 256; ++c)
		t.of[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
	return t;
}

inline constexpr lower_table LOWER = make_lower_table();

constexpr uint8_t to_lower(uint8_t c) { return LOWER.of[c]; }

/* White space of the parser's working text, in which tabs were expanded
 * and every line end became a line feed. */
constexpr bool is_blank(uint8_t c) { return c == ' ' || c == '\n'; }

} // namespace ascii

#endif
