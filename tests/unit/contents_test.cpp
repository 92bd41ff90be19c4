/*
 * Checks the contents list made from a document's headers at two levels. The first tests call the
 * renderer's callbacks by hand, with header text already rendered, and look at the counters and
 * the output pointer kept in the options record between calls. The later ones run whole documents
 * through the parser, with the contents renderer or with the HTML renderer, and compare the links
 * of one with the header anchors of the other. Numbering is the shared thread: both renderers must
 * count the same headers in the same order, also inside quotes and list items, or links would lead
 * to the wrong place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "html.h"

namespace {

// The result borrows the string's bytes without copying them, so the string must outlive it and
// stay unchanged; a temporary would leave it dangling. Capacity and growth unit are 0 because the
// buffer is only read, and the cast serves only the type of the data field.
buf view(const std::string &s)
{
	return buf{reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), s.size(), 0, 0};
}

// Copies by length, so a NUL would not cut the result short, and the copy stays valid after the
// buffer is released.
std::string str(const buf *b)
{
	return std::string(reinterpret_cast<const char *>(b->data), b->size);
}

// Drives the contents callbacks without a parser. Neither header() nor finish() calls doc_header,
// so unless a test does so itself the output pointer in the options stays null and entries go to
// the buffer passed in.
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
	// The object owns its output buffer, and a copy would release the same buffer a second time.
	toc_renderer(const toc_renderer &) = delete;
	toc_renderer &operator=(const toc_renderer &) = delete;

	void header(int level, const std::string &text)
	{
		buf t = view(text);
		cb.header(ob, &t, level, &options);
	}
	// The footer has to run before the buffer is read, since it closes the lists and items that
	// the last header left open.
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

	/* Headers, the span callbacks that render their text, and the
	 * document's start and end; links and images are the contents
	 * renderer's own, since an entry is a link already. */
	ql_callbacks html;
	html_render_options html_options;
	// Serves as the reference table: built with no flags, it has all the slots that the contents
	// table is compared with.
	qlhtml_renderer(&html, &html_options, 0);
	const ql_callbacks &t = r.cb;
	EXPECT_TRUE(t.header && t.doc_header && t.doc_footer && t.raw_block);
	EXPECT_NE(t.header, html.header);
	EXPECT_EQ(t.codespan, html.codespan);
	EXPECT_EQ(t.double_emphasis, html.double_emphasis);
	EXPECT_EQ(t.emphasis, html.emphasis);
	EXPECT_EQ(t.triple_emphasis, html.triple_emphasis);
	EXPECT_EQ(t.strikethrough, html.strikethrough);
	EXPECT_EQ(t.superscript, html.superscript);
	EXPECT_EQ(t.raw_html, html.raw_html);
	EXPECT_EQ(t.normal_text, html.normal_text);
	// Without an entity callback an entity reaches the entry as it was written, which the
	// "entities as written" row further down relies on.
	EXPECT_EQ(t.entity, nullptr);
	EXPECT_NE(t.raw_block, html.raw_block);
	EXPECT_TRUE(t.link && t.autolink && t.image);
	EXPECT_FALSE(t.link == html.link || t.autolink == html.autolink || t.image == html.image);
	// With these slots empty the blocks leave no output of their own, yet the parser still goes
	// through quotes and lists, so headers inside them are reported.
	EXPECT_FALSE(t.blockcode || t.blockquote || t.hrule || t.list || t.listitem || t.paragraph ||
	             t.table || t.tablerow || t.tablecell || t.linebreak);
}

/* The skip flags empty the same slots as in the document's renderer, and
 * the record carries the flags for the callbacks that read them. */
TEST(Toc, TableForRenderFlags)
{
	const unsigned int all_skips = HTML_FLAG_SKIP_HTML | HTML_FLAG_SKIP_IMAGES | HTML_FLAG_SKIP_LINKS;
	ql_callbacks t;
	html_render_options options;
	qlhtml_toc_renderer_for(&t, &options, all_skips | HTML_FLAG_XHTML);
	// The contents flag is set by the constructor itself; the caller did not pass it.
	EXPECT_EQ(options.flags, all_skips | HTML_FLAG_XHTML | HTML_FLAG_TOC);
	EXPECT_FALSE(t.raw_block || t.image || t.link || t.autolink);
	// Raw inline HTML keeps its callback even when HTML is skipped: the callback reads the flags
	// in the record and drops the tags itself.
	EXPECT_TRUE(t.header && t.raw_html && t.normal_text);
}

