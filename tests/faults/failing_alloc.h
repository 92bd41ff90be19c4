/* An allocator that fails on request, for the allocation-failure sweep.
 * Defined in the test program, malloc, calloc and realloc stand in for the
 * C library's in the whole process; while armed, each call made by code of
 * the quillet library (the shared library, or the parser variants linked
 * into the program) is counted, and the chosen one fails, or every one from
 * it on.  Calls made by anything else (the C library, Tcl, the test) are
 * never counted and never fail.  Single-threaded, as the sweep is. */
#ifndef QUILLET_TEST_FAILING_ALLOC_H
#define QUILLET_TEST_FAILING_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts the library's allocations from now on; the call numbered fail_at
 * (from 1) fails, and with persist every later one too.  fail_at 0 fails
 * none. */
void failing_alloc_arm(size_t fail_at, int persist);
/* Stops counting; returns the number of calls counted since arming. */
size_t failing_alloc_disarm(void);

#ifdef __cplusplus
}
#endif

#endif
