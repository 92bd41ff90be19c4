/* The block parser, seen through the tracing renderer: which blocks are
 * reported, in which order, with which levels, languages and raw text. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;

// A row holds a name, a document, the expected trace and, where the default will not do, its
// extension flags. Closing hashes go only when they are the last bytes of the line, and only once:
// "## foo ##   ##" loses its last run and the spaces before it but keeps "foo ##", while "# foo #
// " loses just its spaces.
TEST(Blocks, AtxHeaders)
{
	const trace_case cases[] = {
		{"closing hashes need no space before them", "# C#", "[h1]C[/h1]"},
		{"trailing spaces stop the hash removal", "# foo #  ", "[h1]foo #[/h1]"},
		{"closing run and spaces", "## foo ##   ##", "[h2]foo ##[/h2]"},
		{"a seventh hash is text", "####### seven", "[h6]# seven[/h6]"},
		{"headers without text report nothing", "# #\n#\n###  \nx", "[p]x[/p]"},
		{"no space needed by default", "#foo", "[h1]foo[/h1]"},
		{"indented hash is a paragraph", " # x", "[p] # x[/p]"},
		{"a header line ends a paragraph", "a\n# b", "[p]a[/p][h1]b[/h1]"},
		{"space headers: no space", "#foo", "[p]#foo[/p]", EXT_SPACE_HEADERS},
		{"space headers: with space", "# foo", "[h1]foo[/h1]", EXT_SPACE_HEADERS},
		{"space headers: hash alone", "#", "[p]#[/p]", EXT_SPACE_HEADERS},
		{"space headers: seven hashes", "####### x", "[p]####### x[/p]", EXT_SPACE_HEADERS},
		{"space headers: six hashes", "###### x", "[h6]x[/h6]", EXT_SPACE_HEADERS},
		{"space headers: not an interrupter", "a\n#b", "[p]a\n#b[/p]", EXT_SPACE_HEADERS},
	};
	expect_traces(cases);
}

TEST(Blocks, SetextHeadersAndRules)
{
	// The same dashes read differently by what stands before them: "---" under a text line makes
	// that line a level 2 header, on its own it is a rule, and "--", too short for a rule, is a
	// header without text. Inside a paragraph the underline therefore has to be tried before the
	// rule.
	const trace_case cases[] = {
		{"level 1", "Title\n=====", "[h1]Title[/h1]"},
		{"only the last line is the header", "Para line\nTitle\n---", "[p]Para line[/p][h2]Title[/h2]"},
		{"underline with trailing spaces", "Title\n=  \nnext", "[h1]Title[/h1][p]next[/p]"},
		{"underline alone after a blank line", "a\n\n===", "[p]a[/p][h1][/h1]"},
		{"two dashes alone", "--", "[h2][/h2]"},
		{"three dashes alone are a rule", "---", "[hr]"},
		{"spaced underline is text", "a\n= =", "[p]a\n= =[/p]"},
		{"rules", "***\n- - -\n_ _  _\n   ***", "[hr][hr][hr][hr]"},
		{"four spaces make code", "    ***", "[code (null)]***\n[/code]"},
		{"mixed characters are text", "--x", "[p]--x[/p]"},
		{"a rule ends a paragraph", "a\n* * *\nb", "[p]a[/p][hr][p]b[/p]"},
	};
	expect_traces(cases);
}

TEST(Blocks, ParagraphsAreEndedOnlyByBlankLinesHeadersAndRules)
{
	// The fence row turns fenced code on to show that even then a fence cannot interrupt a
	// paragraph: both fence lines and the code between them stay its text.
	const trace_case cases[] = {
		{"list marker", "para\n- item", "[p]para\n- item[/p]"},
		{"quote", "para\n> quote", "[p]para\n> quote[/p]"},
		{"indented line", "para\n    notcode", "[p]para\n    notcode[/p]"},
		{"fence", "a\n~~~\nb\n~~~", "[p]a\n~~~\nb\n~~~[/p]", EXT_FENCED_CODE},
		{"blank line", "a\nb\n  \nc", "[p]a\nb[/p][p]c[/p]"},
		{"all blank", "\n   \n\n", ""},
	};
	expect_traces(cases);
}

TEST(Blocks, Quotes)
{
	// The indent before the sign and one space after it are removed, so ">  c" leaves " c". A line
	// without the sign still belongs to the quote, and is parsed as part of its content, until a
	// blank line comes that no quoted line follows.
	const trace_case cases[] = {
		{"lazy header line", "> a\n# b", "[quote][p]a[/p][h1]b[/h1][/quote]"},
		{"blank line between quoted lines", "> a\n\n> b", "[quote][p]a[/p][p]b[/p][/quote]"},
		{"blank lines end the quote", "> a\n\n\nb", "[quote][p]a[/p][/quote][p]b[/p]"},
		{"lazy continuation", "> a\nb\n> c", "[quote][p]a\nb\nc[/p][/quote]"},
		{"lazy list line", "> a\n- x", "[quote][p]a\n- x[/p][/quote]"},
		{"prefix forms", ">a\n  > b\n>  c", "[quote][p]a\nb\n c[/p][/quote]"},
		{"four spaces make code", "    > a", "[code (null)]> a\n[/code]"},
		{"nested", "> > a\n> b", "[quote][quote][p]a\nb[/p][/quote][/quote]"},
		{"blocks inside", "> a\n> ***\n>     code\n",
		 "[quote][p]a[/p][hr][code (null)]code\n[/code][/quote]"},
		{"empty quote line", ">\nx", "[quote][p]x[/p][/quote]"},
	};
	expect_traces(cases);
}

TEST(Blocks, IndentedCode)
{
	// Each line loses four spaces, and one made only of spaces becomes empty, so eight spaces give
	// "\n" and not four spaces and "\n". The last line gets a line feed even when the document has
	// none.
	const trace_case cases[] = {
		{"inner blank lines survive", "    code\n\n    more\n\npara",
		 "[code (null)]code\n\nmore\n[/code][p]para[/p]"},
		{"deeper indentation and short blank lines", "    a\n      b\n  \n    c",
		 "[code (null)]a\n  b\n\nc\n[/code]"},
		{"a remainder of spaces is a blank line", "    a\n        \n    b", "[code (null)]a\n\nb\n[/code]"},
		{"trailing blank lines are dropped", "    x\n\n\n    \n", "[code (null)]x\n[/code]"},
		{"an unindented line ends it", "    x\ny", "[code (null)]x\n[/code][p]y[/p]"},
	};
	expect_traces(cases);
}

TEST(Blocks, FencedCode)
{
	// Passed in every row but the last, where the same fence without the extension is an ordinary
	// paragraph.
	const unsigned F = EXT_FENCED_CODE;
	// A closing fence need match neither the character nor the length of the opening one: "
	// ~~~~x" is closed by six backticks. It must have no word after it, so "~~~ foo" inside a
	// block is code.
	const trace_case cases[] = {
		{"tilde closes backtick", "```demo\nx\n~~~", "[code demo]x\n[/code]", F},
		{"braced language trimmed", "``` { .lang } \nx\n```", "[code .lang]x\n[/code]", F},
		{"any bytes in a word", "~~~ x++\nx\n~~~\n~~~.rb\ny\n~~~", "[code x++]x\n[/code][code .rb]y\n[/code]", F},
		{"empty braces give no language", "~~~{}\nx\n~~~", "[code (null)]x\n[/code]", F},
		{"unclosed brace is no fence", "~~~{demo\nx\n~~~", "[p]~~~{demo\nx\n~~~[/p]", F},
		{"two words are no fence", "~~~demo extra\nx\n~~~", "[p]~~~demo extra\nx\n~~~[/p]", F},
		{"fence with text inside is code", "~~~\n~~~ foo\n~~~", "[code (null)]~~~ foo\n[/code]", F},
		{"two characters are no fence", "~~\nx", "[p]~~\nx[/p]", F},
		{"unclosed runs to the end", "~~~\na\n\n  \n  b", "[code (null)]a\n\n\n  b\n[/code]", F},
		{"indented fences", "   ~~~~x\n  in\n   ``````   \nafter", "[code x]  in\n[/code][p]after[/p]", F},
		{"opening fence alone", "~~~", "[code (null)][/code]", F},
		{"four spaces make indented code", "    ~~~\nx", "[code (null)]~~~\n[/code][p]x[/p]", F},
		{"without the extension", "~~~\nx\n~~~", "[p]~~~\nx\n~~~[/p]"},
	};
	expect_traces(cases);
}

TEST(Blocks, ByteSequencesPassThroughCodeUnchanged)
{
	// The lengths are given because a string made from a plain literal would end at the NUL: four
	// spaces, "a", NUL, "b" and the line feed make 8 bytes, and the trace is 13 + 4 + 7 = 24.
	const trace_case cases[] = {
		{"NUL bytes", std::string("    a\0b\n", 8), std::string("[code (null)]a\0b\n[/code]", 24)},
		{"invalid UTF-8", "    \xff\xfe\xc3", "[code (null)]\xff\xfe\xc3\n[/code]"},
		{"lone CR becomes a line end", "    a\r    b", "[code (null)]a\nb\n[/code]"},
	};
	expect_traces(cases);
}

/* Blocks are consumed whether or not their slot is set. */
TEST(Blocks, AbsentCallbacksStillConsumeTheirBlocks)
{
	ql_callbacks only_rules;
	std::memset(&only_rules, 0, sizeof only_rules);
	only_rules.hrule = trace::hrule;
	// The document has three rules but two are expected: the one inside the quote is rendered as
	// the quote's content, and with no quote callback to receive it that content is lost.
	EXPECT_EQ(trace::render("a\n***\n    code\n\n> q\n> ***\n\n# h\n***\nt\n==", EXT_FENCED_CODE, &only_rules),
	          "[hr][hr]");

	ql_callbacks none;
	std::memset(&none, 0, sizeof none);
	EXPECT_EQ(trace::render("# a\n> b\n    c\n~~~\nd\n~~~\ne\n---", EXT_FENCED_CODE, &none), "");
}

