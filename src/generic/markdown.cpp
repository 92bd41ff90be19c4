/* The Markdown parser: the parser object and its scratch-buffer pools, the
 * block parser, the span parser and the document pipeline. */
#include "markdown.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

/* The number of scratch buffers taken is the current nesting depth. */
bool nesting_exceeded(const ql_markdown *md)
{
	return md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size > md->max_nesting;
}

/* A read-only view of bytes owned by someone else. */
buf make_view(const uint8_t *data, size_t size)
{
	return buf{const_cast<uint8_t *>(data), size, 0, 0};
}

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
	fill_active_chars(md);
	return md;
}

void ql_markdown_free(struct ql_markdown *md)
{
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
