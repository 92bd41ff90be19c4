/*
 * Checks the text that qlhtml_smartypants appends to a buf against exact expected bytes:
 * typographic entities for dashes, dots, symbols, fractions and quotes, and untouched copies of
 * tags and skipped elements. Table tests hand their rows to check_cases, which runs each input
 * through filter, and filter gives the library a fresh output buffer and a heap copy of the input.
 * The tests on appending, state between calls and the end of the input call the library directly,
 * because they need a buffer with earlier content or memory that goes on after the given size.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "html_smartypants.h"

namespace {

/* The filter over a heap copy of exactly the input's size, so that a read
 * past the end shows under the address sanitizer. */
std::string filter(const std::string &input)
{
	// An empty input still gets one byte, since malloc(0) may return null and memcpy must not be
	// given a null pointer even for zero bytes. The copy has no terminator, so the size passed
	// along is the sole mark of its end.
	uint8_t *exact = static_cast<uint8_t *>(std::malloc(input.size() ? input.size() : 1));
	std::memcpy(exact, input.data(), input.size());
	buf *ob = bufnew(64);
	qlhtml_smartypants(ob, exact, input.size());
	// The result is copied out by size before bufrelease, because ob->data belongs to the buffer.
	std::string out(reinterpret_cast<char *>(ob->data), ob->size);
	bufrelease(ob);
	std::free(exact);
	return out;
}

// The strings are C strings, so an input or expected text ends at its first NUL byte; name appears
// just in the failure message.
struct filter_case {
	const char *name;
	const char *input;
	const char *expected;
};

void check_cases(const filter_case *cases, size_t count)
{
	// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch. The left side
	// is a std::string, so the comparison is by content and not by pointer.
	for (size_t i = 0; i < count; ++i)
		EXPECT_EQ(filter(cases[i].input), cases[i].expected) << cases[i].name;
}

// Takes the row count from the array type, so a table can grow without a count to keep in step.
// The call with two arguments resolves to the overload above, not back to this one.
template <size_t N>
void check_cases(const filter_case (&cases)[N])
{
	check_cases(cases, N);
}

TEST(SmartyPants, DashesEllipsesSymbols)
{
	// The longest match wins from the left: "----" gives an em dash for three hyphens and leaves
	// the fourth as it is. Symbols need their closing parenthesis, so "(tm" and "(tmx" pass
	// through unchanged.
	const filter_case cases[] = {
		{"en dash", "a -- b", "a &ndash; b"},
		{"em dash", "a---b", "a&mdash;b"},
		{"four hyphens", "----", "&mdash;-"},
		{"single hyphen", "well-known -", "well-known -"},
		{"ellipsis", "Wait...", "Wait&hellip;"},
		{"spaced ellipsis", "Wait. . .", "Wait&hellip;"},
		{"two spaced dots", ". .", ". ."},
		{"symbols any case", "(c) (R) (TM) (Tm)", "&copy; &reg; &trade; &trade;"},
		{"unfinished symbols", "(c (tm (t) (", "(c (tm (t) ("},
		{"trademark needs its parenthesis", "(tmx", "(tmx"},
	};
	check_cases(cases);
}

TEST(SmartyPants, Fractions)
{
	// A fraction needs a boundary on both sides: "11/2" fails before it and "1/23" after it. The
	// ordinal endings are the exception, and they are specific: "th" goes with 1/4 and "ths" with
	// 3/4, so "3/4th" stays plain. The high byte input is split into two literals because a hex
	// escape would otherwise take the following digit 1 as part of itself.
	const filter_case cases[] = {
		{"half before space", "1/2 cup", "&frac12; cup"},
		{"half before punctuation", "1/2.", "&frac12;."},
		{"at the end", "x 1/4", "x &frac14;"},
		{"after a digit", "11/2", "11/2"},
		{"after a letter", "a1/2", "a1/2"},
		{"longer denominator", "1/23", "1/23"},
		{"quarter ordinal", "1/4th", "&frac14;th"},
		{"quarter ordinal, capitals", "1/4TH", "&frac14;TH"},
		{"three quarters plural", "3/4ths", "&frac34;ths"},
		{"three quarters singular", "3/4th", "3/4th"},
		{"half ordinal", "1/2th", "1/2th"},
		{"other fraction", "3/8 1/3", "3/8 1/3"},
		{"after a high byte", "\xc2\xab" "1/2", "\xc2\xab" "1/2"},
		{"after a tag", "<b>3/4</b>", "<b>&frac34;</b>"},
	};
	check_cases(cases);
}

