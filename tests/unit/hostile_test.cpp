/* Hostile documents through the C API: deep nesting, long delimiter runs,
 * openers that never close, a 10 MB line, NUL bytes and invalid UTF-8.
 * Each is generated, rendered with the nesting limit of the quillet command
 * and checked for its structure: the output is well-formed HTML of the
 * renderer's own tags, the text survives, and the containers above the
 * nesting limit are still reported.  Also: the parser's scratch pools grow
 * only to the deepest nesting a parser has seen. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "../support/cases.h"
#include "../support/html_check.h"
#include "html.h"
#include "markdown.h"

namespace {

using support::repeat;

constexpr size_t LIMIT = 16;
constexpr unsigned ALL_EXTENSIONS = EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH | EXT_SUPERSCRIPT;

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

std::string paragraph(const std::string &text) { return "<p>" + text + "</p>\n"; }

size_t pool_buffers(const stack &pool)
{
	size_t n = 0;
	for (size_t i = 0; i < pool.capacity; ++i)
		n += pool.items[i] != nullptr;
	return n;
}

struct rendered {
	std::string html;
	size_t pool_size[2];   /* buffers still taken after the render */
	size_t pool_held[2];   /* buffers the pools keep for reuse */
	int toc_level;         /* left open by the contents renderer */
};

std::string render_into(ql_markdown *md, const std::string &doc)
{
	buf *ob = bufnew(1024);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	std::string html(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	return html;
}

rendered render(const std::string &doc, unsigned extensions)
{
	rendered r;
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, 0);
	ql_markdown *md = ql_markdown_new(extensions, LIMIT, &cb, &options);
	r.html = render_into(md, doc);
	for (int k = 0; k < 2; ++k) {
		r.pool_size[k] = md->work_bufs[k].size;
		r.pool_held[k] = pool_buffers(md->work_bufs[k]);
	}
	ql_markdown_free(md);

	qlhtml_toc_renderer(&cb, &options);
	md = ql_markdown_new(extensions, LIMIT, &cb, &options);
	render_into(md, doc);
	r.toc_level = options.toc_level;
	ql_markdown_free(md);
	return r;
}

/* Quotes nested depth deep around inner, as the renderer writes them. */
std::string nested_quotes(size_t depth, const std::string &inner)
{
	return repeat("<blockquote>\n", depth) + inner + repeat("</blockquote>\n", depth);
}

/* Each level indented four more spaces, so that every item opens a list
 * one level deeper. */
std::string list_levels(size_t levels)
{
	std::string doc;
	for (size_t i = 0; i < levels; ++i)
		doc += std::string(4 * i, ' ') + "- a\n";
	return doc;
}

/* Runs of one, two, three, ... backquotes, each followed by " a ". */
std::string backquote_runs(size_t bytes)
{
	std::string doc;
	for (size_t run = 1; doc.size() < bytes; ++run)
		doc += std::string(run, '`') + " a ";
	return doc;
}

/* Every byte value but "<" (which could open a raw tag), NUL bytes and
 * sequences that are not UTF-8: overlong forms, lone continuation bytes,
 * truncated sequences, bytes that never occur in UTF-8. */
std::string binary_text()
{
	std::string doc;
	for (int c = 0; c < 256; ++c)
		if (c != '<')
			doc += static_cast<char>(c);
	static const char odd[] = "\0\0a\0*\0*\n\n\xc0\x80 \xe0\x80\x80 \x80\xbf \xc3 \xf0\x9f \xff\xfe\n";
	doc.append(odd, sizeof odd - 1);
	return repeat(doc, 200);
}

/* The text of HTML without its tags and without emphasis delimiters. */
std::string text_without_delimiters(const std::string &html)
{
	std::string text;
	bool in_tag = false;
	for (char c : html) {
		if (c == '<')
			in_tag = true;
		else if (c == '>')
			in_tag = false;
		else if (!in_tag && c != '*' && c != '_' && c != '~')
			text += c;
	}
	return text;
}

