/* The HTML renderer: the block and span callbacks that turn the structure
 * reported by the parser into HTML, the table-of-contents renderer that
 * lists the headers as nested links, and the tag-name test shared with the
 * typographic filter.  Source text is escaped here; content that the parser
 * rendered through these same callbacks is copied unchanged. */
#include "html.h"

#include <string_view>

#include "autolink.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

/* White space of the POSIX locale: space, tab, line feed, vertical tab,
 * form feed and carriage return. */
constexpr bool is_space(uint8_t c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

/* Appends a string literal without measuring it at run time. */
template <size_t N>
void put(struct buf *ob, const char (&literal)[N])
{
	bufput(ob, literal, N - 1);
}

void put_text(struct buf *ob, const struct buf *text)
{
	if (text)
		bufput(ob, text->data, text->size);
}

bool has_text(const struct buf *text)
{
	return text && text->size > 0;
}

const html_render_options *options_of(void *opaque)
{
	return static_cast<const html_render_options *>(opaque);
}

bool xhtml(void *opaque)
{
	return options_of(opaque)->flags & HTML_FLAG_XHTML;
}

/* Blocks after the first one of a buffer are set off by a line feed, so
 * neither a document nor a container's content starts with a blank line. */
void separate(struct buf *ob)
{
	if (ob->size)
		bufputc(ob, '\n');
}

/* The line break that both rndr_linebreak and hard-wrapped paragraphs
 * write, without its line feed. */
std::string_view break_tag(void *opaque)
{
	return xhtml(opaque) ? std::string_view("<br/>") : std::string_view("<br>");
}

/* ---- block callbacks ---- */

/* The words of the language string, white-space separated and each without
 * a leading ".", become the space-separated class list. */
void put_code_classes(struct buf *ob, const struct buf *lang)
{
	size_t i = 0;
	bool first = true;
	while (i < lang->size) {
		while (i < lang->size && is_space(lang->data[i]))
			i++;
		if (i >= lang->size)
			break;
		size_t word = i;
		while (i < lang->size && !is_space(lang->data[i]))
			i++;
		if (lang->data[word] == '.')
			word++;
		if (!first)
			bufputc(ob, ' ');
		velmora_escape_html(ob, lang->data + word, i - word);
		first = false;
	}
}

void rndr_blockcode(struct buf *ob, const struct buf *text, const struct buf *lang, void *)
{
	separate(ob);
	if (has_text(lang)) {
		put(ob, "<pre><code class=\"");
		put_code_classes(ob, lang);
		put(ob, "\">");
	} else {
		put(ob, "<pre><code>");
	}
	if (text)
		velmora_escape_html(ob, text->data, text->size);
	put(ob, "</code></pre>\n");
}

void rndr_blockquote(struct buf *ob, const struct buf *text, void *)
{
	separate(ob);
	put(ob, "<blockquote>\n");
	put_text(ob, text);
	put(ob, "</blockquote>\n");
}

void rndr_raw_block(struct buf *ob, const struct buf *text, void *)
{
	if (!has_text(text))
		return;
	size_t end = text->size;
	while (end > 0 && text->data[end - 1] == '\n')
		end--;
	size_t start = 0;
	while (start < end && text->data[start] == '\n')
		start++;
	if (start >= end)
		return;
	separate(ob);
	bufput(ob, text->data + start, end - start);
	bufputc(ob, '\n');
}

void rndr_header(struct buf *ob, const struct buf *text, int level, void *opaque)
{
	html_render_options *options = static_cast<html_render_options *>(opaque);
	separate(ob);
	if (options->flags & HTML_FLAG_TOC)
		bufprintf(ob, "<h%d id=\"toc_%d\">", level, options->toc_anchor_count++);
	else
		bufprintf(ob, "<h%d>", level);
	put_text(ob, text);
	bufprintf(ob, "</h%d>\n", level);
}

void rndr_hrule(struct buf *ob, void *opaque)
{
	separate(ob);
	if (xhtml(opaque))
		put(ob, "<hr/>\n");
	else
		put(ob, "<hr>\n");
}

void rndr_list(struct buf *ob, const struct buf *text, int flags, void *)
{
	bool ordered = flags & LIST_FLAG_ORDERED;
	separate(ob);
	if (ordered)
		put(ob, "<ol>\n");
	else
		put(ob, "<ul>\n");
	put_text(ob, text);
	if (ordered)
		put(ob, "</ol>\n");
	else
		put(ob, "</ul>\n");
}

void rndr_listitem(struct buf *ob, const struct buf *text, int, void *)
{
	put(ob, "<li>");
	if (text) {
		size_t size = text->size;
		while (size > 0 && text->data[size - 1] == '\n')
			size--;
		bufput(ob, text->data, size);
	}
	put(ob, "</li>\n");
}

/* Under hard wrap every line feed inside the paragraph becomes a break, but
 * one that ends a break written by rndr_linebreak is already one: turning it
 * into another would double every explicit break. */
void put_hard_wrapped(struct buf *ob, const uint8_t *data, size_t size, void *opaque)
{
	const std::string_view tag = break_tag(opaque);
	size_t i = 0;
	while (i < size) {
		size_t line = i;
		while (i < size && data[i] != '\n')
			i++;
		bufput(ob, data + line, i - line);
		if (i >= size || i + 1 == size)
			break;
		std::string_view before(reinterpret_cast<const char *>(data), i);
		if (before.size() >= tag.size() && before.substr(before.size() - tag.size()) == tag)
			bufputc(ob, '\n');
		else {
			bufput(ob, tag.data(), tag.size());
			bufputc(ob, '\n');
		}
		i++;
	}
}

void rndr_paragraph(struct buf *ob, const struct buf *text, void *opaque)
{
	separate(ob);
	if (!has_text(text))
		return;
	size_t start = 0;
	while (start < text->size && is_space(text->data[start]))
		start++;
	if (start == text->size)
		return;

	put(ob, "<p>");
	if (options_of(opaque)->flags & HTML_FLAG_HARD_WRAP)
		put_hard_wrapped(ob, text->data + start, text->size - start, opaque);
	else
		bufput(ob, text->data + start, text->size - start);
	put(ob, "</p>\n");
}

void rndr_table(struct buf *ob, const struct buf *header, const struct buf *body, void *)
{
	separate(ob);
	put(ob, "<table><thead>\n");
	put_text(ob, header);
	put(ob, "</thead><tbody>\n");
	put_text(ob, body);
	put(ob, "</tbody></table>\n");
}

void rndr_tablerow(struct buf *ob, const struct buf *text, void *)
{
	put(ob, "<tr>\n");
	put_text(ob, text);
	put(ob, "</tr>\n");
}

void rndr_tablecell(struct buf *ob, const struct buf *text, int flags, void *)
{
	bool header = flags & CELL_HEADER;
	if (header)
		put(ob, "<th");
	else
		put(ob, "<td");
	switch (flags & CELL_ALIGN_MASK) {
	case CELL_ALIGN_LEFT:
		put(ob, " align=\"left\">");
		break;
	case CELL_ALIGN_RIGHT:
		put(ob, " align=\"right\">");
		break;
	case CELL_ALIGN_CENTER:
		put(ob, " align=\"center\">");
		break;
	default:
		put(ob, ">");
		break;
	}
	put_text(ob, text);
	if (header)
		put(ob, "</th>\n");
	else
		put(ob, "</td>\n");
}

/* ---- the default table ---- */

constexpr ql_callbacks cb_default = {
	rndr_blockcode,
	rndr_blockquote,
	rndr_raw_block,
	rndr_header,
	rndr_hrule,
	rndr_list,
	rndr_listitem,
	rndr_paragraph,
	rndr_table,
	rndr_tablerow,
	rndr_tablecell,

	nullptr, /* autolink */
	nullptr, /* codespan */
	nullptr, /* double_emphasis */
	nullptr, /* emphasis */
	nullptr, /* image */
	nullptr, /* linebreak */
	nullptr, /* link */
	nullptr, /* raw_html */
	nullptr, /* triple_emphasis */
	nullptr, /* strikethrough */
	nullptr, /* superscript */

	nullptr, /* entity: references reach the output as written */
	nullptr, /* normal_text */

	nullptr, /* doc_header */
	nullptr, /* doc_footer */
};

} // namespace