// Wraps inner in depth pairs of quote marks, as the trace shows nested quotes: depth 2 around "x"
// gives "[quote][quote]x[/quote][/quote]".
std::string quotes(int depth, const std::string &inner)
{
	std::string out;
	for (int i = 0; i < depth; ++i)
		out += "[quote]";
	out += inner;
	for (int i = 0; i < depth; ++i)
		out += "[/quote]";
	return out;
}

// Puts all the signs before the start of the text only, so depth 2 and "x" give "> > x"; further
// lines in the text would be lazy ones.
std::string quoted(int depth, const std::string &text)
{
	std::string out;
	for (int i = 0; i < depth; ++i)
		out += "> ";
	return out + text;
}

TEST(Blocks, NestingLimit)
{
	// By default sixteen quotes still report their paragraph but lose its text, and the
	// seventeenth quote is empty. With a limit of 1, the last argument, the second quote is
	// already empty.
	EXPECT_EQ(trace::render(quoted(15, "x")), quotes(15, "[p]x[/p]"));
	EXPECT_EQ(trace::render(quoted(16, "x")), quotes(16, "[p][/p]"));
	EXPECT_EQ(trace::render(quoted(17, "x")), quotes(17, ""));
	EXPECT_EQ(trace::render(quoted(2, "x"), 0, nullptr, 1), quotes(2, ""));
}