TEST(Toc, HeaderSequences)
{
	// Each level has a list of its own, and skipped levels get items without a link: a lone level
	// 3 opens three lists. A following level 1 header closes the two inner ones and becomes the
	// second item of the outermost. The text is copied as it comes, because escaping is done
	// before the header callback is reached.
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
		// A new renderer for each case starts the numbering at toc_0 again.
		toc_renderer r;
		for (const auto &h : c.headers)
			r.header(h.first, h.second);
		EXPECT_EQ(r.finish(), c.toc) << c.name;
		// The footer brings the level back to 0 but leaves the count, which by then equals the
		// number of headers.
		EXPECT_EQ(r.options.toc_level, 0) << c.name;
		EXPECT_EQ(r.options.toc_anchor_count, static_cast<int>(c.headers.size())) << c.name;
	}
}

TEST(Toc, AbsentHeaderText)
{
	toc_renderer r;
	// A header without text still makes an entry and takes a number; skipping it would shift all
	// later links against their anchors.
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
	EXPECT_EQ(r.options.toc_output, r.ob);
	buf *scratch = bufnew(64);
	// The strings need names because the views made from them on the next line only point into
	// them.
	std::string q = "q", after = "after";
	buf tq = view(q), ta = view(after);
	r.cb.header(scratch, &tq, 1, &r.options);
	r.cb.header(r.ob, &ta, 1, &r.options);
	EXPECT_EQ(scratch->size, 0u);
	EXPECT_EQ(r.finish(), "<ul>\n<li>\n<a href=\"#toc_0\">q</a>\n</li>\n<li>\n<a href=\"#toc_1\">after</a>\n</li>\n</ul>\n");
	// The footer clears the pointer, so the record does not keep the address of a buffer that its
	// owner may release.
	EXPECT_EQ(r.options.toc_output, nullptr);
	bufrelease(scratch);
}

/* A record reused without the constructor goes on numbering, with its
 * lists closed. */
TEST(Toc, ReusedRecordContinuesNumbering)
{
	toc_renderer r;
	r.cb.doc_header(r.ob, &r.options);
	// Level 2 leaves two lists open, which finish() must close. Otherwise the level 1 header of
	// the next document would write their closing tags into the second buffer. This header takes
	// toc_0, so the next one is toc_1.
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

std::string render(const std::string &doc, bool contents, unsigned int extensions = 0, unsigned int flags = 0)
{
	// The two renderers are set up to be comparable: the HTML one is given the contents flag so
	// that its headers carry the anchors, and the contents one adds that flag by itself. The
	// options are new in each call, so numbering starts at 0.
	ql_callbacks cb;
	html_render_options options;
	if (contents)
		qlhtml_toc_renderer_for(&cb, &options, flags);
	else
		qlhtml_renderer(&cb, &options, flags | HTML_FLAG_TOC);
	ql_markdown *md = ql_markdown_new(extensions, 16, &cb, &options);
	buf *ob = bufnew(64);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	std::string out = str(ob);
	bufrelease(ob);
	ql_markdown_free(md);
	return out;
}

// Returns the first group of each match in text order, so the expression must have one. A
// default-made iterator marks the end.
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
	// The word boundary keeps longer names, such as "abbr", from passing for "a". Tags other than
	// these three, such as emphasis inside an entry, are ignored.
	static const std::regex tag("<(/?)(ul|li|a)\\b[^>]*>");
	std::vector<std::string> open;
	for (auto it = std::sregex_iterator(toc.begin(), toc.end(), tag); it != std::sregex_iterator(); ++it) {
		const std::string name = (*it)[2];
		if ((*it)[1] == "/") {
			// The empty check comes first because back() must not be called on an empty vector.
			if (open.empty() || open.back() != name)
				return ::testing::AssertionFailure() << "</" << name << "> closes nothing open in:\n" << toc;
			open.pop_back();
			continue;
		}
		const std::string parent = open.empty() ? "" : open.back();
		// Items go only into lists, links only into items, and a list into an item or at the top.
		// A link inside a link is refused, since its parent is "a".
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
	// Each tag here is allowed where it stands; only the final check for open tags refuses the
	// text.
	EXPECT_FALSE(well_formed("<ul>\n<li>\n<a href=\"#toc_0\">x</a>\n"));
	EXPECT_FALSE(well_formed("<li>\n</li>\n"));
	// Items without a link are accepted, because skipped levels produce them.
	EXPECT_TRUE(well_formed("<ul>\n<li>\n<ul>\n<li>\n</li>\n</ul>\n</li>\n</ul>\n"));
}

TEST(TocDocument, ResultsOfTheContentsRenderer)
{
	// In the tight item the line "- b" stands over "---" and so is a level 2 header, dash
	// included; its entry sits in a level 1 item without a link. "A & B" comes out escaped here,
	// unlike in the callback tests, because the parser has its text rendered first.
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
		{"text escaped as in the document", "# A & B\n", "<ul>\n<li>\n<a href=\"#toc_0\">A &amp; B</a>\n</li>\n</ul>\n"},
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
		// Checks the expected text, not the output, so a slip in the table itself is caught as
		// well.
		EXPECT_TRUE(well_formed(c.toc)) << c.name;
	}
}