size_t count_byte(const std::string &s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

struct hostile_case {
	const char *name;
	unsigned extensions;
	std::string (*make)();
	/* The exact HTML expected, or empty when only the checks below apply. */
	std::string (*expected)(const std::string &doc);
	/* Further structure the HTML must have; empty string when it does. */
	std::string (*structure)(const std::string &doc, const std::string &html);
};

std::string no_structure(const std::string &, const std::string &) { return {}; }

/* Sizes: full size where the sanitizer build renders the family in a
 * fraction of a second.  Families whose output grows in many small appends
 * are smaller: the sanitizer's allocator moves a buffer on every growth, so
 * many small appends to a large buffer are quadratic there, though linear
 * in a normal build.  The time growth of every family is measured by
 * bench/hostile.  The 10 MB line is rendered without extensions, as one
 * run of text. */
const hostile_case cases[] = {
	{"brackets", ALL_EXTENSIONS, [] { return std::string(100000, '['); },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"quote_levels", ALL_EXTENSIONS, [] { return repeat("> ", 100000) + "a\n"; },
	 /* The quote above the limit is still reported, empty: one per level up
	  * to the limit and one more. */
	 [](const std::string &) { return nested_quotes(LIMIT + 1, ""); }, no_structure},
	{"list_levels", ALL_EXTENSIONS, [] { return list_levels(300); }, nullptr,
	 /* A list level holds three buffers: the list's and the item's two. */
	 [](const std::string &, const std::string &html) -> std::string {
		 size_t levels = LIMIT / 3 + 1;
		 if (html_check::count(html, "<ul>") != levels)
			 return std::to_string(html_check::count(html, "<ul>")) + " lists, not " + std::to_string(levels);
		 if (html.find(repeat("<ul>\n<li>a\n\n", levels - 1) + "<ul>\n<li></li>\n</ul>") != 0)
			 return "lists not nested one in the other, innermost empty";
		 return {};
	 }},
	{"star_run", ALL_EXTENSIONS, [] { return "a " + std::string(100000, '*') + " b"; },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"underscore_run", ALL_EXTENSIONS, [] { return "a " + std::string(100000, '_') + " b"; },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"star_openers", ALL_EXTENSIONS, [] { return repeat("*a ", 20000); },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"emphasis_openers", ALL_EXTENSIONS, [] { return repeat("*a **b _c __d ~~e ", 5000); }, nullptr,
	 /* Some of the runs pair up; whatever they become, the words stay. */
	 [](const std::string &doc, const std::string &html) -> std::string {
		 if (text_without_delimiters(html) != text_without_delimiters(paragraph(doc)))
			 return "words lost";
		 return {};
	 }},
	{"backquote_runs", ALL_EXTENSIONS, [] { return backquote_runs(100000); }, nullptr,
	 /* Each run opens a code span that the next, longer run closes. */
	 [](const std::string &, const std::string &html) -> std::string {
		 if (html_check::count(html, "<code>a</code>") < 100)
			 return "code spans missing";
		 return {};
	 }},
	{"angles_unclosed", ALL_EXTENSIONS, [] { return repeat("<a ", 20000); },
	 [](const std::string &doc) { return paragraph(replace_all(doc, "<", "&lt;")); }, no_structure},
	{"ampersands_unclosed", ALL_EXTENSIONS, [] { return repeat("&a", 20000); },
	 [](const std::string &doc) { return paragraph(replace_all(doc, "&", "&amp;")); }, no_structure},
	{"link_openers", ALL_EXTENSIONS, [] { return repeat("[a](b ", 20000); },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"line_of_10_MB", 0, [] { return repeat("word ", 2000000); },
	 [](const std::string &doc) { return paragraph(doc); }, no_structure},
	{"nul_and_invalid_utf8", ALL_EXTENSIONS, binary_text, nullptr,
	 [](const std::string &doc, const std::string &html) -> std::string {
		 for (char c : {'\0', '\x80', '\xc0', '\xff'})
			 if (count_byte(html, c) != count_byte(doc, c))
				 return "byte " + std::to_string(static_cast<unsigned char>(c)) + " lost or added";
		 return {};
	 }},
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

class Hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, RendersWithItsStructure)
{
	const hostile_case &c = GetParam();
	const std::string doc = c.make();
	const rendered r = render(doc, c.extensions);

	EXPECT_EQ(html_check::check_document(r.html, {}), "");
	if (c.expected) {
		EXPECT_TRUE(r.html == c.expected(doc)) << "got " << r.html.substr(0, 300);
	}
	EXPECT_EQ(c.structure(doc, r.html), "");
	EXPECT_EQ(r.pool_size[WORK_BLOCK] + r.pool_size[WORK_SPAN], 0u);
	EXPECT_LE(r.pool_held[WORK_BLOCK], LIMIT + 8);
	EXPECT_LE(r.pool_held[WORK_SPAN], LIMIT + 8);
	EXPECT_EQ(r.toc_level, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, Hostile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<hostile_case> &info) { return std::string(info.param.name); });

/* The pools keep one buffer per level of the deepest nesting seen: shallower
 * documents reuse them, a deeper one adds to them, and past the nesting
 * limit they stop growing. */
TEST(HostilePools, GrowOnlyWithTheDeepestNesting)
{
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, 0);
	ql_markdown *md = ql_markdown_new(ALL_EXTENSIONS, LIMIT, &cb, &options);
	auto held = [md] { return pool_buffers(md->work_bufs[WORK_BLOCK]) + pool_buffers(md->work_bufs[WORK_SPAN]); };
	auto quotes = [](size_t depth) { return repeat("> ", depth) + "*a* [b](c)\n"; };

	render_into(md, quotes(6));
	const size_t at_six = held();
	/* One block buffer per quote and one for the paragraph. */
	EXPECT_EQ(pool_buffers(md->work_bufs[WORK_BLOCK]), 7u);
	for (int i = 0; i < 1000; ++i)
		render_into(md, quotes(static_cast<size_t>(i % 7)));
	EXPECT_EQ(held(), at_six);

	render_into(md, quotes(10));
	const size_t at_ten = held();
	EXPECT_GT(at_ten, at_six);

	render_into(md, quotes(100000));
	const size_t at_limit = held();
	EXPECT_LE(pool_buffers(md->work_bufs[WORK_BLOCK]), LIMIT + 8);
	EXPECT_LE(pool_buffers(md->work_bufs[WORK_SPAN]), LIMIT + 8);
	render_into(md, quotes(200000));
	EXPECT_EQ(held(), at_limit);
	ql_markdown_free(md);
}

