/* The indexes and memos that keep parsing linear against the plain scans
 * they replace.  The parser is built three ways (see parser_variants.h):
 * the library, a plain build that scans every rule as written, and an
 * eager build that uses the indexes from the first scan on.  Every
 * document below, hostile families at small sizes and generated text, is
 * rendered by all three with the same extensions, nesting limit and
 * renderer (the HTML renderer under several flags, the tracing renderer
 * with callbacks that refuse by slot, and callbacks that refuse by what
 * they are given), and the outputs must be the same bytes. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "html.h"
#include "markdown.h"
#include "../support/cases.h"
#include "../support/parser_variants.h"
#include "../support/picky_renderer.h"
#include "../support/trace_renderer.h"

namespace {

using support::repeat;

constexpr unsigned ALL_EXTENSIONS = EXT_NO_INTRA_EMPHASIS | EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK |
                                    EXT_STRIKETHROUGH | EXT_LAX_HTML_BLOCKS | EXT_SPACE_HEADERS | EXT_SUPERSCRIPT;
constexpr unsigned COMMAND_EXTENSIONS = EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH | EXT_SUPERSCRIPT;

/* ---- renderers ---- */

enum renderer_kind { HTML, HTML_COUNTING_HOOK, TOC, TRACE, PICKY };

struct renderer {
	const char *name;
	renderer_kind kind;
	unsigned flags; /* HTML flags, or the trace renderer's refusals */
};

const renderer renderers[] = {
	{"html", HTML, 0},
	{"html-safelinks", HTML, HTML_FLAG_SAFE_LINKS},
	{"html-safe", HTML, HTML_FLAG_SAFE_LINKS | HTML_FLAG_SKIP_HTML},
	{"html-safe-urls", HTML, HTML_FLAG_SAFE_URLS | HTML_FLAG_SKIP_HTML},
	{"html-safe-links-and-urls", HTML, HTML_FLAG_SAFE_LINKS | HTML_FLAG_SAFE_URLS},
	{"toc", TOC, 0},
	{"toc-safe-urls", TOC, HTML_FLAG_SAFE_URLS | HTML_FLAG_SKIP_HTML},
	{"html-safelinks-counting-hook", HTML_COUNTING_HOOK, HTML_FLAG_SAFE_LINKS},
	{"html-skips", HTML, HTML_FLAG_SKIP_IMAGES | HTML_FLAG_SKIP_LINKS | HTML_FLAG_SKIP_STYLE},
	{"trace", TRACE, 0},
	{"trace-refuse-links", TRACE, trace::REFUSE_LINK | trace::REFUSE_IMAGE},
	{"trace-refuse-emphasis", TRACE,
	 trace::REFUSE_EMPHASIS | trace::REFUSE_DOUBLE_EMPHASIS | trace::REFUSE_TRIPLE_EMPHASIS | trace::REFUSE_STRIKETHROUGH},
	{"trace-refuse-all", TRACE, ~0u},
	{"picky", PICKY, 0},
};

struct configuration {
	unsigned extensions;
	size_t max_nesting;
	const renderer *with;
};

std::string describe(const configuration &c)
{
	return std::string(c.with->name) + ", extensions " + std::to_string(c.extensions) + ", nesting " +
	       std::to_string(c.max_nesting);
}

/* The HTML renderer whose link hook numbers the links it is called for,
 * also those inside a text that is then dropped: every text the plain
 * parser parses must be parsed, in the same order. */
struct counting_options {
	html_render_options html;
	unsigned calls;
};

void counting_hook(buf *ob, const buf *, void *opaque)
{
	bufprintf(ob, " data-n=\"%u\"", ++static_cast<counting_options *>(opaque)->calls);
}

