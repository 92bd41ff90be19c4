/* A renderer for tests that writes every callback as a readable trace, so a
 * test sees exactly what the parser reports: which slot, with which text,
 * flags and null arguments.  Normal text is written as it is; every other
 * element is bracketed, e.g. "[p]a [em]b[/em][/p]". */
#ifndef QUILLET_TEST_TRACE_RENDERER_H
#define QUILLET_TEST_TRACE_RENDERER_H

#include <cstring>
#include <string>
#include <string_view>

#include "markdown.h"

namespace trace {

/* Which span callbacks refuse their element (by slot name bit). */
enum refusal : unsigned {
	// Each slot that may refuse has a bit of its own, so a test can OR several together for
	// refusing(), and a callback looks at its own bit alone.
	REFUSE_AUTOLINK = 1u << 0,
	REFUSE_CODESPAN = 1u << 1,
	REFUSE_DOUBLE_EMPHASIS = 1u << 2,
	REFUSE_EMPHASIS = 1u << 3,
	REFUSE_IMAGE = 1u << 4,
	REFUSE_LINEBREAK = 1u << 5,
	REFUSE_LINK = 1u << 6,
	REFUSE_RAW_HTML = 1u << 7,
	REFUSE_TRIPLE_EMPHASIS = 1u << 8,
	REFUSE_STRIKETHROUGH = 1u << 9,
	REFUSE_SUPERSCRIPT = 1u << 10,
};

// The callbacks receive this as their opaque pointer. The defaults refuse nothing and leave the
// document callbacks silent.
struct options {
	unsigned refuse = 0;
	bool show_document = false; /* trace doc_header and doc_footer too */
};

// Dereferences opaque without a check, so a callback that calls this needs a live options object
// behind the pointer. That holds for picky::callbacks() too: it keeps linebreak, doc_header and
// doc_footer from this table.
inline const options &opts(void *opaque) { return *static_cast<const options *>(opaque); }

/* Options that refuse the elements of the REFUSE_ bits. */
inline options refusing(unsigned refuse)
{
	options o;
	o.refuse = refuse;
	return o;
}

inline void put(buf *ob, std::string_view s) { bufput(ob, s.data(), s.size()); }
inline void put(buf *ob, const buf *b)
{
	// A null buffer is spelled out while an empty one writes nothing, so a trace tells them apart:
	// a null title gives "|(null)]", an empty one "|]".
	if (b)
		bufput(ob, b->data, b->size);
	else
		put(ob, "(null)");
}
inline void put_int(buf *ob, int v) { put(ob, std::to_string(v)); }

// The text goes in unescaped: brackets that come from the document look just like those of a tag.
inline void wrap(buf *ob, std::string_view tag, const buf *text)
{
	put(ob, "[");
	put(ob, tag);
	put(ob, "]");
	put(ob, text);
	put(ob, "[/");
	put(ob, tag);
	put(ob, "]");
}

inline void wrap_flags(buf *ob, std::string_view tag, int flags, const buf *text)
{
	put(ob, "[");
	put(ob, tag);
	put(ob, " ");
	put_int(ob, flags);
	put(ob, "]");
	put(ob, text);
	put(ob, "[/");
	put(ob, tag);
	put(ob, "]");
}

// Shared body of the plain span callbacks. The refusal is decided before anything is written, so a
// 0 leaves ob as it was; 1 tells the parser that the element has been rendered.
inline int span(buf *ob, std::string_view tag, const buf *text, void *opaque, unsigned bit)
{
	if (opts(opaque).refuse & bit)
		return 0;
	wrap(ob, tag, text);
	return 1;
}

inline void blockcode(buf *ob, const buf *text, const buf *lang, void *)
{
	put(ob, "[code ");
	put(ob, lang);
	put(ob, "]");
	put(ob, text);
	put(ob, "[/code]");
}
inline void blockquote(buf *ob, const buf *text, void *) { wrap(ob, "quote", text); }
inline void raw_block(buf *ob, const buf *text, void *) { wrap(ob, "html", text); }
// The level becomes part of the tag at both ends: level 2 gives "[h2]x[/h2]".
inline void header(buf *ob, const buf *text, int level, void *) { wrap(ob, "h" + std::to_string(level), text); }
inline void hrule(buf *ob, void *) { put(ob, "[hr]"); }
inline void list(buf *ob, const buf *text, int flags, void *) { wrap_flags(ob, "list", flags, text); }
inline void listitem(buf *ob, const buf *text, int flags, void *) { wrap_flags(ob, "item", flags, text); }
inline void paragraph(buf *ob, const buf *text, void *) { wrap(ob, "p", text); }
// Head and body are wrapped separately, so a missing part still shows, as "[head](null)[/head]".
inline void table(buf *ob, const buf *head, const buf *body, void *)
{
	put(ob, "[table]");
	wrap(ob, "head", head);
	wrap(ob, "body", body);
	put(ob, "[/table]");
}
inline void tablerow(buf *ob, const buf *text, void *) { wrap(ob, "tr", text); }
inline void tablecell(buf *ob, const buf *text, int flags, void *) { wrap_flags(ob, "td", flags, text); }

// Cannot go through span(), since the kind has to reach the trace, but keeps its order: test the
// bit first, then write.
inline int autolink(buf *ob, const buf *link, int kind, void *opaque)
{
	if (opts(opaque).refuse & REFUSE_AUTOLINK)
		return 0;
	wrap_flags(ob, "autolink", kind, link);
	return 1;
}
inline int codespan(buf *ob, const buf *text, void *o) { return span(ob, "codespan", text, o, REFUSE_CODESPAN); }
inline int double_emphasis(buf *ob, const buf *text, void *o) { return span(ob, "strong", text, o, REFUSE_DOUBLE_EMPHASIS); }
inline int emphasis(buf *ob, const buf *text, void *o) { return span(ob, "em", text, o, REFUSE_EMPHASIS); }
inline int triple_emphasis(buf *ob, const buf *text, void *o) { return span(ob, "triple", text, o, REFUSE_TRIPLE_EMPHASIS); }
inline int strikethrough(buf *ob, const buf *text, void *o) { return span(ob, "del", text, o, REFUSE_STRIKETHROUGH); }
inline int superscript(buf *ob, const buf *text, void *o) { return span(ob, "sup", text, o, REFUSE_SUPERSCRIPT); }
inline int raw_html(buf *ob, const buf *text, void *o) { return span(ob, "tag", text, o, REFUSE_RAW_HTML); }
// The address, title and alt text share one bracket, divided by "|", and a null one keeps its
// place as "(null)".
inline int image(buf *ob, const buf *link, const buf *title, const buf *alt, void *opaque)
{
	if (opts(opaque).refuse & REFUSE_IMAGE)
		return 0;
	put(ob, "[img ");
	put(ob, link);
	put(ob, "|");
	put(ob, title);
	put(ob, "|");
	put(ob, alt);
	put(ob, "]");
	return 1;
}
inline int linebreak(buf *ob, void *opaque)
{
	if (opts(opaque).refuse & REFUSE_LINEBREAK)
		return 0;
	put(ob, "[br]");
	return 1;
}
inline int link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	if (opts(opaque).refuse & REFUSE_LINK)
		return 0;
	put(ob, "[link ");
	put(ob, link);
	put(ob, "|");
	put(ob, title);
	put(ob, "]");
	put(ob, content);
	put(ob, "[/link]");
	return 1;
}
inline void entity(buf *ob, const buf *text, void *) { wrap(ob, "ent", text); }
// Copies the text unchanged and without brackets. The parser can then take the start of a bare
// e-mail address back out of the output; a renderer that alters its text prevents this.
inline void normal_text(buf *ob, const buf *text, void *) { put(ob, text); }
inline void doc_header(buf *ob, void *opaque)
{
	if (opts(opaque).show_document)
		put(ob, "[doc]");
}
inline void doc_footer(buf *ob, void *opaque)
{
	if (opts(opaque).show_document)
		put(ob, "[/doc]");
}