void qlhtml_renderer(struct ql_callbacks *callbacks, struct html_render_options *options,
                     unsigned int render_flags)
{
	options->toc_anchor_count = 0;
	options->toc_level = 0;
	options->flags = render_flags;
	options->link_attr_hook = nullptr;

	*callbacks = cb_default;
	if (render_flags & HTML_FLAG_SKIP_IMAGES)
		callbacks->image = nullptr;
	if (render_flags & HTML_FLAG_SKIP_LINKS) {
		callbacks->link = nullptr;
		callbacks->autolink = nullptr;
	}
	if (render_flags & HTML_FLAG_SKIP_HTML)
		callbacks->raw_block = nullptr;
}

void qlhtml_toc_renderer(struct ql_callbacks *callbacks, struct html_render_options *options)
{
	qlhtml_renderer(callbacks, options, HTML_FLAG_TOC);
}

int qlhtml_is_tag(const uint8_t *tag_data, size_t tag_size, const char *tagname)
{
	if (tag_size < 3 || tag_data[0] != '<')
		return HTML_TAG_NONE;

	size_t i = 1;
	bool closing = false;
	if (tag_data[i] == '/') {
		closing = true;
		i++;
	}
	for (; *tagname && i < tag_size; ++tagname, ++i)
		if (tag_data[i] != static_cast<uint8_t>(*tagname))
			return HTML_TAG_NONE;
	if (i == tag_size)
		return HTML_TAG_NONE;
	if (is_space(tag_data[i]) || tag_data[i] == '>')
		return closing ? HTML_TAG_CLOSE : HTML_TAG_OPEN;
	return HTML_TAG_NONE;
}
