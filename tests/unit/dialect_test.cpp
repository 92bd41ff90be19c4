/* The common dialect's list and line extensions, seen through the
 * callbacks they report (the trace renderer): nesting by content indent,
 * fences in list items, backslash line breaks, raw HTML blocks ended by
 * blank lines. */
#include <gtest/gtest.h>

#include <string>

#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;

// Both flags are needed: the first concerns fences within items, the second makes the parser know
// fences at all.
constexpr unsigned ITEM_FENCES = EXT_ITEM_FENCES | EXT_FENCED_CODE;

TEST(Dialect, NestingByContentIndent)
{
	// A line nests when it is indented to where the item's content begins: two columns after "- ",
	// three after "1. ". So one space before "- b" gives the next item, and two under "1. a" end
	// the list. Each level takes its own indent off: of the eight spaces before "code", the outer
	// and inner items take two each, and the remaining four make indented code. In the traces 1
	// marks a numbered list, and 2 is added when item text comes in paragraphs.
	const trace_case cases[] = {
		{"two spaces nest at every depth", "- a\n  - b\n    - c\n      - d\n- e\n",
		 "[list 0][item 0]a\n[list 0][item 0]b\n[list 0][item 0]c\n[list 0][item 0]d\n[/item][/list][/item][/list][/item][/list][/item]"
		 "[item 0]e\n[/item][/list]"},
		{"three under an ordered marker", "1. a\n   1. b\n      1. c\n",
		 "[list 1][item 1]a\n[list 1][item 1]b\n[list 1][item 1]c\n[/item][/list][/item][/list][/item][/list]"},
		{"a marker short of the content is the next item", "- a\n - b\n", "[list 0][item 0]a\n[/item][item 0]b\n[/item][/list]"},
		{"the other kind nests when indented to the content", "1. a\n   - b\n2. c\n",
		 "[list 1][item 1]a\n[list 0][item 0]b\n[/item][/list][/item][item 1]c\n[/item][/list]"},
		{"the other kind less indented still ends the list", "1. a\n  - b\n", "[list 9][item 9]a\n[/item][/list][list 0][item 0]b\n[/item][/list]"},
		{"deeper lines keep their relative indent", "- a\n  - b\n\n        code\n",
		 "[list 2][item 2][p]a[/p][list 2][item 2][p]b[/p][code (null)]code\n[/code][/item][/list][/item][/list]"},
		{"a paragraph indented to the content stays in the item", "- a\n\n  b\n- c\n",
		 "[list 2][item 2][p]a[/p][p]b[/p][/item][item 2][p]c[/p][/item][/list]"},
		{"three under an ordered item", "1. a\n\n   b\n", "[list 3][item 3][p]a[/p][p]b[/p][/item][/list]"},
		{"less than the content after a blank ends the list", "1. a\n\n  b\n", "[list 9][item 9]a\n[/item][/list][p]  b[/p]"},
		{"the content begins after the spaces past the marker", "-   a\n\n    b\n", "[list 2][item 2][p]  a[/p][p]b[/p][/item][/list]"},
	};
	expect_traces(cases, EXT_CONTENT_INDENT);
}

TEST(Dialect, FencesInListItems)
{
	// Code lines lose the item's indent and the fence's own. Under "1. " content begins at column
	// 3: with the fence there, "x" at 5 keeps two spaces; with the fence at 4, "x" at 4 keeps none
	// and "y" at 6 keeps two. An open fence hides markers and blank lines from the list, but a
	// line short of the content still ends both.
	const trace_case cases[] = {
		{"a fence ends the item's text and the item goes on", "- Run:\n  ```sh\n  make\n  ```\n  then\n- b\n",
		 "[list 0][item 0]Run:[code sh]make\n[/code]then\n[/item][item 0]b\n[/item][/list]"},
		{"blank and marker-like lines are code", "- a\n  ```\n  x\n\n\n  - y\n  ```\n- b\n",
		 "[list 0][item 0]a[code (null)]x\n\n\n- y\n[/code][/item][item 0]b\n[/item][/list]"},
		{"lines keep their indent past the item's", "1. a\n   ```\n     x\n   ```\n", "[list 1][item 1]a[code (null)]  x\n[/code][/item][/list]"},
		{"a fence on the marker line", "- ```\n  x\n  ```\n", "[list 0][item 0][code (null)]x\n[/code][/item][/list]"},
		{"an unindented line ends an open fence and the list", "- a\n  ```\n  x\nb\n", "[list 8][item 8]a[code (null)]x\n[/code][/item][/list][p]b[/p]"},
		{"an unindented fence is not lazy text", "- a\n```\nx\n```\n", "[list 8][item 8]a\n[/item][/list][code (null)]x\n[/code]"},
		{"a loose item's fence", "- a\n\n  ```\n  x\n\n  y\n  ```\n",
		 "[list 2][item 2][p]a[/p][code (null)]x\n\ny\n[/code][/item][/list]"},
		{"never closed", "- a\n  ```\n  x\n  - y\n", "[list 0][item 0]a[code (null)]x\n- y\n[/code][/item][/list]"},
		{"the fence's own indent is taken from its lines", "1. a\n    ```\n    x\n      y\n     ```\n",
		 "[list 1][item 1]a[code (null)]x\n  y\n[/code][/item][/list]"},
	};
	expect_traces(cases, ITEM_FENCES | EXT_CONTENT_INDENT);
}

