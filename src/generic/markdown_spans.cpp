/* The parser's span rules: the trigger map that picks the bytes a span
 * stops at, the walk that hands ordinary text on in runs, the table of
 * span rules with the tests that decline a trigger at sight, and the
 * handlers of every trigger but links (escapes, entities, line breaks,
 * code spans, emphasis, inline tags and angle-bracket autolinks,
 * superscript); links and bare links are in markdown_links.cpp. */
#include "markdown_phases.h"

namespace quillet_parser {

namespace {

/* Routines used before the sections that define them. */
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t entity_length(const uint8_t *data, size_t size);
bool emphasis_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool langle_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool superscript_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size);
bool no_intra_emphasis(const ql_markdown *md);
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size);
size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

} // namespace

/* Fill the active-character map from the triggers' table, the callbacks
 * present and the extensions chosen: an absent callback turns its trigger
 * off. */
void fill_active_chars(ql_markdown *md)
{
	const unsigned met = trigger_needs_met(md->callbacks);
	std::memset(md->active_char, ACT_NONE, sizeof md->active_char);
	for (const span_trigger &trigger : SPAN_TRIGGERS) {
		const bool wanted = (!trigger.needs || (trigger.needs & met)) &&
		                    (!trigger.extension || (md->extensions & trigger.extension));
		if (wanted)
			md->active_char[trigger.byte] = trigger.code;
	}
}

/* ---- Span walk ---- */

namespace {

/* A trigger handler: the trigger at data, offset bytes of the span before
 * it, size bytes from it on; returns the bytes consumed, 0 to decline. */
using char_trigger = size_t (*)(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

/* Bytes a backslash may escape. */
constexpr std::string_view escape_chars = "\\`*_{}[]()#+-.!:|&<>";

/* Whether the line feed at data[0] cannot be a hard break: two spaces
 * must stand before it in the span. */
inline bool linebreak_declined_at_sight(const uint8_t *data, size_t offset)
{
	return offset < 2 || data[-1] != ' ' || data[-2] != ' ';
}

/* A test of the trigger at data[0], with offset bytes of the span before
 * it and size bytes from it on; one at sight reads only those bytes. */
using trigger_test = bool (*)(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
using sight_test = bool (*)(const uint8_t *data, size_t offset, size_t size);

/* A test put to the index of the top-level span, in which data[0] stands
 * at position at. */
using index_test = bool (*)(ql_markdown *md, linear::span_index &ix, size_t at, const uint8_t *data, size_t size);

/* What the walk knows of one code of the active-character map (the bytes
 * that carry the code are the rows of SPAN_TRIGGERS):
 * - handle, its handler;
 * - declined_at_sight: the handler declines on its first test, which reads
 *   only the bytes beside the trigger; where runs of text may be joined,
 *   the walk passes such a trigger as text;
 * - refused_at_once: the handler declines, neither writing nor taking
 *   anything: the byte is then text like its neighbours;
 * - refused_to_the_end: once refused at once, every later one of its byte
 *   in the span would be too, the bytes the handler needs after it (the
 *   "]" of a link text, or without definitions the ")" of an inline link;
 *   the ">" of a tag; the "." of an address's domain; a closer of any kind
 *   for an emphasis run) being all before it.
 * A test left null never holds. */
struct span_rule {
	unsigned code;
	char_trigger handle;
	sight_test declined_at_sight;
	trigger_test refused_at_once;
	index_test refused_to_the_end;
};

/* Whether the index holds no byte of set id after position at. */
inline bool none_after(linear::span_index &ix, size_t at, unsigned id)
{
	const linear::position_set *set = linear::byte_set(ix, id);
	return set && at + 1 >= set->end();
}

/* One row per code, row i for code i. */
constexpr span_rule span_rules[] = {
	{ACT_NONE, nullptr, nullptr, nullptr, nullptr},
	{ACT_EMPHASIS, char_emphasis, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return emphasis_refused_at_once(md, data, size); },
	 [](ql_markdown *md, linear::span_index &ix, size_t, const uint8_t *data, size_t size) {
		 return linear::no_closer_after(ix, data, size, no_intra_emphasis(md));
	 }},
	{ACT_CODESPAN, char_codespan, nullptr, nullptr, nullptr},
	{ACT_LINEBREAK, char_linebreak,
	 [](const uint8_t *data, size_t offset, size_t) { return linebreak_declined_at_sight(data, offset); },
	 nullptr, nullptr},
	{ACT_LINK, char_link, nullptr, link_refused_at_once,
	 [](ql_markdown *md, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_CLOSE_BRACKET) ||
		        (!has_definitions(md) && none_after(ix, at, linear::SET_CLOSE_PAREN));
	 }},
	{ACT_LANGLE, char_langle_tag, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return langle_refused_at_once(md, data, size); },
	 [](ql_markdown *, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_GT);
	 }},
	{ACT_ESCAPE, char_escape, nullptr, nullptr, nullptr},
	{ACT_ENTITY, char_entity, nullptr,
	 [](ql_markdown *, const uint8_t *data, size_t, size_t size) { return entity_length(data, size) == 0; }, nullptr},
	{ACT_AUTOLINK_URL, char_autolink_url,
	 [](const uint8_t *data, size_t, size_t size) { return !autolink::url_may_start(data, size); },
	 nullptr, nullptr},
	{ACT_AUTOLINK_EMAIL, char_autolink_email, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) {
		 return bare_link_refused_at_once(md, data, size, AUTOLINK_EMAIL);
	 },
	 [](ql_markdown *, linear::span_index &ix, size_t at, const uint8_t *, size_t) {
		 return none_after(ix, at, linear::SET_DOT);
	 }},
	{ACT_AUTOLINK_WWW, char_autolink_www,
	 [](const uint8_t *data, size_t offset, size_t size) { return !autolink::www_may_start(data, offset, size); },
	 www_refused_at_once, nullptr},
	{ACT_SUPERSCRIPT, char_superscript, nullptr,
	 [](ql_markdown *md, const uint8_t *data, size_t, size_t size) { return superscript_refused_at_once(md, data, size); },
	 nullptr},
};
constexpr unsigned SPAN_RULE_CODES = sizeof span_rules / sizeof span_rules[0];

