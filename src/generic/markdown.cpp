/* The Markdown parser: the rules, in the order a document meets them.  The
 * parser object and its scratch-buffer pools, the document pipeline with the
 * reference table, the block parser (predicates, blocks, lists, raw HTML
 * blocks, tables), the span walk and its handlers, and the public functions.
 * Scans that could cost more than linear time on hostile text charge what
 * they read to their span's budget and, once it is spent, ask the index of
 * markdown_linear.h, which answers as the scan would. */
#include "markdown.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <strings.h>

#include <pthread.h>

#include "ascii.h"
#include "autolink.h"
#include "autolink_internal.h"
#include "buffer_append.h"
#include "byte_scan.h"
#include "html_internal.h"
#include "markdown_linear.h"
#include "markdown_rules.h"
#include "scan_count.h"

namespace {

using ascii::is_alnum;
using ascii::is_blank;
using ascii::is_punct;

/* ---- Parser object and pools ----
 * The parser object holds the callbacks, the active-character map that
 * picks the span triggers, and two pools of scratch buffers, one per
 * nesting level taken: how many are taken is the nesting depth. */

/* Growth units of the buffers each pool creates. */
constexpr size_t buf_size[2] = {256, 64};

/* The most storage that the pools' buffers keep while nothing holds them.
 * A buffer given back keeps its storage for the next construct at its
 * depth, which then need not grow it again; past this sum it lets the
 * storage go.  Otherwise content nested deep, which every level copies
 * into its own buffer, would stay held once per level. */
constexpr size_t KEPT_STORAGE = 512 * 1024;

/* One scratch buffer taken from a parser pool for as long as the guard
 * lives.  The pool reuses the buffer left at its current depth, or creates
 * and pushes a new one; the destructor gives it back.  When no buffer can be
 * had, get() hands out a local record that never grows, so every routine
 * and callback still receives a valid, empty buffer; the output is then
 * counted as incomplete at once, since even a buffer left empty changes the
 * nesting depth that the limit is measured in. */
class work_buffer {
public:
	work_buffer(ql_markdown *md, int pool) : md_(md), pool_(&md->work_bufs[pool])
	{
		if (pool_->size < pool_->capacity && pool_->items[pool_->size]) {
			buf_ = static_cast<buf *>(pool_->items[pool_->size++]);
			buf_->size = 0;
			md_->kept_storage -= buf_->capacity;
		} else {
			buf_ = fresh_buffer(pool);
		}
	}

	~work_buffer()
	{
		if (buf_ == &fallback_)
			return;
		pool_->size--;
		if (md_->kept_storage + buf_->capacity <= KEPT_STORAGE)
			md_->kept_storage += buf_->capacity;
		else
			bufreset(buf_);
	}

	work_buffer(const work_buffer &) = delete;
	work_buffer &operator=(const work_buffer &) = delete;

	buf *get() const { return buf_; }
	operator buf *() const { return buf_; }
	buf *operator->() const { return buf_; }

private:
	/* A new buffer pushed onto the pool, or the fallback record. */
	buf *fresh_buffer(int pool)
	{
		buf *fresh = bufnew(buf_size[pool]);
		if (fresh && stack_push(pool_, fresh) == 0)
			return fresh;
		bufrelease(fresh);
		buf__note_no_memory();
		fallback_ = buf{nullptr, 0, 0, 0};
		return &fallback_;
	}

	ql_markdown *md_;
	stack *pool_;
	buf *buf_;
	buf fallback_; /* set only when taken */
};

/* A read-only view of bytes owned by someone else. */
buf make_view(const uint8_t *data, size_t size)
{
	return buf{const_cast<uint8_t *>(data), size, 0, 0};
}

/* Fill the active-character map from the triggers' table, the callbacks
 * present and the extensions chosen: an absent callback turns its trigger
 * off. */
void fill_active_chars(ql_markdown *md)
{
	const unsigned met = trigger_needs_met(md->callbacks);
	std::memset(md->active_char, ACT_NONE, sizeof md->active_char);
	for (const span_trigger &trigger : SPAN_TRIGGERS) {
		const bool wanted = (!trigger.needs || (trigger.needs & met)) &&
		                    (!trigger.extension || (md->extensions & trigger.extension));
		if (wanted)
			md->active_char[trigger.byte] = trigger.code;
	}
}

/* Misuse by the calling program stops it, in release builds too. */
void require(bool condition, const char *text)
{
	if (condition)
		return;
	std::fprintf(stderr, "quillet: assertion failed: %s\n", text);
	std::abort();
}

void release_pool(stack *pool)
{
	for (size_t i = 0; i < pool->capacity; ++i)
		bufrelease(static_cast<buf *>(pool->items[i]));
}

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
uintptr_t stack_floor()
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
uintptr_t thread_stack_floor()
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
size_t nesting_budget(size_t size)
{
	const size_t most = (SIZE_MAX - NESTING_BUDGET_EXTRA) / NESTING_BUDGET_FACTOR;
	return std::min(size, most) * NESTING_BUDGET_FACTOR + NESTING_BUDGET_EXTRA;
}

/* Charges a level of size bytes at depth, or refuses it when the budget
 * cannot hold it. */
bool nesting_budget_admits(ql_markdown *md, size_t depth, size_t size)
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
bool nesting_exceeded(ql_markdown *md, size_t size)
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
bool address_budget_admits(ql_markdown *md, bool is_image, size_t size)
{
	if (qlhtml__judges_addresses_itself(&md->callbacks, is_image))
		return true;
	if (size > md->nesting_budget - md->addresses_charged)
		return false;
	md->addresses_charged += size;
	return true;
}

/* Routines used before the sections that define them. */

/* Block parser. */
void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t is_empty(const uint8_t *data, size_t size);
int is_hrule(const uint8_t *data, size_t size);
int is_headerline(const uint8_t *data, size_t size);
int is_next_headerline(const uint8_t *data, size_t size);

/* Lists, raw HTML blocks and tables. */
size_t prefix_uli(const uint8_t *data, size_t size);
size_t prefix_oli(const uint8_t *data, size_t size);
size_t count_indent(const uint8_t *data, size_t size, size_t limit);
size_t uli_marker(const uint8_t *data, size_t size);
size_t oli_marker(const uint8_t *data, size_t size);
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags);
size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render);
bool opens_blank_ended_block(const uint8_t *data, size_t size);
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size);

/* Span parser.  Every trigger handler gets the trigger at data, offset bytes
 * of the span before it and size bytes from it on, and returns the number of
 * bytes it consumed, 0 to decline. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t entity_length(const uint8_t *data, size_t size);
bool emphasis_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
bool langle_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool bare_link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size, int kind);
bool www_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
bool superscript_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool no_intra_emphasis(const ql_markdown *md);
bool has_definitions(const ql_markdown *md);
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size);
size_t char_footnote_ref(buf *ob, ql_markdown *md, const uint8_t *data, size_t size);

/* ---- Byte scans ---- */

/* The first position at or after from that holds c (or, when Other, a
 * byte other than c), or end; data[0] to data[end - 1] must be readable.
 * Lines are short, so this is written out here rather than paid for as a
 * library call per line: sixteen bytes are compared at a time where the
 * processor can, and the last block is the one that ends at end, its bytes
 * before from masked off. */
template <bool Other = false>
inline size_t scan_for_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	size_t i = from;
#if QL_SSE2
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	auto hits = [&](size_t at) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
		const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
		return Other ? equal ^ 0xFFFFu : equal;
	};
	for (; i + 16 <= end; i += 16) {
		const unsigned mask = hits(i);
		if (mask)
			return i + static_cast<size_t>(__builtin_ctz(mask));
	}
	if (i < end && end >= 16) {
		const unsigned mask = hits(end - 16) >> (i - (end - 16));
		return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : end;
	}
#endif
	while (i < end && (data[i] == c) == Other)
		++i;
	return i;
}

template <bool Other = false>
inline size_t find_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	const size_t at = scan_for_byte<Other>(data, from, end, c);
	count_scanned(SCAN_LINES, (at < end ? at + 1 : end) - from);
	return at;
}

/* The first position at or after from that is not a space, or end. */
inline size_t skip_spaces(const uint8_t *data, size_t from, size_t end)
{
	return find_byte<true>(data, from, end, ' ');
}

/* How many of data[0 .. end) are c, sixteen bytes at a time where the
 * processor can. */
inline size_t count_byte(const uint8_t *data, size_t end, uint8_t c)
{
	count_scanned(SCAN_LINES, end);
	size_t count = 0, i = 0;
#if QL_SSE2
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	for (; i + 16 <= end; i += 16) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
		count += linear::count_bits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle))));
	}
#endif
	for (; i < end; ++i)
		count += data[i] == c;
	return count;
}

/* Whether text holds a backslash, searched sixteen bytes at a time. */
bool has_backslash(const buf *text)
{
	const size_t at = scan_for_byte(text->data, 0, text->size, '\\');
	count_scanned(SCAN_LINK, at < text->size ? at + 1 : text->size);
	return at < text->size;
}

/* Append src to ob with every backslash escape resolved to the byte after
 * the backslash; a backslash that ends src is dropped. */
void unescape_text(buf *ob, const buf *src)
{
	count_scanned(SCAN_LINK, src->size);
	size_t i = 0;
	while (i < src->size) {
		const size_t run = i;
		i = scan_for_byte(src->data, i, src->size, '\\');
		if (i > run)
			append(ob, src->data + run, i - run);
		if (i + 1 >= src->size)
			break;
		append_byte(ob, src->data[i + 1]);
		i += 2;
	}
}

/* ---- Reference table ---- */

/* The reference hash of an identifier as written or, for a link text that
 * spans lines, with its line feeds folded. */
uint32_t hash_link_ref(const uint8_t *id, size_t size, bool fold = false)
{
	uint32_t hash = 0;
	for (size_t i = 0; i < size; ++i)
		if (!fold || i == 0 || folded_keeps(id, i))
			hash = ref_hash_step(hash, fold ? folded_byte(id, i) : id[i]);
	return hash;
}

/* Where the walk of a chain from ref for hash stops, after at most limit
 * definitions without it: at the first with that hash, or at the first it
 * did not reach (null at the chain's end). */
link_ref *walk_chain(link_ref *ref, uint32_t hash, size_t limit)
{
	for (size_t steps = 0; ref && ref->hash != hash && steps < limit; ++steps)
		ref = ref->next;
	return ref;
}

/* Only hashes are compared: ids that hash alike are one reference, and the
 * newest definition stands first in its chain. */
link_ref *find_link_ref(link_ref **refs, const uint8_t *name, size_t length)
{
	const uint32_t hash = hash_link_ref(name, length);
	return walk_chain(refs[hash % LINK_REF_BUCKETS], hash, SIZE_MAX);
}

/* A definition as found in the raw document: offsets of its parts. */
struct ref_definition {
	size_t id_start, id_end;
	size_t link_start, link_end;
	size_t title_start, title_end;
	size_t end; /* the line end after the definition, or the document's end */
};

/* A definition whose end is not known yet. */
constexpr size_t no_end = SIZE_MAX;

/* A copy of size bytes from data, as a buffer that never grows, placed at
 * *room, which it advances past the buffer record and the bytes. */
buf *place_copy(uint8_t **room, const uint8_t *data, size_t size)
{
	buf *b = reinterpret_cast<buf *>(*room);
	uint8_t *bytes = *room + sizeof(buf);
	std::memcpy(bytes, data, size);
	*b = buf{size ? bytes : nullptr, size, size, 0};
	*room = bytes + size;
	return b;
}

/* A copy of size bytes at data with its backslash escapes resolved,
 * placed like place_copy (it is never longer).  Every use of a definition
 * hands its address on resolved, so it is resolved once, here: a long
 * address used again and again then costs each use nothing more. */
buf *place_unescaped(uint8_t **room, const uint8_t *data, size_t size)
{
	buf *b = reinterpret_cast<buf *>(*room);
	uint8_t *bytes = *room + sizeof(buf);
	*b = buf{size ? bytes : nullptr, 0, size, 0};
	const buf source = make_view(data, size);
	unescape_text(b, &source);
	*room = bytes + size;
	return b;
}

/* Where the first address mark stands in size bytes at data, or size. */
size_t first_address_mark(const uint8_t *data, size_t size)
{
	count_scanned(SCAN_LINK, size);
	size_t i = 0;
	while (i < size && !is_address_mark(data[i]))
		i++;
	return i;
}

/* Where a document's definition records come from: the parser's arena,
 * or, without one (and in the build that keeps every step as written),
 * an allocation each. */
linear::ref_arena *ref_records(ql_markdown *md)
{
	return linear::enabled && md->linear ? &md->linear->ref_records : nullptr;
}

/* The record, its link and its title are one block, taken from records
 * or allocated.  A record that cannot be had is not made; its line is
 * dropped all the same, and the links to it stay text, so the output is
 * counted as incomplete. */
link_ref *store_link_ref(link_ref **refs, linear::ref_arena *records, const uint8_t *doc, const ref_definition &def)
{
	const size_t link_size = def.link_end - def.link_start;
	const size_t title_size = def.title_end > def.title_start ? def.title_end - def.title_start : 0;
	/* Each buffer record stands at an address fit for it. */
	constexpr auto aligned = [](size_t n) { return (n + alignof(buf) - 1) / alignof(buf) * alignof(buf); };
	constexpr size_t record = aligned(sizeof(link_ref));
	const size_t link_room = aligned(sizeof(buf) + link_size);
	const size_t block_size = record + link_room + (title_size ? sizeof(buf) + title_size : 0);
	uint8_t *block = static_cast<uint8_t *>(records ? records->take(block_size) : std::malloc(block_size));
	if (!block) {
		buf__note_no_memory();
		return nullptr;
	}

	link_ref *ref = reinterpret_cast<link_ref *>(block);
	ref->hash = hash_link_ref(doc + def.id_start, def.id_end - def.id_start);
	link_ref *&head = refs[ref->hash % LINK_REF_BUCKETS];
	ref->next = head;
	head = ref;

	uint8_t *room = block + record;
	ref->link = place_unescaped(&room, doc + def.link_start, link_size);
	ref->mark = first_address_mark(ref->link->data, ref->link->size);
	room = block + record + link_room;
	ref->title = title_size ? place_copy(&room, doc + def.title_start, title_size) : nullptr;
	return ref;
}

void free_link_refs(link_ref **refs, linear::ref_arena *records)
{
	for (size_t i = 0; i < LINK_REF_BUCKETS; ++i) {
		while (!records && refs[i]) {
			link_ref *ref = refs[i];
			refs[i] = ref->next;
			std::free(ref);
		}
		refs[i] = nullptr;
	}
	if (records)
		records->release();
}

/* ---- Document pipeline ---- */

/* Whether the render takes footnotes: the extension, with its callbacks. */
bool footnotes_wanted(const ql_markdown *md)
{
	const ql_callbacks &cb = md->callbacks;
	return (md->extensions & EXT_FOOTNOTES) && cb.footnote_ref && cb.footnote_def && cb.footnotes;
}

constexpr float MARKDOWN_GROW_FACTOR = 1.4f;

/* Whether the size bytes at data hold only spaces, tabs and line ends. */
bool is_blank_raw(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i < size; ++i)
		if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n')
			return false;
	return true;
}

/* Whether the raw line of size bytes at data is mark's three bytes and
 * blanks. */
bool is_front_matter_fence(const uint8_t *data, size_t size, const char *mark)
{
	return size >= 3 && std::memcmp(data, mark, 3) == 0 && is_blank_raw(data + 3, size - 3);
}

/* Where the raw line at beg ends: past its "\n", or size. */
size_t raw_line_end(const uint8_t *data, size_t beg, size_t size)
{
	const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data + beg, '\n', size - beg));
	return nl ? static_cast<size_t>(nl - data) + 1 : size;
}

bool is_line_end(uint8_t c)
{
	return c == '\n' || c == '\r';
}

bool is_title_open(uint8_t c)
{
	return c == '\'' || c == '"' || c == '(';
}

bool is_title_close(uint8_t c)
{
	return c == '\'' || c == '"' || c == ')';
}

/* The title after an address.  Closed, it ends the definition at the end of
 * its line; unclosed, it runs to the end of its line and the definition's
 * end stays as it was (none for a title on the address's own line). */
void match_ref_title(const uint8_t *data, size_t i, size_t end, ref_definition &def)
{
	if (i + 1 >= end || !is_title_open(data[i]))
		return;

	const size_t start = i + 1;
	size_t e = start;
	while (e < end && !is_line_end(data[e]))
		++e;
	size_t title_end = e;
	if (e + 1 < end && data[e] == '\n' && data[e + 1] == '\r')
		title_end = e + 1;

	size_t close = e - 1;
	while (close > start && data[close] == ' ')
		--close;

	def.title_start = start;
	if (close > start && is_title_close(data[close])) {
		def.end = title_end;
		def.title_end = close;
	} else {
		def.title_end = title_end;
	}
}

/* A reference definition "[id]: address title" at beg of the raw document
 * (before tab expansion and line-end normalisation). */
bool match_ref_definition(const uint8_t *data, size_t beg, size_t end, ref_definition &def)
{
	if (beg + 3 >= end)
		return false;

	/* Up to three spaces; four make the line text. */
	size_t i = beg;
	if (data[i] == ' ') {
		++i;
		if (data[i] == ' ') {
			++i;
			if (data[i] == ' ') {
				++i;
				if (data[i] == ' ')
					return false;
			}
		}
	}

	if (data[i] != '[')
		return false;
	def.id_start = ++i;
	if (i >= end)
		return false;
	i = find_any_of(data, i, end, ']', '\n', '\r');
	if (i >= end || data[i] != ']')
		return false;
	def.id_end = i++;

	if (i >= end || data[i] != ':')
		return false;
	if (++i >= end)
		return false;

	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	/* The address may stand on the next line. */
	if (is_line_end(data[i])) {
		++i;
		if (i < end && data[i] == '\r' && data[i - 1] == '\n')
			++i;
		if (i >= end)
			return false;
	}
	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	if (data[i] == '<')
		++i;
	def.link_start = i;
	i = find_any_of(data, i, end, ' ', '\n', '\r');
	def.link_end = i;
	if (def.link_end > def.link_start && data[def.link_end - 1] == '>')
		def.link_end--;

	i = skip_spaces(data, i, end);

	/* A title on the next line, or one that must close on this line. */
	size_t title = i;
	def.title_start = def.title_end = 0;
	def.end = no_end;
	if (i >= end || is_line_end(data[i])) {
		def.end = i;
		if (i + 1 < end && data[i] == '\n' && data[i + 1] == '\r')
			def.end = i + 1;
		title = skip_spaces(data, def.end + 1, end);
	} else if (!is_title_open(data[i])) {
		return false;
	}

	match_ref_title(data, title, end, def);
	return def.end != no_end;
}

