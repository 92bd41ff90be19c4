/* The failing allocator of failing_alloc.h.  Each entry point forwards to
 * the allocator underneath: the C library's own, or the sanitizer's when the
 * program is built with AddressSanitizer, so that its checks and its leak
 * report keep covering every block. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <link.h>
#include <stdint.h>
#include <stdlib.h>

#include "failing_alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define FAILING_ALLOC_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAILING_ALLOC_UNDER_ASAN 1
#endif
#endif

#if defined(FAILING_ALLOC_UNDER_ASAN)
#define UNDER(name) __interceptor_##name
#else
#define UNDER(name) __libc_##name
#endif

void *UNDER(malloc)(size_t size);
void *UNDER(calloc)(size_t count, size_t size);
void *UNDER(realloc)(void *block, size_t size);
void UNDER(free)(void *block);

/* Marks the quillet library's code: any function of it will do. */
extern void ql_version(int *major, int *minor, int *revision);

struct code_range {
	uintptr_t start, end;
};

/* The loaded segments of the library and of the program itself. */
static struct code_range ranges[16];
static size_t range_count;
static int armed;
static int persist_failure;
static size_t fail_at;
static size_t calls;

static int note_segments(struct dl_phdr_info *info, size_t size, void *data)
{
	(void)size;
	const uintptr_t marker = (uintptr_t)data;
	int wanted = info->dlpi_name == NULL || info->dlpi_name[0] == '\0';
	for (int i = 0; !wanted && i < info->dlpi_phnum; ++i) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		uintptr_t start = info->dlpi_addr + ph->p_vaddr;
		if (ph->p_type == PT_LOAD && marker >= start && marker < start + ph->p_memsz)
			wanted = 1;
	}
	for (int i = 0; wanted && i < info->dlpi_phnum && range_count < 16; ++i) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
			uintptr_t start = info->dlpi_addr + ph->p_vaddr;
			ranges[range_count].start = start;
			ranges[range_count].end = start + ph->p_memsz;
			range_count++;
		}
	}
	return 0;
}

static int from_library(const void *caller)
{
	const uintptr_t at = (uintptr_t)caller;
	for (size_t i = 0; i < range_count; ++i)
		if (at >= ranges[i].start && at < ranges[i].end)
			return 1;
	return 0;
}

/* Whether this call, made from caller, is to fail. */
static int fails(const void *caller)
{
	if (!armed || !from_library(caller))
		return 0;
	++calls;
	return fail_at && (calls == fail_at || (persist_failure && calls > fail_at));
}

void failing_alloc_arm(size_t at, int persist)
{
	if (!range_count)
		dl_iterate_phdr(note_segments, (void *)(uintptr_t)&ql_version);
	fail_at = at;
	persist_failure = persist;
	calls = 0;
	armed = 1;
}

size_t failing_alloc_disarm(void)
{
	armed = 0;
	return calls;
}

void *malloc(size_t size)
{
	return fails(__builtin_return_address(0)) ? NULL : UNDER(malloc)(size);
}

void *calloc(size_t count, size_t size)
{
	return fails(__builtin_return_address(0)) ? NULL : UNDER(calloc)(count, size);
}

void *realloc(void *block, size_t size)
{
	return fails(__builtin_return_address(0)) ? NULL : UNDER(realloc)(block, size);
}

void free(void *block)
{
	UNDER(free)(block);
}
