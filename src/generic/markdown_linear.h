/* The parser's linear-time machinery, behind one interface.
 *
 * Why: many span rules scan forward from a trigger for a partner ("the
 * next ']'", "the closing run of backquotes", "the closer of this
 * emphasis"), and text built for it makes every trigger scan to the end of
 * its span, in time quadratic in its length.  The rules in markdown_blocks.cpp and markdown_spans.cpp are
 * written as plain scans, and those scans charge what they read to a budget
 * of their top-level span (the text a block hands to the span parser, with
 * every span nested in it): a few times its length (span_budget), which
 * ordinary text never spends.  Once a span has spent it, its scans ask the
 * index instead, which answers each question at once:
 *   - position sets: the next (or last) byte of a class from here, single
 *     bytes, classes and stops that no backslash escapes;
 *   - backquote runs: where a code span closes;
 *   - closer tables and the closer search: the first closer of each
 *     emphasis kind, with memos of where a search passing a point ended;
 *   - bracket partners: where a link text ends;
 *   - hash checkpoints: the reference hash of any stretch of the span;
 *   - the refusal memo: an element its callback refused, refused again at
 *     a depth where its content renders the same, without parsing it again.
 * Beside the spans, the block parser has a memo of its raw-HTML closing-tag
 * searches, and the reference table an index by full hash, built once a
 * chain is too long to walk.
 *
 * What stays exact: every answer of the index is the answer the plain scan
 * would give; the budget only decides which of the two gives it.  A build
 * with QUILLET_PLAIN_SCANS compiles the machinery out, so the scans run as
 * their rules are written; QUILLET_EAGER_INDEX spends the budget at once,
 * so that small inputs reach the indexed paths.  The differential tests and
 * fuzz target render with all three builds and compare byte for byte.
 *
 * Each build compiles this in a namespace of its own (quillet_linear, which
 * the test builds rename), so that all three link into one program.  For
 * the library's own sources; not installed. */
#ifndef QUILLET_MARKDOWN_LINEAR_H
#define QUILLET_MARKDOWN_LINEAR_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "heap_containers.h"
#include "markdown.h"
#include "markdown_rules.h"
#include "scan_count.h"

namespace quillet_linear {

/* ---- Builds and budget ---- */

#if defined(QUILLET_PLAIN_SCANS)
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif

#if defined(QUILLET_EAGER_INDEX)
constexpr bool eager = true;
#else
constexpr bool eager = false;
#endif

/* Plain scanning a top-level span may do before its indexes are built:
 * a few times its length, so that ordinary text never pays for an index
 * and hostile text pays for plain scans only up to a constant factor.
 * Past the first budget_span_cap bytes, which are no ordinary paragraph,
 * the budget grows by one byte per byte: text whose searches are short
 * then never spends it, text whose searches run far spends it at once,
 * and either way a longer text of the same kind is scanned the same way,
 * at the same cost per byte. */
constexpr long long budget_per_byte = 4;
constexpr long long budget_base = 256;
constexpr size_t budget_span_cap = 4096;

/* ---- The span index ---- */

/* The position sets, arrays and memos a top-level span may build, each
 * built on first use by the query that reads it. */
enum span_set_id : unsigned {
	SET_GT,
	SET_CLOSE_BRACKET,
	SET_CLOSE_PAREN,
	SET_NON_BLANK,
	SET_BLANK,
	SET_LINE_FEED,
	SET_NON_BACKSLASH,
	SET_GROUP_END,
	SET_URL_STOP,
	SET_TITLE_STOP,
	SET_ANGLE_STOP,
	SET_ADDRESS_MARK,
	SET_DOMAIN_BREAK,
	SET_EMAIL_BREAK,
	SET_AT,
	SET_DOT,
	SET_EMPH_CONSTRUCT,
	SET_OPEN_BRACKET,
	SET_DELIMITER,                 /* three sets, one per delimiter byte */
	SET_CLOSER = SET_DELIMITER + 3, /* nine sets, per closer kind and byte */
	SET_EMPH_POINT = SET_CLOSER + 9, /* three sets: constructs and one delimiter byte */
	SET_COUNT = SET_EMPH_POINT + 3
};

enum span_array_id : unsigned {
	ARRAY_BRACKET_MATCH,
	ARRAY_RUN_START,
	ARRAY_RUN_LENGTH,
	ARRAY_RUN_TREE,
	ARRAY_PLAIN_HASH,
	ARRAY_FOLDED_HASH,
	ARRAY_FOLDED_COUNT,
	ARRAY_COUNT
};

enum span_memo_id : unsigned {
	MEMO_REFUSALS,
	MEMO_COUNT
};

/* The emphasis searches' memos, one per closer kind and delimiter. */
constexpr unsigned CLOSER_MEMOS = 9;

/* The state of the top-level span being parsed.  Every table is tagged
 * with the serial number of the span it was built for, so starting a span
 * costs nothing; a table that could not be built is tagged too, and the
 * span then scans plainly. */
struct span_index {
	const uint8_t *base = nullptr;
	size_t size = 0;
	bool active = false;
	uint32_t serial = 0;
	long long budget = 0;

