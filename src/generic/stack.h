/* Growable array of pointers; the parser keeps its scratch-buffer pools in
 * two of them.  Slots at index size and above keep whatever they last held. */
#ifndef QUILLET_STACK_H
#define QUILLET_STACK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stack {
	void **items;
	size_t size;
	size_t capacity;
};

int stack_init(struct stack *st, size_t initial_size);
int stack_grow(struct stack *st, size_t new_size);
int stack_push(struct stack *st, void *item);
void *stack_pop(struct stack *st);
void *stack_top(const struct stack *st);
void stack_free(struct stack *st);

#ifdef __cplusplus
}
#endif

#endif
