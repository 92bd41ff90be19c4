/* Links and images, seen through the tracing renderer: which callback
 * gets which URL, title and content, what stays text, and what refusals
 * leave. */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

/* Definitions appended to the link documents. */
const std::string defs =
	"\n\n[a]: /a\n[b]: /r \"T\"\n[x]: /x\\_y\n[a b]: /ab\n[a\\ b]: /backslash";

using support::expect_traces;
using support::trace_case;

using trace::refusing;

// A part that is absent or empty reaches the trace as (null), whether the brackets, the angle
// brackets or the parentheses held nothing, so "[]()" traces three of them.
TEST(Links, InlineForm)
{
	// The first unescaped closing parenthesis ends the URL: "[a](u (b))" gives the URL "u (b" and
	// leaves the last parenthesis as text. A title counts only if a quote is the last thing before
	// that parenthesis, and the closing quote need not be the same kind as the opening one;
	// otherwise the quoted part stays in the URL. Backslash escapes are removed from the URL but
	// kept in the title.
	const trace_case cases[] = {
		{"URL and title", "[a](/u \"t\")", "[p][link /u|t]a[/link][/p]"},
		{"space between text and URL", "[a] (u)", "[p][link u|(null)]a[/link][/p]"},
		{"angle brackets around the URL", "[a](<u> \"t\")", "[p][link u|t]a[/link][/p]"},
		{"empty angle brackets", "[a](<>)", "[p][link (null)|(null)]a[/link][/p]"},
		{"spaces only", "[a](  )", "[p][link (null)|(null)]a[/link][/p]"},
		{"everything empty", "[]()", "[p][link (null)|(null)](null)[/link][/p]"},
		{"title without URL", "[a]('t')", "[p][link (null)|t]a[/link][/p]"},
		{"quote inside the title", "[a](u 'it's')", "[p][link u|it's]a[/link][/p]"},
		{"mismatched quotes", "[a](u 't\")", "[p][link u|t]a[/link][/p]"},
		{"quote not last before the parenthesis", "[a](u \"t\" x)", "[p][link u \"t\" x|(null)]a[/link][/p]"},
		{"unclosed title", "[a](u \"t)", "[p][link u \"t|(null)]a[/link][/p]"},
		{"no nesting in the URL", "[a](u (b))", "[p][link u (b|(null)]a[/link])[/p]"},
		{"escaped parenthesis, unescaped URL", "[a](u\\) x)", "[p][link u) x|(null)]a[/link][/p]"},
		{"escaped parenthesis without a close", "[a](u\\)", "[p][a](u)[/p]"},
		{"title is passed as written", "[a](u \"t\\*\")", "[p][link u|t\\*]a[/link][/p]"},
		{"unclosed link text", "[a", "[p][a[/p]"},
		{"unclosed URL", "[a](u", "[p][a](u[/p]"},
		{"escaped bracket inside the text", "[a\\]b](u)", "[p][link u|(null)]a]b[/link][/p]"},
	};
	expect_traces(cases, 0);
}

// The definitions start with two line feeds, so a blank line ends the paragraph under test before
// the first of them, and they leave no output of their own.
TEST(Links, ReferenceAndShortcutForms)
{
	// Folding shapes only the identifier that is looked up; the link's content keeps its line
	// feed. "[a\nb]" is looked up as "a b", and "[a \nb]" too, because the space is already there
	// and the line feed is just dropped. In the "[q]" case the unfolded second bracket finds no
	// definition, so "[q]" becomes text and "[a\nb]" is then tried by itself as a shortcut, which
	// does fold.
	const trace_case cases[] = {
		{"reference", "[a][b]" + defs, "[p][link /r|T]a[/link][/p]"},
		{"reference ignores case", "[a][B]" + defs, "[p][link /r|T]a[/link][/p]"},
		{"line feed between the brackets", "[a]\n[b]" + defs, "[p][link /r|T]a[/link][/p]"},
		{"empty second bracket", "[a][]" + defs, "[p][link /a|(null)]a[/link][/p]"},
		{"shortcut", "[a]" + defs, "[p][link /a|(null)]a[/link][/p]"},
		{"identifier kept as written", "[a][ b ]" + defs, "[p][a][ b ][/p]"},
		{"undefined reference is not retried as a shortcut", "[a][zz]" + defs, "[p][a][zz][/p]"},
		{"text after a shortcut", "[a]x" + defs, "[p][link /a|(null)]a[/link]x[/p]"},
		{"spaces after a shortcut stay text", "[a]  " + defs, "[p][link /a|(null)]a[/link]  [/p]"},
		{"the definition's URL is unescaped", "[x]" + defs, "[p][link /x_y|(null)]x[/link][/p]"},
		{"folded line feed", "[a\nb]" + defs, "[p][link /ab|(null)]a\nb[/link][/p]"},
		{"line feed after a space is dropped", "[a \nb]" + defs, "[p][link /ab|(null)]a \nb[/link][/p]"},
		{"line feed after a backslash is folded too", "[a\\\nb]" + defs,
		 "[p][link /backslash|(null)]a\\\nb[/link][/p]"},
		{"second bracket is not folded", "[q][a\nb]" + defs,
		 "[p][q][link /ab|(null)]a\nb[/link][/p]"},
		{"image by reference", "![b]" + defs, "[p][img /r|T|b][/p]"},
	};
	expect_traces(cases, 0);
}