/* Whether the address of a routine another file defines may be tested in
 * a constant expression: the address sanitizer's build cannot, so there
 * the rows' routines are tested as the walk runs. */
#if defined(QUILLET_ADDRESS_SANITIZER)
constexpr bool ADDRESSES_ARE_CONSTANT = false;
#else
constexpr bool ADDRESSES_ARE_CONSTANT = true;
#endif

/* The test in column Test of code's row, false where the row has none.
 * The rows are known when compiling, so the tests are inlined and asked
 * in turn, as the cases of a switch are. */
template <auto Test, unsigned Code = ACT_NONE + 1, typename... Args>
inline bool rule_holds(unsigned code, Args &&...args)
{
	if constexpr (Code == SPAN_RULE_CODES) {
		return false;
	} else {
		if constexpr (!ADDRESSES_ARE_CONSTANT || span_rules[Code].*Test != nullptr)
			if (code == Code && span_rules[Code].*Test)
				return (span_rules[Code].*Test)(args...);
		return rule_holds<Test, Code + 1>(code, args...);
	}
}

/* Whether the handler of the trigger at data[0] declines it at sight: a
 * line feed that is no break, a ":" that no "//" follows, a "w" that
 * cannot begin "www.". */
inline bool declined_at_sight(const ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return rule_holds<&span_rule::declined_at_sight>(md->active_char[data[0]], data, offset, size);
}

/* The first position at or after i where the walk stops, or size: a
 * trigger byte of the span's map (active), less, where runs may be joined
 * (Joins), the triggers declined at sight.  Ordinary text is the common
 * case: where the processor compares sixteen bytes at once, the bytes that
 * may be triggers are found a block at a time (the last block being the
 * one that ends at size) and tested one by one; elsewhere, and in spans of
 * fewer than sixteen bytes, every byte is looked up, four at a time
 * before the tail. */
