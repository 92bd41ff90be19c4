/* Autolinks: the bare-link scanners (URL, e-mail, www) and the safe-prefix
 * test called directly, then, through the parser and the tracing renderer,
 * inline tags and angle-bracket autolinks and bare links. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "autolink.h"
#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;
using trace::refusing;

using scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

struct scan_result {
	size_t count;
	std::string link;
	size_t rewind;
	bool operator==(const scan_result &o) const
	{
		return count == o.count && link == o.link && rewind == o.rewind;
	}
};

// Lets a failed EXPECT_EQ print the count, link and rewind in the layout of the case tables
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const scan_result &r)
{
	return os << "(" << r.count << ", \"" << r.link << "\", " << r.rewind << ")";
}

/* Runs a scanner at the first occurrence of trigger in span.  The span is
 * copied into an allocation of exactly its size, so that the sanitizers
 * catch any read outside it. */
scan_result scan(scanner fn, const std::string &span, const std::string &trigger)
{
	// The trigger has to occur in the span, since its offset serves both as the scan position and
	// as the limit for looking back.
	size_t at = span.find(trigger);
	EXPECT_NE(at, std::string::npos) << span;
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(span.size()));
	std::memcpy(copy, span.data(), span.size());
	buf *link = bufnew(16);
	// Larger than any span in these tests, so it cannot be mistaken for a rewind that a scanner
	// really stored.
	const size_t untouched = 12345;
	size_t rewind = untouched;
	size_t n = fn(&rewind, link, copy + at, at, span.size() - at);
	scan_result r{n, std::string(reinterpret_cast<const char *>(link->data), link->size), rewind};
	if (n == 0) {
		EXPECT_EQ(link->size, 0u) << "a failed scan appends nothing: " << span;
		EXPECT_EQ(rewind, untouched) << "a failed scan stores no rewind: " << span;
		// Replaces the marker with 0, so that a failed scan compares equal to none.
		r.rewind = 0;
	}
	bufrelease(link);
	std::free(copy);
	return r;
}

// One row of a scanner table: the span, the text whose first occurrence is the scan position, and
// the expected result.
struct scan_case {
	const char *span;
	const char *trigger;
	scan_result expected;
};

const scan_result none{0, "", 0};

TEST(Autolink, Url)
{
	// The rewind is the length of the scheme, e.g. 6 for "mailto". Some rows differ by a single
	// detail: "1http" passes because the look-back stops at the digit, while "xhttp" is read as an
	// unknown scheme. A closing bracket stays only if its opening one is in the link, as in "(x)"
	// against "x)". At the end "&amp;" is dropped whole, but "&#39;" loses only its ";".
	const scan_case cases[] = {
		{"see http://a.b/c).", ":", {8, "http://a.b/c", 4}},
		{"http://a.bc", ":", {7, "http://a.bc", 4}},
		{"http://a.b", ":", none},
		{"xhttp://a.bc", ":", none},
		{"1http://a.bc", ":", {7, "http://a.bc", 4}},
		{"http://a.bc/(x)", ":", {11, "http://a.bc/(x)", 4}},
		{"http://a.bc/x)", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x]", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x}", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/[x]", ":", {11, "http://a.bc/[x]", 4}},
		{"http://a.bc/x?!", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x&amp;", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x&#39;", ":", {13, "http://a.bc/x&#39", 4}},
		{"http://a.bc/x<y", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x'", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x y", ":", {9, "http://a.bc/x", 4}},
		{"HtTp://a.bc", ":", {7, "HtTp://a.bc", 4}},
		{"http:///a.bc", ":", none},
		{"http://user@example.com", ":", none},
		{"mailto://a.bc", ":", {7, "mailto://a.bc", 6}},
		{"https://a.bc", ":", {7, "https://a.bc", 5}},
		{"ftp://x-y.z-w.org/p", ":", {16, "ftp://x-y.z-w.org/p", 3}},
		{"javascript://a.bc", ":", none},
		{"://a.bc", ":", none},
		{"http:/", ":", none},
		{"http:/a.bc", ":", none},
		{"http://", ":", none},
		{"http://.a.bc", ":", none},
		{"http://a-.bc", ":", {8, "http://a-.bc", 4}},
		{"http://a..bc", ":", {8, "http://a..bc", 4}},
		{"http://a.bc-", ":", {8, "http://a.bc-", 4}},
		{"http://<a.bc", ":", none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__url, c.span, c.trigger), c.expected) << c.span;
}

TEST(Autolink, Email)
{
	const scan_case cases[] = {
		{"user@example.com", "@", {12, "user@example.com", 4}},
		{"mail user@example.com, then", "@", {12, "user@example.com", 4}},
		{"x@y.z", "@", {4, "x@y.z", 1}},
		{"x_y@z.w!", "@", {4, "x_y@z.w", 3}},
		{"first.last+tag@mail.example.org.", "@", {17, "first.last+tag@mail.example.org", 14}},
		{"(a@b.cd)", "@", {5, "a@b.cd", 1}},
		{"a@b-c_d.ef", "@", {9, "a@b-c_d.ef", 1}},
		{"@x.yz", "@", none},
		{" @x.yz", "@", none},
		{"x@y", "@", none},
		{"x@y.", "@", none},
		{"x@y@z.w", "@", none},
		{"x@.", "@", none},
		{"x@", "@", none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__email, c.span, c.trigger), c.expected) << c.span;
}

TEST(Autolink, Www)
{
	const scan_case cases[] = {
		{"www.a.bc.", "www", {8, "www.a.bc", 0}},
		{"(www.a.bc)", "www", {8, "www.a.bc", 0}},
		{"www.ab", "www", {6, "www.ab", 0}},
		{"see www.ab/x y", "www", {8, "www.ab/x", 0}},
		{"www.a", "www", none},
		{"www.a.b", "www", none},
		{"xwww.a.bc", "www", none},
		{"1www.a.bc", "www", none},
		{"\xC3\xA9www.a.bc", "www", none},
		{"www", "www", none},
		{"wwwx.ab", "www", none},
		{"WWW.ab.cd", "WWW", none},
		{"www.ab/.&amp;", "www", {7, "www.ab/", 0}},
		{"www.ab&;", "www", {7, "www.ab&", 0}},
		{"www.ab\"", "www", {6, "www.ab", 0}},
		{"www.ab'c'", "www", {8, "www.ab'c", 0}},
		{"www.a<b", "www", {5, "www.a", 0}},
		{"www.ab<", "www", {6, "www.ab", 0}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__www, c.span, c.trigger), c.expected) << c.span;
}

/* The look-back stops at the start of the span even when the bytes before
 * it would belong to the link. */
TEST(Autolink, LookBackStopsAtOffset)
{
	// The "@" is at offset 6, yet the scanner is told that only 2 bytes precede it. All of
	// "xxuser" is readable memory, so a scanner that ignored the limit would return the wrong link
	// here without any sanitizer report.
	const std::string text = "xxuser@example.com";
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(text.size()));
	std::memcpy(copy, text.data(), text.size());
	buf *link = bufnew(16);
	size_t rewind = 0;
	/* The span starts at "er": only two bytes may be taken back. */
	EXPECT_EQ(ql_autolink__email(&rewind, link, copy + 6, 2, text.size() - 6), 12u);
	EXPECT_EQ(rewind, 2u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(link->data), link->size), "er@example.com");
	bufreset(link);
	/* "tp" alone is no scheme. */
	const std::string url = "http://a.bc";
	// The allocation of 18 bytes is reused for the 11 of the URL. The ":" is at offset 4, and the
	// look-back of 2 hides the "ht" of the scheme.
	std::memcpy(copy, url.data(), url.size());
	EXPECT_EQ(ql_autolink__url(&rewind, link, copy + 4, 2, url.size() - 4), 0u);
	bufrelease(link);
	std::free(copy);
}

