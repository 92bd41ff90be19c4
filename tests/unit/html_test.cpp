/*
 * Checks the exact HTML that the renderer's callbacks write, mostly by calling the slots of the
 * callback table directly with hand-made text, and at the end by running small documents through
 * the parser. An html_renderer holds the table, the options record passed to callbacks as their
 * opaque argument, and the output buffer; a test calls a slot and compares the buffer with the
 * expected string. Counters and settings live in the options record, so calls on one html_renderer
 * affect each other, and table-driven tests build a new one for each case. Span callbacks are also
 * checked for their result: 1 when they took the input, 0 when they refused it and left the output
 * alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "html.h"

namespace {

/* A read-only view of s, as the parser hands text to the callbacks. */
buf view(const std::string &s)
{
	// The buffer borrows the bytes of s, so the string must outlive the view and stay unmodified.
	// That is why the tests keep their text in a named std::string before taking a view. The cast
	// only satisfies the non-const data pointer of buf; the callbacks get the view as a const buf.
	return buf{reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), s.size(), 0, 0};
}

/* The HTML renderer's table and record, with an output buffer that may
 * already hold something. */
struct html_renderer {
	ql_callbacks cb;
	// Given to callbacks as the opaque pointer. It carries the flags, the header anchor counter,
	// the link hook and the rel value, so it has to stay alive as long as the callbacks are used.
	html_render_options options;
	// Owned by this struct: created in the constructor and released in the destructor.
	buf *ob;

	// A non-empty before stands for blocks already written, which lets a test see whether a
	// callback puts a separator in front of its own output.
	explicit html_renderer(unsigned int flags = 0, const std::string &before = "")
	{
		// Fills both the table and the record, and resets the counters and the hook. Tests that
		// set link_attr_hook or link_rel must therefore do so after construction, or the values
		// would be overwritten.
		qlhtml_renderer(&cb, &options, flags);
		ob = bufnew(64);
		bufput(ob, before.data(), before.size());
	}
	~html_renderer() { bufrelease(ob); }
	// A copy would share ob and release it a second time.
	html_renderer(const html_renderer &) = delete;
	html_renderer &operator=(const html_renderer &) = delete;

	// Built from pointer and size, because the buffer is not assumed to end in a NUL byte.
	std::string out() const { return std::string(reinterpret_cast<const char *>(ob->data), ob->size); }
};

