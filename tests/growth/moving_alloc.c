/* The moving allocator of moving_alloc.h: realloc, defined in the program,
 * stands in for the C library's in the whole process (the quillet library
 * reaches it through the dynamic linker, which finds the program's first).
 * It always takes a fresh block, copies the old content and frees the old
 * block, as an allocator that cannot grow in place does, and counts the
 * bytes it copied. */
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "moving_alloc.h"

static unsigned long long copied;

void *realloc(void *block, size_t size)
{
	if (!block)
		return malloc(size);
	if (!size) {
		free(block);
		return NULL;
	}
	void *moved = malloc(size);
	if (!moved)
		return NULL;
	const size_t old = malloc_usable_size(block);
	const size_t kept = old < size ? old : size;
	memcpy(moved, block, kept);
	copied += kept;
	free(block);
	return moved;
}

unsigned long long moving_alloc_copied(void)
{
	return copied;
}