template <bool Joins, bool NearFirst = false>
inline size_t first_stop(const ql_markdown *md, const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	const auto stops = [md, active, data, size](size_t at) {
		return active[data[at]] && !(Joins && declined_at_sight(md, data + at, at, size - at));
	};
#if QL_SSE2
	/* Where triggers stand close together (NearFirst), the next sixteen
	 * bytes are looked up one by one before blocks are: a block costs
	 * more than a few lookups. */
	if (NearFirst) {
		for (const size_t near = size - i > 16 ? i + 16 : size; i < near; ++i)
			if (stops(i))
				return i;
	}
	const auto first_in = [&stops](size_t at, unsigned mask) {
		for (; mask; mask &= mask - 1)
			if (stops(at + lowest_bit(mask)))
				return at + lowest_bit(mask);
		return linear::none;
	};
	for (; i + 16 <= size; i += 16) {
		const size_t at = first_in(i, span_trigger_candidates(load16(data + i)));
		if (at != linear::none)
			return at;
	}
	if (i < size && size >= 16) {
		const size_t at = first_in(i, span_trigger_candidates(load16(data + size - 16)) >> (i - (size - 16)));
		return at != linear::none ? at : size;
	}
#endif
	for (; i + 4 <= size; i += 4) {
		if (stops(i))
			return i;
		if (stops(i + 1))
			return i + 1;
		if (stops(i + 2))
			return i + 2;
		if (stops(i + 3))
			return i + 3;
	}
	while (i < size && !stops(i))
		i++;
	return i;
}

template <bool Joins, bool NearFirst = false>
inline size_t skip_ordinary(const ql_markdown *md, const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	const size_t at = first_stop<Joins, NearFirst>(md, active, data, i, size);
	count_scanned(SCAN_WALK, (at < size ? at + 1 : size) - i);
	return at;
}

/* A run of ordinary bytes, or one escaped byte, goes to normal_text as a
 * view; without that callback it is copied as it is. */
void put_text(buf *ob, ql_markdown *md, const uint8_t *data, size_t size)
{
	if (md->callbacks.normal_text) {
		const buf view = make_view(data, size);
		md->callbacks.normal_text(ob, &view, md->opaque);
	} else {
		bufput(ob, data, size);
	}
}

/* Whether runs of text may be handed on joined: the text callback (or the
 * plain copy when there is none) gives for two runs what it gives for the
 * two joined. */
bool text_joins(const ql_markdown *md)
{
	return linear::enabled && md->joins_text;
}

/* The active-character map of one span, less the trigger bytes that are
 * declined at once wherever they stand in the rest of it ("[" after the
 * last "]"): the walk passes those as text without asking again.  The
 * span's own copy of the map is made when the first byte goes; without
 * memory for it, the byte is asked about again each time. */
class span_triggers {
public:
	explicit span_triggers(const uint8_t *active) : active_(active) {}
	~span_triggers()
	{
		/* Most spans never need a map of their own. */
		if (own_)
			std::free(own_);
	}
	span_triggers(const span_triggers &) = delete;
	span_triggers &operator=(const span_triggers &) = delete;

	const uint8_t *active() const { return active_; }

	void pass(uint8_t c)
	{
		if (!own_) {
			own_ = static_cast<uint8_t *>(std::malloc(256));
			if (!own_)
				return;
			std::memcpy(own_, active_, 256);
			active_ = own_;
		}
		own_[c] = 0;
	}

private:
	const uint8_t *active_;
	uint8_t *own_ = nullptr;
};

} // namespace

/* One pass over the span: ordinary bytes are handed on in runs, and each
 * trigger byte goes to its handler.  A run is emitted even when empty (a
 * trigger at the start or right after a construct), except at the end.  A
 * declined trigger starts the next run.  Where runs may be joined, empty
 * runs are left out, a trigger its handler declines at sight is passed
 * over as text, and so, once the span has declined many, is one its
 * handler would decline at once: text where every byte is a trigger then
 * costs no handler call per byte. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if (output_incomplete(md) || nesting_exceeded(md, size) || !size)
		return;
	linear::span_scope scope(md, data, size);

	span_triggers triggers(md->active_char);
	/* Ordinary text declines a few triggers; the test for declining at
	 * once pays off only in text that declines many (the eager build
	 * tests from the first on). */
	constexpr size_t many_declined = linear::eager ? 0 : 32;
	const bool joins = text_joins(md);
	size_t declined = 0;
	size_t start = 0;
	size_t i = 0;
	const auto skip = [md, &triggers, data, size, joins](size_t from) {
		return joins ? skip_ordinary<true>(md, triggers.active(), data, from, size)
		             : skip_ordinary<false>(md, triggers.active(), data, from, size);
	};
	for (;;) {
		i = skip(i);
		if (joins && declined >= many_declined)
			while (i < size && refused_at_once(md, data + i, i, size - i)) {
				if (refused_to_the_end(md, data + i, size - i))
					triggers.pass(data[i]);
				i = skip_ordinary<true, true>(md, triggers.active(), data, i + 1, size);
			}
		if (i > start || !joins)
			put_text(ob, md, data + start, i - start);
		if (i >= size || output_incomplete(md))
			return;

		const size_t consumed = span_rules[triggers.active()[data[i]]].handle(ob, md, data + i, i, size - i);
		if (!consumed) {
			start = i++;
			declined++;
			continue;
		}
		i += consumed;
		start = i;
		if (i >= size)
			return;
	}
}