/* The working text as it is built.  It receives the same pieces, in the
 * same order, as a copy that appends every line body, tab run and line end
 * on its own would; but pieces that lie side by side in the document and
 * fit the capacity already there are gathered and go in with one append.
 * Every piece that needs growth is appended alone, so the growth requests,
 * and the appends dropped at the size limit, are those of the piecewise
 * copy. */
class working_text {
public:
	working_text(buf *text, const uint8_t *doc) : text_(text), doc_(doc) {}
	working_text(const working_text &) = delete;
	working_text &operator=(const working_text &) = delete;
	~working_text() { flush(); }

	/* Whether bytes more can go in, after the gathered ones, without growth. */
	bool room_for(size_t bytes) const { return text_->size + (run_end_ - run_start_) + bytes <= text_->capacity; }

	/* The document bytes from..to as one piece, or as several pieces when
	 * there is room for all of them. */
	void copy(size_t from, size_t to)
	{
		if (from == to)
			return;
		/* A piece that does not fit starts a run of its own, which the
		 * next piece then flushes alone. */
		if (from != run_end_ || !room_for(to - from)) {
			flush();
			run_start_ = from;
		}
		run_end_ = to;
	}

	/* A line feed that stands for a carriage return. */
	void newline()
	{
		flush();
		bufputc(text_, '\n');
	}

	/* The spaces of one tab, each a piece of its own. */
	void spaces(size_t count)
	{
		flush();
		if (room_for(count)) {
			std::memset(text_->data + text_->size, ' ', count);
			text_->size += count;
			return;
		}
		while (count--)
			bufputc(text_, ' ');
	}

private:
	void flush()
	{
		if (run_end_ > run_start_)
			bufput(text_, doc_ + run_start_, run_end_ - run_start_);
		run_start_ = run_end_ = 0;
	}

	buf *text_;
	const uint8_t *doc_;
	size_t run_start_ = 0, run_end_ = 0; /* gathered document bytes, not yet appended */
};

/* One line (beg..end of the document) into the working text, tabs expanded
 * to stops every four columns; every byte counts one column.  next_tab is
 * the first tab of the line. */
void append_line_expanded(working_text &out, const uint8_t *doc, size_t beg, size_t end, size_t next_tab)
{
	size_t column = 0, i = beg;
	while (next_tab < end) {
		out.copy(i, next_tab);
		column += next_tab - i;
		const size_t count = 4 - column % 4;
		out.spaces(count);
		column += count;
		i = next_tab + 1;
		next_tab = find_byte(doc, i, end, '\t');
	}
	out.copy(i, end);
}

/* The next occurrence of one byte, searched again only once the scan has
 * passed it, so that each stretch of the document is searched once per
 * byte value, however it is cut into lines.  These searches run far (tabs
 * and carriage returns are rare), which the library's memchr does best. */
class next_byte {
public:
	next_byte(const uint8_t *doc, size_t end, uint8_t c) : doc_(doc), end_(end), c_(c), at_(find(0)) {}

	size_t from(size_t pos)
	{
		if (at_ < pos)
			at_ = find(pos);
		return at_;
	}

private:
	size_t find(size_t pos) const
	{
		const uint8_t *hit = find_counted(SCAN_LINES, doc_ + pos, c_, end_ - pos);
		return hit ? static_cast<size_t>(hit - doc_) : end_;
	}

	const uint8_t *doc_;
	size_t end_;
	uint8_t c_;
	size_t at_;
};

/* The lines that the first pass copies as they stand end before the first
 * line that holds a tab or a carriage return, or that may be a definition:
 * one whose first byte after at most three spaces is "[". */
class line_scan {
public:
	line_scan(const uint8_t *doc, size_t end)
		: doc_(doc), end_(end), lf_(doc, end, '\n'), cr_(doc, end, '\r'), tab_(doc, end, '\t'),
		  bracket_(doc, end, '['), bracket_lf_(doc, end, '\n'), bracket_cr_(doc, end, '\r')
	{
	}

	/* The start of the first line after beg that may be a definition, or
	 * the end. */
	size_t next_definition(size_t beg)
	{
		/* The answer for an earlier beg holds for every beg before it,
		 * so each line is looked at once, and the line ends below are
		 * searched in order. */
		if (beg < definition_ && definition_ != npos)
			return definition_;
		definition_ = end_;
		for (size_t p = bracket_.from(beg + 1); p < end_;) {
			size_t start = p;
			while (start > beg + 1 && p - start < 3 && doc_[start - 1] == ' ')
				--start;
			if (is_line_end(doc_[start - 1])) {
				definition_ = start;
				break;
			}
			/* Any later "[" of this line follows this one: the next
			 * candidate is on a later line. */
			const size_t lf = bracket_lf_.from(p), cr = bracket_cr_.from(p);
			const size_t eol = lf < cr ? lf : cr;
			if (eol >= end_)
				break;
			p = bracket_.from(eol + 1);
		}
		return definition_;
	}

	/* The start of the line, at or after beg, that holds the first tab or
	 * carriage return from beg on, or the end. */
	size_t next_special(size_t beg)
	{
		const size_t tab = tab_.from(beg), cr = cr_.from(beg);
		const size_t special = tab < cr ? tab : cr;
		if (special != special_) {
			/* Found once per byte: a long line is not walked again for
			 * every definition before it. */
			special_ = special;
			special_line_ = special;
			/* Without one the rest is plain to its end. */
			while (special < end_ && special_line_ > beg && !is_line_end(doc_[special_line_ - 1]))
				--special_line_;
		}
		return special_line_;
	}

	/* The end of the line that starts at beg: its first line feed or
	 * carriage return, or the end. */
	size_t end_of_line(size_t beg)
	{
		const size_t lf = lf_.from(beg), cr = cr_.from(beg);
		return lf < cr ? lf : cr;
	}

	size_t first_tab(size_t beg) { return tab_.from(beg); }

private:
	const uint8_t *doc_;
	size_t end_;
	/* A document of carriage returns alone has no line feed to find: each
	 * search is kept, or every line would search to the end. */
	next_byte lf_, cr_, tab_, bracket_;
	/* The line ends after each "[" the definition search passes, which it
	 * asks for in an order of its own. */
	next_byte bracket_lf_, bracket_cr_;
	size_t special_ = SIZE_MAX, special_line_ = 0;
	static constexpr size_t npos = SIZE_MAX;
	size_t definition_ = npos;
};

/* One line from beg, which is a line start, with the line ends after it;
 * returns where the next line starts.  CR LF is one line end, and a CR as
 * the document's last byte none.  A line feed is copied as it stands and
 * ends the work: the next line start after it is tried again (a line-end
 * byte never starts a definition). */
size_t copy_line(working_text &out, line_scan &scan, const uint8_t *doc, size_t beg, size_t end)
{
	const size_t e = scan.end_of_line(beg);
	const size_t first_tab = scan.first_tab(beg);
	if (first_tab < e)
		append_line_expanded(out, doc, beg, e, first_tab);
	else
		out.copy(beg, e);

	if (e < end && doc[e] == '\n') {
		out.copy(e, e + 1);
		return e + 1;
	}
	size_t i = e;
	for (; i < end && is_line_end(doc[i]); ++i) {
		if (doc[i] == '\n')
			out.copy(i, i + 1);
		else if (i + 1 < end && doc[i + 1] != '\n')
			out.newline();
	}
	return i;
}

/* The first pass: definitions go into the reference table, everything else
 * into the working text with tabs expanded and every line end a "\n".
 * Stretches of lines that need none of this are copied whole. */
void build_working_text(buf *text, ql_markdown *md, const uint8_t *doc, size_t end)
{
	working_text out(text, doc);
	line_scan scan(doc, end);

	/* Footnote definitions stay in the text, for the blocks to take. */
	const bool footnotes = footnotes_wanted(md);
	size_t beg = 0;
	while (beg < end) {
		ref_definition def{};
		if ((doc[beg] == '[' || doc[beg] == ' ') && match_ref_definition(doc, beg, end, def) &&
		    !(footnotes && doc[def.id_start] == '^')) {
			if (link_ref *ref = store_link_ref(md->refs, ref_records(md), doc, def))
				if (linear::enabled && md->linear)
					linear::index_new_ref(md->linear->refs, ref, md->linear->document);
			beg = def.end;
			continue;
		}

		const size_t definition = scan.next_definition(beg), special = scan.next_special(beg);
		const size_t plain_end = definition < special ? definition : special;
		if (plain_end > beg && out.room_for(plain_end - beg)) {
			out.copy(beg, plain_end);
			beg = plain_end;
		} else {
			beg = copy_line(out, scan, doc, beg, end);
		}
	}
}

/* ---- Block predicates ----
 * Each gets the start of a line and the bytes from there to the end of the
 * run, and reads nothing beyond them.  Only the space byte is white space
 * at block level: tabs were expanded by the pipeline. */

/* The end of the line starting at beg: just past its "\n", or size. */
size_t line_end(const uint8_t *data, size_t beg, size_t size)
{
	const size_t nl = find_byte(data, beg, size, '\n');
	return nl < size ? nl + 1 : size;
}

size_t is_empty(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < size && data[i] == ' ')
		++i;
	count_scanned(SCAN_LINES, i + 1);
	return i < size && data[i] != '\n' ? 0 : i + 1;
}

int is_hrule(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size)
		return 0;

	const uint8_t c = data[i];
	if (c != '*' && c != '-' && c != '_')
		return 0;

	int count = 0;
	for (; i < size && data[i] != '\n'; ++i) {
		if (data[i] == c)
			++count;
		else if (data[i] != ' ')
			return 0;
	}
	return count >= 3;
}

int is_atxheader(const ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size == 0 || data[0] != '#')
		return 0;
	if (md->extensions & EXT_SPACE_HEADERS) {
		size_t level = 0;
		while (level < size && level < 6 && data[level] == '#')
			++level;
		if (level < size && data[level] != ' ')
			return 0;
	}
	return 1;
}

int is_headerline(const uint8_t *data, size_t size)
{
	if (size == 0 || (data[0] != '=' && data[0] != '-'))
		return 0;

	const uint8_t c = data[0];
	size_t i = 1;
	while (i < size && data[i] == c)
		++i;
	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return c == '=' ? 1 : 2;
}

int is_next_headerline(const uint8_t *data, size_t size)
{
	const size_t next = line_end(data, 0, size);
	if (next >= size)
		return 0;
	return is_headerline(data + next, size - next);
}

size_t prefix_quote(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < 3 && i < size && data[i] == ' ')
		++i;
	if (i >= size || data[i] != '>')
		return 0;
	if (i + 1 < size && data[i + 1] == ' ')
		return i + 2;
	return i + 1;
}

size_t prefix_code(const uint8_t *data, size_t size)
{
	if (size > 3 && data[0] == ' ' && data[1] == ' ' && data[2] == ' ' && data[3] == ' ')
		return 4;
	return 0;
}

/* Whether a byte c follows from on the line. */
bool closes_on_line(const uint8_t *data, size_t from, size_t size, uint8_t c)
{
	for (size_t i = from; i < size && data[i] != '\n'; ++i)
		if (data[i] == c)
			return true;
	return false;
}

/* The language of an opening fence: a "{...}" group with its spaces
 * trimmed, or one word.  Returns the position after it, or 0 when a "{" is
 * not closed on the line (with info strings, an unclosed "{" begins a word
 * like any other byte). */
size_t fence_language(const uint8_t *data, size_t i, size_t size, buf *lang, bool info)
{
	while (i < size && data[i] == ' ')
		++i;

	size_t start = i, end;
	if (i < size && data[i] == '{' && !(info && !closes_on_line(data, i, size, '}'))) {
		start = ++i;
		while (i < size && data[i] != '}' && data[i] != '\n')
			++i;
		if (i >= size || data[i] != '}')
			return 0;
		end = i++;
		while (start < end && data[start] == ' ')
			++start;
		while (end > start && data[end - 1] == ' ')
			--end;
	} else {
		while (i < size && data[i] != ' ' && data[i] != '\n')
			++i;
		end = i;
	}

	lang->data = const_cast<uint8_t *>(data + start);
	lang->size = end - start;
	return i;
}

/* A fence line: up to three spaces, three or more "~" or "`", an optional
 * language (only read when lang is given), then nothing but spaces.  With
 * info (an opening line under EXT_FENCE_INFO) anything may follow the
 * language, but a backquote fence's line holds no other backquote: such a
 * line is inline code. */
inline size_t is_codefence(const uint8_t *data, size_t size, buf *lang, bool info = false)
{
	if (size <= 2)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size || (data[i] != '~' && data[i] != '`'))
		return 0;

	const uint8_t c = data[i];
	size_t run = 0;
	for (; i < size && data[i] == c; ++i)
		++run;
	if (run < 3)
		return 0;

	if (info) {
		if (c == '`' && closes_on_line(data, i, size, '`'))
			return 0;
		fence_language(data, i, size, lang, true);
		return line_end(data, i, size);
	}
	if (lang) {
		i = fence_language(data, i, size, lang, false);
		if (!i)
			return 0;
	}

	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return i + 1;
}

/* Whether the marker that ends at after numbers its item 1, leading
 * zeros aside. */
bool numbers_one(const uint8_t *data, size_t after)
{
	size_t i = count_indent(data, after, 3);
	while (data[i] == '0')
		++i;
	return data[i] == '1' && data[i + 1] == '.';
}

/* With lax starts, the blocks that may also begin on a paragraph's next
 * line: an opening fence, a quote, and a list item that has text.  An
 * ordered item must be numbered 1: wrapped prose puts a number and a full
 * stop at a line's start ("in\n2019. we") far more often than an author
 * starts a list at another number right under a paragraph, and a list
 * that does begin with 1 is what such authors write. */
bool starts_lax_block(const ql_markdown *md, const uint8_t *data, size_t size)
{
	/* Most lines begin with a letter, which begins none of them. */
	if (ascii::is_alpha(data[0]))
		return false;
	buf lang = make_view(nullptr, 0);
	if ((md->extensions & EXT_FENCED_CODE) &&
	    is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0))
		return true;
	if (prefix_quote(data, size))
		return true;
	/* The markers as item_prefix reads them, left for the dispatch to
	 * call so that it stays inline there. */
	size_t after = uli_marker(data, size);
	if (!after) {
		after = oli_marker(data, size);
		if (after && !numbers_one(data, after))
			return false;
	}
	return after && !is_next_headerline(data + after - 2, size - after + 2) && !is_empty(data + after, size - after);
}

/* The kinds of line that end a paragraph before them. */
bool interrupts_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if ((md->extensions & EXT_LAX_HTML_BLOCKS) && data[0] == '<' && md->callbacks.raw_block &&
	    parse_htmlblock(ob, md, data, size, 0))
		return true;
	if ((md->extensions & EXT_HTML_BLANK_ENDS) && data[0] == '<' && md->callbacks.raw_block &&
	    opens_blank_ended_block(data, size))
		return true;
	if (is_atxheader(md, data, size) || is_hrule(data, size))
		return true;
	return (md->extensions & EXT_LAX_STARTS) && starts_lax_block(md, data, size);
}

/* ---- Block routines ----
 * Each gets the text from the current line to the end of the run and
 * returns the bytes it consumed (one more than the run when the run ends
 * without a final "\n"; the dispatch loop tolerates that). */

size_t parse_atx_heading(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	int level = 0;
	while (static_cast<size_t>(level) < size && level < 6 && data[level] == '#')
		++level;

	size_t i = level;
	while (i < size && data[i] == ' ')
		++i;

	size_t end = scan_for_byte(data, i, size, '\n');
	const size_t skip = end;

	/* Closing hashes go first, then the spaces before them. */
	while (end > i && data[end - 1] == '#')
		--end;
	while (end > i && data[end - 1] == ' ')
		--end;

	if (end > i) {
		work_buffer text(md, WORK_SPAN);
		parse_inline(text, md, data + i, end - i);
		if (md->callbacks.header)
			md->callbacks.header(ob, text, level, md->opaque);
	}
	/* The "\n" is left to the dispatch, which skips it as a blank line. */
	return skip;
}

size_t parse_fenced_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	buf lang = make_view(nullptr, 0);
	size_t beg = is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0);
	if (!beg)
		return 0;

	work_buffer code(md, WORK_BLOCK);
	/* Lines go in as they stand, those in a row in one append; a blank
	 * line becomes a bare line feed.  With item fences a line loses up to
	 * the opening fence's indent, so that a fence indented in an item
	 * keeps its lines' indent relative to it. */
	const size_t strip = (md->extensions & EXT_ITEM_FENCES) ? count_indent(data, size, 3) : 0;
	size_t run = beg;
	const auto put_run = [&code, data, &run](size_t to) {
		if (to > run)
			bufput(code, data + run, to - run);
	};
	while (beg < size) {
		/* Any fence line closes the block, whatever its character or length. */
		const size_t fence = is_codefence(data + beg, size - beg, nullptr);
		if (fence) {
			put_run(beg);
			beg += fence;
			run = beg;
			break;
		}
		const size_t end = line_end(data, beg, size);
		if (is_empty(data + beg, end - beg)) {
			put_run(beg);
			bufputc(code, '\n');
			run = end;
		} else if (strip) {
			put_run(beg);
			run = beg + count_indent(data + beg, end - beg, strip);
		}
		beg = end;
	}
	put_run(beg);

	if (code->size && code->data[code->size - 1] != '\n')
		bufputc(code, '\n');
	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, lang.size ? &lang : nullptr, md->opaque);
	return beg;
}

/* A blank line ends a quote unless a quoted or blank line follows it. */
bool ends_quote(const uint8_t *data, size_t beg, size_t end, size_t size)
{
	if (!is_empty(data + beg, end - beg))
		return false;
	return end >= size || (!prefix_quote(data + end, size - end) && !is_empty(data + end, size - end));
}

