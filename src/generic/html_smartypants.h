/* The typographic filter: curly quotes, dashes, ellipses, symbols and
 * fractions as HTML entities, outside tags and pre, code, kbd and script. */
#ifndef QUILLET_HTML_SMARTYPANTS_H
#define QUILLET_HTML_SMARTYPANTS_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void qlhtml_smartypants(struct buf *ob, const uint8_t *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