/* ---- Escapes, character references, line breaks, code spans ---- */

namespace {

/* A backslash before one of escape_chars stands for that byte alone.  A
 * backslash that ends the span is dropped; it consumes one byte more than
 * is left, which ends the walk. */
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (size == 1)
		return 2;
	if (data[1] == '\n' && (md->extensions & EXT_BACKSLASH_BREAKS))
		return md->callbacks.linebreak && md->callbacks.linebreak(ob, md->opaque) ? 2 : 0;
	if (escape_chars.find(static_cast<char>(data[1])) == std::string_view::npos)
		return 0;
	put_text(ob, md, data + 1, 1);
	return 2;
}

/* The length of the entity at data[0], or 0: "&", an optional "#", letters
 * and digits, ";".  The name is not checked against any list: whatever is
 * well formed passes through as written. */
size_t entity_length(const uint8_t *data, size_t size)
{
	size_t end = 1;
	if (end < size && data[end] == '#')
		end++;
	while (end < size && is_alnum(data[end]))
		end++;
	count_scanned(SCAN_TAG, end < size ? end + 1 : end);
	return end < size && data[end] == ';' ? end + 1 : 0;
}

size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const size_t end = entity_length(data, size);
	if (!end)
		return 0;

	if (md->callbacks.entity) {
		const buf view = make_view(data, end);
		md->callbacks.entity(ob, &view, md->opaque);
	} else {
		bufput(ob, data, end);
	}
	return end;
}

/* Two spaces before a line feed make a hard break.  The spaces have already
 * been written with the text before the trigger, so they are taken back
 * from the output, all of them, and stay taken back if the break is
 * refused. */
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t)
{
	if (linebreak_declined_at_sight(data, offset))
		return 0;
	while (ob->size && ob->data[ob->size - 1] == ' ')
		ob->size--;
	return md->callbacks.linebreak(ob, md->opaque) ? 1 : 0;
}

size_t scanned_codespan_end(ql_markdown *md, const uint8_t *data, size_t size, size_t *delims)
{
	size_t n = 0;
	while (n < size && data[n] == '`')
		n++;
	*delims = n;

	size_t end = n;
	size_t closing = 0;
	while (end < size && closing < n) {
		if (closing == 0) {
			/* Between runs, straight to the next backquote. */
			end = scan_for_byte(data, end, size, '`');
			if (end == size)
				break;
		}
		closing = data[end] == '`' ? closing + 1 : 0;
		end++;
	}
	count_scanned(SCAN_CODESPAN, end);
	linear::spend(md, end);
	return closing < n ? 0 : end;
}

/* A run of n backquotes up to the next run of n (the first n of a longer
 * run).  Spaces inside the delimiters are trimmed; nothing inside is
 * interpreted.  Empty code is reported with a null text. */
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	size_t delims = 0;
	size_t end = linear::none;
	if (linear::span_index *ix = linear::indexed(md))
		end = linear::codespan_end(*ix, data, size, &delims);
	if (end == linear::none)
		end = scanned_codespan_end(md, data, size, &delims);
	if (end == 0)
		return 0;

	size_t b = delims;
	while (b < end && data[b] == ' ')
		b++;
	size_t e = end - delims;
	while (e > delims && data[e - 1] == ' ')
		e--;

	int rendered;
	if (b < e) {
		const buf code = make_view(data + b, e - b);
		rendered = md->callbacks.codespan(ob, &code, md->opaque);
	} else {
		rendered = md->callbacks.codespan(ob, nullptr, md->opaque);
	}
	return rendered ? end : 0;
}

} // namespace

/* ---- Emphasis and strikethrough ---- */

