/* Lists, seen through the callbacks they report (the trace renderer), and
 * the truncations of lists, raw HTML blocks and tables. */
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

/* ---- lists ---- */

TEST(Lists, ItemsMarkersAndLooseness)
{
	// The numbers in the trace are sums of flags: 1 for an ordered list, 2 for items whose text is
	// wrapped in paragraphs, 8 when something other than a further item ends the list. The list
	// shows the flags as its last item left them. In the first case the blank follows b, so a has
	// 0 and b has 2, and c keeps the 2 although no blank follows it.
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
	// Directly below an item, a rule or header is taken into the item as lazy text; only after a
	// blank does it end the list. A marker of the other kind ends the list even without a blank,
	// hence 9 (1 + 8) and 8. In the "at any indentation" case the four spaces then make the ended
	// list's successor a code block.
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
	// What makes a sublist is an indentation that differs from the item's own, not a deeper one,
	// so "- b" below "  - a" nests as well. Everything from the first nested marker on is parsed
	// together, which puts the c of "  c" into the item b. The outer item's looseness is not
	// passed down: its sublist starts again at 0.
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

// An empty slot drops the output of its element, but the source is still consumed: it does not
// come back as text. Without the item callback the list keeps its end flag 8, and without the list
// callback the items vanish with it.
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
	// The document is built from the inside out: each round wraps all of it in one more container,
	// and k = 1 comes last, so a list is outermost. Twelve levels make six pairs of a list and a
	// quote.
	std::string doc = "core\n";
	for (int k = levels; k > 0; --k) {
		std::string wrapped = (k % 2) ? "- item\n\n" : "";
		size_t start = 0;
		while (start < doc.size()) {
			// Every line in doc ends in a line feed, so the search always succeeds. A missing one
			// would give npos, and npos + 1 is 0, which would start the loop over without end.
			const size_t nl = doc.find('\n', start);
			const std::string line = doc.substr(start, nl - start);
			// Empty lines get no indentation in a list, but a bare marker in a quote, so that they
			// still belong to the quote.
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
	// One pair costs four buffers, so four pairs use up the limit of 16 exactly.
	const std::string doc = nested_lists_and_quotes(12);
	const std::string open = "[list 2][item 2][p]item[/p][quote]";
	const std::string close = "[/quote][/item][/list]";

	/* A list level holds three buffers and a quote one: the fifth list's
	 * content lies beyond the limit of 16, but the list is reported. */
	EXPECT_EQ(trace::render(doc, 0, nullptr, 16),
	          repeat(open, 4) + "[list 2][item 2][/item][/list]" + repeat(close, 4));
	// Six pairs need 24 buffers, far below 100, so the innermost paragraph is reached.
	EXPECT_EQ(trace::render(doc, 0, nullptr, 100), repeat(open, 6) + "[p]core[/p]" + repeat(close, 6));
}

/* ---- robustness ---- */

/* Every cut of documents full of container syntax renders with the pools
 * restored; under the sanitizers this also shows that nothing reads past
 * the text. */
TEST(Containers, EveryTruncationRenders)
{
	// The constructs are chosen so that cuts fall at awkward places: between the backslash and the
	// bar of an escaped bar, inside a comment or a tag that runs over a line end, and within
	// markers nested in quotes and items.
	const char *const docs[] = {
		"- a\n  - b\n\n    1. c\n> - d\n>\n>     e\n- f\n",
		"<div>\n<!-- x -->\n</div>\n\n<hr\n>\n<!--->",
		"| a | b |\n|:--|--:|\n| 1\\| 2 |\n- x | y\n",
		"1. <div>\n   </div>\n\n   a|b\n   ---|---\n",
	};
	for (const char *doc : docs) {
		const std::string text(doc);
		// The bound is inclusive, so both the empty text and the whole document are rendered.
		for (size_t cut = 0; cut <= text.size(); ++cut) {
			const std::string out = trace::render(text.substr(0, cut), 0xff);
			EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << text.substr(0, cut);
		}
	}
}

} // namespace
