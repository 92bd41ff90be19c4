/* Peak-heap measurement for the benchmark driver.  The heap benchmark links
 * heap_counter.c, a counting allocator; the plain benchmark links
 * heap_none.c, so its timings and instruction counts carry no counting. */
#ifndef QUILLET_BENCH_HEAP_COUNTER_H
#define QUILLET_BENCH_HEAP_COUNTER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the counting allocator is linked in. */
int heap_counting(void);
/* Starts a measurement: the peak restarts from the bytes now in use. */
void heap_mark(void);
/* The peak of the bytes in use since heap_mark, above those in use then. */
size_t heap_peak_since_mark(void);

#ifdef __cplusplus
}
#endif

#endif
