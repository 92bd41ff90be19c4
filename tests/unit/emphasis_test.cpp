// Emphasis, strong, triple emphasis and strikethrough: which delimiters open
// and close, how the closing search steps over code spans and brackets, the
// handovers of a triple opener, and what absent or refusing callbacks do.
#include <gtest/gtest.h>

#include <string>

#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;

// Tildes strike only in the rows that pass this flag; without it the same "~~a~~" is expected back
// as plain text.
constexpr unsigned STRIKE = EXT_STRIKETHROUGH;
// Under this flag a single closer counts only before whitespace, ASCII punctuation or the end of
// the text. In "*a*b*" the second star is followed by "b" and passed over, so the last one closes.
// The opener's side is not tested, which is why "a_b_ c" still gives emphasis.
constexpr unsigned NO_INTRA = EXT_NO_INTRA_EMPHASIS;

// Each row holds a name, the source and the expected trace, then optionally the extension flags
// and the callbacks that refuse. Left-out trailing fields are zero, so a row that refuses without
// an extension must still write the 0 before its refusal flag. Brackets in a trace may be renderer
// marks or literal text: in "[em]a [b[/em]] d" the "[b" and the last "]" come from the source.
const trace_case cases[] = {
	{"single_star", "*a*", "[p][em]a[/em][/p]"},
	{"single_underscore", "_a_", "[p][em]a[/em][/p]"},
	{"double_star", "**a**", "[p][strong]a[/strong][/p]"},
	{"double_underscore", "__a__", "[p][strong]a[/strong][/p]"},
	{"triple", "***a***", "[p][triple]a[/triple][/p]"},
	{"star_not_closed_by_underscore", "*a_", "[p]*a_[/p]"},
	{"too_short_for_a_single", "*a", "[p]*a[/p]"},

	{"strike", "~~a~~", "[p][del]a[/del][/p]", STRIKE},
	{"tilde_is_text_without_the_extension", "~~a~~", "[p]~~a~~[/p]"},
	{"single_tilde_is_text", "~a~", "[p]~a~[/p]", STRIKE},
	{"triple_tilde_strikes_inside", "~~~a~~~", "[p]~[del]a[/del]~[/p]", STRIKE},
	{"single_tilde_does_not_close", "~~a~b~~", "[p][del]a~b[/del][/p]", STRIKE},

	{"space_after_opener", "x * a*", "[p]x * a*[/p]"},
	{"space_after_double_opener", "** a**", "[p]** a**[/p]"},
	{"candidate_after_space_skipped", "*a *b*", "[p][em]a *b[/em][/p]"},
	{"candidate_after_line_feed_skipped", "_a\n_", "[p]_a\n_[/p]"},
	{"double_closer_after_space_skipped", "**a **b**", "[p][strong]a **b[/strong][/p]"},
	{"intra_word", "a*b*c", "[p]a[em]b[/em]c[/p]"},
	{"intra_word_underscore", "x_y_z", "[p]x[em]y[/em]z[/p]"},

	{"no_intra_word", "x_y_z", "[p]x_y_z[/p]", NO_INTRA},
	{"no_intra_closes_at_word_end", "*a*b*", "[p][em]a*b[/em][/p]", NO_INTRA},
	{"no_intra_punctuation_ends_word", "_a_.", "[p][em]a[/em].[/p]", NO_INTRA},
	{"no_intra_line_feed_ends_word", "_a_\nb", "[p][em]a[/em]\nb[/p]", NO_INTRA},
	{"no_intra_opener_not_tested", "a_b_ c", "[p]a[em]b[/em] c[/p]", NO_INTRA},
	{"no_intra_byte_over_0x7f_is_no_punctuation", "_a_\xc3\xa9", "[p]_a_\xc3\xa9[/p]", NO_INTRA},
	{"no_intra_double_unaffected", "a__b__c", "[p]a[strong]b[/strong]c[/p]", NO_INTRA},

	{"triple_opener_single_then_double", "***a* b**", "[p][strong][em]a[/em] b[/strong][/p]"},
	{"triple_opener_double_closer", "***a** b*", "[p][em]**a[/em]* b*[/p]"},
	{"triple_opener_single_closer_at_end", "***a*", "[p]**[em]a[/em][/p]"},
	{"four_delimiters", "****a****", "[p]*[triple]a[/triple]*[/p]"},
	{"double_opener_single_closer", "**a*", "[p]*[em]a[/em][/p]"},
	{"single_closed_inside_double_run", "*a **b** c*", "[p][em]a *[/em]b** c*[/p]"},
	{"single_inside_double", "**a *b* c**", "[p][strong]a [em]b[/em] c[/strong][/p]"},

	{"star_in_code_span_skipped", "*a `b*` c*", "[p][em]a [codespan]b*[/codespan] c[/em][/p]"},
	{"byte_after_code_span_unexamined", "*a `b`* c*", "[p][em]a [codespan]b[/codespan]* c[/em][/p]"},
	{"code_span_ending_the_text_gives_its_star", "*b `*`", "[p][em]b `[/em]`[/p]"},
	{"unclosed_code_span_gives_its_star", "*b `*c", "[p][em]b `[/em]c[/p]"},
	{"unclosed_backquote_run_at_the_end", "*b ``", "[p]*b ``[/p]"},
	{"escaped_backquote_not_a_code_span", "*a \\`b* c`", "[p][em]a `b[/em] c`[/p]"},
	{"star_in_link_skipped", "*a [b*](c)* d", "[p][em]a [link c|(null)]b*[/link][/em] d[/p]"},
	{"star_in_reference_link_skipped", "*a [b*] [c]* d\n\n[c]: /u",
	 "[p][em]a [link /u|(null)]b*[/link][/em] d[/p]"},
	{"bracket_without_link_gives_its_star", "*a [b*] d", "[p][em]a [b[/em]] d[/p]"},
	{"unclosed_bracket_gives_its_star", "*a [b* d", "[p][em]a [b[/em] d[/p]"},
	{"star_in_unclosed_parenthesis", "*a [b](c* d", "[p][em]a [b](c[/em] d[/p]"},
	{"escaped_bracket_not_skipped", "*a \\[b*] d", "[p][em]a [b[/em]] d[/p]"},
	{"escaped_closer_closes", "*a\\*", "[p][em]a[/em][/p]"},

	{"refused_double_retries_as_single", "**a**", "[p]*[em]a[/em]*[/p]", 0, trace::REFUSE_DOUBLE_EMPHASIS},
	{"refused_triple_retries_as_double", "***a***", "[p]*[strong]a[/strong]*[/p]", 0, trace::REFUSE_TRIPLE_EMPHASIS},
	{"refused_single_is_text", "*a* b", "[p]*a* b[/p]", 0, trace::REFUSE_EMPHASIS},
	{"refused_strike_is_text", "~~a~~", "[p]~~a~~[/p]", STRIKE, trace::REFUSE_STRIKETHROUGH},
};

