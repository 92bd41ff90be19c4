/* Fuzz target: the parser's indexes and memos against the plain scans they
 * replace.  The document is rendered by the library, by a build that scans
 * every rule as written and by one that uses the indexes from the first
 * scan on (tests/support/parser_variants.h), and the three outputs must be
 * the same bytes; a difference aborts with both.
 *
 * The first four bytes choose the extensions, the renderer (the HTML or
 * the contents renderer under one of several flag sets, the tracing
 * renderer with callbacks that refuse by slot, or callbacks that refuse by
 * content) and the nesting limit, whose byte also holds the first later
 * extensions, the fourth byte the rest of them; the rest is the
 * document.  The plain scans pay 2 to
 * the power of the depth for nested refused elements, so renderers that
 * refuse get shallow limits and short documents: the comparison is about
 * output, not time. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/parser_variants.h"
#include "../tests/support/picky_renderer.h"
#include "../tests/support/trace_renderer.h"
#include "html.h"
#include "markdown.h"
#include "render_options.h"

namespace {

struct html_set {
	unsigned flags;
	bool contents; /* the contents renderer made for these flags */
};

const html_set html_flag_sets[] = {
	{0, false},
	{HTML_FLAG_SAFE_LINKS, false},
	{HTML_FLAG_SAFE_LINKS | HTML_FLAG_SKIP_HTML, false},
	{HTML_FLAG_SAFE_URLS | HTML_FLAG_SKIP_HTML, false},
	{HTML_FLAG_SKIP_HTML | HTML_FLAG_HARD_WRAP, false},
	{HTML_FLAG_SKIP_LINKS | HTML_FLAG_SKIP_IMAGES | HTML_FLAG_SKIP_STYLE | HTML_FLAG_XHTML, false},
	{0, true},
	{HTML_FLAG_SAFE_URLS | HTML_FLAG_SKIP_HTML, true},
};
constexpr size_t html_flag_count = sizeof html_flag_sets / sizeof html_flag_sets[0];

const unsigned trace_refusals[] = {
	0,
	trace::REFUSE_LINK | trace::REFUSE_IMAGE,
	trace::REFUSE_EMPHASIS | trace::REFUSE_DOUBLE_EMPHASIS | trace::REFUSE_TRIPLE_EMPHASIS | trace::REFUSE_STRIKETHROUGH,
	trace::REFUSE_CODESPAN | trace::REFUSE_RAW_HTML | trace::REFUSE_AUTOLINK | trace::REFUSE_LINEBREAK,
	~0u,
};
constexpr size_t trace_count = sizeof trace_refusals / sizeof trace_refusals[0];

const size_t nesting_limits[] = {1, 2, 3, 4, 6, 8, 16, 1000};

/* Renderers that may refuse nested elements run at most this deep and this
 * long, where the plain scans stay quick. */
constexpr size_t refusing_nesting = 6;
constexpr size_t refusing_length = 384;

struct choice {
	unsigned extensions;
	size_t renderer; /* html flag sets, then trace refusals, then picky */
	size_t max_nesting;
};

bool may_refuse_nested(const choice &c)
{
	if (c.renderer < html_flag_count)
		return (html_flag_sets[c.renderer].flags & (HTML_FLAG_SAFE_LINKS | HTML_FLAG_SAFE_URLS | HTML_FLAG_SKIP_HTML)) != 0;
	return c.renderer != html_flag_count; /* every trace set but the first, and picky */
}

std::string render(const variants::parser &p, std::string_view doc, const choice &c)
{
	if (c.renderer < html_flag_count) {
		const html_set &set = html_flag_sets[c.renderer];
		ql_callbacks cb;
		html_render_options options;
		if (set.contents)
			qlhtml_toc_renderer_for(&cb, &options, set.flags);
		else
			qlhtml_renderer(&cb, &options, set.flags);
		return variants::render(p, doc, c.extensions, cb, &options, c.max_nesting);
	}
	trace::options options;
	ql_callbacks cb;
	if (c.renderer < html_flag_count + trace_count) {
		options.refuse = trace_refusals[c.renderer - html_flag_count];
		cb = trace::callbacks();
	} else {
		cb = picky::callbacks();
	}
	return variants::render(p, doc, c.extensions, cb, &options, c.max_nesting);
}

[[noreturn]] void differ(const char *name, std::string_view doc, const choice &c, const std::string &expected,
                         const std::string &got)
{
	std::fprintf(stderr, "property failed: %s differs from plain (extensions %u, renderer %zu, nesting %zu)\n", name,
	             c.extensions, c.renderer, c.max_nesting);
	std::fprintf(stderr, "document: %.*s\nplain: %s\n%s: %s\n", static_cast<int>(doc.size()), doc.data(),
	             expected.c_str(), name, got.c_str());
	std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	choice c;
	/* The nesting limit reads the low bits of data[2]; the later
	 * extensions its high ones and the low ones of data[3]. */
	c.extensions = data[0] | render_options::later_extensions((data[2] >> 3) | (unsigned(data[3]) << 5));
	c.renderer = data[1] % (html_flag_count + trace_count + 1);
	c.max_nesting = nesting_limits[data[2] % (sizeof nesting_limits / sizeof nesting_limits[0])];
	std::string_view doc(reinterpret_cast<const char *>(data + 4), size - 4);
	if (may_refuse_nested(c)) {
		if (c.max_nesting > refusing_nesting)
			c.max_nesting = refusing_nesting;
		if (doc.size() > refusing_length)
			doc = doc.substr(0, refusing_length);
	}

	const std::string expected = render(variants::plain(), doc, c);
	for (const variants::parser *p : {&variants::library(), &variants::eager()}) {
		const std::string got = render(*p, doc, c);
		if (got != expected)
			differ(p->name, doc, c, expected, got);
	}
	return 0;
}
