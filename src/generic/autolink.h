/* Recognition of bare links in running text: URLs, e-mail addresses and
 * addresses beginning "www.", and the safe-scheme test. */
#ifndef QUILLET_AUTOLINK_H
#define QUILLET_AUTOLINK_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the link_len bytes at link begin with a safe scheme, else 0. */
int ql_autolink_issafe(const uint8_t *link, size_t link_len);

/* Each scanner is called at its trigger byte: data points at it, offset
 * bytes before it and size bytes from it on may be read.  On success the
 * link text is appended to link, the number of bytes taken from before data
 * is stored in *rewind and the number of link bytes from data on is
 * returned; on failure 0 is returned and nothing is touched. */
size_t ql_autolink__www(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size);
size_t ql_autolink__email(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size);
size_t ql_autolink__url(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size);

#ifdef __cplusplus
}
#endif

#endif