TEST(Links, ContentAndImages)
{
	// The first two cases differ in that [a] has a definition and [c] has none. Both inner
	// brackets must come out as text, and the outer link must close at its own bracket, not at the
	// inner one.
	const trace_case cases[] = {
		{"a shortcut link inside a link stays text", "[x [a] y](u)" + defs, "[p][link u|(null)]x [a] y[/link][/p]"},
		{"nested text that is no link", "[x [c] y](u)", "[p][link u|(null)]x [c] y[/link][/p]"},
		{"rendered link text", "[*a*](u)", "[p][link u|(null)][em]a[/em][/link][/p]"},
		{"raw alt text", "![*a*](u)", "[p][img u|(null)|*a*][/p]"},
		{"the ! goes from the output", "x![i](u)", "[p]x[img u|(null)|i][/p]"},
		{"empty image", "![]()", "[p][img (null)|(null)|(null)][/p]"},
	};
	expect_traces(cases, 0);
}

TEST(Links, NoLinkInsideALink)
{
	// The ban lasts only while a link's content is being parsed: in the last case "[b](v)" and the
	// bare URL after the first link are links again. Images are exempt from it.
	const trace_case cases[] = {
		{"inline, angle-bracket and bare links stay text",
		 "[a [b](c) <http://d.e> www.f.gh user@example.com http://l.mn](u)",
		 "[p][link u|(null)]a [b](c) <http://d.e> www.f.gh user@example.com http://l.mn[/link][/p]"},
		{"a bare link as the whole text", "[http://a.bc](http://d.ef)",
		 "[p][link http://d.ef|(null)]http://a.bc[/link][/p]"},
		{"an image inside a link is kept", "[![a](i)](u)", "[p][link u|(null)][img i|(null)|a][/link][/p]"},
		{"after the link, links again", "[a](u) [b](v) http://w.xy",
		 "[p][link u|(null)]a[/link] [link v|(null)]b[/link] [autolink 1]http://w.xy[/autolink][/p]"},
	};
	// Without EXT_AUTOLINK the bare addresses would stay text anyway, and the first two cases
	// would show nothing about the ban.
	expect_traces(cases, EXT_AUTOLINK);
}

TEST(Links, EachKindNeedsItsOwnCallback)
{
	// Each table is the full one with a single slot cleared. With no image callback, "![i](u)"
	// stays text as a whole and does not turn into a link after an exclamation mark, although the
	// link slot is filled. With no link callback the image still works, so the opening bracket
	// must stay active while either slot is set.
	ql_callbacks no_image = trace::callbacks();
	no_image.image = nullptr;
	ql_callbacks no_link = trace::callbacks();
	no_link.link = nullptr;

	EXPECT_EQ(trace::render("![i](u)", 0, &no_image), "[p]![i](u)[/p]");
	EXPECT_EQ(trace::render("[i](u)", 0, &no_link), "[p][i](u)[/p]");
	EXPECT_EQ(trace::render("![i](u)", 0, &no_link), "[p][img u|(null)|i][/p]");
}

TEST(Links, RefusedElementsAreParsedAgainAsText)
{
	// After a refusal only the opening bracket is given up as text and parsing goes on right
	// behind it, which is why the emphasis in "[*a*](u)" is still rendered.
	const trace_case links[] = {
		{"plain", "[a](u) b", "[p][a](u) b[/p]"},
		{"the content is parsed again", "[*a*](u)", "[p][[em]a[/em]](u)[/p]"},
		{"an inner link still counts", "[x [a] y](u)" + defs, "[p][x [a] y](u)[/p]"},
	};
	expect_traces(links, 0, nullptr, 16, refusing(trace::REFUSE_LINK));

	const trace_case images[] = {
		{"the ! is not put back", "x ![i](u) y", "[p]x [i](u) y[/p]"},
	};
	expect_traces(images, 0, nullptr, 16, refusing(trace::REFUSE_IMAGE));
}

TEST(Links, ContentIsParsedBelowTheHandlersBuffers)
{
	/* A paragraph's spans run one buffer deep; the URL copy, the title copy
	 * and the identifier copy each take one more before the content. */
	const trace_case depth3[] = {
		{"URL and title copies", "[a](u \"t\") [b](u)", "[p][link u|t][/link] [link u|(null)]b[/link][/p]"},
	};
	// With a limit of 3 the paragraph takes the first buffer, the URL copy the second and the
	// title copy the third, so the first link's content would need a fourth and is dropped, while
	// the link itself is still reported. The second link has no title, so its content is the third
	// and fits.
	expect_traces(depth3, 0, nullptr, 3);

	const trace_case depth2[] = {
		{"folded identifier", "[a\nb], [a]" + defs, "[p][link /ab|(null)][/link], [link /a|(null)]a[/link][/p]"},
	};
	// Here the folded identifier "a b" is the second buffer and the content would be the third,
	// over the limit of 2. "[a]" needs no copy, so its content is the second and is kept.
	expect_traces(depth2, 0, nullptr, 2);
}

TEST(SpanHandlers, EveryPrefixRendersAndGivesItsBuffersBack)
{
	/* Spans cut short anywhere inside a construct: every handler must stay
	 * inside its span and give back what it took (the trace reports
	 * buffers left taken). */
	const std::string docs[] = {
		"![*a* [b]](<u\\)> 't\\'') [a\nb][] [a] (x) <http://a\\>b> <a@b.c> <b c=\"d\">",
		"_x_y@example.com a@b.cc+d@e.ff (see http://a.b/(c)). www.a.bc! ^(a\\b) 2^10 ^()",
	};
	const unsigned every = EXT_AUTOLINK | EXT_SUPERSCRIPT;
	for (const std::string &doc : docs)
		for (size_t n = 0; n <= doc.size(); ++n)
			for (unsigned refuse : {0u, 0x7ffu}) {
				// Each prefix runs once without refusals and once with them, because a refused
				// element leaves its handler by another way and must return its buffers there too.
				std::string out = trace::render(doc.substr(0, n) + defs, every, nullptr, 16, refusing(refuse));
				EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc.substr(0, n);
			}
}

} // namespace
