/* HTML escaping of text for element content and double-quoted attributes. */
#ifndef QUILLET_VELMORA_HTML_E_H
#define QUILLET_VELMORA_HTML_E_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void velmora_escape_html0(struct buf *ob, const uint8_t *src, size_t size, int secure);
void velmora_escape_html(struct buf *ob, const uint8_t *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif
