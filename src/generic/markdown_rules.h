/* What the parser's rules (markdown_blocks.cpp, markdown_spans.cpp) and its linear-time index
 * (markdown_linear.h) must both know: the records they share, the nesting
 * depth, the emphasis closing conditions and the reference hash.  Each is
 * written here once, so that a plain scan and the indexed search that
 * stands in for it cannot drift apart.  For the library's own sources; not
 * installed. */
#ifndef QUILLET_MARKDOWN_RULES_H
#define QUILLET_MARKDOWN_RULES_H

#include <cstddef>
#include <cstdint>

#include "address_policy.h"
#include "ascii.h"
#include "markdown.h"

/* A reference definition, kept for the duration of one render.  mark is
 * where the first address mark stands in link (its size when none does),
 * found once, so that every use of a long address is judged by its head. */
struct link_ref {
	uint32_t hash;
	struct buf *link;
	struct buf *title;
	size_t mark;
	struct link_ref *next;
};

/* The bytes past an address's head that decide the rest of it. */
using address_policy::is_address_mark;

/* What the "[" at the span's start decides of a link: where its text ends
 * (0 for no link) and where its second part begins, after white space (a
 * line feed included), and whether that is the inline form's "(". */
struct link_shape {
	size_t text_end;
	size_t second;
	bool is_inline;
};

/* The number of scratch buffers taken is the current nesting depth. */
inline size_t nesting_depth(const ql_markdown *md)
{
	return md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
}

/* ---- Span triggers ----
 * Every byte that may start a span rule, with the code of its handler in
 * the active-character map, the extension it needs (0 for none) and the
 * callbacks of which one at least must be present (none for always).  The
 * parser's map is built from these rows; the walk's sixteen-byte candidate
 * set (span_trigger_candidates, byte_scan.h) must hold every byte here (a
 * unit test holds it to them), and each code's handler and decline tests
 * are its row of span_rules in the span walk (a static_assert holds every
 * code here to a row).  A new byte for a rule is one row here; a new rule
 * is its code, its row there and its bytes here. */
enum trigger_needs : unsigned {
	NEEDS_NOTHING = 0,
	NEEDS_EMPHASIS = 1,
	NEEDS_CODESPAN = 2,
	NEEDS_LINEBREAK = 4,
	NEEDS_LINK_OR_IMAGE = 8,
};

struct span_trigger {
	uint8_t byte;
	uint8_t code;
	unsigned extension;
	unsigned needs;
};

constexpr span_trigger SPAN_TRIGGERS[] = {
	{'*', ACT_EMPHASIS, 0, NEEDS_EMPHASIS},
	{'_', ACT_EMPHASIS, 0, NEEDS_EMPHASIS},
	{'~', ACT_EMPHASIS, EXT_STRIKETHROUGH, NEEDS_EMPHASIS},
	{'`', ACT_CODESPAN, 0, NEEDS_CODESPAN},
	{'\n', ACT_LINEBREAK, 0, NEEDS_LINEBREAK},
	{'[', ACT_LINK, 0, NEEDS_LINK_OR_IMAGE},
	{'<', ACT_LANGLE, 0, NEEDS_NOTHING},
	{'\\', ACT_ESCAPE, 0, NEEDS_NOTHING},
	{'&', ACT_ENTITY, 0, NEEDS_NOTHING},
	{':', ACT_AUTOLINK_URL, EXT_AUTOLINK, NEEDS_NOTHING},
	{'@', ACT_AUTOLINK_EMAIL, EXT_AUTOLINK, NEEDS_NOTHING},
	{'w', ACT_AUTOLINK_WWW, EXT_AUTOLINK, NEEDS_NOTHING},
	{'^', ACT_SUPERSCRIPT, EXT_SUPERSCRIPT, NEEDS_NOTHING},
};

/* The NEEDS_ bits that a callback table meets. */
inline unsigned trigger_needs_met(const ql_callbacks &cb)
{
	unsigned met = 0;
	if (cb.emphasis || cb.double_emphasis || cb.triple_emphasis)
		met |= NEEDS_EMPHASIS;
	if (cb.codespan)
		met |= NEEDS_CODESPAN;
	if (cb.linebreak)
		met |= NEEDS_LINEBREAK;
	if (cb.image || cb.link)
		met |= NEEDS_LINK_OR_IMAGE;
	return met;
}

/* ---- Emphasis closers ---- */

/* The closer an opening run of one, two or three delimiters looks for. */
enum closer_kind { CLOSE_SINGLE, CLOSE_DOUBLE, CLOSE_TRIPLE };

/* Emphasis delimiters are closed only by the same byte; code spans and
 * brackets are the constructs the closing search steps over. */
constexpr bool stops_emph_search(uint8_t b, uint8_t c) { return b == c || b == '`' || b == '['; }

/* What a closing search makes of the delimiter it stopped at. */
enum closer_verdict {
	CLOSER_TAKEN, /* it closes the emphasis */
	CLOSER_NONE,  /* nothing closes it: the search is over */
	CLOSER_GO_ON  /* rejected: the search goes on */
};

/* The closing conditions, for the delimiter c at d[pos] (pos > 0) of a
 * span that ends at end: a single closer must not follow a blank nor,
 * without intra-word emphasis, stand before a letter or digit; a double one
 * is a doubled delimiter not after a blank, and a delimiter on the span's
 * last byte leaves none; a triple one must not follow a blank.  *next is
 * where a search that goes on examines first. */
inline closer_verdict judge_closer(closer_kind kind, const uint8_t *d, size_t pos, size_t end, uint8_t c, bool no_intra,
                                   size_t *next)
{
	using ascii::is_blank;
	switch (kind) {
	case CLOSE_SINGLE:
		*next = pos + 1;
		if (is_blank(d[pos - 1]) ||
		    (no_intra && pos + 1 < end && !is_blank(d[pos + 1]) && !ascii::is_punct(d[pos + 1])))
			return CLOSER_GO_ON;
		return CLOSER_TAKEN;
	case CLOSE_DOUBLE:
		*next = pos + 2;
		if (pos + 1 >= end)
			return CLOSER_NONE;
		return d[pos + 1] == c && !is_blank(d[pos - 1]) ? CLOSER_TAKEN : CLOSER_GO_ON;
	default:
		*next = pos + 1;
		return is_blank(d[pos - 1]) ? CLOSER_GO_ON : CLOSER_TAKEN;
	}
}

/* ---- Reference identifiers ---- */

/* The reference hash: h times 65599 plus each byte folded to lower case.
 * Polynomial, so that the index can hash any stretch of a span from the
 * hashes of what comes before its two ends. */
constexpr uint32_t REF_HASH_MULTIPLIER = 65599u;

inline uint32_t ref_hash_step(uint32_t h, uint8_t c)
{
	return h * REF_HASH_MULTIPLIER + ascii::to_lower(c);
}

/* A link text that spans lines names its reference with every line feed
 * counted as one space, or as nothing after a space: whether the byte at p
 * (not the identifier's first) is kept, and what it counts as. */
inline bool folded_keeps(const uint8_t *d, size_t p)
{
	return d[p] != '\n' || d[p - 1] != ' ';
}

inline uint8_t folded_byte(const uint8_t *d, size_t p)
{
	return d[p] == '\n' ? ' ' : d[p];
}

#endif
