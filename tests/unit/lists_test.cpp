/* Lists, raw HTML blocks and pipe tables, seen through the callbacks they
 * report (the trace renderer) and through the exported block-tag lookup. */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>

#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::repeat;
using support::trace_case;

/* ---- block-tag lookup ---- */

TEST(FindBlockTag, EveryNameInEitherCase)
{
	const char *const names[] = {
		"p", "dl", "div", "math", "table", "ul", "del", "form", "blockquote", "figure", "ol", "fieldset",
		"h1", "h2", "h3", "h4", "h5", "h6", "pre", "script", "noscript", "iframe", "ins",
	};
	for (const char *name : names) {
		std::string upper(name);
		for (char &c : upper)
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		const char *lower_hit = find_block_tag(name, static_cast<unsigned>(std::strlen(name)));
		ASSERT_NE(lower_hit, nullptr) << name;
		EXPECT_STREQ(lower_hit, name);
		EXPECT_EQ(find_block_tag(upper.data(), static_cast<unsigned>(upper.size())), lower_hit) << upper;
	}
}

TEST(FindBlockTag, OnlyWholeNamesOfTheTable)
{
	struct {
		const char *str;
		unsigned len;
		const char *expected;
	} const cases[] = {
		{"DIV", 3, "div"},
		{"divx", 3, "div"},         /* only len bytes are read */
		{"Blockquote", 10, "blockquote"},
		{"di", 2, nullptr},
		{"h7", 2, nullptr},
		{"h0", 2, nullptr},
		{"dm", 2, nullptr},         /* hashes to the slot of "h6" */
		{"span", 4, nullptr},
		{"hr", 2, nullptr},
		{"p", 0, nullptr},
		{"blockquotes", 11, nullptr},
		{"p\0", 2, nullptr},
		{"\xc4iv", 3, nullptr},
	};
	for (const auto &c : cases) {
		const char *got = find_block_tag(c.str, c.len);
		if (c.expected)
			EXPECT_STREQ(got, c.expected) << c.str << " " << c.len;
		else
			EXPECT_EQ(got, nullptr) << c.str << " " << c.len;
	}
}

/* ---- lists ---- */

TEST(Lists, ItemsMarkersAndLooseness)
{
	const trace_case cases[] = {
		{"a blank makes the later items loose", "- a\n- b\n\n- c\n",
		 "[list 2][item 0]a\n[/item][item 2][p]b[/p][/item][item 2][p]c[/p][/item][/list]"},
		{"the block bit stays for later items", "- a\n\n- b\n",
		 "[list 2][item 2][p]a[/p][/item][item 2][p]b[/p][/item][/list]"},
		{"an indented line after a blank continues the item", "- a\n\n    b\n",
		 "[list 2][item 2][p]a[/p][p]b[/p][/item][/list]"},
		{"a less indented line after a blank ends the list", "- a\n\n  b\n",
		 "[list 8][item 8]a\n[/item][/list][p]  b[/p]"},
		{"lazy continuation", "- a\nb\n", "[list 0][item 0]a\nb\n[/item][/list]"},
		{"lazy quote line", "- a\n> b\n", "[list 0][item 0]a\n> b\n[/item][/list]"},
		{"up to four spaces are removed", "- a\n    b\n  c\n", "[list 0][item 0]a\nb\nc\n[/item][/list]"},
		{"every unordered marker continues the list", "* a\n+ b\n- c\n",
		 "[list 0][item 0]a\n[/item][item 0]b\n[/item][item 0]c\n[/item][/list]"},
		{"ordered list", "1. a\n22. b\n", "[list 1][item 1]a\n[/item][item 1]b\n[/item][/list]"},
		{"spaces after the marker's own space stay", "-   a\n", "[list 0][item 0]  a\n[/item][/list]"},
		{"trailing blank lines do not make an item loose", "- a\n\n\n", "[list 0][item 0]a\n[/item][/list]"},
		{"an empty item", "- \n- b\n", "[list 0][item 0]\n[/item][item 0]b\n[/item][/list]"},
	};
	expect_traces(cases, 0);
}

