/* URL escaping for double-quoted href and src attributes. */
#ifndef QUILLET_VELMORA_HREF_E_H
#define QUILLET_VELMORA_HREF_E_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void velmora_escape_href(struct buf *ob, const uint8_t *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif
