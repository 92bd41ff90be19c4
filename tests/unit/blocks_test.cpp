/* The block parser, seen through the tracing renderer: which blocks are
 * reported, in which order, with which levels, languages and raw text. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "markdown.h"
#include "trace_renderer.h"

namespace {

struct block_case {
	const char *name;
	std::string doc;
	unsigned extensions;
	std::string expected;
};

void expect_traces(const block_case *begin, const block_case *end)
{
	for (const block_case *c = begin; c != end; ++c)
		EXPECT_EQ(trace::render(c->doc, c->extensions), c->expected) << c->name;
}

#define EXPECT_TRACES(cases) expect_traces(std::begin(cases), std::end(cases))

TEST(Blocks, AtxHeaders)
{
	const block_case cases[] = {
		{"closing hashes need no space before them", "# C#", 0, "[h1]C[/h1]"},
		{"trailing spaces stop the hash removal", "# foo #  ", 0, "[h1]foo #[/h1]"},
		{"closing run and spaces", "## foo ##   ##", 0, "[h2]foo ##[/h2]"},
		{"a seventh hash is text", "####### seven", 0, "[h6]# seven[/h6]"},
		{"headers without text report nothing", "# #\n#\n###  \nx", 0, "[p]x[/p]"},
		{"no space needed by default", "#foo", 0, "[h1]foo[/h1]"},
		{"indented hash is a paragraph", " # x", 0, "[p] # x[/p]"},
		{"a header line ends a paragraph", "a\n# b", 0, "[p]a[/p][h1]b[/h1]"},
		{"space headers: no space", "#foo", EXT_SPACE_HEADERS, "[p]#foo[/p]"},
		{"space headers: with space", "# foo", EXT_SPACE_HEADERS, "[h1]foo[/h1]"},
		{"space headers: hash alone", "#", EXT_SPACE_HEADERS, "[p]#[/p]"},
		{"space headers: seven hashes", "####### x", EXT_SPACE_HEADERS, "[p]####### x[/p]"},
		{"space headers: six hashes", "###### x", EXT_SPACE_HEADERS, "[h6]x[/h6]"},
		{"space headers: not an interrupter", "a\n#b", EXT_SPACE_HEADERS, "[p]a\n#b[/p]"},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, SetextHeadersAndRules)
{
	const block_case cases[] = {
		{"level 1", "Title\n=====", 0, "[h1]Title[/h1]"},
		{"only the last line is the header", "Para line\nTitle\n---", 0, "[p]Para line[/p][h2]Title[/h2]"},
		{"underline with trailing spaces", "Title\n=  \nnext", 0, "[h1]Title[/h1][p]next[/p]"},
		{"underline alone after a blank line", "a\n\n===", 0, "[p]a[/p][h1][/h1]"},
		{"two dashes alone", "--", 0, "[h2][/h2]"},
		{"three dashes alone are a rule", "---", 0, "[hr]"},
		{"spaced underline is text", "a\n= =", 0, "[p]a\n= =[/p]"},
		{"rules", "***\n- - -\n_ _  _\n   ***", 0, "[hr][hr][hr][hr]"},
		{"four spaces make code", "    ***", 0, "[code (null)]***\n[/code]"},
		{"mixed characters are text", "--x", 0, "[p]--x[/p]"},
		{"a rule ends a paragraph", "a\n* * *\nb", 0, "[p]a[/p][hr][p]b[/p]"},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, ParagraphsAreEndedOnlyByBlankLinesHeadersAndRules)
{
	const block_case cases[] = {
		{"list marker", "para\n- item", 0, "[p]para\n- item[/p]"},
		{"quote", "para\n> quote", 0, "[p]para\n> quote[/p]"},
		{"indented line", "para\n    notcode", 0, "[p]para\n    notcode[/p]"},
		{"fence", "a\n~~~\nb\n~~~", EXT_FENCED_CODE, "[p]a\n~~~\nb\n~~~[/p]"},
		{"blank line", "a\nb\n  \nc", 0, "[p]a\nb[/p][p]c[/p]"},
		{"all blank", "\n   \n\n", 0, ""},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, Quotes)
{
	const block_case cases[] = {
		{"lazy header line", "> a\n# b", 0, "[quote][p]a[/p][h1]b[/h1][/quote]"},
		{"blank line between quoted lines", "> a\n\n> b", 0, "[quote][p]a[/p][p]b[/p][/quote]"},
		{"blank lines end the quote", "> a\n\n\nb", 0, "[quote][p]a[/p][/quote][p]b[/p]"},
		{"lazy continuation", "> a\nb\n> c", 0, "[quote][p]a\nb\nc[/p][/quote]"},
		{"lazy list line", "> a\n- x", 0, "[quote][p]a\n- x[/p][/quote]"},
		{"prefix forms", ">a\n  > b\n>  c", 0, "[quote][p]a\nb\n c[/p][/quote]"},
		{"four spaces make code", "    > a", 0, "[code (null)]> a\n[/code]"},
		{"nested", "> > a\n> b", 0, "[quote][quote][p]a\nb[/p][/quote][/quote]"},
		{"blocks inside", "> a\n> ***\n>     code\n", 0,
		 "[quote][p]a[/p][hr][code (null)]code\n[/code][/quote]"},
		{"empty quote line", ">\nx", 0, "[quote][p]x[/p][/quote]"},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, IndentedCode)
{
	const block_case cases[] = {
		{"inner blank lines survive", "    code\n\n    more\n\npara", 0,
		 "[code (null)]code\n\nmore\n[/code][p]para[/p]"},
		{"deeper indentation and short blank lines", "    a\n      b\n  \n    c", 0,
		 "[code (null)]a\n  b\n\nc\n[/code]"},
		{"a remainder of spaces is a blank line", "    a\n        \n    b", 0, "[code (null)]a\n\nb\n[/code]"},
		{"trailing blank lines are dropped", "    x\n\n\n    \n", 0, "[code (null)]x\n[/code]"},
		{"an unindented line ends it", "    x\ny", 0, "[code (null)]x\n[/code][p]y[/p]"},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, FencedCode)
{
	const unsigned F = EXT_FENCED_CODE;
	const block_case cases[] = {
		{"tilde closes backtick", "```demo\nx\n~~~", F, "[code demo]x\n[/code]"},
		{"braced language trimmed", "``` { .lang } \nx\n```", F, "[code .lang]x\n[/code]"},
		{"any bytes in a word", "~~~ x++\nx\n~~~\n~~~.rb\ny\n~~~", F, "[code x++]x\n[/code][code .rb]y\n[/code]"},
		{"empty braces give no language", "~~~{}\nx\n~~~", F, "[code (null)]x\n[/code]"},
		{"unclosed brace is no fence", "~~~{demo\nx\n~~~", F, "[p]~~~{demo\nx\n~~~[/p]"},
		{"two words are no fence", "~~~demo extra\nx\n~~~", F, "[p]~~~demo extra\nx\n~~~[/p]"},
		{"fence with text inside is code", "~~~\n~~~ foo\n~~~", F, "[code (null)]~~~ foo\n[/code]"},
		{"two characters are no fence", "~~\nx", F, "[p]~~\nx[/p]"},
		{"unclosed runs to the end", "~~~\na\n\n  \n  b", F, "[code (null)]a\n\n\n  b\n[/code]"},
		{"indented fences", "   ~~~~x\n  in\n   ``````   \nafter", F, "[code x]  in\n[/code][p]after[/p]"},
		{"opening fence alone", "~~~", F, "[code (null)][/code]"},
		{"four spaces make indented code", "    ~~~\nx", F, "[code (null)]~~~\n[/code][p]x[/p]"},
		{"without the extension", "~~~\nx\n~~~", 0, "[p]~~~\nx\n~~~[/p]"},
	};
	EXPECT_TRACES(cases);
}

TEST(Blocks, ByteSequencesPassThroughCodeUnchanged)
{
	const block_case cases[] = {
		{"NUL bytes", std::string("    a\0b\n", 8), 0, std::string("[code (null)]a\0b\n[/code]", 24)},
		{"invalid UTF-8", "    \xff\xfe\xc3", 0, "[code (null)]\xff\xfe\xc3\n[/code]"},
		{"lone CR becomes a line end", "    a\r    b", 0, "[code (null)]a\nb\n[/code]"},
	};
	EXPECT_TRACES(cases);
}

/* Blocks are consumed whether or not their slot is set. */
TEST(Blocks, AbsentCallbacksStillConsumeTheirBlocks)
{
	ql_callbacks only_rules;
	std::memset(&only_rules, 0, sizeof only_rules);
	only_rules.hrule = trace::hrule;
	EXPECT_EQ(trace::render("a\n***\n    code\n\n> q\n> ***\n\n# h\n***\nt\n==", EXT_FENCED_CODE, &only_rules),
	          "[hr][hr]");

	ql_callbacks none;
	std::memset(&none, 0, sizeof none);
	EXPECT_EQ(trace::render("# a\n> b\n    c\n~~~\nd\n~~~\ne\n---", EXT_FENCED_CODE, &none), "");
}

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

std::string quoted(int depth, const std::string &text)
{
	std::string out;
	for (int i = 0; i < depth; ++i)
		out += "> ";
	return out + text;
}

TEST(Blocks, NestingLimit)
{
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
	uint32_t state = 12345;
	auto next = [&state] {
		state = state * 1103515245u + 12345u;
		return state >> 16;
	};
	for (int n = 0; n < 3000; ++n) {
		std::string doc;
		const size_t length = next() % 40;
		for (size_t i = 0; i < length; ++i) {
			const uint32_t r = next();
			if (r % 17 == 0)
				doc += '\0';
			else
				doc += pieces[r % count];
		}
		const std::string out = trace::render(doc, n % 2 ? 0xff : 0);
		EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc;
	}
}

} // namespace