TEST(SmartyPants, Quotes)
{
	// A double quote that can neither open nor close becomes &quot;, as in "5\"x", while a single
	// quote that fits no rule stays a plain apostrophe, as in "x'sa". Bytes above ASCII count like
	// word characters, so a quote next to an accented letter is treated as being inside a word.
	const filter_case cases[] = {
		{"backticks and two single quotes", "``quoted''", "&ldquo;quoted&rdquo;"},
		{"straight double quotes", "\"quoted\"", "&ldquo;quoted&rdquo;"},
		{"double quote inside a word", "5\"x", "5&quot;x"},
		{"single quotes", "'quoted'", "&lsquo;quoted&rsquo;"},
		{"rock and roll", "rock 'n' roll", "rock &lsquo;n&rsquo; roll"},
		{"contractions", "don't it's we're you'll I've I'd I'm",
		 "don&rsquo;t it&rsquo;s we&rsquo;re you&rsquo;ll I&rsquo;ve I&rsquo;d I&rsquo;m"},
		{"contraction in capitals", "DON'T", "DON&rsquo;T"},
		{"contraction at the end", "it's", "it&rsquo;s"},
		{"no contraction before more letters", "x'sa", "x'sa"},
		{"high bytes are no boundary", "\xc3\xa9\"x\xc3\xa9\"", "\xc3\xa9&quot;x\xc3\xa9&quot;"},
		{"lone backquote", "a ` b", "a ` b"},
		{"doubled backquote inside a word", "a``b", "a``b"},
		{"unmatched quote", "x\"y", "x&quot;y"},
	};
	check_cases(cases);
}

TEST(SmartyPants, ContractionsLeaveQuoteStateAlone)
{
	/* Had the apostrophe opened a quote, the last one would close it. */
	EXPECT_EQ(filter("'don't'"), "&lsquo;don&rsquo;t&rsquo;");
	// The apostrophe in "it's" leaves the single quote state closed, so the quote before x is
	// still the opening one.
	EXPECT_EQ(filter("it's 'x'"), "it&rsquo;s &lsquo;x&rsquo;");
}

TEST(SmartyPants, EntitiesAndEscapes)
{
	// An escape consumes the backslash and one special byte and writes that byte raw, so "\\---"
	// keeps one hyphen and the other two form an en dash. A backslash before an ordinary letter is
	// kept. Just the exact spelling "&#0;" is dropped; "&#03;" is copied like other entities.
	const filter_case cases[] = {
		{"renderer's double quotes", "<p>He said &quot;hi&quot;.</p>\n",
		 "<p>He said &ldquo;hi&rdquo;.</p>\n"},
		{"quot entity inside a word", "5&quot;x", "5&quot;x"},
		{"renderer's single quote", "it&#39;s", "it&#39;s"},
		{"null character entity", "a&#0;b", "ab"},
		{"other entities", "&amp; &lt; &#03;", "&amp; &lt; &#03;"},
		{"escaped double quote", "\\\"x\\\"", "\"x\""},
		{"escaped specials", "\\' \\. \\- \\` \\\\", "' . - ` \\"},
		{"escape keeps the next hyphen", "\\---", "-&ndash;"},
		{"backslash before other bytes", "\\a \\n", "\\a \\n"},
		{"backslash at the end", "x\\", "x\\"},
	};
	check_cases(cases);
}

TEST(SmartyPants, TagsAndSkippedElements)
{
	// Whatever follows "<" is copied up to the next ">", or to the end if there is none, which is
	// why the hyphens in "5 < 6 -- 7 > 3" survive. Skipped elements are not counted for nesting:
	// the first matching closing tag resumes the filter, even after two opening ones. Element
	// names match whole and in lower case.
	const filter_case cases[] = {
		{"pre element", "<pre>\"x\" -- y</pre> \"z\"", "<pre>\"x\" -- y</pre> &ldquo;z&rdquo;"},
		{"code with attribute", "<code class=\"a\">--</code>", "<code class=\"a\">--</code>"},
		{"kbd and script", "<kbd>--</kbd>--<script>a--b</script>",
		 "<kbd>--</kbd>&ndash;<script>a--b</script>"},
		{"attributes are untouched", "<a title=\"x--y\">--</a>", "<a title=\"x--y\">&ndash;</a>"},
		{"less-than in plain text", "5 < 6 -- 7 > 3", "5 < 6 -- 7 > 3"},
		{"unterminated tag", "a -- <b", "a &ndash; <b"},
		{"unterminated tag at the end", "<b", "<b"},
		{"first closing tag ends the skip", "<code><code>--</code>--</code>",
		 "<code><code>--</code>&ndash;</code>"},
		{"other closing tags do not", "<pre>a</b>--<pr>--</pre>--",
		 "<pre>a</b>--<pr>--</pre>&ndash;"},
		{"unclosed skipped element", "<pre>-- \"x\"", "<pre>-- \"x\""},
		{"closing tag without its >", "<pre>--</pre", "<pre>--</pre"},
		{"name prefix is no skip", "<prefix>--</prefix>", "<prefix>&ndash;</prefix>"},
		{"capital names are no skip", "<PRE>--</PRE>", "<PRE>&ndash;</PRE>"},
		{"closing skip tag alone", "</code>--", "</code>&ndash;"},
	};
	check_cases(cases);
}