namespace {

/* What the closing search learned from a code span or bracket it stepped
 * over: either it ended, with inner (the first delimiter met inside, or 0)
 * as its answer, or it resumes at i. */
struct emph_search_step {
	size_t i;
	size_t inner;
	bool ended;
};

/* The code span opened by the backquote run at i: its first delimiter c
 * becomes the answer if the text ends inside the span or right at its
 * closing run.  After a complete closing run the byte that follows it is
 * passed over unexamined. */
emph_search_step skip_emph_codespan(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	const size_t from = i;
	size_t delims = 0;
	while (i < size && data[i] == '`') {
		i++;
		delims++;
	}
	if (i >= size) {
		count_scanned(SCAN_EMPHASIS, i - from);
		return {i, 0, true};
	}

	size_t inner = 0;
	size_t closing = 0;
	while (closing < delims) {
		if (!inner && data[i] == c)
			inner = i;
		closing = data[i] == '`' ? closing + 1 : 0;
		if (++i >= size) {
			count_scanned(SCAN_EMPHASIS, i - from);
			return {i, inner, true};
		}
	}
	count_scanned(SCAN_EMPHASIS, i + 1 - from);
	return {i + 1, 0, false};
}

/* Scans data[i .. size) up to the byte close, remembering in inner the first
 * delimiter c met if inner is still unset; returns the position of close, or
 * size when there is none. */
size_t scan_bracket_part(const uint8_t *data, size_t i, size_t size, uint8_t close, uint8_t c, size_t &inner)
{
	/* An unclosed bracket makes this read to the span's end: the two
	 * bytes are looked for with memchr. */
	const size_t from = i;
	const uint8_t *found = i < size ? find_counted(SCAN_EMPHASIS, data + i, close, size - i) : nullptr;
	i = found ? static_cast<size_t>(found - data) : size;
	if (!inner && i > from) {
		const void *delimiter = std::memchr(data + from, c, i - from);
		if (delimiter)
			inner = static_cast<size_t>(static_cast<const uint8_t *>(delimiter) - data);
	}
	return i;
}

/* The bracket at i and, if one follows after blanks, the "[...]" or "(...)"
 * that completes a link; no nesting and no escapes.  A delimiter seen
 * inside closes the emphasis when the text ends within the construct, or
 * when the bracket is not followed by a link's second part: then the
 * bracket was plain text after all. */
emph_search_step skip_emph_bracket(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	size_t inner = 0;
	i = scan_bracket_part(data, i + 1, size, ']', c, inner);
	if (i < size)
		i++;
	const size_t blanks = i;
	while (i < size && is_blank(data[i]))
		i++;
	count_scanned(SCAN_EMPHASIS, i - blanks);
	if (i >= size)
		return {i, inner, true};

	uint8_t close;
	if (data[i] == '[')
		close = ']';
	else if (data[i] == '(')
		close = ')';
	else
		return {i, inner, inner != 0};

	i = scan_bracket_part(data, i + 1, size, close, c, inner);
	if (i >= size)
		return {i, inner, true};
	return {i + 1, 0, false};
}

/* Position of the next closing candidate for the delimiter c, skipping code
 * spans and link-like brackets; 0 when there is none.  Position 0 is the
 * byte the caller stands on and is never examined.  *read is set to how
 * many bytes from data on the search looked at: a candidate remembered
 * inside a code span or bracket is returned only after the search has
 * read on to the span's end, or to the byte after the bracket, and that
 * is what the search cost. */
size_t find_emph_char(const uint8_t *data, size_t size, uint8_t c, size_t *read)
{
	size_t i = 1;
	*read = size;
	if (size <= 1)
		return 0;

	while (i < size) {
		/* Emphasis delimiters are closed only by the same byte; code
		 * spans and brackets are the constructs the search steps over. */
		const size_t from = i;
		i = find_any_of(data, i, size, c, '`', '[');
		count_scanned(SCAN_EMPHASIS, (i < size ? i + 1 : size) - from);
		if (i >= size)
			return 0;
		if (data[i] == c) {
			*read = i + 1;
			return i;
		}
		if (data[i - 1] == '\\') {
			i++;
			continue;
		}

		const emph_search_step step =
			data[i] == '`' ? skip_emph_codespan(data, i, size, c) : skip_emph_bracket(data, i, size, c);
		if (step.ended) {
			*read = step.i < size ? step.i + 1 : size;
			return step.inner;
		}
		i = step.i;
	}
	return 0;
}

/* Whether a single closer must also end its word. */
bool no_intra_emphasis(const ql_markdown *md)
{
	return (md->extensions & EXT_NO_INTRA_EMPHASIS) != 0;
}

/* find_emph_char, what it read charged to the span's plain budget. */
size_t find_emph_char_plain(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c)
{
	size_t read;
	const size_t len = find_emph_char(data, size, c, &read);
	linear::spend(md, read);
	return len;
}

/* The closer of kind for the delimiter c of the opener whose content is
 * data[0 .. size), the search standing on data[start]: each search examines
 * the bytes after the candidate the last one rejected, until one is taken
 * (its position is returned) or none is left (0).  Once the span has spent
 * its plain budget the index takes the rest of the search over. */
size_t find_closer(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c, closer_kind kind, size_t start)
{
	const bool no_intra = no_intra_emphasis(md);
	size_t i = start;
	while (i < size) {
		size_t closer;
		linear::span_index *ix = linear::indexed(md);
		if (ix && linear::find_closer(*ix, data, size, c, kind, no_intra, i + 1, &closer))
			return closer;
		const size_t len = find_emph_char_plain(md, data + i, size - i, c);
		if (!len)
			return 0;
		i += len;
		size_t next;
		switch (judge_closer(kind, data, i, size, c, no_intra, &next)) {
		case CLOSER_TAKEN: return i;
		case CLOSER_NONE: return 0;
		case CLOSER_GO_ON: i = next - 1; break;
		}
	}
	return 0;
}

/* Renders data[0 .. size) into a span work buffer and offers it to the
 * callback; a refusal leaves ob as it was.  A refusal is remembered, and
 * the same content at a depth where it renders the same is refused again
 * without being parsed. */
bool render_emph(buf *ob, ql_markdown *md, uint8_t *data, size_t size,
                 int (*callback)(buf *, const buf *, void *), unsigned slot)
{
	work_buffer work(md, WORK_SPAN);
	linear::refusal_memo memo(md, slot, data, data + size);
	if (memo.known_refused())
		return false;
	const content_charges charges(md);
	memo.begin_parse();
	parse_inline(work, md, data, size);
	memo.end_parse();
	const size_t before = ob->size;
	const bool taken = callback(ob, work, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken;
}

/* Single emphasis, data just after the opener, up to the closer that
 * judge_closer takes. */
size_t parse_emph1(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	if (!md->callbacks.emphasis)
		return 0;

	/* Handed over from a triple opener at its second delimiter: the search
	 * starts from the third. */
	const size_t start = size > 1 && data[0] == c && data[1] == c ? 1 : 0;
	const size_t closer = find_closer(md, data, size, c, CLOSE_SINGLE, start);
	if (!closer)
		return 0;
	return render_emph(ob, md, data, closer, md->callbacks.emphasis, linear::REFUSED_EMPHASIS)
		? closer + 1 : 0;
}

/* Double emphasis, or strikethrough for "~~", data just after the opener,
 * up to the doubled closer that judge_closer takes. */
size_t parse_emph2(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const auto callback = c == '~' ? md->callbacks.strikethrough : md->callbacks.double_emphasis;
	if (!callback || !size)
		return 0;

	const size_t closer = find_closer(md, data, size, c, CLOSE_DOUBLE, 0);
	if (!closer)
		return 0;
	const unsigned slot = c == '~' ? linear::REFUSED_STRIKETHROUGH : linear::REFUSED_DOUBLE_EMPHASIS;
	return render_emph(ob, md, data, closer, callback, slot) ? closer + 2 : 0;
}

/* Triple emphasis, data just after the three openers.  When the first
 * closer is shorter, the opening run is split: before a single closer the
 * first two delimiters open a double emphasis whose content starts with the
 * third; before a double closer the first one opens a single emphasis whose
 * content starts with the other two. */
size_t parse_emph_triple(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const size_t i = find_closer(md, data, size, c, CLOSE_TRIPLE, 0);
	if (!i)
		return 0;

	if (i + 2 < size && data[i + 1] == c && data[i + 2] == c && md->callbacks.triple_emphasis)
		return render_emph(ob, md, data, i, md->callbacks.triple_emphasis, linear::REFUSED_TRIPLE_EMPHASIS)
			? i + 3 : 0;
	if (i + 1 < size && data[i + 1] == c) {
		const size_t r = parse_emph1(ob, md, data - 2, size + 2, c);
		return r ? r - 2 : 0;
	}
	const size_t r = parse_emph2(ob, md, data - 1, size + 1, c);
	return r ? r - 1 : 0;
}

/* The delimiter run at data[0] decides the kind: one, two or three bytes,
 * followed by something other than a blank; 0 when no emphasis can open
 * here.  "~" counts only doubled; longer runs are text up to their last
 * three. */
unsigned emphasis_opener(const uint8_t *data, size_t size)
{
	const uint8_t c = data[0];
	if (size > 2 && data[1] != c)
		return c == '~' || is_blank(data[1]) ? 0 : 1;
	if (size > 3 && data[1] == c && data[2] != c)
		return is_blank(data[2]) ? 0 : 2;
	if (size > 4 && data[1] == c && data[2] == c && data[3] != c)
		return c == '~' || is_blank(data[3]) ? 0 : 3;
	return 0;
}

/* The closer kind of an opening run of one, two or three delimiters. */
constexpr closer_kind closer_of_run[] = {CLOSE_SINGLE, CLOSE_DOUBLE, CLOSE_TRIPLE};

/* Whether the run at data[0] is declined at once: it opens nothing or, as
 * the index tells, its closer search can find nothing.  The search of a
 * run of n starts n + 1 bytes on. */
bool emphasis_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	const unsigned run = emphasis_opener(data, size);
	if (run == 0)
		return true;
	linear::span_index *ix = linear::indexed(md);
	const bool no_intra = no_intra_emphasis(md);
	return ix && linear::no_closer_from(*ix, data, size, closer_of_run[run - 1], no_intra, run + 1);
}

size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const uint8_t c = data[0];
	size_t r = 0;
	switch (emphasis_opener(data, size)) {
	case 1:
		r = parse_emph1(ob, md, data + 1, size - 1, c);
		return r ? r + 1 : 0;
	case 2:
		r = parse_emph2(ob, md, data + 2, size - 2, c);
		return r ? r + 2 : 0;
	case 3:
		r = parse_emph_triple(ob, md, data + 3, size - 3, c);
		return r ? r + 3 : 0;
	default:
		return 0;
	}
}

} // namespace

