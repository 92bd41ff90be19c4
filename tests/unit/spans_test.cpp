// The span walk and its core handlers: how text is cut into runs, escapes,
// character references, hard line breaks and code spans, seen through the
// callbacks they call.
#include <gtest/gtest.h>

#include <string>

#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;

// Marks the start of every normal_text call, so that the trace shows how
// the walk cut the text into runs, empty runs included.  The marker goes
// before the text so that trailing spaces stay last in the output.
void marked_text(buf *ob, const buf *text, void *)
{
	trace::put(ob, "^");
	trace::put(ob, text);
}

ql_callbacks marked_callbacks()
{
	ql_callbacks cb = trace::callbacks();
	cb.normal_text = marked_text;
	return cb;
}

std::string runs(std::string_view doc, unsigned refuse = 0, size_t max_nesting = 16)
{
	const ql_callbacks cb = marked_callbacks();
	trace::options o;
	o.refuse = refuse;
	return trace::render(doc, 0, &cb, max_nesting, o);
}

const trace_case run_cases[] = {
	{"declined_trigger_starts_next_run", "ab*c", "[p]^ab^*c[/p]"},
	{"trigger_at_start_gives_empty_run_and_none_at_end", "*a*", "[p]^[em]^a[/em][/p]"},
	{"empty_run_between_adjacent_constructs", "`a``b`", "[p]^[codespan]a[/codespan]^[codespan]b[/codespan][/p]"},
	{"each_declined_byte_of_a_run_is_tried", "```", "[p]^^`^`^`[/p]"},
	{"line_feed_is_a_trigger_of_its_own", "a\nb", "[p]^a^\nb[/p]"},

	{"escaped_star_is_one_run", "a\\*b", "[p]^a^*^b[/p]"},
	{"escaped_backslash", "\\\\", "[p]^^\\[/p]"},
	{"backslash_before_letter_stays", "\\q", "[p]^^\\q[/p]"},
	{"backslash_before_space_stays", "a\\ b", "[p]^a^\\ b[/p]"},
	{"backslash_ending_the_span_is_dropped", "x\\", "[p]^x[/p]"},
	{"every_escapable_byte", "\\`\\*\\_\\{\\}\\[\\]\\(\\)\\#\\+\\-\\.\\!\\:\\|\\&\\<\\>",
	 "[p]^^`^^*^^_^^{^^}^^[^^]^^(^^)^^#^^+^^-^^.^^!^^:^^|^^&^^<^^>[/p]"},

	{"named_reference", "&amp;", "[p]^[ent]&amp;[/ent][/p]"},
	{"decimal_reference", "x&#39;y", "[p]^x[ent]&#39;[/ent]^y[/p]"},
	{"hex_reference_is_letters_and_digits", "&#x27;", "[p]^[ent]&#x27;[/ent][/p]"},
	{"empty_name_passes", "&;&#;", "[p]^[ent]&;[/ent]^[ent]&#;[/ent][/p]"},
	{"ampersand_before_space", "& a", "[p]^^& a[/p]"},
	{"reference_not_closed", "&x1", "[p]^^&x1[/p]"},
	{"hash_alone", "&#", "[p]^^&#[/p]"},
	{"space_inside_reference", "&# ;", "[p]^^&# ;[/p]"},

	{"two_spaces_make_a_break", "a  \nb", "[p]^a[br]^b[/p]"},
	{"every_trailing_space_is_removed", "a    \nb", "[p]^a[br]^b[/p]"},
	{"one_space_is_no_break", "a \nb", "[p]^a ^\nb[/p]"},
	{"only_spaces_at_the_end_of_the_output_go", "&amp;  \nb", "[p]^[ent]&amp;[/ent]^[br]^b[/p]"},

	{"code_span", "`a`", "[p]^[codespan]a[/codespan][/p]"},
	{"spaces_trimmed", "`` a `` b", "[p]^[codespan]a[/codespan]^ b[/p]"},
	{"only_spaces_trimmed", "` \na `", "[p]^[codespan]\na[/codespan][/p]"},
	{"all_spaces_is_null_code", "`` ``", "[p]^[codespan](null)[/codespan][/p]"},
	{"unclosed_run_is_text_byte_by_byte", "````", "[p]^^`^`^`^`[/p]"},
	{"longer_run_closes_with_its_first_backquotes", "`a``", "[p]^[codespan]a[/codespan]^^`[/p]"},
	{"single_backquote_does_not_close_double", "``a`b``", "[p]^[codespan]a`b[/codespan][/p]"},
	{"nothing_interpreted_inside", "`\\*&amp;*a*<b>`", "[p]^[codespan]\\*&amp;*a*<b>[/codespan][/p]"},
	{"code_after_text", "x `y` z", "[p]^x [codespan]y[/codespan]^ z[/p]"},
};

