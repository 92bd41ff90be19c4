/* Appends for the library's hot paths, inline: most are a few bytes (tags,
 * short runs of text), and the call into bufput and then memcpy would cost
 * more than the copy.  They leave a buffer exactly as bufput would.  For the
 * library's own sources; not installed. */
#ifndef QUILLET_BUFFER_APPEND_H
#define QUILLET_BUFFER_APPEND_H

#include <cstdint>
#include <cstring>

#include "buffer.h"

/* Keeps a routine's slow path out of its callers' hot code. */
#if defined(__GNUC__)
#define QL_NOINLINE __attribute__((noinline))
#else
#define QL_NOINLINE
#endif

/* Counts an append of len bytes to b that a routine of its own dropped. */
void buf_note_dropped_append(const struct buf *b, size_t len);

/* Counts count appends to b, each of at least len bytes, that a routine
 * of its own dropped at once.  Exported with a double underscore for the
 * escaper builds of the tests. */
extern "C" void buf__note_dropped_appends(const struct buf *b, size_t len, size_t count);

/* Counts, as an append dropped for want of memory, a piece of the output
 * that a routine lost when an allocation of its own failed.  Exported with
 * a double underscore for the parser builds of the tests. */
extern "C" void buf__note_no_memory(void);

/* The calling thread's counts of dropped appends, which bufdropped copies:
 * the parser reads them as it goes, to stop a render whose output is
 * incomplete.  Exported like buf__note_no_memory. */
extern "C" const struct buf_drop_counts *buf__drop_counts(void);

/* The appends one render or filter pass drops itself, told apart from
 * those of the conversions its callbacks make (a hook that converts
 * another text, a caller's own renders inside a callback): each opens a
 * scope for as long as it runs, and when one nested in another closes,
 * what it dropped is the nested scope's to report, not the outer one's.
 * The thread's counts keep a nested conversion's drops until the outer
 * scope closes, so whoever made it sees them; then they are taken out, so
 * that a caller comparing counts around the outer conversion sees its own
 * drops only.  Scopes live in the frames of the conversions, innermost
 * last, one chain per thread. */
struct buf_drop_scope {
	struct buf_drop_scope *outer;
	struct buf_drop_counts start;  /* the thread's counts as it opened */
	struct buf_drop_counts nested; /* what the scopes nested in it dropped */
};

/* Opens scope, nested in the thread's innermost one; closes it, which must
 * be the innermost.  Exported like buf__note_no_memory. */
extern "C" void buf__open_drop_scope(struct buf_drop_scope *scope);
extern "C" void buf__close_drop_scope(struct buf_drop_scope *scope);

/* A scope for as long as the guard lives. */
class drop_scope_guard {
public:
	drop_scope_guard() { buf__open_drop_scope(&scope_); }
	~drop_scope_guard() { buf__close_drop_scope(&scope_); }
	drop_scope_guard(const drop_scope_guard &) = delete;
	drop_scope_guard &operator=(const drop_scope_guard &) = delete;
	const buf_drop_scope *get() const { return &scope_; }

private:
	buf_drop_scope scope_;
};

/* Whether b drops every append that is not empty: it is full, and it
 * cannot grow past the limit. */
inline bool buf_is_full(const struct buf *b)
{
	return b && b->size >= b->capacity && b->size + 1 > BUF_MAX_SIZE;
}

namespace {

/* Copies len bytes; up to 16 with two overlapping loads and stores, longer
 * runs with memcpy.  Both loads come before the stores. */
inline void copy_bytes(uint8_t *dst, const uint8_t *src, size_t len)
{
	if (len > 16) {
		std::memcpy(dst, src, len);
	} else if (len >= 8) {
		uint64_t head, tail;
		std::memcpy(&head, src, 8);
		std::memcpy(&tail, src + len - 8, 8);
		std::memcpy(dst, &head, 8);
		std::memcpy(dst + len - 8, &tail, 8);
	} else if (len >= 4) {
		uint32_t head, tail;
		std::memcpy(&head, src, 4);
		std::memcpy(&tail, src + len - 4, 4);
		std::memcpy(dst, &head, 4);
		std::memcpy(dst + len - 4, &tail, 4);
	} else if (len) {
		const uint8_t first = src[0], middle = src[len / 2], last = src[len - 1];
		dst[0] = first;
		dst[len / 2] = middle;
		dst[len - 1] = last;
	}
}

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