/* ---- Inline tags and angle-bracket autolinks ---- */

namespace {

/* The construct from "<" to its ">": its length (0 if there is none) and
 * its autolink kind (0 for a plain tag).  The name and the e-mail address
 * end at the next "<" at the latest, so only the searches for the end of
 * a URL and of a tag can cross the rest of the span. */
size_t scan_angle_tag(const span_scans &scan, int *kind)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	*kind = 0;
	if (size < 3)
		return 0;

	size_t i = data[1] == '/' ? 2 : 1;
	if (!is_alnum(data[i]))
		return 0;
	while (i < size && (is_alnum(data[i]) || data[i] == '.' || data[i] == '+' || data[i] == '-'))
		i++;
	count_scanned(SCAN_TAG, i);
	if (i >= size)
		return 0;

	if (data[i] == '@') {
		size_t at_signs = 0;
		size_t j = i;
		for (; j < size; ++j) {
			uint8_t c = data[j];
			if (c == '@') {
				at_signs++;
			} else if (c == '>') {
				if (at_signs == 1) {
					count_scanned(SCAN_TAG, j - i);
					*kind = AUTOLINK_EMAIL;
					return j + 1;
				}
				break;
			} else if (!is_alnum(c) && c != '-' && c != '.' && c != '_') {
				break;
			}
		}
		count_scanned(SCAN_TAG, j - i);
	}