TEST(Lists, EndOfListAndOtherBlocks)
{
	const trace_case cases[] = {
		{"an unordered marker ends an ordered list", "1. a\n- b\n",
		 "[list 9][item 9]a\n[/item][/list][list 0][item 0]b\n[/item][/list]"},
		{"an ordered marker ends an unordered list", "- a\n1. b\n",
		 "[list 8][item 8]a\n[/item][/list][list 1][item 1]b\n[/item][/list]"},
		{"at any indentation", "1. a\n    - b\n", "[list 9][item 9]a\n[/item][/list][code (null)]- b\n[/code]"},
		{"a setext underline makes the marker header text", "- a\n---\n", "[h2]- a[/h2]"},
		{"a rule directly below is item text", "- a\n***\n", "[list 0][item 0]a\n***\n[/item][/list]"},
		{"a spaced rule directly below is item text", "- a\n* * *\n", "[list 0][item 0]a\n* * *\n[/item][/list]"},
		{"a header directly below is item text", "- a\n# b\n", "[list 0][item 0]a\n# b\n[/item][/list]"},
		{"a header after a blank", "- a\n\n# b\n", "[list 8][item 8]a\n[/item][/list][h1]b[/h1]"},
		{"a rule after a blank", "- a\n\n* * *\n", "[list 8][item 8]a\n[/item][/list][hr]"},
		{"not markers", "1.5 x\n\n-x\n\n1)x\n", "[p]1.5 x[/p][p]-x[/p][p]1)x[/p]"},
		{"a lone dash is an empty header", "-\n", "[h2][/h2]"},
	};
	expect_traces(cases, 0);
}

TEST(Lists, NestedLists)
{
	const trace_case cases[] = {
		{"four spaces", "- a\n    - b\n", "[list 0][item 0]a\n[list 0][item 0]b\n[/item][/list][/item][/list]"},
		{"two spaces", "- a\n  - b\n", "[list 0][item 0]a\n[list 0][item 0]b\n[/item][/list][/item][/list]"},
		{"a less indented marker nests too", "  - a\n- b\n",
		 "[list 0][item 0]a\n[list 0][item 0]b\n[/item][/list][/item][/list]"},
		{"a loose item with an inline sublist", "- a\n\n    - b\n",
		 "[list 2][item 2][p]a[/p][list 0][item 0]b\n[/item][/list][/item][/list]"},
		{"text after the sublist belongs to it", "- a\n  - b\n  c\n- d\n",
		 "[list 0][item 0]a\n[list 0][item 0]b\nc\n[/item][/list][/item][item 0]d\n[/item][/list]"},
		{"the sublist starts at the first nested marker", "- a\n  - b\n  - c\n",
		 "[list 0][item 0]a\n[list 0][item 0]b\n[/item][item 0]c\n[/item][/list][/item][/list]"},
		{"a nested list of the other kind ends the list", "- a\n  1. b\n  2. c\n",
		 "[list 8][item 8]a\n[/item][/list][list 1][item 1]b\n[/item][item 1]c\n[/item][/list]"},
	};
	expect_traces(cases, 0);
}

TEST(Lists, EmptySlotsStillConsumeTheList)
{
	ql_callbacks no_item = trace::callbacks();
	no_item.listitem = nullptr;
	ql_callbacks no_list = trace::callbacks();
	no_list.list = nullptr;
	ql_callbacks no_paragraph = trace::callbacks();
	no_paragraph.paragraph = nullptr;

	EXPECT_EQ(trace::render("- a\n- b\n\npara\n", 0, &no_item), "[list 8][/list][p]para[/p]");
	EXPECT_EQ(trace::render("- a\n\n- b\n\n  para\n", 0, &no_list), "[p]  para[/p]");
	EXPECT_EQ(trace::render("- a\n\n- b\n", 0, &no_paragraph), "[list 2][item 2][/item][item 2][/item][/list]");
}

