/* The bytes the parser's scans visit, counted only in a build made with
 * QUILLET_COUNT_SCANS (the fuzz build of the work bound), where a fuzz
 * target holds the count of a render against the size of its input and
 * output: a scan that visits the same bytes again and again shows up as a
 * count growing faster than the text.  Every other build compiles the
 * counting away.  For the library's own sources; not installed. */
#ifndef QUILLET_SCAN_COUNT_H
#define QUILLET_SCAN_COUNT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/* What the counted bytes were visited for. */
enum scan_kind {
	SCAN_WALK,        /* the span walk over ordinary text */
	SCAN_LINES,       /* block and first-pass line scans */
	SCAN_EMPHASIS,    /* the emphasis closer search */
	SCAN_CODESPAN,    /* code span closing runs */
	SCAN_LINK,        /* link texts, addresses, titles, identifiers */
	SCAN_TAG,         /* inline tags, entities, superscript groups */
	SCAN_AUTOLINK,    /* the bare-link scanners and their early tests */
	SCAN_INDEX_BUILD, /* bytes read to build a span's index tables */
	SCAN_INDEX_QUERY, /* one per lookup in the index tables */
	SCAN_COPY,        /* content moved in containers */
	SCAN_GROWTH,      /* buffer contents copied by growth, as if realloc always moved them */
	SCAN_HOOK,        /* bytes a caller's hook is handed (the fuzz target's stand-in) */
	SCAN_KINDS
};

#if defined(QUILLET_COUNT_SCANS)
/* Defined by the program that reads it. */
extern "C" unsigned long long ql__scanned_bytes[SCAN_KINDS];
#endif

namespace {

/* n more bytes visited for kind. */
inline void count_scanned(scan_kind kind, size_t n)
{
#if defined(QUILLET_COUNT_SCANS)
	ql__scanned_bytes[kind] += n;
#else
	(void)kind;
	(void)n;
#endif
}

/* memchr over the n bytes at p, counted for kind: the bytes up to and
 * with the one found, or all n. */
inline const uint8_t *find_counted(scan_kind kind, const uint8_t *p, uint8_t c, size_t n)
{
	const void *hit = n ? std::memchr(p, c, n) : nullptr;
	count_scanned(kind, hit ? static_cast<size_t>(static_cast<const uint8_t *>(hit) - p) + 1 : n);
	return static_cast<const uint8_t *>(hit);
}

} // namespace

#endif