TEST(Spans, RunsAndCallsInOrder)
{
	const ql_callbacks cb = marked_callbacks();
	expect_traces(run_cases, 0, &cb);
}

TEST(Spans, BreakAtTheStartOfANestedSpan)
{
	// The two spaces are at offsets 0 and 1 of the link text.
	EXPECT_EQ(runs("[  \nb](u)"), "[p]^[link u|(null)]^[br]^b[/link][/p]");
	// One byte before the line feed: the second look-behind byte does not exist.
	EXPECT_EQ(runs("[ \nb](u)"), "[p]^[link u|(null)]^ ^\nb[/link][/p]");
}

TEST(Spans, RefusedBreakKeepsSpacesRemoved)
{
	EXPECT_EQ(runs("a  \nb", trace::REFUSE_LINEBREAK), "[p]^a^\nb[/p]");
}

TEST(Spans, RefusedCodeSpanIsText)
{
	// The closing backquote, tried as an opener, finds no partner.
	EXPECT_EQ(runs("`a`", trace::REFUSE_CODESPAN), "[p]^^`a^`[/p]");
	// A refused double run retries its second backquote as a single opener.
	EXPECT_EQ(runs("``a`", trace::REFUSE_CODESPAN), "[p]^^`^`a^`[/p]");
}

TEST(Spans, WithoutNormalTextRunsAreCopied)
{
	ql_callbacks cb = trace::callbacks();
	cb.normal_text = nullptr;
	EXPECT_EQ(trace::render("a\\*b\\q &amp; x", 0, &cb), "[p]a*b\\q [ent]&amp;[/ent] x[/p]");
	cb.entity = nullptr;
	EXPECT_EQ(trace::render("a &amp; &#; b", 0, &cb), "[p]a &amp; &#; b[/p]");
}

TEST(Spans, EscapeNeverGoesThroughEntity)
{
	EXPECT_EQ(runs("\\&amp;"), "[p]^^&^amp;[/p]");
}

TEST(Spans, AbsentCallbacksLeaveTriggersAsText)
{
	ql_callbacks cb = {};
	cb.paragraph = trace::paragraph;
	cb.normal_text = marked_text;
	// Only "<", the backslash and "&" stay active.
	EXPECT_EQ(trace::render("*a* `b` c  \nd [e](f)", 0, &cb), "[p]^*a* `b` c  \nd [e](f)[/p]");
}

TEST(Spans, SpanDeeperThanTheLimitIsDropped)
{
	// Limit 1: the paragraph's text is parsed (one buffer taken), the
	// emphasis content (two taken) is not, so the callback gets it empty.
	EXPECT_EQ(runs("*a* b", 0, 1), "[p]^[em][/em]^ b[/p]");
	EXPECT_EQ(runs("*a* b", 0, 2), "[p]^[em]^a[/em]^ b[/p]");
}

// Text made of the bytes that drive the span handlers, with every trigger
// active, must render without reading outside the span (the sanitizer
// build checks this) and leave both pools empty.
TEST(Spans, TriggerSoupRendersAndGivesBuffersBack)
{
	// sizeof counts the embedded NUL too; only the terminator is left out.
	static constexpr char alphabet[] = "*_~`[]()<>\\&#;:@w^ \na!.\0\xc3\xff\r";
	const unsigned all_extensions = 0xff;
	uint32_t state = 12345;
	for (int round = 0; round < 3000; ++round) {
		std::string doc;
		const size_t length = 1 + round % 40;
		for (size_t i = 0; i < length; ++i) {
			state = state * 1103515245u + 12345u;
			doc += alphabet[(state >> 16) % (sizeof alphabet - 1)];
		}
		for (unsigned refuse : {0u, ~0u}) {
			trace::options o;
			o.refuse = refuse;
			const std::string out = trace::render(doc, all_extensions, nullptr, 16, o);
			ASSERT_EQ(out.find("[pools not empty]"), std::string::npos) << doc;
		}
	}
}

} // namespace
