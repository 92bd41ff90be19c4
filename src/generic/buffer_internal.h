/* What the buffer's own code shares with the library beside the public
 * interface of buffer.h: the counts of dropped appends that routines
 * report, the drop scopes of nested conversions, and the short copy that
 * appends are made of.  For the library's own sources; not installed. */
#ifndef QUILLET_BUFFER_INTERNAL_H
#define QUILLET_BUFFER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer.h"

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

} // namespace

#endif
