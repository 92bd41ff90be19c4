/* Fuzz target: the document renderer.  The first six bytes of the input
 * choose the parser's extensions, the renderer's flags, the nesting limit,
 * the link hook, the typographic pass, which span callbacks refuse every
 * element and slug ids for the headers; the rest is the document.  It is
 * rendered twice through one parser (the second render reuses the pools
 * and the ids), once through the table-of-contents renderer, and
 * optionally through the typographic filter.  Besides crashes and
 * sanitizer reports, a broken property of the output aborts:
 *   - a span callback that refuses has written nothing;
 *   - the tags the renderer writes are of its fixed vocabulary, attribute
 *     values hold no raw double quote, "<" or ">", under the safe-link
 *     mode every href is safe, and under the address policy every href and
 *     src passes it;
 *   - with raw HTML skipped or escaped, every "<" of the document's output begins one
 *     of those tags and the tags nest, and every "<" of the contents list
 *     (made for the same flags) begins one of its own links to an anchor,
 *     none inside another, or a tag of the emphasis family or code;
 *   - both renders give the same bytes, the pools are given back in full
 *     and neither holds more buffers than the nesting limit allows;
 *   - with slug ids, every header carries one, made of the characters a
 *     slug keeps, and the contents list links to exactly those ids;
 *   - the passes over the HTML (fragment links given the ids' prefix,
 *     bidirectional controls isolated) keep all of the above. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "html.h"
#include "../tests/support/html_check.h"
#include "html_smartypants.h"
#include "markdown.h"
#include "render_options.h"

namespace {

using html_check::style;

/* The most buffers one construct takes before the nesting test of the
 * routine it calls can stop it (a table cell inside its row, body and
 * header), with room to spare. */
constexpr size_t POOL_SLACK = 8;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
	std::fprintf(stderr, "property failed: %s: %s\n", what, detail.c_str());
	std::abort();
}

std::string_view view(const buf *b)
{
	return b ? std::string_view(reinterpret_cast<const char *>(b->data), b->size) : std::string_view();
}

std::string_view appended(const buf *ob, size_t before)
{
	return view(ob).substr(before);
}

/* The renderer's own options record comes first, so the renderer's
 * callbacks, which read the opaque pointer as their record, find it; the
 * checking callbacks around them find the rest. */
struct checked_renderer {
	html_render_options options;
	ql_callbacks real;
	style tag_style;
	unsigned refuse; /* REFUSE_* bits of the span callbacks that refuse every element */
	std::vector<std::string> anchors; /* the header ids written, in order */
};

/* Span callbacks that refuse, chosen by the input, so that the parser's
 * paths for refused elements are fuzzed as well. */
enum : unsigned {
	REFUSE_LINKS = 1,     /* link, image */
	REFUSE_AUTOLINK = 2,
	REFUSE_EMPHASIS = 4,  /* emphasis, double, triple, strikethrough */
	REFUSE_CODESPAN = 8,
	REFUSE_LINEBREAK = 16,
	REFUSE_OTHER = 32,    /* raw_html, superscript */
};

checked_renderer *self(void *opaque)
{
	return static_cast<checked_renderer *>(opaque);
}

bool refuses(void *opaque, unsigned bit)
{
	return self(opaque)->refuse & bit;
}

/* The tag at the start of text must be one the renderer writes. */
size_t expect_tag(std::string_view text, size_t pos, const checked_renderer *r, const char *callback)
{
	if (pos >= text.size() || text[pos] != '<')
		fail(callback, "output does not start with a tag: " + std::string(text));
	size_t length = 0;
	std::string why = html_check::check_tag_at(text, pos, r->tag_style, &length);
	if (!why.empty())
		fail(callback, why + " in " + std::string(text));
	return pos + length;
}

/* The attribute value that follows marker in tag, up to its closing quote;
 * empty without the marker. */
std::string quoted_after(std::string_view tag, std::string_view marker)
{
	const size_t start = tag.find(marker);
	if (start == std::string_view::npos)
		return {};
	const std::string_view rest = tag.substr(start + marker.size());
	return std::string(rest.substr(0, rest.find('"')));
}

/* After its opening tags, the output is the given content unchanged and
 * the closing literal. */
void expect_wrapped(std::string_view out, size_t tags_end, std::string_view content, std::string_view closing,
                    const char *callback)
{
	if (out.substr(tags_end) != std::string(content) + std::string(closing))
		fail(callback, "content not copied unchanged between the tags: " + std::string(out));
}

size_t skip_separator(std::string_view out)
{
	return !out.empty() && out[0] == '\n' ? 1 : 0;
}