	position_set sets[SET_COUNT];
	uint32_t set_serial[SET_COUNT] = {};
	bool set_ok[SET_COUNT] = {};

	heap_array<uint32_t> arrays[ARRAY_COUNT];
	uint32_t array_serial[ARRAY_COUNT] = {};
	bool array_ok[ARRAY_COUNT] = {};
	size_t array_length[ARRAY_COUNT] = {};

	memo_map memos[MEMO_COUNT];
	uint32_t memo_serial[MEMO_COUNT] = {};

	/* What the emphasis search gathers of the tables above for each closer
	 * kind and delimiter (its closer tables, kept in raw storage here). */
	alignas(std::max_align_t) unsigned char closer_cache[CLOSER_MEMOS][128];
	uint32_t closer_cache_serial[CLOSER_MEMOS] = {};

	/* Where an emphasis search passing a position ended, per closer kind
	 * and delimiter. */
	position_memo closer_memos[CLOSER_MEMOS];
	uint32_t closer_memo_serial[CLOSER_MEMOS] = {};
	bool closer_memo_ok[CLOSER_MEMOS] = {};
	uint32_t closer_memo_span = 0; /* the last span that took one */

	/* The shape of the link whose "[" is at link_at, with link_window
	 * bytes from there to its span's end, as the test for triggers
	 * declined at once found it: the handler, called next for the same
	 * window, does not look for it again. */
	const uint8_t *link_at = nullptr;
	size_t link_window = 0;
	uint32_t link_serial = 0;
	link_shape link = {};

	/* The points one emphasis search passed, to remember its end at each. */
	heap_array<uint64_t> search_path;

	/* The deepest nesting a parse reached and whether the nesting limit
	 * cut it, so that a refusal memo knows at which depths a content
	 * renders the same. */
	size_t deepest = 0;
	bool cut = false;

	/* The content parse under way of the innermost element whose refusal
	 * may be remembered, and the refused elements met directly in it:
	 * pending holds them for every such parse under way, innermost last;
	 * children holds those of remembered refusals. */
	struct refusal_frame *frame = nullptr;
	bool tracking = false;
	heap_array<uint64_t> pending;
	size_t pending_count = 0;
	heap_array<uint64_t> children;
	size_t children_count = 0;
};

/* A content parse under way, as the refusal memo follows it: where its
 * refused elements start in pending, and whether it is clean, that is,
 * whether everything it wrote stays the same at another depth as long as
 * those elements are refused there too. */
struct refusal_frame {
	size_t first_pending;
	size_t depth;
	bool clean;
	refusal_frame *outer;
};

/* ---- The reference index and the definitions' records ---- */

/* The reference table indexed by full hash: each hash maps to the newest
 * definition with that hash, which is what the chain walk finds first.
 * The definitions are noted in order as the first pass stores them, and
 * the table is built from them only when a lookup first meets a chain
 * too long to walk, at its final size, so most documents never build it.
 * Open addressing, a slot holding the hash beside its definition: a probe
 * reads no definition, and a hit reads one slot and the definition it
 * returns.
 *
 * The identifier hash is fixed and cheap to invert, so ids can be chosen
 * whose hashes all fall into a few neighbouring slots of any fixed slot
 * function, and each insertion and lookup would then probe the whole
 * cluster.  Each table therefore draws the keys of its slot function
 * (multiply-add-shift: for any set of hashes fixed beforehand, few keys
 * crowd them together) from the clock and its own address.  Which slot
 * holds a definition never changes what is found. */
class ref_index {
public:
	/* Starts over for a new document: nothing noted, no table. */
	void begin()
	{
		count_ = 0;
		capacity_ = 0;
		ok_ = true;
		noted_.release();
		slots_.release();
	}

