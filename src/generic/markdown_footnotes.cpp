/* Footnotes: definitions are taken out of the working text before its
 * blocks are parsed, found again by label when a reference meets them, and
 * rendered after the document in the order of their first references. */
#include "markdown_phases.h"

namespace quillet_parser {

/* ---- Footnotes ----
 * Definitions "[^label]: text", with the lines indented under them, are
 * taken out of the working text before its blocks are parsed, left as
 * blank lines; each label and body goes after the document's own text in
 * the same buffer, and a table finds the notes by label.  A reference numbers its note on first
 * use; after the document the notes are rendered in that order, each once,
 * so that notes referring to notes are numbered as they are met. */

namespace {

/* A label is at most this long, without blanks or brackets. */
constexpr size_t MAX_FOOTNOTE_LABEL = 999;

/* Where the "]" ends the label that begins at data[i], after "[^"; 0 when
 * there is no label there. */
size_t footnote_label_end(const uint8_t *data, size_t i, size_t size)
{
	const size_t start = i, limit = std::min(size, i + MAX_FOOTNOTE_LABEL + 1);
	for (; i < limit; ++i) {
		const uint8_t c = data[i];
		if (c == ']')
			return i > start ? i : 0;
		if (c == ' ' || c == '\n' || c == '[')
			return 0;
	}
	return 0;
}

uint64_t footnote_hash(const uint8_t *label, size_t size)
{
	uint64_t h = 1469598103934665603ull;
	for (size_t i = 0; i < size; ++i)
		h = (h ^ ascii::to_lower(label[i])) * 1099511628211ull;
	return h;
}

bool same_label(const uint8_t *a, const uint8_t *b, size_t size)
{
	for (size_t i = 0; i < size; ++i)
		if (ascii::to_lower(a[i]) != ascii::to_lower(b[i]))
			return false;
	return true;
}

/* The slot of label: the one holding its note, or the free one where it
 * would go. */
size_t *footnote_slot(const ql_footnotes &fn, const uint8_t *label, size_t size)
{
	const size_t mask = fn.slot_count - 1;
	for (size_t s = footnote_hash(label, size) & mask;; s = (s + 1) & mask) {
		if (!fn.slots[s])
			return &fn.slots[s];
		const ql_footnotes::note &n = fn.notes[fn.slots[s] - 1];
		if (n.label_size == size && same_label(fn.text + n.label, label, size))
			return &fn.slots[s];
	}
}

ql_footnotes::note *find_footnote(const ql_footnotes &fn, const uint8_t *label, size_t size)
{
	if (!fn.count)
		return nullptr;
	const size_t slot = *footnote_slot(fn, label, size);
	return slot ? &fn.notes[slot - 1] : nullptr;
}

/* Room for one more note in every array, the slots kept at most half full. */
bool footnote_room(ql_footnotes &fn)
{
	if (fn.count < fn.capacity)
		return true;
	const size_t capacity = fn.capacity ? 2 * fn.capacity : 16;
	auto *notes = static_cast<ql_footnotes::note *>(std::realloc(fn.notes, capacity * sizeof(ql_footnotes::note)));
	if (notes)
		fn.notes = notes;
	auto *order = static_cast<size_t *>(std::realloc(fn.order, capacity * sizeof(size_t)));
	if (order)
		fn.order = order;
	if (!notes || !order)
		return false;
	fn.capacity = capacity;
	return true;
}

bool rebuild_footnote_slots(ql_footnotes &fn)
{
	const size_t count = 4 * fn.capacity;
	size_t *slots = static_cast<size_t *>(std::calloc(count, sizeof *slots));
	if (!slots)
		return false;
	std::free(fn.slots);
	fn.slots = slots;
	fn.slot_count = count;
	for (size_t i = 0; i < fn.count; ++i)
		*footnote_slot(fn, fn.text + fn.notes[i].label, fn.notes[i].label_size) = i + 1;
	return true;
}

} // namespace

void free_footnotes(ql_footnotes *fn)
{
	if (!fn)
		return;
	std::free(fn->notes);
	std::free(fn->slots);
	std::free(fn->order);
	std::free(fn);
}

namespace {

/* A definition's first line at data[beg]: up to three spaces, "[^label]:".
 * Sets the label's bounds and returns where the text after the colon and
 * its spaces begins, or 0. */
size_t footnote_definition(const uint8_t *data, size_t beg, size_t size, size_t *label, size_t *label_end)
{
	size_t i = beg + count_indent(data + beg, size - beg, 3);
	if (i + 2 >= size || data[i] != '[' || data[i + 1] != '^')
		return 0;
	const size_t end = footnote_label_end(data, i + 2, size);
	if (!end || end + 1 >= size || data[end + 1] != ':')
		return 0;
	*label = i + 2;
	*label_end = end;
	return skip_spaces(data, end + 2, size);
}

/* Where the body of the definition whose text begins at body ends: its
 * first line, lines indented four spaces or more (blank lines between
 * them), and lines right under a line of text that begin no other
 * definition.  Each line goes to out, indented ones less four spaces. */
size_t footnote_body(buf *out, const uint8_t *data, size_t body, size_t size)
{
	size_t end = line_end(data, body, size);
	bufput(out, data + body, end - body);
	size_t blanks = 0;
	bool after_text = true;
	size_t label, label_end;
	for (size_t beg = end; beg < size; beg = end) {
		end = line_end(data, beg, size);
		if (is_empty(data + beg, end - beg)) {
			blanks++;
			after_text = false;
			continue;
		}
		const bool indented = prefix_code(data + beg, end - beg) != 0;
		if (!indented && (!after_text || footnote_definition(data, beg, size, &label, &label_end)))
			return beg - blanks;
		for (; blanks; --blanks)
			bufputc(out, '\n');
		const size_t from = indented ? beg + 4 : beg;
		bufput(out, data + from, end - from);
		after_text = true;
	}
	return size - blanks;
}

/* Adds the note whose label and body bodies holds at these offsets; the
 * first definition of a label holds. */
void add_footnote(ql_footnotes &fn, const buf *bodies, size_t label, size_t label_size, size_t body, size_t body_size)
{
	if (body + body_size > bodies->size || label + label_size > body)
		return; /* an append was dropped: the render stops */
	fn.text = bodies->data;
	if (find_footnote(fn, bodies->data + label, label_size))
		return;
	if (!footnote_room(fn) || (fn.slot_count != 4 * fn.capacity && !rebuild_footnote_slots(fn))) {
		buf__note_no_memory();
		return;
	}
	fn.notes[fn.count] = {label, label_size, body, body_size, 0};
	*footnote_slot(fn, bodies->data + label, label_size) = fn.count + 1;
	fn.count++;
}

/* Takes the definitions out of the size bytes of the working text at data,
 * their labels and bodies into bodies.  A definition's lines become blank
 * ones, which end the blocks around them as the definition did, so that
 * the text around it need not move. */
void take_footnotes(ql_footnotes &fn, buf *bodies, uint8_t *data, size_t size)
{
	/* The "^" is looked for, far rarer than the "[" before it. */
	for (size_t caret = 1; caret < size; ++caret) {
		const uint8_t *found = static_cast<const uint8_t *>(std::memchr(data + caret, '^', size - caret));
		if (!found)
			break;
		caret = static_cast<size_t>(found - data);
		if (data[caret - 1] != '[')
			continue;
		size_t line = caret - 1;
		while (line > 0 && data[line - 1] == ' ' && caret - 1 - line < 3)
			--line;
		size_t label, label_end, body = 0;
		if (line == 0 || data[line - 1] == '\n')
			body = footnote_definition(data, line, size, &label, &label_end);
		if (!body)
			continue;
		const size_t label_at = bodies->size;
		bufput(bodies, data + label, label_end - label);
		const size_t body_at = bodies->size;
		const size_t stop = footnote_body(bodies, data, body, size);
		add_footnote(fn, bodies, label_at, label_end - label, body_at, bodies->size - body_at);
		for (size_t i = line; i < stop; ++i)
			if (data[i] != '\n')
				data[i] = ' ';
		caret = stop;
	}
}

} // namespace

/* Takes the notes out of the working text and puts their labels and
 * bodies after it, the table in md->footnotes (left null when there are
 * none).  Returns the size of the document's own text. */
size_t gather_footnotes(ql_markdown *md, buf *text)
{
	/* Most documents hold no "^" at all. */
	if (!std::memchr(text->data, '^', text->size))
		return text->size;
	ql_footnotes *fn = static_cast<ql_footnotes *>(std::calloc(1, sizeof(ql_footnotes)));
	buf *bodies = bufnew(64);
	if (!fn || !bodies) {
		std::free(fn);
		bufrelease(bodies);
		buf__note_no_memory();
		return text->size;
	}
	const size_t main_size = text->size;
	take_footnotes(*fn, bodies, text->data, main_size);
	if (fn->count) {
		bufput(text, bodies->data, bodies->size);
		fn->text = text->data + main_size;
	}
	bufrelease(bodies);
	if (fn->count && text->size == main_size + (fn->notes[fn->count - 1].body + fn->notes[fn->count - 1].body_size))
		md->footnotes = fn;
	else
		free_footnotes(fn);
	return main_size;
}

/* "[^label]" for a note that has a definition, outside a link's text: its
 * reference, the note numbered on first use. */
size_t char_footnote_ref(buf *ob, ql_markdown *md, const uint8_t *data, size_t size)
{
	ql_footnotes *fn = md->footnotes;
	if (!fn || md->link_text_depth || size < 4 || data[1] != '^')
		return 0;
	const size_t end = footnote_label_end(data, 2, size);
	ql_footnotes::note *n = end ? find_footnote(*fn, data + 2, end - 2) : nullptr;
	if (!n)
		return 0;
	const bool first = n->number == 0;
	if (first) {
		fn->order[fn->used] = static_cast<size_t>(n - fn->notes);
		n->number = static_cast<unsigned>(++fn->used);
	}
	return md->callbacks.footnote_ref(ob, n->number, first, md->opaque) ? end + 1 : 0;
}

/* The notes referred to, after the document, in the order of their
 * numbers; a note rendered may number more. */
void render_footnotes(buf *ob, ql_markdown *md)
{
	ql_footnotes *fn = md->footnotes;
	if (!fn->used)
		return;
	work_buffer list(md, WORK_BLOCK);
	for (size_t i = 0; i < fn->used && !output_incomplete(md); ++i) {
		const ql_footnotes::note &n = fn->notes[fn->order[i]];
		work_buffer body(md, WORK_BLOCK);
		parse_block(body, md, const_cast<uint8_t *>(fn->text) + n.body, n.body_size);
		md->callbacks.footnote_def(list, body, n.number, md->opaque);
	}
	md->callbacks.footnotes(ob, list, md->opaque);
}

} // namespace quillet_parser
