/* The span rules of links: inline, reference and shortcut links and
 * images, the parts of a link (text, address, title), the addresses the
 * renderer would refuse judged by their head, and bare links. */
#include "markdown_phases.h"

namespace quillet_parser {

/* ---- Links and images ---- */

namespace {

bool is_quote(uint8_t c)
{
	return c == '\'' || c == '"';
}

} // namespace

/* ---- Link identifiers ---- */

namespace {

/* The identifier that a link text stands for: the text itself, or, when it
 * spans lines, a copy in folded (given only then) in which every line feed
 * counts as one space, or as nothing after a space. */
buf link_text_identifier(const uint8_t *text, size_t size, buf *folded)
{
	if (!folded)
		return make_view(text, size);
	for (size_t i = 0; i < size; ++i)
		if (i == 0 || folded_keeps(text, i))
			bufputc(folded, folded_byte(text, i));
	return make_view(folded->data, folded->size);
}

/* The reference hash of the identifier text[0 .. size), folded or as
 * written, without copying it. */
uint32_t scanned_identifier_hash(const uint8_t *text, size_t size, bool fold)
{
	count_scanned(SCAN_LINK, size);
	return hash_link_ref(text, size, fold);
}

/* Chains this long are walked; past it the document's reference table is
 * asked by full hash, which costs about as much as four steps. */
constexpr size_t ref_chain_walk = 4;

/* The definition with the identifier's hash: the newest whose hash equals
 * it, as the walk of its chain finds it first. */
link_ref *reference_by_hash(ql_markdown *md, uint32_t hash)
{
	link_ref *ref = md->refs[hash % LINK_REF_BUCKETS];
	if (ql_linear_state *state = linear::enabled ? md->linear : nullptr) {
		ref = walk_chain(ref, hash, linear::eager ? 0 : ref_chain_walk);
		if (!ref || ref->hash == hash)
			return ref;
		if (linear::refs_indexed(state->refs, state->document))
			return linear::indexed_ref(state->refs, hash);
	}
	return walk_chain(ref, hash, SIZE_MAX);
}

/* The definition that the identifier data[from .. to) of the handler's span
 * names, folded when it is a link text that spans lines (folded is then the
 * buffer for the copy). */
const link_ref *find_reference(ql_markdown *md, const span_scans &scan, size_t from, size_t to, buf *folded)
{
	const uint8_t *id = scan.data() + from;
	if (!linear::enabled || !md->linear) {
		const buf name = link_text_identifier(id, to - from, folded);
		return find_link_ref(md->refs, name.data, name.size);
	} else {
		if (!has_definitions(md))
			return nullptr;
		const bool fold = folded != nullptr;
		uint32_t hash;
		if (!scan.index() || !linear::identifier_hash(*scan.index(), scan.at() + from, scan.at() + to, fold, &hash)) {
			hash = scanned_identifier_hash(id, to - from, fold);
			scan.spend(to - from);
		}
		return reference_by_hash(md, hash);
	}
}

} // namespace

/* ---- The parts of a link ---- */

namespace {

/* The parts of an inline link "(url "title")" found by scan_inline_link. */
struct inline_link {
	size_t url_start = 0, url_end = 0;
	size_t title_start = 0, title_end = 0;
	size_t end = 0; /* just past the ")" */
};

/* Scan the parenthesised part of an inline link, i at its "(".  False when
 * it is not closed within the span. */
bool scan_inline_link(const span_scans &scan, size_t i, inline_link *out)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	i = scan.skip_blanks(i + 1);
	if (i >= size)
		return false;

	size_t url_start = i;
	size_t url_end = scan.find_escaped<')', '\'', '"'>(i, linear::SET_URL_STOP);
	if (url_end >= size)
		return false;

	size_t close = url_end;
	size_t title_start = 0, title_end = 0;
	if (is_quote(data[url_end])) {
		/* Any quote may open a title, but it is one only if a quote
		 * also stands last before the ")"; otherwise the quote is part
		 * of the URL. */
		size_t start = url_end + 1;
		close = scan.find_escaped<')'>(start, linear::SET_TITLE_STOP);
		if (close >= size)
			return false;
		/* The last byte before the ")" that is not blank, but not before
		 * the title's start (the opening quote itself when the title is
		 * empty). */
		size_t last = close - 1;
		if (close > start) {
			const size_t trimmed = scan.trim_blanks(start, close);
			last = trimmed > start ? trimmed - 1 : start;
		}
		if (is_quote(data[last])) {
			title_start = start;
			title_end = last;
		} else {
			url_end = close;
		}
	}

	url_end = scan.trim_blanks(url_start, url_end);
	if (data[url_start] == '<')
		url_start++;
	if (data[url_end - 1] == '>')
		url_end--;