/* Every slot filled. */
inline ql_callbacks callbacks()
{
	// The initializers are positional and must follow the order of the fields in ql_callbacks.
	// Many slots share a signature, such as blockquote, raw_block, paragraph and tablerow, so
	// swapping two of them would still compile and only show up as wrong traces.
	ql_callbacks cb = {
		blockcode, blockquote, raw_block, header, hrule, list, listitem, paragraph,
		table, tablerow, tablecell,
		autolink, codespan, double_emphasis, emphasis, image, linebreak, link, raw_html,
		triple_emphasis, strikethrough, superscript,
		entity, normal_text, doc_header, doc_footer,
		nullptr, nullptr, nullptr, /* footnotes are not traced */
	};
	return cb;
}

/* Renders doc with the given table (all slots by default) and returns the
 * trace.  Also checks the pool invariant: both pools are empty afterwards. */
inline std::string render(std::string_view doc, unsigned extensions = 0,
                          const ql_callbacks *table = nullptr, size_t max_nesting = 16,
                          options o = options())
{
	// Both cb and the by-value o are locals that outlive md, so the pointers given to the parser
	// stay valid through rendering and ql_markdown_free.
	ql_callbacks cb = table ? *table : callbacks();
	ql_markdown *md = ql_markdown_new(extensions, max_nesting, &cb, &o);
	buf *ob = bufnew(64);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
	// The marker goes into the trace instead of an assertion, so any comparison with an expected
	// trace fails on it. The pools belong to md and must be read before it is freed.
	if (md->work_bufs[WORK_BLOCK].size || md->work_bufs[WORK_SPAN].size)
		out += "[pools not empty]";
	bufrelease(ob);
	ql_markdown_free(md);
	return out;
}

} // namespace trace

#endif