	/* A scheme needs two bytes, or one after a "/", before its ":". */
	if (i > 2 && data[i] == ':') {
		*kind = AUTOLINK_NORMAL;
		i++;
		if (i >= size)
			return 0;
	}

	if (*kind == AUTOLINK_NORMAL) {
		size_t address = i;
		i = scan.find_escaped<'>', '\'', '"', ' ', '\n'>(i, linear::SET_ANGLE_STOP);
		if (i >= size)
			return 0;
		if (data[i] == '>' && i > address)
			return i + 1;
		*kind = 0;
	}

	i = scan.find(i, linear::SET_GT, [](uint8_t c) { return c == '>'; });
	return i < size ? i + 1 : 0;
}

/* Whether the "<" at data[0] can start nothing: every tag and autolink
 * ends at a ">", and the index tells when none follows. */
bool langle_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.autolink && !md->callbacks.raw_html)
		return true;
	return indexed_none_after(md, data, 1, size, linear::SET_GT);
}

/* "<" trigger: an autolink in angle brackets, or any other tag as raw HTML. */
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (langle_refused_at_once(md, data, size))
		return 0;
	int kind;
	size_t end = scan_angle_tag(span_scans(md, data, size), &kind);
	if (end <= 2)
		return 0;

	if (cb.autolink && kind != 0) {
		/* Inside a link's text the address is shown as text. */
		if (md->link_text_depth)
			return 0;
		work_buffer address(md, WORK_SPAN);
		buf inner = make_view(data + 1, end - 2);
		unescape_text(address, &inner);
		return cb.autolink(ob, address, kind, md->opaque) ? end : 0;
	}
	if (cb.raw_html) {
		buf tag = make_view(data, end);
		return cb.raw_html(ob, &tag, md->opaque) ? end : 0;
	}
	return 0;
}

} // namespace