TEST(Emphasis, Delimiters)
{
	expect_traces(cases);
}

// Only the slot under test is cleared, so the second construct in each source shows that the rest
// of the parser still works.
TEST(EmphasisCallbacks, AbsentSlotsLeaveTheirDelimitersAsText)
{
	ql_callbacks cb = trace::callbacks();
	cb.emphasis = nullptr;
	EXPECT_EQ(trace::render("*a* **b**", 0, &cb), "[p]*a* [strong]b[/strong][/p]");

	// The full table is restored first; with emphasis still null, the "*b*" below would come out
	// as text.
	cb = trace::callbacks();
	cb.strikethrough = nullptr;
	EXPECT_EQ(trace::render("~~a~~ *b*", EXT_STRIKETHROUGH, &cb), "[p]~~a~~ [em]b[/em][/p]");
}

// An absent callback and a refusing one part ways here. A refused triple is retried as a double
// and gives "*[strong]a[/strong]*", while a null slot leaves emphasis around "**a" and two stars
// of the closing run as text.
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
	// The code span must show up exactly once, from the second parse; a second copy would mean
	// that the refused output had leaked. The 16 is the nesting limit, spelled out only to reach
	// the options argument after it.
	EXPECT_EQ(trace::render("*`a`*", 0, nullptr, 16, o), "[p]*[codespan]a[/codespan]*[/p]");
}

TEST(EmphasisCallbacks, DeepNestingGivesEmptyContent)
{
	// Each level takes one span buffer; past the limit the innermost text
	// is dropped, the emphasis itself still reported.
	EXPECT_EQ(trace::render("**a *b* c**", 0, nullptr, 1), "[p][strong][/strong][/p]");
	// One more level moves the loss inwards: at 1 the whole content of the strong span is missing,
	// at 2 "a " and " c" survive and only the "b" is dropped.
	EXPECT_EQ(trace::render("**a *b* c**", 0, nullptr, 2), "[p][strong]a [em][/em] c[/strong][/p]");
}

// Long runs of unmatched delimiters and brackets must neither crash nor
// keep buffers; the sanitizer build checks every read.
TEST(EmphasisCallbacks, HostileDelimiterRuns)
{
	// All ten pieces are paired in both orders and with themselves, giving 100 documents.
	const std::string pieces[] = {"*", "**", "***", "_", "~~", "`", "[", "](", "\\", " "};
	for (const std::string &a : pieces)
		for (const std::string &b : pieces) {
			std::string doc;
			// The end of one repeat touches the start of the next, so longer runs arise than the
			// pieces hold: "*" with "**" gives "*x***x***x**" and so on.
			for (int i = 0; i < 50; ++i)
				doc += a + "x" + b;
			// Both extensions are on, so that tilde runs and the word-end test are exercised along
			// with the rest.
			const std::string out = trace::render(doc, EXT_STRIKETHROUGH | EXT_NO_INTRA_EMPHASIS);
			// The trace carries this marker when the parser still holds work buffers after a
			// render, so a leak on some early return shows up here.
			EXPECT_EQ(out.find("[pools not empty]"), std::string::npos) << doc;
			EXPECT_EQ(out.compare(0, 3, "[p]"), 0) << doc;
		}
}

} // namespace
