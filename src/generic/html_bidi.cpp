/* Bidirectional controls in finished HTML.  The embedding, override and
 * isolate controls (U+202A to U+202E, U+2066 to U+2069) change the order
 * in which the text after them is shown, up to the end of its paragraph:
 * a stranger's "<https://x.example/\u202Egpj.exe>" would read as a link
 * to an image.  Each one, typed or written as a numeric character
 * reference, is put in an element of its own, where its effect ends, or
 * removed where no element can hold it. */
#include "html.h"

#include <string_view>

#include "ascii.h"
#include "buffer_append.h"
#include "byte_scan.h"

namespace {

/* The UTF-8 lead byte of every control, and the ranges of the two bytes
 * after it. */
constexpr uint8_t CONTROL_LEAD = 0xE2;

struct control_range {
	uint8_t second, first_third, last_third;
	uint32_t first_code_point;
};

constexpr control_range CONTROL_RANGES[] = {
	{0x80, 0xAA, 0xAE, 0x202A}, /* embeddings, overrides and their end */
	{0x81, 0xA6, 0xA9, 0x2066}, /* isolates and their end */
};

bool is_control(uint32_t c)
{
	return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

/* The control encoded at the start of text: its length, with its
 * character in *code_point; 0 when text does not start with one. */
size_t utf8_control_at(std::string_view text, uint32_t *code_point)
{
	if (text.size() < 3)
		return 0;
	const uint8_t second = text[1], third = text[2];
	for (const control_range &range : CONTROL_RANGES) {
		if (second == range.second && third >= range.first_third && third <= range.last_third) {
			*code_point = range.first_code_point + (third - range.first_third);
			return 3;
		}
	}
	return 0;
}

/* The numeric character reference of a control at the start of text, as
 * a browser reads one ("&#", an "x" for hex, digits, and a ";" that may be
 * left out): its length, with its character in *code_point; 0 when text
 * does not start with one. */
size_t reference_control_at(std::string_view text, uint32_t *code_point)
{
	constexpr uint32_t past_last = 0x110000;
	if (text.size() < 3 || text[1] != '#')
		return 0;
	size_t i = 2;
	const bool hex = ascii::to_lower(text[i]) == 'x';
	i += hex;
	const size_t start = i;
	uint32_t value = 0;
	for (; i < text.size() && (hex ? ascii::is_hex_digit(text[i]) : ascii::is_digit(text[i])); ++i) {
		const uint8_t c = text[i];
		value = value * (hex ? 16 : 10) + (ascii::is_digit(c) ? c - '0' : ascii::to_lower(c) - 'a' + 10);
		if (value > past_last)
			value = past_last;
	}
	if (i == start || !is_control(value))
		return 0;
	*code_point = value;
	return i < text.size() && text[i] == ';' ? i + 1 : i;
}

/* The control written so that its effect ends with it: as a reference, so
 * that it can be seen in the source, inside an isolating element. */
void put_isolated(struct buf *ob, uint32_t code_point)
{
	constexpr char hex[] = "0123456789ABCDEF";
	const char text[] = {'<', 'b', 'd', 'i', '>', '&', '#', 'x', hex[code_point >> 12 & 15], hex[code_point >> 8 & 15],
	                     hex[code_point >> 4 & 15], hex[code_point & 15], ';', '<', '/', 'b', 'd', 'i', '>'};
	append(ob, text, sizeof text);
}

/* The renderer escapes every "<" and ">" of text and attribute values, so
 * in its HTML a "<" begins a tag and a ">" ends it.  Whether a position is
 * inside a tag is known at known; the last "<" or ">" between it and at
 * tells, looked for backwards, so that each byte is read once. */
bool inside_tag_at(const uint8_t *html, size_t known, bool inside, size_t at)
{
	while (at > known) {
		const uint8_t c = html[--at];
		if (c == '<' || c == '>')
			return c == '<';
	}
	return inside;
}

} // namespace

/* Tags are many in HTML and controls few: the search is for the bytes
 * that may begin a control, and only where one does is the tag state
 * brought up to date. */
int qlhtml_isolate_bidi(struct buf *ob, const uint8_t *html, size_t size, int mode)
{
	const std::string_view text(reinterpret_cast<const char *>(html), size);
	bool inside_tag = false;
	size_t known = 0;
	size_t copied = 0;
	bool changed = false;
	for (size_t i = find_any_of(html, 0, size, '&', CONTROL_LEAD); i < size;
	     i = find_any_of(html, i, size, '&', CONTROL_LEAD)) {
		uint32_t code_point = 0;
		const size_t length = html[i] == '&' ? reference_control_at(text.substr(i), &code_point)
		                                     : utf8_control_at(text.substr(i), &code_point);
		if (!length) {
			i++;
			continue;
		}
		inside_tag = inside_tag_at(html, known, inside_tag, i);
		append(ob, html + copied, i - copied);
		if (mode == HTML_BIDI_ISOLATE && !inside_tag)
			put_isolated(ob, code_point);
		i += length;
		known = copied = i;
		changed = true;
	}
	if (changed)
		append(ob, html + copied, size - copied);
	return changed;
}
