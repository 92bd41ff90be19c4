/* The parser of the library and its two test builds side by side: "plain"
 * scans every rule as written, without indexes or memos; "eager" uses the
 * indexes from the first scan on.  All three must render every document
 * alike, byte for byte, through any renderer. */
#ifndef QUILLET_TEST_PARSER_VARIANTS_H
#define QUILLET_TEST_PARSER_VARIANTS_H

#include <string>
#include <string_view>

#include "markdown.h"

extern "C" {
struct ql_markdown *plain_ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                          const struct ql_callbacks *callbacks, void *opaque);
void plain_ql_markdown_free(struct ql_markdown *md);
void plain_ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size, struct ql_markdown *md);

struct ql_markdown *eager_ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                          const struct ql_callbacks *callbacks, void *opaque);
void eager_ql_markdown_free(struct ql_markdown *md);
void eager_ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size, struct ql_markdown *md);
}

namespace variants {

struct parser {
	const char *name;
	ql_markdown *(*create)(unsigned int, size_t, const ql_callbacks *, void *);
	void (*destroy)(ql_markdown *);
	void (*render)(buf *, const uint8_t *, size_t, ql_markdown *);
};

inline const parser &library() { static const parser p{"library", ql_markdown_new, ql_markdown_free, ql_markdown_render}; return p; }
inline const parser &plain() { static const parser p{"plain", plain_ql_markdown_new, plain_ql_markdown_free, plain_ql_markdown_render}; return p; }
inline const parser &eager() { static const parser p{"eager", eager_ql_markdown_new, eager_ql_markdown_free, eager_ql_markdown_render}; return p; }

/* Renders each document of docs in turn with one parser of p (so later
 * documents see the state the earlier ones left) and returns the outputs
 * joined, each followed by a separator that no output contains. */
inline std::string render_all(const parser &p, const std::string_view *docs, size_t count, unsigned extensions,
                              const ql_callbacks &callbacks, void *opaque, size_t max_nesting)
{
	ql_markdown *md = p.create(extensions, max_nesting, &callbacks, opaque);
	std::string out;
	for (size_t i = 0; i < count; ++i) {
		buf *ob = bufnew(64);
		p.render(ob, reinterpret_cast<const uint8_t *>(docs[i].data()), docs[i].size(), md);
		out.append(reinterpret_cast<const char *>(ob->data), ob->size);
		out += '\x01';
		if (md->work_bufs[WORK_BLOCK].size || md->work_bufs[WORK_SPAN].size)
			out += "[pools not empty]";
		bufrelease(ob);
	}
	p.destroy(md);
	return out;
}

inline std::string render(const parser &p, std::string_view doc, unsigned extensions, const ql_callbacks &callbacks,
                          void *opaque, size_t max_nesting)
{
	return render_all(p, &doc, 1, extensions, callbacks, opaque, max_nesting);
}

} // namespace variants

#endif