/* ---- incomplete output ----
 * Once an append of a render is dropped, the render stops: past the buffer
 * limit, a table of many columns and short rows or a long reference
 * address used again and again would otherwise go on rendering what is
 * thrown away.  A callback that loses an append at its Nth call stands in
 * for the limit here (the buffers of a real one grow in small steps, which
 * the sanitizer build's allocator makes slow); the render must then call
 * nothing more of its kind past the end of its loop, and the output keep
 * only the blocks before the one that lost it. */

/* The HTML renderer with one slot counted, whose Nth call loses an append. */
struct losing {
	html_render_options html; /* first: the HTML callbacks are given this record */
	ql_callbacks inner;
	size_t calls = 0;
	size_t lose_at = 0;

	void call()
	{
		if (++calls != lose_at)
			return;
		uint8_t room[1];
		buf full = {room, 0, 0, 0};
		bufput(&full, "x", 1);
	}
};

losing &of(void *opaque) { return *static_cast<losing *>(opaque); }

void losing_tablecell(buf *ob, const buf *text, int flags, void *opaque)
{
	of(opaque).call();
	of(opaque).inner.tablecell(ob, text, flags, opaque);
}

int losing_link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	of(opaque).call();
	return of(opaque).inner.link(ob, link, title, content, opaque);
}

void losing_listitem(buf *ob, const buf *text, int flags, void *opaque)
{
	of(opaque).call();
	of(opaque).inner.listitem(ob, text, flags, opaque);
}

void losing_paragraph(buf *ob, const buf *text, void *opaque)
{
	of(opaque).call();
	of(opaque).inner.paragraph(ob, text, opaque);
}