/* The documents rendered one after another by one parser of p. */
std::string render_documents(const variants::parser &p, const std::vector<std::string> &docs, const configuration &c)
{
	std::vector<std::string_view> views(docs.begin(), docs.end());
	switch (c.with->kind) {
	case HTML: {
		ql_callbacks cb;
		html_render_options options;
		qlhtml_renderer(&cb, &options, c.with->flags);
		return variants::render_all(p, views.data(), views.size(), c.extensions, cb, &options, c.max_nesting);
	}
	case HTML_COUNTING_HOOK: {
		ql_callbacks cb;
		counting_options options = {};
		qlhtml_renderer(&cb, &options.html, c.with->flags);
		options.html.link_attr_hook = counting_hook;
		return variants::render_all(p, views.data(), views.size(), c.extensions, cb, &options, c.max_nesting);
	}
	case TOC: {
		ql_callbacks cb;
		html_render_options options;
		qlhtml_toc_renderer_for(&cb, &options, c.with->flags);
		return variants::render_all(p, views.data(), views.size(), c.extensions, cb, &options, c.max_nesting);
	}
	case TRACE: {
		trace::options options;
		options.refuse = c.with->flags;
		const ql_callbacks cb = trace::callbacks();
		return variants::render_all(p, views.data(), views.size(), c.extensions, cb, &options, c.max_nesting);
	}
	default: {
		trace::options options;
		const ql_callbacks cb = picky::callbacks();
		return variants::render_all(p, views.data(), views.size(), c.extensions, cb, &options, c.max_nesting);
	}
	}
}

/* The library and the eager build render docs as the plain build does. */
::testing::AssertionResult same_everywhere(const std::vector<std::string> &docs, const configuration &c)
{
	const std::string expected = render_documents(variants::plain(), docs, c);
	for (const variants::parser *p : {&variants::library(), &variants::eager()}) {
		const std::string got = render_documents(*p, docs, c);
		if (got != expected) {
			size_t at = 0;
			while (at < got.size() && at < expected.size() && got[at] == expected[at])
				at++;
			std::string doc = docs[0].substr(0, 300);
			return ::testing::AssertionFailure()
			       << p->name << " differs from plain (" << describe(c) << ") at byte " << at << "\n  document: \""
			       << doc << "\"" << (docs.size() > 1 ? " (and more)" : "") << "\n  plain: \""
			       << expected.substr(at > 40 ? at - 40 : 0, 120) << "\"\n  " << p->name << ": \""
			       << got.substr(at > 40 ? at - 40 : 0, 120) << "\"";
		}
	}
	return ::testing::AssertionSuccess();
}

/* ---- documents ---- */

