/* The option bytes shared by the fuzz targets that render documents
 * (render, work): the first six bytes of an input choose the parser's
 * extensions, the renderer's flags, the nesting limit and the extras, so
 * that both targets draw the same configurations from the same seeds. */
#ifndef QUILLET_FUZZ_RENDER_OPTIONS_H
#define QUILLET_FUZZ_RENDER_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "html.h"
#include "markdown.h"

namespace render_options {

/* The renderer flags, one per bit of the second option byte. */
constexpr unsigned int flag_bits[8] = {
	HTML_FLAG_SKIP_HTML, HTML_FLAG_SKIP_STYLE, HTML_FLAG_SKIP_IMAGES, HTML_FLAG_SKIP_LINKS,
	HTML_FLAG_SAFE_LINKS, HTML_FLAG_TOC, HTML_FLAG_HARD_WRAP, HTML_FLAG_XHTML,
};

/* Bit 6 of the nesting byte, which the limit leaves unused. */
constexpr uint8_t SAFE_URLS_BIT = 0x40;

/* The extensions beyond the first option byte's eight, drawn from the bits
 * of another byte (the sixth here, the nesting byte's upper bits in the
 * differential target) from its lowest on. */
constexpr unsigned int later_extension_bits[] = {EXT_LAX_STARTS, EXT_FENCE_INFO, EXT_TASK_LISTS, EXT_FOOTNOTES,
                                                 EXT_FRONT_MATTER, EXT_CONTENT_INDENT, EXT_ITEM_FENCES,
                                                 EXT_BACKSLASH_BREAKS, EXT_HTML_BLANK_ENDS};

/* The extension bits there are, up to the highest. */
constexpr unsigned EXTENSION_BITS = 17;
static_assert(1u << (EXTENSION_BITS - 1) == EXT_HTML_BLANK_ENDS, "EXTENSION_BITS ends at the highest extension");

inline unsigned int later_extensions(unsigned bits)
{
	unsigned int extensions = 0;
	for (unsigned bit = 0; bit < sizeof later_extension_bits / sizeof later_extension_bits[0]; ++bit)
		if (bits & (1u << bit))
			extensions |= later_extension_bits[bit];
	return extensions;
}

struct choice {
	unsigned int extensions = 0;
	unsigned int flags = 0;
	size_t max_nesting = 16;
	bool hook = false;
	bool smartypants = false;
	unsigned refuse = 0;
	bool slug_ids = false;
	bool rel = false;    /* the renderer's own rel="nofollow", where the hook writes none */
	bool passes = false; /* the fragment-link and bidirectional passes over the HTML */
	bool address_hook = false;
};

constexpr size_t OPTION_BYTES = 6;

/* Option bytes: extensions; renderer flags; nesting limit (1 to 64, or 300
 * when its top bit is set) and in bit 6 the address policy; bit 0 the link
 * hook, bit 1 the typographic pass, bits 2 to 7 the render target's
 * REFUSE_* bits; bit 0 slug ids for the headers and the contents list,
 * bit 1 raw HTML escaped, bit 2 the rel value, bit 3 the passes, bit 4 hooks
 * on the addresses of links and images (the work target's), bits 5 to 7
 * the later extensions past the sixth byte's eight; the later extensions,
 * from the sixth byte's lowest bit on. */
inline choice read_choice(const uint8_t *data)
{
	choice c;
	c.extensions = data[0];
	for (int bit = 0; bit < 8; ++bit)
		if (data[1] & (1u << bit))
			c.flags |= flag_bits[bit];
	c.max_nesting = (data[2] & 0x80) ? 300 : (data[2] & 0x3f) + 1u;
	if (data[2] & SAFE_URLS_BIT)
		c.flags |= HTML_FLAG_SAFE_URLS;
	c.hook = data[3] & 1;
	c.smartypants = data[3] & 2;
	c.refuse = data[3] >> 2;
	c.slug_ids = data[4] & 1;
	if (data[4] & 2)
		c.flags |= HTML_FLAG_ESCAPE_HTML;
	c.rel = (data[4] & 4) && !c.hook;
	c.passes = data[4] & 8;
	c.address_hook = data[4] & 16;
	c.extensions |= later_extensions(data[5] | (data[4] >> 5) << 8);
	return c;
}

/* The value of rel that the link hook and the rel bit write. */
constexpr char REL[] = "nofollow";

/* The link hook the extras bit installs. */
inline void rel_hook(buf *ob, const buf *, void *)
{
	static const char rel[] = " rel=\"nofollow\"";
	bufput(ob, rel, sizeof rel - 1);
}

/* The buffers a pool holds: one per level of the deepest nesting it has
 * seen. */
inline size_t pool_buffers(const stack &pool)
{
	size_t n = 0;
	for (size_t i = 0; i < pool.capacity; ++i)
		n += pool.items[i] != nullptr;
	return n;
}

} // namespace render_options

#endif