	/* ref, just stored, is the newest definition of the document. */
	void note(link_ref *ref)
	{
		if (!ok_ || !noted_.reserve(count_ + 1)) {
			ok_ = false;
			return;
		}
		noted_[count_++] = {ref, ref->hash};
	}

	/* Whether the table holds every definition noted, built now if need
	 * be: false when a definition could not be noted or the table cannot
	 * be had (the chains are then walked). */
	bool ready()
	{
		if (ok_ && !capacity_)
			ok_ = build();
		return ok_;
	}

	link_ref *find(uint32_t hash) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		return slot_of(hash).ref;
	}

	uint32_t document = 0;

private:
	struct slot {
		link_ref *ref; /* null in a free slot */
		uint32_t hash;
	};

	/* At most half the slots are taken, so probes stay short. */
	bool build();

	size_t home_of(uint32_t hash) const { return static_cast<size_t>((hash * multiplier_ + increment_) >> shift_); }

	/* The slot that holds hash, or the free one where it would go. */
	slot &slot_of(uint32_t hash) const
	{
		const size_t mask = capacity_ - 1;
		for (size_t i = home_of(hash);; i = (i + 1) & mask) {
			slot &s = slots_[i];
			if (!s.ref || s.hash == hash)
				return s;
		}
	}

	/* A slot function that no text can be written against: an odd
	 * multiplier and an increment mixed from the time and the table's
	 * address. */
	void draw_slot_function();

	heap_array<slot> noted_;
	size_t count_ = 0;
	heap_array<slot> slots_;
	size_t capacity_ = 0; /* 0 until the table is built */
	bool ok_ = false;
	/* The slot of a hash is the top bits of hash * multiplier + increment. */
	uint64_t multiplier_ = 1;
	uint64_t increment_ = 0;
	unsigned shift_ = 64;
};

/* The records of one document's definitions, placed one after another in
 * blocks of their own: half a million definitions cost a few hundred
 * allocations, not one each, and all go at once when the render ends. */
class ref_arena {
public:
	ref_arena() = default;
	~ref_arena() { release(); }
	ref_arena(const ref_arena &) = delete;
	ref_arena &operator=(const ref_arena &) = delete;