/* Hostile families, each at a size the plain scans render quickly. */
std::vector<std::string> hostile_documents()
{
	std::vector<std::string> docs = {
		repeat("[", 300),
		repeat("[", 150) + "a" + repeat("]", 150),
		repeat("<a ", 200),
		repeat("*a **b _c __d ~~e ", 40),
		repeat("[a](b ", 100),
		repeat("[a](b ", 100) + "javascript:x)",
		repeat("![a](b\\! ", 100) + "javascript:x)",
		"[a]: " + repeat("b", 300) + ":x\n\n" + repeat("[a], ![a] ", 100),
		repeat("a@b", 150),
		repeat("a@b", 150) + " x@y.z",
		repeat("^(", 200),
		repeat("<div>\n\n", 100),
		repeat("<div>\n", 50) + "</div>\n\n" + repeat("<p>\n\n</div>\n", 20),
		/* Comment and rule ends searched from every line, with ends that
		 * close no block, at the top, in quotes and items, and as the
		 * lax paragraph's interrupt test. */
		repeat("<!-- >\n\n", 60) + "-->\n\n" + repeat("<!--\n\n--> a\n", 20) + "-->",
		repeat("<hr\n\n", 60) + "<hr x>\n\n" + repeat("<Hr a> b\n<hr>\n", 20),
		repeat("> <!--\n>\n", 60) + "> -->\n",
		repeat("- a\n\n  <hr\n\n", 40) + "  >\n",
		repeat("a\n<!--\n", 60) + "-->\n\n" + repeat("a\n<hr\n", 60) + ">\n",
		repeat("www.-", 100),
		repeat("http://a.bc<", 60),
		repeat("*a [x] ", 100),
		repeat("*a `b ", 100) + repeat("`", 3),
		repeat("~~", 150) + "a",
		repeat("_a ", 150) + "`" + repeat("[b] (c) ", 30),
		/* Nested refusals cost the plain scans 2 to the power of the
		 * depth, so these stay shallow. */
		repeat("[", 9) + "a" + repeat("](javascript:x)", 9),
		repeat("[", 9) + "a" + repeat("](u)", 9),
		repeat("[*", 5) + "a" + repeat("*](javascript:x)", 5),
		repeat("*_", 5) + "a" + repeat("_*", 5),
		repeat("**", 6) + "<x>" + repeat("**", 6),
		repeat("\\\\[", 60) + "a\n]" + repeat(" ", 50) + "(b)",
		"[" + repeat("\\\\[", 40) + "a](b \"" + repeat(" ", 40) + ")",
		repeat("[a]\n", 60) + "\n[a]: /u\n",
		repeat("[a", 30) + "\n" + repeat("]", 30),
		repeat("![", 40) + "a" + repeat("]()", 40),
		repeat("<ab:", 80) + "x",
		repeat("^", 200) + " a",
		repeat("&a", 200),
		repeat("a  \n", 100),
		/* Openers whose closer search reads past an unclosed bracket (or
		 * "(") to the span's end before it returns the delimiter seen
		 * inside: the plain loop runs out of budget part way, also in
		 * the middle of a run of candidates that the intra-word rule
		 * rejects. */
		repeat("*a [b*", 200),
		repeat("__a ![b__", 120),
		repeat("***a [b***", 100),
		repeat("~~a [b~~", 120),
		repeat("*a [b", 240),
		repeat("_a ![b", 200),
		repeat("*a [b] (c*", 120),
		repeat("**a `b", 150) + "**",
	};
	std::string shrinking;
	for (size_t run = 25; run > 0; --run)
		shrinking += std::string(run, '`') + " a ";
	docs.push_back(shrinking);
	std::string growing;
	for (size_t run = 1; run < 25; ++run)
		growing += std::string(run, '`') + " a ";
	docs.push_back(growing);
	/* Redefined ids ("r3", "r60"), whose newest definitions end up deeper
	 * in their chains than a walk goes. */
	std::string refs = "[r3]: /old\n[r3]: /new\n[r60]: /old\n";
	for (int i = 0; i < 120; ++i)
		refs += "[r" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
	for (int i = 0; i < 120; ++i)
		refs += "[x][r" + std::to_string((i * 37) % 130) + "] [r" + std::to_string(i) + "] ";
	docs.push_back(refs);
	std::string indent;
	for (size_t i = 0; i < 40; ++i)
		indent += std::string(2 * i, ' ') + "- a\n";
	docs.push_back(indent);
	return docs;
}

/* Pieces that make up generated documents: every trigger and delimiter,
 * the bytes the scans stop at, and block starts. */
const char *const pieces[] = {
	"[", "]", "(", ")", "<", ">", "*", "**", "***", "_", "__", "~", "~~", "`", "``", "```", "\\", "\\\\",
	"&", ";", "&amp;", "#", "!", "![", ":", "://", "@", ".", "-", "'", "\"", "^", "^(", "|", "a", "b", "x",
	"q", "word", " ", "  ", "\n", "\n\n", "  \n", "> ", "- ", "1. ", "    ", "http", "https://a.bc", "www.",
	"javascript:", "a@b.c", "<div>", "</div>", "<p>", "</p>", "<!--", "-->", "<hr>", "<b>", "</b>", "<a href=\"x\">",
	"[a]", "[a]: /u\n", "[b]: /v 't'\n", "[r]\n", "](u)", "](javascript:x)", "][a]", "[]", "()", "\t", "---\n",
	"=\n", "|a|b|\n|-|-|\n", "```\n", "~~~\n", "\r\n", "\x80", "" /* a NUL byte */,
};

std::string generated_document(std::mt19937 &random, size_t pieces_wanted)
{
	const size_t count = sizeof pieces / sizeof pieces[0];
	std::string doc;
	for (size_t i = 0; i < pieces_wanted; ++i) {
		const char *piece = pieces[random() % count];
		if (*piece)
			doc += piece;
		else
			doc += '\0';
	}
	return doc;
}