/* Alternating loose list items and quotes, innermost "core". */
std::string nested_lists_and_quotes(int levels)
{
	std::string doc = "core\n";
	for (int k = levels; k > 0; --k) {
		std::string wrapped = (k % 2) ? "- item\n\n" : "";
		size_t start = 0;
		while (start < doc.size()) {
			const size_t nl = doc.find('\n', start);
			const std::string line = doc.substr(start, nl - start);
			if (k % 2)
				wrapped += line.empty() ? "\n" : "    " + line + "\n";
			else
				wrapped += line.empty() ? ">\n" : "> " + line + "\n";
			start = nl + 1;
		}
		doc = wrapped;
	}
	return doc;
}

TEST(Lists, NestingLimitKeepsTheEnclosingContainers)
{
	const std::string doc = nested_lists_and_quotes(12);
	const std::string open = "[list 2][item 2][p]item[/p][quote]";
	const std::string close = "[/quote][/item][/list]";

	/* A list level holds three buffers and a quote one: the fifth list's
	 * content lies beyond the limit of 16, but the list is reported. */
	EXPECT_EQ(trace::render(doc, 0, nullptr, 16),
	          repeat(open, 4) + "[list 2][item 2][/item][/list]" + repeat(close, 4));
	EXPECT_EQ(trace::render(doc, 0, nullptr, 100), repeat(open, 6) + "[p]core[/p]" + repeat(close, 6));
}

/* ---- raw HTML blocks ---- */

/* Inline tags stay plain text, so a declined block shows as it stands. */
ql_callbacks without_inline_html()
{
	ql_callbacks cb = trace::callbacks();
	cb.raw_html = nullptr;
	return cb;
}

TEST(RawHtmlBlocks, BlockTagElements)
{
	const ql_callbacks cb = without_inline_html();
	const trace_case cases[] = {
		{"closed, then a blank line", "<div>\nhello\n</div>\n\nafter\n",
		 "[html]<div>\nhello\n</div>\n\n[/html][p]after[/p]"},
		{"no blank line after the closing tag", "<div>\nhello\n</div>\nafter\n",
		 "[p]<div>\nhello\n</div>\nafter[/p]"},
		{"case ignored, closing tag inside the line", "<DIV class=\"x\">a</div>\n",
		 "[html]<DIV class=\"x\">a</div>\n[/html]"},
		{"text after the closing tag", "<div>\n</div> x\n", "[p]<div>\n</div> x[/p]"},
		{"never closed", "<div>\nx\n", "[p]<div>\nx[/p]"},
		{"ins", "<ins>\nx\n</ins>\n", "[p]<ins>\nx\n</ins>[/p]"},
		{"del", "<del>\nx\n</del>\n", "[p]<del>\nx\n</del>[/p]"},
		{"p", "<p>\nx\n</p>\n", "[html]<p>\nx\n</p>\n[/html]"},
		{"h2", "<h2>x</h2>\n", "[html]<h2>x</h2>\n[/html]"},
		{"not a block tag", "<span>x</span>\n", "[p]<span>x</span>[/p]"},
		{"nested elements are not counted", "<div>\n<div>\n</div>\n\n</div>\n\nz\n",
		 "[html]<div>\n<div>\n</div>\n\n[/html][p]</div>[/p][p]z[/p]"},
		{"a later closing tag can end the block", "<div>\n</div> x\n</div>\n\nz\n",
		 "[html]<div>\n</div> x\n</div>\n\n[/html][p]z[/p]"},
		{"another closing tag does not", "<div>\n</p>\n\n</div>\n\n",
		 "[html]<div>\n</p>\n\n</div>\n\n[/html]"},
		{"indented opening", " <div>\n</div>\n\n", "[p] <div>\n</div>[/p]"},
	};
	expect_traces(cases, 0, &cb);
}

