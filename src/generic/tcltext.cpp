/* Text between Tcl and the library: on Tcl 8, surrogate halves joined into
 * four-byte UTF-8 on the way in and split again on the way out; on Tcl 9
 * the bytes as they are. */
#include "tcltext.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

namespace {

#if TCL_MAJOR_VERSION < 9
constexpr size_t HALF_SIZE = 3;

/* A surrogate half's three bytes: ED, then A0 to AF for a high half or B0
 * to BF for a low one, then a continuation byte. */
bool is_half(std::string_view text, size_t i, uint8_t first_low, uint8_t first_high)
{
	if (i + HALF_SIZE > text.size() || static_cast<uint8_t>(text[i]) != 0xED)
		return false;
	const uint8_t second = static_cast<uint8_t>(text[i + 1]);
	const uint8_t third = static_cast<uint8_t>(text[i + 2]);
	return second >= first_low && second <= first_high && (third & 0xC0) == 0x80;
}

/* Whether a high half starts at i with a low half after it. */
bool is_pair(std::string_view text, size_t i)
{
	return is_half(text, i, 0xA0, 0xAF) && is_half(text, i + HALF_SIZE, 0xB0, 0xBF);
}

uint32_t half_value(std::string_view text, size_t i)
{
	return ((static_cast<uint8_t>(text[i]) & 0x0Fu) << 12) | ((static_cast<uint8_t>(text[i + 1]) & 0x3Fu) << 6) |
	       (static_cast<uint8_t>(text[i + 2]) & 0x3Fu);
}

/* Writes the pair at i as the four bytes of its character. */
void join_pair(std::string_view text, size_t i, char *out)
{
	const uint32_t c = 0x10000 + ((half_value(text, i) - 0xD800) << 10) + (half_value(text, i + HALF_SIZE) - 0xDC00);
	out[0] = static_cast<char>(0xF0 | (c >> 18));
	out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
	out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
	out[3] = static_cast<char>(0x80 | (c & 0x3F));
}

/* The character of a four-byte sequence at i, or 0 where none starts. */
uint32_t four_byte_character(std::string_view text, size_t i)
{
	const uint8_t lead = static_cast<uint8_t>(text[i]);
	if (lead < 0xF0 || lead > 0xF4 || i + 4 > text.size())
		return 0;
	uint32_t c = lead & 0x07u;
	for (size_t k = 1; k < 4; ++k) {
		const uint8_t next = static_cast<uint8_t>(text[i + k]);
		if ((next & 0xC0) != 0x80)
			return 0;
		c = (c << 6) | (next & 0x3Fu);
	}
	return c >= 0x10000 && c <= 0x10FFFF ? c : 0;
}

void put_half(char *out, uint32_t half)
{
	out[0] = static_cast<char>(0xE0 | (half >> 12));
	out[1] = static_cast<char>(0x80 | ((half >> 6) & 0x3F));
	out[2] = static_cast<char>(0x80 | (half & 0x3F));
}

/* Whether text holds a pair: every half begins with the byte ED. */
bool has_pair(std::string_view text)
{
	for (size_t i = text.find('\xED'); i != std::string_view::npos; i = text.find('\xED', i + 1))
		if (is_pair(text, i))
			return true;
	return false;
}
#endif

std::string_view bytes_of(Tcl_Obj *obj)
{
	Tcl_Size size;
	const char *bytes = Tcl_GetStringFromObj(obj, &size);
	return std::string_view(bytes, static_cast<size_t>(size));
}

void append_bytes(Tcl_Obj *obj, const char *bytes, size_t size)
{
	if (size)
		Tcl_AppendToObj(obj, bytes, static_cast<Tcl_Size>(size));
}

} // namespace

library_text::library_text(Tcl_Obj *obj) : view_(bytes_of(obj))
{
#if TCL_MAJOR_VERSION < 9
	if (!has_pair(view_))
		return;
	/* Each pair of six bytes becomes four: the copy is never longer. */
	copy_ = static_cast<char *>(std::malloc(view_.size()));
	if (!copy_) {
		view_ = std::string_view();
		return;
	}
	size_t out = 0;
	for (size_t i = 0; i < view_.size();) {
		if (is_pair(view_, i)) {
			join_pair(view_, i, copy_ + out);
			out += 4;
			i += 2 * HALF_SIZE;
		} else {
			copy_[out++] = view_[i++];
		}
	}
	view_ = std::string_view(copy_, out);
#endif
}

library_text::~library_text()
{
	std::free(copy_);
}

void append_library_text(Tcl_Obj *obj, std::string_view bytes)
{
#if TCL_MAJOR_VERSION < 9
	size_t run = 0;
	for (size_t i = 0; i < bytes.size(); ++i) {
		const uint32_t c = four_byte_character(bytes, i);
		if (!c)
			continue;
		append_bytes(obj, bytes.data() + run, i - run);
		char halves[2 * HALF_SIZE];
		put_half(halves, 0xD800 + ((c - 0x10000) >> 10));
		put_half(halves + HALF_SIZE, 0xDC00 + ((c - 0x10000) & 0x3FF));
		append_bytes(obj, halves, sizeof halves);
		i += 3;
		run = i + 1;
	}
	append_bytes(obj, bytes.data() + run, bytes.size() - run);
#else
	append_bytes(obj, bytes.data(), bytes.size());
#endif
}

Tcl_Obj *new_library_string(std::string_view bytes)
{
#if TCL_MAJOR_VERSION < 9
	Tcl_Obj *obj = Tcl_NewObj();
	append_library_text(obj, bytes);
	return obj;
#else
	return Tcl_NewStringObj(bytes.data(), static_cast<Tcl_Size>(bytes.size()));
#endif
}