size_t parse_quoted_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer out(md, WORK_BLOCK);

	/* The content is compacted in place: prefixes are only ever removed, so
	 * it never overtakes the text still to be read.  Lines that follow one
	 * another without a prefix between them (lazy lines) are moved as one
	 * run, when the next prefix ends it.  The last run's lines but its
	 * first are the tail a quote nested in the content may take at once,
	 * rather than read each of them again at every level: each of them, up
	 * to the last, was taken without a prefix and without ending the quote,
	 * as far as the same line after it, so the nested quote takes them the
	 * same way; the last, whose successor differs, is read as any other. */
	uint8_t *content = nullptr;
	size_t content_size = 0;
	const uint8_t *run = nullptr;
	size_t run_size = 0;
	size_t tail_from = 0, tail_last = 0; /* offsets in the run, 0 for none */
	const auto move_run = [&] {
		if (run != content + content_size) {
			std::memmove(content + content_size, run, run_size);
			count_scanned(SCAN_COPY, run_size);
		}
		content_size += run_size;
	};

	/* The parent's tail, which this quote's compaction leaves as it is
	 * unless the quote reaches it: a later quote of the parent's may. */
	const ql_markdown::ql_lazy_tail parent = md->lazy;
	const uint8_t *const tail = parent.end == data + size ? parent.from : nullptr;
	bool took_tail = false;

	size_t beg = 0, end = 0;
	while (beg < size) {
		if (data + beg == tail) {
			end = static_cast<size_t>(parent.last - data);
			took_tail = true;
		} else {
			end = line_end(data, beg, size);
			const size_t prefix = prefix_quote(data + beg, end - beg);
			if (prefix)
				beg += prefix;
			else if (ends_quote(data, beg, end, size))
				break;
		}

		if (beg < end) {
			if (!content)
				content = data + beg;
			if (data + beg != run + run_size) {
				if (run)
					move_run();
				run = data + beg;
				run_size = 0;
				tail_from = tail_last = 0;
			} else {
				if (!tail_from)
					tail_from = run_size;
				tail_last = run_size;
			}
			run_size += end - beg;
		}
		beg = end;
	}
	if (run)
		move_run();

	md->lazy = {};
	if (tail_from && tail_from < tail_last) {
		const uint8_t *run_at = content + content_size - run_size;
		md->lazy = {run_at + tail_from, run_at + tail_last, content + content_size};
	}
	parse_block(out, md, content, content_size);
	md->lazy = took_tail ? ql_markdown::ql_lazy_tail{} : parent;
	if (md->callbacks.blockquote)
		md->callbacks.blockquote(ob, out, md->opaque);
	return end;
}

size_t parse_indented_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer code(md, WORK_BLOCK);

	size_t beg = 0;
	while (beg < size) {
		const size_t end = line_end(data, beg, size);
		const size_t prefix = prefix_code(data + beg, end - beg);
		if (prefix)
			beg += prefix;
		else if (!is_empty(data + beg, end - beg))
			break;

		if (beg < end) {
			if (is_empty(data + beg, end - beg))
				bufputc(code, '\n');
			else
				bufput(code, data + beg, end - beg);
		}
		beg = end;
	}

	/* Blank lines at the end are dropped; the code ends in exactly one "\n". */
	while (code->size && code->data[code->size - 1] == '\n')
		code->size--;
	bufputc(code, '\n');

	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, nullptr, md->opaque);
	return beg;
}

void report_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer text(md, WORK_BLOCK);
	parse_inline(text, md, data, size);
	if (md->callbacks.paragraph)
		md->callbacks.paragraph(ob, text, md->opaque);
}

/* A setext header is only the last line above its underline; the lines
 * before it are a paragraph of their own. */
void report_setext_header(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int level)
{
	if (size) {
		size_t last = size - 1;
		while (last && data[last] != '\n')
			--last;
		size_t before = last;
		while (before && data[before - 1] == '\n')
			--before;
		if (before) {
			report_paragraph(ob, md, data, before);
			data += last + 1;
			size -= last + 1;
		}
	}

	work_buffer text(md, WORK_SPAN);
	parse_inline(text, md, data, size);
	if (md->callbacks.header)
		md->callbacks.header(ob, text, level, md->opaque);
}

size_t parse_text_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t i = 0, end = 0;
	int level = 0;
	while (i < size) {
		end = line_end(data, i, size);
		if (is_empty(data + i, size - i))
			break;
		level = is_headerline(data + i, size - i);
		if (level)
			break;
		/* The first line was tried as each of those blocks already, by
		 * the dispatch, before it fell to a paragraph. */
		if (i > 0 && interrupts_paragraph(ob, md, data + i, size - i)) {
			end = i;
			break;
		}
		i = end;
	}

	size_t text_size = i;
	while (text_size && data[text_size - 1] == '\n')
		--text_size;

	if (level)
		report_setext_header(ob, md, data, text_size, level);
	else
		report_paragraph(ob, md, data, text_size);
	return end;
}

/* ---- Block dispatch ---- */

/* Recognises the block that starts at data and reports it; the order of the
 * tests decides between forms that share a first line ("- - -" is a rule,
 * not a list). */
size_t parse_one_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t n;
	if (is_atxheader(md, data, size))
		return parse_atx_heading(ob, md, data, size);
	if (data[0] == '<' && md->callbacks.raw_block && (n = parse_htmlblock(ob, md, data, size, 1)))
		return n;
	if ((n = is_empty(data, size)))
		return n;
	if (is_hrule(data, size)) {
		if (md->callbacks.hrule)
			md->callbacks.hrule(ob, md->opaque);
		return line_end(data, 0, size);
	}
	if ((md->extensions & EXT_FENCED_CODE) && (n = parse_fenced_lines(ob, md, data, size)))
		return n;
	if ((md->extensions & EXT_TABLES) && (n = parse_pipe_table(ob, md, data, size)))
		return n;
	if (prefix_quote(data, size))
		return parse_quoted_lines(ob, md, data, size);
	if (prefix_code(data, size))
		return parse_indented_lines(ob, md, data, size);
	if (prefix_uli(data, size))
		return parse_list(ob, md, data, size, 0);
	if (prefix_oli(data, size))
		return parse_list(ob, md, data, size, LIST_FLAG_ORDERED);
	return parse_text_lines(ob, md, data, size);
}

void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	/* Quotes and list items recurse through here: the number of buffers
	 * taken bounds the depth. */
	if (!size || output_incomplete(md) || nesting_exceeded(md, size))
		return;

	const bool top = nesting_depth(md) == 0;
	size_t beg = 0;
	while (beg < size && !output_incomplete(md)) {
		if (top)
			md->complete_size = ob->size;
		beg += parse_one_block(ob, md, data + beg, size - beg);
	}
}

/* ---- Lists ----
 * Lists, raw HTML blocks and tables gather several lines under rules of
 * their own before handing the content back to the block or span parser. */

/* Leading spaces of a line, counted up to limit. */
size_t count_indent(const uint8_t *data, size_t size, size_t limit)
{
	size_t i = 0;
	while (i < limit && i < size && data[i] == ' ')
		i++;
	return i;
}

/* "* ", "+ " or "- " after up to three spaces: the position after it, or
 * 0. */
size_t uli_marker(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i + 1 >= size || (data[i] != '*' && data[i] != '+' && data[i] != '-') || data[i + 1] != ' ')
		return 0;
	return i + 2;
}

/* Digits then ". " after up to three spaces, the number itself ignored:
 * the position after it, or 0. */
size_t oli_marker(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i >= size || !ascii::is_digit(data[i]))
		return 0;
	while (i < size && ascii::is_digit(data[i]))
		i++;
	if (i + 1 >= size || data[i] != '.' || data[i + 1] != ' ')
		return 0;
	return i + 2;
}

/* A marker that starts a list item: a marker line with a setext underline
 * below it is header text, not a list item. */
size_t item_prefix(const uint8_t *data, size_t size, size_t (*marker)(const uint8_t *, size_t))
{
	const size_t after = marker(data, size);
	if (!after || is_next_headerline(data + after - 2, size - after + 2))
		return 0;
	return after;
}

size_t prefix_uli(const uint8_t *data, size_t size)
{
	return item_prefix(data, size, uli_marker);
}

size_t prefix_oli(const uint8_t *data, size_t size)
{
	return item_prefix(data, size, oli_marker);
}

/* "[ ] ", "[x] " or "[X] " at the start of an item's text. */
constexpr size_t TASK_BOX_SIZE = 4;

/* The task flags of an item whose content is the size bytes at data, or 0. */
int task_box(const uint8_t *data, size_t size)
{
	if (size <= TASK_BOX_SIZE || data[0] != '[' || data[2] != ']' || data[3] != ' ')
		return 0;
	if (data[1] == ' ')
		return LIST_FLAG_TASK;
	if (data[1] == 'x' || data[1] == 'X')
		return LIST_FLAG_TASK | LIST_FLAG_CHECKED;
	return 0;
}

/* Renders an item's gathered content: the text before the first nested
 * list through `first`, everything from the nested list on as blocks. */
void render_item_content(buf *out, ql_markdown *md, uint8_t *content, size_t size, size_t sublist,
                         void (*first)(buf *, ql_markdown *, uint8_t *, size_t))
{
	if (sublist && sublist < size) {
		first(out, md, content, sublist);
		parse_block(out, md, content + sublist, size - sublist);
	} else {
		first(out, md, content, size);
	}
}

/* An item's content, gathered in place over the item's own lines: markers,
 * indentation and blank lines are only ever taken out (a line feed put back
 * for blank lines never outgrows them), so the content never overtakes the
 * lines still to be read.  A copy per level would cost the nested lines'
 * bytes once per list level, in time and in memory held at once. */
class item_content {
public:
	explicit item_content(uint8_t *data) : data_(data) {}

	void put(const uint8_t *bytes, size_t count)
	{
		if (bytes != data_ + size_) {
			std::memmove(data_ + size_, bytes, count);
			count_scanned(SCAN_COPY, count);
		}
		size_ += count;
	}
	void put_line_feed() { data_[size_++] = '\n'; }

	uint8_t *data() const { return data_; }
	size_t size() const { return size_; }

private:
	uint8_t *data_;
	size_t size_ = 0;
};

/* Where an item's content begins: after its marker and the spaces after it,
 * unless those are four or more (then the content is indented code and
 * begins after one), or nothing follows them. */
size_t content_indent(const uint8_t *data, size_t size, size_t after_marker)
{
	const size_t extra = count_indent(data + after_marker, size - after_marker, 4);
	const size_t text = after_marker + extra;
	if (extra >= 4 || text >= size || data[text] == '\n')
		return after_marker;
	return text;
}

/* An opening fence line, as the fenced code routine reads it; most lines
 * are told by their first byte past the indent. */
bool opens_fence(const ql_markdown *md, const uint8_t *data, size_t size)
{
	const size_t i = count_indent(data, size, 3);
	if (i >= size || (data[i] != '`' && data[i] != '~'))
		return false;
	buf lang = make_view(nullptr, 0);
	return is_codefence(data, size, &lang, (md->extensions & EXT_FENCE_INFO) != 0) != 0;
}

/* Whether an item's fences are code blocks of the item. */
bool item_fences(const ql_markdown *md)
{
	return (md->extensions & (EXT_ITEM_FENCES | EXT_FENCED_CODE)) == (EXT_ITEM_FENCES | EXT_FENCED_CODE);
}

/* A tight item's content before its nested list: text runs as spans, each
 * fence line and the lines up to its close as a code block. */
void parse_tight_blocks(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t text = 0, beg = 0;
	while (beg < size) {
		if (!opens_fence(md, data + beg, size - beg)) {
			beg = line_end(data, beg, size);
			continue;
		}
		size_t text_end = beg;
		while (text_end > text && data[text_end - 1] == '\n')
			--text_end;
		if (text_end > text)
			parse_inline(ob, md, data + text, text_end - text);
		/* The block parser takes the fence's lines to the fenced code
		 * routine, which stays inline in its dispatch. */
		size_t fence_end = line_end(data, beg, size);
		while (fence_end < size) {
			const size_t next = line_end(data, fence_end, size);
			const bool closes = is_codefence(data + fence_end, next - fence_end, nullptr) != 0;
			fence_end = next;
			if (closes)
				break;
		}
		parse_block(ob, md, data + beg, fence_end - beg);
		beg = text = fence_end;
	}
	if (text < size)
		parse_inline(ob, md, data + text, size - text);
}

/* One list item: gathers its lines with markers and indentation removed,
 * renders them and reports the item.  Adds its bits to *flags and returns
 * where the item stopped.  By content indent (EXT_CONTENT_INDENT) a line
 * loses at most the item's content indent, a marker indented that far opens
 * a nested list and one indented less is the next item; with item fences
 * (EXT_ITEM_FENCES) the lines of a fence indented that far are code, blank
 * and marker-like ones too. */
size_t parse_list_entry(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int *flags)
{
	const size_t own_indent = count_indent(data, size, 3);
	const size_t entry_depth = nesting_depth(md);
	size_t beg = prefix_uli(data, size);
	if (!beg)
		beg = prefix_oli(data, size);
	if (!beg)
		return 0;

	const bool by_content = (md->extensions & EXT_CONTENT_INDENT) != 0;
	const bool fences = item_fences(md);
	const size_t inner = content_indent(data, size, beg);

	/* The content is gathered in place, but an item still holds a buffer
	 * for it: the nesting limit counts three buffers per list level. */
	work_buffer content_level(md, WORK_SPAN);
	work_buffer output(md, WORK_SPAN);
	item_content content(data);

	size_t end = line_end(data, beg, size);
	bool in_fence = fences && opens_fence(md, data + beg, end - beg);
	bool has_fence = in_fence;
	/* An open fence's lines lose what its opening line lost. */
	size_t fence_strip = inner;
	content.put(data + beg, end - beg);
	beg = end;

	const bool ordered = (*flags & LIST_FLAG_ORDERED) != 0;
	size_t sublist = 0;
	bool in_blank = false;
	bool had_inner_blank = false;

	while (beg < size) {
		/* One pass over the line: its leading spaces, then its end. */
		const size_t text = data[beg] == ' ' ? skip_spaces(data, beg, size) : beg;
		if (text == size || data[text] == '\n') {
			beg = text < size ? text + 1 : size;
			if (in_fence && beg < size)
				content.put_line_feed();
			else
				in_blank = true;
			continue;
		}
		end = line_end(data, text, size);

		const size_t line_indent = text - beg;
		const bool nested = line_indent >= inner;
		const size_t indent = std::min<size_t>(line_indent, in_fence ? fence_strip : by_content ? inner : 4);
		const uint8_t *chunk = data + beg + indent;
		const size_t chunk_size = end - beg - indent;

		if (in_fence && nested) {
			in_fence = !is_codefence(chunk, chunk_size, nullptr);
			content.put(chunk, chunk_size);
			beg = end;
			continue;
		}

		/* The chunk is one line: there is no next line to look at. */
		const bool unordered_marker = uli_marker(chunk, chunk_size) != 0;
		const bool ordered_marker = oli_marker(chunk, chunk_size) != 0;
		const bool marker_line = (unordered_marker && !is_hrule(chunk, chunk_size)) || ordered_marker;

		/* A line under the item's content that leaves a fence, or a fence
		 * there, ends the list. */
		if (fences && !marker_line && !nested && (in_fence || opens_fence(md, chunk, chunk_size))) {
			*flags |= LIST_FLAG_END;
			break;
		}

		/* A marker of the other kind ends the list, at any indentation
		 * unless it nests by content indent. */
		if ((ordered ? unordered_marker : ordered_marker) && !(by_content && nested)) {
			*flags |= LIST_FLAG_END;
			break;
		}

		if (marker_line) {
			if (in_blank)
				had_inner_blank = true;
			if (by_content ? !nested : indent == own_indent)
				break; /* the next item of this list */
			if (!sublist)
				sublist = content.size();
		} else if (in_blank && (by_content ? !nested : indent < 4)) {
			*flags |= LIST_FLAG_END;
			break;
		} else if (in_blank) {
			content.put_line_feed();
			had_inner_blank = true;
		}

		if (fences && !marker_line && opens_fence(md, chunk, chunk_size)) {
			in_fence = has_fence = true;
			fence_strip = indent;
		}
		in_blank = false;
		content.put(chunk, chunk_size);
		beg = end;
	}

	/* Sticky: once one item is loose, the later items render as blocks too. */
	if (had_inner_blank)
		*flags |= LIST_FLAG_BLOCK;

	/* The content overwrote the item's lines: what the block parser
	 * remembers of runs parsed deeper, in an earlier item, may be about
	 * bytes that are gone. */
	if (linear::enabled) {
		if (md->linear)
			linear::html_forget_deeper(md->linear->html, entry_depth);
	}

	const int task = (md->extensions & EXT_TASK_LISTS) ? task_box(content.data(), content.size()) : 0;
	const size_t box = task ? TASK_BOX_SIZE : 0;
	void (*first)(buf *, ql_markdown *, uint8_t *, size_t) = parse_inline;
	if (*flags & LIST_FLAG_BLOCK)
		first = parse_block;
	else if (has_fence)
		first = parse_tight_blocks;
	render_item_content(output, md, content.data() + box, content.size() - box, sublist ? sublist - box : 0, first);

	if (md->callbacks.listitem)
		md->callbacks.listitem(ob, output, *flags | task, md->opaque);
	return beg;
}

/* A list: items until one stops it or the text ends.  Nested lists come
 * through parse_block on item content, which holds the nesting limit. */
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags)
{
	work_buffer items(md, WORK_BLOCK);
	size_t i = 0;

	while (i < size && !output_incomplete(md)) {
		const size_t consumed = parse_list_entry(items, md, data + i, size - i, &flags);
		i += consumed;
		if (!consumed || (flags & LIST_FLAG_END))
			break;
	}

	if (md->callbacks.list)
		md->callbacks.list(ob, items, flags, md->opaque);
	return i;
}

/* ---- Raw HTML blocks ---- */

/* Perfect hash over the block-level tag names.  Both cases of a letter carry
 * the same value, so the lookup ignores case; every byte that starts no name
 * carries 38, which pushes the key past the last slot. */
constexpr unsigned char block_tag_hash_values[257] = {
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*   0 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  16 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  32 */
	38, 38,  8, 30, 25, 20, 15, 10, 38, 38, 38, 38, 38, 38, 38, 38, /*  48: "2" to "7" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  64: "B" to "O" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  80: "P" to "U" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  96: "b" to "o" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 112: "p" to "u" */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 128 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 144 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 160 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 176 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 192 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 208 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 224 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 240 */
	38,                                                             /* 256 */
};

constexpr size_t block_tag_max_length = 10;
constexpr unsigned block_tag_max_key = 37;

