/* ---- The limits of a render ----
 * Every limit that bounds what a render may cost, with its reason, each
 * asked by every nesting level and so inline:
 *   - the nesting limit (the max_nesting of ql_markdown_new): a construct
 *     inside another recurses, so the depth bounds the recursion;
 *   - the stack guard (STACK_RESERVE): the depth alone cannot keep a
 *     render within a small thread stack, so a level that would begin
 *     near the stack's end is refused like one past the nesting limit;
 *   - the nesting budget (NESTING_BUDGET_FACTOR, NESTING_BUDGET_EXTRA):
 *     content under L levels is walked and copied L times, so the levels'
 *     content may cost only a multiple of the text in all;
 *   - the address budget (the nesting budget's figures): every candidate
 *     link hands a caller's callback its address, which may run to the end
 *     of the paragraph, so the addresses handed over may add up to only as
 *     much;
 *   - the first-drop stop (output_incomplete): once an append has been
 *     dropped the output is incomplete, and nothing rendered after it
 *     would be kept, so the render stops there.
 * Elsewhere: the buffer limit of buffer.cpp, which drops the appends past
 * it, and the span budget of markdown_linear.h, past which a scan that
 * could cost more than linear time asks the index instead.  For the
 * parser's own sources; not installed. */
#ifndef QUILLET_MARKDOWN_LIMITS_H
#define QUILLET_MARKDOWN_LIMITS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <pthread.h>

#include "markdown.h"
#include "markdown_linear.h"
#include "markdown_rules.h"

namespace quillet_parser {

/* ---- Incomplete output ----
 * Once an append of the render has been dropped (past the buffer limit, or
 * for want of memory), its output is incomplete, and the caller learns so
 * from the drop counts.  Nothing rendered after that point would be kept,
 * and rendering on would cost time without bound (a table of many columns
 * and short rows, a long reference address used again and again), so the
 * render stops there: the block and span parsers return at once, and the
 * output keeps the top-level blocks rendered whole before the drop. */
inline bool output_incomplete(const ql_markdown *md)
{
	const buf_drop_counts &nested = md->drop_scope->nested;
	return md->drops->over_limit + md->drops->no_memory - nested.over_limit - nested.no_memory != md->drops_at_start;
}

/* ---- Stack guard ----
 * Every nesting level recurses, and the stack a level takes depends on its
 * construct, the compiler and the callbacks, so the nesting limit alone
 * cannot keep a render within a small thread stack.  A level that would
 * begin with less than STACK_RESERVE bytes of the thread's stack left is
 * refused as if it were past the nesting limit: no document overflows the
 * stack at any limit, and the output is the same on the same stack.  The
 * floor holds from the render's first level on, wherever on the stack the
 * render begins: a render made from a callback of another render (a hook
 * that converts a text of its own) begins deep already.  A render that
 * cannot begin its first level has lost its whole document, which is
 * counted like memory that could not be had. */

/* Room for the deepest stack one level takes without recursing: its own
 * routines, the renderer's callbacks and the C library's formatting.  The
 * address sanitizer's frames are several times larger. */
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QUILLET_ADDRESS_SANITIZER)
constexpr size_t STACK_RESERVE = 128 * 1024;
#else
constexpr size_t STACK_RESERVE = 32 * 1024;
#endif

/* Where the stack stands now; it grows towards lower addresses. */
inline uintptr_t stack_position()
{
	return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

/* The lowest address at which a level may begin on this thread's stack,
 * or 1 when the stack's bounds cannot be learnt, which leaves the nesting
 * limit alone to bound the recursion. */
inline uintptr_t stack_floor()
{
#if defined(__linux__)
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) == 0) {
		void *low;
		size_t size;
		const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
		pthread_attr_destroy(&attr);
		if (known)
			return reinterpret_cast<uintptr_t>(low) + STACK_RESERVE;
	}
#endif
	return 1;
}

/* stack_floor(), looked up on the thread's first render only: on a
 * process's main thread the look-up costs tens of microseconds. */
inline uintptr_t thread_stack_floor()
{
	thread_local uintptr_t floor = 0;
	if (!floor)
		floor = stack_floor();
	return floor;
}