	out->url_start = url_start;
	out->url_end = url_end;
	out->title_start = title_start;
	out->title_end = title_end;
	out->end = close + 1;
	return true;
}

/* Where a link points: its URL and title (either may be null), the end of
 * the element, and the scratch copies that hold them until the callback
 * has run. */
struct link_target {
	/* Only what says "empty" is set: the copies' storage is left as it
	 * is, as a link is tried at every "[". */
	link_target() {}

	const buf *url = nullptr;
	const buf *title = nullptr;
	/* The definition of a reference, whose address is kept with its
	 * escapes resolved. */
	const link_ref *ref = nullptr;
	size_t end = 0;
	std::optional<work_buffer> id_copy, url_copy, title_copy;
};

/* Inline form: URL and title are copied out of the span, unless the
 * element is refused already, when only their buffers are taken, so that
 * its text is parsed at the depth it always is. */
void take_inline_target(ql_markdown *md, const span_scans &scan, const inline_link &parts, bool copy,
                        link_target *target)
{
	const uint8_t *data = scan.data();
	const auto take = [md, data, copy](std::optional<work_buffer> &into, size_t start, size_t end) -> const buf * {
		into.emplace(md, WORK_SPAN);
		if (copy)
			bufput(*into, data + start, end - start);
		return *into;
	};
	if (parts.url_start < parts.url_end)
		target->url = take(target->url_copy, parts.url_start, parts.url_end);
	if (parts.title_start < parts.title_end)
		target->title = take(target->title_copy, parts.title_start, parts.title_end);
	target->end = parts.end;
}

/* Reference form when data[i] is "[", shortcut form otherwise: URL and
 * title come from the definition.  A non-empty second bracket names the
 * definition exactly as written; an empty or absent one leaves the link
 * text to name it, with its line feeds folded. */
bool find_reference_target(ql_markdown *md, const span_scans &scan, size_t i, size_t text_end,
                           line_feed_note *line_feed, link_target *target)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	size_t id_start = 1, id_end = text_end;
	bool names_itself = true;
	if (i < size && data[i] == '[') {
		const size_t start = i + 1;
		const size_t end = scan.find(start, linear::SET_CLOSE_BRACKET, [](uint8_t c) { return c == ']'; });
		if (end >= size)
			return false;
		target->end = end + 1;
		if (end > start) {
			id_start = start;
			id_end = end;
			names_itself = false;
		}
	} else {
		target->end = text_end + 1;
	}

	/* The copy of a folded identifier is taken whether or not it is
	 * written out, so that the content is parsed at the same depth. */
	if (names_itself && line_feed->in(scan, text_end))
		target->id_copy.emplace(md, WORK_SPAN);
	const link_ref *ref = find_reference(md, scan, id_start, id_end, target->id_copy ? target->id_copy->get() : nullptr);
	if (!ref)
		return false;
	target->url = ref->link;
	target->ref = ref;
	target->title = ref->title;
	return true;
}

/* The "!" that makes an image was written to the output as text before the
 * "[" reached this handler; it goes, whether or not the image is taken. */
void drop_image_mark(buf *ob)
{
	if (ob->size > 0 && ob->data[ob->size - 1] == '!')
		ob->size--;
}

} // namespace

/* ---- Addresses judged by their head ----
 * Under its safe-link and untrusted-text flags the HTML renderer refuses a
 * link or an image for its address alone, and tells the parser so: such an
 * element is then refused before its address is copied, and, unless a
 * link hook must see the links inside it, before its text is parsed.
 * Links nested k deep with unsafe addresses would otherwise parse the
 * innermost text at every depth it is met at, and an address can be far
 * longer than its element: the "(" of every "[a](b " in a paragraph may be
 * closed by one ")" at its end, and one long definition may be used again
 * and again.  So the address is judged by a stand-in of bounded length:
 * its head, resolved of its escapes, and the first address mark past it. */

