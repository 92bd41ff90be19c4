/* One conversion as quillet::html and the quillet program make it: the
 * option table, the render of the document, the headers that render keeps,
 * and the contents list made of them, so that each entry shows its header
 * as the document does. */
#include "conversion.h"

#include <algorithm>
#include <utility>

#include "ascii.h"
#include "buffer_append.h"
#include "html.h"
#include "html_ids.h"
#include "html_smartypants.h"
#include "markdown.h"

const html_option html_options[] = {
	{"-nointraemphasis", option_kind::extension, EXT_NO_INTRA_EMPHASIS, nullptr, "no emphasis closed inside a word"},
	{"-tables", option_kind::extension, EXT_TABLES, nullptr, "pipe tables"},
	{"-fencedcode", option_kind::extension, EXT_FENCED_CODE, nullptr, "code blocks between fence lines"},
	{"-autolink", option_kind::extension, EXT_AUTOLINK, nullptr, "bare URLs, e-mail and www. addresses become links"},
	{"-strikethrough", option_kind::extension, EXT_STRIKETHROUGH, nullptr, "~~text~~ is struck through"},
	{"-laxhtmlblocks", option_kind::extension, EXT_LAX_HTML_BLOCKS, nullptr, "relaxed raw HTML blocks"},
	{"-spaceheaders", option_kind::extension, EXT_SPACE_HEADERS, nullptr, "a header needs a space after its #"},
	{"-superscript", option_kind::extension, EXT_SUPERSCRIPT, nullptr, "^ raises the word or group after it"},
	{"-smartypants", option_kind::smartypants, 0, nullptr, "typographic quotes, dashes and symbols"},
	{"-xhtml", option_kind::render_flag, HTML_FLAG_XHTML, nullptr, "XHTML-style void elements"},
	{"-laxstarts", option_kind::extension, EXT_LAX_STARTS, nullptr,
	 "fenced code, lists and quotes may begin right under a paragraph"},
	{"-fenceinfo", option_kind::extension, EXT_FENCE_INFO, nullptr,
	 "a fence's language is its first word, whatever follows"},
	{"-tasklists", option_kind::extension, EXT_TASK_LISTS, nullptr, "[ ] or [x] opening a list item is a checkbox"},
	{"-footnotes", option_kind::extension, EXT_FOOTNOTES, nullptr,
	 "[^label] refers to a note \"[^label]: text\", listed at the end"},
	{"-frontmatter", option_kind::front_matter, EXT_FRONT_MATTER, "varName",
	 "a YAML block between --- lines at the start is not rendered"},
	{"-contentindent", option_kind::extension, EXT_CONTENT_INDENT, nullptr,
	 "a list marker indented to the item's content above nests under it"},
	{"-itemfences", option_kind::extension, EXT_ITEM_FENCES, nullptr,
	 "a fence indented to a list item's content is code of that item"},
	{"-backslashbreaks", option_kind::extension, EXT_BACKSLASH_BREAKS, nullptr,
	 "a backslash at the end of a line is a line break"},
	{"-htmlblankends", option_kind::extension, EXT_HTML_BLANK_ENDS, nullptr,
	 "raw HTML begun by a block tag (details, summary too) ends at a blank line"},
	{"-common", option_kind::extension, COMMON_EXTENSIONS, nullptr,
	 "the common dialect: -tables -fencedcode -autolink -strikethrough -nointraemphasis and the extensions above"},
	{"-hardwrap", option_kind::render_flag, HTML_FLAG_HARD_WRAP, nullptr, "a paragraph's line feeds are line breaks"},
	{"-skiphtml", option_kind::render_flag, HTML_FLAG_SKIP_HTML, nullptr, "raw HTML is dropped"},
	{"-skipstyle", option_kind::render_flag, HTML_FLAG_SKIP_STYLE, nullptr, "style tags are dropped"},
	{"-skipimages", option_kind::render_flag, HTML_FLAG_SKIP_IMAGES, nullptr, "no images, img tags dropped"},
	{"-skiplinks", option_kind::render_flag, HTML_FLAG_SKIP_LINKS, nullptr, "no links, a tags dropped"},
	{"-safelinks", option_kind::render_flag, HTML_FLAG_SAFE_LINKS, nullptr, "only links with a safe scheme"},
	{"-safe", option_kind::safe, HTML_FLAG_SKIP_HTML | HTML_FLAG_SAFE_URLS, nullptr,
	 "for untrusted text: no raw HTML, only safe addresses, prefixed ids"},
	{"-escapehtml", option_kind::render_flag, HTML_FLAG_ESCAPE_HTML, nullptr, "raw HTML is shown as typed"},
	{"-rel", option_kind::rel, 0, "value", "every link gets rel=\"value\", e.g. \"nofollow ugc\""},
	{"-toc", option_kind::toc, HTML_FLAG_TOC, "varName", "header anchors and a contents list"},
	{"-headers", option_kind::headers, 0, "varName", "each header's level, id and text, as a list of dicts"},
	{"-ids", option_kind::ids, 0, "style", "header ids: slug (from the header's text) or toc (toc_0, ...)"},
	{"-idprefix", option_kind::id_prefix, 0, "prefix", "prefix begins every header id"},
	{"-maxnesting", option_kind::max_nesting, 0, "N", "the nesting limit, 1 to 1000 (default 16)"},
	{"-codecommand", option_kind::command, HOOK_CODE, "command", "a Tcl command renders code blocks"},
	{"-linkcommand", option_kind::command, HOOK_LINK, "command", "a Tcl command rewrites link addresses"},
	{"-imagecommand", option_kind::command, HOOK_IMAGE, "command", "a Tcl command rewrites image sources"},
	{"--", option_kind::end, 0, nullptr, "ends the options"},
	{nullptr, option_kind::end, 0, nullptr, nullptr},
};