	/* size bytes at an address fit for any record; null when no memory. */
	void *take(size_t size)
	{
		size = (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
		if (!head_ || head_->size - head_->used < size) {
			const size_t room = size > block_room ? size : block_room;
			block *b = static_cast<block *>(std::malloc(sizeof(block) + room));
			if (!b)
				return nullptr;
			*b = {head_, 0, room};
			head_ = b;
		}
		void *at = reinterpret_cast<uint8_t *>(head_ + 1) + head_->used;
		head_->used += size;
		return at;
	}

	void release()
	{
		while (block *b = head_) {
			head_ = b->next;
			std::free(b);
		}
	}

private:
	struct alignas(std::max_align_t) block {
		block *next;
		size_t used, size;
	};
	static constexpr size_t block_room = 64 * 1024;

	block *head_ = nullptr;
};

/* ---- The raw-HTML search memo ---- */

/* Per nesting depth, the end searches of the raw-HTML block parser in the
 * run of lines being parsed at that depth: for each block tag, and for the
 * comment and rule ends, the last search, as "from here, the first end
 * that may close a block is there" (none when there is none up to the
 * end).  Runs at one depth follow each other, so one entry per depth
 * suffices. */
constexpr size_t html_block_tags = 38;
constexpr size_t html_comment_slot = html_block_tags;
constexpr size_t html_rule_slot = html_block_tags + 1;
constexpr size_t html_tag_slots = html_block_tags + 2;

struct html_search {
	const uint8_t *end;
	uint32_t document;
	const uint8_t *from[html_tag_slots];
	const uint8_t *found[html_tag_slots];
};

struct html_memo {
	heap_array<html_search> by_depth;
	size_t depths = 0;
};

/* ---- Starting a span, reading its tables ---- */

/* The plain scanning a top-level span of size bytes may do. */
inline long long span_budget(size_t size)
{
	const size_t head = size < budget_span_cap ? size : budget_span_cap;
	return budget_base + budget_per_byte * static_cast<long long>(head) + static_cast<long long>(size - head);
}

/* Starts ix on the top-level span data[0 .. size). */
inline void open_span(span_index &ix, const uint8_t *data, size_t size)
{
	ix.base = data;
	ix.size = size;
	ix.active = true;
	if (++ix.serial == 0) {
		for (uint32_t &tag : ix.closer_cache_serial)
			tag = 0;
		for (uint32_t &tag : ix.closer_memo_serial)
			tag = 0;
		ix.closer_memo_span = 0;
		ix.link_serial = 0;
		for (uint32_t &tag : ix.set_serial)
			tag = 0;
		for (uint32_t &tag : ix.array_serial)
			tag = 0;
		for (uint32_t &tag : ix.memo_serial)
			tag = 0;
		ix.serial = 1;
	}
	/* The tables hold positions in 32 bits: a longer span is scanned
	 * plainly. */
	if (size >= UINT32_MAX)
		ix.budget = LLONG_MAX;
	else
		ix.budget = eager ? 0 : span_budget(size);
	ix.deepest = 0;
	ix.cut = false;
	ix.frame = nullptr;
	ix.tracking = false;
	ix.pending_count = 0;
	ix.children_count = 0;
}

/* Something was written into the content parse under way that may differ
 * at another depth (an element taken, a superscript), or a refusal that
 * cannot be remembered happened in it. */
inline void content_depends_on_depth(span_index &ix)
{
	if (ix.frame)
		ix.frame->clean = false;
}

/* Set id of the current span, filled with member(p) for every position p
 * of the span on first use; null when it cannot be built. */
template <typename Member>
const position_set *span_set(span_index &ix, unsigned id, Member member)
{
	if (ix.set_serial[id] != ix.serial) {
		ix.set_serial[id] = ix.serial;
		ix.set_ok[id] = ix.sets[id].fill(ix.size, member);
	}
	return ix.set_ok[id] ? &ix.sets[id] : nullptr;
}

/* Whether the tables of group id are built for the current span; build()
 * fills them on first use and says whether it could. */
template <typename Build>
bool span_tables(span_index &ix, unsigned id, Build build)
{
	if (ix.array_serial[id] != ix.serial) {
		ix.array_serial[id] = ix.serial;
		ix.array_ok[id] = build();
	}
	return ix.array_ok[id];
}

/* Whether the tables of group id were asked for in the current span. */
inline bool span_tables_tried(const span_index &ix, unsigned id)
{
	return ix.array_serial[id] == ix.serial;
}

/* Memo id of the current span, empty at the span's start. */
inline memo_map &span_memo(span_index &ix, unsigned id)
{
	if (ix.memo_serial[id] != ix.serial) {
		ix.memo_serial[id] = ix.serial;
		ix.memos[id].clear();
	}
	return ix.memos[id];
}

/* Closer memo id of the current span, for points numbered below count,
 * empty at the span's start; null when it cannot be had. */
inline position_memo *closer_memo(span_index &ix, unsigned id, size_t count)
{
	if (ix.closer_memo_serial[id] != ix.serial) {
		ix.closer_memo_serial[id] = ix.serial;
		ix.closer_memo_span = ix.serial;
		ix.closer_memo_ok[id] = ix.closer_memos[id].reset(count);
	}
	return ix.closer_memo_ok[id] ? &ix.closer_memos[id] : nullptr;
}

/* Whether the index answers for document, built now if need be: false
 * when the document has no definitions, or when the index could not hold
 * them all (the chains are then walked). */
inline bool refs_indexed(ref_index &index, uint32_t document)
{
	return index.document == document && index.ready();
}

/* A definition just stored, the newest of the document: noted for the
 * index, which thus gives the newest definition of each hash, as the
 * chain walk does, without walking the chains. */
inline void index_new_ref(ref_index &index, link_ref *ref, uint32_t document)
{
	if (index.document != document) {
		index.document = document;
		index.begin();
	}
	index.note(ref);
}

inline link_ref *indexed_ref(const ref_index &index, uint32_t hash)
{
	return index.find(hash);
}

/* The searches of the run at depth that ends at end; null when the memo
 * cannot grow that deep. */
inline html_search *html_searches(html_memo &memo, size_t depth, const uint8_t *end, uint32_t document)
{
	if (depth >= memo.depths) {
		if (!memo.by_depth.reserve(depth + 1))
			return nullptr;
		for (size_t d = memo.depths; d <= depth; ++d)
			memo.by_depth[d].end = nullptr;
		memo.depths = depth + 1;
	}
	html_search &searches = memo.by_depth[depth];
	if (searches.end != end || searches.document != document) {
		searches.end = end;
		searches.document = document;
		for (size_t t = 0; t < html_tag_slots; ++t)
			searches.from[t] = searches.found[t] = nullptr;
	}
	return &searches;
}

/* The runs deeper than depth are over: their memory may be refilled. */
inline void html_forget_deeper(html_memo &memo, size_t depth)
{
	if (memo.depths > depth + 1)
		memo.depths = depth + 1;
}

} // namespace quillet_linear

