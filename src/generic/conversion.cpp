/* One conversion as quillet::html and the quillet program make it: the
 * option table, and the renders of the document and its contents list. */
#include "conversion.h"

#include "html.h"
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
	{"-laxstarts", option_kind::extension, EXT_LAX_STARTS, nullptr,
	 "fenced code, lists and quotes may begin right under a paragraph"},
	{"-fenceinfo", option_kind::extension, EXT_FENCE_INFO, nullptr,
	 "a fence's language is its first word, whatever follows"},
	{"-tasklists", option_kind::extension, EXT_TASK_LISTS, nullptr, "[ ] or [x] opening a list item is a checkbox"},
	{"-footnotes", option_kind::extension, EXT_FOOTNOTES, nullptr,
	 "[^label] refers to a note \"[^label]: text\", listed at the end"},
	{"-frontmatter", option_kind::front_matter, EXT_FRONT_MATTER, "varName",
	 "a YAML block between --- lines at the start is not rendered"},
	{"-common", option_kind::extension, COMMON_EXTENSIONS, nullptr,
	 "the common dialect: -tables -fencedcode -autolink -strikethrough -nointraemphasis and the extensions above"},
	{"-smartypants", option_kind::smartypants, 0, nullptr, "typographic quotes, dashes and symbols"},
	{"-xhtml", option_kind::render_flag, HTML_FLAG_XHTML, nullptr, "XHTML-style void elements"},
	{"-hardwrap", option_kind::render_flag, HTML_FLAG_HARD_WRAP, nullptr, "a paragraph's line feeds are line breaks"},
	{"-skiphtml", option_kind::render_flag, HTML_FLAG_SKIP_HTML, nullptr, "raw HTML is dropped"},
	{"-skipstyle", option_kind::render_flag, HTML_FLAG_SKIP_STYLE, nullptr, "style tags are dropped"},
	{"-skipimages", option_kind::render_flag, HTML_FLAG_SKIP_IMAGES, nullptr, "no images, img tags dropped"},
	{"-skiplinks", option_kind::render_flag, HTML_FLAG_SKIP_LINKS, nullptr, "no links, a tags dropped"},
	{"-safelinks", option_kind::render_flag, HTML_FLAG_SAFE_LINKS, nullptr, "only links with a safe scheme"},
	{"-safe", option_kind::render_flag, HTML_FLAG_SKIP_HTML | HTML_FLAG_SAFE_URLS, nullptr,
	 "for untrusted text: no raw HTML, only safe addresses"},
	{"-toc", option_kind::toc, HTML_FLAG_TOC, "varName", "header anchors and a contents list"},
	{"-ids", option_kind::ids, 0, "style", "header ids: slug (from the header's text) or toc (toc_0, ...)"},
	{"-idprefix", option_kind::id_prefix, 0, "prefix", "prefix begins every header id"},
	{"-maxnesting", option_kind::max_nesting, 0, "N", "the nesting limit, 1 to 1000 (default 16)"},
	{"-codecommand", option_kind::command, COMMAND_CODE, "command", "a Tcl command renders code blocks"},
	{"-linkcommand", option_kind::command, COMMAND_LINK, "command", "a Tcl command rewrites link addresses"},
	{"-imagecommand", option_kind::command, COMMAND_IMAGE, "command", "a Tcl command rewrites image sources"},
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
	case option_kind::smartypants:
		request->smartypants = true;
		break;
	case option_kind::toc:
		request->render_flags |= option.value;
		request->toc = true;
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

/* The document's HTML, with renderer or a plain HTML renderer. */
buf_ptr render_document(const uint8_t *text, size_t size, const render_request &request,
                        document_renderer *renderer, html_header_ids *ids)
{
	document_renderer plain;
	html_render_options options;
	if (!renderer) {
		qlhtml_renderer(&plain.callbacks, &options, request.render_flags);
		plain.record = &options;
		renderer = &plain;
	}
	renderer->record->header_ids = ids;
	return render_with(text, size, request, renderer->callbacks, renderer->record);
}

/* Made for the document's flags: raw HTML blocks are recognised exactly
 * when the document's render recognises them, or the anchors would not
 * match, and the entries keep what the document keeps. */
buf_ptr render_toc(const uint8_t *text, size_t size, const render_request &request, html_header_ids *ids)
{
	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_toc_renderer_for(&callbacks, &options, request.render_flags);
	options.header_ids = ids;
	return render_with(text, size, request, callbacks, &options);
}

} // namespace

conversion_status convert(const uint8_t *text, size_t size, const render_request &request,
                          document_renderer *renderer, conversion *result)
{
	const drop_watch watch;
	/* Both renders give each header the same id, the document's render
	 * making it from the header's HTML.  The contents flag alone numbers
	 * the headers without a record. */
	int style = request.ids;
	if (style == IDS_UNSET && request.toc && !request.id_prefix.empty())
		style = HTML_IDS_NUMBERED;
	ids_ptr ids;
	if (style != IDS_UNSET) {
		ids.reset(qlhtml_header_ids_new(style, reinterpret_cast<const uint8_t *>(request.id_prefix.data()),
		                                request.id_prefix.size()));
		if (!ids)
			return conversion_status::no_memory;
	}
	if (request.extensions & EXT_FRONT_MATTER) {
		const uint8_t *front;
		size_t front_size;
		ql_front_matter(text, size, &front, &front_size);
		result->front_matter = std::string_view(reinterpret_cast<const char *>(front), front_size);
	}
	result->html = finish(render_document(text, size, request, renderer, ids.get()), request.smartypants);
	if (!result->html)
		return conversion_status::no_memory;
	/* An incomplete document has no contents list worth the time. */
	if (request.toc && watch.check() == conversion_status::ok) {
		result->toc = finish(render_toc(text, size, request, ids.get()), request.smartypants);
		if (!result->toc)
			return conversion_status::no_memory;
	}
	return watch.check();
}
