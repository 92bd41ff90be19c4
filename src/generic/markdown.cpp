/* The Markdown parser's object and its public functions: the parser made
 * from its callbacks, the scratch-buffer pools of its nesting levels, and
 * the render, which runs the first pass (markdown_document.cpp) and then
 * the block rules (markdown_blocks.cpp), which hand every span of text to
 * the span rules (markdown_spans.cpp), all within the limits of
 * markdown_limits.cpp.  Scans that could cost more than linear time on
 * hostile text charge what they read to their span's budget and, once it
 * is spent, ask the index of markdown_linear.h, which answers as the scan
 * would. */
#include "markdown_phases.h"

namespace quillet_parser {

/* ---- Parser object and pools ----
 * The parser object holds the callbacks, the active-character map that
 * picks the span triggers, and two pools of scratch buffers, one per
 * nesting level taken: how many are taken is the nesting depth. */

namespace {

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

} // namespace quillet_parser

using namespace quillet_parser;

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

