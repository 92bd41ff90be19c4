/* Raw HTML blocks, seen through the callbacks they report (the trace
 * renderer) and through the exported block-tag lookup. */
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
	// Each name is looked up twice, as listed and in upper case, and both lookups must give the
	// lower-case spelling.
	for (const char *name : names) {
		std::string upper(name);
		// The cast matters because toupper is undefined for a negative char; the digits in "h1" to
		// "h6" pass through unchanged.
		for (char &c : upper)
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		const char *lower_hit = find_block_tag(name, static_cast<unsigned>(std::strlen(name)));
		// This has to stop the test: if both lookups returned null, the pointer comparison below
		// would pass.
		ASSERT_NE(lower_hit, nullptr) << name;
		EXPECT_STREQ(lower_hit, name);
		// Compares addresses, not text, so both spellings must lead to the same stored string.
		EXPECT_EQ(find_block_tag(upper.data(), static_cast<unsigned>(upper.size())), lower_hit) << upper;
	}
}

TEST(FindBlockTag, OnlyWholeNamesOfTheTable)
{
	// Near misses of real names. "blockquotes" is one byte longer than the longest name, "p" with
	// length 2 counts its NUL as part of the name, and "\xc4" is 'D' with the top bit set, so a
	// case fold that dropped that bit would take it for "div".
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
		// The length is printed with the string on failure because it tells rows apart: "p" with 0
		// and "p\0" with 2 print the same text.
		const char *got = find_block_tag(c.str, c.len);
		if (c.expected)
			EXPECT_STREQ(got, c.expected) << c.str << " " << c.len;
		else
			EXPECT_EQ(got, nullptr) << c.str << " " << c.len;
	}
}

/* ---- raw HTML blocks ---- */

/* Inline tags stay plain text, so a declined block shows as it stands. */
ql_callbacks without_inline_html()
{
	// The table is held by value, so a test can clear further slots in its own copy.
	ql_callbacks cb = trace::callbacks();
	cb.raw_html = nullptr;
	return cb;
}

TEST(RawHtmlBlocks, BlockTagElements)
{
	const ql_callbacks cb = without_inline_html();
	// Without extensions, an element ends at a closing tag that has nothing after it on its line
	// and then a blank line or the end of the document; that blank line belongs to the block.
	// "ins" and "del" stay paragraphs although the lookup knows them.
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
	// Unlike an element, a two-line comment leaves the blank line after it out of the block. In
	// "<!--->" the end "-->" shares its hyphens with the opening. A rule is recognised by the
	// prefix "<hr" alone, so "<hrx>" counts, though the tag lookup has no "hr".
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
	// The first document is a single paragraph without the extension; here the block ends at the
	// closing tag's line and "after" starts a new paragraph.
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

	// The counterpart without the extension: the div is closed and followed by a blank line, so it
	// could stand as a block, yet the open paragraph keeps it as text.
	EXPECT_EQ(trace::render("para\n<div>\nx\n</div>\n\n", 0, &cb), "[p]para\n<div>\nx\n</div>[/p]");
}

TEST(RawHtmlBlocks, NoRawBlockSlotNoBlocks)
{
	ql_callbacks cb = without_inline_html();
	cb.raw_block = nullptr;
	// With the slot empty, elements, comments and rules all fall back to paragraphs, and their
	// source text is kept.
	EXPECT_EQ(trace::render("<div>\nx\n</div>\n\n<!-- c -->\n\n<hr>\n", 0, &cb),
	          "[p]<div>\nx\n</div>[/p][p]<!-- c -->[/p][p]<hr>[/p]");
	// The lax interrupt depends on the slot too: "para" is not split off when no block could be
	// reported.
	EXPECT_EQ(trace::render("para\n<div>\nx\n</div>\n", EXT_LAX_HTML_BLOCKS, &cb), "[p]para\n<div>\nx\n</div>[/p]");
}

} // namespace
