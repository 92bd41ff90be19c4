/* Links and images, inline tags and angle-bracket autolinks, bare links and
 * superscript, seen through the tracing renderer: which callback gets which
 * URL, title and content, what stays text, and what refusals leave. */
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

trace::options refusing(unsigned refuse)
{
	trace::options o;
	o.refuse = refuse;
	return o;
}

TEST(Links, InlineForm)
{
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

TEST(Links, ReferenceAndShortcutForms)
{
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
	expect_traces(cases, EXT_AUTOLINK);
}

TEST(Links, EachKindNeedsItsOwnCallback)
{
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
	expect_traces(depth3, 0, nullptr, 3);

	const trace_case depth2[] = {
		{"folded identifier", "[a\nb], [a]" + defs, "[p][link /ab|(null)][/link], [link /a|(null)]a[/link][/p]"},
	};
	expect_traces(depth2, 0, nullptr, 2);
}

TEST(AngleTags, AutolinksAndRawTags)
{
	const trace_case cases[] = {
		{"URL", "<http://a.b>", "[p][autolink 1]http://a.b[/autolink][/p]"},
		{"an @ after the scheme", "<mailto:a@b>", "[p][autolink 1]mailto:a@b[/autolink][/p]"},
		{"e-mail", "<a@b.c>", "[p][autolink 2]a@b.c[/autolink][/p]"},
		{"e-mail with a dot before the @", "<a.b@c>", "[p][autolink 2]a.b@c[/autolink][/p]"},
		{"underscore before the @", "x <a_b@c.d>", "[p]x [tag]<a_b@c.d>[/tag][/p]"},
		{"two @", "x <a@b@c>", "[p]x [tag]<a@b@c>[/tag][/p]"},
		{"tags around text", "<b>x</b>", "[p][tag]<b>[/tag]x[tag]</b>[/tag][/p]"},
		{"tag with attributes", "x <a href=\"x\">", "[p]x [tag]<a href=\"x\">[/tag][/p]"},
		{"nothing after the colon", "x <http:>", "[p]x [tag]<http:>[/tag][/p]"},
		{"one-byte scheme", "x <a:b>", "[p]x [tag]<a:b>[/tag][/p]"},
		{"scheme after a slash", "</ab:x>", "[p][autolink 1]/ab:x[/autolink][/p]"},
		{"space in the URL", "x <http://a b>", "[p]x [tag]<http://a b>[/tag][/p]"},
		{"escaped >", "<http://a\\>b>", "[p][autolink 1]http://a>b[/autolink][/p]"},
		{"empty brackets", "x <>", "[p]x <>[/p]"},
		{"end of the span", "x <y", "[p]x <y[/p]"},
		{"space after <", "x < b>", "[p]x < b>[/p]"},
		{"comment", "x <!-- c -->", "[p]x <!-- c -->[/p]"},
		{"unclosed URL", "x <http://a", "[p]x <http://a[/p]"},
	};
	expect_traces(cases, 0);
}

TEST(AngleTags, CallbacksAndRefusals)
{
	ql_callbacks no_autolink = trace::callbacks();
	no_autolink.autolink = nullptr;
	ql_callbacks neither = no_autolink;
	neither.raw_html = nullptr;

	EXPECT_EQ(trace::render("<http://a.b>", 0, &no_autolink), "[p][tag]<http://a.b>[/tag][/p]");
	EXPECT_EQ(trace::render("x <b>", 0, &neither), "[p]x <b>[/p]");
	EXPECT_EQ(trace::render("<http://a.b>", 0, nullptr, 16, refusing(trace::REFUSE_AUTOLINK)),
	          "[p]<http://a.b>[/p]");
	EXPECT_EQ(trace::render("x <b>", 0, nullptr, 16, refusing(trace::REFUSE_RAW_HTML)), "[p]x <b>[/p]");
}

TEST(BareLinks, UrlsAddressesAndWww)
{
	const trace_case cases[] = {
		{"trailing punctuation stays text", "see http://a.b/c).",
		 "[p]see [autolink 1]http://a.b/c[/autolink]).[/p]"},
		{"balanced parentheses", "(see http://a.b/(c))", "[p](see [autolink 1]http://a.b/(c)[/autolink])[/p]"},
		{"entity after the URL", "http://a.bc/&amp;", "[p][autolink 1]http://a.bc/[/autolink][ent]&amp;[/ent][/p]"},
		{"schemes", "ftp://a.bc HTTP://a.bc javascript://a.bc ftp://a.b",
		 "[p][autolink 1]ftp://a.bc[/autolink] [autolink 1]HTTP://a.bc[/autolink] javascript://a.bc ftp://a.b[/p]"},
		{"e-mail", "user@example.com", "[p][autolink 2]user@example.com[/autolink][/p]"},
		{"not addresses", "@x.yz x@y x@y.", "[p]@x.yz x@y x@y.[/p]"},
		{"www", "x www.a.bc.", "[p]x [link http://www.a.bc|(null)]www.a.bc[/link].[/p]"},
		{"not www links", "xwww.a.bc www.ab www.a",
		 "[p]xwww.a.bc [link http://www.ab|(null)]www.ab[/link] www.a[/p]"},
		{"inside emphasis", "*see user@example.com*", "[p][em]see [autolink 2]user@example.com[/autolink][/em][/p]"},
	};
	expect_traces(cases, EXT_AUTOLINK);
}

TEST(BareLinks, TakeBackOnlyUnchangedText)
{
	const trace_case cases[] = {
		{"the local part stops at an emphasis", "_x_y@example.com",
		 "[p][em]x[/em][autolink 2]y@example.com[/autolink][/p]"},
		{"the local part stops at an earlier address", "a@b.cc+d@e.ff",
		 "[p][autolink 2]a@b.cc[/autolink][autolink 2]+d@e.ff[/autolink][/p]"},
		{"an escaped byte is text and is taken", "\\_user@example.com",
		 "[p][autolink 2]_user@example.com[/autolink][/p]"},
	};
	expect_traces(cases, EXT_AUTOLINK);
}

void braced_text(buf *ob, const buf *text, void *)
{
	bufputc(ob, '{');
	bufput(ob, text->data, text->size);
	bufputc(ob, '}');
}

TEST(BareLinks, TextThatTheRendererChangedIsNotTakenBack)
{
	ql_callbacks braced = trace::callbacks();
	braced.normal_text = braced_text;

	EXPECT_EQ(trace::render("see user@example.com", EXT_AUTOLINK, &braced), "[p]{see user}{@example.com}[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &braced),
	          "[p]{x }[link http://www.a.bc|(null)]{www.a.bc}[/link][/p]");
}

TEST(BareLinks, CallbacksAndRefusals)
{
	ql_callbacks no_autolink = trace::callbacks();
	no_autolink.autolink = nullptr;
	ql_callbacks no_link = trace::callbacks();
	no_link.link = nullptr;
	ql_callbacks no_text = trace::callbacks();
	no_text.normal_text = nullptr;

	EXPECT_EQ(trace::render("see http://a.b x@y.zz", EXT_AUTOLINK, &no_autolink), "[p]see http://a.b x@y.zz[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &no_link), "[p]x www.a.bc[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &no_text), "[p]x [link http://www.a.bc|(null)]www.a.bc[/link][/p]");
	EXPECT_EQ(trace::render("see http://a.bc x@y.zz !", EXT_AUTOLINK, nullptr, 16, refusing(trace::REFUSE_AUTOLINK)),
	          "[p]see   ![/p]");
	EXPECT_EQ(trace::render("x www.a.bc y", EXT_AUTOLINK, nullptr, 16, refusing(trace::REFUSE_LINK)), "[p]x  y[/p]");
}

TEST(Superscript, WordsAndGroups)
{
	const trace_case cases[] = {
		{"word", "^ab c", "[p][sup]ab[/sup] c[/p]"},
		{"after a digit", "2^10", "[p]2[sup]10[/sup][/p]"},
		{"group", "^(a b)", "[p][sup]a b[/sup][/p]"},
		{"empty group is consumed", "x^()y", "[p]xy[/p]"},
		{"text", "a ^ b ^(x", "[p]a ^ b ^(x[/p]"},
		{"a group ends after a backslash", "^(a\\b)", "[p][sup]a[/sup])[/p]"},
		{"nested", "^a^b", "[p][sup]a[sup]b[/sup][/sup][/p]"},
		{"rendered content", "^(*a*) b", "[p][sup][em]a[/em][/sup] b[/p]"},
	};
	expect_traces(cases, EXT_SUPERSCRIPT);

	EXPECT_EQ(trace::render("2^10 x", EXT_SUPERSCRIPT, nullptr, 16, refusing(trace::REFUSE_SUPERSCRIPT)), "[p]2 x[/p]");
	EXPECT_EQ(trace::render("2^10", 0), "[p]2^10[/p]");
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
				std::string out = trace::render(doc.substr(0, n) + defs, every, nullptr, 16, refusing(refuse));
				EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc.substr(0, n);
			}
}

} // namespace
