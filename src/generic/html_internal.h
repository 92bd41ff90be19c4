/* What the HTML renderer tells the parser beyond its callbacks.  Exported
 * with a double underscore for the parser builds of the tests only; not
 * part of the documented interface. */
#ifndef QUILLET_HTML_INTERNAL_H
#define QUILLET_HTML_INTERNAL_H

#include "buffer.h"
#include "markdown.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether cb's link callback is one of this renderer's under a safe-link
 * flag, and the document's without a link attribute hook: it then refuses
 * every link whose address qlhtml__refuses_link refuses, whatever its
 * text.  The parser need not parse such a text: with no hook, parsing it
 * has no effect but its output, which the refusal drops. */
int qlhtml__refuses_by_address(const struct ql_callbacks *cb, void *opaque);

/* Whether cb's link callback is one of this renderer's under a safe-link
 * flag, with or without a link attribute hook: the hook is called only
 * for the links the callback takes, so it too refuses every link whose
 * address qlhtml__refuses_link refuses; but with a hook the text must
 * still be parsed, for the links inside it. */
int qlhtml__refuses_links_by_address(const struct ql_callbacks *cb, void *opaque);

/* Whether those link callbacks refuse the address link. */
int qlhtml__refuses_link(const struct buf *link, void *opaque);

/* Whether cb's image callback is one of this renderer's under the
 * untrusted-text policy: it then refuses every image whose address
 * qlhtml__refuses_image refuses, whatever its alt text. */
int qlhtml__refuses_images_by_address(const struct ql_callbacks *cb, void *opaque);

/* Whether those image callbacks refuse the address link. */
int qlhtml__refuses_image(const struct buf *link, void *opaque);

/* The two address tests above are those of address_policy.h, which
 * decide on the head of an address (address_policy::HEAD): the parser
 * judges a long address by a stand-in of its head. */

/* Whether cb's link callback (its image callback, when is_image) is one
 * of this renderer's, which hands an address to no one: the parser's
 * address budget leaves those out. */
int qlhtml__judges_addresses_itself(const struct ql_callbacks *cb, int is_image);

/* Whether cb's text callback is this renderer's, which escapes byte by
 * byte: two runs of text come out as the two joined would. */
int qlhtml__joins_text(const struct ql_callbacks *cb);

#ifdef __cplusplus
}
#endif

#endif
