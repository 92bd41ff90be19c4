/* The HTML renderer and the table-of-contents renderer: callback tables for
 * the Markdown parser, with a shared options record as their opaque pointer. */
#ifndef QUILLET_HTML_H
#define QUILLET_HTML_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"
#include "markdown.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Renderer flags. */
enum {
	HTML_FLAG_SKIP_HTML = 1,
	HTML_FLAG_SKIP_STYLE = 2,
	HTML_FLAG_SKIP_IMAGES = 4,
	HTML_FLAG_SKIP_LINKS = 8,
	HTML_FLAG_SAFE_LINKS = 32,
	HTML_FLAG_TOC = 64,
	HTML_FLAG_HARD_WRAP = 128,
	HTML_FLAG_XHTML = 256,
	/* Links, autolinks and images keep only addresses that
	 * qlhtml_is_safe_url accepts: the policy for untrusted text, which
	 * unlike HTML_FLAG_SAFE_LINKS keeps relative references. */
	HTML_FLAG_SAFE_URLS = 512,
	/* Raw HTML, inline and block, is written escaped as text, as it was
	 * typed, instead of kept or dropped; a raw block becomes a paragraph.
	 * It overrides the flags that drop raw HTML. */
	HTML_FLAG_ESCAPE_HTML = 1024
};

/* Results of qlhtml_is_tag. */
enum {
	HTML_TAG_NONE = 0,
	HTML_TAG_OPEN = 1,
	HTML_TAG_CLOSE = 2
};

/* Styles of header ids. */
enum {
	HTML_IDS_NUMBERED = 0, /* toc_0, toc_1, ... in document order */
	HTML_IDS_SLUG = 1      /* from the header's text: "Building on Linux" gives building-on-linux */
};

/* The ids of one document's headers, for all the renders of it: the HTML
 * renderer writes them into the headers and the contents renderer links
 * to them.  The first render that reaches a header makes its id, from the
 * header's rendered text, and every later render takes it from here, so
 * the links match the anchors whichever renders first. */
struct html_header_ids;

struct html_render_options {
	int toc_anchor_count;
	int toc_level;
	unsigned int flags;
	/* Called inside the opening a tag of links so the embedder can add
	 * attributes; null unless the embedder sets it. */
	void (*link_attr_hook)(struct buf *ob, const struct buf *link, void *opaque);
	/* The document's output buffer while the contents renderer runs: every
	 * header is listed there, also one inside a quote or list item, whose
	 * content the contents renderer discards.  Null otherwise. */
	struct buf *toc_output;
	/* Where the header ids come from; null unless the embedder sets it.
	 * When set, every header gets an id, with or without HTML_FLAG_TOC,
	 * and toc_anchor_count numbers the headers. */
	struct html_header_ids *header_ids;
	/* The value of a rel attribute for every link the HTML renderer
	 * writes (not the contents list's), link_rel_size bytes, escaped when
	 * written; none while link_rel_size is 0. */
	const uint8_t *link_rel;
	size_t link_rel_size;
};

void qlhtml_renderer(struct ql_callbacks *callbacks, struct html_render_options *options,
                     unsigned int render_flags);
void qlhtml_toc_renderer(struct ql_callbacks *callbacks, struct html_render_options *options);
/* The contents renderer for a document that qlhtml_renderer renders with
 * render_flags: each entry shows its header as the document shows it, with
 * links reduced to their text and images to their alt text, so the same
 * flags decide which raw HTML and which addresses are kept.
 * qlhtml_toc_renderer is this with render_flags 0. */
void qlhtml_toc_renderer_for(struct ql_callbacks *callbacks, struct html_render_options *options,
                             unsigned int render_flags);
/* Whether a reader's browser may follow the size bytes at url without
 * running anything: a relative reference (no ":" before the first "/",
 * "?" or "#"), or an address whose scheme is http, https, ftp or mailto
 * in any letter case.  Every other scheme, however disguised, fails. */
int qlhtml_is_safe_url(const uint8_t *url, size_t size);
int qlhtml_is_tag(const uint8_t *tag_data, size_t tag_size, const char *tagname);

/* A new record of header ids in the given style, each id to begin with the
 * prefix_size bytes at prefix; null when it cannot be allocated.  One
 * record serves one document. */
struct html_header_ids *qlhtml_header_ids_new(int style, const uint8_t *prefix, size_t prefix_size);
void qlhtml_header_ids_free(struct html_header_ids *ids);

/* Copies the size bytes of html, a document rendered with ids, to ob with
 * the record's prefix written into every fragment link href="#name" whose
 * name (as written, or percent-decoded) is one of the document's header
 * ids, so that the document's own links reach their headers.  Other
 * fragment links are copied as written.  Run it after the renders, when
 * the record holds every id, so that links to later headers are found.
 * Returns 1, or 0 when no link needs the prefix: then nothing is
 * appended, and html stands as it is. */
int qlhtml_prefix_fragment_links(struct buf *ob, const uint8_t *html, size_t size,
                                 const struct html_header_ids *ids);

/* What qlhtml_isolate_bidi does with a bidirectional control (U+202A to
 * U+202E, U+2066 to U+2069), raw or as a numeric character reference. */
enum {
	/* Between tags it becomes the reference inside an element of its own,
	 * <bdi>&#x202E;</bdi>, whose effect ends with it; inside a tag (an
	 * attribute value) it is removed. */
	HTML_BIDI_ISOLATE = 0,
	/* It is removed: for text that takes no markup, such as a title. */
	HTML_BIDI_REMOVE = 1
};

/* Copies the size bytes of html to ob with every bidirectional control
 * treated as mode says, so that no text reads in an order other than the
 * one it was written in.  Returns 1, or 0 when html holds no control:
 * then nothing is appended, and html stands as it is. */
int qlhtml_isolate_bidi(struct buf *ob, const uint8_t *html, size_t size, int mode);

#ifdef __cplusplus
}
#endif

#endif