/* Nested constructs around a core, which is what refusals multiply. */
std::string nested_document(std::mt19937 &random)
{
	static const char *const openers[] = {"[", "*", "_", "**", "~~", "^(", "[*", "![", "`"};
	static const char *const closers[] = {"](u)", "*", "_", "**", "~~", ")", "*](javascript:x)", "]()", "`"};
	const size_t depth = 1 + random() % 9;
	std::string open, close;
	for (size_t i = 0; i < depth; ++i) {
		const size_t k = random() % (sizeof openers / sizeof openers[0]);
		open += openers[k];
		close = closers[k] + close;
		if (random() % 3 == 0)
			open += "a ";
	}
	return open + (random() % 2 ? "a" : "") + close + (random() % 2 ? " tail" : "");
}

const size_t nesting_limits[] = {1, 2, 3, 5, 16, 1000};

/* Rounds of generated documents; QUILLET_LINEAR_ROUNDS asks for more, for
 * a longer hunt. */
int rounds(int usual)
{
	const char *wanted = std::getenv("QUILLET_LINEAR_ROUNDS");
	return wanted ? std::atoi(wanted) : usual;
}
const unsigned extension_sets[] = {0, COMMAND_EXTENSIONS, ALL_EXTENSIONS,
                                   EXT_NO_INTRA_EMPHASIS | EXT_STRIKETHROUGH | EXT_AUTOLINK | EXT_LAX_HTML_BLOCKS};

TEST(Linear, HostileFamiliesRenderAlike)
{
	for (const std::string &doc : hostile_documents())
		for (unsigned extensions : {COMMAND_EXTENSIONS, ALL_EXTENSIONS})
			for (size_t nesting : {size_t(3), size_t(16), size_t(1000)})
				for (const renderer &r : renderers)
					ASSERT_TRUE(same_everywhere({doc}, {extensions, nesting, &r}));
}

/* Under the safe flags a link or image is refused at once when a stand-in
 * for its address is refused: its head and the first "/", "?", "#" or ":"
 * past it.  A stand-in refused where the whole address is not would drop
 * the element, so addresses around the head's length, with escapes across
 * its end and marks before and after it, in each form of link and image,
 * must render as the renderer renders them when it sees the whole one. */
std::vector<std::string> documents_of_addresses_around_the_head()
{
	const char *const starts[] = {"", "http://", "HTTPS://x", "javascript:", "mailto:", "mailto://a", "ftp:", "Data:"};
	const char *const fills[] = {"a", "\\b", "a\\b"};
	const char *const ends[] = {"", ":x", "/y:z", "?:", "#", "\\:y", "javascript:z"};
	std::vector<std::string> docs;
	for (const char *start : starts)
		for (const char *fill : fills)
			for (size_t length = 24; length <= 40; ++length)
				for (const char *end : ends) {
					std::string address = start + repeat(fill, length);
					address.resize(length);
					address += end;
					docs.push_back("[a](" + address + ") ![b](" + address + ") [c] ![d]\n\n[c]: " + address +
					               "\n[d]: " + address + "\n");
				}
	return docs;
}

TEST(Linear, AddressesJudgedByTheirHeadRenderAlike)
{
	const std::vector<std::string> docs = documents_of_addresses_around_the_head();
	for (const renderer &r : renderers) {
		if ((r.kind != HTML && r.kind != TOC) || !(r.flags & (HTML_FLAG_SAFE_LINKS | HTML_FLAG_SAFE_URLS)))
			continue;
		for (const std::string &doc : docs)
			ASSERT_TRUE(same_everywhere({doc}, {COMMAND_EXTENSIONS, 16, &r}));
	}
}

/* Documents on which the indexed paths once went wrong. */
const char *const regressions[] = {
	/* A refusal skipped inside a content must count for its depth. */
	"[*a **_a ![_^(****)_]()_***](u)",
	"a [b](u)",
	/* A link refused for its address holds one that is taken. */
	"[[a](http://x)](javascript:x) [[b](javascript:y)](http://z)",
};

/* The four unclosed "[" leave the plain budget nearly spent: each closer
 * search below runs out of it part way and hands the rest over to the
 * index, which must find the closer the loop would have found. */
