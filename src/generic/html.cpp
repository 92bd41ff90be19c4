/* The HTML renderer: the block and span callbacks that turn the structure
 * reported by the parser into HTML, the table-of-contents renderer that
 * lists the headers as nested links, and the tag-name test shared with the
 * typographic filter.  Source text is escaped here; content that the parser
 * rendered through these same callbacks is copied unchanged. */
#include "html.h"
#include "html_internal.h"
#include "address_policy.h"
#include "html_ids.h"

#include <cstring>
#include <string_view>

#include "ascii.h"
#include "autolink.h"
#include "buffer_append.h"
#include "html_escape.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

using ascii::is_space;

/* Appends a string literal without measuring it at run time. */
template <size_t N>
void put(struct buf *ob, const char (&literal)[N])
{
	append(ob, literal, N - 1);
}

void put_text(struct buf *ob, const struct buf *text)
{
	if (text)
		append(ob, text->data, text->size);
}

/* A short tag with numbers in it, put together here and appended as
 * bufprintf would append it, formatting "%d" the same way. */
class tag_text {
public:
	template <size_t N>
	tag_text &operator<<(const char (&literal)[N])
	{
		std::memcpy(text_ + size_, literal, N - 1);
		size_ += N - 1;
		return *this;
	}

	tag_text &operator<<(int value)
	{
		unsigned magnitude = static_cast<unsigned>(value);
		if (value < 0) {
			text_[size_++] = '-';
			magnitude = 0u - magnitude;
		}
		char digits[10];
		size_t count = 0;
		do {
			digits[count++] = static_cast<char>('0' + magnitude % 10);
			magnitude /= 10;
		} while (magnitude);
		while (count)
			text_[size_++] = digits[--count];
		return *this;
	}

	/* The growth requests of bufprintf: room for the formatter's NUL, which
	 * is written too and stays outside the content; nothing for a buffer
	 * that cannot grow. */
	void put_to(struct buf *ob) const
	{
		if (!ob || !ob->unit)
			return;
		if (ob->size >= ob->capacity)
			bufgrow(ob, ob->size + 1);
		if (size_ >= ob->capacity - ob->size && bufgrow(ob, ob->size + size_ + 1) < 0) {
			buf_note_dropped_append(ob, size_);
			return;
		}
		std::memcpy(ob->data + ob->size, text_, size_);
		ob->data[ob->size + size_] = 0;
		ob->size += size_;
	}

private:
	char text_[64];
	size_t size_ = 0;
};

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

bool escapes_html(void *opaque)
{
	return options_of(opaque)->flags & HTML_FLAG_ESCAPE_HTML;
}

/* Blocks after the first one of a buffer are set off by a line feed, so
 * neither a document nor a container's content starts with a blank line. */
void separate(struct buf *ob)
{
	if (ob->size)
		put(ob, "\n");
}

/* The line break that rndr_linebreak writes and hard-wrapped paragraphs
 * write for their line feeds. */
std::string_view line_break(void *opaque)
{
	return xhtml(opaque) ? std::string_view("<br/>\n") : std::string_view("<br>\n");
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
		escape_html_inline(ob, text->data, text->size, 1);
	put(ob, "</code></pre>\n");
}

void rndr_blockquote(struct buf *ob, const struct buf *text, void *)
{
	separate(ob);
	put(ob, "<blockquote>\n");
	put_text(ob, text);
	put(ob, "</blockquote>\n");
}

void rndr_raw_block(struct buf *ob, const struct buf *text, void *opaque)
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
	if (escapes_html(opaque)) {
		put(ob, "<p>");
		escape_html_inline(ob, text->data + start, end - start, 1);
		put(ob, "</p>\n");
		return;
	}
	append(ob, text->data + start, end - start);
	bufputc(ob, '\n');
}

