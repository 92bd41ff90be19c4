/* Benchmark peer: md4c's HTML renderer, which streams its output through a
 * callback; the module collects it in one growing memory block. */
#include <md4c-html.h>
#include <md4c.h>
#include <stdlib.h>
#include <string.h>

#include "peer.h"

/* Bytes gathered so far: size never exceeds capacity, and failed, once set, stays set until render
   turns it into -1. */
struct sink {
	char *data;
	size_t size;
	size_t capacity;
	int failed;
};

static void sink_append(const MD_CHAR *text, MD_SIZE size, void *userdata)
{
	struct sink *out = userdata;
	/* The callback returns nothing, so it cannot stop the parse; after a failure the remaining
	   pieces are dropped. */
	if (out->failed)
		return;
	if (out->size + size > out->capacity) {
		size_t capacity = out->capacity ? out->capacity : 4096;
		/* Doubling keeps the copying linear overall: 4900 bytes held in 5000 plus a piece of 6000
		   need 10900, so 5000 becomes 10000, then 20000. */
		while (capacity < out->size + size)
			capacity *= 2;
		/* A separate pointer, because a failed realloc leaves the old block allocated and render
		   still has to free it. */
		char *data = realloc(out->data, capacity);
		if (!data) {
			out->failed = 1;
			return;
		}
		out->data = data;
		out->capacity = capacity;
	}
	memcpy(out->data + out->size, text, size);
	out->size += size;
}

static long render(const char *text, size_t size, int config)
{
	unsigned flags = 0;
	/* Fenced code needs no flag, being part of CommonMark. */
	if (config != BENCH_NO_EXTENSIONS)
		flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS;
	if (config == BENCH_SAFE)
		flags |= MD_FLAG_NOHTML;
	if (config == BENCH_PRESET)
		flags |= MD_FLAG_TASKLISTS;

	/* Start at the input size, as an output of about that size is typical. */
	struct sink out = {malloc(size ? size : 1), 0, size ? size : 1, 0};
	/* Empty input asks for one byte, since malloc(0) may return null and would pass for a failure. */
	if (!out.data)
		return -1;
	int status = md_html(text, (MD_SIZE)size, sink_append, &out, flags, 0);
	long produced = status == 0 && !out.failed ? (long)out.size : -1;
	free(out.data);
	return produced;
}

/* Settings follow the order of bench_config; the null makes the driver skip the typographic
   configuration. */
static const struct bench_peer peer = {
	"md4c",
	"md4c " PEER_VERSION,
	{"CommonMark dialect",
	 "tables, strikethrough, permissive URL/e-mail/www autolinks (no superscript)",
	 NULL,
	 "tables, strikethrough, permissive URL/e-mail/www autolinks",
	 "tables, strikethrough, permissive URL/e-mail/www autolinks (none of the others)",
	 "tables, strikethrough, permissive URL/e-mail/www autolinks, raw HTML off",
	 "tables, strikethrough, permissive URL/e-mail/www autolinks, task lists"},
	render,
};

const struct bench_peer *quillet_bench_peer(void)
{
	return &peer;
}
