// Emphasis, strong, triple emphasis and strikethrough: which delimiters open
// and close, how the closing search steps over code spans and brackets, the
// handovers of a triple opener, and what absent or refusing callbacks do.
#include <gtest/gtest.h>

#include <string>

#include "../support/trace_renderer.h"

namespace {

// The fields from doc onwards feed one render call. The name must be unique and hold just letters,
// digits and underscores, because it becomes the last part of a GoogleTest test name.
struct emph_case {
	const char *name;
	const char *doc;
	const char *expected; // the paragraph's content
	unsigned extensions;
	// Bits of trace::REFUSE_*, or 0. A refusing callback is still installed but declines the span,
	// which is a different case from a null slot and can take another route through the parser.
	unsigned refuse;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const emph_case &c, std::ostream *os) { *os << c.name; }

class Emphasis : public ::testing::TestWithParam<emph_case> {};

TEST_P(Emphasis, Renders)
{
	const emph_case &c = GetParam();
	trace::options o;
	o.refuse = c.refuse;
	// The wrapper is added here, so a row's document must render as exactly one paragraph. A
	// trailing link definition is fine, since it produces no output. The null pointer selects the
	// full callback set, and 16 is a nesting limit high enough that no row reaches it.
	EXPECT_EQ(trace::render(c.doc, c.extensions, nullptr, 16, o), std::string("[p]") + c.expected + "[/p]");
}

constexpr unsigned STRIKE = EXT_STRIKETHROUGH;
// With this flag a single delimiter closes just where a word ends. In "*a*b*" the second star is
// followed by b and is passed over, so the last star closes and the content is "a*b".
constexpr unsigned NO_INTRA = EXT_NO_INTRA_EMPHASIS;

// An opener that fails gives up one byte as text and parsing resumes at the next. So "**a*" finds
// no double closer, prints one star, and the second star opens a single emphasis: "*[em]a[/em]". A
// refused double on "**a**" goes the same way and leaves a star on both sides. Rows in the code
// span and bracket group show the closing search stepping over a complete span or link, but
// falling back to a star inside when the construct turns out to be incomplete.
const emph_case cases[] = {
	{"single_star", "*a*", "[em]a[/em]", 0, 0},
	{"single_underscore", "_a_", "[em]a[/em]", 0, 0},
	{"double_star", "**a**", "[strong]a[/strong]", 0, 0},
	{"double_underscore", "__a__", "[strong]a[/strong]", 0, 0},
	{"triple", "***a***", "[triple]a[/triple]", 0, 0},
	{"star_not_closed_by_underscore", "*a_", "*a_", 0, 0},
	{"too_short_for_a_single", "*a", "*a", 0, 0},

	{"strike", "~~a~~", "[del]a[/del]", STRIKE, 0},
	{"tilde_is_text_without_the_extension", "~~a~~", "~~a~~", 0, 0},
	{"single_tilde_is_text", "~a~", "~a~", STRIKE, 0},
	{"triple_tilde_strikes_inside", "~~~a~~~", "~[del]a[/del]~", STRIKE, 0},
	{"single_tilde_does_not_close", "~~a~b~~", "[del]a~b[/del]", STRIKE, 0},

	{"space_after_opener", "x * a*", "x * a*", 0, 0},
	{"space_after_double_opener", "** a**", "** a**", 0, 0},
	{"candidate_after_space_skipped", "*a *b*", "[em]a *b[/em]", 0, 0},
	{"candidate_after_line_feed_skipped", "_a\n_", "_a\n_", 0, 0},
	{"double_closer_after_space_skipped", "**a **b**", "[strong]a **b[/strong]", 0, 0},
	{"intra_word", "a*b*c", "a[em]b[/em]c", 0, 0},
	{"intra_word_underscore", "x_y_z", "x[em]y[/em]z", 0, 0},

	{"no_intra_word", "x_y_z", "x_y_z", NO_INTRA, 0},
	{"no_intra_closes_at_word_end", "*a*b*", "[em]a*b[/em]", NO_INTRA, 0},
	{"no_intra_punctuation_ends_word", "_a_.", "[em]a[/em].", NO_INTRA, 0},
	{"no_intra_line_feed_ends_word", "_a_\nb", "[em]a[/em]\nb", NO_INTRA, 0},
	{"no_intra_opener_not_tested", "a_b_ c", "a[em]b[/em] c", NO_INTRA, 0},
	{"no_intra_byte_over_0x7f_is_no_punctuation", "_a_\xc3\xa9", "_a_\xc3\xa9", NO_INTRA, 0},
	{"no_intra_double_unaffected", "a__b__c", "a[strong]b[/strong]c", NO_INTRA, 0},

	{"triple_opener_single_then_double", "***a* b**", "[strong][em]a[/em] b[/strong]", 0, 0},
	{"triple_opener_double_closer", "***a** b*", "[em]**a[/em]* b*", 0, 0},
	{"triple_opener_single_closer_at_end", "***a*", "**[em]a[/em]", 0, 0},
	{"four_delimiters", "****a****", "*[triple]a[/triple]*", 0, 0},
	{"double_opener_single_closer", "**a*", "*[em]a[/em]", 0, 0},
	{"single_closed_inside_double_run", "*a **b** c*", "[em]a *[/em]b** c*", 0, 0},
	{"single_inside_double", "**a *b* c**", "[strong]a [em]b[/em] c[/strong]", 0, 0},

	{"star_in_code_span_skipped", "*a `b*` c*", "[em]a [codespan]b*[/codespan] c[/em]", 0, 0},
	{"byte_after_code_span_unexamined", "*a `b`* c*", "[em]a [codespan]b[/codespan]* c[/em]", 0, 0},
	{"code_span_ending_the_text_gives_its_star", "*b `*`", "[em]b `[/em]`", 0, 0},
	{"unclosed_code_span_gives_its_star", "*b `*c", "[em]b `[/em]c", 0, 0},
	{"unclosed_backquote_run_at_the_end", "*b ``", "*b ``", 0, 0},
	{"escaped_backquote_not_a_code_span", "*a \\`b* c`", "[em]a `b[/em] c`", 0, 0},
	{"star_in_link_skipped", "*a [b*](c)* d", "[em]a [link c|(null)]b*[/link][/em] d", 0, 0},
	{"star_in_reference_link_skipped", "*a [b*] [c]* d\n\n[c]: /u",
	 "[em]a [link /u|(null)]b*[/link][/em] d", 0, 0},
	{"bracket_without_link_gives_its_star", "*a [b*] d", "[em]a [b[/em]] d", 0, 0},
	{"unclosed_bracket_gives_its_star", "*a [b* d", "[em]a [b[/em] d", 0, 0},
	{"star_in_unclosed_parenthesis", "*a [b](c* d", "[em]a [b](c[/em] d", 0, 0},
	{"escaped_bracket_not_skipped", "*a \\[b*] d", "[em]a [b[/em]] d", 0, 0},
	{"escaped_closer_closes", "*a\\*", "[em]a[/em]", 0, 0},

	{"refused_double_retries_as_single", "**a**", "*[em]a[/em]*", 0, trace::REFUSE_DOUBLE_EMPHASIS},
	{"refused_triple_retries_as_double", "***a***", "*[strong]a[/strong]*", 0, trace::REFUSE_TRIPLE_EMPHASIS},
	{"refused_single_is_text", "*a* b", "*a* b", 0, trace::REFUSE_EMPHASIS},
	{"refused_strike_is_text", "~~a~~", "~~a~~", STRIKE, trace::REFUSE_STRIKETHROUGH},
};

// The generator turns each row's name into the test name, giving for example
// Delimiters/Emphasis.Renders/single_star, so a single row can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Delimiters, Emphasis, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EmphasisCallbacks, AbsentSlotsLeaveTheirDelimitersAsText)
{
	// The set is a local copy, so clearing a slot affects just the renders that are given this cb.
	// Strong still works in the first check, which shows that the double form does not depend on
	// the single slot.
	ql_callbacks cb = trace::callbacks();
	cb.emphasis = nullptr;
	EXPECT_EQ(trace::render("*a* **b**", 0, &cb), "[p]*a* [strong]b[/strong][/p]");

	// Start again from the full set; otherwise the emphasis slot would still be null and "*b*"
	// could not render as emphasis.
	cb = trace::callbacks();
	cb.strikethrough = nullptr;
	EXPECT_EQ(trace::render("~~a~~ *b*", EXT_STRIKETHROUGH, &cb), "[p]~~a~~ [em]b[/em][/p]");
}

// An absent slot and a refusal differ here. Refusing the triple gives "*[strong]a[/strong]*",
// while a null slot gives a single emphasis whose content starts with the two unused stars, with
// the other two left as text behind it.
TEST(EmphasisCallbacks, AbsentTripleTakesTheDoubleClosingRoute)
{
	ql_callbacks cb = trace::callbacks();
	cb.triple_emphasis = nullptr;
	EXPECT_EQ(trace::render("***a***", 0, &cb), "[p][em]**a[/em]**[/p]");
}

TEST(EmphasisCallbacks, RefusedContentIsDiscarded)
{
	// The code span inside was rendered, then thrown away with the
	// refused emphasis; the text is parsed again from the next byte.
	trace::options o;
	o.refuse = trace::REFUSE_EMPHASIS;
	// The code span must appear once in the output, although it was rendered twice: a second copy
	// would mean the discarded buffer had leaked into the paragraph.
	EXPECT_EQ(trace::render("*`a`*", 0, nullptr, 16, o), "[p]*[codespan]a[/codespan]*[/p]");
}

TEST(EmphasisCallbacks, DeepNestingGivesEmptyContent)
{
	// Each level takes one span buffer; past the limit the innermost text
	// is dropped, the emphasis itself still reported.
	EXPECT_EQ(trace::render("**a *b* c**", 0, nullptr, 1), "[p][strong][/strong][/p]");
	// With two levels the strong content has its buffer, so the text around the inner emphasis
	// survives and just the b is lost.
	EXPECT_EQ(trace::render("**a *b* c**", 0, nullptr, 2), "[p][strong]a [em][/em] c[/strong][/p]");
}

// Long runs of unmatched delimiters and brackets must neither crash nor
// keep buffers; the sanitizer build checks every read.
TEST(EmphasisCallbacks, HostileDelimiterRuns)
{
	// Each ordered pair is tried, 100 documents in all. Inside a document the end of one repeat
	// joins the start of the next, so "*" with "**" yields runs of three between the x bytes,
	// lengths that neither piece has alone.
	const std::string pieces[] = {"*", "**", "***", "_", "~~", "`", "[", "](", "\\", " "};
	for (const std::string &a : pieces)
		for (const std::string &b : pieces) {
			std::string doc;
			for (int i = 0; i < 50; ++i)
				doc += a + "x" + b;
			const std::string out = trace::render(doc, EXT_STRIKETHROUGH | EXT_NO_INTRA_EMPHASIS);
			// The trace output carries this marker when work buffers were not all returned, so its
			// absence is the check for leaks on the failure paths.
			EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc;
			EXPECT_EQ(out.compare(0, 3, "[p]"), 0) << doc;
		}
}

} // namespace