/* The names by hash key; string literals, so data() is zero-terminated. */
constexpr std::string_view block_tag_names[block_tag_max_key + 1] = {
	"", "p", "dl", "div", "math", "table", "", "ul", "del", "form",
	"blockquote", "figure", "ol", "fieldset", "", "h1", "", "h6", "pre", "",
	"", "script", "h5", "noscript", "", "", "iframe", "h4", "ins", "",
	"", "", "h3", "", "", "", "", "h2",
};

/* The hash key of the len bytes at str (1 to block_tag_max_length), the
 * same in either letter case: a name's slot in the table. */
unsigned block_tag_key(const uint8_t *str, size_t len)
{
	unsigned key = static_cast<unsigned>(len) + block_tag_hash_values[str[0]];
	if (len > 1)
		key += block_tag_hash_values[str[1] + 1];
	return key;
}

/* The table's name equal to the len bytes at str ignoring case, or null. */
const char *lookup_block_tag(const uint8_t *str, size_t len)
{
	if (len == 0 || len > block_tag_max_length)
		return nullptr;
	const unsigned key = block_tag_key(str, len);
	if (key > block_tag_max_key)
		return nullptr;

	const std::string_view name = block_tag_names[key];
	if (name.size() != len || ((name[0] ^ str[0]) & 0xDF) != 0 ||
	    strncasecmp(name.data(), reinterpret_cast<const char *>(str), len) != 0)
		return nullptr;
	return name.data();
}

/* Length of a blank line at data, kept within the run: is_empty counts one
 * byte past a final line that lacks its "\n". */
size_t blank_line_within(const uint8_t *data, size_t size)
{
	const size_t n = is_empty(data, size);
	return n > size ? size : n;
}

/* Whether the "</" at data closes tag and ends the block: the closing tag
 * must end its line and, unless HTML blocks are lax, a blank line (or the
 * end of the text) must follow.  Returns the bytes from data to the end of
 * the block, or 0. */
size_t match_html_close(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const size_t t = std::strlen(tag);
	if (size <= t + 3)
		return 0;
	if (strncasecmp(reinterpret_cast<const char *>(data) + 2, tag, t) != 0 || data[t + 2] != '>')
		return 0;

	size_t k = t + 3;
	const size_t rest = blank_line_within(data + k, size - k);
	if (!rest)
		return 0;
	k += rest;
	if (k >= size)
		return k;

	const size_t next = blank_line_within(data + k, size - k);
	if (!next && !(md->extensions & EXT_LAX_HTML_BLOCKS))
		return 0;
	return k + next;
}

/* The "<" of the first closing tag at or after from (within the run that
 * ends at end) that closes tag and ends a block, or null. */
const uint8_t *find_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	const size_t t = std::strlen(tag);
	const uint8_t *p = from;
	for (;;) {
		const uint8_t *lt = find_counted(SCAN_LINES, p, '<', static_cast<size_t>(end - p));
		if (!lt)
			return nullptr;
		p = lt;
		/* A closing tag needs its name, its ">" and at least one more byte. */
		if (static_cast<size_t>(end - p) <= t + 3)
			return nullptr;
		if (p[1] == '/') {
			if (match_html_close(tag, md, p, static_cast<size_t>(end - p)))
				return p;
			p += 2;
		} else {
			p += 1;
		}
	}
}

/* The slot of a block tag (one of the table's own names) in the table. */
size_t block_tag_slot(const char *tag)
{
	return block_tag_key(reinterpret_cast<const uint8_t *>(tag), std::strlen(tag));
}

/* find_html_close, remembered per tag for the run being parsed at this
 * depth: every line of a run that starts with the same block tag would
 * otherwise search the rest of the run again. */
const uint8_t *remembered_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	return linear::remembered_html_close(md, block_tag_slot(tag), from, end,
	                                     [=] { return find_html_close(tag, md, from, end); });
}

/* A block-tag element: up to the first matching closing tag that passes
 * match_html_close.  Nested elements of the same name are not counted. */
size_t html_element_length(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const uint8_t *close = remembered_html_close(tag, md, data + 1, data + size);
	if (!close)
		return 0;
	const size_t at = static_cast<size_t>(close - data);
	return at + match_html_close(tag, md, close, size - at);
}

/* The rest of a line after position i must be blank and a byte must follow
 * position i - 1; returns the end of that line, or 0. */
size_t blank_rest_of_line(const uint8_t *data, size_t size, size_t i)
{
	if (i >= size)
		return 0;
	const size_t rest = blank_line_within(data + i, size - i);
	return rest ? i + rest : 0;
}

/* The first ">" at or after from, before end, that ends "-->": the two
 * bytes before it, which from - 2 on always has, are hyphens. */
const uint8_t *find_comment_close(const uint8_t *from, const uint8_t *end)
{
	for (const uint8_t *p = from; p < end; ++p) {
		p = find_counted(SCAN_LINES, p, '>', static_cast<size_t>(end - p));
		if (!p)
			return nullptr;
		if (p[-2] == '-' && p[-1] == '-')
			return p;
	}
	return nullptr;
}

/* The end of the raw-HTML block whose closing ">" search(from) finds in
 * the run data[0 .. size), remembered for the run in slot: the ">" must end
 * its line. */
template <typename Search>
size_t remembered_end_length(ql_markdown *md, size_t slot, const uint8_t *data, size_t size, size_t from,
                             Search search)
{
	const uint8_t *end = data + size;
	const uint8_t *gt = linear::remembered_html_close(md, slot, data + from, end, [=] { return search(data + from, end); });
	return gt ? blank_rest_of_line(data, size, static_cast<size_t>(gt - data) + 1) : 0;
}

/* "<!--" up to the first "-->" (index 3 may be its first hyphen), which must
 * end its line.  A later "-->" is never looked for. */
size_t html_comment_length(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size <= 5 || std::memcmp(data, "<!--", 4) != 0)
		return 0;
	return remembered_end_length(md, linear::html_comment_slot, data, size, 5, find_comment_close);
}

/* The first ">" at or after from, before end. */
const uint8_t *find_rule_close(const uint8_t *from, const uint8_t *end)
{
	return find_counted(SCAN_LINES, from, '>', static_cast<size_t>(end - from));
}

/* "<hr" and anything up to the first ">", which must end its line. */
size_t html_rule_length(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size < 5 || ascii::to_lower(data[1]) != 'h' || ascii::to_lower(data[2]) != 'r')
		return 0;
	return remembered_end_length(md, linear::html_rule_slot, data, size, 3, find_rule_close);
}

/* The block-tag name after "<": bytes up to the first space or ">" from
 * index 2 on.  The scan stops once the name is too long to be a block tag. */
const char *opening_block_tag(const uint8_t *data, size_t size)
{
	if (data[1] == ' ' || data[1] == '>')
		return nullptr;
	const size_t limit = size < block_tag_max_length + 2 ? size : block_tag_max_length + 2;
	for (size_t i = 2; i < limit; ++i)
		if (data[i] == ' ' || data[i] == '>')
			return lookup_block_tag(data + 1, i - 1);
	return nullptr;
}

/* A raw HTML block at a line start: a block-tag element, a comment or a
 * rule.  Reports it when do_render is set; returns its length or 0. */
/* The tags that, beside the table's, begin a block ended by a blank line. */
constexpr std::string_view blank_ended_extra_tags[] = {"details", "summary"};

/* With EXT_HTML_BLANK_ENDS: whether the line at data opens or closes a
 * block tag ("<div", "</div", "<details>"...) that a blank line ends; the
 * raw text tags, which end at their closing tag, and the inline
 * insertions and deletions are not among them. */
bool opens_blank_ended_block(const uint8_t *data, size_t size)
{
	size_t i = (size > 1 && data[1] == '/') ? 2 : 1;
	const size_t name = i;
	while (i < size && ascii::is_alnum(data[i]))
		++i;
	if (i == name || (i < size && data[i] != ' ' && data[i] != '>' && data[i] != '/' && data[i] != '\n'))
		return false;
	const size_t len = i - name;
	const char *tag = lookup_block_tag(data + name, len);
	if (tag)
		return std::strcmp(tag, "script") != 0 && std::strcmp(tag, "pre") != 0 && std::strcmp(tag, "ins") != 0 &&
		       std::strcmp(tag, "del") != 0;
	for (const std::string_view extra : blank_ended_extra_tags)
		if (extra.size() == len && strncasecmp(extra.data(), reinterpret_cast<const char *>(data + name), len) == 0)
			return true;
	return false;
}

/* The bytes up to the first blank line after data's line, or to the end. */
size_t length_to_blank_line(const uint8_t *data, size_t size)
{
	size_t end = line_end(data, 0, size);
	while (end < size && !is_empty(data + end, size - end))
		end = line_end(data, end, size);
	return end;
}

size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render)
{
	if (size < 2 || data[0] != '<')
		return 0;

	size_t length = 0;
	const char *tag = opening_block_tag(data, size);
	if ((md->extensions & EXT_HTML_BLANK_ENDS) && opens_blank_ended_block(data, size)) {
		length = length_to_blank_line(data, size);
	} else if (tag) {
		/* Insertions and deletions are inline markup, never blocks. */
		if (std::strcmp(tag, "ins") == 0 || std::strcmp(tag, "del") == 0)
			return 0;
		length = html_element_length(tag, md, data, size);
	} else {
		length = html_comment_length(md, data, size);
		if (!length)
			length = html_rule_length(md, data, size);
	}
	if (!length)
		return 0;

	if (do_render && md->callbacks.raw_block) {
		const buf text = make_view(data, length);
		md->callbacks.raw_block(ob, &text, md->opaque);
	}
	return length;
}

/* ---- Tables ---- */

/* The alignment bits of each column, on the heap for the life of one table
 * attempt and freed on every path. */
using column_flags = linear::heap_array<int>;

/* Room for count columns' bits, all clear.  Without it the lines are no
 * table and become a paragraph, so the output is counted as incomplete. */
bool clear_column_flags(column_flags &flags, size_t count)
{
	if (!flags.reserve(count)) {
		buf__note_no_memory();
		return false;
	}
	std::fill_n(flags.get(), count, 0);
	return true;
}

/* One row of size bytes (without its "\n"): a cell per column, the missing
 * ones reported empty and the extra ones ignored. */
void parse_table_row(buf *out, ql_markdown *md, uint8_t *data, size_t size, size_t col_count,
                     const int *col_flags, int head_bit)
{
	const ql_callbacks &cb = md->callbacks;
	if (!cb.tablecell || !cb.tablerow)
		return;

	work_buffer row(md, WORK_SPAN);
	size_t i = (size > 0 && data[0] == '|') ? 1 : 0;
	size_t col = 0;

	for (; col < col_count && i < size; ++col, ++i) {
		work_buffer cell(md, WORK_SPAN);

		const size_t cell_from = i;
		while (i < size && is_blank(data[i]))
			i++;
		const size_t cell_start = i;
		while (i < size && data[i] != '|')
			i++;
		count_scanned(SCAN_LINES, i - cell_from);
		size_t cell_end = i;
		while (cell_end > cell_start && is_blank(data[cell_end - 1]))
			cell_end--;

		parse_inline(cell, md, data + cell_start, cell_end - cell_start);
		cb.tablecell(row, cell, col_flags[col] | head_bit, md->opaque);
	}

	const buf empty = {nullptr, 0, 0, 0};
	count_scanned(SCAN_LINES, col_count - col);
	for (; col < col_count; ++col)
		cb.tablecell(row, &empty, col_flags[col] | head_bit, md->opaque);

	cb.tablerow(out, row, md->opaque);
}

/* The first pipe of the first line, or size when it has none.  Every
 * block's first line is tried as a table head: it must not be read a byte
 * at a time, nor once for its end and again for a pipe. */
size_t first_head_pipe(const uint8_t *data, size_t size)
{
	const size_t at = find_any_of(data, 0, size, '\n', '|');
	count_scanned(SCAN_LINES, at < size ? at + 1 : size);
	return at < size && data[at] == '|' ? at : size;
}

/* The header line, whose first pipe is at first_pipe, and the separator
 * below it.  Sets the column count and the alignment of each column,
 * renders the header row into out and returns the length of both lines, or
 * 0 when they do not start a table. */
size_t parse_pipe_table_head(buf *out, ql_markdown *md, uint8_t *data, size_t size, size_t first_pipe,
                             size_t &col_count, column_flags &col_flags)
{
	const size_t n = find_byte(data, first_pipe, size, '\n');
	if (n == size)
		return 0;
	const size_t pipes = count_byte(data + first_pipe, n - first_pipe, '|');

	/* Outer pipes frame the row; a two-byte line such as "a|" keeps both columns. */
	col_count = pipes + 1;
	if (data[0] == '|')
		col_count--;
	if (n > 2 && data[n - 1] == '|')
		col_count--;
	if (!clear_column_flags(col_flags, col_count))
		return 0;
	int *flags = col_flags.get();

	size_t i = n + 1;
	const size_t sep_end = find_byte(data, i, size, '\n');
	if (i < sep_end && data[i] == '|')
		i++;

	size_t done = 0;
	while (done < col_count && i < sep_end) {
		size_t count = 0;
		while (i < sep_end && data[i] == ' ')
			i++;
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_LEFT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == '-') {
			i++;
			count++;
		}
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_RIGHT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == ' ')
			i++;
		/* Colons count towards the minimum of three: ":-:" is a column. */
		if ((i < sep_end && data[i] != '|') || count < 3)
			break;
		i++;
		done++;
	}
	if (done < col_count)
		return 0;

	parse_table_row(out, md, data, n, col_count, flags, CELL_HEADER);
	return sep_end < size ? sep_end + 1 : size;
}

/* A pipe table: the header, its separator and the body rows below, each of
 * which must hold a "|" and end with "\n". */
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	/* Most blocks have no pipe on their first line: they take no buffers. */
	const size_t first_pipe = first_head_pipe(data, size);
	if (first_pipe == size)
		return 0;

	work_buffer head(md, WORK_SPAN);
	work_buffer body(md, WORK_BLOCK);
	column_flags col_flags;
	size_t col_count = 0;

	size_t i = parse_pipe_table_head(head, md, data, size, first_pipe, col_count, col_flags);
	if (!i)
		return 0;

	while (i < size && !output_incomplete(md)) {
		/* A row needs a pipe before its end. */
		const size_t row_start = i;
		const size_t pipe = find_any_of(data, i, size, '\n', '|');
		i = pipe < size && data[pipe] == '|' ? scan_for_byte(data, pipe, size, '\n') : pipe;
		count_scanned(SCAN_LINES, i - row_start);
		if (i == size || pipe == i) {
			i = row_start;
			break;
		}
		parse_table_row(body, md, data + row_start, i - row_start, col_count, col_flags.get(), 0);
		i++;
	}

	if (md->callbacks.table)
		md->callbacks.table(ob, head, body, md->opaque);
	return i;
}

/* ---- Span walk ---- */

/* A trigger handler: the trigger at data, offset bytes of the span before
 * it, size bytes from it on; returns the bytes consumed, 0 to decline. */
using char_trigger = size_t (*)(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

/* Bytes a backslash may escape. */
constexpr std::string_view escape_chars = "\\`*_{}[]()#+-.!:|&<>";

/* Whether the line feed at data[0] cannot be a hard break: two spaces
 * must stand before it in the span. */
inline bool linebreak_declined_at_sight(const uint8_t *data, size_t offset)
{
	return offset < 2 || data[-1] != ' ' || data[-2] != ' ';
}

size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

/* A test of the trigger at data[0], with offset bytes of the span before
 * it and size bytes from it on; one at sight reads only those bytes. */
using trigger_test = bool (*)(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
using sight_test = bool (*)(const uint8_t *data, size_t offset, size_t size);

/* A test put to the index of the top-level span, in which data[0] stands
 * at position at. */
using index_test = bool (*)(ql_markdown *md, linear::span_index &ix, size_t at, const uint8_t *data, size_t size);

/* What the walk knows of one code of the active-character map (the bytes
 * that carry the code are the rows of SPAN_TRIGGERS):
 * - handle, its handler;
 * - declined_at_sight: the handler declines on its first test, which reads
 *   only the bytes beside the trigger; where runs of text may be joined,
 *   the walk passes such a trigger as text;
 * - refused_at_once: the handler declines, neither writing nor taking
 *   anything: the byte is then text like its neighbours;
 * - refused_to_the_end: once refused at once, every later one of its byte
 *   in the span would be too, the bytes the handler needs after it (the
 *   "]" of a link text, or without definitions the ")" of an inline link;
 *   the ">" of a tag; the "." of an address's domain; a closer of any kind
 *   for an emphasis run) being all before it.
 * A test left null never holds. */
struct span_rule {
	unsigned code;
	char_trigger handle;
	sight_test declined_at_sight;
	trigger_test refused_at_once;
	index_test refused_to_the_end;
};

/* Whether the index holds no byte of set id after position at. */
inline bool none_after(linear::span_index &ix, size_t at, unsigned id)
{
	const linear::position_set *set = linear::byte_set(ix, id);
	return set && at + 1 >= set->end();
}

/* One row per code, row i for code i. */
constexpr span_rule span_rules[] = {
	{ACT_NONE, nullptr, nullptr, nullptr, nullptr},
	{ACT_EMPHASIS, char_emphasis, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return emphasis_refused_at_once(md, data, size); },
	 [](ql_markdown *md, linear::span_index &ix, size_t, const uint8_t *data, size_t size) {
		 return linear::no_closer_after(ix, data, size, no_intra_emphasis(md));
	 }},
	{ACT_CODESPAN, char_codespan, nullptr, nullptr, nullptr},
	{ACT_LINEBREAK, char_linebreak,
	 [](const uint8_t *data, size_t offset, size_t) { return linebreak_declined_at_sight(data, offset); },
	 nullptr, nullptr},
	{ACT_LINK, char_link, nullptr, link_refused_at_once,
	 [](ql_markdown *md, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_CLOSE_BRACKET) ||
		        (!has_definitions(md) && none_after(ix, at, linear::SET_CLOSE_PAREN));
	 }},
	{ACT_LANGLE, char_langle_tag, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return langle_refused_at_once(md, data, size); },
	 [](ql_markdown *, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_GT);
	 }},
	{ACT_ESCAPE, char_escape, nullptr, nullptr, nullptr},
	{ACT_ENTITY, char_entity, nullptr,
	 [](ql_markdown *, const uint8_t *data, size_t, size_t size) { return entity_length(data, size) == 0; }, nullptr},
	{ACT_AUTOLINK_URL, char_autolink_url,
	 [](const uint8_t *data, size_t, size_t size) { return !autolink::url_may_start(data, size); },
	 nullptr, nullptr},
	{ACT_AUTOLINK_EMAIL, char_autolink_email, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) {
		 return bare_link_refused_at_once(md, data, size, AUTOLINK_EMAIL);
	 },
	 [](ql_markdown *, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_DOT);
	 }},
	{ACT_AUTOLINK_WWW, char_autolink_www,
	 [](const uint8_t *data, size_t offset, size_t size) { return !autolink::www_may_start(data, offset, size); },
	 www_refused_at_once, nullptr},
	{ACT_SUPERSCRIPT, char_superscript, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return superscript_refused_at_once(md, data, size); },
	 nullptr},
};
constexpr unsigned SPAN_RULE_CODES = sizeof span_rules / sizeof span_rules[0];