/* An entry reads as its header does in the document: text escaped the same
 * way, entities and code as written there, emphasis kept, but links and
 * images reduced to their text, so that no link sits inside the entry's.
 * Raw HTML and refused addresses follow the document's flags. */
TEST(TocDocument, EntriesShowTheHeaderAsTheDocumentDoes)
{
	// Skipping HTML drops the tags but not what stands between them, so the script row keeps
	// "x()". Slashes are escaped in visible text, which is why addresses show "&#47;".
	const struct {
		const char *name;
		std::string header;
		unsigned int flags;
		std::string entry;
	} cases[] = {
		{"markup bytes", "a < b > \"c\" 'd' e/f", 0, "a &lt; b &gt; &quot;c&quot; &#39;d&#39; e&#47;f"},
		{"entities as written, a stray & escaped", "&amp; &copy; & x", 0, "&amp; &copy; &amp; x"},
		{"code span and emphasis", "`<i>` *a* **b** ***c***", 0,
		 "<code>&lt;i&gt;</code> <em>a</em> <strong>b</strong> <strong><em>c</em></strong>"},
		{"a link becomes its text", "[go *here*](http://a.b \"t\") now", 0, "go <em>here</em> now"},
		{"a link inside a link stays text", "[a [b](c) d](e)", 0, "a [b](c) d"},
		{"an image becomes its alt text", "![a <b> \"c\"](p.png) x", 0, "a &lt;b&gt; &quot;c&quot; x"},
		{"autolinks become their visible text", "<http://a.b/c> <mailto:m@x.org> <m@y.org>", 0,
		 "http:&#47;&#47;a.b&#47;c m@x.org m@y.org"},
		{"raw HTML kept as in the document", "a <b onclick=\"x\">c</b>", 0, "a <b onclick=\"x\">c</b>"},
		{"raw HTML dropped when the document drops it", "a <script>x()</script> <img src=x onerror=y>",
		 HTML_FLAG_SKIP_HTML, "a x() "},
		{"only the skipped tags dropped", "<a href=\"x\">y</a> <i>z</i>", HTML_FLAG_SKIP_LINKS, "y <i>z</i>"},
		{"a link refused by the document stays text", "[x](javascript:alert(1))", HTML_FLAG_SAFE_URLS,
		 "[x](javascript:alert(1))"},
		{"an image refused by the document stays text, less its \"!\"", "![x](data:text/html,y)",
		 HTML_FLAG_SAFE_URLS, "[x](data:text&#47;html,y)"},
		{"a skipped image stays text", "![x](p.png)", HTML_FLAG_SKIP_IMAGES, "![x](p.png)"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(render("# " + c.header + "\n", true, 0, c.flags), "<ul>\n<li>\n<a href=\"#toc_0\">" + c.entry + "</a>\n</li>\n</ul>\n")
			<< c.name;
	}
}

/* Rendered once with each renderer, a document's contents links and header
 * anchors match one for one, in the same order. */
TEST(TocDocument, LinksMatchAnchors)
{
	// The header count is given separately because comparing links with anchors alone would also
	// pass if both renderers missed the same header.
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
	// Leaves the "#" outside the group, so links and anchors both yield names such as "toc_0" and
	// can be compared directly.
	static const std::regex link("<a href=\"#(toc_[0-9]+)\">");
	for (const auto &c : cases) {
		const std::string html = render(c.doc, false);
		const std::string toc = render(c.doc, true);
		const auto ids = matches(html, anchor);
		const auto targets = matches(toc, link);
		EXPECT_EQ(ids.size(), c.headers) << c.name << "\n" << html;
		EXPECT_EQ(targets, ids) << c.name << "\n" << toc;
		EXPECT_TRUE(well_formed(toc)) << c.name;
	}
}

} // namespace