namespace {

constexpr size_t HEAD_BYTES = address_policy::HEAD;

/* Room for a stand-in: a head of HEAD_BYTES resolved bytes and one mark. */
struct address_stand_in {
	uint8_t bytes[HEAD_BYTES + 1];
	buf text = {bytes, 0, sizeof bytes, 0};
};

/* Whether the element's callback is the HTML renderer's, and how it
 * decides whether to take it: as it likes (it must be called), by the
 * address once the text is parsed (a link hook may see the links inside
 * the text, which the plain rule parses before it calls the callback), or
 * by the address alone. */
enum class judged { by_callback, after_text, at_once };

judged how_judged(const ql_markdown *md, bool is_image)
{
	const ql_callbacks *cb = &md->callbacks;
	if (!linear::enabled)
		return judged::by_callback;
	if (is_image)
		return qlhtml__refuses_images_by_address(cb, md->opaque) ? judged::at_once : judged::by_callback;
	if (qlhtml__refuses_by_address(cb, md->opaque))
		return judged::at_once;
	return qlhtml__refuses_links_by_address(cb, md->opaque) ? judged::after_text : judged::by_callback;
}

bool address_refused(const ql_markdown *md, bool is_image, const buf *address)
{
	return is_image ? qlhtml__refuses_image(address, md->opaque) : qlhtml__refuses_link(address, md->opaque);
}

/* The stand-in for the address data[start .. end) of the span, escapes
 * unresolved: its first HEAD_BYTES bytes resolved as unescape_text
 * resolves them (all of it, if it has no more), and the first mark after
 * them. */
const buf *inline_stand_in(address_stand_in &room, const span_scans &scan, size_t start, size_t end)
{
	const uint8_t *data = scan.data();
	size_t i = start, kept = 0;
	while (i < end && kept < HEAD_BYTES) {
		if (data[i] != '\\') {
			room.bytes[kept++] = data[i++];
			continue;
		}
		if (i + 1 >= end) {
			i = end;
			break;
		}
		room.bytes[kept++] = data[i + 1];
		i += 2;
	}
	count_scanned(SCAN_LINK, i - start);
	if (i < end) {
		const span_scans address(scan.md(), data, end);
		const size_t mark = address.find(i, linear::SET_ADDRESS_MARK, is_address_mark);
		if (mark < end)
			room.bytes[kept++] = data[mark];
	}
	room.text.size = kept;
	return &room.text;
}

/* The stand-in for a definition's address, resolved when it was stored. */
const buf *reference_stand_in(address_stand_in &room, const link_ref &ref)
{
	const buf *link = ref.link;
	if (link->size <= HEAD_BYTES)
		return link;
	std::memcpy(room.bytes, link->data, HEAD_BYTES);
	room.text.size = HEAD_BYTES;
	if (ref.mark >= HEAD_BYTES && ref.mark < link->size)
		room.bytes[room.text.size++] = link->data[ref.mark];
	return &room.text;
}

/* A link or image refused for its address: nothing is written, and an
 * image's "!" goes as it goes when its callback refuses it. */
size_t refuse_link_or_image(buf *ob, bool is_image)
{
	if (is_image)
		drop_image_mark(ob);
	return 0;
}

/* The shape of the link at data that the test above found for the same
 * window, if it did: the handler then needs no test of its own. */
bool shape_known_from_test(ql_markdown *md, const uint8_t *data, size_t size, link_shape *shape)
{
	const linear::span_index *ix = linear::indexed(md);
	if (!ix || ix->link_serial != ix->serial || ix->link_at != data || ix->link_window != size)
		return false;
	*shape = ix->link;
	return true;
}

} // namespace

/* "[" trigger: an inline, reference or shortcut link, or an image when a
 * "!" stands before the "[". */
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	if (!is_image && md->footnotes) {
		if (const size_t n = char_footnote_ref(ob, md, data, size))
			return n;
	}
	const span_scans scan(md, data, size);
	line_feed_note line_feed;
	link_shape shape;
	if (!shape_known_from_test(md, data, size, &shape)) {
		if (link_unwanted(md, data, offset, size))
			return 0;
		shape = shape_of_link(scan, &line_feed);
		if (shape_declines(md, scan, shape))
			return 0;
	}
	const size_t text_end = shape.text_end, i = shape.second;
	const bool is_inline = shape.is_inline;

	/* A link refused before with this text in this form is refused again
	 * at once (or the span is too short for its second part now, and it
	 * fails: either way nothing is written). */
	const unsigned form = is_inline ? linear::REFUSED_INLINE_LINK
		: i < size && data[i] == '[' ? linear::REFUSED_REFERENCE_LINK : linear::REFUSED_SHORTCUT_LINK;
	linear::refusal_memo memo(md, form, data + 1, data + text_end);
	if (!is_image && text_end > 1 && memo.known_refused())
		return 0;

	/* Scratch buffers are taken in a fixed order (identifier or URL and
	 * title copies, content, an inline link's unescaped URL), so a link
	 * text is parsed at the same nesting depth for the same form; each is
	 * given back when the handler returns. */
	link_target target;
	const judged judge = how_judged(md, is_image);
	address_stand_in stand_in;
	bool refused = false;
	if (is_inline) {
		inline_link parts;
		if (!scan_inline_link(scan, i, &parts))
			return 0;
		refused = judge != judged::by_callback && parts.url_start < parts.url_end &&
		          address_refused(md, is_image, inline_stand_in(stand_in, scan, parts.url_start, parts.url_end));
		if (refused && judge == judged::at_once)
			return refuse_link_or_image(ob, is_image);
		if (!address_budget_admits(md, is_image, parts.url_end - parts.url_start))
			return refuse_link_or_image(ob, is_image);
		take_inline_target(md, scan, parts, !refused, &target);
	} else {
		if (!find_reference_target(md, scan, i, text_end, &line_feed, &target))
			return 0;
		refused = judge != judged::by_callback && address_refused(md, is_image, reference_stand_in(stand_in, *target.ref));
		if (refused && judge == judged::at_once)
			return refuse_link_or_image(ob, is_image);
		if (!address_budget_admits(md, is_image, target.url->size))
			return refuse_link_or_image(ob, is_image);
	}

	/* An image's text is passed as it stands, as a view of the span (the
	 * plain build copies it, as the rule is written); a link's is parsed. */
	const content_charges charges(md);
	std::optional<work_buffer> content;
	buf alt = make_view(data + 1, text_end - 1);
	const buf *content_arg = nullptr;
	if (text_end > 1) {
		if (is_image && linear::enabled) {
			content_arg = &alt;
		} else {
			content.emplace(md, WORK_SPAN);
			if (is_image) {
				bufput(*content, data + 1, text_end - 1);
			} else {
				memo.begin_parse();
				md->link_text_depth++;
				parse_inline(*content, md, data + 1, text_end - 1);
				md->link_text_depth--;
				memo.end_parse();
			}
			content_arg = content->get();
		}
	}

	/* Refused for its address, once the links inside its text had
	 * their turn: as its callback would refuse it. */
	if (refused) {
		memo.answered(true, false);
		charges.give_back();
		return 0;
	}

	/* An address without a backslash is its own unescaped form. */
	std::optional<work_buffer> url;
	const buf *url_arg = target.url;
	if (target.url && !target.ref && has_backslash(target.url)) {
		url.emplace(md, WORK_SPAN);
		unescape_text(*url, target.url);
		url_arg = url->get();
	}

	if (is_image) {
		drop_image_mark(ob);
		return cb.image(ob, url_arg, target.title, content_arg, md->opaque) ? target.end : 0;
	}
	const size_t before = ob->size;
	const bool taken = cb.link(ob, url_arg, target.title, content_arg, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken ? target.end : 0;
}