/* The test in column Test of code's row, false where the row has none.
 * The rows are known when compiling, so the tests are inlined and asked
 * in turn, as the cases of a switch are. */
template <auto Test, unsigned Code = ACT_NONE + 1, typename... Args>
inline bool rule_holds(unsigned code, Args &&...args)
{
	if constexpr (Code == SPAN_RULE_CODES) {
		return false;
	} else {
		if constexpr (span_rules[Code].*Test != nullptr)
			if (code == Code)
				return (span_rules[Code].*Test)(args...);
		return rule_holds<Test, Code + 1>(code, args...);
	}
}

/* Whether the handler of the trigger at data[0] declines it at sight: a
 * line feed that is no break, a ":" that no "//" follows, a "w" that
 * cannot begin "www.". */
inline bool declined_at_sight(const ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return rule_holds<&span_rule::declined_at_sight>(md->active_char[data[0]], data, offset, size);
}

/* The first position at or after i where the walk stops, or size: a
 * trigger byte of the span's map (active), less, where runs may be joined
 * (Joins), the triggers declined at sight.  Ordinary text is the common
 * case: where the processor compares sixteen bytes at once, the bytes that
 * may be triggers are found a block at a time (the last block being the
 * one that ends at size) and tested one by one; elsewhere, and in spans of
 * fewer than sixteen bytes, every byte is looked up, four at a time
 * before the tail. */
template <bool Joins, bool NearFirst = false>
inline size_t first_stop(const ql_markdown *md, const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	const auto stops = [md, active, data, size](size_t at) {
		return active[data[at]] && !(Joins && declined_at_sight(md, data + at, at, size - at));
	};
#if QL_SSE2
	/* Where triggers stand close together (NearFirst), the next sixteen
	 * bytes are looked up one by one before blocks are: a block costs
	 * more than a few lookups. */
	if (NearFirst) {
		for (const size_t near = size - i > 16 ? i + 16 : size; i < near; ++i)
			if (stops(i))
				return i;
	}
	const auto first_in = [&stops](size_t at, unsigned mask) {
		for (; mask; mask &= mask - 1)
			if (stops(at + lowest_bit(mask)))
				return at + lowest_bit(mask);
		return linear::none;
	};
	for (; i + 16 <= size; i += 16) {
		const size_t at = first_in(i, span_trigger_candidates(load16(data + i)));
		if (at != linear::none)
			return at;
	}
	if (i < size && size >= 16) {
		const size_t at = first_in(i, span_trigger_candidates(load16(data + size - 16)) >> (i - (size - 16)));
		return at != linear::none ? at : size;
	}
#endif
	for (; i + 4 <= size; i += 4) {
		if (stops(i))
			return i;
		if (stops(i + 1))
			return i + 1;
		if (stops(i + 2))
			return i + 2;
		if (stops(i + 3))
			return i + 3;
	}
	while (i < size && !stops(i))
		i++;
	return i;
}

template <bool Joins, bool NearFirst = false>
inline size_t skip_ordinary(const ql_markdown *md, const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	const size_t at = first_stop<Joins, NearFirst>(md, active, data, i, size);
	count_scanned(SCAN_WALK, (at < size ? at + 1 : size) - i);
	return at;
}

/* A run of ordinary bytes, or one escaped byte, goes to normal_text as a
 * view; without that callback it is copied as it is. */
void put_text(buf *ob, ql_markdown *md, const uint8_t *data, size_t size)
{
	if (md->callbacks.normal_text) {
		const buf view = make_view(data, size);
		md->callbacks.normal_text(ob, &view, md->opaque);
	} else {
		bufput(ob, data, size);
	}
}

/* Whether runs of text may be handed on joined: the text callback (or the
 * plain copy when there is none) gives for two runs what it gives for the
 * two joined. */
bool text_joins(const ql_markdown *md)
{
	return linear::enabled && md->joins_text;
}

/* The active-character map of one span, less the trigger bytes that are
 * declined at once wherever they stand in the rest of it ("[" after the
 * last "]"): the walk passes those as text without asking again.  The
 * span's own copy of the map is made when the first byte goes; without
 * memory for it, the byte is asked about again each time. */
class span_triggers {
public:
	explicit span_triggers(const uint8_t *active) : active_(active) {}
	~span_triggers()
	{
		/* Most spans never need a map of their own. */
		if (own_)
			std::free(own_);
	}
	span_triggers(const span_triggers &) = delete;
	span_triggers &operator=(const span_triggers &) = delete;

	const uint8_t *active() const { return active_; }

	void pass(uint8_t c)
	{
		if (!own_) {
			own_ = static_cast<uint8_t *>(std::malloc(256));
			if (!own_)
				return;
			std::memcpy(own_, active_, 256);
			active_ = own_;
		}
		own_[c] = 0;
	}

private:
	const uint8_t *active_;
	uint8_t *own_ = nullptr;
};

/* One pass over the span: ordinary bytes are handed on in runs, and each
 * trigger byte goes to its handler.  A run is emitted even when empty (a
 * trigger at the start or right after a construct), except at the end.  A
 * declined trigger starts the next run.  Where runs may be joined, empty
 * runs are left out, a trigger its handler declines at sight is passed
 * over as text, and so, once the span has declined many, is one its
 * handler would decline at once: text where every byte is a trigger then
 * costs no handler call per byte. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if (output_incomplete(md) || nesting_exceeded(md, size) || !size)
		return;
	linear::span_scope scope(md, data, size);

	span_triggers triggers(md->active_char);
	/* Ordinary text declines a few triggers; the test for declining at
	 * once pays off only in text that declines many (the eager build
	 * tests from the first on). */
	constexpr size_t many_declined = linear::eager ? 0 : 32;
	const bool joins = text_joins(md);
	size_t declined = 0;
	size_t start = 0;
	size_t i = 0;
	const auto skip = [md, &triggers, data, size, joins](size_t from) {
		return joins ? skip_ordinary<true>(md, triggers.active(), data, from, size)
		             : skip_ordinary<false>(md, triggers.active(), data, from, size);
	};
	for (;;) {
		i = skip(i);
		if (joins && declined >= many_declined)
			while (i < size && refused_at_once(md, data + i, i, size - i)) {
				if (refused_to_the_end(md, data + i, size - i))
					triggers.pass(data[i]);
				i = skip_ordinary<true, true>(md, triggers.active(), data, i + 1, size);
			}
		if (i > start || !joins)
			put_text(ob, md, data + start, i - start);
		if (i >= size || output_incomplete(md))
			return;

		const size_t consumed = span_rules[triggers.active()[data[i]]].handle(ob, md, data + i, i, size - i);
		if (!consumed) {
			start = i++;
			declined++;
			continue;
		}
		i += consumed;
		start = i;
		if (i >= size)
			return;
	}
}

/* ---- Escapes, character references, line breaks, code spans ---- */

/* A backslash before one of escape_chars stands for that byte alone.  A
 * backslash that ends the span is dropped; it consumes one byte more than
 * is left, which ends the walk. */
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (size == 1)
		return 2;
	if (data[1] == '\n' && (md->extensions & EXT_BACKSLASH_BREAKS))
		return md->callbacks.linebreak && md->callbacks.linebreak(ob, md->opaque) ? 2 : 0;
	if (escape_chars.find(static_cast<char>(data[1])) == std::string_view::npos)
		return 0;
	put_text(ob, md, data + 1, 1);
	return 2;
}

/* The length of the entity at data[0], or 0: "&", an optional "#", letters
 * and digits, ";".  The name is not checked against any list: whatever is
 * well formed passes through as written. */
size_t entity_length(const uint8_t *data, size_t size)
{
	size_t end = 1;
	if (end < size && data[end] == '#')
		end++;
	while (end < size && is_alnum(data[end]))
		end++;
	count_scanned(SCAN_TAG, end < size ? end + 1 : end);
	return end < size && data[end] == ';' ? end + 1 : 0;
}

size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const size_t end = entity_length(data, size);
	if (!end)
		return 0;

	if (md->callbacks.entity) {
		const buf view = make_view(data, end);
		md->callbacks.entity(ob, &view, md->opaque);
	} else {
		bufput(ob, data, end);
	}
	return end;
}

/* Two spaces before a line feed make a hard break.  The spaces have already
 * been written with the text before the trigger, so they are taken back
 * from the output, all of them, and stay taken back if the break is
 * refused. */
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t)
{
	if (linebreak_declined_at_sight(data, offset))
		return 0;
	while (ob->size && ob->data[ob->size - 1] == ' ')
		ob->size--;
	return md->callbacks.linebreak(ob, md->opaque) ? 1 : 0;
}

size_t scanned_codespan_end(ql_markdown *md, const uint8_t *data, size_t size, size_t *delims)
{
	size_t n = 0;
	while (n < size && data[n] == '`')
		n++;
	*delims = n;

	size_t end = n;
	size_t closing = 0;
	while (end < size && closing < n) {
		if (closing == 0) {
			/* Between runs, straight to the next backquote. */
			end = scan_for_byte(data, end, size, '`');
			if (end == size)
				break;
		}
		closing = data[end] == '`' ? closing + 1 : 0;
		end++;
	}
	count_scanned(SCAN_CODESPAN, end);
	linear::spend(md, end);
	return closing < n ? 0 : end;
}

/* A run of n backquotes up to the next run of n (the first n of a longer
 * run).  Spaces inside the delimiters are trimmed; nothing inside is
 * interpreted.  Empty code is reported with a null text. */
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	size_t delims = 0;
	size_t end = linear::none;
	if (linear::span_index *ix = linear::indexed(md))
		end = linear::codespan_end(*ix, data, size, &delims);
	if (end == linear::none)
		end = scanned_codespan_end(md, data, size, &delims);
	if (end == 0)
		return 0;

	size_t b = delims;
	while (b < end && data[b] == ' ')
		b++;
	size_t e = end - delims;
	while (e > delims && data[e - 1] == ' ')
		e--;

	int rendered;
	if (b < e) {
		const buf code = make_view(data + b, e - b);
		rendered = md->callbacks.codespan(ob, &code, md->opaque);
	} else {
		rendered = md->callbacks.codespan(ob, nullptr, md->opaque);
	}
	return rendered ? end : 0;
}

/* ---- Emphasis and strikethrough ---- */

/* What the closing search learned from a code span or bracket it stepped
 * over: either it ended, with inner (the first delimiter met inside, or 0)
 * as its answer, or it resumes at i. */
struct emph_search_step {
	size_t i;
	size_t inner;
	bool ended;
};

/* The code span opened by the backquote run at i: its first delimiter c
 * becomes the answer if the text ends inside the span or right at its
 * closing run.  After a complete closing run the byte that follows it is
 * passed over unexamined. */
emph_search_step skip_emph_codespan(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	const size_t from = i;
	size_t delims = 0;
	while (i < size && data[i] == '`') {
		i++;
		delims++;
	}
	if (i >= size) {
		count_scanned(SCAN_EMPHASIS, i - from);
		return {i, 0, true};
	}

	size_t inner = 0;
	size_t closing = 0;
	while (closing < delims) {
		if (!inner && data[i] == c)
			inner = i;
		closing = data[i] == '`' ? closing + 1 : 0;
		if (++i >= size) {
			count_scanned(SCAN_EMPHASIS, i - from);
			return {i, inner, true};
		}
	}
	count_scanned(SCAN_EMPHASIS, i + 1 - from);
	return {i + 1, 0, false};
}

/* Scans data[i .. size) up to the byte close, remembering in inner the first
 * delimiter c met if inner is still unset; returns the position of close, or
 * size when there is none. */
size_t scan_bracket_part(const uint8_t *data, size_t i, size_t size, uint8_t close, uint8_t c, size_t &inner)
{
	/* An unclosed bracket makes this read to the span's end: the two
	 * bytes are looked for with memchr. */
	const size_t from = i;
	const uint8_t *found = i < size ? find_counted(SCAN_EMPHASIS, data + i, close, size - i) : nullptr;
	i = found ? static_cast<size_t>(found - data) : size;
	if (!inner && i > from) {
		const void *delimiter = std::memchr(data + from, c, i - from);
		if (delimiter)
			inner = static_cast<size_t>(static_cast<const uint8_t *>(delimiter) - data);
	}
	return i;
}

/* The bracket at i and, if one follows after blanks, the "[...]" or "(...)"
 * that completes a link; no nesting and no escapes.  A delimiter seen
 * inside closes the emphasis when the text ends within the construct, or
 * when the bracket is not followed by a link's second part: then the
 * bracket was plain text after all. */
emph_search_step skip_emph_bracket(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	size_t inner = 0;
	i = scan_bracket_part(data, i + 1, size, ']', c, inner);
	if (i < size)
		i++;
	const size_t blanks = i;
	while (i < size && is_blank(data[i]))
		i++;
	count_scanned(SCAN_EMPHASIS, i - blanks);
	if (i >= size)
		return {i, inner, true};

	uint8_t close;
	if (data[i] == '[')
		close = ']';
	else if (data[i] == '(')
		close = ')';
	else
		return {i, inner, inner != 0};

	i = scan_bracket_part(data, i + 1, size, close, c, inner);
	if (i >= size)
		return {i, inner, true};
	return {i + 1, 0, false};
}

/* Position of the next closing candidate for the delimiter c, skipping code
 * spans and link-like brackets; 0 when there is none.  Position 0 is the
 * byte the caller stands on and is never examined.  *read is set to how
 * many bytes from data on the search looked at: a candidate remembered
 * inside a code span or bracket is returned only after the search has
 * read on to the span's end, or to the byte after the bracket, and that
 * is what the search cost. */
size_t find_emph_char(const uint8_t *data, size_t size, uint8_t c, size_t *read)
{
	size_t i = 1;
	*read = size;
	if (size <= 1)
		return 0;

	while (i < size) {
		/* Emphasis delimiters are closed only by the same byte; code
		 * spans and brackets are the constructs the search steps over. */
		const size_t from = i;
		i = find_any_of(data, i, size, c, '`', '[');
		count_scanned(SCAN_EMPHASIS, (i < size ? i + 1 : size) - from);
		if (i >= size)
			return 0;
		if (data[i] == c) {
			*read = i + 1;
			return i;
		}
		if (data[i - 1] == '\\') {
			i++;
			continue;
		}

		const emph_search_step step =
			data[i] == '`' ? skip_emph_codespan(data, i, size, c) : skip_emph_bracket(data, i, size, c);
		if (step.ended) {
			*read = step.i < size ? step.i + 1 : size;
			return step.inner;
		}
		i = step.i;
	}
	return 0;
}

/* Whether a single closer must also end its word. */
bool no_intra_emphasis(const ql_markdown *md)
{
	return (md->extensions & EXT_NO_INTRA_EMPHASIS) != 0;
}

/* find_emph_char, what it read charged to the span's plain budget. */
size_t find_emph_char_plain(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c)
{
	size_t read;
	const size_t len = find_emph_char(data, size, c, &read);
	linear::spend(md, read);
	return len;
}

/* The closer of kind for the delimiter c of the opener whose content is
 * data[0 .. size), the search standing on data[start]: each search examines
 * the bytes after the candidate the last one rejected, until one is taken
 * (its position is returned) or none is left (0).  Once the span has spent
 * its plain budget the index takes the rest of the search over. */
size_t find_closer(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c, closer_kind kind, size_t start)
{
	const bool no_intra = no_intra_emphasis(md);
	size_t i = start;
	while (i < size) {
		size_t closer;
		linear::span_index *ix = linear::indexed(md);
		if (ix && linear::find_closer(*ix, data, size, c, kind, no_intra, i + 1, &closer))
			return closer;
		const size_t len = find_emph_char_plain(md, data + i, size - i, c);
		if (!len)
			return 0;
		i += len;
		size_t next;
		switch (judge_closer(kind, data, i, size, c, no_intra, &next)) {
		case CLOSER_TAKEN: return i;
		case CLOSER_NONE: return 0;
		case CLOSER_GO_ON: i = next - 1; break;
		}
	}
	return 0;
}

/* Renders data[0 .. size) into a span work buffer and offers it to the
 * callback; a refusal leaves ob as it was.  A refusal is remembered, and
 * the same content at a depth where it renders the same is refused again
 * without being parsed. */