/* Any byte sequence renders and leaves the pools empty; the sanitizer
 * build checks that nothing is read outside its range. */
TEST(Blocks, ArbitraryBytesRender)
{
	static const char *const pieces[] = {
		"#", ">", " ", "    ", "\n", "\n\n", "\r", "\t", "-", "=", "~~~", "```", "*", "_", "[", "]",
		"]:", "\"", "'", "(", ")", "<", "<div>", "</div>", "<!--", "-->", "<hr>", "a", "1.", "+",
		"{", "}", "|", "\xff", "\xc3",
	};
	const size_t count = sizeof pieces / sizeof pieces[0];
	// The seed is fixed, so each run makes the same documents and a failure can be repeated.
	uint32_t state = 12345;
	auto next = [&state] {
		// Unsigned arithmetic wraps by definition. The low bits of such a generator repeat after
		// short periods, so only the upper sixteen are returned.
		state = state * 1103515245u + 12345u;
		return state >> 16;
	};
	for (int n = 0; n < 3000; ++n) {
		std::string doc;
		// Lengths run from 0 to 39 pieces, so empty documents are tried too.
		const size_t length = next() % 40;
		for (size_t i = 0; i < length; ++i) {
			const uint32_t r = next();
			// A NUL has to be added as a single character, since appending a C string stops at the
			// first one.
			if (r % 17 == 0)
				doc += '\0';
			else
				doc += pieces[r % count];
		}
		// Odd rounds set the eight lowest extension bits and even rounds none, so both kinds of
		// parsing get about half of the documents.
		const std::string out = trace::render(doc, n % 2 ? 0xff : 0);
		EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc;
	}
}

/* Lazy lines under nested quotes: an inner quote takes the lazy lines its
 * parent ended with at once, and must end, and hold its last line, where
 * reading each line again would. */
TEST(Blocks, LazyLinesUnderNestedQuotes)
{
	// A line with only the outer sign is blank for the inner quote: in "> > a\n>\nb\nc" it ends
	// that quote, and the lazy lines b and c then form a paragraph of the outer one.
	static const struct {
		const char *doc;
		const char *trace;
	} cases[] = {
		{"> > > a\nb\nc\nd", "[quote][quote][quote][p]a\nb\nc\nd[/p][/quote][/quote][/quote]"},
		{"> > a\nb\nc\n\n", "[quote][quote][p]a\nb\nc[/p][/quote][/quote]"},
		{"> > a\n>\nb\nc", "[quote][quote][p]a[/p][/quote][p]b\nc[/p][/quote]"},
		{"> > a\nb\n\n> c\nd", "[quote][quote][p]a\nb[/p][/quote][p]c\nd[/p][/quote]"},
		{"> > a\nb\nc\n\nd", "[quote][quote][p]a\nb\nc[/p][/quote][/quote][p]d[/p]"},
		{"> > > a\n> b\nc\nd\n>\ne", "[quote][quote][quote][p]a\nb\nc\nd[/p][/quote][/quote][p]e[/p][/quote]"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(trace::render(c.doc), c.trace) << c.doc;
}

} // namespace
