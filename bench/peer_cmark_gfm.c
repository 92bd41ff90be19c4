/* Benchmark peer: cmark-gfm with its table, strikethrough and autolink
 * extensions attached, raw HTML passed through as quillet does. */
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <stdlib.h>
#include <string.h>

#include "peer.h"

static const char *const extension_names[] = {"table", "strikethrough", "autolink"};

static int attach_extensions(cmark_parser *parser)
{
	for (size_t i = 0; i < sizeof extension_names / sizeof extension_names[0]; i++) {
		cmark_syntax_extension *extension = cmark_find_syntax_extension(extension_names[i]);
		if (!extension || !cmark_parser_attach_syntax_extension(parser, extension))
			return 0;
	}
	return 1;
}

static long render(const char *text, size_t size, int config)
{
	int options = CMARK_OPT_UNSAFE;
	if (config == BENCH_TYPOGRAPHIC)
		options |= CMARK_OPT_SMART;

	cmark_parser *parser = cmark_parser_new(options);
	if (!parser)
		return -1;
	if (config != BENCH_NO_EXTENSIONS && !attach_extensions(parser)) {
		cmark_parser_free(parser);
		return -1;
	}
	cmark_parser_feed(parser, text, size);
	cmark_node *document = cmark_parser_finish(parser);
	char *html = document ? cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser)) : NULL;
	/* The result comes without its length; measuring it costs well under
	 * one per cent of a render. */
	long produced = html ? (long)strlen(html) : -1;
	free(html);
	if (document)
		cmark_node_free(document);
	cmark_parser_free(parser);
	return produced;
}

static const struct bench_peer peer = {
	"cmark-gfm",
	"cmark-gfm " PEER_VERSION,
	{"CommonMark, raw HTML kept, no extensions",
	 "table, strikethrough, autolink extensions (no superscript)",
	 "table, strikethrough, autolink extensions, smart punctuation"},
	render,
};

const struct bench_peer *quillet_bench_peer(void)
{
	cmark_gfm_core_extensions_ensure_registered();
	return &peer;
}
