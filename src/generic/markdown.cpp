/* The Markdown parser: the parser object and its scratch-buffer pools, the
 * block parser, the span parser and the document pipeline. */
#include "markdown.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* A reference definition, kept for the duration of one render. */
struct link_ref {
	uint32_t hash;
	struct buf *link;
	struct buf *title;
	struct link_ref *next;
};

namespace {

/* Growth units of the buffers each pool creates. */
constexpr size_t buf_size[2] = {256, 64};

/* One scratch buffer taken from a parser pool for as long as the guard
 * lives.  The pool reuses the buffer left at its current depth, or creates
 * and pushes a new one; the destructor gives it back.  When no buffer can be
 * had, get() hands out a local record that never grows, so every routine
 * and callback still receives a valid, empty buffer and appends to it are
 * dropped like any failed append. */
class work_buffer {
public:
	work_buffer(ql_markdown *md, int pool) : pool_(&md->work_bufs[pool])
	{
		if (pool_->size < pool_->capacity && pool_->items[pool_->size]) {
			buf_ = static_cast<buf *>(pool_->items[pool_->size++]);
			buf_->size = 0;
			return;
		}
		buf *fresh = bufnew(buf_size[pool]);
		if (fresh && stack_push(pool_, fresh) == 0) {
			buf_ = fresh;
			return;
		}
		bufrelease(fresh);
		buf_ = &fallback_;
	}

	~work_buffer()
	{
		if (buf_ != &fallback_)
			pool_->size--;
	}

	work_buffer(const work_buffer &) = delete;
	work_buffer &operator=(const work_buffer &) = delete;

	buf *get() const { return buf_; }
	operator buf *() const { return buf_; }
	buf *operator->() const { return buf_; }

private:
	stack *pool_;
	buf *buf_;
	buf fallback_ = {nullptr, 0, 0, 0};
};

/* A read-only view of bytes owned by someone else. */
buf make_view(const uint8_t *data, size_t size)
{
	return buf{const_cast<uint8_t *>(data), size, 0, 0};
}

#include "markdown_linear.inc"

} // namespace

/* The parser's indexes and memos for linear time: the top-level span's,
 * the reference index and the raw-HTML search memo, and the number of the
 * document being parsed, which tells the per-document ones apart. */
struct ql_linear_state {
	linear::span_index span;
	linear::ref_index refs;
	linear::html_memo html;
	uint32_t document = 0;
};

namespace {

namespace linear {

/* A document's block parse starts at depth 0, with nothing taken from the
 * pools; whatever was indexed for the previous document is stale then. */
void begin_document(ql_linear_state *state)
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
		if (index_)
			index_->active = false;
	}
	span_scope(const span_scope &) = delete;
	span_scope &operator=(const span_scope &) = delete;

private:
	span_index *index_ = nullptr;
};

} // namespace linear

/* The number of scratch buffers taken is the current nesting depth.  It is
 * also where the parser notes how deep a parse went and whether the limit
 * cut it, and where a document's block parse, the only parse at depth 0,
 * is seen to start. */
bool nesting_exceeded(ql_markdown *md)
{
	const size_t depth = md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
	const bool exceeded = depth > md->max_nesting;
	if (linear::enabled) {
		if (ql_linear_state *state = md->linear) {
			if (depth == 0)
				linear::begin_document(state);
			if (depth > state->span.deepest)
				state->span.deepest = depth;
			if (exceeded)
				state->span.cut = true;
		}
	}
	return exceeded;
}