/* ---- The parser's state ---- */

/* The parser's indexes and memos for linear time: the top-level span's,
 * the reference index and the raw-HTML search memo, and the number of the
 * document being parsed, which tells the per-document ones apart. */
struct ql_linear_state {
	quillet_linear::span_index span;
	quillet_linear::ref_index refs;
	quillet_linear::ref_arena ref_records;
	quillet_linear::html_memo html;
	uint32_t document = 0;
};

namespace quillet_linear {

/* The state lives on the heap like everything else the parser owns; a
 * parser whose state cannot be had is not made, as it would scan plainly.
 * The build with plain scans has none. */
inline ql_linear_state *new_state()
{
	if (!enabled)
		return nullptr;
	void *memory = std::malloc(sizeof(ql_linear_state));
	return memory ? new (memory) ql_linear_state() : nullptr;
}

inline void free_state(ql_linear_state *state)
{
	if (!state)
		return;
	state->~ql_linear_state();
	std::free(state);
}

/* Called as a document's block parse starts: whatever was indexed for the
 * previous document is stale then. */
inline void begin_document(ql_linear_state *state)
{
	if (++state->document == 0)
		state->document = 1;
}

/* The active span's index when its scans should use it: its budget of
 * plain scanning is spent (at once in the eager build).  Null means scan
 * plainly. */
inline span_index *indexed(ql_markdown *md)
{
	if (!enabled) {
		return nullptr;
	} else {
		ql_linear_state *state = md->linear;
		if (!state || !state->span.active || state->span.budget > 0)
			return nullptr;
		return &state->span;
	}
}

/* Charges n bytes of plain scanning to the active span. */
inline void spend(ql_markdown *md, size_t n)
{
	if (enabled) {
		if (md->linear)
			md->linear->span.budget -= static_cast<long long>(n);
	}
}

/* A level at depth begins, or is refused past a limit: the span notes how
 * deep its parse went and whether a limit cut it, for the refusal memo. */
inline void note_level(ql_markdown *md, size_t depth, bool refused)
{
	if (enabled) {
		if (ql_linear_state *state = md->linear) {
			if (depth > state->span.deepest)
				state->span.deepest = depth;
			if (refused)
				state->span.cut = true;
		}
	}
}

/* The first closing tag at or after from that ends a raw-HTML block of the
 * tag in slot, in the run that ends at end, as search() finds it, answered
 * from the last search of that tag in the same run at the same depth when
 * that one covers from: the lines of a run are tried in order, so the last
 * answer also holds for every later line up to the closing tag it found
 * (or every later line when it found none). */
template <typename Search>
const uint8_t *remembered_html_close(ql_markdown *md, size_t slot, const uint8_t *from, const uint8_t *end,
                                     Search search)
{
	ql_linear_state *state = enabled ? md->linear : nullptr;
	html_search *searches = state ? html_searches(state->html, nesting_depth(md), end, state->document) : nullptr;
	if (!searches)
		return search();
	const uint8_t *known_from = searches->from[slot];
	const uint8_t *known = searches->found[slot];
	if (known_from && known_from <= from && (!known || from <= known))
		return known;
	const uint8_t *found = search();
	searches->from[slot] = from;
	searches->found[slot] = found;
	return found;
}

/* Opens the index for a top-level span for as long as the guard lives;
 * the spans nested in it are windows of its text and share it. */
class span_scope {
public:
	span_scope(ql_markdown *md, const uint8_t *data, size_t size)
	{
		if (enabled) {
			if (md->linear && !md->linear->span.active) {
				index_ = &md->linear->span;
				open_span(*index_, data, size);
			}
		}
	}
	~span_scope()
	{
		if (!index_)
			return;
		index_->active = false;
		/* The closer memos may hold eight bytes per position; they go with
		 * their span. */
		if (index_->closer_memo_span != index_->serial)
			return;
		for (unsigned id = 0; id < CLOSER_MEMOS; ++id)
			if (index_->closer_memo_serial[id] == index_->serial)
				index_->closer_memos[id].release();
	}
	span_scope(const span_scope &) = delete;
	span_scope &operator=(const span_scope &) = delete;

private:
	span_index *index_ = nullptr;
};

/* ---- The refusal memo ---- */

/* What a remembered refusal was: the callback it refused with and, for a
 * link, its form, since the same text may be an inline link in one span and
 * a shortcut one (with another address) in a span that ends after it. */
enum refusal_slot : unsigned {
	REFUSED_INLINE_LINK,
	REFUSED_REFERENCE_LINK,
	REFUSED_SHORTCUT_LINK,
	REFUSED_EMPHASIS,
	REFUSED_DOUBLE_EMPHASIS,
	REFUSED_TRIPLE_EMPHASIS,
	REFUSED_STRIKETHROUGH
};

/* The refusal memo of one element whose content is a window of the
 * top-level span.  When a callback refuses, the walk goes on at the next
 * byte and meets the same element again inside other constructs, so nested
 * refused elements would otherwise be parsed again and again (2 to the
 * power of their depth).  A refusal is remembered with the nesting depths
 * (taken when the memo is made, before the element's buffers) at which its
 * content renders the same bytes:
 *   - exactly its own depth;
 *   - when the nesting limit did not cut the content, every depth that
 *     leaves the content as much room as it used;
 *   - when everything the content parse met that could depend on the depth
 *     was an element refused in turn, every depth at which each of those is
 *     refused too, which is checked against their own memos: links nested
 *     to the limit are refused at every depth after one parse per depth of
 *     the innermost, not one per depth of each.
 * The element is then refused again without its content being parsed or its
 * callback called; that relies on a callback's answer depending only on
 * what it is given, and on a refusing callback writing nothing (one that
 * writes is never remembered).  Ordinary text refuses nothing, so until a
 * span's first refusal the memo costs a few tests: parses begun before it
 * are not followed, and their refusals are remembered at their own depth
 * only. */
class refusal_memo {
public:
	refusal_memo(ql_markdown *md, unsigned slot, const uint8_t *start, const uint8_t *end) : md_(md)
	{
		if (enabled) {
			span_index *ix = md->linear ? &md->linear->span : nullptr;
			if (!ix || !ix->active)
				return;
			if (start < ix->base || end > ix->base + ix->size) {
				content_depends_on_depth(*ix);
				return;
			}
			const size_t first = static_cast<size_t>(start - ix->base);
			const size_t last = static_cast<size_t>(end - ix->base);
			depth_ = nesting_depth(md);
			if (last >= (size_t(1) << position_bits) || depth_ >= conditional) {
				content_depends_on_depth(*ix);
				return;
			}
			index_ = ix;
			outer_ = ix->frame;
			/* Inside a link's text no link is made: the content renders
			 * otherwise there. */
			const uint64_t in_link = md->link_text_depth ? in_link_text : 0;
			key_ = slot | in_link | static_cast<uint64_t>(first) << slot_bits |
			       static_cast<uint64_t>(last) << (slot_bits + position_bits);
		}
	}

