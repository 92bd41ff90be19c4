/* The interface between the benchmark driver and a peer module: each peer
 * Markdown library is wrapped in a small shared module that the driver
 * loads at run time, so that libraries exporting the same symbol names can
 * be measured in one process, and nothing links against a peer unless the
 * benchmark build asks for it. */
#ifndef QUILLET_BENCH_PEER_H
#define QUILLET_BENCH_PEER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The benchmark's configurations.  The last three are the extension sets
 * of the hostile-input bound (bench/bound): the four common extensions,
 * every extension, and every extension with raw HTML and unsafe links
 * refused. */
enum bench_config {
	BENCH_NO_EXTENSIONS = 0,
	BENCH_ALL_EXTENSIONS = 1,
	BENCH_TYPOGRAPHIC = 2, /* all extensions, then the typographic filter */
	BENCH_COMMON_EXTENSIONS = 3,
	BENCH_EVERY_EXTENSION = 4,
	BENCH_SAFE = 5,
	/* The common dialect's preset: the four common extensions, no
	 * intra-word emphasis, and the extensions of READMEs written today. */
	BENCH_PRESET = 6,
	BENCH_CONFIGS = 7
};

struct bench_peer {
	const char *id;   /* short name used on the command line: "md4c" */
	const char *name; /* name and version shown in tables: "md4c 0.4.8" */
	/* What the peer does in each configuration, or null where it has no
	 * equivalent and sits that configuration out. */
	const char *settings[BENCH_CONFIGS];
	/* Converts the size bytes at text to HTML in memory and frees the
	 * result; returns the number of HTML bytes, or -1 on failure. */
	long (*render)(const char *text, size_t size, int config);
};

/* The entry point every peer module exports. */
typedef const struct bench_peer *(*bench_peer_entry)(void);
#define BENCH_PEER_ENTRY "quillet_bench_peer"

#ifdef __cplusplus
}
#endif

#endif
