/* Benchmark peer: discount, with its own extensions that quillet lacks
 * (definition lists, alphabetic lists, class blocks) turned off. */
#include <mkdio.h>
#include <stdlib.h>

#include "peer.h"

static const mkd_flag_t common_flags = MKD_NODIVQUOTE | MKD_NOALPHALIST | MKD_NODLIST;

static const mkd_flag_t config_flags[BENCH_CONFIGS] = {
	MKD_NOTABLES | MKD_NOSTRIKETHROUGH | MKD_NOSUPERSCRIPT | MKD_NOPANTS,
	MKD_FENCEDCODE | MKD_AUTOLINK | MKD_NOPANTS,
	MKD_FENCEDCODE | MKD_AUTOLINK,
};

static long render(const char *text, size_t size, int config)
{
	mkd_flag_t flags = common_flags | config_flags[config];
	MMIOT *document = mkd_string(text, (int)size, flags);
	if (!document)
		return -1;
	long produced = -1;
	char *html;
	if (mkd_compile(document, flags)) {
		int length = mkd_document(document, &html);
		if (length >= 0)
			produced = length;
	}
	/* The HTML belongs to the document and goes with it. */
	mkd_cleanup(document);
	return produced;
}

static const struct bench_peer peer = {
	"discount",
	"discount " PEER_VERSION,
	{"no tables, strikethrough, superscript or smartypants",
	 "tables, fenced code, autolink, strikethrough, superscript",
	 "tables, fenced code, autolink, strikethrough, superscript, smartypants"},
	render,
};

const struct bench_peer *quillet_bench_peer(void)
{
	return &peer;
}
