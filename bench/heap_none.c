/* The plain benchmark counts nothing; see heap_counter.c. */
#include "heap_counter.h"

int heap_counting(void)
{
	return 0;
}

void heap_mark(void)
{
}

size_t heap_peak_since_mark(void)
{
	return 0;
}
