/* HTML escaping: makes text safe as element content and as the value of a
 * double-quoted attribute.  Bytes are classified by one table lookup and
 * copied in whole runs; only the six special bytes are replaced. */
#include "velmora_html_e.h"

#include <string_view>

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

/* Replacement of each class; class 0 is never looked up. */
constexpr std::string_view HTML_ESCAPES[7] = {
	"", "&quot;", "&amp;", "&#39;", "&#47;", "&lt;", "&gt;",
};

constexpr uint8_t SLASH_CLASS = 4;

} // namespace

void velmora_escape_html0(struct buf *ob, const uint8_t *src, size_t size, int secure)
{
	/* A hint only: typical text has few escapes, so 1.2 times the input
	 * usually avoids any further reallocation. */
	bufgrow(ob, size * 12 / 10);

	size_t i = 0;
	while (i < size) {
		size_t run = i;
		while (i < size && HTML_ESCAPE_TABLE[src[i]] == 0)
			i++;
		if (i > run)
			bufput(ob, src + run, i - run);
		if (i >= size)
			break;

		uint8_t cls = HTML_ESCAPE_TABLE[src[i]];
		if (cls == SLASH_CLASS && !secure) {
			bufputc(ob, '/');
		} else {
			std::string_view esc = HTML_ESCAPES[cls];
			bufput(ob, esc.data(), esc.size());
		}
		i++;
	}
}

void velmora_escape_html(struct buf *ob, const uint8_t *src, size_t size)
{
	velmora_escape_html0(ob, src, size, 1);
}
