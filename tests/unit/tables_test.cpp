/* Pipe tables, seen through the callbacks they report (the trace
 * renderer). */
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

/* ---- tables ---- */

TEST(Tables, HeaderSeparatorAndRows)
{
	// The number after td is the cell's flags value: 1 for a :--- column, 2 for ---:, 3 for :-:,
	// and 4 more in the header row. A centred column therefore shows 4 + 3 = 7 in the header and 3
	// in the body. The header line fixes the column count, so body rows are cut or filled up to
	// it.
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
	// Cases that expect [p] are those where the separator line is missing or does not fit, and the
	// same lines then come out as paragraph text.
	expect_traces(cases, EXT_TABLES);
}

// Without the flag a valid table is ordinary text, with its pipes and line feeds kept in one
// paragraph.
TEST(Tables, OnlyWithTheExtension)
{
	EXPECT_EQ(trace::render("a|b\n---|---\n1|2\n", 0), "[p]a|b\n---|---\n1|2[/p]");
}

// A null slot loses its output but does not turn the table back into a paragraph: the lines are
// still consumed and parsing goes on at z.
TEST(Tables, EmptySlots)
{
	// The blank line ends the table, so z shows where the parser resumes.
	const char *doc = "a|b\n---|---\n1|2\n\nz\n";
	ql_callbacks no_table = trace::callbacks();
	no_table.table = nullptr;
	ql_callbacks no_row = trace::callbacks();
	no_row.tablerow = nullptr;
	ql_callbacks no_cell = trace::callbacks();
	no_cell.tablecell = nullptr;

	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_table), "[p]z[/p]");
	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_row), "[table][head][/head][body][/body][/table][p]z[/p]");
	// No [tr] appears here although tablerow is still set, so the result is the same as without
	// the row callback.
	EXPECT_EQ(trace::render(doc, EXT_TABLES, &no_cell), "[table][head][/head][body][/body][/table][p]z[/p]");
}

/* Missing cells get a record with no data at all. */
void null_data_cell(buf *ob, const buf *text, int flags, void *)
{
	// Tests the data pointer rather than the size, because a size of zero would not tell a missing
	// cell from an empty one.
	bufputs(ob, text->data ? "[data]" : "[no data]");
	// One digit is enough, as the largest value is 4 + 3 = 7.
	bufputc(ob, static_cast<uint8_t>('0' + flags));
}

// The body row has one cell for two columns. The second is still reported, without data but with
// its column's right alignment, 2; the header cell above it has 4 + 2 = 6.
TEST(Tables, MissingCellIsAnEmptyRecord)
{
	ql_callbacks cb = trace::callbacks();
	cb.tablecell = null_data_cell;
	EXPECT_EQ(trace::render("a|b\n---|--:\n|x\n", EXT_TABLES, &cb),
	          "[table][head][tr][data]4[data]6[/tr][/head][body][tr][data]0[no data]2[/tr][/body][/table]");
}

} // namespace