TEST(RawHtmlBlocks, CommentsAndRules)
{
	const ql_callbacks cb = without_inline_html();
	const trace_case cases[] = {
		{"one-line comment", "<!-- note -->\n", "[html]<!-- note -->\n[/html]"},
		{"two-line comment", "<!-- a\nb -->\n\nc\n", "[html]<!-- a\nb -->\n[/html][p]c[/p]"},
		{"text after the comment", "<!-- a --> b\n", "[p]<!-- a --> b[/p]"},
		{"only the first end is tried", "<!-- a --> b -->\n", "[p]<!-- a --> b -->[/p]"},
		{"the opening's hyphens may close", "<!--->\n", "[html]<!--->\n[/html]"},
		{"a lone > inside the comment", "<!-- a > b -->\n", "[html]<!-- a > b -->\n[/html]"},
		{"rule", "<hr>\n", "[html]<hr>\n[/html]"},
		{"xhtml rule", "<hr/>\n", "[html]<hr/>\n[/html]"},
		{"upper case rule with attributes", "<HR class=x>\n", "[html]<HR class=x>\n[/html]"},
		{"anything after hr", "<hrx>\n", "[html]<hrx>\n[/html]"},
		{"rule over two lines", "<hr\nclass=x>\n", "[html]<hr\nclass=x>\n[/html]"},
		{"text after the rule", "<hr> x\n", "[p]<hr> x[/p]"},
	};
	expect_traces(cases, 0, &cb);
}

TEST(RawHtmlBlocks, LaxBlocksNeedNoBlankLineAndInterruptParagraphs)
{
	const ql_callbacks cb = without_inline_html();
	const trace_case cases[] = {
		{"no blank line after the closing tag", "<div>\nhello\n</div>\nafter\n",
		 "[html]<div>\nhello\n</div>\n[/html][p]after[/p]"},
		{"a following blank line joins the block", "<div>\nx\n</div>\n\nafter\n",
		 "[html]<div>\nx\n</div>\n\n[/html][p]after[/p]"},
		{"an HTML block interrupts a paragraph", "para\n<div>\nx\n</div>\nmore\n",
		 "[p]para[/p][html]<div>\nx\n</div>\n[/html][p]more[/p]"},
		{"a line that is no block does not", "para\n<span>x</span>\n", "[p]para\n<span>x</span>[/p]"},
	};
	expect_traces(cases, EXT_LAX_HTML_BLOCKS, &cb);

	EXPECT_EQ(trace::render("para\n<div>\nx\n</div>\n\n", 0, &cb), "[p]para\n<div>\nx\n</div>[/p]");
}

TEST(RawHtmlBlocks, NoRawBlockSlotNoBlocks)
{
	ql_callbacks cb = without_inline_html();
	cb.raw_block = nullptr;
	EXPECT_EQ(trace::render("<div>\nx\n</div>\n\n<!-- c -->\n\n<hr>\n", 0, &cb),
	          "[p]<div>\nx\n</div>[/p][p]<!-- c -->[/p][p]<hr>[/p]");
	EXPECT_EQ(trace::render("para\n<div>\nx\n</div>\n", EXT_LAX_HTML_BLOCKS, &cb), "[p]para\n<div>\nx\n</div>[/p]");
}

/* ---- tables ---- */

