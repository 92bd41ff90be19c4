/*
 * Checks the nested contents list built from a document's headers, first by calling the renderer's
 * callbacks directly and then through the parser. An options record carries the state between
 * calls: the next anchor number, the current list depth and the buffer that receives the list. The
 * footer callback closes the lists still open, so output is complete only after it has run. The
 * document tests also render the same text as HTML and compare header ids with link targets, while
 * a small tag checker verifies the nesting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "html.h"

namespace {

// The result points into s and owns nothing, so s must outlive it and stay unmodified, and the buf
// must not be passed to bufrelease. This is why callers keep their strings in named variables.
buf view(const std::string &s)
{
	return buf{reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), s.size(), 0, 0};
}

// Copies by size, so the buffer needs no terminating NUL and the string survives its release.
std::string str(const buf *b)
{
	return std::string(reinterpret_cast<const char *>(b->data), b->size);
}

// Drives the callbacks without a parser. The object owns ob, and each test calls header in
// document order and then finish.
struct toc_renderer {
	ql_callbacks cb;
	html_render_options options;
	buf *ob;

	toc_renderer()
	{
		qlhtml_toc_renderer(&cb, &options);
		ob = bufnew(64);
	}
	~toc_renderer() { bufrelease(ob); }
	// A copy would hold the same ob, and both destructors would release it.
	toc_renderer(const toc_renderer &) = delete;
	toc_renderer &operator=(const toc_renderer &) = delete;

	// Does not run doc_header, so unless a test calls that itself, toc_output stays null and the
	// list goes into the ob passed here.
	void header(int level, const std::string &text)
	{
		buf t = view(text);
		cb.header(ob, &t, level, &options);
	}
	// The footer must run before the text is copied, since it writes the closing tags for the
	// lists still open.
	std::string finish()
	{
		cb.doc_footer(ob, &options);
		return str(ob);
	}
};

TEST(Toc, Table)
{
	toc_renderer r;
	EXPECT_EQ(r.options.toc_anchor_count, 0);
	EXPECT_EQ(r.options.toc_level, 0);
	EXPECT_EQ(r.options.flags, static_cast<unsigned int>(HTML_FLAG_TOC));
	EXPECT_EQ(r.options.link_attr_hook, nullptr);
	EXPECT_EQ(r.options.toc_output, nullptr);

	/* The slots that produce contents output, plus the document's start
	 * and end; nothing that would render other text. */
	ql_callbacks html;
	// A plain HTML renderer serves as the reference for which functions are shared and which are
	// replaced.
	html_render_options html_options;
	qlhtml_renderer(&html, &html_options, 0);
	const ql_callbacks &t = r.cb;
	EXPECT_TRUE(t.header && t.doc_header && t.doc_footer && t.raw_block);
	EXPECT_NE(t.header, html.header);
	// Sharing the span functions gives a header's emphasis or code the same markup in the contents
	// as in the page.
	EXPECT_EQ(t.codespan, html.codespan);
	EXPECT_EQ(t.double_emphasis, html.double_emphasis);
	EXPECT_EQ(t.emphasis, html.emphasis);
	EXPECT_EQ(t.triple_emphasis, html.triple_emphasis);
	EXPECT_EQ(t.strikethrough, html.strikethrough);
	EXPECT_EQ(t.superscript, html.superscript);
	EXPECT_NE(t.raw_block, html.raw_block);
	// With these slots null, blocks other than headers add nothing to the list.
	EXPECT_FALSE(t.blockcode || t.blockquote || t.hrule || t.list || t.listitem || t.paragraph ||
	             t.table || t.tablerow || t.tablecell);
	// With no normal_text or entity callback the parser copies text as it stands, which is why "A
	// & B" reaches the link unescaped.
	EXPECT_FALSE(t.autolink || t.image || t.linebreak || t.link || t.raw_html || t.entity || t.normal_text);
}