	~refusal_memo()
	{
		if (!index_ || !parsing_)
			return;
		/* Left without an answer: whatever it wrote counts. */
		index_->frame = outer_;
		index_->pending_count = frame_.first_pending;
		content_depends_on_depth(*index_);
	}

	refusal_memo(const refusal_memo &) = delete;
	refusal_memo &operator=(const refusal_memo &) = delete;

	/* Whether the element was refused before with this content. */
	bool known_refused()
	{
		if (!index_ || !index_->tracking || !refused_at(key_, depth_))
			return false;
		note_child();
		return true;
	}

	/* Brackets the parse of the content, to learn how deep it went, whether
	 * the nesting limit cut it, and what it met. */
	void begin_parse()
	{
		if (!index_)
			return;
		budget_refusals_ = md_->nesting_refusals;
		if (!index_->tracking) {
			untracked_ = true;
			return;
		}
		saved_deepest_ = index_->deepest;
		saved_cut_ = index_->cut;
		index_->deepest = depth_;
		index_->cut = false;
		content_depth_ = nesting_depth(md_);
		frame_ = {index_->pending_count, content_depth_, true, outer_};
		index_->frame = &frame_;
		parsing_ = true;
	}

	void end_parse()
	{
		if (!index_ || !parsing_)
			return;
		reach_ = index_->deepest - depth_;
		cut_ = index_->cut;
		if (saved_deepest_ > index_->deepest)
			index_->deepest = saved_deepest_;
		index_->cut = index_->cut || saved_cut_;
		index_->frame = outer_;
	}

