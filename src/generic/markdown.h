/* The Markdown parser: a two-pass parser that reports the structure of a
 * document through a table of render callbacks. */
#ifndef QUILLET_MARKDOWN_H
#define QUILLET_MARKDOWN_H

#include <stddef.h>
#include <stdint.h>

#include "buffer.h"
#include "stack.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QL_VERSION "1.15.2"
#define QL_VERSION_MAJOR 1
#define QL_VERSION_MINOR 15
#define QL_VERSION_REVISION 2

/* List flags, passed to the list and listitem callbacks. */
enum {
	LIST_FLAG_ORDERED = 1,
	LIST_FLAG_BLOCK = 2,
	LIST_FLAG_END = 8,
	/* The item's text began with a task box ("[ ] ", "[x] " or "[X] "),
	 * which the parser took out; CHECKED for an x. */
	LIST_FLAG_TASK = 16,
	LIST_FLAG_CHECKED = 32
};

/* Table cell flags: the column's alignment, plus CELL_HEADER in the header row. */
enum {
	CELL_ALIGN_LEFT = 1,
	CELL_ALIGN_RIGHT = 2,
	CELL_ALIGN_CENTER = 3,
	CELL_ALIGN_MASK = 3,
	CELL_HEADER = 4
};

/* Kinds of address passed to the autolink callback. */
enum {
	AUTOLINK_NORMAL = 1,
	AUTOLINK_EMAIL = 2
};

/* Syntax extensions, chosen when a parser is created. */
enum {
	EXT_NO_INTRA_EMPHASIS = 1,
	EXT_TABLES = 2,
	EXT_FENCED_CODE = 4,
	EXT_AUTOLINK = 8,
	EXT_STRIKETHROUGH = 16,
	EXT_LAX_HTML_BLOCKS = 32,
	EXT_SPACE_HEADERS = 64,
	EXT_SUPERSCRIPT = 128,
	/* Fenced code, lists and quotes may end a paragraph on the line after it. */
	EXT_LAX_STARTS = 256,
	/* A fence's language is the first word of its line; the rest is ignored. */
	EXT_FENCE_INFO = 512,
	EXT_TASK_LISTS = 1024,
	EXT_FOOTNOTES = 2048,
	/* A YAML block between "---" lines at the start is not rendered. */
	EXT_FRONT_MATTER = 4096,
	/* A marker indented to the content of the item above nests under it;
	 * lines under an item lose at most its content's indent. */
	EXT_CONTENT_INDENT = 8192,
	/* A fence indented to an item's content is a code block of the item. */
	EXT_ITEM_FENCES = 16384,
	/* A backslash at the end of a line is a line break. */
	EXT_BACKSLASH_BREAKS = 32768,
	/* A raw HTML block begun by a block tag, details and summary among
	 * them, ends at a blank line, and may end a paragraph. */
	EXT_HTML_BLANK_ENDS = 65536
};

/* The render callbacks.  Every callback gets the output buffer first and the
 * renderer's opaque pointer last.  Text arguments belong to the parser and
 * are valid only during the call.  Span callbacks return nonzero when they
 * rendered the element and 0 to refuse it.  Any slot may be null. */
struct ql_callbacks {
	/* block level */
	void (*blockcode)(struct buf *ob, const struct buf *text, const struct buf *lang, void *opaque);
	void (*blockquote)(struct buf *ob, const struct buf *text, void *opaque);
	void (*raw_block)(struct buf *ob, const struct buf *text, void *opaque);
	void (*header)(struct buf *ob, const struct buf *text, int level, void *opaque);
	void (*hrule)(struct buf *ob, void *opaque);
	void (*list)(struct buf *ob, const struct buf *text, int flags, void *opaque);
	void (*listitem)(struct buf *ob, const struct buf *text, int flags, void *opaque);
	void (*paragraph)(struct buf *ob, const struct buf *text, void *opaque);
	void (*table)(struct buf *ob, const struct buf *header, const struct buf *body, void *opaque);
	void (*tablerow)(struct buf *ob, const struct buf *text, void *opaque);
	void (*tablecell)(struct buf *ob, const struct buf *text, int flags, void *opaque);

	/* span level */
	int (*autolink)(struct buf *ob, const struct buf *link, int kind, void *opaque);
	int (*codespan)(struct buf *ob, const struct buf *text, void *opaque);
	int (*double_emphasis)(struct buf *ob, const struct buf *text, void *opaque);
	int (*emphasis)(struct buf *ob, const struct buf *text, void *opaque);
	int (*image)(struct buf *ob, const struct buf *link, const struct buf *title,
	             const struct buf *alt, void *opaque);
	int (*linebreak)(struct buf *ob, void *opaque);
	int (*link)(struct buf *ob, const struct buf *link, const struct buf *title,
	            const struct buf *content, void *opaque);
	int (*raw_html)(struct buf *ob, const struct buf *text, void *opaque);
	int (*triple_emphasis)(struct buf *ob, const struct buf *text, void *opaque);
	int (*strikethrough)(struct buf *ob, const struct buf *text, void *opaque);
	int (*superscript)(struct buf *ob, const struct buf *text, void *opaque);