TEST(SmartyPants, TagsDoNotChangeQuoteState)
{
	// The two quotes in the title attribute are copied with their tag. The last quote therefore
	// still finds the double quote open and closes it.
	EXPECT_EQ(filter("\"a <i title=\"t\">b</i>\""), "&ldquo;a <i title=\"t\">b</i>&rdquo;");
	EXPECT_EQ(filter("\"a <code>\"</code> b\""), "&ldquo;a <code>\"</code> b&rdquo;");
}

TEST(SmartyPants, NullAndEmptyTextAppendNothing)
{
	buf *ob = bufnew(64);
	bufputs(ob, "kept");
	// The size is deliberately not zero, so this passes only if the null pointer itself is
	// recognised; the next call covers the opposite case, readable bytes with size zero.
	qlhtml_smartypants(ob, nullptr, 5);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(ob->data), ob->size), "kept");
	qlhtml_smartypants(ob, reinterpret_cast<const uint8_t *>("--"), 0);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(ob->data), ob->size), "kept");
	bufrelease(ob);
}

TEST(SmartyPants, AppendsAndStartsEachCallWithClosedQuotes)
{
	buf *ob = bufnew(64);
	bufputs(ob, ">");
	// An array without a terminator, so that sizeof gives 2, the number of bytes to filter.
	const uint8_t open[] = {'"', 'a'};
	qlhtml_smartypants(ob, open, sizeof open);
	// The output already ends in "a", yet the quote opens again. Neither the open quote nor the
	// preceding byte is carried over from the first call.
	qlhtml_smartypants(ob, open, sizeof open);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(ob->data), ob->size), ">&ldquo;a&ldquo;a");
	bufrelease(ob);
}

/* Each input is followed in memory by bytes that would change its result
 * if the filter looked past the size it was given. */
TEST(SmartyPants, NeverLooksPastTheEnd)
{
	struct bounded_case {
		const char *name;
		const char *memory;
		size_t size;
		const char *expected;
	};
	// The end of the range counts as a boundary: "1/23" cut to 3 bytes is a complete half, and
	// "x'llama" cut to 4 is a complete contraction. A construct cut short is copied as text, so
	// "3/4ths" cut to 5 bytes stays "3/4th".
	const bounded_case cases[] = {
		{"dash", "x--", 2, "x-"},
		{"em dash", "---", 2, "&ndash;"},
		{"symbol", "(c)", 2, "(c"},
		{"trademark", "(tm)", 3, "(tm"},
		{"ellipsis", "..", 1, "."},
		{"spaced ellipsis", ". . .", 4, ". . "},
		{"half", "1/23", 3, "&frac12;"},
		{"quarter ordinal", "1/4th", 4, "1/4t"},
		{"three quarters ordinal", "3/4ths", 5, "3/4th"},
		{"contraction", "x's", 2, "x'"},
		{"two-letter contraction", "x'llama", 4, "x&rsquo;ll"},
		{"closing double", "\"a\"b", 3, "&ldquo;a&rdquo;"},
		{"quot entity", "&quot;", 5, "&quot"},
		{"quot entity closing", "\"a&quot;b", 8, "&ldquo;a&rdquo;"},
		{"null entity", "&#0;", 3, "&#0"},
		{"backticks", "``", 1, "`"},
		{"escape", "\\\"", 1, "\\"},
		{"tag", "<b>--", 2, "<b"},
		{"skipped element", "<pre>x</pre>--", 11, "<pre>x</pre"},
	};
	for (const bounded_case &c : cases) {
		buf *ob = bufnew(64);
		// The literal is passed without filter's exact copy. The bytes behind the limit are
		// readable here, so looking at them shows as a wrong result instead of a sanitizer report.
		qlhtml_smartypants(ob, reinterpret_cast<const uint8_t *>(c.memory), c.size);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(ob->data), ob->size), c.expected) << c.name;
		bufrelease(ob);
	}
}

/* Every prefix of a text dense with triggers, each in a heap block of its
 * own size: the sanitizer build catches any read past the end, and every
 * prefix keeps its letters x and z, which no entity written contains. */
TEST(SmartyPants, EveryPrefixStaysInItsRange)
{
	const std::string text =
		"<pre>x</pre><code a=\"b\">'--'</code>\"``x''\" &quot;z&quot; &#0; 1/4th 3/4ths (tm) "
		"(c) (r) . . . ... --- \\\" \\' \\";
	// Runs from the empty prefix to the whole text, both included. At n = 6 the prefix is
	// "<pre>x", with one counted letter in and one expected out.
	for (size_t n = 0; n <= text.size(); ++n) {
		std::string prefix = text.substr(0, n);
		std::string out = filter(prefix);
		size_t letters_in = 0, letters_out = 0;
		for (char c : prefix)
			letters_in += c == 'x' || c == 'z';
		for (char c : out)
			letters_out += c == 'x' || c == 'z';
		EXPECT_EQ(letters_out, letters_in) << "prefix of " << n << " bytes";
	}
}

} // namespace
