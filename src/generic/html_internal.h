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

/* Whether cb's link callback is this renderer's, set up without a link
 * attribute hook, and refuses a link to url whatever its text.  The parser
 * then need not parse the text: with no hook, parsing it has no effect
 * but its output, which a refusal drops. */
int qlhtml__refuses_link(const struct ql_callbacks *cb, void *opaque, const struct buf *url);

#ifdef __cplusplus
}
#endif

#endif