namespace linear {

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
			depth_ = md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
			if (last >= (size_t(1) << position_bits) || depth_ >= conditional) {
				content_depends_on_depth(*ix);
				return;
			}
			index_ = ix;
			outer_ = ix->frame;
			key_ = slot | static_cast<uint64_t>(first) << 3 | static_cast<uint64_t>(last) << (3 + position_bits);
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
		if (!index_->tracking) {
			untracked_ = true;
			return;
		}
		saved_deepest_ = index_->deepest;
		saved_cut_ = index_->cut;
		index_->deepest = depth_;
		index_->cut = false;
		content_depth_ = md_->work_bufs[WORK_BLOCK].size + md_->work_bufs[WORK_SPAN].size;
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
	 * wrote anything. */
	void answered(bool refused, bool wrote)
	{
		if (!index_)
			return;
		if (untracked_) {
			if (refused && !wrote) {
				span_memo(*index_, MEMO_REFUSALS).put(key_at(key_, depth_), 1);
				index_->tracking = true;
			}
			return;
		}
		if (!parsing_)
			return;
		if (!refused || wrote) {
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
	static constexpr unsigned position_bits = 25;
	static constexpr unsigned depth_shift = 3 + 2 * position_bits;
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
	bool refused_at(uint64_t element, size_t depth) const
	{
		if (depth >= conditional)
			return false;
		memo_map &memo = span_memo(*index_, MEMO_REFUSALS);
		uint64_t value;
		if (memo.find(key_at(element, uncut), &value) && depth <= value) {
			const size_t reached = depth + (md_->max_nesting - value);
			if (reached > index_->deepest)
				index_->deepest = reached;
			return true;
		}
		if (memo.find(key_at(element, depth), &value)) {
			/* Not within the room of an uncut parse: this one was cut,
			 * or how deep it went is not known. */
			index_->cut = true;
			return true;
		}
		if (!memo.find(key_at(element, conditional), &value))
			return false;
		const size_t first = static_cast<size_t>(value >> 32);
		const size_t count = static_cast<size_t>(value >> 8 & 0xFFFFFF);
		const size_t walk_depth = depth + (value & 0xFF);
		if (walk_depth > md_->max_nesting)
			return false;
		for (size_t i = first; i < first + count; ++i) {
			const uint64_t child = index_->children[i];
			if (!refused_at(child, walk_depth + (child >> depth_shift)))
				return false;
		}
		memo.put(key_at(element, depth), 1);
		index_->cut = true; /* its reach is not known: take the cautious view */
		return true;
	}

	/* The elements the clean content met, so that the refusal holds at any
	 * depth where theirs do. */
	void remember_children(memo_map &memo)
	{
		const size_t first = frame_.first_pending;
		const size_t count = index_->pending_count - first;
		const size_t offset = content_depth_ - depth_;
		if (count > 0xFFFFFF || offset > 0xFF || index_->children_count + count > UINT32_MAX ||
		    !index_->children.reserve(index_->children_count + count))
			return;
		for (size_t i = 0; i < count; ++i)
			index_->children[index_->children_count + i] = index_->pending[first + i];
		memo.put(key_at(key_, conditional),
		         static_cast<uint64_t>(index_->children_count) << 32 | count << 8 | offset);
		index_->children_count += count;
	}

	void finish_frame()
	{
		if (!parsing_)
			return;
		index_->pending_count = frame_.first_pending;
		parsing_ = false;
	}

	/* This element, refused, is met directly by the parse around it, at
	 * the depth of that parse plus what it took before the memo. */
	void note_child()
	{
		refusal_frame *frame = index_->frame;
		if (!frame)
			return;
		const size_t relative = depth_ - frame->depth;
		if (depth_ < frame->depth || relative > 3 || !index_->pending.reserve(index_->pending_count + 1)) {
			frame->clean = false;
			return;
		}
		index_->pending[index_->pending_count++] = key_ | static_cast<uint64_t>(relative) << depth_shift;
	}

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

} // namespace linear

/* Routines shared between the sections below. */

/* Block parser. */
void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t is_empty(const uint8_t *data, size_t size);
int is_hrule(const uint8_t *data, size_t size);
int is_headerline(const uint8_t *data, size_t size);
int is_next_headerline(const uint8_t *data, size_t size);

/* Lists, raw HTML blocks and tables. */
size_t prefix_uli(const uint8_t *data, size_t size);
size_t prefix_oli(const uint8_t *data, size_t size);
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags);
size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render);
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

/* Reference definitions of the document being rendered. */
link_ref *find_link_ref(link_ref **refs, const uint8_t *name, size_t length);

} // namespace

#include "markdown_blocks.inc"
#include "markdown_containers.inc"
#include "markdown_spans.inc"
#include "markdown_links.inc"

namespace {

/* Fill the active-character map from the callbacks present and the
 * extensions chosen: an absent callback turns its trigger off. */
void fill_active_chars(ql_markdown *md)
{
	const ql_callbacks &cb = md->callbacks;
	auto set = [md](char byte, uint8_t code) { md->active_char[static_cast<uint8_t>(byte)] = code; };

	std::memset(md->active_char, ACT_NONE, sizeof md->active_char);

	if (cb.emphasis || cb.double_emphasis || cb.triple_emphasis) {
		set('*', ACT_EMPHASIS);
		set('_', ACT_EMPHASIS);
		if (md->extensions & EXT_STRIKETHROUGH)
			set('~', ACT_EMPHASIS);
	}
	if (cb.codespan)
		set('`', ACT_CODESPAN);
	if (cb.linebreak)
		set('\n', ACT_LINEBREAK);
	if (cb.image || cb.link)
		set('[', ACT_LINK);

	set('<', ACT_LANGLE);
	set('\\', ACT_ESCAPE);
	set('&', ACT_ENTITY);

	if (md->extensions & EXT_AUTOLINK) {
		set(':', ACT_AUTOLINK_URL);
		set('@', ACT_AUTOLINK_EMAIL);
		set('w', ACT_AUTOLINK_WWW);
	}
	if (md->extensions & EXT_SUPERSCRIPT)
		set('^', ACT_SUPERSCRIPT);
}

/* Misuse by the calling program stops it, in release builds too. */
void require(bool condition, const char *text)
{
	if (condition)
		return;
	std::fprintf(stderr, "quillet: assertion failed: %s\n", text);
	std::abort();
}

/* The linear-time state lives on the heap like everything else the parser
 * owns; without it the parser scans plainly. */
ql_linear_state *new_linear_state()
{
	if (!linear::enabled)
		return nullptr;
	void *memory = std::malloc(sizeof(ql_linear_state));
	return memory ? new (memory) ql_linear_state() : nullptr;
}

void free_linear_state(ql_linear_state *state)
{
	if (!state)
		return;
	state->~ql_linear_state();
	std::free(state);
}

void release_pool(stack *pool)
{
	for (size_t i = 0; i < pool->capacity; ++i)
		bufrelease(static_cast<buf *>(pool->items[i]));
}

} // namespace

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
	md->extensions = extensions;
	md->opaque = opaque;
	md->linear = new_linear_state();
	fill_active_chars(md);
	return md;
}

void ql_markdown_free(struct ql_markdown *md)
{
	free_linear_state(md->linear);
	release_pool(&md->work_bufs[WORK_SPAN]);
	release_pool(&md->work_bufs[WORK_BLOCK]);
	stack_free(&md->work_bufs[WORK_SPAN]);
	stack_free(&md->work_bufs[WORK_BLOCK]);
	std::free(md);
}

void ql_version(int *major, int *minor, int *revision)
{
	*major = QL_VERSION_MAJOR;
	*minor = QL_VERSION_MINOR;
	*revision = QL_VERSION_REVISION;
}
