/* An allocator whose realloc always moves the block: growth that copies
 * quadratically shows up in the bytes it copied, whatever the C library's
 * own realloc would have done. */
#ifndef QUILLET_MOVING_ALLOC_H
#define QUILLET_MOVING_ALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes realloc has copied so far in the process. */
unsigned long long moving_alloc_copied(void);

#ifdef __cplusplus
}
#endif

#endif
