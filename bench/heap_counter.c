/* A counting allocator for the heap benchmark.  Defined in the executable,
 * these functions stand in for the C library's allocator in the whole
 * process: the quillet library and the peer modules reach malloc and its
 * kin through the dynamic linker, which finds the executable's first.  Each
 * forwards to the C library's own entry point and keeps the usable size of
 * the blocks in use and its peak.  Single-threaded, as the benchmark is. */
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include "heap_counter.h"

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
void __libc_free(void *block);

static size_t in_use;
static size_t peak;
static size_t mark;

static void count_new(void *block)
{
	if (!block)
		return;
	in_use += malloc_usable_size(block);
	if (in_use > peak)
		peak = in_use;
}

/* Blocks the dynamic loader obtained before this allocator took over are
 * never counted in, so the total must not wrap when they are freed. */
static void count_gone(size_t usable)
{
	in_use = in_use > usable ? in_use - usable : 0;
}

int heap_counting(void)
{
	return 1;
}

void heap_mark(void)
{
	mark = in_use;
	peak = in_use;
}

size_t heap_peak_since_mark(void)
{
	return peak > mark ? peak - mark : 0;
}

void *malloc(size_t size)
{
	void *block = __libc_malloc(size);
	count_new(block);
	return block;
}

void *calloc(size_t count, size_t size)
{
	void *block = __libc_calloc(count, size);
	count_new(block);
	return block;
}

void *realloc(void *block, size_t size)
{
	size_t old = block ? malloc_usable_size(block) : 0;
	void *moved = __libc_realloc(block, size);
	if (moved) {
		count_gone(old);
		count_new(moved);
	} else if (block && size == 0) {
		count_gone(old); /* realloc to size 0 freed the block */
	}
	return moved;
}

void free(void *block)
{
	if (block)
		count_gone(malloc_usable_size(block));
	__libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
	void *block = __libc_memalign(alignment, size);
	count_new(block);
	return block;
}

void *aligned_alloc(size_t alignment, size_t size)
{
	return memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
	if (alignment < sizeof(void *) || (alignment & (alignment - 1)))
		return EINVAL;
	void *block = memalign(alignment, size);
	if (!block)
		return ENOMEM;
	*result = block;
	return 0;
}

void *valloc(size_t size)
{
	void *block = __libc_valloc(size);
	count_new(block);
	return block;
}

void *pvalloc(size_t size)
{
	void *block = __libc_pvalloc(size);
	count_new(block);
	return block;
}
