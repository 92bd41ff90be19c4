/* Growable byte buffer: every piece of text the library reads, builds or
 * writes lives in one.  Appends never fail loudly; when memory cannot be had
 * or a request passes BUF_MAX_SIZE, the append is dropped. */
#ifndef QUILLET_BUFFER_H
#define QUILLET_BUFFER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QL_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QL_PRINTF_LIKE(fmt, args)
#endif

/* The largest capacity bufgrow will ask for: 16 MiB. */
#define BUF_MAX_SIZE ((size_t)16 * 1024 * 1024)

/* A buffer; content is the size bytes at data and is not NUL-terminated.
 * A record with unit 0 never grows: the parser uses such records as
 * read-only views into other text. */
struct buf {
	uint8_t *data;
	size_t size;
	size_t capacity;
	size_t unit;
};

struct buf *bufnew(size_t unit);
int bufgrow(struct buf *b, size_t capacity);
void bufput(struct buf *b, const void *data, size_t len);
void bufputs(struct buf *b, const char *str);
void bufputc(struct buf *b, int c);
void bufprintf(struct buf *b, const char *fmt, ...) QL_PRINTF_LIKE(2, 3);
void vbufprintf(struct buf *b, const char *fmt, va_list ap);
const char *bufcstr(struct buf *b);
int bufprefix(const struct buf *b, const char *prefix);
void bufslurp(struct buf *b, size_t len);
void bufreset(struct buf *b);
void bufrelease(struct buf *b);

/* Appends dropped so far in the calling thread, by cause: the buffer would
 * have passed BUF_MAX_SIZE, or memory could not be had.  The parser counts
 * what it loses to a failed allocation as a dropped append too.  Output
 * made while the counts changed is incomplete. */
struct buf_drop_counts {
	size_t over_limit;
	size_t no_memory;
};
struct buf_drop_counts bufdropped(void);

#ifdef __cplusplus
}
#endif

#endif