void rndr_header(struct buf *ob, const struct buf *text, int level, void *opaque)
{
	html_render_options *options = static_cast<html_render_options *>(opaque);
	separate(ob);
	if (options->header_ids) {
		(tag_text() << "<h" << level << " id=\"").put_to(ob);
		put_header_id(ob, options->header_ids, options->toc_anchor_count++, text);
		put(ob, "\">");
	} else if (options->flags & HTML_FLAG_TOC) {
		(tag_text() << "<h" << level << " id=\"toc_" << options->toc_anchor_count++ << "\">").put_to(ob);
	} else {
		(tag_text() << "<h" << level << ">").put_to(ob);
	}
	put_text(ob, text);
	(tag_text() << "</h" << level << ">\n").put_to(ob);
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

/* The disabled checkbox of a task item, with the space after it. */
void put_task_box(struct buf *ob, int flags, void *opaque)
{
	const bool checked = flags & LIST_FLAG_CHECKED;
	if (xhtml(opaque)) {
		put(ob, "<input type=\"checkbox\" disabled=\"disabled\"");
		if (checked)
			put(ob, " checked=\"checked\"");
		put(ob, "/> ");
	} else {
		put(ob, "<input type=\"checkbox\" disabled");
		if (checked)
			put(ob, " checked");
		put(ob, "> ");
	}
}

/* A task item: the box after "<li>", or in a loose item after its first
 * "<p>". */
void put_task_item_text(struct buf *ob, const struct buf *text, size_t size, int flags, void *opaque)
{
	constexpr std::string_view PARAGRAPH = "<p>";
	size_t from = 0;
	if (size >= PARAGRAPH.size() && std::memcmp(text->data, PARAGRAPH.data(), PARAGRAPH.size()) == 0)
		from = PARAGRAPH.size();
	append(ob, text->data, from);
	put_task_box(ob, flags, opaque);
	append(ob, text->data + from, size - from);
}

void rndr_listitem(struct buf *ob, const struct buf *text, int flags, void *opaque)
{
	put(ob, "<li>");
	if (text) {
		size_t size = text->size;
		while (size > 0 && text->data[size - 1] == '\n')
			size--;
		if (flags & LIST_FLAG_TASK)
			put_task_item_text(ob, text, size, flags, opaque);
		else
			append(ob, text->data, size);
	}
	put(ob, "</li>\n");
}

/* Whether a tag is still open after the line: its last "<" has no ">"
 * after it.  A line with neither keeps the state of the line before. */
bool ends_inside_tag(std::string_view line, bool inside)
{
	size_t open = line.rfind('<');
	size_t close = line.rfind('>');
	if (open == std::string_view::npos && close == std::string_view::npos)
		return inside;
	return open != std::string_view::npos && (close == std::string_view::npos || open > close);
}

/* Under hard wrap every line feed inside the paragraph becomes a break, but
 * one that ends a break written by rndr_linebreak is already one: turning it
 * into another would double every explicit break, and one inside a tag (a
 * link title or an image's alt text) stays a line feed, since a break there
 * would be markup inside an attribute value.  A line feed that ends the text
 * is dropped. */
void put_hard_wrapped(struct buf *ob, std::string_view text, void *opaque)
{
	const std::string_view wrap = line_break(opaque);
	const std::string_view tag = wrap.substr(0, wrap.size() - 1);
	bool inside_tag = false;
	size_t i = 0;
	while (i < text.size()) {
		size_t eol = text.find('\n', i);
		if (eol == std::string_view::npos)
			eol = text.size();
		bufput(ob, text.data() + i, eol - i);
		if (eol + 1 >= text.size())
			break;
		inside_tag = ends_inside_tag(text.substr(i, eol - i), inside_tag);
		std::string_view before = text.substr(0, eol);
		if (inside_tag || (before.size() >= tag.size() && before.substr(before.size() - tag.size()) == tag))
			bufputc(ob, '\n');
		else
			bufput(ob, wrap.data(), wrap.size());
		i = eol + 1;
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

	const std::string_view rest(reinterpret_cast<const char *>(text->data) + start, text->size - start);
	put(ob, "<p>");
	if (options_of(opaque)->flags & HTML_FLAG_HARD_WRAP)
		put_hard_wrapped(ob, rest, opaque);
	else
		append(ob, rest.data(), rest.size());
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

/* ---- span callbacks ---- */

int rndr_codespan(struct buf *ob, const struct buf *text, void *)
{
	put(ob, "<code>");
	if (text)
		escape_html_inline(ob, text->data, text->size, 1);
	put(ob, "</code>");
	return 1;
}

/* The wrappers refuse empty content, which leaves the delimiters as text. */
template <size_t OPEN, size_t CLOSE>
int wrap(struct buf *ob, const struct buf *text, const char (&open)[OPEN], const char (&close)[CLOSE])
{
	if (!has_text(text))
		return 0;
	put(ob, open);
	put_text(ob, text);
	put(ob, close);
	return 1;
}

int rndr_double_emphasis(struct buf *ob, const struct buf *text, void *)
{
	return wrap(ob, text, "<strong>", "</strong>");
}

int rndr_emphasis(struct buf *ob, const struct buf *text, void *)
{
	return wrap(ob, text, "<em>", "</em>");
}

int rndr_triple_emphasis(struct buf *ob, const struct buf *text, void *)
{
	return wrap(ob, text, "<strong><em>", "</em></strong>");
}

int rndr_strikethrough(struct buf *ob, const struct buf *text, void *)
{
	return wrap(ob, text, "<del>", "</del>");
}

int rndr_superscript(struct buf *ob, const struct buf *text, void *)
{
	return wrap(ob, text, "<sup>", "</sup>");
}

int rndr_linebreak(struct buf *ob, void *opaque)
{
	const std::string_view wrap = line_break(opaque);
	bufput(ob, wrap.data(), wrap.size());
	return 1;
}

void rndr_normal_text(struct buf *ob, const struct buf *text, void *)
{
	if (text)
		escape_html_inline(ob, text->data, text->size, 1);
}

/* The title attribute of a link or image, after its address, when it has
 * one. */
void put_title(struct buf *ob, const struct buf *title)
{
	if (!has_text(title))
		return;
	put(ob, "\" title=\"");
	velmora_escape_html(ob, title->data, title->size);
}

/* Ends the start tag of a link, after the rel attribute asked for,
 * letting the embedder's hook add attributes after the last one. */
void close_link_start_tag(struct buf *ob, const struct buf *link, void *opaque)
{
	const html_render_options *options = options_of(opaque);
	if (options->link_rel_size) {
		put(ob, "\" rel=\"");
		velmora_escape_html(ob, options->link_rel, options->link_rel_size);
	}
	if (options->link_attr_hook) {
		bufputc(ob, '"');
		options->link_attr_hook(ob, link, opaque);
		bufputc(ob, '>');
	} else {
		put(ob, "\">");
	}
}

/* The address tests of address_policy.h under the render's flags. */
bool refused_by_url_policy(const struct buf *link, void *opaque)
{
	return address_policy::refused_by_url_policy(link, options_of(opaque)->flags);
}

bool refused_as_unsafe(const struct buf *link, void *opaque)
{
	return address_policy::refused(link, options_of(opaque)->flags);
}

bool autolink_refused(const struct buf *link, int type, void *opaque)
{
	if (!has_text(link))
		return true;
	/* E-mail addresses carry no scheme of their own to test. */
	return type != AUTOLINK_EMAIL && refused_as_unsafe(link, opaque);
}

using address_policy::MAILTO;

/* The visible text of an autolink; that of a mail link is the bare
 * address. */
void put_autolink_text(struct buf *ob, const struct buf *link)
{
	std::string_view address(reinterpret_cast<const char *>(link->data), link->size);
	if (address.substr(0, MAILTO.size()) == MAILTO)
		velmora_escape_html(ob, link->data + MAILTO.size(), link->size - MAILTO.size());
	else
		velmora_escape_html(ob, link->data, link->size);
}

int rndr_autolink(struct buf *ob, const struct buf *link, int type, void *opaque)
{
	if (autolink_refused(link, type, opaque))
		return 0;

	put(ob, "<a href=\"");
	if (type == AUTOLINK_EMAIL)
		append(ob, MAILTO.data(), MAILTO.size());
	velmora_escape_href(ob, link->data, link->size);
	close_link_start_tag(ob, link, opaque);
	put_autolink_text(ob, link);
	put(ob, "</a>");
	return 1;
}

bool link_refused(const struct buf *link, void *opaque)
{
	return link && refused_as_unsafe(link, opaque);
}

int rndr_link(struct buf *ob, const struct buf *link, const struct buf *title, const struct buf *content,
              void *opaque)
{
	if (link_refused(link, opaque))
		return 0;

	put(ob, "<a href=\"");
	if (has_text(link))
		velmora_escape_href(ob, link->data, link->size);
	put_title(ob, title);
	close_link_start_tag(ob, link, opaque);
	put_text(ob, content);
	put(ob, "</a>");
	return 1;
}

/* An image is not a link to follow, so the scheme test of the safe-link
 * flag and the attribute hook leave it alone; its address is fetched,
 * though, so the untrusted-text policy applies. */
bool image_refused(const struct buf *link, void *opaque)
{
	return !has_text(link) || refused_by_url_policy(link, opaque);
}

int rndr_image(struct buf *ob, const struct buf *link, const struct buf *title, const struct buf *alt,
               void *opaque)
{
	if (image_refused(link, opaque))
		return 0;
	put(ob, "<img src=\"");
	velmora_escape_href(ob, link->data, link->size);
	put(ob, "\" alt=\"");
	if (has_text(alt))
		velmora_escape_html(ob, alt->data, alt->size);
	put_title(ob, title);
	if (xhtml(opaque))
		put(ob, "\"/>");
	else
		put(ob, "\">");
	return 1;
}

/* Skipped tags are consumed without output; only the tags go, the text
 * between them stays.  Escaped ones show as typed. */
int rndr_raw_html(struct buf *ob, const struct buf *text, void *opaque)
{
	const unsigned int flags = options_of(opaque)->flags;
	const auto is = [text](const char *name) {
		return text && qlhtml_is_tag(text->data, text->size, name) != HTML_TAG_NONE;
	};

	if (flags & HTML_FLAG_ESCAPE_HTML) {
		if (text)
			escape_html_inline(ob, text->data, text->size, 1);
		return 1;
	}
	if (flags & HTML_FLAG_SKIP_HTML)
		return 1;
	if ((flags & HTML_FLAG_SKIP_STYLE) && is("style"))
		return 1;
	if ((flags & HTML_FLAG_SKIP_LINKS) && is("a"))
		return 1;
	if ((flags & HTML_FLAG_SKIP_IMAGES) && is("img"))
		return 1;
	put_text(ob, text);
	return 1;
}

/* ---- footnotes ---- */

/* The id of note number's reference ("fnref-") or of the note ("fn-"),
 * after the prefix of the header ids. */
void put_note_id(struct buf *ob, const char *kind, unsigned int number, void *opaque)
{
	put_id_prefix(ob, options_of(opaque)->header_ids);
	bufputs(ob, kind);
	(tag_text() << static_cast<int>(number)).put_to(ob);
}

int rndr_footnote_ref(struct buf *ob, unsigned int number, int first, void *opaque)
{
	put(ob, "<sup class=\"footnote-ref\"><a href=\"#");
	put_note_id(ob, "fn-", number, opaque);
	if (first) {
		put(ob, "\" id=\"");
		put_note_id(ob, "fnref-", number, opaque);
	}
	(tag_text() << "\">" << static_cast<int>(number) << "</a></sup>").put_to(ob);
	return 1;
}

/* A note: its blocks, with the link back to its first reference at the
 * end of its last paragraph, or after its blocks. */
void rndr_footnote_def(struct buf *ob, const struct buf *text, unsigned int number, void *opaque)
{
	put(ob, "<li id=\"");
	put_note_id(ob, "fn-", number, opaque);
	put(ob, "\">\n");
	size_t size = text ? text->size : 0;
	while (size > 0 && text->data[size - 1] == '\n')
		size--;
	constexpr std::string_view PARAGRAPH_END = "</p>";
	const bool in_paragraph =
		size >= PARAGRAPH_END.size() &&
		std::memcmp(text->data + size - PARAGRAPH_END.size(), PARAGRAPH_END.data(), PARAGRAPH_END.size()) == 0;
	const size_t before = in_paragraph ? size - PARAGRAPH_END.size() : size;
	if (before)
		append(ob, text->data, before);
	put(ob, in_paragraph ? " " : "\n");
	put(ob, "<a href=\"#");
	put_note_id(ob, "fnref-", number, opaque);
	put(ob, "\" class=\"footnote-backref\">&#8617;</a>");
	if (in_paragraph)
		put(ob, "</p>");
	put(ob, "\n</li>\n");
}

void rndr_footnotes(struct buf *ob, const struct buf *text, void *)
{
	separate(ob);
	put(ob, "<section class=\"footnotes\">\n<ol>\n");
	put_text(ob, text);
	put(ob, "</ol>\n</section>\n");
}

/* ---- the default table ---- */

/* The span slots both renderers share: a header's text in the contents
 * list is rendered as it is in the document. */
constexpr ql_callbacks document_spans()
{
	ql_callbacks cb{};
	cb.codespan = rndr_codespan;
	cb.double_emphasis = rndr_double_emphasis;
	cb.emphasis = rndr_emphasis;
	cb.raw_html = rndr_raw_html;
	cb.triple_emphasis = rndr_triple_emphasis;
	cb.strikethrough = rndr_strikethrough;
	cb.superscript = rndr_superscript;
	cb.normal_text = rndr_normal_text;
	/* entity stays empty: references reach the output as written */
	return cb;
}

/* Each slot named, so that two callbacks of one type cannot trade places
 * unseen; the slots not named stay empty. */
constexpr ql_callbacks make_cb_default()
{
	ql_callbacks cb = document_spans();
	cb.blockcode = rndr_blockcode;
	cb.blockquote = rndr_blockquote;
	cb.raw_block = rndr_raw_block;
	cb.header = rndr_header;
	cb.hrule = rndr_hrule;
	cb.list = rndr_list;
	cb.listitem = rndr_listitem;
	cb.paragraph = rndr_paragraph;
	cb.table = rndr_table;
	cb.tablerow = rndr_tablerow;
	cb.tablecell = rndr_tablecell;
	cb.autolink = rndr_autolink;
	cb.image = rndr_image;
	cb.linebreak = rndr_linebreak;
	cb.link = rndr_link;
	cb.footnote_ref = rndr_footnote_ref;
	cb.footnote_def = rndr_footnote_def;
	cb.footnotes = rndr_footnotes;
	return cb;
}

constexpr ql_callbacks cb_default = make_cb_default();

/* ---- table of contents ---- */

/* Where the contents list goes: the document's output once toc_begin has
 * seen it, so that a header inside a quote or list item is listed in place
 * instead of in the container's scratch buffer, which the contents
 * renderer leaves unused.  Without toc_begin, the buffer given. */
struct buf *toc_target(struct buf *ob, const html_render_options *options)
{
	return options->toc_output ? options->toc_output : ob;
}

void toc_begin(struct buf *ob, void *opaque)
{
	static_cast<html_render_options *>(opaque)->toc_output = ob;
}

/* Each level of depth is one list with one open item; a skipped level gets
 * a list of its own with an empty item. */
void toc_header(struct buf *ob, const struct buf *text, int level, void *opaque)
{
	html_render_options *options = static_cast<html_render_options *>(opaque);
	struct buf *out = toc_target(ob, options);

	if (level > options->toc_level) {
		while (level > options->toc_level) {
			put(out, "<ul>\n<li>\n");
			options->toc_level++;
		}
	} else if (level < options->toc_level) {
		put(out, "</li>\n");
		while (level < options->toc_level) {
			put(out, "</ul>\n</li>\n");
			options->toc_level--;
		}
		put(out, "<li>\n");
	} else {
		put(out, "</li>\n<li>\n");
	}

	if (options->header_ids) {
		put(out, "<a href=\"#");
		put_header_id(out, options->header_ids, options->toc_anchor_count++, text);
		put(out, "\">");
	} else {
		(tag_text() << "<a href=\"#toc_" << options->toc_anchor_count++ << "\">").put_to(out);
	}
	put_text(out, text);
	put(out, "</a>\n");
}

void toc_finalize(struct buf *ob, void *opaque)
{
	html_render_options *options = static_cast<html_render_options *>(opaque);
	struct buf *out = toc_target(ob, options);
	while (options->toc_level > 0) {
		put(out, "</li>\n</ul>\n");
		options->toc_level--;
	}
	options->toc_output = nullptr;
}

/* A raw HTML block is recognised, as the HTML renderer recognises it, so
 * that header-like lines inside it are no headers here either; it lists
 * nothing. */
void toc_raw_block(struct buf *, const struct buf *, void *)
{
}

/* An entry shows its header's text as the document does, but it is a link
 * itself: a link inside it is reduced to its content, an autolink to its
 * visible text and an image to its alt text.  Each is refused exactly when
 * the document refuses it, so that its source shows as the same text. */
int toc_link(struct buf *ob, const struct buf *link, const struct buf *, const struct buf *content, void *opaque)
{
	if (link_refused(link, opaque))
		return 0;
	put_text(ob, content);
	return 1;
}

int toc_autolink(struct buf *ob, const struct buf *link, int type, void *opaque)
{
	if (autolink_refused(link, type, opaque))
		return 0;
	put_autolink_text(ob, link);
	return 1;
}

int toc_image(struct buf *ob, const struct buf *link, const struct buf *, const struct buf *alt, void *opaque)
{
	if (image_refused(link, opaque))
		return 0;
	if (alt)
		velmora_escape_html(ob, alt->data, alt->size);
	return 1;
}

int toc_footnote_ref(struct buf *, unsigned int, int, void *)
{
	return 1;
}

void toc_footnote_def(struct buf *, const struct buf *, unsigned int, void *) {}

void toc_footnotes(struct buf *, const struct buf *, void *) {}

/* Only headers produce entries.  Their text is rendered by the document's
 * own span callbacks, escaped as it is there, and raw HTML in it is kept
 * or dropped by the same flags. */
constexpr ql_callbacks make_toc_default()
{
	ql_callbacks cb = document_spans();
	cb.raw_block = toc_raw_block;
	cb.header = toc_header;
	cb.autolink = toc_autolink;
	cb.image = toc_image;
	/* linebreak stays empty: a header is a single line */
	cb.link = toc_link;
	cb.doc_header = toc_begin;
	cb.doc_footer = toc_finalize;
	/* Notes are parsed as the document parses them, so that headers in
	 * them are listed too; a reference shows nothing in an entry. */
	cb.footnote_ref = toc_footnote_ref;
	cb.footnote_def = toc_footnote_def;
	cb.footnotes = toc_footnotes;
	return cb;
}

constexpr ql_callbacks toc_default = make_toc_default();

/* The slots that the skip flags empty, in either renderer: what is not
 * rendered is not parsed as that construct at all.  Raw HTML blocks that
 * are escaped are rendered, as text. */
void empty_skipped_slots(ql_callbacks *callbacks, unsigned int render_flags)
{
	if (render_flags & HTML_FLAG_SKIP_IMAGES)
		callbacks->image = nullptr;
	if (render_flags & HTML_FLAG_SKIP_LINKS) {
		callbacks->link = nullptr;
		callbacks->autolink = nullptr;
	}
	if ((render_flags & HTML_FLAG_SKIP_HTML) && !(render_flags & HTML_FLAG_ESCAPE_HTML))
		callbacks->raw_block = nullptr;
}

void init_options(html_render_options *options, unsigned int flags)
{
	options->toc_anchor_count = 0;
	options->toc_level = 0;
	options->flags = flags;
	options->link_attr_hook = nullptr;
	options->toc_output = nullptr;
	options->header_ids = nullptr;
	options->link_rel = nullptr;
	options->link_rel_size = 0;
}

/* The link callbacks that refuse by the address alone: the contents
 * renderer's always, the document's while no hook may look at the link.
 * The callback is tested first: only with one of these is opaque an
 * options record. */
bool refuses_by_address_alone(const ql_callbacks *cb, void *opaque)
{
	return cb->link == toc_link || (cb->link == rndr_link && !options_of(opaque)->link_attr_hook);
}

bool safe_link_flags(void *opaque)
{
	return options_of(opaque)->flags & (HTML_FLAG_SAFE_LINKS | HTML_FLAG_SAFE_URLS);
}

} // namespace

int qlhtml__refuses_by_address(const struct ql_callbacks *cb, void *opaque)
{
	return refuses_by_address_alone(cb, opaque) && safe_link_flags(opaque);
}

int qlhtml__refuses_links_by_address(const struct ql_callbacks *cb, void *opaque)
{
	return (cb->link == toc_link || cb->link == rndr_link) && safe_link_flags(opaque);
}

int qlhtml__refuses_link(const struct buf *link, void *opaque)
{
	return refused_as_unsafe(link, opaque);
}

int qlhtml__refuses_images_by_address(const struct ql_callbacks *cb, void *opaque)
{
	return (cb->image == rndr_image || cb->image == toc_image) && (options_of(opaque)->flags & HTML_FLAG_SAFE_URLS);
}

int qlhtml__refuses_image(const struct buf *link, void *opaque)
{
	return image_refused(link, opaque);
}

int qlhtml__judges_addresses_itself(const struct ql_callbacks *cb, int is_image)
{
	if (is_image)
		return cb->image == rndr_image || cb->image == toc_image;
	return cb->link == rndr_link || cb->link == toc_link;
}

int qlhtml__joins_text(const struct ql_callbacks *cb)
{
	return cb->normal_text == rndr_normal_text;
}

void put_header_anchor(struct buf *ob, const struct html_render_options *options, int index,
                       const struct buf *text)
{
	if (options->header_ids)
		put_header_id(ob, options->header_ids, index, text);
	else
		(tag_text() << "toc_" << index).put_to(ob);
}

void qlhtml_renderer(struct ql_callbacks *callbacks, struct html_render_options *options,
                     unsigned int render_flags)
{
	init_options(options, render_flags);
	*callbacks = cb_default;
	empty_skipped_slots(callbacks, render_flags);
}

void qlhtml_toc_renderer_for(struct ql_callbacks *callbacks, struct html_render_options *options,
                             unsigned int render_flags)
{
	init_options(options, render_flags | HTML_FLAG_TOC);
	*callbacks = toc_default;
	empty_skipped_slots(callbacks, render_flags);
}

void qlhtml_toc_renderer(struct ql_callbacks *callbacks, struct html_render_options *options)
{
	qlhtml_toc_renderer_for(callbacks, options, 0);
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