struct losing_case {
	const char *name;
	std::string body;
	void (*count)(ql_callbacks &cb);
	size_t lose_at;
	size_t calls;     /* the calls the render makes in all */
	std::string kept; /* the blocks of the body before the one that lost it */
};

const losing_case losing_cases[] = {
	/* The row whose cell lost it is finished: the header row and two body
	 * rows of eight cells. */
	{"table_rows", repeat("|", 9) + "\n" + repeat("|---", 8) + "|\n" + repeat("|\n", 1000),
	 [](ql_callbacks &cb) { cb.tablecell = losing_tablecell; }, 20, 24, ""},
	{"reference_uses", "[a]: /" + std::string(1000, 'u') + "\n\n" + repeat("[a] ", 1000),
	 [](ql_callbacks &cb) { cb.link = losing_link; }, 10, 10, ""},
	{"list_items", repeat("- a\n", 1000), [](ql_callbacks &cb) { cb.listitem = losing_listitem; }, 10, 10, ""},
	/* The paragraph before the body is the first call. */
	{"paragraphs", repeat("a\n\n", 1000), [](ql_callbacks &cb) { cb.paragraph = losing_paragraph; }, 10, 10,
	 repeat("a\n\n", 8)},
	{"quoted_reference_uses", "[a]: /u\n\n" + repeat("> " + repeat("[a] ", 100) + "\n>\n", 100),
	 [](ql_callbacks &cb) { cb.link = losing_link; }, 150, 150, ""},
};

void PrintTo(const losing_case &c, std::ostream *os) { *os << c.name; }

class IncompleteOutput : public testing::TestWithParam<losing_case> {};

TEST_P(IncompleteOutput, StopsTheRender)
{
	const losing_case &c = GetParam();
	losing record;
	ql_callbacks cb;
	qlhtml_renderer(&cb, &record.html, 0);
	record.inner = cb;
	record.lose_at = c.lose_at;
	c.count(cb);
	ql_markdown *md = ql_markdown_new(ALL_EXTENSIONS, LIMIT, &cb, &record);
	const buf_drop_counts before = bufdropped();
	const std::string html = render_into(md, "before\n\n" + c.body + "\nafter\n");
	EXPECT_EQ(bufdropped().no_memory, before.no_memory + 1);
	EXPECT_EQ(record.calls, c.calls);
	EXPECT_EQ(md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size, 0u);

	/* The same parser renders the blocks kept, and nothing is lost. */
	record.lose_at = 0;
	EXPECT_EQ(html, render_into(md, "before\n\n" + c.kept));
	EXPECT_EQ(bufdropped().no_memory, before.no_memory + 1);
	ql_markdown_free(md);
}

INSTANTIATE_TEST_SUITE_P(Losses, IncompleteOutput, testing::ValuesIn(losing_cases),
                         [](const testing::TestParamInfo<losing_case> &info) { return std::string(info.param.name); });

/* ---- the nesting budget ----
 * Under quote levels each holding a long paragraph, the nesting limit 1000
 * would walk and copy the paragraph once per level.  Past 32 times the
 * text plus 1 MiB of content charged, a level is refused as if it were
 * past the limit: so at a limit of 32 every level renders, and at 1000 the
 * levels stop between 32 and the limit, the same on every render. */
TEST(NestingBudget, RefusesDeepLevelsOverALongText)
{
	const std::string doc = repeat("> ", 999) + repeat("word ", 100000) + "\n";
	struct quotes {
		size_t levels;
		size_t refused_for_the_budget;
	};
	auto render_at = [&doc](size_t limit) {
		ql_callbacks cb;
		html_render_options options;
		qlhtml_renderer(&cb, &options, 0);
		ql_markdown *md = ql_markdown_new(0, limit, &cb, &options);
		const std::string first = render_into(md, doc);
		EXPECT_EQ(render_into(md, doc), first) << "limit " << limit;
		const quotes q = {html_check::count(first, "<blockquote>"), md->nesting_refusals};
		ql_markdown_free(md);
		EXPECT_EQ(html_check::check_document(first, {}), "") << "limit " << limit;
		EXPECT_EQ(first.find("word"), std::string::npos) << "limit " << limit;
		return q;
	};
	const quotes at_32 = render_at(32);
	EXPECT_EQ(at_32.levels, 33u);
	EXPECT_EQ(at_32.refused_for_the_budget, 0u);
	const quotes at_1000 = render_at(1000);
	EXPECT_GT(at_1000.levels, 33u);
	EXPECT_LT(at_1000.levels, 100u);
	EXPECT_GT(at_1000.refused_for_the_budget, 0u);
}