TEST(Dialect, BackslashBreaks)
{
	// In these literals "a\\\nb" is an "a", one backslash, a line feed and "b". With two
	// backslashes the first escapes the second, so one is left as text and no break is reported.
	const trace_case cases[] = {
		{"a backslash ends a line with a break", "a\\\nb\n", "[p]a[br]b[/p]", EXT_BACKSLASH_BREAKS},
		{"within a list item", "- a\\\n  b\n", "[list 0][item 0]a[br]b\n[/item][/list]", EXT_BACKSLASH_BREAKS},
		{"an escaped backslash is no break", "a\\\\\nb\n", "[p]a\\\nb[/p]", EXT_BACKSLASH_BREAKS},
		{"without the extension it stays", "a\\\nb\n", "[p]a\\\nb[/p]"},
	};
	expect_traces(cases);
}

TEST(Dialect, HtmlBlocksEndedByBlankLines)
{
	// A block runs to the next blank line, so "*a*" right under "</div>" stays raw while the one
	// after a blank line is emphasis. "<pre>" is the exception and runs on to its closing tag.
	// "<ins>" and "<divx>" begin no block and are reported as tags inside a paragraph.
	const trace_case cases[] = {
		{"details and summary are block tags", "<details>\n<summary>S</summary>\n\n*a*\n\n</details>\n",
		 "[html]<details>\n<summary>S</summary>\n[/html][p][em]a[/em][/p][html]</details>\n[/html]"},
		{"a closing tag begins a block", "</div>\n*a*\n\nb\n", "[html]</div>\n*a*\n[/html][p]b[/p]"},
		{"a block tag line ends a paragraph", "a\n<table>\n\nb\n", "[p]a[/p][html]<table>\n[/html][p]b[/p]"},
		{"raw text and inline tags keep their own ends", "<pre>\n\n</pre>\n\n<ins>\n\na\n",
		 "[html]<pre>\n\n</pre>\n\n[/html][p][tag]<ins>[/tag][/p][p]a[/p]"},
		{"a name that only begins with a block tag's", "<divx>\n\na\n", "[p][tag]<divx>[/tag][/p][p]a[/p]"},
	};
	expect_traces(cases, EXT_HTML_BLANK_ENDS);
}

TEST(Dialect, ListsUnchangedWithoutTheExtensions)
{
	// Here b with two spaces and c with four become neighbours in one list, where indenting by
	// content would nest them. Without item fences the fence lines are read as a code span. The
	// last row shows that item fences do not switch on nesting by content.
	const trace_case cases[] = {
		{"the third level flattens", "- a\n  - b\n    - c\n",
		 "[list 0][item 0]a\n[list 0][item 0]b\n[/item][item 0]c\n[/item][/list][/item][/list]"},
		{"a fence in an item is item text", "- a\n  ```\n  x\n  ```\n", "[list 0][item 0]a\n[codespan]\nx\n[/codespan]\n[/item][/list]",
		 EXT_FENCED_CODE},
		{"fences alone keep four-space nesting", "- a\n    - b\n", "[list 0][item 0]a\n[list 0][item 0]b\n[/item][/list][/item][/list]", ITEM_FENCES},
	};
	expect_traces(cases);
}

} // namespace