/* ---- Bare links ---- */

namespace {

using link_scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

/* How many of the n bytes before data stand, unchanged, at the end of ob. */
size_t unchanged_tail(const buf *ob, const uint8_t *data, size_t n)
{
	size_t k = 0;
	while (k < n && k < ob->size && ob->data[ob->size - 1 - k] == *(data - 1 - k))
		k++;
	return k;
}

/* Run a bare-link scanner whose look-back is limited to bytes that the walk
 * wrote to ob as unchanged text.  The bytes before the trigger may instead
 * belong to an earlier construct (the "_" of an emphasis, the end of an
 * earlier address) whose output differs from its source; taking them back
 * would cut into that output, so the link then starts where the unchanged
 * bytes start.  Returns the link's length from the trigger on, 0 for none;
 * *rewind is never more than ob holds. */
size_t scan_bare_link(link_scanner scan, buf *link, size_t *rewind, const buf *ob,
                      uint8_t *data, size_t offset, size_t size)
{
	*rewind = 0;
	size_t n = scan(rewind, link, data, offset, size);
	if (n == 0 || *rewind == 0)
		return n;

	size_t kept = unchanged_tail(ob, data, *rewind);
	if (kept == *rewind)
		return n;
	link->size = 0;
	*rewind = 0;
	return scan(rewind, link, data, kept, size);
}

/* ":" and "@" triggers: a URL or an e-mail address whose first bytes were
 * already written as text.  They are taken back from ob and the whole link
 * goes to the callback; the bytes count as consumed whatever it returns. */
size_t char_bare_autolink(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size,
                          link_scanner scan, int kind)
{
	if (bare_link_refused_at_once(md, data, size, kind))
		return 0;

	work_buffer link(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(scan, link, &rewind, ob, data, offset, size);
	if (n) {
		ob->size -= rewind;
		md->callbacks.autolink(ob, link, kind, md->opaque);
	}
	return n;
}

} // namespace

size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__url, AUTOLINK_NORMAL);
}

size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__email, AUTOLINK_EMAIL);
}

/* "w" trigger: an address beginning "www." becomes a link to it over
 * "http://", its text shown as written. */
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (www_refused_at_once(md, data, offset, size))
		return 0;

	work_buffer text(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(ql_autolink__www, text, &rewind, ob, data, offset, size);
	if (n == 0)
		return 0;

	work_buffer url(md, WORK_SPAN);
	bufputs(url, "http://");
	bufput(url, text->data, text->size);
	ob->size -= rewind;

	if (cb.normal_text) {
		work_buffer content(md, WORK_SPAN);
		cb.normal_text(content, text, md->opaque);
		cb.link(ob, url, nullptr, content, md->opaque);
	} else {
		cb.link(ob, url, nullptr, text, md->opaque);
	}
	return n;
}

} // namespace quillet_parser
