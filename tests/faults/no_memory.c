/* Preloaded into the quillet program by its tests: every allocation fails,
 * from the first one the program's own code or the libraries it uses make
 * once the dynamic loader has handed over to the C library's allocator.
 * The program must still end with its one line and exit status 1. */
#include <errno.h>
#include <stddef.h>

void *malloc(size_t size)
{
	(void)size;
	errno = ENOMEM;
	return NULL;
}

void *calloc(size_t count, size_t size)
{
	(void)count;
	(void)size;
	errno = ENOMEM;
	return NULL;
}

void *realloc(void *block, size_t size)
{
	(void)block;
	(void)size;
	errno = ENOMEM;
	return NULL;
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
	(void)block;
	(void)alignment;
	(void)size;
	return ENOMEM;
}

void *aligned_alloc(size_t alignment, size_t size)
{
	(void)alignment;
	(void)size;
	errno = ENOMEM;
	return NULL;
}

void *memalign(size_t alignment, size_t size)
{
	(void)alignment;
	(void)size;
	errno = ENOMEM;
	return NULL;
}

/* Nothing was ever handed out by this allocator; what the loader's own
 * allocator gave before is never freed through here. */
void free(void *block)
{
	(void)block;
}
