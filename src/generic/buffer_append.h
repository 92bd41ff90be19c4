/* Appends for the library's hot paths, inline: most are a few bytes (tags,
 * short runs of text), and the call into bufput and then memcpy would cost
 * more than the copy.  They leave a buffer exactly as bufput would.  For the
 * library's own sources; not installed. */
#ifndef QUILLET_BUFFER_APPEND_H
#define QUILLET_BUFFER_APPEND_H

#include <cstdint>

#include "buffer.h"
#include "buffer_internal.h"

/* Keeps a routine's slow path out of its callers' hot code. */
#if defined(__GNUC__)
#define QL_NOINLINE __attribute__((noinline))
#else
#define QL_NOINLINE
#endif

/* Whether b drops every append that is not empty: it is full, and it
 * cannot grow past the limit. */
inline bool buf_is_full(const struct buf *b)
{
	return b && b->size >= b->capacity && b->size + 1 > BUF_MAX_SIZE;
}

namespace {

/* bufput: an append that fits the capacity already there is done here;
 * any other goes to bufput, which grows the buffer or drops the append. */
inline void append(struct buf *ob, const void *data, size_t len)
{
	if (ob && len && ob->size + len <= ob->capacity) {
		copy_bytes(ob->data + ob->size, static_cast<const uint8_t *>(data), len);
		ob->size += len;
	} else {
		bufput(ob, data, len);
	}
}

/* bufputc, likewise. */
inline void append_byte(struct buf *ob, uint8_t c)
{
	if (ob && ob->size < ob->capacity)
		ob->data[ob->size++] = c;
	else
		bufputc(ob, c);
}

} // namespace

#endif