TEST(Autolink, IsSafe)
{
	const struct {
		const char *link;
		int safe;
	} cases[] = {
		{"http://a", 1}, {"HTTPS://x", 1}, {"ftp://1", 1}, {"mailto://a", 1},
		{"http://", 0}, {"http://-", 0}, {"mailto:a", 0}, {"javascript:x", 0},
		{"", 0}, {"http:/a", 0}, {"ftps://a", 0},
	};
	for (const auto &c : cases) {
		size_t len = std::strlen(c.link);
		// The extra byte keeps the request above zero for the empty link, as malloc(0) may return
		// null.
		uint8_t *copy = static_cast<uint8_t *>(std::malloc(len + 1));
		std::memcpy(copy, c.link, len);
		EXPECT_EQ(ql_autolink_issafe(copy, len), c.safe) << c.link;
		std::free(copy);
	}
	/* Only link_len bytes count: the byte after the scheme must be inside. */
	EXPECT_EQ(ql_autolink_issafe(reinterpret_cast<const uint8_t *>("http://a"), 7), 0);
}

/* ---- through the parser ----
 * Inline tags and angle-bracket autolinks, bare links and superscript,
 * seen through the tracing renderer. */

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
	// A null slot and a refusal lead to different results. Without an autolink callback the
	// element is offered to raw_html, and with neither it stays text. A refused autolink is not
	// offered to raw_html, even though that slot is filled: its source is written as text.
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

// Changes what is written for normal text and shows, by one pair of braces per call, how the
// parser splits it. Dereferences text, so it must not be null.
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

	// The output ends in "user}" and not in "user", so the local part cannot be taken back and the
	// address stays text. The www link below has a rewind of 0 and needs nothing taken back, so it
	// is still made, with its content passed through normal_text.
	EXPECT_EQ(trace::render("see user@example.com", EXT_AUTOLINK, &braced), "[p]{see user}{@example.com}[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &braced),
	          "[p]{x }[link http://www.a.bc|(null)]{www.a.bc}[/link][/p]");
}

TEST(BareLinks, CallbacksAndRefusals)
{
	// Each table lacks one slot. A missing autolink or link callback leaves the source as text,
	// and a missing normal_text has the text copied unchanged, with www links still recognized.
	ql_callbacks no_autolink = trace::callbacks();
	no_autolink.autolink = nullptr;
	ql_callbacks no_link = trace::callbacks();
	no_link.link = nullptr;
	ql_callbacks no_text = trace::callbacks();
	no_text.normal_text = nullptr;

	EXPECT_EQ(trace::render("see http://a.b x@y.zz", EXT_AUTOLINK, &no_autolink), "[p]see http://a.b x@y.zz[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &no_link), "[p]x www.a.bc[/p]");
	EXPECT_EQ(trace::render("x www.a.bc", EXT_AUTOLINK, &no_text), "[p]x [link http://www.a.bc|(null)]www.a.bc[/link][/p]");
	// A refused bare link leaves no output, unlike a refused angle-bracket one, whose source is
	// kept. The three spaces before "!" are those that surrounded the two links.
	EXPECT_EQ(trace::render("see http://a.bc x@y.zz !", EXT_AUTOLINK, nullptr, 16, refusing(trace::REFUSE_AUTOLINK)),
	          "[p]see   ![/p]");
	EXPECT_EQ(trace::render("x www.a.bc y", EXT_AUTOLINK, nullptr, 16, refusing(trace::REFUSE_LINK)), "[p]x  y[/p]");
}

} // namespace