bool render_emph(buf *ob, ql_markdown *md, uint8_t *data, size_t size,
                 int (*callback)(buf *, const buf *, void *), unsigned slot)
{
	work_buffer work(md, WORK_SPAN);
	linear::refusal_memo memo(md, slot, data, data + size);
	if (memo.known_refused())
		return false;
	const content_charges charges(md);
	memo.begin_parse();
	parse_inline(work, md, data, size);
	memo.end_parse();
	const size_t before = ob->size;
	const bool taken = callback(ob, work, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken;
}

/* Single emphasis, data just after the opener, up to the closer that
 * judge_closer takes. */
size_t parse_emph1(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	if (!md->callbacks.emphasis)
		return 0;

	/* Handed over from a triple opener at its second delimiter: the search
	 * starts from the third. */
	const size_t start = size > 1 && data[0] == c && data[1] == c ? 1 : 0;
	const size_t closer = find_closer(md, data, size, c, CLOSE_SINGLE, start);
	if (!closer)
		return 0;
	return render_emph(ob, md, data, closer, md->callbacks.emphasis, linear::REFUSED_EMPHASIS)
		? closer + 1 : 0;
}

/* Double emphasis, or strikethrough for "~~", data just after the opener,
 * up to the doubled closer that judge_closer takes. */
size_t parse_emph2(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const auto callback = c == '~' ? md->callbacks.strikethrough : md->callbacks.double_emphasis;
	if (!callback || !size)
		return 0;

	const size_t closer = find_closer(md, data, size, c, CLOSE_DOUBLE, 0);
	if (!closer)
		return 0;
	const unsigned slot = c == '~' ? linear::REFUSED_STRIKETHROUGH : linear::REFUSED_DOUBLE_EMPHASIS;
	return render_emph(ob, md, data, closer, callback, slot) ? closer + 2 : 0;
}

/* Triple emphasis, data just after the three openers.  When the first
 * closer is shorter, the opening run is split: before a single closer the
 * first two delimiters open a double emphasis whose content starts with the
 * third; before a double closer the first one opens a single emphasis whose
 * content starts with the other two. */
size_t parse_emph_triple(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const size_t i = find_closer(md, data, size, c, CLOSE_TRIPLE, 0);
	if (!i)
		return 0;

	if (i + 2 < size && data[i + 1] == c && data[i + 2] == c && md->callbacks.triple_emphasis)
		return render_emph(ob, md, data, i, md->callbacks.triple_emphasis, linear::REFUSED_TRIPLE_EMPHASIS)
			? i + 3 : 0;
	if (i + 1 < size && data[i + 1] == c) {
		const size_t r = parse_emph1(ob, md, data - 2, size + 2, c);
		return r ? r - 2 : 0;
	}
	const size_t r = parse_emph2(ob, md, data - 1, size + 1, c);
	return r ? r - 1 : 0;
}

/* The delimiter run at data[0] decides the kind: one, two or three bytes,
 * followed by something other than a blank; 0 when no emphasis can open
 * here.  "~" counts only doubled; longer runs are text up to their last
 * three. */
unsigned emphasis_opener(const uint8_t *data, size_t size)
{
	const uint8_t c = data[0];
	if (size > 2 && data[1] != c)
		return c == '~' || is_blank(data[1]) ? 0 : 1;
	if (size > 3 && data[1] == c && data[2] != c)
		return is_blank(data[2]) ? 0 : 2;
	if (size > 4 && data[1] == c && data[2] == c && data[3] != c)
		return c == '~' || is_blank(data[3]) ? 0 : 3;
	return 0;
}

/* The closer kind of an opening run of one, two or three delimiters. */
constexpr closer_kind closer_of_run[] = {CLOSE_SINGLE, CLOSE_DOUBLE, CLOSE_TRIPLE};

/* Whether the run at data[0] is declined at once: it opens nothing or, as
 * the index tells, its closer search can find nothing.  The search of a
 * run of n starts n + 1 bytes on. */
bool emphasis_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	const unsigned run = emphasis_opener(data, size);
	if (run == 0)
		return true;
	linear::span_index *ix = linear::indexed(md);
	const bool no_intra = no_intra_emphasis(md);
	return ix && linear::no_closer_from(*ix, data, size, closer_of_run[run - 1], no_intra, run + 1);
}

size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const uint8_t c = data[0];
	size_t r = 0;
	switch (emphasis_opener(data, size)) {
	case 1:
		r = parse_emph1(ob, md, data + 1, size - 1, c);
		return r ? r + 1 : 0;
	case 2:
		r = parse_emph2(ob, md, data + 2, size - 2, c);
		return r ? r + 2 : 0;
	case 3:
		r = parse_emph_triple(ob, md, data + 3, size - 3, c);
		return r ? r + 3 : 0;
	default:
		return 0;
	}
}

/* ---- Links and images ---- */

bool is_quote(uint8_t c)
{
	return c == '\'' || c == '"';
}

/* Where a backslash-aware scan from i stops at one of the bytes Stops, or
 * size when the span ends first.  A backslash hides the byte after it; the
 * scan goes from one backslash or stop byte to the next, sixteen bytes at
 * a time where the processor can. */
template <char... Stops>
size_t scan_escaped(const uint8_t *data, size_t i, size_t size)
{
	const size_t from = i;
	while ((i = find_any_of(data, i, size, '\\', Stops...)) < size) {
		if (data[i] == '\\') {
			i += 2;
			continue;
		}
		count_scanned(SCAN_LINK, i + 1 - from);
		return i;
	}
	count_scanned(SCAN_LINK, size > from ? size - from : 0);
	return size;
}

/* The searches of the link, tag and superscript handlers over the bytes
 * data[0 .. size) of the handler's span: plainly (charged to the span's
 * budget), or through the span index once the budget is spent, with the
 * same results.  Positions are relative to data; "not found" is size. */
class span_scans {
public:
	span_scans(ql_markdown *md, const uint8_t *data, size_t size)
	    : md_(md), data_(data), size_(size), ix_(linear::indexed(md))
	{
		if (ix_)
			at_ = linear::position_in(*ix_, data);
	}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	void spend(size_t n) const { linear::spend(md_, n); }
	linear::span_index *index() const { return ix_; }
	size_t at() const { return at_; }
	ql_markdown *md() const { return md_; }

	/* The first position at or after i that is in set id (the plain test
	 * is member, given the position), or size. */
	template <typename Member>
	size_t find_where(size_t i, unsigned id, Member member) const
	{
		if (const linear::position_set *set = set_of(id))
			return linear::next_in(set, at_ + i, at_ + size_) - at_;
		size_t j = i;
		while (j < size_ && !member(j))
			j++;
		count_scanned(SCAN_LINK, (j < size_ ? j + 1 : j) - (i < j ? i : j));
		linear::spend(md_, j - (i < j ? i : j));
		return j;
	}

	/* The first byte at or after i that is in set id (is_member), or size. */
	template <typename Member>
	size_t find(size_t i, unsigned id, Member is_member) const
	{
		const uint8_t *data = data_;
		return find_where(i, id, [data, is_member](size_t j) { return is_member(data[j]); });
	}

	size_t skip_blanks(size_t i) const
	{
		/* Most often there is no blank to skip. */
		if (i < size_ && data_[i] != ' ' && data_[i] != '\n')
			return i;
		return find(i, linear::SET_NON_BLANK, [](uint8_t c) { return c != ' ' && c != '\n'; });
	}

	/* The end of the text data[from .. end) once blanks at its end are
	 * dropped, never before from. */
	size_t trim_blanks(size_t from, size_t end) const
	{
		if (const linear::position_set *set = set_of(linear::SET_NON_BLANK)) {
			const size_t p = set->prev(at_ + end);
			return p == linear::none || p < at_ + from ? from : p + 1 - at_;
		}
		size_t e = end;
		while (e > from && is_blank(data_[e - 1]))
			e--;
		count_scanned(SCAN_LINK, end - e + 1);
		linear::spend(md_, end - e);
		return e;
	}

	/* scan_escaped from i, stopping at the bytes Stops of set id. */
	template <char... Stops>
	size_t find_escaped(size_t i, unsigned id) const
	{
		const linear::position_set *stops = set_of(id);
		const linear::position_set *plain = stops ? set_of(linear::SET_NON_BACKSLASH) : nullptr;
		if (!plain) {
			const size_t j = scan_escaped<Stops...>(data_, i, size_);
			linear::spend(md_, j - (i < j ? i : j));
			return j;
		}
		/* After a run of backslashes the scan lands on the byte after the
		 * run when the run is even, past it when odd; from a byte that is
		 * not a backslash on, which bytes are escaped no longer depends on
		 * where the scan began, and the set answers. */
		const size_t end = at_ + size_;
		const size_t k = linear::next_in(plain, at_ + i, end);
		if (k >= end)
			return size_;
		size_t from = k + 1;
		if ((k - (at_ + i)) % 2 == 0 && ((ix_->base[k] == static_cast<uint8_t>(Stops)) || ...))
			return k - at_;
		return linear::next_in(stops, from, end) - at_;
	}

private:
	const linear::position_set *set_of(unsigned id) const { return ix_ ? linear::byte_set(*ix_, id) : nullptr; }

	ql_markdown *md_;
	const uint8_t *data_;
	size_t size_;
	linear::span_index *ix_;
	size_t at_ = 0;
};

/* The bracketed link text that starts at data[0] == '[': the position of
 * its closing bracket, 0 if the span ends first.  Brackets nest; a byte
 * after a backslash is never a bracket.  A line feed is noted first, even
 * after a backslash, because the identifier made from the text folds it. */
size_t find_link_text_end(const uint8_t *data, size_t size, bool *has_line_feed)
{
	int level = 1;
	/* Only line feeds and brackets change anything. */
	for (size_t i = 1; (i = find_any_of(data, i, size, '\n', '[', ']')) < size; ++i) {
		if (data[i] == '\n') {
			*has_line_feed = true;
		} else if (data[i - 1] == '\\') {
			continue;
		} else if (data[i] == '[') {
			level++;
		} else if (data[i] == ']') {
			if (--level == 0) {
				count_scanned(SCAN_LINK, i);
				return i;
			}
		}
	}
	count_scanned(SCAN_LINK, size);
	return 0;
}

class line_feed_note {
public:
	void set(bool has) { known_ = true; has_ = has; }

	bool in(const span_scans &scan, size_t text_end)
	{
		if (!known_)
			set(scan.find(1, linear::SET_LINE_FEED, [](uint8_t c) { return c == '\n'; }) < text_end);
		return has_;
	}

private:
	bool known_ = false;
	bool has_ = false;
};

/* Whether the index of the span, if it is in use, says that data[from ..
 * size) holds no member of set id; false when there is no index to ask. */
bool indexed_none_after(ql_markdown *md, const uint8_t *data, size_t from, size_t size, unsigned id)
{
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	const size_t at = linear::position_in(*ix, data);
	return linear::no_member_in(*ix, id, at + from, at + size);
}

/* find_link_text_end through the partner table, or plainly. */
size_t link_text_end(const span_scans &scan, line_feed_note *line_feed)
{
	size_t end;
	if (scan.index() && linear::link_text_end(*scan.index(), scan.at(), scan.size(), &end))
		return end;
	/* A text with no "]" after its "[" has no end, however its brackets
	 * nest: searched for at once, it is charged as the scan would be. */
	if (scan.size() < 2 || !find_counted(SCAN_LINK, scan.data() + 1, ']', scan.size() - 1)) {
		scan.spend(scan.size());
		return 0;
	}
	bool has_line_feed = false;
	end = find_link_text_end(scan.data(), scan.size(), &has_line_feed);
	line_feed->set(has_line_feed);
	scan.spend(end ? end : scan.size());
	return end;
}

/* ---- Link identifiers ---- */

/* The identifier that a link text stands for: the text itself, or, when it
 * spans lines, a copy in folded (given only then) in which every line feed
 * counts as one space, or as nothing after a space. */
buf link_text_identifier(const uint8_t *text, size_t size, buf *folded)
{
	if (!folded)
		return make_view(text, size);
	for (size_t i = 0; i < size; ++i)
		if (i == 0 || folded_keeps(text, i))
			bufputc(folded, folded_byte(text, i));
	return make_view(folded->data, folded->size);
}

/* The reference hash of the identifier text[0 .. size), folded or as
 * written, without copying it. */
uint32_t scanned_identifier_hash(const uint8_t *text, size_t size, bool fold)
{
	count_scanned(SCAN_LINK, size);
	return hash_link_ref(text, size, fold);
}

/* Whether the document defines any reference; without one, no reference
 * or shortcut link can be found.  The plain build looks each one up, as
 * the rule is written. */
bool has_definitions(const ql_markdown *md)
{
	if (!linear::enabled || md->footnotes)
		return true;
	for (const link_ref *head : md->refs)
		if (head)
			return true;
	return false;
}

/* Chains this long are walked; past it the document's reference table is
 * asked by full hash, which costs about as much as four steps. */
constexpr size_t ref_chain_walk = 4;

/* The definition with the identifier's hash: the newest whose hash equals
 * it, as the walk of its chain finds it first. */
link_ref *reference_by_hash(ql_markdown *md, uint32_t hash)
{
	link_ref *ref = md->refs[hash % LINK_REF_BUCKETS];
	if (ql_linear_state *state = linear::enabled ? md->linear : nullptr) {
		ref = walk_chain(ref, hash, linear::eager ? 0 : ref_chain_walk);
		if (!ref || ref->hash == hash)
			return ref;
		if (linear::refs_indexed(state->refs, state->document))
			return linear::indexed_ref(state->refs, hash);
	}
	return walk_chain(ref, hash, SIZE_MAX);
}

/* The definition that the identifier data[from .. to) of the handler's span
 * names, folded when it is a link text that spans lines (folded is then the
 * buffer for the copy). */
const link_ref *find_reference(ql_markdown *md, const span_scans &scan, size_t from, size_t to, buf *folded)
{
	const uint8_t *id = scan.data() + from;
	if (!linear::enabled || !md->linear) {
		const buf name = link_text_identifier(id, to - from, folded);
		return find_link_ref(md->refs, name.data, name.size);
	} else {
		if (!has_definitions(md))
			return nullptr;
		const bool fold = folded != nullptr;
		uint32_t hash;
		if (!scan.index() || !linear::identifier_hash(*scan.index(), scan.at() + from, scan.at() + to, fold, &hash)) {
			hash = scanned_identifier_hash(id, to - from, fold);
			scan.spend(to - from);
		}
		return reference_by_hash(md, hash);
	}
}

/* ---- The parts of a link ---- */

/* The parts of an inline link "(url "title")" found by scan_inline_link. */
struct inline_link {
	size_t url_start = 0, url_end = 0;
	size_t title_start = 0, title_end = 0;
	size_t end = 0; /* just past the ")" */
};

/* Scan the parenthesised part of an inline link, i at its "(".  False when
 * it is not closed within the span. */
bool scan_inline_link(const span_scans &scan, size_t i, inline_link *out)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	i = scan.skip_blanks(i + 1);
	if (i >= size)
		return false;

	size_t url_start = i;
	size_t url_end = scan.find_escaped<')', '\'', '"'>(i, linear::SET_URL_STOP);
	if (url_end >= size)
		return false;

	size_t close = url_end;
	size_t title_start = 0, title_end = 0;
	if (is_quote(data[url_end])) {
		/* Any quote may open a title, but it is one only if a quote
		 * also stands last before the ")"; otherwise the quote is part
		 * of the URL. */
		size_t start = url_end + 1;
		close = scan.find_escaped<')'>(start, linear::SET_TITLE_STOP);
		if (close >= size)
			return false;
		/* The last byte before the ")" that is not blank, but not before
		 * the title's start (the opening quote itself when the title is
		 * empty). */
		size_t last = close - 1;
		if (close > start) {
			const size_t trimmed = scan.trim_blanks(start, close);
			last = trimmed > start ? trimmed - 1 : start;
		}
		if (is_quote(data[last])) {
			title_start = start;
			title_end = last;
		} else {
			url_end = close;
		}
	}

	url_end = scan.trim_blanks(url_start, url_end);
	if (data[url_start] == '<')
		url_start++;
	if (data[url_end - 1] == '>')
		url_end--;

	out->url_start = url_start;
	out->url_end = url_end;
	out->title_start = title_start;
	out->title_end = title_end;
	out->end = close + 1;
	return true;
}

/* Where a link points: its URL and title (either may be null), the end of
 * the element, and the scratch copies that hold them until the callback
 * has run. */
struct link_target {
	/* Only what says "empty" is set: the copies' storage is left as it
	 * is, as a link is tried at every "[". */
	link_target() {}

	const buf *url = nullptr;
	const buf *title = nullptr;
	/* The definition of a reference, whose address is kept with its
	 * escapes resolved. */
	const link_ref *ref = nullptr;
	size_t end = 0;
	std::optional<work_buffer> id_copy, url_copy, title_copy;
};

/* Inline form: URL and title are copied out of the span, unless the
 * element is refused already, when only their buffers are taken, so that
 * its text is parsed at the depth it always is. */
void take_inline_target(ql_markdown *md, const span_scans &scan, const inline_link &parts, bool copy,
                        link_target *target)
{
	const uint8_t *data = scan.data();
	const auto take = [md, data, copy](std::optional<work_buffer> &into, size_t start, size_t end) -> const buf * {
		into.emplace(md, WORK_SPAN);
		if (copy)
			bufput(*into, data + start, end - start);
		return *into;
	};
	if (parts.url_start < parts.url_end)
		target->url = take(target->url_copy, parts.url_start, parts.url_end);
	if (parts.title_start < parts.title_end)
		target->title = take(target->title_copy, parts.title_start, parts.title_end);
	target->end = parts.end;
}

/* Reference form when data[i] is "[", shortcut form otherwise: URL and
 * title come from the definition.  A non-empty second bracket names the
 * definition exactly as written; an empty or absent one leaves the link
 * text to name it, with its line feeds folded. */
bool find_reference_target(ql_markdown *md, const span_scans &scan, size_t i, size_t text_end,
                           line_feed_note *line_feed, link_target *target)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	size_t id_start = 1, id_end = text_end;
	bool names_itself = true;
	if (i < size && data[i] == '[') {
		const size_t start = i + 1;
		const size_t end = scan.find(start, linear::SET_CLOSE_BRACKET, [](uint8_t c) { return c == ']'; });
		if (end >= size)
			return false;
		target->end = end + 1;
		if (end > start) {
			id_start = start;
			id_end = end;
			names_itself = false;
		}
	} else {
		target->end = text_end + 1;
	}

	/* The copy of a folded identifier is taken whether or not it is
	 * written out, so that the content is parsed at the same depth. */
	if (names_itself && line_feed->in(scan, text_end))
		target->id_copy.emplace(md, WORK_SPAN);
	const link_ref *ref = find_reference(md, scan, id_start, id_end, target->id_copy ? target->id_copy->get() : nullptr);
	if (!ref)
		return false;
	target->url = ref->link;
	target->ref = ref;
	target->title = ref->title;
	return true;
}

/* The "!" that makes an image was written to the output as text before the
 * "[" reached this handler; it goes, whether or not the image is taken. */
void drop_image_mark(buf *ob)
{
	if (ob->size > 0 && ob->data[ob->size - 1] == '!')
		ob->size--;
}

/* ---- Addresses judged by their head ----
 * Under its safe-link and untrusted-text flags the HTML renderer refuses a
 * link or an image for its address alone, and tells the parser so: such an
 * element is then refused before its address is copied, and, unless a
 * link hook must see the links inside it, before its text is parsed.
 * Links nested k deep with unsafe addresses would otherwise parse the
 * innermost text at every depth it is met at, and an address can be far
 * longer than its element: the "(" of every "[a](b " in a paragraph may be
 * closed by one ")" at its end, and one long definition may be used again
 * and again.  So the address is judged by a stand-in of bounded length:
 * its head, resolved of its escapes, and the first address mark past it. */