	/* The callback answered on the parsed content; wrote says whether it
	 * wrote anything.  A refusal is remembered only when the callback
	 * wrote nothing and the nesting budget refused no level of the content,
	 * which renders otherwise where the budget has room left. */
	void answered(bool refused, bool wrote)
	{
		if (!index_)
			return;
		const bool remembered = refused && !wrote && md_->nesting_refusals == budget_refusals_;
		if (untracked_) {
			if (remembered) {
				span_memo(*index_, MEMO_REFUSALS).put(key_at(key_, depth_), 1);
				index_->tracking = true;
			}
			return;
		}
		if (!parsing_)
			return;
		if (!remembered) {
			finish_frame();
			content_depends_on_depth(*index_);
			return;
		}
		memo_map &memo = span_memo(*index_, MEMO_REFUSALS);
		memo.put(key_at(key_, depth_), 1);
		if (!cut_ && reach_ <= md_->max_nesting) {
			uint64_t room = md_->max_nesting - reach_;
			uint64_t known;
			if (memo.find(key_at(key_, uncut), &known) && known > room)
				room = known;
			memo.put(key_at(key_, uncut), room);
		}
		if (frame_.clean && content_depth_ <= md_->max_nesting)
			remember_children(memo);
		finish_frame();
		note_child();
	}

private:
	/* A key: the slot, whether inside a link's text, the window's first
	 * and last positions, then the depth. */
	static constexpr unsigned slot_bits = 4;
	static constexpr uint64_t in_link_text = 8;
	static constexpr unsigned position_bits = 25;
	static constexpr unsigned depth_shift = slot_bits + 2 * position_bits;
	static_assert(REFUSED_STRIKETHROUGH < in_link_text, "a slot lies below the link-text bit");
	/* Depth fields of the keys: the two largest name the depth-free
	 * entries. */
	static constexpr size_t uncut = (size_t(1) << (64 - depth_shift)) - 1;
	static constexpr size_t conditional = uncut - 1;
	static constexpr uint64_t element_mask = (uint64_t(1) << depth_shift) - 1;

	static uint64_t key_at(uint64_t element, size_t depth)
	{
		return (element & element_mask) | static_cast<uint64_t>(depth) << depth_shift;
	}

	/* Whether the element (a key without depth) is known refused at
	 * depth; a check against the elements its content met becomes an
	 * entry of its own. */
	bool refused_at(uint64_t element, size_t depth) const;

	/* The elements the clean content met, so that the refusal holds at any
	 * depth where theirs do. */
	void remember_children(memo_map &memo);

