/* The byte buffer: growth within BUF_MAX_SIZE, the appends and formatted
 * output, and the per-thread counts of appends dropped past the limit or
 * for want of memory, by which a caller tells complete output from output
 * that lost pieces. */
#include "buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffer_internal.h"
#include "scan_count.h"

namespace {

/* Appends this thread's buffers have dropped, by cause.  They let the
 * caller of a render tell complete output from output that lost pieces,
 * which the appends themselves never report, and the parser stop a render
 * once its output is incomplete.  Each thread counts its own, so renders in
 * separate threads share nothing. */
thread_local buf_drop_counts dropped;

/* The thread's innermost open drop scope, null outside every conversion. */
thread_local buf_drop_scope *innermost_scope;

/* count appends of len bytes to b were dropped. */
void note_dropped(const struct buf *b, size_t len, size_t count = 1)
{
	if (b->size + len > BUF_MAX_SIZE)
		dropped.over_limit += count;
	else
		dropped.no_memory += count;
}

} // namespace

buf_drop_counts bufdropped(void)
{
	return dropped;
}

void buf_note_dropped_append(const struct buf *b, size_t len)
{
	note_dropped(b, len);
}

void buf__note_dropped_appends(const struct buf *b, size_t len, size_t count)
{
	note_dropped(b, len, count);
}

const buf_drop_counts *buf__drop_counts(void)
{
	return &dropped;
}

void buf__note_no_memory(void)
{
	dropped.no_memory++;
}

void buf__open_drop_scope(struct buf_drop_scope *scope)
{
	scope->outer = innermost_scope;
	scope->start = dropped;
	scope->nested = buf_drop_counts{0, 0};
	innermost_scope = scope;
}

void buf__close_drop_scope(struct buf_drop_scope *scope)
{
	dropped.over_limit -= scope->nested.over_limit;
	dropped.no_memory -= scope->nested.no_memory;
	innermost_scope = scope->outer;
	if (buf_drop_scope *outer = scope->outer) {
		outer->nested.over_limit += dropped.over_limit - scope->start.over_limit;
		outer->nested.no_memory += dropped.no_memory - scope->start.no_memory;
	}
}

struct buf *bufnew(size_t unit)
{
	struct buf *b = static_cast<struct buf *>(std::malloc(sizeof(struct buf)));
	if (!b)
		return nullptr;
	b->data = nullptr;
	b->size = 0;
	b->capacity = 0;
	b->unit = unit;
	return b;
}

int bufgrow(struct buf *b, size_t capacity)
{
	if (!b || !b->unit || capacity > BUF_MAX_SIZE)
		return -1;
	if (b->capacity >= capacity)
		return 0;

	/* Whole units past the old capacity, the fewest that reach the request
	 * and a quarter of the old capacity more: a buffer grown an append at a
	 * time is then copied at most five times per byte in all, whenever
	 * realloc moves it, and holds at most a quarter more than it needs.
	 * The extra quarter stops at the limit, so the capacity never passes
	 * it by a unit or more. */
	const size_t ahead = b->capacity + b->capacity / 4;
	const size_t target = std::max(capacity, std::min<size_t>(ahead, BUF_MAX_SIZE));
	size_t units = (target - b->capacity + b->unit - 1) / b->unit;
	size_t new_capacity = b->capacity + units * b->unit;

	uint8_t *data = static_cast<uint8_t *>(std::realloc(b->data, new_capacity));
	if (!data)
		return -1;
	count_scanned(SCAN_GROWTH, b->size);

	b->data = data;
	b->capacity = new_capacity;
	return 0;
}


void bufput(struct buf *b, const void *data, size_t len)
{
	if (!b || !len)
		return;
	if (b->size + len > b->capacity && bufgrow(b, b->size + len) < 0) {
		note_dropped(b, len);
		return;
	}
	copy_bytes(b->data + b->size, static_cast<const uint8_t *>(data), len);
	b->size += len;
}

void bufputs(struct buf *b, const char *str)
{
	if (!b)
		return;
	bufput(b, str, std::strlen(str));
}

void bufputc(struct buf *b, int c)
{
	if (!b)
		return;
	if (b->size + 1 > b->capacity && bufgrow(b, b->size + 1) < 0) {
		note_dropped(b, 1);
		return;
	}
	b->data[b->size++] = static_cast<uint8_t>(c);
}

void vbufprintf(struct buf *b, const char *fmt, va_list ap)
{
	if (!b)
		return;
	if (b->size >= b->capacity)
		bufgrow(b, b->size + 1);

	/* The first attempt consumes its argument list; keep a copy for the
	 * second one, needed when the text did not fit. */
	va_list again;
	va_copy(again, ap);

	size_t room = b->capacity - b->size;
	char *dest = room ? reinterpret_cast<char *>(b->data + b->size) : nullptr;
	int n = std::vsnprintf(dest, room, fmt, ap);
	if (n < 0) {
		va_end(again);
		return;
	}

	if (static_cast<size_t>(n) >= room) {
		if (bufgrow(b, b->size + static_cast<size_t>(n) + 1) < 0) {
			note_dropped(b, static_cast<size_t>(n));
			va_end(again);
			return;
		}
		room = b->capacity - b->size;
		n = std::vsnprintf(reinterpret_cast<char *>(b->data + b->size), room, fmt, again);
		if (n < 0) {
			va_end(again);
			return;
		}
	}
	va_end(again);
	b->size += static_cast<size_t>(n);
}

void bufprintf(struct buf *b, const char *fmt, ...)
{
	if (!b || !b->unit)
		return;
	va_list ap;
	va_start(ap, fmt);
	vbufprintf(b, fmt, ap);
	va_end(ap);
}

const char *bufcstr(struct buf *b)
{
	if (!b || !b->unit)
		return nullptr;
	if (b->size < b->capacity && b->data[b->size] == 0)
		return reinterpret_cast<const char *>(b->data);
	if (b->capacity < b->size + 1 && bufgrow(b, b->size + 1) < 0)
		return nullptr;
	b->data[b->size] = 0;
	return reinterpret_cast<const char *>(b->data);
}

int bufprefix(const struct buf *b, const char *prefix)
{
	for (size_t i = 0; i < b->size && prefix[i]; ++i) {
		int have = b->data[i];
		int want = static_cast<unsigned char>(prefix[i]);
		if (have != want)
			return have - want;
	}
	return 0;
}

void bufslurp(struct buf *b, size_t len)
{
	if (!b || !b->unit || !len)
		return;
	if (len >= b->size) {
		b->size = 0;
		return;
	}
	b->size -= len;
	std::memmove(b->data, b->data + len, b->size);
}

void bufreset(struct buf *b)
{
	if (!b)
		return;
	std::free(b->data);
	b->data = nullptr;
	b->size = 0;
	b->capacity = 0;
}

void bufrelease(struct buf *b)
{
	if (!b)
		return;
	std::free(b->data);
	std::free(b);
}