constexpr size_t HEAD_BYTES = address_policy::HEAD;

/* Room for a stand-in: a head of HEAD_BYTES resolved bytes and one mark. */
struct address_stand_in {
	uint8_t bytes[HEAD_BYTES + 1];
	buf text = {bytes, 0, sizeof bytes, 0};
};

/* Whether the element's callback is the HTML renderer's, and how it
 * decides whether to take it: as it likes (it must be called), by the
 * address once the text is parsed (a link hook may see the links inside
 * the text, which the plain rule parses before it calls the callback), or
 * by the address alone. */
enum class judged { by_callback, after_text, at_once };

judged how_judged(const ql_markdown *md, bool is_image)
{
	const ql_callbacks *cb = &md->callbacks;
	if (!linear::enabled)
		return judged::by_callback;
	if (is_image)
		return qlhtml__refuses_images_by_address(cb, md->opaque) ? judged::at_once : judged::by_callback;
	if (qlhtml__refuses_by_address(cb, md->opaque))
		return judged::at_once;
	return qlhtml__refuses_links_by_address(cb, md->opaque) ? judged::after_text : judged::by_callback;
}

bool address_refused(const ql_markdown *md, bool is_image, const buf *address)
{
	return is_image ? qlhtml__refuses_image(address, md->opaque) : qlhtml__refuses_link(address, md->opaque);
}

/* The stand-in for the address data[start .. end) of the span, escapes
 * unresolved: its first HEAD_BYTES bytes resolved as unescape_text
 * resolves them (all of it, if it has no more), and the first mark after
 * them. */
const buf *inline_stand_in(address_stand_in &room, const span_scans &scan, size_t start, size_t end)
{
	const uint8_t *data = scan.data();
	size_t i = start, kept = 0;
	while (i < end && kept < HEAD_BYTES) {
		if (data[i] != '\\') {
			room.bytes[kept++] = data[i++];
			continue;
		}
		if (i + 1 >= end) {
			i = end;
			break;
		}
		room.bytes[kept++] = data[i + 1];
		i += 2;
	}
	count_scanned(SCAN_LINK, i - start);
	if (i < end) {
		const span_scans address(scan.md(), data, end);
		const size_t mark = address.find(i, linear::SET_ADDRESS_MARK, is_address_mark);
		if (mark < end)
			room.bytes[kept++] = data[mark];
	}
	room.text.size = kept;
	return &room.text;
}

/* The stand-in for a definition's address, resolved when it was stored. */
const buf *reference_stand_in(address_stand_in &room, const link_ref &ref)
{
	const buf *link = ref.link;
	if (link->size <= HEAD_BYTES)
		return link;
	std::memcpy(room.bytes, link->data, HEAD_BYTES);
	room.text.size = HEAD_BYTES;
	if (ref.mark >= HEAD_BYTES && ref.mark < link->size)
		room.bytes[room.text.size++] = link->data[ref.mark];
	return &room.text;
}

/* A link or image refused for its address: nothing is written, and an
 * image's "!" goes as it goes when its callback refuses it. */
size_t refuse_link_or_image(buf *ob, bool is_image)
{
	if (is_image)
		drop_image_mark(ob);
	return 0;
}

/* The shape of the link whose "[" starts the span of scan. */
link_shape shape_of_link(const span_scans &scan, line_feed_note *line_feed)
{
	const size_t text_end = link_text_end(scan, line_feed);
	if (text_end == 0)
		return {0, 0, false};
	const size_t second = scan.skip_blanks(text_end + 1);
	return {text_end, second, second < scan.size() && scan.data()[second] == '('};
}

/* Whether a "[" at data[0] has no callback to offer a link or image to,
 * too little text for one, or, in a document without definitions, no ")"
 * after it to close the inline form, the only one left: then the text's
 * end is not even looked for. */
bool link_unwanted(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	if ((is_image ? !cb.image : !cb.link || md->link_text_depth) || size < 2)
		return true;
	if (has_definitions(md))
		return false;
	if (linear::indexed(md))
		return indexed_none_after(md, data, 1, size, linear::SET_CLOSE_PAREN);
	const uint8_t *paren = find_counted(SCAN_LINK, data + 1, ')', size - 1);
	linear::spend(md, paren ? static_cast<size_t>(paren - data) : size);
	return !paren;
}

/* Whether the shape alone rules a link out: no text end; in a document
 * without definitions, a text not followed by "("; or, as the index tells,
 * no ")" after the "(" to close an inline link. */
bool shape_declines(ql_markdown *md, const span_scans &scan, const link_shape &shape)
{
	if (shape.text_end == 0)
		return true;
	if (!shape.is_inline)
		return !has_definitions(md);
	return indexed_none_after(md, scan.data(), shape.second + 1, scan.size(), linear::SET_CLOSE_PAREN);
}

/* Whether the "[" at data[0] starts no link or image whatever follows:
 * the plain scans are left to the handler, the index answers here. */
bool link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	if (link_unwanted(md, data, offset, size))
		return true;
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	line_feed_note line_feed;
	const span_scans scan(md, data, size);
	const link_shape shape = shape_of_link(scan, &line_feed);
	if (shape_declines(md, scan, shape))
		return true;
	/* For the handler, called next. */
	ix->link_at = data;
	ix->link_window = size;
	ix->link_serial = ix->serial;
	ix->link = shape;
	return false;
}

/* The shape of the link at data that the test above found for the same
 * window, if it did: the handler then needs no test of its own. */
bool shape_known_from_test(ql_markdown *md, const uint8_t *data, size_t size, link_shape *shape)
{
	const linear::span_index *ix = linear::indexed(md);
	if (!ix || ix->link_serial != ix->serial || ix->link_at != data || ix->link_window != size)
		return false;
	*shape = ix->link;
	return true;
}

/* "[" trigger: an inline, reference or shortcut link, or an image when a
 * "!" stands before the "[". */
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	if (!is_image && md->footnotes) {
		if (const size_t n = char_footnote_ref(ob, md, data, size))
			return n;
	}
	const span_scans scan(md, data, size);
	line_feed_note line_feed;
	link_shape shape;
	if (!shape_known_from_test(md, data, size, &shape)) {
		if (link_unwanted(md, data, offset, size))
			return 0;
		shape = shape_of_link(scan, &line_feed);
		if (shape_declines(md, scan, shape))
			return 0;
	}
	const size_t text_end = shape.text_end, i = shape.second;
	const bool is_inline = shape.is_inline;

	/* A link refused before with this text in this form is refused again
	 * at once (or the span is too short for its second part now, and it
	 * fails: either way nothing is written). */
	const unsigned form = is_inline ? linear::REFUSED_INLINE_LINK
		: i < size && data[i] == '[' ? linear::REFUSED_REFERENCE_LINK : linear::REFUSED_SHORTCUT_LINK;
	linear::refusal_memo memo(md, form, data + 1, data + text_end);
	if (!is_image && text_end > 1 && memo.known_refused())
		return 0;

	/* Scratch buffers are taken in a fixed order (identifier or URL and
	 * title copies, content, an inline link's unescaped URL), so a link
	 * text is parsed at the same nesting depth for the same form; each is
	 * given back when the handler returns. */
	link_target target;
	const judged judge = how_judged(md, is_image);
	address_stand_in stand_in;
	bool refused = false;
	if (is_inline) {
		inline_link parts;
		if (!scan_inline_link(scan, i, &parts))
			return 0;
		refused = judge != judged::by_callback && parts.url_start < parts.url_end &&
		          address_refused(md, is_image, inline_stand_in(stand_in, scan, parts.url_start, parts.url_end));
		if (refused && judge == judged::at_once)
			return refuse_link_or_image(ob, is_image);
		if (!address_budget_admits(md, is_image, parts.url_end - parts.url_start))
			return refuse_link_or_image(ob, is_image);
		take_inline_target(md, scan, parts, !refused, &target);
	} else {
		if (!find_reference_target(md, scan, i, text_end, &line_feed, &target))
			return 0;
		refused = judge != judged::by_callback && address_refused(md, is_image, reference_stand_in(stand_in, *target.ref));
		if (refused && judge == judged::at_once)
			return refuse_link_or_image(ob, is_image);
		if (!address_budget_admits(md, is_image, target.url->size))
			return refuse_link_or_image(ob, is_image);
	}

	/* An image's text is passed as it stands, as a view of the span (the
	 * plain build copies it, as the rule is written); a link's is parsed. */
	const content_charges charges(md);
	std::optional<work_buffer> content;
	buf alt = make_view(data + 1, text_end - 1);
	const buf *content_arg = nullptr;
	if (text_end > 1) {
		if (is_image && linear::enabled) {
			content_arg = &alt;
		} else {
			content.emplace(md, WORK_SPAN);
			if (is_image) {
				bufput(*content, data + 1, text_end - 1);
			} else {
				memo.begin_parse();
				md->link_text_depth++;
				parse_inline(*content, md, data + 1, text_end - 1);
				md->link_text_depth--;
				memo.end_parse();
			}
			content_arg = content->get();
		}
	}

	/* Refused for its address, once the links inside its text had
	 * their turn: as its callback would refuse it. */
	if (refused) {
		memo.answered(true, false);
		charges.give_back();
		return 0;
	}

	/* An address without a backslash is its own unescaped form. */
	std::optional<work_buffer> url;
	const buf *url_arg = target.url;
	if (target.url && !target.ref && has_backslash(target.url)) {
		url.emplace(md, WORK_SPAN);
		unescape_text(*url, target.url);
		url_arg = url->get();
	}

	if (is_image) {
		drop_image_mark(ob);
		return cb.image(ob, url_arg, target.title, content_arg, md->opaque) ? target.end : 0;
	}
	const size_t before = ob->size;
	const bool taken = cb.link(ob, url_arg, target.title, content_arg, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken ? target.end : 0;
}

/* ---- Inline tags and angle-bracket autolinks ---- */

/* The construct from "<" to its ">": its length (0 if there is none) and
 * its autolink kind (0 for a plain tag).  The name and the e-mail address
 * end at the next "<" at the latest, so only the searches for the end of
 * a URL and of a tag can cross the rest of the span. */
size_t scan_angle_tag(const span_scans &scan, int *kind)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	*kind = 0;
	if (size < 3)
		return 0;

	size_t i = data[1] == '/' ? 2 : 1;
	if (!is_alnum(data[i]))
		return 0;
	while (i < size && (is_alnum(data[i]) || data[i] == '.' || data[i] == '+' || data[i] == '-'))
		i++;
	count_scanned(SCAN_TAG, i);
	if (i >= size)
		return 0;

	if (data[i] == '@') {
		size_t at_signs = 0;
		size_t j = i;
		for (; j < size; ++j) {
			uint8_t c = data[j];
			if (c == '@') {
				at_signs++;
			} else if (c == '>') {
				if (at_signs == 1) {
					count_scanned(SCAN_TAG, j - i);
					*kind = AUTOLINK_EMAIL;
					return j + 1;
				}
				break;
			} else if (!is_alnum(c) && c != '-' && c != '.' && c != '_') {
				break;
			}
		}
		count_scanned(SCAN_TAG, j - i);
	}

	/* A scheme needs two bytes, or one after a "/", before its ":". */
	if (i > 2 && data[i] == ':') {
		*kind = AUTOLINK_NORMAL;
		i++;
		if (i >= size)
			return 0;
	}

	if (*kind == AUTOLINK_NORMAL) {
		size_t address = i;
		i = scan.find_escaped<'>', '\'', '"', ' ', '\n'>(i, linear::SET_ANGLE_STOP);
		if (i >= size)
			return 0;
		if (data[i] == '>' && i > address)
			return i + 1;
		*kind = 0;
	}

	i = scan.find(i, linear::SET_GT, [](uint8_t c) { return c == '>'; });
	return i < size ? i + 1 : 0;
}

/* Whether the "<" at data[0] can start nothing: every tag and autolink
 * ends at a ">", and the index tells when none follows. */
bool langle_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.autolink && !md->callbacks.raw_html)
		return true;
	return indexed_none_after(md, data, 1, size, linear::SET_GT);
}

/* "<" trigger: an autolink in angle brackets, or any other tag as raw HTML. */
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (langle_refused_at_once(md, data, size))
		return 0;
	int kind;
	size_t end = scan_angle_tag(span_scans(md, data, size), &kind);
	if (end <= 2)
		return 0;

	if (cb.autolink && kind != 0) {
		/* Inside a link's text the address is shown as text. */
		if (md->link_text_depth)
			return 0;
		work_buffer address(md, WORK_SPAN);
		buf inner = make_view(data + 1, end - 2);
		unescape_text(address, &inner);
		return cb.autolink(ob, address, kind, md->opaque) ? end : 0;
	}
	if (cb.raw_html) {
		buf tag = make_view(data, end);
		return cb.raw_html(ob, &tag, md->opaque) ? end : 0;
	}
	return 0;
}

/* ---- Bare links ---- */

using link_scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

/* How many of the n bytes before data stand, unchanged, at the end of ob. */
size_t unchanged_tail(const buf *ob, const uint8_t *data, size_t n)
{
	size_t k = 0;
	while (k < n && k < ob->size && ob->data[ob->size - 1 - k] == *(data - 1 - k))
		k++;
	return k;
}

/* Run a bare-link scanner whose look-back is limited to bytes that the walk
 * wrote to ob as unchanged text.  The bytes before the trigger may instead
 * belong to an earlier construct (the "_" of an emphasis, the end of an
 * earlier address) whose output differs from its source; taking them back
 * would cut into that output, so the link then starts where the unchanged
 * bytes start.  Returns the link's length from the trigger on, 0 for none;
 * *rewind is never more than ob holds. */
size_t scan_bare_link(link_scanner scan, buf *link, size_t *rewind, const buf *ob,
                      uint8_t *data, size_t offset, size_t size)
{
	*rewind = 0;
	size_t n = scan(rewind, link, data, offset, size);
	if (n == 0 || *rewind == 0)
		return n;

	size_t kept = unchanged_tail(ob, data, *rewind);
	if (kept == *rewind)
		return n;
	link->size = 0;
	*rewind = 0;
	return scan(rewind, link, data, kept, size);
}

/* Whether the "@" at data can end no e-mail address (autolink::email_tail).
 * Addresses glued together ("a@ba@b...") make every "@" scan to the end of
 * the glue, so the scan is charged to the span's budget, and once that is
 * spent the index gives the verdict without a scan. */
bool email_cannot_match(const span_scans &scan)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (!scan.index()) {
		size_t end;
		const bool may_match = autolink::email_tail(data, size, &end);
		scan.spend(end);
		return !may_match;
	}
	size_t end = scan.find(0, linear::SET_EMAIL_BREAK, [](uint8_t c) { return !autolink::is_email_byte(c); });
	if (end == size && data[size - 1] == '.')
		end = size - 1;
	if (end < 2)
		return true;
	if (scan.find(1, linear::SET_AT, [](uint8_t c) { return c == '@'; }) < end)
		return true;
	return scan.find(0, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

/* Whether ql_autolink__www must fail at data, on its first tests and the
 * domain after "www." (autolink::domain_length).  "www.-www.-..." makes
 * every "w" scan the whole run, so that scan is charged, and once the
 * budget is spent the index answers without it: the domain runs over
 * domain bytes up to the span's last byte at most, and needs a "." and a
 * letter or digit at its end. */
bool www_cannot_match(const span_scans &scan, size_t offset)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (!autolink::www_may_start(data, offset, size))
		return true;
	if (!scan.index()) {
		size_t read;
		const bool no_domain = autolink::domain_length(data, size, &read) == 0;
		scan.spend(read);
		return no_domain;
	}
	size_t end = scan.find(1, linear::SET_DOMAIN_BREAK, [](uint8_t c) { return !autolink::is_domain_byte(c); });
	if (end > size - 1)
		end = size - 1;
	return !is_alnum(data[end - 1]) || scan.find(1, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

/* A bare URL needs its callback; an e-mail address also an "@" that can
 * have one. */
bool bare_link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size, int kind)
{
	return !md->callbacks.autolink || md->link_text_depth ||
	       (kind == AUTOLINK_EMAIL && email_cannot_match(span_scans(md, data, size)));
}

/* ":" and "@" triggers: a URL or an e-mail address whose first bytes were
 * already written as text.  They are taken back from ob and the whole link
 * goes to the callback; the bytes count as consumed whatever it returns. */
size_t char_bare_autolink(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size,
                          link_scanner scan, int kind)
{
	if (bare_link_refused_at_once(md, data, size, kind))
		return 0;

	work_buffer link(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(scan, link, &rewind, ob, data, offset, size);
	if (n) {
		ob->size -= rewind;
		md->callbacks.autolink(ob, link, kind, md->opaque);
	}
	return n;
}

size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__url, AUTOLINK_NORMAL);
}

size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__email, AUTOLINK_EMAIL);
}

bool www_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return !md->callbacks.link || md->link_text_depth || www_cannot_match(span_scans(md, data, size), offset);
}

/* "w" trigger: an address beginning "www." becomes a link to it over
 * "http://", its text shown as written. */
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (www_refused_at_once(md, data, offset, size))
		return 0;

	work_buffer text(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(ql_autolink__www, text, &rewind, ob, data, offset, size);
	if (n == 0)
		return 0;

	work_buffer url(md, WORK_SPAN);
	bufputs(url, "http://");
	bufput(url, text->data, text->size);
	ob->size -= rewind;

	if (cb.normal_text) {
		work_buffer content(md, WORK_SPAN);
		cb.normal_text(content, text, md->opaque);
		cb.link(ob, url, nullptr, content, md->opaque);
	} else {
		cb.link(ob, url, nullptr, text, md->opaque);
	}
	return n;
}

/* ---- Superscript ---- */

/* Whether the "^" at data[0] raises nothing: a word must follow it at
 * once, and a group needs its end. */
bool superscript_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.superscript || size < 2)
		return true;
	if (data[1] != '(')
		return data[1] == ' ' || data[1] == '\n';
	return indexed_none_after(md, data, 2, size, linear::SET_GROUP_END);
}