/* Inputs the fuzz targets found, each rendered with raw HTML skipped, where
 * the output must pass the same checks as every fuzzed document. */
struct finding {
	const char *name;
	unsigned flags;
	const char *doc;
};

const finding findings[] = {
	/* Hard wrap must not put a line break into an attribute value. */
	{"hard_wrap_in_link_title", HTML_FLAG_HARD_WRAP, "[x](/u \"a\nb\")"},
	{"hard_wrap_in_image_alt", HTML_FLAG_HARD_WRAP, "![a\nb](/p.png)"},
};

void PrintTo(const finding &f, std::ostream *os) { *os << f.name; }

class FuzzFinding : public testing::TestWithParam<finding> {};

TEST_P(FuzzFinding, RendersToTheRenderersOwnTags)
{
	const finding &f = GetParam();
	ql_callbacks cb;
	html_render_options options;
	unsigned flags = HTML_FLAG_SKIP_HTML | f.flags;
	qlhtml_renderer(&cb, &options, flags);
	ql_markdown *md = ql_markdown_new(0xff, LIMIT, &cb, &options);
	const std::string html = render_into(md, f.doc);
	ql_markdown_free(md);
	html_check::style s;
	s.xhtml = flags & HTML_FLAG_XHTML;
	s.toc = flags & HTML_FLAG_TOC;
	s.safe_links = flags & HTML_FLAG_SAFE_LINKS;
	s.safe_urls = flags & HTML_FLAG_SAFE_URLS;
	EXPECT_EQ(html_check::check_document(html, s), "") << html;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzFinding, testing::ValuesIn(findings),
                         [](const testing::TestParamInfo<finding> &info) { return std::string(info.param.name); });

/* The checks above must be able to fail: HTML that breaks each rule. */
TEST(HostileCheck, RejectsWhatTheRendererNeverWrites)
{
	const struct {
		const char *html;
		const char *fault;
	} bad[] = {
		{"<p>a</p>\n<div>", "foreign tag"},
		{"<p>a<em>b</p></em>", "crossed tags"},
		{"<p>a", "unclosed tag"},
		{"<p>a > b</p>", "raw > in text"},
		{"<a href=\"x\"y\">z</a>", "quote inside a value"},
		{"<a href=\"x<y\">z</a>", "< inside a value"},
		{"<img src=\"x\" alt=\"\"/>", "XHTML close without the flag"},
		{"<td align=\"middle\">x</td>", "unknown alignment"},
		{"<a title=\"t\" href=\"x\">z</a>", "attributes out of order"},
	};
	for (const auto &b : bad)
		EXPECT_NE(html_check::check_document(b.html, {}), "") << b.fault;

	html_check::style safe;
	safe.safe_links = true;
	EXPECT_NE(html_check::check_document("<a href=\"javascript:x\">z</a>", safe), "");
	EXPECT_EQ(html_check::check_document("<a href=\"mailto:a@b.c\">a@b.c</a><a href=\"HTTP://x\">x</a><a href=\"\">e</a>", safe), "");
	EXPECT_EQ(html_check::check_document("<h1>a</h1>\n\n<p><img src=\"p.png\" alt=\"x\" title=\"t\"><br>\n</p>\n", {}), "");

	html_check::style policy;
	policy.safe_urls = true;
	for (const char *html : {"<img src=\"data:x\" alt=\"\">", "<a href=\"JavaScript:x\">z</a>", "<a href=\"a&#x27;b:c\">z</a>"})
		EXPECT_NE(html_check::check_document(html, policy), "") << html;
	EXPECT_EQ(html_check::check_document("<a href=\"/a:b\">a</a><a href=\"?x:y\">b</a><a href=\"&amp;#106;x:y\">c</a>"
	                                     "<a href=\"MailTo:a\">d</a><img src=\"p.png\" alt=\"\">", policy), "");

	html_check::style contents;
	contents.contents = true;
	for (const char *html : {"<ul>\n<li>\n<a href=\"x\">a</a>\n</li>\n</ul>\n",
	                         "<ul>\n<li>\n<a href=\"#toc_0\"><a href=\"#toc_1\">a</a></a>\n</li>\n</ul>\n",
	                         "<ul>\n<li>\n<a href=\"#toc_0\"><img src=\"p.png\" alt=\"\"></a>\n</li>\n</ul>\n",
	                         "<ul>\n<li>\n<a href=\"#toc_0\"><code class=\"c\">a</code></a>\n</li>\n</ul>\n"})
		EXPECT_NE(html_check::check_document(html, contents), "") << html;
	EXPECT_EQ(html_check::check_document("<ul>\n<li>\n<a href=\"#toc_0\"><em>a</em> <code>b</code></a>\n</li>\n</ul>\n",
	                                     contents), "");
}

} // namespace