const std::string handed_over[] = {
	"[[[[*a" + repeat(" *b", 150) + " c*",
	"[[[[**a" + repeat(" **b", 150) + " c**",
	"[[[[***a" + repeat(" *b", 150) + " c***",
};

TEST(Linear, SearchesHandedOverRenderAlike)
{
	for (const std::string &doc : handed_over)
		for (unsigned extensions : extension_sets)
			for (const renderer &r : renderers)
				ASSERT_TRUE(same_everywhere({doc}, {extensions, 16, &r}));
}

TEST(Linear, RegressionsRenderAlike)
{
	for (const char *doc : regressions)
		for (unsigned extensions : extension_sets)
			for (size_t nesting : nesting_limits)
				for (const renderer &r : renderers)
					ASSERT_TRUE(same_everywhere({doc}, {extensions, nesting, &r}));
}

TEST(Linear, GeneratedDocumentsRenderAlike)
{
	std::mt19937 random(20240611);
	for (int round = 0, n = rounds(1500); round < n; ++round) {
		const std::string doc = generated_document(random, 1 + random() % 120);
		const configuration c = {extension_sets[random() % 4], nesting_limits[random() % 6],
		                         &renderers[random() % (sizeof renderers / sizeof renderers[0])]};
		ASSERT_TRUE(same_everywhere({doc}, c));
	}
}

TEST(Linear, NestedConstructsRenderAlike)
{
	std::mt19937 random(77);
	for (int round = 0, n = rounds(1500); round < n; ++round) {
		std::string doc = nested_document(random);
		if (random() % 3 == 0)
			doc += " " + nested_document(random);
		const configuration c = {extension_sets[random() % 4], nesting_limits[random() % 6],
		                         &renderers[random() % (sizeof renderers / sizeof renderers[0])]};
		ASSERT_TRUE(same_everywhere({doc}, c));
	}
}

/* A construct of each trigger at every position of a line three blocks
 * long, and a byte that is no trigger beside it: the span walk looks for
 * triggers a block at a time, the last block being the one that ends the
 * span, and must stop where the plain walk stops. */
TEST(Linear, TriggersAtEveryPositionRenderAlike)
{
	const char *const constructs[] = {"*a*", "`a`", "[a](u)", "<b>", "&amp;", "\\*", "a  \nb", "~~a~~",
	                                  "_a_", "^a", "http://a.bc", "a@b.cd", " www.a.bc", "x:y", "w"};
	for (const renderer *r : {&renderers[0], &renderers[8]})
		for (const char *construct : constructs) {
			std::vector<std::string> docs;
			for (size_t pos = 0; pos < 48; ++pos) {
				std::string line = std::string(pos, 'x') + construct + std::string(48 - pos, 'x');
				docs.push_back(line + "\n");
				docs.push_back(line.substr(0, 48) + "\n");
			}
			ASSERT_TRUE(same_everywhere(docs, {ALL_EXTENSIONS, 16, r})) << construct;
		}
}

/* One parser renders several documents: nothing indexed for one (the
 * reference table, raw-HTML searches, span tables) may answer for the
 * next, even where the next has the same size or lies at the same
 * address. */
TEST(Linear, DocumentsInTurnRenderAlike)
{
	const std::vector<std::string> turns = {
		"[a]: /first\n[a] [b]\n\n<div>\nx\n\n</div>\n\n" + repeat("[a] ", 40),
		"[b]: /second\n[a] [b]\n\n<div>\ny\n</div>\n\n" + repeat("[b] ", 40),
		repeat("<div>\n\n", 30),
		repeat("<div>\n\n", 29) + "</div>\n\n",
		"- a\n  <div>\n\n  </div>\n\n- b\n  <div>\n\n  x\n",
		"- a\n  <div>\n\n  x\n\n- b\n  <div>\n\n  </div>\n",
	};
	for (unsigned extensions : extension_sets)
		for (const renderer &r : renderers)
			ASSERT_TRUE(same_everywhere(turns, {extensions, 16, &r}));
}

} // namespace