	void finish_frame()
	{
		if (!parsing_)
			return;
		index_->pending_count = frame_.first_pending;
		parsing_ = false;
	}

	/* This element, refused, is met directly by the parse around it, at
	 * the depth of that parse plus what it took before the memo. */
	void note_child();

	ql_markdown *md_;
	span_index *index_ = nullptr;
	refusal_frame *outer_ = nullptr;
	refusal_frame frame_ = {0, 0, true, nullptr};
	uint64_t key_ = 0;
	size_t depth_ = 0;
	size_t content_depth_ = 0;
	size_t saved_deepest_ = 0;
	bool saved_cut_ = false;
	size_t reach_ = 0;
	bool cut_ = false;
	bool parsing_ = false;
	bool untracked_ = false;
	size_t budget_refusals_ = 0;
};

/* A content was parsed and written where the parse around it writes (a
 * superscript's): what that parse writes may now differ by depth. */
inline void content_depends_on_depth(ql_markdown *md)
{
	if (enabled) {
		if (md->linear && md->linear->span.active)
			content_depends_on_depth(md->linear->span);
	}
}

/* ---- What the rules ask ----
 * The questions the span rules put to the index of their top-level span
 * (positions are the span's).  An answer that cannot be had, for want of
 * memory, leaves the rule to scan plainly: a query that returns bool says
 * false then. */

/* The position in the span of the byte at p, which lies in it. */
inline size_t position_in(const span_index &ix, const uint8_t *p)
{
	return static_cast<size_t>(p - ix.base);
}

/* Set id of the span, built on first use: once built it is a lookup,
 * which handlers called at every byte of a hostile span pay for often.
 * Null when it cannot be built. */
const position_set *build_byte_set(span_index &ix, unsigned id);

inline const position_set *byte_set(span_index &ix, unsigned id)
{
	if (ix.set_serial[id] == ix.serial)
		return ix.set_ok[id] ? &ix.sets[id] : nullptr;
	return build_byte_set(ix, id);
}

/* The first position at or after from in set, if it lies before limit;
 * else limit. */
inline size_t next_in(const position_set *set, size_t from, size_t limit)
{
	const size_t p = from < limit ? set->next(from) : none;
	return p < limit ? p : limit;
}

/* Whether positions from .. to-1 hold no member of set id; false when the
 * set cannot tell. */
bool no_member_in(span_index &ix, unsigned id, size_t from, size_t to);

/* Where the code span opened at data (the first n backquotes of the rest
 * of the run from data) closes, as the plain scan of char_codespan would
 * find it: the end of the first n backquotes of the first later run of at
 * least n, or 0 when there is none within size; *delims is n.  None when
 * the runs cannot be built. */
size_t codespan_end(span_index &ix, const uint8_t *data, size_t size, size_t *delims);

/* The closer that the closing loop of kind for the delimiter c finds for
 * the opener whose content is data[0 .. size), when its next search
 * examines data[from] on: its position in data, 0 for none. */
bool find_closer(span_index &ix, const uint8_t *data, size_t size, uint8_t c, closer_kind kind, bool no_intra,
                 size_t from, size_t *closer);

/* Whether a closing search of kind for the delimiter data[0], examining
 * data[from] on, is known to find nothing within size bytes. */
bool no_closer_from(span_index &ix, const uint8_t *data, size_t size, closer_kind kind, bool no_intra, size_t from);

/* Whether no run of data[0]'s delimiter from data on can find a closer of
 * any kind it could open ("~" opens only doubled) before the end of its
 * span, size bytes on: no closer set has a member after data, and the
 * span's last byte, which a search judges itself, is no delimiter. */
bool no_closer_after(span_index &ix, const uint8_t *data, size_t size, bool no_intra);

/* Where the scan of find_link_text_end from the "[" at position at ends,
 * within size bytes: *end, 0 for no end. */
bool link_text_end(span_index &ix, size_t at, size_t size, size_t *end);

/* The reference hash of the identifier from .. to-1, folded or as
 * written. */
bool identifier_hash(span_index &ix, size_t from, size_t to, bool fold, uint32_t *hash);

} // namespace quillet_linear

namespace linear = quillet_linear;

#endif
