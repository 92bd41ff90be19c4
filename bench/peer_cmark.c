/* Benchmark peer: cmark, CommonMark only (no syntax extensions), raw HTML
 * passed through as quillet does. */
#include <cmark.h>
#include <stdlib.h>
#include <string.h>

#include "peer.h"

static long render(const char *text, size_t size, int config)
{
	int options = CMARK_OPT_UNSAFE;
	if (config == BENCH_TYPOGRAPHIC)
		options |= CMARK_OPT_SMART;
	char *html = cmark_markdown_to_html(text, size, options);
	if (!html)
		return -1;
	/* The result comes without its length; measuring it costs well under
	 * one per cent of a render. */
	long produced = (long)strlen(html);
	free(html);
	return produced;
}

static const struct bench_peer peer = {
	"cmark",
	"cmark " PEER_VERSION,
	{"CommonMark, raw HTML kept",
	 NULL,
	 "CommonMark, raw HTML kept, smart punctuation (no extensions)"},
	render,
};

const struct bench_peer *quillet_bench_peer(void)
{
	return &peer;
}