// The language turns into a class list: runs of white space become one space, white space at the
// ends goes, and each word loses one leading dot. So " .sample  extra .x " gives "sample extra x",
// and "..x" gives ".x". In "a . b" the middle word is emptied but the separators on both sides
// stay, hence the two spaces in "a  b".
TEST(HtmlBlocks, CodeBlock)
{
	const struct {
		const char *name;
		const char *text;
		// Null passes no buffer at all, while "" passes a buffer of size 0. Both must leave out
		// the class attribute.
		const char *lang; /* null: no language */
		std::string html;
	} cases[] = {
		{"language becomes the class", "x < y\n", "demo",
		 "<pre><code class=\"demo\">x &lt; y\n</code></pre>\n"},
		{"words, dots and white space", "x\n", " .sample  extra .x ",
		 "<pre><code class=\"sample extra x\">x\n</code></pre>\n"},
		{"tabs and line feeds separate words", "", "a\tb\nc\r\x0b\x0c" "d",
		 "<pre><code class=\"a b c d\"></code></pre>\n"},
		{"a lone dot keeps only its space", "", "a . b", "<pre><code class=\"a  b\"></code></pre>\n"},
		{"language is escaped", "", "a/b", "<pre><code class=\"a&#47;b\"></code></pre>\n"},
		{"only the first dot goes", "", "..x", "<pre><code class=\".x\"></code></pre>\n"},
		{"empty language", "x\n", "", "<pre><code>x\n</code></pre>\n"},
		{"no language", "x\n", nullptr, "<pre><code>x\n</code></pre>\n"},
	};
	for (const auto &c : cases) {
		html_renderer r;
		std::string text = c.text;
		buf t = view(text);
		std::string lang = c.lang ? c.lang : "";
		buf l = view(lang);
		r.cb.blockcode(r.ob, &t, c.lang ? &l : nullptr, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
	// Absent text and language still give a complete, empty element.
	html_renderer r;
	r.cb.blockcode(r.ob, nullptr, nullptr, &r.options);
	EXPECT_EQ(r.out(), "<pre><code></code></pre>\n");
}

/* Every block but list items, rows and cells is set off from what the
 * output already holds by one line feed. */
TEST(HtmlBlocks, SeparateFromEarlierOutput)
{
	std::string text = "a";
	buf t = view(text);
	const struct {
		const char *name;
		// The callbacks differ in their parameters, so a captureless lambda adapts each to this
		// one signature. Such lambdas convert to plain function pointers.
		void (*render)(html_renderer &, const buf *);
		std::string alone;
		// True when the callback writes a line feed first if the output already holds something.
		bool separated;
	} cases[] = {
		{"blockcode", [](html_renderer &r, const buf *t) { r.cb.blockcode(r.ob, t, nullptr, &r.options); },
		 "<pre><code>a</code></pre>\n", true},
		{"blockquote", [](html_renderer &r, const buf *t) { r.cb.blockquote(r.ob, t, &r.options); },
		 "<blockquote>\na</blockquote>\n", true},
		{"raw_block", [](html_renderer &r, const buf *t) { r.cb.raw_block(r.ob, t, &r.options); }, "a\n", true},
		{"header", [](html_renderer &r, const buf *t) { r.cb.header(r.ob, t, 2, &r.options); }, "<h2>a</h2>\n",
		 true},
		{"hrule", [](html_renderer &r, const buf *) { r.cb.hrule(r.ob, &r.options); }, "<hr>\n", true},
		{"unordered list", [](html_renderer &r, const buf *t) { r.cb.list(r.ob, t, 0, &r.options); },
		 "<ul>\na</ul>\n", true},
		{"ordered list", [](html_renderer &r, const buf *t) {
			 // The block flag is set as well, to show that it does not alter the list's own tags.
			 r.cb.list(r.ob, t, LIST_FLAG_ORDERED | LIST_FLAG_BLOCK, &r.options);
		 },
		 "<ol>\na</ol>\n", true},
		{"paragraph", [](html_renderer &r, const buf *t) { r.cb.paragraph(r.ob, t, &r.options); },
		 "<p>a</p>\n", true},
		{"table", [](html_renderer &r, const buf *t) { r.cb.table(r.ob, t, t, &r.options); },
		 "<table><thead>\na</thead><tbody>\na</tbody></table>\n", true},
		{"listitem", [](html_renderer &r, const buf *t) { r.cb.listitem(r.ob, t, 0, &r.options); },
		 "<li>a</li>\n", false},
		{"tablerow", [](html_renderer &r, const buf *t) { r.cb.tablerow(r.ob, t, &r.options); },
		 "<tr>\na</tr>\n", false},
		{"tablecell", [](html_renderer &r, const buf *t) { r.cb.tablecell(r.ob, t, 0, &r.options); },
		 "<td>a</td>\n", false},
	};
	for (const auto &c : cases) {
		html_renderer first;
		c.render(first, &t);
		EXPECT_EQ(first.out(), c.alone) << c.name;
		// With "x" already written, hrule must give "x\n<hr>\n", while tablecell must give
		// "x<td>a</td>\n" with nothing in between.
		html_renderer later(0, "x");
		c.render(later, &t);
		EXPECT_EQ(later.out(), (c.separated ? "x\n" : "x") + c.alone) << c.name;
	}
}

// The calls share one output, so the blank lines in the expected text come from the separators.
// The quote ends in a line feed and the header adds another, as do the list and the table. The
// list item, row and cell add none and follow directly.
TEST(HtmlBlocks, AbsentTextIsNothing)
{
	html_renderer r;
	r.cb.blockquote(r.ob, nullptr, &r.options);
	r.cb.header(r.ob, nullptr, 1, &r.options);
	r.cb.list(r.ob, nullptr, 0, &r.options);
	r.cb.listitem(r.ob, nullptr, 0, &r.options);
	r.cb.table(r.ob, nullptr, nullptr, &r.options);
	r.cb.tablerow(r.ob, nullptr, &r.options);
	r.cb.tablecell(r.ob, nullptr, CELL_HEADER, &r.options);
	EXPECT_EQ(r.out(), "<blockquote>\n</blockquote>\n\n<h1></h1>\n\n<ul>\n</ul>\n<li></li>\n\n"
	                   "<table><thead>\n</thead><tbody>\n</tbody></table>\n<tr>\n</tr>\n<th></th>\n");
}

// Line feeds at both ends are trimmed, those inside are kept, and a single line feed is added at
// the end. When nothing remains after trimming, the separator is left out too: "p" followed by
// "\n\n" stays "p". An empty paragraph behaves differently, see the Paragraph test.
TEST(HtmlBlocks, RawBlock)
{
	const struct {
		const char *before;
		const char *text;
		const char *html;
	} cases[] = {
		{"", "\n\n<div>x</div>\n\n", "<div>x</div>\n"},
		{"", "<div>\n\nx</div>", "<div>\n\nx</div>\n"},
		{"", "\n\n", ""},
		{"p", "\n\n", "p"},
		{"p", "", "p"},
		{"p", "<hr>", "p\n<hr>\n"},
	};
	for (const auto &c : cases) {
		html_renderer r(0, c.before);
		std::string text = c.text;
		buf t = view(text);
		r.cb.raw_block(r.ob, &t, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.text;
	}
	html_renderer r(0, "p");
	// Null text counts as empty text: not even a separator is written.
	r.cb.raw_block(r.ob, nullptr, &r.options);
	EXPECT_EQ(r.out(), "p");
}

TEST(HtmlBlocks, HeaderAnchorsUnderToc)
{
	std::string a = "A", b = "B";
	buf ta = view(a), tb = view(b);

	html_renderer toc(HTML_FLAG_TOC);
	// Both headers go through the same record, because the number in the id comes from its
	// counter: the first gets toc_0, the second toc_1.
	toc.cb.header(toc.ob, &ta, 1, &toc.options);
	toc.cb.header(toc.ob, &tb, 2, &toc.options);
	EXPECT_EQ(toc.out(), "<h1 id=\"toc_0\">A</h1>\n\n<h2 id=\"toc_1\">B</h2>\n");
	// The counter holds the number the next header would get, which is also how many were written.
	EXPECT_EQ(toc.options.toc_anchor_count, 2);
	// Headers written by this renderer leave the level untouched, even though the second one is
	// deeper than the first.
	EXPECT_EQ(toc.options.toc_level, 0);

	/* Without the flag nothing is counted. */
	html_renderer plain;
	plain.cb.header(plain.ob, &ta, 6, &plain.options);
	EXPECT_EQ(plain.out(), "<h6>A</h6>\n");
	EXPECT_EQ(plain.options.toc_anchor_count, 0);
}

TEST(HtmlBlocks, Hrule)
{
	html_renderer html;
	html.cb.hrule(html.ob, &html.options);
	EXPECT_EQ(html.out(), "<hr>\n");
	html_renderer x(HTML_FLAG_XHTML);
	x.cb.hrule(x.ob, &x.options);
	EXPECT_EQ(x.out(), "<hr/>\n");
}

// Trimming stops at the first byte from the end that is not a line feed. So "a \n" keeps its
// space, "a\nb\n" keeps the inner line feed, and text of line feeds alone gives an empty item.
TEST(HtmlBlocks, ListItemDropsTrailingLineFeeds)
{
	const struct {
		const char *text;
		const char *html;
	} cases[] = {
		{"a\n\n", "<li>a</li>\n"},
		{"a\nb\n", "<li>a\nb</li>\n"},
		{"\n\n", "<li></li>\n"},
		{"<p>a</p>\n", "<li><p>a</p></li>\n"},
		{"a \n", "<li>a </li>\n"},
	};
	for (const auto &c : cases) {
		html_renderer r;
		std::string text = c.text;
		buf t = view(text);
		r.cb.listitem(r.ob, &t, LIST_FLAG_BLOCK, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.text;
	}
}

// White space is trimmed at the start only. Without hard wrap, line feeds pass through, including
// the last one. With hard wrap each inner line feed becomes a break and the last one is dropped:
// "a\n\nb\n" turns into "a", two breaks and "b".
TEST(HtmlBlocks, Paragraph)
{
	const struct {
		const char *name;
		unsigned int flags;
		const char *before;
		// The literal "\xA0" is split from the "a" after it because a hex escape takes in as many
		// hex digits as follow, and "a" is one of them.
		const char *text;
		// For text that is empty or all white space no tags are written, yet the separator is: "x"
		// becomes "x\n". On an empty output there is nothing to separate, so it stays empty.
		const char *html;
	} cases[] = {
		{"plain", 0, "", "  line one\nline two\n", "<p>line one\nline two\n</p>\n"},
		{"hard wrap", HTML_FLAG_HARD_WRAP, "", "  line one\nline two\n", "<p>line one<br>\nline two</p>\n"},
		{"hard wrap, XHTML", HTML_FLAG_HARD_WRAP | HTML_FLAG_XHTML, "", "a\nb", "<p>a<br/>\nb</p>\n"},
		{"hard wrap, consecutive line feeds", HTML_FLAG_HARD_WRAP, "", "a\n\nb\n", "<p>a<br>\n<br>\nb</p>\n"},
		{"leading white space of every kind", 0, "", " \t\n\x0b\x0c\ra", "<p>a</p>\n"},
		{"bytes above 0x7F are not white space", 0, "", "\xA0" "a", "<p>\xA0" "a</p>\n"},
		{"empty text on earlier output", 0, "x", "", "x\n"},
		{"all white space", 0, "x", " \n\t", "x\n"},
		{"empty text on an empty output", 0, "", "", ""},
		{"after another block", 0, "x", "a", "x\n<p>a</p>\n"},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags, c.before);
		std::string text = c.text;
		buf t = view(text);
		r.cb.paragraph(r.ob, &t, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
	html_renderer r(0, "x");
	r.cb.paragraph(r.ob, nullptr, &r.options);
	EXPECT_EQ(r.out(), "x\n");
}

/* A line feed that ends a break already written by the line-break callback
 * is not turned into a second break. */
TEST(HtmlBlocks, HardWrapKeepsExplicitBreaksSingle)
{
	// What counts as an existing break is the tag this renderer itself would write under its
	// flags, so with XHTML set "<br>" is plain text and gains a "<br/>". Only the line feed
	// straight after the tag is spared: in "x<br>\n\ny" the first belongs to the break, and the
	// second makes a new one.
	const struct {
		const char *name;
		unsigned int flags;
		const char *text;
		const char *html;
	} cases[] = {
		{"explicit break", HTML_FLAG_HARD_WRAP, "x<br>\ny", "<p>x<br>\ny</p>\n"},
		{"explicit break, XHTML", HTML_FLAG_HARD_WRAP | HTML_FLAG_XHTML, "x<br/>\ny", "<p>x<br/>\ny</p>\n"},
		{"a break of the other style is text", HTML_FLAG_HARD_WRAP | HTML_FLAG_XHTML, "x<br>\ny",
		 "<p>x<br><br/>\ny</p>\n"},
		{"blank line after a break", HTML_FLAG_HARD_WRAP, "x<br>\n\ny", "<p>x<br>\n<br>\ny</p>\n"},
		{"break at the very start", HTML_FLAG_HARD_WRAP, "<br>\ny", "<p><br>\ny</p>\n"},
		{"break at the end", HTML_FLAG_HARD_WRAP, "x<br>\n", "<p>x<br></p>\n"},
		{"without hard wrap nothing changes", 0, "x<br>\ny\n", "<p>x<br>\ny\n</p>\n"},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		std::string text = c.text;
		buf t = view(text);
		r.cb.paragraph(r.ob, &t, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
}

TEST(HtmlBlocks, TableCells)
{
	const struct {
		// The header flag picks th or td and the alignment flags pick the attribute, independently
		// of each other. The last case adds 8 to a left-aligned header cell and must give the same
		// HTML as without it.
		int flags;
		const char *html;
	} cases[] = {
		{0, "<td>c</td>\n"},
		{CELL_ALIGN_LEFT, "<td align=\"left\">c</td>\n"},
		{CELL_ALIGN_RIGHT, "<td align=\"right\">c</td>\n"},
		{CELL_ALIGN_CENTER, "<td align=\"center\">c</td>\n"},
		{CELL_HEADER, "<th>c</th>\n"},
		{CELL_HEADER | CELL_ALIGN_CENTER, "<th align=\"center\">c</th>\n"},
		{CELL_HEADER | CELL_ALIGN_LEFT | 8, "<th align=\"left\">c</th>\n"},
	};
	std::string text = "c";
	buf t = view(text);
	for (const auto &c : cases) {
		html_renderer r;
		r.cb.tablecell(r.ob, &t, c.flags, &r.options);
		EXPECT_EQ(r.out(), c.html) << c.flags;
	}
}

// A match needs "<", at most one "/", the name in the same letter case, then white space or ">",
// and a ">" somewhere in the data. So "<styles>" fails on the byte after the name, "<style" lacks
// the ">", and "<img/>" fails because "/" does not end a name. Text after the tag does not matter.
TEST(HtmlRenderer, IsTag)
{
	const struct {
		std::string data;
		const char *name;
		int result;
	} cases[] = {
		{"<style>", "style", HTML_TAG_OPEN},
		{"</style >", "style", HTML_TAG_CLOSE},
		{"<styles>", "style", HTML_TAG_NONE},
		{"<style", "style", HTML_TAG_NONE},
		{"<p", "p", HTML_TAG_NONE},
		{"<p>", "p", HTML_TAG_OPEN},
		{"<a href=\"x\">", "a", HTML_TAG_OPEN},
		{"</a>", "a", HTML_TAG_CLOSE},
		{"<abbr>", "a", HTML_TAG_NONE},
		{"<A>", "a", HTML_TAG_NONE},
		{"<img/>", "img", HTML_TAG_NONE},
		{"<img\tsrc>", "img", HTML_TAG_OPEN},
		{"<img\nsrc>", "img", HTML_TAG_OPEN},
		{"<pre\r>", "pre", HTML_TAG_OPEN},
		{"x<a>", "a", HTML_TAG_NONE},
		{"</a", "a", HTML_TAG_NONE},
		{"<//a>", "a", HTML_TAG_NONE},
		{"<a>trailing", "a", HTML_TAG_OPEN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(qlhtml_is_tag(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), c.name),
		          c.result)
		    << c.data << " / " << c.name;
}

/* ---- span callbacks ---- */

TEST(HtmlSpans, Wrappers)
{
	using wrapper = int (*)(buf *, const buf *, void *);
	// Only lends its function pointers to the table below. The calls themselves write to the
	// renderer made for each case.
	html_renderer r;
	const struct {
		const char *name;
		wrapper fn;
		const char *html;
	} cases[] = {
		{"double_emphasis", r.cb.double_emphasis, "<strong>x</strong>"},
		{"emphasis", r.cb.emphasis, "<em>x</em>"},
		{"triple_emphasis", r.cb.triple_emphasis, "<strong><em>x</em></strong>"},
		{"strikethrough", r.cb.strikethrough, "<del>x</del>"},
		{"superscript", r.cb.superscript, "<sup>x</sup>"},
	};
	std::string x = "x", empty;
	buf tx = view(x), te = view(empty);
	for (const auto &c : cases) {
		html_renderer out;
		// Empty and absent text are both refused. The accepted call afterwards uses the same
		// buffer, so the final comparison would also reveal anything a refusal had left behind.
		EXPECT_EQ(c.fn(out.ob, &te, &out.options), 0) << c.name;
		EXPECT_EQ(c.fn(out.ob, nullptr, &out.options), 0) << c.name;
		EXPECT_EQ(out.out(), "") << c.name << ": a refusal appends nothing";
		EXPECT_EQ(c.fn(out.ob, &tx, &out.options), 1) << c.name;
		EXPECT_EQ(out.out(), c.html) << c.name;
	}
}

// Both callbacks escape text in the same way, including "/" as a numeric reference; codespan only
// adds the tags around it.
TEST(HtmlSpans, CodeSpanAndText)
{
	const struct {
		const char *text;
		const char *code;
		const char *normal;
	} cases[] = {
		{"<b>", "<code>&lt;b&gt;</code>", "&lt;b&gt;"},
		{"a/b", "<code>a&#47;b</code>", "a&#47;b"},
		{"Tom & Jerry", "<code>Tom &amp; Jerry</code>", "Tom &amp; Jerry"},
		{"", "<code></code>", ""},
	};
	for (const auto &c : cases) {
		std::string text = c.text;
		buf t = view(text);
		html_renderer code;
		EXPECT_EQ(code.cb.codespan(code.ob, &t, &code.options), 1);
		EXPECT_EQ(code.out(), c.code);
		html_renderer normal;
		normal.cb.normal_text(normal.ob, &t, &normal.options);
		EXPECT_EQ(normal.out(), c.normal);
	}
	html_renderer r;
	// Unlike the emphasis callbacks, codespan accepts absent text and writes an empty element.
	EXPECT_EQ(r.cb.codespan(r.ob, nullptr, &r.options), 1);
	r.cb.normal_text(r.ob, nullptr, &r.options);
	EXPECT_EQ(r.out(), "<code></code>");
}

TEST(HtmlSpans, LineBreak)
{
	html_renderer html;
	EXPECT_EQ(html.cb.linebreak(html.ob, &html.options), 1);
	EXPECT_EQ(html.out(), "<br>\n");
	html_renderer x(HTML_FLAG_XHTML);
	EXPECT_EQ(x.cb.linebreak(x.ob, &x.options), 1);
	EXPECT_EQ(x.out(), "<br/>\n");
}

/* A link's parts; null members are absent arguments. */
struct link_case {
	const char *name;
	unsigned int flags;
	const char *link;
	const char *title;
	// Already rendered HTML for a link, which is copied unescaped. The image test uses this member
	// for the alt text, which is escaped.
	const char *content;
	// The expected return value. A result of 0 goes with empty html, since a refusal must append
	// nothing.
	int result;
	const char *html;
};

// Reads only the link, title and content members. The flags take effect through the constructor of
// r, so the caller must pass c.flags there; callers that build a case inline can fill the other
// members with placeholders.
int render_link(html_renderer &r, const link_case &c)
{
	// The strings have to stay in scope until the callback returns, as the views point into them.
	// An absent part gets an empty string here and a null argument below.
	std::string link = c.link ? c.link : "", title = c.title ? c.title : "", content = c.content ? c.content : "";
	buf l = view(link), t = view(title), k = view(content);
	return r.cb.link(r.ob, c.link ? &l : nullptr, c.title ? &t : nullptr, c.content ? &k : nullptr, &r.options);
}

// The two flags judge addresses differently. Under HTML_FLAG_SAFE_LINKS the address must begin
// with an accepted scheme, so "/a" and "" are refused, but an absent address is not checked and
// gives an empty href. Under HTML_FLAG_SAFE_URLS relative and empty addresses pass and only other
// schemes are refused. With both set an address must satisfy both, so "/a" is refused. An empty
// title writes no attribute.
TEST(HtmlSpans, Link)
{
	const link_case cases[] = {
		{"escaped address and title", 0, "/a b", "say \"hi\"", "go", 1,
		 "<a href=\"/a%20b\" title=\"say &quot;hi&quot;\">go</a>"},
		{"absent address", 0, nullptr, nullptr, "go", 1, "<a href=\"\">go</a>"},
		{"absent address is never unsafe", HTML_FLAG_SAFE_LINKS, nullptr, nullptr, "go", 1, "<a href=\"\">go</a>"},
		{"empty title and content", 0, "x", "", "", 1, "<a href=\"x\"></a>"},
		{"content is copied as rendered", 0, "x", nullptr, "<em>a</em> &amp;", 1,
		 "<a href=\"x\"><em>a</em> &amp;</a>"},
		{"unsafe scheme refused", HTML_FLAG_SAFE_LINKS, "javascript:alert(1)", nullptr, "go", 0, ""},
		{"relative address is unsafe", HTML_FLAG_SAFE_LINKS, "/a", nullptr, "go", 0, ""},
		{"empty address is unsafe", HTML_FLAG_SAFE_LINKS, "", nullptr, "go", 0, ""},
		{"safe scheme", HTML_FLAG_SAFE_LINKS, "https://a.b", "t", "go", 1,
		 "<a href=\"https://a.b\" title=\"t\">go</a>"},
		{"unsafe scheme without the flag", 0, "javascript:x", nullptr, "go", 1, "<a href=\"javascript:x\">go</a>"},
		{"relative address under the address policy", HTML_FLAG_SAFE_URLS, "/a", nullptr, "go", 1,
		 "<a href=\"/a\">go</a>"},
		{"empty address under the address policy", HTML_FLAG_SAFE_URLS, "", nullptr, "go", 1, "<a href=\"\">go</a>"},
		{"other scheme under the address policy", HTML_FLAG_SAFE_URLS, "data:x", nullptr, "go", 0, ""},
		{"both flags: each refuses its own", HTML_FLAG_SAFE_URLS | HTML_FLAG_SAFE_LINKS, "/a", nullptr, "go", 0, ""},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		EXPECT_EQ(render_link(r, c), c.result) << c.name;
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
}

// The address is written twice with different escaping: in the href "/" stays and "'" becomes
// "&#x27;", while in the visible text they become "&#47;" and "&#39;". A lower-case "mailto:" is
// left out of the visible text only, so a bare "mailto:" shows nothing. "mail" is shorter than
// that prefix and must be shown whole.
TEST(HtmlSpans, Autolink)
{
	const struct {
		const char *name;
		unsigned int flags;
		const char *link;
		int type;
		int result;
		const char *html;
	} cases[] = {
		{"URL", 0, "http://a.b/?x=1&y", AUTOLINK_NORMAL, 1,
		 "<a href=\"http://a.b/?x=1&amp;y\">http:&#47;&#47;a.b&#47;?x=1&amp;y</a>"},
		{"e-mail", 0, "a'b@c.d", AUTOLINK_EMAIL, 1, "<a href=\"mailto:a&#x27;b@c.d\">a&#39;b@c.d</a>"},
		{"e-mail under safe links", HTML_FLAG_SAFE_LINKS, "a@b.c", AUTOLINK_EMAIL, 1,
		 "<a href=\"mailto:a@b.c\">a@b.c</a>"},
		{"mailto URL shows the bare address", 0, "mailto:a@b.c", AUTOLINK_NORMAL, 1,
		 "<a href=\"mailto:a@b.c\">a@b.c</a>"},
		{"upper-case MAILTO keeps its prefix", 0, "MAILTO:a@b.c", AUTOLINK_NORMAL, 1,
		 "<a href=\"MAILTO:a@b.c\">MAILTO:a@b.c</a>"},
		{"short prefix of mailto is written whole", 0, "mail", AUTOLINK_NORMAL, 1,
		 "<a href=\"mail\">mail</a>"},
		{"bare mailto: has empty visible text", 0, "mailto:", AUTOLINK_NORMAL, 1,
		 "<a href=\"mailto:\"></a>"},
		{"unsafe URL refused", HTML_FLAG_SAFE_LINKS, "mailto:a@b.c", AUTOLINK_NORMAL, 0, ""},
		{"safe URL", HTML_FLAG_SAFE_LINKS, "ftp://a", AUTOLINK_NORMAL, 1, "<a href=\"ftp://a\">ftp:&#47;&#47;a</a>"},
		{"empty address refused", 0, "", AUTOLINK_EMAIL, 0, ""},
		{"mailto URL under the address policy", HTML_FLAG_SAFE_URLS, "mailto:a@b.c", AUTOLINK_NORMAL, 1,
		 "<a href=\"mailto:a@b.c\">a@b.c</a>"},
		{"other scheme under the address policy", HTML_FLAG_SAFE_URLS, "vbscript:x", AUTOLINK_NORMAL, 0, ""},
		{"e-mail under the address policy", HTML_FLAG_SAFE_URLS, "x:y@b.c", AUTOLINK_EMAIL, 1,
		 "<a href=\"mailto:x:y@b.c\">x:y@b.c</a>"},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		std::string link = c.link;
		buf l = view(link);
		EXPECT_EQ(r.cb.autolink(r.ob, &l, c.type, &r.options), c.result) << c.name;
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
	html_renderer r;
	EXPECT_EQ(r.cb.autolink(r.ob, nullptr, AUTOLINK_NORMAL, &r.options), 0);
	EXPECT_EQ(r.out(), "");
}

/* The hook writes inside the start tag, after the last attribute, and sees
 * the address and the record. */
void nofollow_hook(buf *ob, const buf *link, void *opaque)
{
	bufputs(ob, " rel=\"nofollow\"");
	// The link is null when the address is absent, so data-len is then missing from the output.
	// Its value is the size of the address as handed to the callback, before escaping.
	if (link)
		bufprintf(ob, " data-len=\"%zu\"", link->size);
	if (opaque)
		bufputs(ob, " data-opaque=\"1\"");
}

TEST(HtmlSpans, LinkAttributeHook)
{
	html_renderer r;
	r.options.link_attr_hook = nofollow_hook;
	EXPECT_EQ(render_link(r, {"", 0, "x", nullptr, "go", 1, ""}), 1);
	EXPECT_EQ(r.out(), "<a href=\"x\" rel=\"nofollow\" data-len=\"1\" data-opaque=\"1\">go</a>");

	// With no address the hook still runs, after the title, and data-len is left out.
	html_renderer titled;
	titled.options.link_attr_hook = nofollow_hook;
	EXPECT_EQ(render_link(titled, {"", 0, nullptr, "t", "go", 1, ""}), 1);
	EXPECT_EQ(titled.out(), "<a href=\"\" title=\"t\" rel=\"nofollow\" data-opaque=\"1\">go</a>");

	html_renderer autolink;
	autolink.options.link_attr_hook = nofollow_hook;
	std::string address = "a@b.c";
	buf a = view(address);
	EXPECT_EQ(autolink.cb.autolink(autolink.ob, &a, AUTOLINK_EMAIL, &autolink.options), 1);
	EXPECT_EQ(autolink.out(), "<a href=\"mailto:a@b.c\" rel=\"nofollow\" data-len=\"5\" data-opaque=\"1\">a@b.c</a>");

	/* Images do not call it. */
	html_renderer image;
	image.options.link_attr_hook = nofollow_hook;
	std::string src = "p.png";
	buf s = view(src);
	EXPECT_EQ(image.cb.image(image.ob, &s, nullptr, nullptr, &image.options), 1);
	EXPECT_EQ(image.out(), "<img src=\"p.png\" alt=\"\">");
}

// An image always gets an alt attribute, even an empty one, but a title only when there is text
// for it. It needs an address: an empty or absent one is refused, where a link would write an
// empty href. Of the two address flags only HTML_FLAG_SAFE_URLS applies to images.
TEST(HtmlSpans, Image)
{
	const link_case cases[] = {
		{"no title, no alt", 0, "p.png", nullptr, nullptr, 1, "<img src=\"p.png\" alt=\"\">"},
		{"XHTML", HTML_FLAG_XHTML, "p.png", nullptr, nullptr, 1, "<img src=\"p.png\" alt=\"\"/>"},
		{"alt and title escaped", 0, "p.png", "t", "a<b", 1, "<img src=\"p.png\" alt=\"a&lt;b\" title=\"t\">"},
		{"address escaped", 0, "a b\".png", "", "", 1, "<img src=\"a%20b%22.png\" alt=\"\">"},
		{"not subject to safe links", HTML_FLAG_SAFE_LINKS, "javascript:x", nullptr, nullptr, 1,
		 "<img src=\"javascript:x\" alt=\"\">"},
		{"empty address refused", 0, "", "t", "a", 0, ""},
		{"absent address refused", 0, nullptr, "t", "a", 0, ""},
		{"relative address under the address policy", HTML_FLAG_SAFE_URLS, "p.png", nullptr, nullptr, 1,
		 "<img src=\"p.png\" alt=\"\">"},
		{"other scheme under the address policy", HTML_FLAG_SAFE_URLS, "data:image/png,x", nullptr, "a", 0, ""},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		/* content carries the alt text here */
		std::string link = c.link ? c.link : "", title = c.title ? c.title : "", alt = c.content ? c.content : "";
		buf l = view(link), t = view(title), a = view(alt);
		EXPECT_EQ(r.cb.image(r.ob, c.link ? &l : nullptr, c.title ? &t : nullptr, c.content ? &a : nullptr,
		                     &r.options),
		          c.result)
		    << c.name;
		EXPECT_EQ(r.out(), c.html) << c.name;
	}
}

/* The address policy on its own: the scheme is what comes before the first
 * ":" if no "/", "?" or "#" comes first; the bytes are compared as they
 * are, so no byte outside a scheme's letters makes another one pass. */
TEST(HtmlRenderer, IsSafeUrl)
{
	const struct {
		// A std::string rather than a char pointer, since some addresses contain NUL bytes. Those
		// are built with an explicit length, because the constructor without one stops at the
		// first NUL.
		std::string url;
		int safe;
	} cases[] = {
		{"", 1},
		{"page.html", 1},
		{"/a:b", 1},
		{"?q=x:y", 1},
		{"#frag:x", 1},
		{"http:", 1},
		{"HtTpS://x", 1},
		{"FTP:x", 1},
		{"mailto:a@b.c", 1},
		{"javascript:x", 0},
		{"https:x" + std::string(1, '\0'), 1},
		{std::string("java\0script:x", 14), 0},
		{std::string("\0http:x", 7), 0},
		{"http\t:x", 0},
		{" http:x", 0},
		{"\xef\xbd\x88ttp:x", 0},
		{"httpx:y", 0},
		{"htt:y", 0},
		{":x", 0},
		{"mailto", 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(qlhtml_is_safe_url(reinterpret_cast<const uint8_t *>(c.url.data()), c.url.size()), c.safe)
		    << c.url;
	// A null pointer with size 0 is treated like the empty address.
	EXPECT_EQ(qlhtml_is_safe_url(nullptr, 0), 1);
}

TEST(HtmlSpans, RawHtmlSkipFlags)
{
	const struct {
		unsigned int flags;
		const char *tag;
		// True when the tag comes out unchanged, false when nothing is written. Opening and
		// closing tags are dropped alike, and the whole name has to match: "<abbr>" survives the
		// flag that drops "<a ...>".
		bool kept;
	} cases[] = {
		{0, "<img src=\"x\">", true},
		{HTML_FLAG_SKIP_IMAGES, "<img src=\"x\">", false},
		{HTML_FLAG_SKIP_IMAGES, "<img/>", true},
		{HTML_FLAG_SKIP_IMAGES, "<IMG src=\"x\">", true},
		{HTML_FLAG_SKIP_IMAGES, "<a href=\"x\">", true},
		{HTML_FLAG_SKIP_LINKS, "<a href=\"x\">", false},
		{HTML_FLAG_SKIP_LINKS, "</a>", false},
		{HTML_FLAG_SKIP_LINKS, "<abbr>", true},
		{HTML_FLAG_SKIP_STYLE, "<style>", false},
		{HTML_FLAG_SKIP_STYLE, "</style>", false},
		{HTML_FLAG_SKIP_STYLE, "<b>", true},
		{HTML_FLAG_SKIP_HTML, "<b>", false},
		{HTML_FLAG_SKIP_HTML, "<!-- x -->", false},
		{HTML_FLAG_SAFE_LINKS | HTML_FLAG_TOC, "<a href=\"x\">", true},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		std::string tag = c.tag;
		buf t = view(tag);
		// A dropped tag still returns 1. The callback has dealt with it, which differs from the 0
		// by which other span callbacks refuse their input.
		EXPECT_EQ(r.cb.raw_html(r.ob, &t, &r.options), 1) << c.tag;
		EXPECT_EQ(r.out(), c.kept ? c.tag : "") << c.flags << " " << c.tag;
	}
}

/* Escaped raw HTML shows as typed, whatever else would drop it; a block
 * becomes a paragraph, and its slot stays filled under the skip flag. */
TEST(HtmlSpans, EscapedRawHtml)
{
	// The casts give the list one element type; a braced list in a range-based for cannot be
	// deduced from mixed types.
	for (unsigned int flags : {0u, unsigned(HTML_FLAG_SKIP_HTML), unsigned(HTML_FLAG_SKIP_STYLE)}) {
		html_renderer r(flags | HTML_FLAG_ESCAPE_HTML);
		std::string tag = "<style a=\"'\">";
		buf t = view(tag);
		EXPECT_EQ(r.cb.raw_html(r.ob, &t, &r.options), 1);
		EXPECT_EQ(r.out(), "&lt;style a=&quot;&#39;&quot;&gt;") << flags;

		html_renderer block(flags | HTML_FLAG_ESCAPE_HTML, "x");
		// Asserted, not just expected, because the call below would go through a null pointer.
		// HTML_FLAG_SKIP_HTML alone empties this slot.
		ASSERT_NE(block.cb.raw_block, nullptr) << flags;
		std::string text = "\n<div>\n& b\n</div>\n\n";
		buf b = view(text);
		block.cb.raw_block(block.ob, &b, &block.options);
		// The outer line feeds are trimmed and the inner ones kept, as for a raw block that is not
		// escaped, and the usual separator follows the "x".
		EXPECT_EQ(block.out(), "x\n<p>&lt;div&gt;\n&amp; b\n&lt;&#47;div&gt;</p>\n") << flags;
	}
}

/* The rel value follows href and title, escaped, before the hook's
 * attributes, in every link but no image. */
TEST(HtmlSpans, LinkRel)
{
	const std::string rel = "nofollow \"ugc\"";
	const auto with_rel = [&rel](html_renderer &r) {
		// The record keeps a pointer into rel, so the string has to outlive the renders. The size
		// is stored separately, so no terminating NUL is needed.
		r.options.link_rel = reinterpret_cast<const uint8_t *>(rel.data());
		r.options.link_rel_size = rel.size();
	};
	html_renderer link;
	with_rel(link);
	link.options.link_attr_hook = nofollow_hook;
	EXPECT_EQ(render_link(link, {"", 0, "x", "t", "go", 1, ""}), 1);
	// The hook writes a rel attribute of its own here. Both appear, which shows the order and that
	// the renderer does not merge what the hook adds.
	EXPECT_EQ(link.out(),
	          "<a href=\"x\" title=\"t\" rel=\"nofollow &quot;ugc&quot;\" rel=\"nofollow\" data-len=\"1\" "
	          "data-opaque=\"1\">go</a>");

	html_renderer autolink;
	with_rel(autolink);
	std::string address = "http://a";
	buf a = view(address);
	EXPECT_EQ(autolink.cb.autolink(autolink.ob, &a, AUTOLINK_NORMAL, &autolink.options), 1);
	EXPECT_EQ(autolink.out(), "<a href=\"http://a\" rel=\"nofollow &quot;ugc&quot;\">http:&#47;&#47;a</a>");

	html_renderer image;
	with_rel(image);
	std::string src = "p.png";
	buf s = view(src);
	EXPECT_EQ(image.cb.image(image.ob, &s, nullptr, nullptr, &image.options), 1);
	EXPECT_EQ(image.out(), "<img src=\"p.png\" alt=\"\">");
}

// Returns the input itself when the function reports no change, so the table below can simply
// repeat the text for input that must stay as it is.
std::string isolated(const std::string &html, int mode)
{
	buf *ob = bufnew(64);
	const int changed = qlhtml_isolate_bidi(ob, reinterpret_cast<const uint8_t *>(html.data()), html.size(), mode);
	std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	/* Unchanged HTML is not copied; a control removed from nothing else
	 * leaves nothing. */
	EXPECT_TRUE(changed || out.empty()) << html;
	return changed ? out : html;
}

/* Every control, typed or as a numeric reference, is isolated between
 * tags and removed inside them; neighbours of the ranges stay. */
TEST(HtmlRenderer, IsolateBidi)
{
	const struct {
		// The input, then the result of each mode. References are recognised in decimal or hex,
		// with leading zeros and without the semicolon, and come out in one form: 8238 is 0x202E,
		// so "&#8238;" becomes "&#x202E;". "&#x202EA;" is a different number and stays. Inside the
		// title attribute a control is removed in both modes, since an element cannot stand there.
		// The two-byte input is a sequence cut short and must be left alone.
		const char *html, *isolated, *removed;
	} cases[] = {
		{"a\u202a\u202e\u2066\u2069b", "a<bdi>&#x202A;</bdi><bdi>&#x202E;</bdi><bdi>&#x2066;</bdi><bdi>&#x2069;</bdi>b", "ab"},
		{"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
		{"&#x202e;&#X202E&#8238;&#0008294;x", "<bdi>&#x202E;</bdi><bdi>&#x202E;</bdi><bdi>&#x202E;</bdi><bdi>&#x2066;</bdi>x", "x"},
		{"&#x202EA; &#8238 ;&#; &#x; &amp;", "&#x202EA; <bdi>&#x202E;</bdi> ;&#; &#x; &amp;", "&#x202EA;  ;&#; &#x; &amp;"},
		{"<a title=\"\u202e&#x202e;\">\u202e</a>", "<a title=\"\"><bdi>&#x202E;</bdi></a>", "<a title=\"\"></a>"},
		{"\xe2\x80", "\xe2\x80", "\xe2\x80"},
		{"0123456789abcdef\u202e0123456789abcdef", "0123456789abcdef<bdi>&#x202E;</bdi>0123456789abcdef",
		 "0123456789abcdef0123456789abcdef"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(isolated(c.html, HTML_BIDI_ISOLATE), c.isolated) << c.html;
		EXPECT_EQ(isolated(c.html, HTML_BIDI_REMOVE), c.removed) << c.html;
	}
}

/* The slots of the table that the constructor fills, by flag. */
TEST(HtmlRenderer, ConstructorSlots)
{
	html_renderer full;
	// The table built without flags is the baseline: the expected tables below are copies of it
	// with single slots emptied.
	const ql_callbacks &d = full.cb;
	EXPECT_TRUE(d.blockcode && d.blockquote && d.raw_block && d.header && d.hrule && d.list && d.listitem &&
	            d.paragraph && d.table && d.tablerow && d.tablecell);
	EXPECT_TRUE(d.autolink && d.codespan && d.double_emphasis && d.emphasis && d.image && d.linebreak && d.link &&
	            d.raw_html && d.triple_emphasis && d.strikethrough && d.superscript && d.normal_text);
	EXPECT_FALSE(d.entity || d.doc_header || d.doc_footer);

	const struct {
		unsigned int flags;
		// Made by a lambda called on the spot, which copies the baseline and clears the slots the
		// flag should leave out. Skipping links clears both link and autolink. Skipping HTML
		// clears raw_block unless escaping is also set, because the slot is then needed to write
		// the escaped text.
		ql_callbacks expected;
	} cases[] = {
		{HTML_FLAG_SKIP_LINKS, [&] { ql_callbacks e = d; e.link = nullptr; e.autolink = nullptr; return e; }()},
		{HTML_FLAG_SKIP_IMAGES, [&] { ql_callbacks e = d; e.image = nullptr; return e; }()},
		{HTML_FLAG_SKIP_HTML, [&] { ql_callbacks e = d; e.raw_block = nullptr; return e; }()},
		{HTML_FLAG_SKIP_HTML | HTML_FLAG_ESCAPE_HTML, d},
		{HTML_FLAG_SKIP_STYLE | HTML_FLAG_SAFE_LINKS | HTML_FLAG_TOC | HTML_FLAG_HARD_WRAP | HTML_FLAG_XHTML, d},
	};
	for (const auto &c : cases) {
		html_renderer r(c.flags);
		// Compares the whole table, so a slot changed by mistake shows up as well as the ones the
		// flag is meant to clear.
		EXPECT_EQ(std::memcmp(&r.cb, &c.expected, sizeof r.cb), 0) << c.flags;
		EXPECT_EQ(r.options.flags, c.flags);
		EXPECT_EQ(r.options.toc_anchor_count, 0);
		EXPECT_EQ(r.options.toc_level, 0);
		EXPECT_EQ(r.options.link_attr_hook, nullptr);
	}
}

/* ---- through the parser ---- */

std::string render(const std::string &doc, unsigned int flags)
{
	html_renderer r(flags);
	// No extensions and a nesting limit of 16. The parser is given pointers to the table and
	// record inside r, so r has to outlive it.
	ql_markdown *md = ql_markdown_new(0, 16, &r.cb, &r.options);
	ql_markdown_render(r.ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	ql_markdown_free(md);
	return r.out();
}

/* Under hard wrap a line ending in two spaces gives one break, as a plain
 * line end does; without it only the two spaces make a break. */
TEST(HtmlDocument, HardWrapBreaks)
{
	// In "x  \ny" the line-break callback writes the tag and its line feed first, and the
	// paragraph callback then meets that line feed under hard wrap. The result must have one
	// break, which ties together the rules tested separately above.
	const struct {
		const char *doc;
		unsigned int flags;
		const char *html;
	} cases[] = {
		{"x  \ny", HTML_FLAG_HARD_WRAP, "<p>x<br>\ny</p>\n"},
		{"x\ny", HTML_FLAG_HARD_WRAP, "<p>x<br>\ny</p>\n"},
		{"x  \ny", HTML_FLAG_HARD_WRAP | HTML_FLAG_XHTML, "<p>x<br/>\ny</p>\n"},
		{"a  \nb\nc  \nd\n", HTML_FLAG_HARD_WRAP, "<p>a<br>\nb<br>\nc<br>\nd</p>\n"},
		{"x  \ny", 0, "<p>x<br>\ny</p>\n"},
		{"x\ny", 0, "<p>x\ny</p>\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(render(c.doc, c.flags), c.html) << c.doc << " / " << c.flags;
}

} // namespace