void check_refusal(int result, const buf *ob, size_t before, const char *callback)
{
	if (!result && ob->size != before)
		fail(callback, "refused but wrote " + std::string(appended(ob, before)));
}

/* Text the escaper wrote holds no byte that could end an attribute or
 * start a tag. */
void expect_escaped(std::string_view text, const char *callback)
{
	if (text.find_first_of("<>\"") != std::string_view::npos)
		fail(callback, "unescaped text " + std::string(text));
}

void check_blockcode(buf *ob, const buf *text, const buf *lang, void *opaque)
{
	size_t before = ob->size;
	self(opaque)->real.blockcode(ob, text, lang, opaque);
	std::string_view out = appended(ob, before);
	size_t pos = skip_separator(out);
	if (out.substr(pos, 5) != "<pre>")
		fail("blockcode", "no <pre>: " + std::string(out));
	size_t end = expect_tag(out, pos + 5, self(opaque), "blockcode");
	std::string_view closing = "</code></pre>\n";
	if (out.size() < end + closing.size() || out.substr(out.size() - closing.size()) != closing)
		fail("blockcode", "not closed: " + std::string(out));
	expect_escaped(out.substr(end, out.size() - end - closing.size()), "blockcode");
}

void check_header(buf *ob, const buf *text, int level, void *opaque)
{
	size_t before = ob->size;
	self(opaque)->real.header(ob, text, level, opaque);
	std::string_view out = appended(ob, before);
	if (level < 1 || level > 6)
		fail("header", "level " + std::to_string(level));
	size_t end = expect_tag(out, skip_separator(out), self(opaque), "header");
	expect_wrapped(out, end, view(text), "</h" + std::to_string(level) + ">\n", "header");
	self(opaque)->anchors.push_back(quoted_after(out.substr(0, end), "id=\""));
}

void check_tablecell(buf *ob, const buf *text, int flags, void *opaque)
{
	size_t before = ob->size;
	self(opaque)->real.tablecell(ob, text, flags, opaque);
	std::string_view out = appended(ob, before);
	size_t end = expect_tag(out, 0, self(opaque), "tablecell");
	expect_wrapped(out, end, view(text), (flags & CELL_HEADER) ? "</th>\n" : "</td>\n", "tablecell");
}

int check_link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	if (refuses(opaque, REFUSE_LINKS))
		return 0;
	size_t before = ob->size;
	int result = self(opaque)->real.link(ob, link, title, content, opaque);
	check_refusal(result, ob, before, "link");
	if (!result)
		return result;
	std::string_view out = appended(ob, before);
	size_t end = expect_tag(out, 0, self(opaque), "link");
	expect_wrapped(out, end, view(content), "</a>", "link");
	return result;
}

int check_autolink(buf *ob, const buf *link, int kind, void *opaque)
{
	if (refuses(opaque, REFUSE_AUTOLINK))
		return 0;
	size_t before = ob->size;
	int result = self(opaque)->real.autolink(ob, link, kind, opaque);
	check_refusal(result, ob, before, "autolink");
	if (!result)
		return result;
	std::string_view out = appended(ob, before);
	size_t end = expect_tag(out, 0, self(opaque), "autolink");
	std::string_view closing = "</a>";
	if (out.size() < end + closing.size() || out.substr(out.size() - closing.size()) != closing)
		fail("autolink", "not closed: " + std::string(out));
	expect_escaped(out.substr(end, out.size() - end - closing.size()), "autolink");
	return result;
}

int check_image(buf *ob, const buf *link, const buf *title, const buf *alt, void *opaque)
{
	if (refuses(opaque, REFUSE_LINKS))
		return 0;
	size_t before = ob->size;
	int result = self(opaque)->real.image(ob, link, title, alt, opaque);
	check_refusal(result, ob, before, "image");
	if (!result)
		return result;
	std::string_view out = appended(ob, before);
	if (expect_tag(out, 0, self(opaque), "image") != out.size())
		fail("image", "more than one tag: " + std::string(out));
	return result;
}

