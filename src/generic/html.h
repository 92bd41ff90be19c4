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
	HTML_FLAG_SAFE_URLS = 512
};

/* Results of qlhtml_is_tag. */
enum {
	HTML_TAG_NONE = 0,
	HTML_TAG_OPEN = 1,
	HTML_TAG_CLOSE = 2
};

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

#ifdef __cplusplus
}
#endif

#endif
