/* A tracing renderer whose span callbacks refuse by what they are given:
 * content that is empty, of a length, or holding a byte; a link whose
 * address starts with "j", as an unsafe one under safe links.  Refusals
 * that depend on the content are the ones a parser must reproduce exactly
 * at every depth, since the nesting limit changes the content. */
#ifndef QUILLET_TEST_PICKY_RENDERER_H
#define QUILLET_TEST_PICKY_RENDERER_H

#include <cstring>

#include "trace_renderer.h"

namespace picky {

inline bool empty(const buf *b) { return !b || b->size == 0; }
inline bool starts_with(const buf *b, char c) { return b && b->size && b->data[0] == c; }
inline bool holds(const buf *b, char c) { return b && b->size && std::memchr(b->data, c, b->size); }

inline int wrap_unless(buf *ob, const char *tag, const buf *text, bool refuse)
{
	if (refuse)
		return 0;
	trace::wrap(ob, tag, text);
	return 1;
}

inline int emphasis(buf *ob, const buf *t, void *) { return wrap_unless(ob, "em", t, empty(t) || t->size % 3 == 0); }
inline int double_emphasis(buf *ob, const buf *t, void *) { return wrap_unless(ob, "strong", t, empty(t) || holds(t, '[')); }
inline int triple_emphasis(buf *ob, const buf *t, void *) { return wrap_unless(ob, "triple", t, t && t->size % 2); }
inline int strikethrough(buf *ob, const buf *t, void *) { return wrap_unless(ob, "del", t, empty(t)); }
inline int superscript(buf *ob, const buf *t, void *) { return wrap_unless(ob, "sup", t, holds(t, 'b')); }
inline int raw_html(buf *ob, const buf *t, void *) { return wrap_unless(ob, "tag", t, holds(t, 'x')); }
inline int codespan(buf *ob, const buf *t, void *) { return wrap_unless(ob, "codespan", t, empty(t)); }
inline int autolink(buf *ob, const buf *link, int kind, void *)
{
	if (link && link->size % 2 == 0)
		return 0;
	trace::wrap_flags(ob, "autolink", kind, link);
	return 1;
}
/* Like an unsafe address under safe links: refused without a look at the
 * content; and refused too when the content is empty or holds a "*". */
inline int link(buf *ob, const buf *link, const buf *title, const buf *content, void *)
{
	if (starts_with(link, 'j') || empty(content) || holds(content, '*'))
		return 0;
	trace::put(ob, "[link ");
	trace::put(ob, link);
	trace::put(ob, "|");
	trace::put(ob, title);
	trace::put(ob, "]");
	trace::put(ob, content);
	trace::put(ob, "[/link]");
	return 1;
}
inline int image(buf *ob, const buf *link, const buf *title, const buf *alt, void *)
{
	if (empty(link) || holds(alt, 'q'))
		return 0;
	trace::put(ob, "[img ");
	trace::put(ob, link);
	trace::put(ob, "|");
	trace::put(ob, title);
	trace::put(ob, "|");
	trace::put(ob, alt);
	trace::put(ob, "]");
	return 1;
}

inline ql_callbacks callbacks()
{
	ql_callbacks cb = trace::callbacks();
	cb.emphasis = emphasis;
	cb.double_emphasis = double_emphasis;
	cb.triple_emphasis = triple_emphasis;
	cb.strikethrough = strikethrough;
	cb.superscript = superscript;
	cb.raw_html = raw_html;
	cb.codespan = codespan;
	cb.autolink = autolink;
	cb.link = link;
	cb.image = image;
	return cb;
}

} // namespace picky

#endif