namespace {

/* ---- the address budget ----
 * A link callback of the caller's own, one that hands every address to the
 * renderer's and counts it: "[a](b " repeated with one ")" at the end makes
 * every candidate's address the rest of the paragraph, and under the
 * safe-link flag every one is refused.  What the callbacks are handed stays
 * within 32 times the text plus 1 MiB, and the output is the renderer's own
 * (every candidate's text stays text); links the callback takes are each
 * handed over once. */
struct counting_links {
	html_render_options options; /* first: the renderer's callbacks read it */
	ql_callbacks own;
	size_t handed = 0;
};

int counted_link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	counting_links *c = static_cast<counting_links *>(opaque);
	c->handed += link ? link->size : 0;
	return c->own.link(ob, link, title, content, &c->options);
}

struct handed_over {
	std::string html;
	size_t handed;
};

handed_over render_counting(const std::string &doc, unsigned flags)
{
	counting_links c;
	ql_callbacks cb;
	qlhtml_renderer(&cb, &c.options, flags);
	c.own = cb;
	cb.link = counted_link;
	static_assert(offsetof(counting_links, options) == 0, "the record begins with the renderer's options");
	ql_markdown *md = ql_markdown_new(0, LIMIT, &cb, &c.options);
	handed_over out = {render_into(md, doc), 0};
	ql_markdown_free(md);
	out.handed = c.handed;
	return out;
}

std::string render_plain(const std::string &doc, unsigned flags)
{
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, flags);
	ql_markdown *md = ql_markdown_new(0, LIMIT, &cb, &options);
	const std::string html = render_into(md, doc);
	ql_markdown_free(md);
	return html;
}

} // namespace

TEST(AddressBudget, RefusedCandidatesHandOverLinearBytes)
{
	const std::string doc = repeat("[a](b ", 50000) + ")\n";
	const handed_over out = render_counting(doc, HTML_FLAG_SAFE_LINKS);
	EXPECT_LE(out.handed, 32 * doc.size() + 1024 * 1024);
	EXPECT_EQ(out.html, render_plain(doc, HTML_FLAG_SAFE_LINKS));
}

TEST(AddressBudget, TakenLinksAreEachHandedOver)
{
	const std::string doc = repeat("[a](http://example.org/" + repeat("x", 1000) + ") ", 3000) + "\n";
	const handed_over out = render_counting(doc, HTML_FLAG_SAFE_LINKS);
	EXPECT_EQ(html_check::count(out.html, "<a href"), 3000u);
	EXPECT_EQ(out.handed, 3000u * (19 + 1000));
	EXPECT_EQ(out.html, render_plain(doc, HTML_FLAG_SAFE_LINKS));
}