TEST(Tables, HeaderSeparatorAndRows)
{
	const trace_case cases[] = {
		{"framed, centred column", "| a | b |\n|---|:-:|\n| 1 | 2 |\n",
		 "[table][head][tr][td 4]a[/td][td 7]b[/td][/tr][/head][body][tr][td 0]1[/td][td 3]2[/td][/tr][/body][/table]"},
		{"unframed, every alignment", "a | b\n:-:|---:\n1|2\n",
		 "[table][head][tr][td 7]a[/td][td 6]b[/td][/tr][/head][body][tr][td 3]1[/td][td 2]2[/td][/tr][/body][/table]"},
		{"left and right with spaces", "a|b\n :--- | ---: \n",
		 "[table][head][tr][td 5]a[/td][td 6]b[/td][/tr][/head][body][/body][/table]"},
		{"one column", "| a |\n|---|\n| x |\n",
		 "[table][head][tr][td 4]a[/td][/tr][/head][body][tr][td 0]x[/td][/tr][/body][/table]"},
		{"trailing spaces after the last pipe add a column", "| a | b |  \n|---|---|---|\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][td 4][/td][/tr][/head][body][/body][/table]"},
		{"a two-byte line keeps both columns", "a|\n---|---\n",
		 "[table][head][tr][td 4]a[/td][td 4][/td][/tr][/head][body][/body][/table]"},
		{"a longer line loses its last pipe", "ab|\n---\n", "[table][head][tr][td 4]ab[/td][/tr][/head][body][/body][/table]"},
		{"extra cells are ignored", "a|b|c\n---|---|---\n1|2|3|4\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][td 4]c[/td][/tr][/head][body][tr][td 0]1[/td][td 0]2[/td][td 0]3[/td][/tr][/body][/table]"},
		{"missing cells are empty", "a|b|c\n---|---|---\n|1\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][td 4]c[/td][/tr][/head][body][tr][td 0]1[/td][td 0][/td][td 0][/td][/tr][/body][/table]"},
		{"extra separator specs are ignored", "a|b\n---|---|-\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][/tr][/head][body][/body][/table]"},
		{"a line without a pipe ends the table", "a|b\n---|---\n1\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][/tr][/head][body][/body][/table][p]1[/p]"},
		{"a blank line ends the table", "a|b\n---|---\nx|y\n\nz\n",
		 "[table][head][tr][td 4]a[/td][td 4]b[/td][/tr][/head][body][tr][td 0]x[/td][td 0]y[/td][/tr][/body][/table][p]z[/p]"},
		{"fewer than three dashes", "a | b\n--|--\n", "[p]a | b\n--|--[/p]"},
		{"a dash then more", "a|b\n- | ---\n", "[p]a|b\n- | ---[/p]"},
		{"more columns than specs", "| a | b |  \n|---|---|\n", "[p]| a | b |[br]|---|---|[/p]"},
		{"text in the separator", "a|b\n---|-x-\n", "[p]a|b\n---|-x-[/p]"},
		{"no separator line", "a | b\n", "[p]a | b[/p]"},
	};
	expect_traces(cases, EXT_TABLES);
}

TEST(Tables, OnlyWithTheExtension)
{
	EXPECT_EQ(trace::render("a|b\n---|---\n1|2\n", 0), "[p]a|b\n---|---\n1|2[/p]");
}

TEST(Tables, EmptySlots)
{
	const char *doc = "a|b\n---|---\n1|2\n\nz\n";
	ql_callbacks no_table = trace::callbacks();
	no_table.table = nullptr;
	ql_callbacks no_row = trace::callbacks();
	no_row.tablerow = nullptr;
	ql_callbacks no_cell = trace::callbacks();
	no_cell.tablecell = nullptr;

	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_table), "[p]z[/p]");
	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_row), "[table][head][/head][body][/body][/table][p]z[/p]");
	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_cell), "[table][head][/head][body][/body][/table][p]z[/p]");
}

/* Missing cells get a record with no data at all. */
void null_data_cell(buf *ob, const buf *text, int flags, void *)
{
	bufputs(ob, text->data ? "[data]" : "[no data]");
	bufputc(ob, static_cast<uint8_t>('0' + flags));
}

TEST(Tables, MissingCellIsAnEmptyRecord)
{
	ql_callbacks cb = trace::callbacks();
	cb.tablecell = null_data_cell;
	EXPECT_EQ(trace::render("a|b\n---|--:\n|x\n", EXT_TABLES, &cb),
	          "[table][head][tr][data]4[data]6[/tr][/head][body][tr][data]0[no data]2[/tr][/body][/table]");
}

/* ---- robustness ---- */

/* Every cut of documents full of container syntax renders with the pools
 * restored; under the sanitizers this also shows that nothing reads past
 * the text. */
TEST(Containers, EveryTruncationRenders)
{
	const char *const docs[] = {
		"- a\n  - b\n\n    1. c\n> - d\n>\n>     e\n- f\n",
		"<div>\n<!-- x -->\n</div>\n\n<hr\n>\n<!--->",
		"| a | b |\n|:--|--:|\n| 1\\| 2 |\n- x | y\n",
		"1. <div>\n   </div>\n\n   a|b\n   ---|---\n",
	};
	for (const char *doc : docs) {
		const std::string text(doc);
		for (size_t cut = 0; cut <= text.size(); ++cut) {
			const std::string out = trace::render(text.substr(0, cut), 0xff);
			EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << text.substr(0, cut);
		}
	}
}

} // namespace