	/* low level */
	void (*entity)(struct buf *ob, const struct buf *entity, void *opaque);
	void (*normal_text)(struct buf *ob, const struct buf *text, void *opaque);

	/* document */
	void (*doc_header)(struct buf *ob, void *opaque);
	void (*doc_footer)(struct buf *ob, void *opaque);

	/* footnotes (EXT_FOOTNOTES; active only with the three set): a
	 * reference to note number, first when no reference to it came
	 * before; one note's rendered blocks; all notes, at the end. */
	int (*footnote_ref)(struct buf *ob, unsigned int number, int first, void *opaque);
	void (*footnote_def)(struct buf *ob, const struct buf *text, unsigned int number, void *opaque);
	void (*footnotes)(struct buf *ob, const struct buf *text, void *opaque);
};

#define LINK_REF_BUCKETS 8

/* The two scratch-buffer pools of a parser. */
enum {
	WORK_BLOCK = 0,
	WORK_SPAN = 1
};

/* Codes of the active-character map; each names a span rule, whose row of
 * span_rules (the span walk) holds its handler and decline tests. */
enum {
	ACT_NONE = 0,
	ACT_EMPHASIS,
	ACT_CODESPAN,
	ACT_LINEBREAK,
	ACT_LINK,
	ACT_LANGLE,
	ACT_ESCAPE,
	ACT_ENTITY,
	ACT_AUTOLINK_URL,
	ACT_AUTOLINK_EMAIL,
	ACT_AUTOLINK_WWW,
	ACT_SUPERSCRIPT
};

struct link_ref;
struct ql_linear_state;
struct buf_drop_scope;
struct ql_footnotes;

/* The parser object.  Everything but the pools and, during a render, the
 * reference table is fixed at creation. */
struct ql_markdown {
	struct ql_callbacks callbacks;
	void *opaque;
	struct link_ref *refs[LINK_REF_BUCKETS];
	uint8_t active_char[256];
	/* Whether runs of text may reach normal_text joined: the callback
	 * gives for two runs what it gives for the two as one. */
	int joins_text;
	struct stack work_bufs[2];
	unsigned int extensions;
	size_t max_nesting;
	/* Bytes of storage held by pool buffers that nothing has taken. */
	size_t kept_storage;
	/* The address below which no nesting level of the render may begin
	 * on its thread's stack. */
	uintptr_t stack_floor;
	/* The thread's counts of dropped appends, their sum as the render
	 * began, and the render's drop scope, which holds what conversions
	 * nested in it dropped: once the sum less those has changed the output
	 * is incomplete, and the render stops.  Until then, the output's size
	 * before each top-level block. */
	const struct buf_drop_counts *drops;
	size_t drops_at_start;
	const struct buf_drop_scope *drop_scope;
	size_t complete_size;
	/* The render's nesting budget: what its levels may charge in all, what
	 * they hold charged, and how many levels it refused. */
	size_t nesting_budget;
	size_t nesting_charged;
	size_t nesting_refusals;
	/* How many link texts the span walk is inside: within one, no trigger
	 * makes another link, as one link cannot hold another. */
	size_t link_text_depth;
	/* The notes of the render under way; null without EXT_FOOTNOTES, its
	 * callbacks, or notes. */
	struct ql_footnotes *footnotes;
	/* The length of the addresses handed to link and image callbacks
	 * other than the HTML renderer's own, held to the nesting budget. */
	size_t addresses_charged;
	/* The lazy lines a quote's content ends with, for a quote nested in
	 * that content: from the line at from up to the line at last, every
	 * line lacks a quote prefix and does not end a quote, and end ends the
	 * content.  Null when no quote left such a tail. */
	struct ql_lazy_tail {
		const uint8_t *from;
		const uint8_t *last;
		const uint8_t *end;
	} lazy;
	/* Indexes and memos that keep parsing linear on hostile text (null
	 * only in the test build with plain scans). */
	struct ql_linear_state *linear;
};

struct ql_markdown *ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                    const struct ql_callbacks *callbacks, void *opaque);
void ql_markdown_free(struct ql_markdown *md);
void ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size,
                        struct ql_markdown *md);
void ql_version(int *major, int *minor, int *revision);

/* The front matter at the start of a document: a "---" line, then lines
 * up to a "---" or "..." line.  Returns the bytes the whole block takes
 * (0 when the document has none) and sets *text and *text_size to the
 * lines between the two. */
size_t ql_front_matter(const uint8_t *document, size_t doc_size, const uint8_t **text, size_t *text_size);

/* The block-level tag whose name is the len bytes at str, ignoring case:
 * the table's own lower-case name, or null. */
const char *find_block_tag(const char *str, unsigned int len);

#ifdef __cplusplus
}
#endif

#endif