/* The styles -ids takes, by name. */
struct ids_style {
	std::string_view name;
	int style;
};

constexpr ids_style IDS_STYLES[] = {
	{"slug", HTML_IDS_SLUG},
	{"toc", HTML_IDS_NUMBERED},
};

bool apply_option(render_request *request, const html_option &option, std::string_view value)
{
	switch (option.kind) {
	case option_kind::extension:
		request->extensions |= option.value;
		break;
	case option_kind::render_flag:
		request->render_flags |= option.value;
		break;
	case option_kind::safe:
		request->render_flags |= option.value;
		request->safe = true;
		break;
	case option_kind::smartypants:
		request->smartypants = true;
		break;
	case option_kind::toc:
		request->render_flags |= option.value;
		request->toc = true;
		break;
	case option_kind::headers:
		request->headers = true;
		break;
	case option_kind::front_matter:
		request->extensions |= option.value;
		break;
	case option_kind::ids:
		for (const ids_style &style : IDS_STYLES) {
			if (value == style.name) {
				request->ids = style.style;
				return true;
			}
		}
		return false;
	case option_kind::id_prefix:
		request->id_prefix = value;
		request->id_prefix_given = true;
		break;
	case option_kind::rel:
		request->rel = value;
		break;
	case option_kind::max_nesting:
	case option_kind::command:
	case option_kind::end:
		break;
	}
	return true;
}

buf_ptr smartypants(const uint8_t *text, size_t size)
{
	buf_ptr b(bufnew(size ? size : 64));
	if (b)
		qlhtml_smartypants(b.get(), text, size);
	return b;
}