/* Span callbacks without attributes: only the refusal rule is checked. */
#define CHECK_SPAN(slot, refusal)                                             \
	int check_##slot(buf *ob, const buf *text, void *opaque)              \
	{                                                                     \
		if (refuses(opaque, refusal))                                 \
			return 0;                                             \
		size_t before = ob->size;                                     \
		int result = self(opaque)->real.slot(ob, text, opaque);       \
		check_refusal(result, ob, before, #slot);                     \
		return result;                                                \
	}
CHECK_SPAN(codespan, REFUSE_CODESPAN)
CHECK_SPAN(double_emphasis, REFUSE_EMPHASIS)
CHECK_SPAN(emphasis, REFUSE_EMPHASIS)
CHECK_SPAN(raw_html, REFUSE_OTHER)
CHECK_SPAN(triple_emphasis, REFUSE_EMPHASIS)
CHECK_SPAN(strikethrough, REFUSE_EMPHASIS)
CHECK_SPAN(superscript, REFUSE_OTHER)
#undef CHECK_SPAN

int check_linebreak(buf *ob, void *opaque)
{
	if (refuses(opaque, REFUSE_LINEBREAK))
		return 0;
	size_t before = ob->size;
	int result = self(opaque)->real.linebreak(ob, opaque);
	check_refusal(result, ob, before, "linebreak");
	return result;
}

/* Puts the checking callbacks in front of every slot the renderer fills
 * that they know, leaving empty slots empty so that the parser sees the
 * same table. */
ql_callbacks checking_table(const ql_callbacks &real)
{
	ql_callbacks t = real;
#define WRAP(slot)                    \
	if (real.slot)                \
		t.slot = check_##slot;
	WRAP(blockcode)
	WRAP(header)
	WRAP(tablecell)
	WRAP(link)
	WRAP(autolink)
	WRAP(image)
	WRAP(codespan)
	WRAP(double_emphasis)
	WRAP(emphasis)
	WRAP(raw_html)
	WRAP(triple_emphasis)
	WRAP(strikethrough)
	WRAP(superscript)
	WRAP(linebreak)
#undef WRAP
	return t;
}

using render_options::choice;
using render_options::OPTION_BYTES;
using render_options::pool_buffers;
using render_options::read_choice;
using render_options::rel_hook;

/* The prefix of the slug ids, which the checks expect before each. */
constexpr std::string_view SLUG_PREFIX = "f-";

void check_pools(const ql_markdown *md, const char *renderer)
{
	for (const stack &pool : md->work_bufs)
		if (pool.size != 0)
			fail(renderer, "a pool still has " + std::to_string(pool.size) + " buffers taken");
	/* A pool holds one buffer per level of the deepest nesting it has
	 * seen; the two pools reach their depths at different moments, so each
	 * is bounded by the limit, not their sum. */
	for (const stack &pool : md->work_bufs) {
		size_t held = pool_buffers(pool);
		if (held > md->max_nesting + POOL_SLACK)
			fail(renderer, std::to_string(held) + " buffers in one pool for the nesting limit " +
			                       std::to_string(md->max_nesting));
	}
}

/* What the options change in the tags of the document's output. */
style style_of(const choice &c)
{
	style s;
	s.xhtml = c.flags & HTML_FLAG_XHTML;
	s.toc = c.slug_ids || (c.flags & HTML_FLAG_TOC);
	if (c.slug_ids)
		s.slug_prefix = SLUG_PREFIX;
	s.rel_hook = c.hook || c.rel;
	s.safe_links = c.flags & HTML_FLAG_SAFE_LINKS;
	s.safe_urls = c.flags & HTML_FLAG_SAFE_URLS;
	return s;
}

/* Whether the output holds no raw HTML of the text: skipped or escaped. */
bool raw_html_gone(const choice &c)
{
	return c.flags & (HTML_FLAG_SKIP_HTML | HTML_FLAG_ESCAPE_HTML);
}

struct ids_release {
	void operator()(html_header_ids *ids) const { qlhtml_header_ids_free(ids); }
};
using ids_ptr = std::unique_ptr<html_header_ids, ids_release>;

/* The document's HTML, and the header ids it wrote into *anchors. */
std::string render_html(const choice &c, const uint8_t *doc, size_t size, html_header_ids *ids,
                        std::vector<std::string> *anchors)
{
	checked_renderer r;
	qlhtml_renderer(&r.real, &r.options, c.flags);
	r.options.header_ids = ids;
	r.refuse = c.refuse;
	if (c.hook)
		r.options.link_attr_hook = rel_hook;
	if (c.rel) {
		r.options.link_rel = reinterpret_cast<const uint8_t *>(render_options::REL);
		r.options.link_rel_size = sizeof render_options::REL - 1;
	}
	r.tag_style = style_of(c);
	ql_callbacks table = checking_table(r.real);

	ql_markdown *md = ql_markdown_new(c.extensions, c.max_nesting, &table, &r);
	if (!md)
		return {};
	std::string outputs[2];
	for (std::string &output : outputs) {
		buf *ob = bufnew(64);
		r.options.toc_anchor_count = 0;
		r.anchors.clear();
		ql_markdown_render(ob, doc, size, md);
		output.assign(view(ob));
		bufrelease(ob);
		check_pools(md, "html");
	}
	ql_markdown_free(md);
	if (outputs[0] != outputs[1])
		fail("html", "a second render with the same parser differs");
	*anchors = r.anchors;

	if (raw_html_gone(c)) {
		std::string why = html_check::check_document(outputs[0], r.tag_style);
		if (!why.empty())
			fail("html with raw HTML skipped", why);
	}
	return outputs[0];
}

/* The contents renderer, noting the link each header gets.  Its record
 * comes first, as for checked_renderer. */
struct toc_recorder {
	html_render_options options;
	void (*header)(buf *ob, const buf *text, int level, void *opaque);
	std::vector<std::string> links;
};

void record_toc_header(buf *ob, const buf *text, int level, void *opaque)
{
	toc_recorder *r = static_cast<toc_recorder *>(opaque);
	buf *out = r->options.toc_output ? r->options.toc_output : ob;
	const size_t before = out->size;
	r->header(ob, text, level, opaque);
	r->links.push_back(quoted_after(appended(out, before), "<a href=\"#"));
}

/* With ids, the contents list must link to the anchors of the document,
 * one for one. */
void render_toc(const choice &c, const uint8_t *doc, size_t size, html_header_ids *ids,
                const std::vector<std::string> &anchors)
{
	ql_callbacks table;
	toc_recorder r;
	qlhtml_toc_renderer_for(&table, &r.options, c.flags);
	r.options.header_ids = ids;
	r.header = table.header;
	table.header = record_toc_header;
	ql_markdown *md = ql_markdown_new(c.extensions, c.max_nesting, &table, &r);
	if (!md)
		return;
	buf *ob = bufnew(64);
	ql_markdown_render(ob, doc, size, md);
	if (r.options.toc_level != 0)
		fail("toc", "lists left open at level " + std::to_string(r.options.toc_level));
	if (ids && r.links != anchors)
		fail("toc", "the contents list links to other ids than the headers carry");
	check_pools(md, "toc");
	if (raw_html_gone(c)) {
		style s = style_of(c);
		s.contents = true;
		std::string why = html_check::check_document(view(ob), s);
		if (!why.empty())
			fail("contents list with raw HTML skipped", why + " in " + std::string(view(ob)));
	}
	bufrelease(ob);
	ql_markdown_free(md);
}

void filter(const choice &c, const std::string &html)
{
	buf *ob = bufnew(64);
	qlhtml_smartypants(ob, reinterpret_cast<const uint8_t *>(html.data()), html.size());
	if (raw_html_gone(c)) {
		std::string why = html_check::check_document(view(ob), style_of(c));
		if (!why.empty())
			fail("typographic filter over HTML with raw HTML skipped", why);
	}
	bufrelease(ob);
}

/* The passes over the document's HTML, each checked as the render was. */
std::string pass(const choice &c, const std::string &html, html_header_ids *ids)
{
	const auto run = [&](const std::string &in, const char *what, auto body) {
		buf *ob = bufnew(64);
		const int changed = body(ob, reinterpret_cast<const uint8_t *>(in.data()), in.size());
		std::string out(changed ? view(ob) : std::string_view(in));
		bufrelease(ob);
		if (raw_html_gone(c)) {
			std::string why = html_check::check_document(out, style_of(c));
			if (!why.empty())
				fail(what, why);
		}
		return out;
	};
	std::string out = html;
	if (ids)
		out = run(out, "fragment links", [ids](buf *ob, const uint8_t *text, size_t size) {
			return qlhtml_prefix_fragment_links(ob, text, size, ids);
		});
	return run(out, "bidirectional controls", [](buf *ob, const uint8_t *text, size_t size) {
		return qlhtml_isolate_bidi(ob, text, size, HTML_BIDI_ISOLATE);
	});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < OPTION_BYTES)
		return 0;
	choice c = read_choice(data);
	const uint8_t *doc = data + OPTION_BYTES;
	size_t doc_size = size - OPTION_BYTES;

	ids_ptr ids;
	if (c.slug_ids) {
		ids.reset(qlhtml_header_ids_new(HTML_IDS_SLUG, reinterpret_cast<const uint8_t *>(SLUG_PREFIX.data()),
		                                SLUG_PREFIX.size()));
		if (!ids)
			return 0;
	}
	std::vector<std::string> anchors;
	std::string html = render_html(c, doc, doc_size, ids.get(), &anchors);
	render_toc(c, doc, doc_size, ids.get(), anchors);
	if (c.passes)
		html = pass(c, html, ids.get());
	if (c.smartypants)
		filter(c, html);
	return 0;
}
