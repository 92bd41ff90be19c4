/* Superscript: "^word" and "^(group)" through the parser and the tracing
 * renderer, the refused callback and the extension left off. */
#include <gtest/gtest.h>

#include "markdown.h"
#include "../support/cases.h"
#include "../support/trace_renderer.h"

namespace {

using support::expect_traces;
using support::trace_case;
using trace::refusing;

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

} // namespace