namespace {

struct parser_release {
	void operator()(ql_markdown *md) const { ql_markdown_free(md); }
};
using parser_ptr = std::unique_ptr<ql_markdown, parser_release>;

struct ids_release {
	void operator()(html_header_ids *ids) const { qlhtml_header_ids_free(ids); }
};
using ids_ptr = std::unique_ptr<html_header_ids, ids_release>;

/* Renders the document into a new buffer with a renderer's table and
 * record; null without memory. */
buf_ptr render_with(const uint8_t *text, size_t size, const render_request &request, const ql_callbacks &callbacks,
                    void *opaque)
{
	buf_ptr output(bufnew(size ? size : 64));
	parser_ptr md(ql_markdown_new(request.extensions, request.max_nesting, &callbacks, opaque));
	if (!output || !md)
		return nullptr;
	ql_markdown_render(output.get(), text, size, md.get());
	return output;
}

/* The rendered bytes, or their copy through the typographic pass if asked. */
buf_ptr finish(buf_ptr rendered, bool use_smartypants)
{
	if (!rendered || !use_smartypants)
		return rendered;
	return smartypants(rendered->data, rendered->size);
}

} // namespace

/* What the conversion keeps of the headers while the document renders:
 * the renderer's own header callback, which it calls first, and where the
 * headers go. */
struct header_keeper {
	void (*header)(buf *ob, const buf *text, int level, void *opaque);
	document_headers *headers;
};

