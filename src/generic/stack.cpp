/* The pointer stack: creation and release, growth (which clears the new
 * slots), and push, pop and top over the slots in use. */
#include "stack.h"

#include <cstdlib>

int stack_grow(struct stack *st, size_t new_size)
{
	if (st->capacity >= new_size)
		return 0;

	void **items = static_cast<void **>(std::realloc(st->items, new_size * sizeof(void *)));
	if (!items)
		return -1;

	for (size_t i = st->capacity; i < new_size; ++i)
		items[i] = nullptr;

	st->items = items;
	st->capacity = new_size;
	return 0;
}

int stack_init(struct stack *st, size_t initial_size)
{
	st->items = nullptr;
	st->size = 0;
	st->capacity = 0;
	if (!initial_size)
		initial_size = 8;
	return stack_grow(st, initial_size);
}

void stack_free(struct stack *st)
{
	if (!st)
		return;
	std::free(st->items);
	st->items = nullptr;
	st->size = 0;
	st->capacity = 0;
}

int stack_push(struct stack *st, void *item)
{
	/* Keep room for twice the items held; a stack that was never given a
	 * slot array grows to one slot rather than writing through null. */
	size_t wanted = st->size * 2;
	if (wanted <= st->size)
		wanted = st->size + 1;
	if (stack_grow(st, wanted) < 0)
		return -1;

	st->items[st->size++] = item;
	return 0;
}

void *stack_pop(struct stack *st)
{
	if (!st->size)
		return nullptr;
	return st->items[--st->size];
}

void *stack_top(const struct stack *st)
{
	if (!st->size)
		return nullptr;
	return st->items[st->size - 1];
}