/* ---- Superscript ---- */

namespace {

/* Whether the "^" at data[0] raises nothing: a word must follow it at
 * once, and a group needs its end. */
bool superscript_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.superscript || size < 2)
		return true;
	if (data[1] != '(')
		return data[1] == ' ' || data[1] == '\n';
	return indexed_none_after(md, data, 2, size, linear::SET_GROUP_END);
}

/* "^" trigger: "^word" or "^(group)" raised; the callback's result is not
 * used, the construct is consumed either way. */
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (superscript_refused_at_once(md, data, size))
		return 0;

	const span_scans scan(md, data, size);
	size_t start, stop, end;
	if (data[1] == '(') {
		/* The group also ends right after any backslash inside it. */
		size_t p = scan.find_where(2, linear::SET_GROUP_END,
		                           [data](size_t j) { return data[j] == ')' || data[j - 1] == '\\'; });
		if (p >= size)
			return 0;
		start = 2;
		stop = p;
		end = p + 1;
		if (stop == start)
			return 3;
	} else {
		size_t p = scan.find(1, linear::SET_BLANK, [](uint8_t c) { return c == ' ' || c == '\n'; });
		start = 1;
		stop = p;
		end = p;
		if (stop == start)
			return 0;
	}

	work_buffer content(md, WORK_SPAN);
	parse_inline(content, md, data + start, stop - start);
	md->callbacks.superscript(ob, content, md->opaque);
	linear::content_depends_on_depth(md);
	return end;
}

} // namespace

/* ---- Triggers declined at once ---- */

namespace {

/* Each row of span_rules stands at its code, and each code of
 * SPAN_TRIGGERS has a handler.  Asked here, where every handler is
 * defined: a build that keeps null checks cannot fold a null test of a
 * function only declared. */
constexpr bool span_rules_in_order()
{
	for (unsigned code = 0; code < SPAN_RULE_CODES; code++)
		if (span_rules[code].code != code || (ADDRESSES_ARE_CONSTANT && code != ACT_NONE && !span_rules[code].handle))
			return false;
	for (const span_trigger &trigger : SPAN_TRIGGERS)
		if (trigger.code == ACT_NONE || trigger.code >= SPAN_RULE_CODES)
			return false;
	return true;
}
static_assert(span_rules_in_order(), "span_rules holds one row per code, in order, for every trigger");

/* Whether the trigger at data[0] is declined by its handler at once. */
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return rule_holds<&span_rule::refused_at_once>(md->active_char[data[0]], md, data, offset, size);
}

/* Whether, once the trigger at data[0] has been declined at once, every
 * later one of its byte in the span (size bytes from data on) would be
 * too.  Only asked of the index, whose sets end where the top-level span
 * does. */
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size)
{
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	return rule_holds<&span_rule::refused_to_the_end>(md->active_char[data[0]], md, *ix,
	                                                  linear::position_in(*ix, data), data, size);
}

} // namespace

} // namespace quillet_parser