namespace {

/* The header slot while headers are kept: the renderer writes the header,
 * then its level, id and HTML are kept as the document has them. */
void keep_header(buf *ob, const buf *text, int level, void *opaque)
{
	document_record *record = static_cast<document_record *>(opaque);
	const int index = record->options.toc_anchor_count;
	record->headers->header(ob, text, level, opaque);
	document_headers *headers = record->headers->headers;
	header_entry entry = {level, headers->ids->size, 0, headers->html->size, 0};
	if (has_header_anchor(&record->options))
		put_header_anchor(headers->ids.get(), &record->options, index, text);
	if (text)
		bufput(headers->html.get(), text->data, text->size);
	entry.id_size = headers->ids->size - entry.id_start;
	entry.html_size = headers->html->size - entry.html_start;
	bufput(headers->entries.get(), &entry, sizeof entry);
}

bool new_headers(document_headers *headers)
{
	headers->entries.reset(bufnew(16 * sizeof(header_entry)));
	headers->ids.reset(bufnew(256));
	headers->html.reset(bufnew(1024));
	return headers->entries && headers->ids && headers->html;
}

/* The document's HTML, with renderer or a plain HTML renderer; the
 * headers into keeper when it is given. */
buf_ptr render_document(const uint8_t *text, size_t size, const render_request &request,
                        document_renderer *renderer, html_header_ids *ids, header_keeper *keeper)
{
	document_renderer plain;
	document_record record;
	if (!renderer) {
		qlhtml_renderer(&plain.callbacks, &record.options, request.render_flags);
		plain.record = &record;
		renderer = &plain;
	}
	renderer->record->options.header_ids = ids;
	renderer->record->options.link_rel = reinterpret_cast<const uint8_t *>(request.rel.data());
	renderer->record->options.link_rel_size = request.rel.size();
	ql_callbacks callbacks = renderer->callbacks;
	if (keeper) {
		keeper->header = callbacks.header;
		callbacks.header = keep_header;
	}
	renderer->record->headers = keeper;
	return render_with(text, size, request, callbacks, renderer->record);
}

using ascii::is_alpha;
using ascii::is_space;
using ascii::to_lower;

/* Whether tag (from "<" to ">") opens or closes the element name, in any
 * letter case. */
bool is_element(std::string_view tag, std::string_view name)
{
	size_t i = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
	for (char c : name)
		if (i >= tag.size() || to_lower(static_cast<uint8_t>(tag[i++])) != c)
			return false;
	return i < tag.size() && (is_space(static_cast<uint8_t>(tag[i])) || tag[i] == '/' || tag[i] == '>');
}

/* The index of the ">" that ends the tag whose "<" is at start, a quoted
 * attribute value read whole; npos when none ends it. */
size_t tag_end(std::string_view html, size_t start)
{
	for (size_t i = start + 1; i < html.size(); ++i) {
		if (html[i] == '>')
			return i;
		if (html[i] != '=')
			continue;
		size_t value = i + 1;
		while (value < html.size() && is_space(static_cast<uint8_t>(html[value])))
			value++;
		if (value < html.size() && (html[value] == '"' || html[value] == '\'')) {
			i = html.find(html[value], value + 1);
			if (i == std::string_view::npos)
				return i;
		}
	}
	return std::string_view::npos;
}

/* The value of the attribute name in tag, as written; empty when it has
 * none. */
std::string_view attribute_value(std::string_view tag, std::string_view name)
{
	size_t i = 1;
	while (i < tag.size() && !is_space(static_cast<uint8_t>(tag[i])) && tag[i] != '>' && tag[i] != '/')
		i++;
	const auto stops_name = [](char c) { return is_space(static_cast<uint8_t>(c)) || c == '=' || c == '>' || c == '/'; };
	while (i < tag.size()) {
		while (i < tag.size() && (is_space(static_cast<uint8_t>(tag[i])) || tag[i] == '/'))
			i++;
		const size_t name_start = i;
		while (i < tag.size() && !stops_name(tag[i]))
			i++;
		const std::string_view attribute = tag.substr(name_start, i - name_start);
		if (attribute.empty())
			return {};
		std::string_view value;
		if (i < tag.size() && tag[i] == '=') {
			const bool quoted = ++i < tag.size() && (tag[i] == '"' || tag[i] == '\'');
			const char end = quoted ? tag[i] : 0;
			const size_t value_start = quoted ? ++i : i;
			while (i < tag.size() && (quoted ? tag[i] != end : !is_space(static_cast<uint8_t>(tag[i])) && tag[i] != '>'))
				i++;
			value = tag.substr(value_start, i - value_start);
			i += quoted;
		}
		if (attribute.size() == name.size() &&
		    std::equal(name.begin(), name.end(), attribute.begin(),
		               [](char a, char b) { return a == to_lower(static_cast<uint8_t>(b)); }))
			return value;
	}
	return {};
}

/* Appends a header's HTML with its links reduced to their content and its
 * images to their alt text: the entry of the contents list, which is a
 * link itself.  Each tag is read once, so the cost is linear. */
void put_entry_text(buf *ob, std::string_view html)
{
	size_t run = 0, i = 0;
	while ((i = html.find('<', i)) != std::string_view::npos) {
		if (i + 1 >= html.size() || !(is_alpha(static_cast<uint8_t>(html[i + 1])) || html[i + 1] == '/')) {
			i++;
			continue;
		}
		const size_t end = tag_end(html, i);
		if (end == std::string_view::npos)
			break;
		const std::string_view tag = html.substr(i, end + 1 - i);
		const bool link = is_element(tag, "a"), image = !link && is_element(tag, "img");
		if (link || image) {
			bufput(ob, html.data() + run, i - run);
			run = end + 1;
			if (image) {
				const std::string_view alt = attribute_value(tag, "alt");
				bufput(ob, alt.data(), alt.size());
			}
		}
		i = end + 1;
	}
	bufput(ob, html.data() + run, html.size() - run);
}

/* Calls put with a header's HTML as the page shows it: after the
 * typographic pass when the request asks for it, made on the header on its
 * own.  Without memory for that, nothing is put and the drop is counted. */
template <typename Put>
void with_shown_html(std::string_view html, const render_request &request, Put put)
{
	if (!request.smartypants) {
		put(html);
		return;
	}
	const buf_ptr filtered = smartypants(reinterpret_cast<const uint8_t *>(html.data()), html.size());
	if (filtered)
		put(std::string_view(reinterpret_cast<const char *>(filtered->data), filtered->size));
	else
		buf__note_no_memory();
}

/* The contents list of the headers the document's render kept: the
 * contents renderer's entries and nesting, each entry the header as the
 * document shows it. */
buf_ptr build_toc(const document_headers &headers, const render_request &request, html_header_ids *ids)
{
	buf_ptr toc(bufnew(256));
	buf_ptr entry(bufnew(256));
	if (!toc || !entry)
		return nullptr;
	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_toc_renderer_for(&callbacks, &options, request.render_flags);
	options.header_ids = ids;
	for (size_t i = 0; i < headers.count(); ++i) {
		const header_entry &header = headers[i];
		entry->size = 0;
		with_shown_html(headers.html_of(header), request, [&](std::string_view html) { put_entry_text(entry.get(), html); });
		callbacks.header(toc.get(), entry.get(), header.level, &options);
	}
	callbacks.doc_footer(toc.get(), &options);
	return toc;
}

/* The HTML through a pass that copies it into a new buffer where it
 * changes anything; null without memory. */
template <typename Pass>
buf_ptr through(buf_ptr html, Pass pass)
{
	if (!html)
		return html;
	buf_ptr out(bufnew(64));
	if (!out)
		return out;
	return pass(out.get(), html->data, html->size) ? std::move(out) : std::move(html);
}

/* Under -safe, the HTML with its bidirectional controls isolated. */
buf_ptr isolate_bidi(buf_ptr html, const render_request &request)
{
	if (!request.safe)
		return html;
	return through(std::move(html), [](buf *ob, const uint8_t *text, size_t size) {
		return qlhtml_isolate_bidi(ob, text, size, HTML_BIDI_ISOLATE);
	});
}

/* The passes over a render's HTML that the request asks for. */
buf_ptr finish_render(buf_ptr rendered, const render_request &request)
{
	return finish(isolate_bidi(std::move(rendered), request), request.smartypants);
}

} // namespace

