/* URL escaping for double-quoted href and src attributes.  Safe bytes are
 * copied in whole runs; "&" and "'" become character references and every
 * other unsafe byte is percent-encoded.  "%" is safe, so escapes already in
 * the address are never encoded twice. */
#include "velmora_href_e.h"

#include "buffer_append.h"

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

constexpr char hex_chars[] = "0123456789ABCDEF";

template <size_t N>
void put_literal(struct buf *ob, const char (&text)[N])
{
	append(ob, text, N - 1);
}

} // namespace

void velmora_escape_href(struct buf *ob, const uint8_t *src, size_t size)
{
	/* A hint only, as for HTML escaping. */
	bufgrow(ob, size * 12 / 10);

	size_t i = 0;
	while (i < size) {
		size_t run = i;
		while (i < size && HREF_SAFE[src[i]])
			i++;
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