/* "^" trigger: "^word" or "^(group)" raised; the callback's result is not
 * used, the construct is consumed either way. */
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (superscript_refused_at_once(md, data, size))
		return 0;

	const span_scans scan(md, data, size);
	size_t start, stop, end;
	if (data[1] == '(') {
		/* The group also ends right after any backslash inside it. */
		size_t p = scan.find_where(2, linear::SET_GROUP_END,
		                           [data](size_t j) { return data[j] == ')' || data[j - 1] == '\\'; });
		if (p >= size)
			return 0;
		start = 2;
		stop = p;
		end = p + 1;
		if (stop == start)
			return 3;
	} else {
		size_t p = scan.find(1, linear::SET_BLANK, [](uint8_t c) { return c == ' ' || c == '\n'; });
		start = 1;
		stop = p;
		end = p;
		if (stop == start)
			return 0;
	}

	work_buffer content(md, WORK_SPAN);
	parse_inline(content, md, data + start, stop - start);
	md->callbacks.superscript(ob, content, md->opaque);
	linear::content_depends_on_depth(md);
	return end;
}

/* ---- Triggers declined at once ---- */

/* Each row of span_rules stands at its code, and each code of
 * SPAN_TRIGGERS has a handler.  Asked here, where every handler is
 * defined: a build that keeps null checks cannot fold a null test of a
 * function only declared. */
constexpr bool span_rules_in_order()
{
	for (unsigned code = 0; code < SPAN_RULE_CODES; code++)
		if (span_rules[code].code != code || (code != ACT_NONE && !span_rules[code].handle))
			return false;
	for (const span_trigger &trigger : SPAN_TRIGGERS)
		if (trigger.code == ACT_NONE || trigger.code >= SPAN_RULE_CODES)
			return false;
	return true;
}
static_assert(span_rules_in_order(), "span_rules holds one row per code, in order, for every trigger");

/* Whether the trigger at data[0] is declined by its handler at once. */
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return rule_holds<&span_rule::refused_at_once>(md->active_char[data[0]], md, data, offset, size);
}

/* Whether, once the trigger at data[0] has been declined at once, every
 * later one of its byte in the span (size bytes from data on) would be
 * too.  Only asked of the index, whose sets end where the top-level span
 * does. */
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size)
{
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	return rule_holds<&span_rule::refused_to_the_end>(md->active_char[data[0]], md, *ix,
	                                                  linear::position_in(*ix, data), data, size);
}

/* ---- Footnotes ----
 * Definitions "[^label]: text", with the lines indented under them, are
 * taken out of the working text before its blocks are parsed, left as
 * blank lines; each label and body goes after the document's own text in
 * the same buffer, and a table finds the notes by label.  A reference numbers its note on first
 * use; after the document the notes are rendered in that order, each once,
 * so that notes referring to notes are numbered as they are met. */

} // namespace

struct ql_footnotes {
	struct note {
		size_t label, label_size, body, body_size;
		unsigned number; /* 0 until referenced */
	};
	note *notes = nullptr;
	size_t count = 0, capacity = 0;
	/* Open addressing: a note's index plus one, 0 for a free slot. */
	size_t *slots = nullptr;
	size_t slot_count = 0;
	/* The referenced notes, by number less one. */
	size_t *order = nullptr;
	size_t used = 0;
	/* Where the labels and bodies begin in the working text. */
	const uint8_t *text = nullptr;
};

namespace {

/* A label is at most this long, without blanks or brackets. */
constexpr size_t MAX_FOOTNOTE_LABEL = 999;

/* Where the "]" ends the label that begins at data[i], after "[^"; 0 when
 * there is no label there. */
size_t footnote_label_end(const uint8_t *data, size_t i, size_t size)
{
	const size_t start = i, limit = std::min(size, i + MAX_FOOTNOTE_LABEL + 1);
	for (; i < limit; ++i) {
		const uint8_t c = data[i];
		if (c == ']')
			return i > start ? i : 0;
		if (c == ' ' || c == '\n' || c == '[')
			return 0;
	}
	return 0;
}

uint64_t footnote_hash(const uint8_t *label, size_t size)
{
	uint64_t h = 1469598103934665603ull;
	for (size_t i = 0; i < size; ++i)
		h = (h ^ ascii::to_lower(label[i])) * 1099511628211ull;
	return h;
}

bool same_label(const uint8_t *a, const uint8_t *b, size_t size)
{
	for (size_t i = 0; i < size; ++i)
		if (ascii::to_lower(a[i]) != ascii::to_lower(b[i]))
			return false;
	return true;
}

/* The slot of label: the one holding its note, or the free one where it
 * would go. */
size_t *footnote_slot(const ql_footnotes &fn, const uint8_t *label, size_t size)
{
	const size_t mask = fn.slot_count - 1;
	for (size_t s = footnote_hash(label, size) & mask;; s = (s + 1) & mask) {
		if (!fn.slots[s])
			return &fn.slots[s];
		const ql_footnotes::note &n = fn.notes[fn.slots[s] - 1];
		if (n.label_size == size && same_label(fn.text + n.label, label, size))
			return &fn.slots[s];
	}
}

ql_footnotes::note *find_footnote(const ql_footnotes &fn, const uint8_t *label, size_t size)
{
	if (!fn.count)
		return nullptr;
	const size_t slot = *footnote_slot(fn, label, size);
	return slot ? &fn.notes[slot - 1] : nullptr;
}

/* Room for one more note in every array, the slots kept at most half full. */
bool footnote_room(ql_footnotes &fn)
{
	if (fn.count < fn.capacity)
		return true;
	const size_t capacity = fn.capacity ? 2 * fn.capacity : 16;
	auto *notes = static_cast<ql_footnotes::note *>(std::realloc(fn.notes, capacity * sizeof(ql_footnotes::note)));
	if (notes)
		fn.notes = notes;
	auto *order = static_cast<size_t *>(std::realloc(fn.order, capacity * sizeof(size_t)));
	if (order)
		fn.order = order;
	if (!notes || !order)
		return false;
	fn.capacity = capacity;
	return true;
}

bool rebuild_footnote_slots(ql_footnotes &fn)
{
	const size_t count = 4 * fn.capacity;
	size_t *slots = static_cast<size_t *>(std::calloc(count, sizeof *slots));
	if (!slots)
		return false;
	std::free(fn.slots);
	fn.slots = slots;
	fn.slot_count = count;
	for (size_t i = 0; i < fn.count; ++i)
		*footnote_slot(fn, fn.text + fn.notes[i].label, fn.notes[i].label_size) = i + 1;
	return true;
}

void free_footnotes(ql_footnotes *fn)
{
	if (!fn)
		return;
	std::free(fn->notes);
	std::free(fn->slots);
	std::free(fn->order);
	std::free(fn);
}

/* A definition's first line at data[beg]: up to three spaces, "[^label]:".
 * Sets the label's bounds and returns where the text after the colon and
 * its spaces begins, or 0. */
size_t footnote_definition(const uint8_t *data, size_t beg, size_t size, size_t *label, size_t *label_end)
{
	size_t i = beg + count_indent(data + beg, size - beg, 3);
	if (i + 2 >= size || data[i] != '[' || data[i + 1] != '^')
		return 0;
	const size_t end = footnote_label_end(data, i + 2, size);
	if (!end || end + 1 >= size || data[end + 1] != ':')
		return 0;
	*label = i + 2;
	*label_end = end;
	return skip_spaces(data, end + 2, size);
}

/* Where the body of the definition whose text begins at body ends: its
 * first line, lines indented four spaces or more (blank lines between
 * them), and lines right under a line of text that begin no other
 * definition.  Each line goes to out, indented ones less four spaces. */
size_t footnote_body(buf *out, const uint8_t *data, size_t body, size_t size)
{
	size_t end = line_end(data, body, size);
	bufput(out, data + body, end - body);
	size_t blanks = 0;
	bool after_text = true;
	size_t label, label_end;
	for (size_t beg = end; beg < size; beg = end) {
		end = line_end(data, beg, size);
		if (is_empty(data + beg, end - beg)) {
			blanks++;
			after_text = false;
			continue;
		}
		const bool indented = prefix_code(data + beg, end - beg) != 0;
		if (!indented && (!after_text || footnote_definition(data, beg, size, &label, &label_end)))
			return beg - blanks;
		for (; blanks; --blanks)
			bufputc(out, '\n');
		const size_t from = indented ? beg + 4 : beg;
		bufput(out, data + from, end - from);
		after_text = true;
	}
	return size - blanks;
}

/* Adds the note whose label and body bodies holds at these offsets; the
 * first definition of a label holds. */
void add_footnote(ql_footnotes &fn, const buf *bodies, size_t label, size_t label_size, size_t body, size_t body_size)
{
	if (body + body_size > bodies->size || label + label_size > body)
		return; /* an append was dropped: the render stops */
	fn.text = bodies->data;
	if (find_footnote(fn, bodies->data + label, label_size))
		return;
	if (!footnote_room(fn) || (fn.slot_count != 4 * fn.capacity && !rebuild_footnote_slots(fn))) {
		buf__note_no_memory();
		return;
	}
	fn.notes[fn.count] = {label, label_size, body, body_size, 0};
	*footnote_slot(fn, bodies->data + label, label_size) = fn.count + 1;
	fn.count++;
}

/* Takes the definitions out of the size bytes of the working text at data,
 * their labels and bodies into bodies.  A definition's lines become blank
 * ones, which end the blocks around them as the definition did, so that
 * the text around it need not move. */
void take_footnotes(ql_footnotes &fn, buf *bodies, uint8_t *data, size_t size)
{
	/* The "^" is looked for, far rarer than the "[" before it. */
	for (size_t caret = 1; caret < size; ++caret) {
		const uint8_t *found = static_cast<const uint8_t *>(std::memchr(data + caret, '^', size - caret));
		if (!found)
			break;
		caret = static_cast<size_t>(found - data);
		if (data[caret - 1] != '[')
			continue;
		size_t line = caret - 1;
		while (line > 0 && data[line - 1] == ' ' && caret - 1 - line < 3)
			--line;
		size_t label, label_end, body = 0;
		if (line == 0 || data[line - 1] == '\n')
			body = footnote_definition(data, line, size, &label, &label_end);
		if (!body)
			continue;
		const size_t label_at = bodies->size;
		bufput(bodies, data + label, label_end - label);
		const size_t body_at = bodies->size;
		const size_t stop = footnote_body(bodies, data, body, size);
		add_footnote(fn, bodies, label_at, label_end - label, body_at, bodies->size - body_at);
		for (size_t i = line; i < stop; ++i)
			if (data[i] != '\n')
				data[i] = ' ';
		caret = stop;
	}
}

/* Takes the notes out of the working text and puts their labels and
 * bodies after it, the table in md->footnotes (left null when there are
 * none).  Returns the size of the document's own text. */
size_t gather_footnotes(ql_markdown *md, buf *text)
{
	/* Most documents hold no "^" at all. */
	if (!std::memchr(text->data, '^', text->size))
		return text->size;
	ql_footnotes *fn = static_cast<ql_footnotes *>(std::calloc(1, sizeof(ql_footnotes)));
	buf *bodies = bufnew(64);
	if (!fn || !bodies) {
		std::free(fn);
		bufrelease(bodies);
		buf__note_no_memory();
		return text->size;
	}
	const size_t main_size = text->size;
	take_footnotes(*fn, bodies, text->data, main_size);
	if (fn->count) {
		bufput(text, bodies->data, bodies->size);
		fn->text = text->data + main_size;
	}
	bufrelease(bodies);
	if (fn->count && text->size == main_size + (fn->notes[fn->count - 1].body + fn->notes[fn->count - 1].body_size))
		md->footnotes = fn;
	else
		free_footnotes(fn);
	return main_size;
}

/* "[^label]" for a note that has a definition, outside a link's text: its
 * reference, the note numbered on first use. */
size_t char_footnote_ref(buf *ob, ql_markdown *md, const uint8_t *data, size_t size)
{
	ql_footnotes *fn = md->footnotes;
	if (!fn || md->link_text_depth || size < 4 || data[1] != '^')
		return 0;
	const size_t end = footnote_label_end(data, 2, size);
	ql_footnotes::note *n = end ? find_footnote(*fn, data + 2, end - 2) : nullptr;
	if (!n)
		return 0;
	const bool first = n->number == 0;
	if (first) {
		fn->order[fn->used] = static_cast<size_t>(n - fn->notes);
		n->number = static_cast<unsigned>(++fn->used);
	}
	return md->callbacks.footnote_ref(ob, n->number, first, md->opaque) ? end + 1 : 0;
}

/* The notes referred to, after the document, in the order of their
 * numbers; a note rendered may number more. */
void render_footnotes(buf *ob, ql_markdown *md)
{
	ql_footnotes *fn = md->footnotes;
	if (!fn->used)
		return;
	work_buffer list(md, WORK_BLOCK);
	for (size_t i = 0; i < fn->used && !output_incomplete(md); ++i) {
		const ql_footnotes::note &n = fn->notes[fn->order[i]];
		work_buffer body(md, WORK_BLOCK);
		parse_block(body, md, const_cast<uint8_t *>(fn->text) + n.body, n.body_size);
		md->callbacks.footnote_def(list, body, n.number, md->opaque);
	}
	md->callbacks.footnotes(ob, list, md->opaque);
}

} // namespace

/* ---- Public functions ---- */

struct ql_markdown *ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                    const struct ql_callbacks *callbacks, void *opaque)
{
	require(max_nesting > 0 && callbacks, "max_nesting > 0 && callbacks");

	ql_markdown *md = static_cast<ql_markdown *>(std::malloc(sizeof(ql_markdown)));
	if (!md)
		return nullptr;

	std::memcpy(&md->callbacks, callbacks, sizeof(ql_callbacks));
	stack_init(&md->work_bufs[WORK_BLOCK], 4);
	stack_init(&md->work_bufs[WORK_SPAN], 8);
	for (link_ref *&head : md->refs)
		head = nullptr;

	md->max_nesting = max_nesting;
	md->kept_storage = 0;
	md->drops = buf__drop_counts();
	md->drops_at_start = 0;
	md->drop_scope = nullptr;
	md->complete_size = 0;
	md->nesting_budget = 0;
	md->nesting_charged = 0;
	md->nesting_refusals = 0;
	md->link_text_depth = 0;
	md->footnotes = nullptr;
	md->addresses_charged = 0;
	md->lazy = {};
	md->extensions = extensions;
	md->opaque = opaque;
	md->linear = linear::new_state();
	if (linear::enabled && !md->linear) {
		ql_markdown_free(md);
		return nullptr;
	}
	md->joins_text = !md->callbacks.normal_text || qlhtml__joins_text(&md->callbacks);
	fill_active_chars(md);
	return md;
}

void ql_markdown_free(struct ql_markdown *md)
{
	linear::free_state(md->linear);
	release_pool(&md->work_bufs[WORK_SPAN]);
	release_pool(&md->work_bufs[WORK_BLOCK]);
	stack_free(&md->work_bufs[WORK_SPAN]);
	stack_free(&md->work_bufs[WORK_BLOCK]);
	std::free(md);
}

void ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size, struct ql_markdown *md)
{
	/* Renders that its callbacks make count their own drops. */
	const drop_scope_guard scope;
	md->drop_scope = scope.get();
	/* The render may run on another thread than the last one. */
	md->stack_floor = thread_stack_floor();
	md->drops = buf__drop_counts();
	md->drops_at_start = md->drops->over_limit + md->drops->no_memory;
	md->complete_size = ob->size;
	buf *text = bufnew(64);
	if (!text) {
		buf__note_no_memory();
		return;
	}
	/* With room for the line feed a last line may lack: growing for it
	 * would take a quarter as much again. */
	bufgrow(text, std::min<size_t>(doc_size + 1, BUF_MAX_SIZE));

	for (link_ref *&head : md->refs)
		head = nullptr;
	if (linear::enabled && md->linear)
		linear::begin_document(md->linear);
	if (md->extensions & EXT_FRONT_MATTER) {
		const uint8_t *front;
		size_t front_size;
		const size_t skip = ql_front_matter(document, doc_size, &front, &front_size);
		document += skip;
		doc_size -= skip;
	}
	if (doc_size)
		build_working_text(text, md, document, doc_size);

	bufgrow(ob, static_cast<size_t>(static_cast<float>(text->size) * MARKDOWN_GROW_FACTOR));

	md->nesting_budget = nesting_budget(text->size);
	md->nesting_charged = 0;
	md->nesting_refusals = 0;
	md->addresses_charged = 0;
	if (md->callbacks.doc_header && !output_incomplete(md))
		md->callbacks.doc_header(ob, md->opaque);
	if (text->size) {
		/* The block parser ends a last line without its "\n" as well, so a
		 * text at the buffer limit loses nothing for want of it. */
		if (text->data[text->size - 1] != '\n' && !buf_is_full(text))
			bufputc(text, '\n');
		const size_t own_size = footnotes_wanted(md) ? gather_footnotes(md, text) : text->size;
		parse_block(ob, md, text->data, own_size);
		if (md->footnotes && !output_incomplete(md))
			render_footnotes(ob, md);
	}
	if (output_incomplete(md))
		ob->size = std::min(ob->size, md->complete_size);
	else if (md->callbacks.doc_footer)
		md->callbacks.doc_footer(ob, md->opaque);

	/* Nothing of this document carries over to the next. */
	free_footnotes(md->footnotes);
	md->footnotes = nullptr;
	bufrelease(text);
	free_link_refs(md->refs, ref_records(md));
}

size_t ql_front_matter(const uint8_t *document, size_t doc_size, const uint8_t **text, size_t *text_size)
{
	*text = document;
	*text_size = 0;
	const size_t first = raw_line_end(document, 0, doc_size);
	if (!is_front_matter_fence(document, first, "---") || first >= doc_size)
		return 0;
	/* A blank line under the opening one is a rule and a paragraph, not
	 * front matter. */
	const size_t second = raw_line_end(document, first, doc_size);
	if (is_blank_raw(document + first, second - first))
		return 0;
	for (size_t beg = second; beg < doc_size;) {
		const size_t end = raw_line_end(document, beg, doc_size);
		if (is_front_matter_fence(document + beg, end - beg, "---") ||
		    is_front_matter_fence(document + beg, end - beg, "...")) {
			*text = document + first;
			*text_size = beg - first;
			return end;
		}
		beg = end;
	}
	return 0;
}

const char *find_block_tag(const char *str, unsigned int len)
{
	return lookup_block_tag(reinterpret_cast<const uint8_t *>(str), len);
}

void ql_version(int *major, int *minor, int *revision)
{
	*major = QL_VERSION_MAJOR;
	*minor = QL_VERSION_MINOR;
	*revision = QL_VERSION_REVISION;
}

