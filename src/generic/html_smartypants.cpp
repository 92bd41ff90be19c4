/* Typographic filter over finished HTML: straight quotes become curly-quote
 * entities, "--" and "---" dashes, "..." an ellipsis, "(c)" "(r)" "(tm)"
 * symbols and 1/2 1/4 3/4 fractions.  Tags, and the whole of pre, code, kbd
 * and script elements, are copied untouched.  One left-to-right scan: a
 * byte table picks out the trigger bytes, everything else is copied in runs. */
#include "html_smartypants.h"

#include <cstring>

#include "ascii.h"
#include "buffer_append.h"
#include "html.h"

namespace {

/* Whether a single and a double quote are open; fresh for every call. */
struct smartypants_state {
	int single_open;
	int double_open;
};

/* A handler gets the text from its trigger on and returns how many bytes
 * after the trigger it consumed; it always writes something for the trigger
 * itself, since the scan never copies a trigger byte. */
using smartypants_handler = size_t (*)(struct buf *ob, smartypants_state *smrt,
                                       uint8_t previous_char, const uint8_t *text, size_t size);

/* The byte 0 stands for "no byte" (start or end of the text). */
constexpr bool is_word_boundary(uint8_t c)
{
	return c == 0 || ascii::is_space(c) || ascii::is_punct(c);
}

/* The byte after the trigger, or 0 at the end of the text. */
constexpr uint8_t byte_at(const uint8_t *text, size_t size, size_t i)
{
	return i < size ? text[i] : 0;
}

template <size_t N>
void put_literal(struct buf *ob, const char (&literal)[N])
{
	append(ob, literal, N - 1);
}

/* Position of the first c in text[from .. size), or size. */
size_t find_byte(const uint8_t *text, size_t from, size_t size, uint8_t c)
{
	if (from >= size)
		return size;
	const void *found = std::memchr(text + from, c, size - from);
	return found ? static_cast<size_t>(static_cast<const uint8_t *>(found) - text) : size;
}

/* Writes one curly quote of the kind ('s' or 'd') and flips the open flag:
 * an open quote closes only before a word boundary, a closed one opens only
 * after one.  Returns 1 when it wrote, 0 otherwise. */
int smartypants_quotes(struct buf *ob, uint8_t previous_char, uint8_t next_char,
                       char quote_kind, int *is_open)
{
	if (*is_open ? !is_word_boundary(next_char) : !is_word_boundary(previous_char))
		return 0;

	const char entity[] = {'&', *is_open ? 'r' : 'l', quote_kind, 'q', 'u', 'o', ';'};
	bufput(ob, entity, sizeof entity);
	*is_open = !*is_open;
	return 1;
}

size_t smartypants_cb__dash(struct buf *ob, smartypants_state *, uint8_t,
                            const uint8_t *text, size_t size)
{
	if (size >= 3 && text[1] == '-' && text[2] == '-') {
		put_literal(ob, "&mdash;");
		return 2;
	}
	if (size >= 2 && text[1] == '-') {
		put_literal(ob, "&ndash;");
		return 1;
	}
	append_byte(ob, '-');
	return 0;
}

size_t smartypants_cb__parens(struct buf *ob, smartypants_state *, uint8_t,
                              const uint8_t *text, size_t size)
{
	if (size >= 3) {
		uint8_t a = ascii::to_lower(text[1]);
		uint8_t b = ascii::to_lower(text[2]);
		if (a == 'c' && b == ')') {
			put_literal(ob, "&copy;");
			return 2;
		}
		if (a == 'r' && b == ')') {
			put_literal(ob, "&reg;");
			return 2;
		}
		if (size >= 4 && a == 't' && b == 'm' && text[3] == ')') {
			put_literal(ob, "&trade;");
			return 3;
		}
	}
	append_byte(ob, '(');
	return 0;
}

/* Apostrophes of contractions ('s 't 'm 'd 're 'll 've) are written as a
 * closing quote without touching the quote state. */
bool is_contraction(const uint8_t *text, size_t size)
{
	uint8_t a = ascii::to_lower(text[1]);
	if (a == 's' || a == 't' || a == 'm' || a == 'd')
		return size == 2 || is_word_boundary(text[2]);
	if (size < 3)
		return false;
	uint8_t b = ascii::to_lower(text[2]);
	bool two_letters = (a == 'r' && b == 'e') || (a == 'l' && b == 'l') || (a == 'v' && b == 'e');
	return two_letters && (size == 3 || is_word_boundary(text[3]));
}

size_t smartypants_cb__squote(struct buf *ob, smartypants_state *smrt, uint8_t previous_char,
                              const uint8_t *text, size_t size)
{
	if (size >= 2) {
		/* Two single quotes in a row stand for a double quote. */
		if (text[1] == '\'' &&
		    smartypants_quotes(ob, previous_char, byte_at(text, size, 2), 'd', &smrt->double_open))
			return 1;
		if (is_contraction(text, size)) {
			put_literal(ob, "&rsquo;");
			return 0;
		}
	}
	if (!smartypants_quotes(ob, previous_char, byte_at(text, size, 1), 's', &smrt->single_open))
		append_byte(ob, '\'');
	return 0;
}

size_t smartypants_cb__dquote(struct buf *ob, smartypants_state *smrt, uint8_t previous_char,
                              const uint8_t *text, size_t size)
{
	if (!smartypants_quotes(ob, previous_char, byte_at(text, size, 1), 'd', &smrt->double_open))
		put_literal(ob, "&quot;");
	return 0;
}

/* The renderer writes double quotes as "&quot;", so that entity is treated
 * as a double quote; "&#0;" names no character and is dropped. */
size_t smartypants_cb__amp(struct buf *ob, smartypants_state *smrt, uint8_t previous_char,
                           const uint8_t *text, size_t size)
{
	if (size >= 6 && std::memcmp(text, "&quot;", 6) == 0 &&
	    smartypants_quotes(ob, previous_char, byte_at(text, size, 6), 'd', &smrt->double_open))
		return 5;
	if (size >= 4 && std::memcmp(text, "&#0;", 4) == 0)
		return 3;
	append_byte(ob, '&');
	return 0;
}

size_t smartypants_cb__period(struct buf *ob, smartypants_state *, uint8_t,
                              const uint8_t *text, size_t size)
{
	if (size >= 3 && text[1] == '.' && text[2] == '.') {
		put_literal(ob, "&hellip;");
		return 2;
	}
	if (size >= 5 && text[1] == ' ' && text[2] == '.' && text[3] == ' ' && text[4] == '.') {
		put_literal(ob, "&hellip;");
		return 4;
	}
	append_byte(ob, '.');
	return 0;
}

bool starts_with_fraction(const uint8_t *text, char numerator, char denominator)
{
	return text[0] == numerator && text[1] == '/' && text[2] == denominator;
}

/* 1/2, 1/4 and 3/4 standing alone; the ordinals "1/4th" and "3/4ths" keep
 * their letters after the fraction entity. */
size_t smartypants_cb__number(struct buf *ob, smartypants_state *, uint8_t previous_char,
                              const uint8_t *text, size_t size)
{
	if (is_word_boundary(previous_char) && size >= 3) {
		bool alone = size == 3 || is_word_boundary(text[3]);
		if (starts_with_fraction(text, '1', '2') && alone) {
			put_literal(ob, "&frac12;");
			return 2;
		}
		if (starts_with_fraction(text, '1', '4') &&
		    (alone || (size >= 5 && ascii::to_lower(text[3]) == 't' && ascii::to_lower(text[4]) == 'h'))) {
			put_literal(ob, "&frac14;");
			return 2;
		}
		if (starts_with_fraction(text, '3', '4') &&
		    (alone || (size >= 6 && ascii::to_lower(text[3]) == 't' && ascii::to_lower(text[4]) == 'h' &&
		               ascii::to_lower(text[5]) == 's'))) {
			put_literal(ob, "&frac34;");
			return 2;
		}
	}
	append_byte(ob, text[0]);
	return 0;
}

/* Elements whose content is copied untouched. */
constexpr const char *skip_tags[] = {"pre", "code", "kbd", "script"};

/* The name of the skipped element that text opens, or null.  Most tags
 * begin with none of the names' first letters and need no comparison. */
const char *opened_skip_tag(const uint8_t *text, size_t size)
{
	if (size < 2)
		return nullptr;
	for (const char *name : skip_tags)
		if (text[1] == static_cast<uint8_t>(name[0]) && qlhtml_is_tag(text, size, name) == HTML_TAG_OPEN)
			return name;
	return nullptr;
}

/* A tag is copied through its '>'; a skipped element through the '>' of its
 * first closing tag (nesting is not counted).  Without that '>' the copy
 * runs to the end of the text, which ends the scan. */
size_t smartypants_cb__ltag(struct buf *ob, smartypants_state *, uint8_t,
                            const uint8_t *text, size_t size)
{
	size_t end = find_byte(text, 1, size, '>');

	if (const char *skip = opened_skip_tag(text, size)) {
		size_t at = end;
		end = size;
		while ((at = find_byte(text, at, size, '<')) < size) {
			if (qlhtml_is_tag(text + at, size - at, skip) == HTML_TAG_CLOSE) {
				end = find_byte(text, at, size, '>');
				break;
			}
			++at;
		}
	}

	append(ob, text, end < size ? end + 1 : size);
	return end;
}

size_t smartypants_cb__backtick(struct buf *ob, smartypants_state *smrt, uint8_t previous_char,
                                const uint8_t *text, size_t size)
{
	if (size >= 2 && text[1] == '`' &&
	    smartypants_quotes(ob, previous_char, byte_at(text, size, 2), 'd', &smrt->double_open))
		return 1;
	append_byte(ob, '`');
	return 0;
}

/* A backslash exempts the next quote, period, hyphen, backquote or
 * backslash from the filter and is itself dropped. */
size_t smartypants_cb__escape(struct buf *ob, smartypants_state *, uint8_t,
                              const uint8_t *text, size_t size)
{
	if (size >= 2) {
		switch (text[1]) {
		case '\\':
		case '"':
		case '\'':
		case '.':
		case '-':
		case '`':
			append_byte(ob, text[1]);
			return 1;
		default:
			break;
		}
	}
	append_byte(ob, '\\');
	return 0;
}

/* Handler numbers: the index of each handler in smartypants_cb_ptrs. */
enum : uint8_t {
	SP_NONE = 0,
	SP_DASH,
	SP_PARENS,
	SP_SQUOTE,
	SP_DQUOTE,
	SP_AMP,
	SP_PERIOD,
	SP_NUMBER,
	SP_LTAG,
	SP_BACKTICK,
	SP_ESCAPE,
	SP_HANDLER_COUNT
};

constexpr smartypants_handler smartypants_cb_ptrs[SP_HANDLER_COUNT] = {
	nullptr,
	smartypants_cb__dash,
	smartypants_cb__parens,
	smartypants_cb__squote,
	smartypants_cb__dquote,
	smartypants_cb__amp,
	smartypants_cb__period,
	smartypants_cb__number,
	smartypants_cb__ltag,
	smartypants_cb__backtick,
	smartypants_cb__escape,
};

struct trigger {
	uint8_t byte;
	uint8_t handler;
};

constexpr trigger smartypants_triggers[] = {
	{'-', SP_DASH},   {'(', SP_PARENS}, {'\'', SP_SQUOTE}, {'"', SP_DQUOTE},
	{'&', SP_AMP},    {'.', SP_PERIOD}, {'1', SP_NUMBER},  {'3', SP_NUMBER},
	{'<', SP_LTAG},   {'`', SP_BACKTICK}, {'\\', SP_ESCAPE},
};

struct byte_map {
	uint8_t handler[256];
};

constexpr byte_map make_cb_chars()
{
	byte_map map{};
	for (const trigger &t : smartypants_triggers)
		map.handler[t.byte] = t.handler;
	return map;
}

/* Handler number of every byte, 0 for bytes copied as they are. */
constexpr byte_map smartypants_cb_chars = make_cb_chars();

} // namespace

void qlhtml_smartypants(struct buf *ob, const uint8_t *text, size_t size)
{
	if (!text)
		return;
	/* A pass that a callback makes counts its own drops. */
	const drop_scope_guard scope;
	bufgrow(ob, size);

	smartypants_state smrt = {0, 0};
	size_t i = 0;
	while (i < size) {
		size_t run = i;
		uint8_t action = SP_NONE;
		while (i < size && (action = smartypants_cb_chars.handler[text[i]]) == SP_NONE)
			++i;
		if (i > run)
			append(ob, text + run, i - run);
		if (i >= size)
			break;

		uint8_t previous_char = i > 0 ? text[i - 1] : 0;
		i += smartypants_cb_ptrs[action](ob, &smrt, previous_char, text + i, size - i) + 1;
	}
}