// Anchors number the headers, not the levels. A first header at level 3 opens three lists whose
// two outer items have no link, yet it is still toc_0. Going back to level 1 closes the inner
// lists and continues in the outermost one.
TEST(Toc, HeaderSequences)
{
	const struct {
		const char *name;
		std::vector<std::pair<int, std::string>> headers;
		std::string toc;
	} cases[] = {
		{"no headers", {}, ""},
		{"levels 1, 2, 2, 1",
		 {{1, "A"}, {2, "B"}, {2, "C"}, {1, "D"}},
		 "<ul>\n<li>\n<a href=\"#toc_0\">A</a>\n<ul>\n<li>\n<a href=\"#toc_1\">B</a>\n</li>\n<li>\n"
		 "<a href=\"#toc_2\">C</a>\n</li>\n</ul>\n</li>\n<li>\n<a href=\"#toc_3\">D</a>\n</li>\n</ul>\n"},
		{"a lone level 3",
		 {{3, "X"}},
		 "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>\n<a href=\"#toc_0\">X</a>\n</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
		{"level 3 then level 1",
		 {{3, "X"}, {1, "Y"}},
		 "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>\n<a href=\"#toc_0\">X</a>\n"
		 "</li>\n</ul>\n</li>\n</ul>\n</li>\n<li>\n<a href=\"#toc_1\">Y</a>\n</li>\n</ul>\n"},
		{"text is not escaped",
		 {{1, "A & B"}, {1, "a <em>b</em>"}},
		 "<ul>\n<li>\n<a href=\"#toc_0\">A & B</a>\n</li>\n<li>\n<a href=\"#toc_1\">a <em>b</em></a>\n</li>\n</ul>\n"},
	};
	for (const auto &c : cases) {
		// A new record for each case makes the numbering start at 0.
		toc_renderer r;
		for (const auto &h : c.headers)
			r.header(h.first, h.second);
		EXPECT_EQ(r.finish(), c.toc) << c.name;
		EXPECT_EQ(r.options.toc_level, 0) << c.name;
		EXPECT_EQ(r.options.toc_anchor_count, static_cast<int>(c.headers.size())) << c.name;
	}
}

// A null text still yields an entry and uses up a number, so later links stay in step.
TEST(Toc, AbsentHeaderText)
{
	toc_renderer r;
	r.cb.header(r.ob, nullptr, 1, &r.options);
	EXPECT_EQ(r.finish(), "<ul>\n<li>\n<a href=\"#toc_0\"></a>\n</li>\n</ul>\n");
}

/* Once the document has started, headers reported into a container's
 * scratch buffer are listed in the document's output, in the order they
 * come, and the scratch buffer is left alone. */
TEST(Toc, HeadersInContainersGoToTheDocument)
{
	toc_renderer r;
	r.cb.doc_header(r.ob, &r.options);
	// The start callback records the document's buffer; from then on the buffer passed to header
	// no longer decides where the entry goes.
	EXPECT_EQ(r.options.toc_output, r.ob);
	buf *scratch = bufnew(64);
	std::string q = "q", after = "after";
	buf tq = view(q), ta = view(after);
	r.cb.header(scratch, &tq, 1, &r.options);
	r.cb.header(r.ob, &ta, 1, &r.options);
	EXPECT_EQ(scratch->size, 0u);
	EXPECT_EQ(r.finish(), "<ul>\n<li>\n<a href=\"#toc_0\">q</a>\n</li>\n<li>\n<a href=\"#toc_1\">after</a>\n</li>\n</ul>\n");
	// The footer clears the pointer, so the record does not keep referring to a buffer that may be
	// released.
	EXPECT_EQ(r.options.toc_output, nullptr);
	bufrelease(scratch);
}

/* A record reused without the constructor goes on numbering, with its
 * lists closed. */
TEST(Toc, ReusedRecordContinuesNumbering)
{
	// Neither doc_header nor doc_footer resets the anchor count: the first document takes toc_0,
	// so the second begins at toc_1. The depth does return to 0, so the level 1 header opens a
	// single new list even though the first document ended at level 2.
	toc_renderer r;
	r.cb.doc_header(r.ob, &r.options);
	r.header(2, "a");
	r.finish();
	buf *second = bufnew(64);
	r.cb.doc_header(second, &r.options);
	std::string b = "b";
	buf tb = view(b);
	r.cb.header(second, &tb, 1, &r.options);
	r.cb.doc_footer(second, &r.options);
	EXPECT_EQ(str(second), "<ul>\n<li>\n<a href=\"#toc_1\">b</a>\n</li>\n</ul>\n");
	bufrelease(second);
}

/* ---- both renderers over whole documents ---- */

std::string render(const std::string &doc, bool contents, unsigned int extensions = 0)
{
	// The HTML variant needs HTML_FLAG_TOC for its headers to carry the ids that the contents
	// links point to. Each call builds its own options, so both variants count from 0.
	ql_callbacks cb;
	html_render_options options;
	if (contents)
		qlhtml_toc_renderer(&cb, &options);
	else
		qlhtml_renderer(&cb, &options, HTML_FLAG_TOC);
	ql_markdown *md = ql_markdown_new(extensions, 16, &cb, &options);
	buf *ob = bufnew(64);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	std::string out = str(ob);
	bufrelease(ob);
	ql_markdown_free(md);
	return out;
}

// Returns the first capture group of each match in text order, so re must contain at least one
// group.
std::vector<std::string> matches(const std::string &text, const std::regex &re)
{
	std::vector<std::string> found;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
		found.push_back((*it)[1]);
	return found;
}

/* Every tag of the contents list closes the innermost one open, lists hold
 * only items and items hold links and lists; nothing stays open. */
::testing::AssertionResult well_formed(const std::string &toc)
{
	// The word boundary keeps the a alternative from matching longer tag names, and tags such as
	// em are skipped altogether.
	static const std::regex tag("<(/?)(ul|li|a)\\b[^>]*>");
	std::vector<std::string> open;
	for (auto it = std::sregex_iterator(toc.begin(), toc.end(), tag); it != std::sregex_iterator(); ++it) {
		const std::string name = (*it)[2];
		if ((*it)[1] == "/") {
			// The empty test comes first because back() on an empty vector is undefined.
			if (open.empty() || open.back() != name)
				return ::testing::AssertionFailure() << "</" << name << "> closes nothing open in:\n" << toc;
			open.pop_back();
			continue;
		}
		const std::string parent = open.empty() ? "" : open.back();
		// An li needs a ul around it, an a needs an li, and a ul may stand in an li or at the top
		// level, where parent is the empty string.
		bool allowed = name == "li" ? parent == "ul" : (parent == "li" || (name == "ul" && parent.empty()));
		if (!allowed)
			return ::testing::AssertionFailure() << "<" << name << "> inside <" << parent << "> in:\n" << toc;
		open.push_back(name);
	}
	if (!open.empty())
		return ::testing::AssertionFailure() << "<" << open.back() << "> left open in:\n" << toc;
	return ::testing::AssertionSuccess();
}

TEST(TocDocument, WellFormedRejectsStrayTags)
{
	/* What a contents list looked like when a quote's header was counted
	 * but its output thrown away with the quote's content. */
	EXPECT_FALSE(well_formed("</li>\n<li>\n<a href=\"#toc_1\">after</a>\n</li>\n</ul>\n"));
	// Here the link is closed but the li and ul are not, which only the check after the loop can
	// notice.
	EXPECT_FALSE(well_formed("<ul>\n<li>\n<a href=\"#toc_0\">x</a>\n"));
	EXPECT_FALSE(well_formed("<li>\n</li>\n"));
	// An item without a link has to pass, because skipped header levels produce such items.
	EXPECT_TRUE(well_formed("<ul>\n<li>\n<ul>\n<li>\n</li>\n</ul>\n</li>\n</ul>\n"));
}

// In the tight item case the --- line underlines "- b", making it a level 2 header with the dash
// kept in its text.
TEST(TocDocument, ResultsOfTheContentsRenderer)
{
	const struct {
		const char *name;
		std::string doc;
		std::string toc;
	} cases[] = {
		{"no headers", "text\n\n> quote\n", ""},
		{"levels 1, 2, 2, 1", "# A\n## B\n## C\n# D\n",
		 "<ul>\n<li>\n<a href=\"#toc_0\">A</a>\n<ul>\n<li>\n<a href=\"#toc_1\">B</a>\n</li>\n<li>\n"
		 "<a href=\"#toc_2\">C</a>\n</li>\n</ul>\n</li>\n<li>\n<a href=\"#toc_3\">D</a>\n</li>\n</ul>\n"},
		{"a lone level 3", "### X\n",
		 "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>\n<a href=\"#toc_0\">X</a>\n</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
		{"unescaped text", "# A & B\n", "<ul>\n<li>\n<a href=\"#toc_0\">A & B</a>\n</li>\n</ul>\n"},
		{"emphasis", "# a *b*\n", "<ul>\n<li>\n<a href=\"#toc_0\">a <em>b</em></a>\n</li>\n</ul>\n"},
		{"other blocks give nothing", "para\n\n    code\n\n---\n\n# h\n\ntext\n",
		 "<ul>\n<li>\n<a href=\"#toc_0\">h</a>\n</li>\n</ul>\n"},
		{"a header inside a quote", "> # q\n\n# after\n",
		 "<ul>\n<li>\n<a href=\"#toc_0\">q</a>\n</li>\n<li>\n<a href=\"#toc_1\">after</a>\n</li>\n</ul>\n"},
		{"a header inside a loose item; the item's text stays out", "- a\n\n    ## h\n\n    text\n",
		 "<ul>\n<li>\n<ul>\n<li>\n<a href=\"#toc_0\">h</a>\n</li>\n</ul>\n</li>\n</ul>\n"},
		{"a header inside a tight item; the item's text stays out", "- a\n  - b\n  ---\n",
		 "<ul>\n<li>\n<ul>\n<li>\n<a href=\"#toc_0\">- b</a>\n</li>\n</ul>\n</li>\n</ul>\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(render(c.doc, true), c.toc) << c.name;
		// Checks the expected string itself, so a badly nested expectation fails even when the
		// renderer agrees with it.
		EXPECT_TRUE(well_formed(c.toc)) << c.name;
	}
}

/* Rendered once with each renderer, a document's contents links and header
 * anchors match one for one, in the same order. */
TEST(TocDocument, LinksMatchAnchors)
{
	// The header counts keep the comparison from passing on two empty lists. In the first case,
	// three # headers and two underlined ones make 5.
	const struct {
		const char *name;
		std::string doc;
		size_t headers;
	} cases[] = {
		{"top level", "# A\n\ntext\n\n### B\n\n## C\n\nD\n=\n\nE\n-\n", 5},
		{"quotes", "> # q\n>\n> > ## deeper\n\n# after\n\n> text\n> ### last\n", 4},
		{"loose items", "- a\n\n    # in item\n\n- b\n\n    ## second\n\n# after\n", 3},
		{"tight item with a header under it", "- a\n  - b\n  ---\n- c\n\n# after\n", 2},
		{"nested lists", "- a\n\n    - b\n\n        # deep\n\n    - c\n\n        ## deeper\n\n"
		                  "# top\n\n1. x\n\n    > # quoted in item\n", 4},
		{"header levels going up and down inside containers",
		 "## two\n\n> ###### six\n\n- a\n\n    # one\n\n#### four\n", 4},
		{"a header line inside a raw HTML block is no header", "<div>\n# x\n</div>\n\n# y\n", 1},
	};
	static const std::regex anchor("<h[1-6] id=\"(toc_[0-9]+)\">");
	static const std::regex link("<a href=\"#(toc_[0-9]+)\">");
	for (const auto &c : cases) {
		const std::string html = render(c.doc, false);
		const std::string toc = render(c.doc, true);
		const auto ids = matches(html, anchor);
		const auto targets = matches(toc, link);
		EXPECT_EQ(ids.size(), c.headers) << c.name << "\n" << html;
		// Comparing whole vectors covers number, order and ids at once, so a header counted by
		// only one renderer shows up as a shift or a missing entry.
		EXPECT_EQ(targets, ids) << c.name << "\n" << toc;
		EXPECT_TRUE(well_formed(toc)) << c.name;
	}
}

} // namespace