void put_header_text(buf *ob, std::string_view html, const render_request &request)
{
	buf_ptr entry(bufnew(256));
	if (!entry) {
		buf__note_no_memory();
		return;
	}
	with_shown_html(html, request, [&](std::string_view shown) { put_entry_text(entry.get(), shown); });
	put_plain_text(ob, entry->data, entry->size);
}

conversion_status convert(const uint8_t *text, size_t size, const render_request &request,
                          document_renderer *renderer, conversion *result)
{
	const drop_watch watch;
	/* Both the document and the contents list give each header the same
	 * id, the document's render making it from the header's HTML.  The
	 * contents flag alone numbers the headers without a record. */
	const std::string_view prefix = id_prefix_of(request);
	int style = request.ids;
	if (style == IDS_UNSET && request.toc && !prefix.empty())
		style = HTML_IDS_NUMBERED;
	ids_ptr ids;
	if (style != IDS_UNSET) {
		ids.reset(qlhtml_header_ids_new(style, reinterpret_cast<const uint8_t *>(prefix.data()), prefix.size()));
		if (!ids)
			return conversion_status::no_memory;
	}
	if (request.extensions & EXT_FRONT_MATTER) {
		const uint8_t *front;
		size_t front_size;
		ql_front_matter(text, size, &front, &front_size);
		result->front_matter = std::string_view(reinterpret_cast<const char *>(front), front_size);
	}
	const bool keep = request.toc || request.headers;
	header_keeper keeper = {nullptr, &result->headers};
	if (keep && !new_headers(&result->headers))
		return conversion_status::no_memory;
	buf_ptr document = render_document(text, size, request, renderer, ids.get(), keep ? &keeper : nullptr);
	/* Once every header has its id, the links to later ones are known. */
	if (ids && !prefix.empty())
		document = through(std::move(document), [&ids](buf *ob, const uint8_t *html, size_t size) {
			return qlhtml_prefix_fragment_links(ob, html, size, ids.get());
		});
	result->html = finish_render(std::move(document), request);
	if (!result->html)
		return conversion_status::no_memory;
	/* An incomplete document has no contents list worth the time. */
	const conversion_status status = watch.check(result->html.get());
	if (!request.toc || status != conversion_status::ok)
		return status;
	/* The entries have had the typographic pass already. */
	result->toc = isolate_bidi(build_toc(result->headers, request, ids.get()), request);
	if (!result->toc)
		return conversion_status::no_memory;
	return watch.check(result->toc.get());
}