/* Whether the stack left cannot hold another level. */
inline bool stack_exhausted(const ql_markdown *md)
{
	return stack_position() < md->stack_floor;
}

/* ---- Nesting budget ----
 * A level walks its content once more, and its callback copies what the
 * content rendered into the level above, so content under L levels costs L
 * times its length: at a high nesting limit, a long text under many quotes
 * or list levels would cost its length times the limit.  So every level
 * below the top charges its content's length to the render, and a level
 * that would take the charges past NESTING_BUDGET_FACTOR times the text
 * plus NESTING_BUDGET_EXTRA is refused as if it were past the nesting
 * limit.  A byte lies inside at most one level per depth, so at nesting
 * limits up to NESTING_BUDGET_FACTOR no level is ever refused for it.  A
 * span element that its callback refuses gives back what its content
 * charged: the walk goes on to parse those bytes again, so only what is
 * kept counts, however often refused content is parsed. */
constexpr size_t NESTING_BUDGET_FACTOR = 32;
constexpr size_t NESTING_BUDGET_EXTRA = 1024 * 1024;

/* The budget of a render whose working text is size bytes long. */
inline size_t nesting_budget(size_t size)
{
	const size_t most = (SIZE_MAX - NESTING_BUDGET_EXTRA) / NESTING_BUDGET_FACTOR;
	return std::min(size, most) * NESTING_BUDGET_FACTOR + NESTING_BUDGET_EXTRA;
}

/* Charges a level of size bytes at depth, or refuses it when the budget
 * cannot hold it. */
inline bool nesting_budget_admits(ql_markdown *md, size_t depth, size_t size)
{
	if (depth == 0)
		return true;
	if (size > md->nesting_budget - md->nesting_charged) {
		md->nesting_refusals++;
		return false;
	}
	md->nesting_charged += size;
	return true;
}

/* What one span element's content charges, given back if its callback
 * refuses the element. */
class content_charges {
public:
	explicit content_charges(ql_markdown *md) : md_(md), before_(md->nesting_charged) {}
	void give_back() const { md_->nesting_charged = before_; }

private:
	ql_markdown *md_;
	size_t before_;
};

/* Whether a level of size bytes may not begin here: past the nesting
 * limit, the stack or the budget.  It is also where the parser notes how
 * deep a parse went and whether a limit cut it. */
inline bool nesting_exceeded(ql_markdown *md, size_t size)
{
	const size_t depth = nesting_depth(md);
	const bool no_stack = stack_exhausted(md);
	if (no_stack && depth == 0)
		buf__note_no_memory();
	const bool exceeded = depth > md->max_nesting || no_stack || !nesting_budget_admits(md, depth, size);
	linear::note_level(md, depth, exceeded);
	return exceeded;
}

/* ---- Address budget ----
 * A link or image callback other than the HTML renderer's own is handed
 * the address of every candidate, an inline one copied out of the span:
 * the "(" of every "[a](b " in a paragraph may be closed by one ")" at its
 * end, which makes each candidate's address the rest of the paragraph, and
 * a callback that refuses them one after the other (a hook that rewrites
 * addresses, before a renderer under its safe-link flags) costs the copies
 * and the hook's own work on each, time quadratic in the paragraph.  So
 * every address handed to such a callback charges its length to the
 * render, and a candidate whose address would take the charges past the
 * nesting budget (NESTING_BUDGET_FACTOR times the text plus
 * NESTING_BUDGET_EXTRA) is refused without the callback being called, as
 * the callback would refuse it: its text stays text.  It is refused rather
 * than given an address unjudged, so that a callback enforcing a policy is
 * not passed by.  A taken inline link consumes its address, so an honest
 * document charges about its own length and never comes near the budget.
 * The renderer's own callbacks hand an address to no one and judge a long
 * one by its head (section "Addresses judged by their head"), so they are
 * not charged. */
inline bool address_budget_admits(ql_markdown *md, bool is_image, size_t size)
{
	if (qlhtml__judges_addresses_itself(&md->callbacks, is_image))
		return true;
	if (size > md->nesting_budget - md->addresses_charged)
		return false;
	md->addresses_charged += size;
	return true;
}

} // namespace quillet_parser

#endif
