/* Header ids.  A slug is the id a reader would write by hand for a header:
 * its text as the page shows it (tags removed, character references read
 * as the characters they stand for), in lower case, each run of spaces a
 * "-", punctuation and symbols other than "-" and "_" dropped, letters of
 * every script kept.  The record of a document's ids keeps them unique,
 * numbering repeats "-1", "-2", ... in document order, and hands each
 * header's id to every later render of the same document. */
#include "html_ids.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ascii.h"
#include "buffer_append.h"
#include "hash_keys.h"
#include "velmora_html_e.h"

namespace {

/* ---- characters ---- */

/* The named references whose characters a slug keeps: letters, and the
 * spaces that separate words.  Every other name stands for a symbol or
 * punctuation, which a slug drops.  Sorted by name, for the search. */
struct named_character {
	const char *name;
	uint32_t code_point;
};

constexpr named_character NAMED_CHARACTERS[] = {
	{"AElig", 0xC6}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Agrave", 0xC0}, {"Alpha", 0x391},
	{"Aring", 0xC5}, {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Beta", 0x392}, {"Ccedil", 0xC7},
	{"Chi", 0x3A7}, {"Delta", 0x394}, {"ETH", 0xD0}, {"Eacute", 0xC9}, {"Ecirc", 0xCA},
	{"Egrave", 0xC8}, {"Epsilon", 0x395}, {"Eta", 0x397}, {"Euml", 0xCB}, {"Gamma", 0x393},
	{"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Igrave", 0xCC}, {"Iota", 0x399}, {"Iuml", 0xCF},
	{"Kappa", 0x39A}, {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Ntilde", 0xD1}, {"Nu", 0x39D},
	{"OElig", 0x152}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Ograve", 0xD2}, {"Omega", 0x3A9},
	{"Omicron", 0x39F}, {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"Phi", 0x3A6},
	{"Pi", 0x3A0}, {"Psi", 0x3A8}, {"Rho", 0x3A1}, {"Scaron", 0x160}, {"Sigma", 0x3A3},
	{"THORN", 0xDE}, {"Tau", 0x3A4}, {"Theta", 0x398}, {"Uacute", 0xDA}, {"Ucirc", 0xDB},
	{"Ugrave", 0xD9}, {"Upsilon", 0x3A5}, {"Uuml", 0xDC}, {"Xi", 0x39E}, {"Yacute", 0xDD},
	{"Yuml", 0x178}, {"Zeta", 0x396}, {"aacute", 0xE1}, {"acirc", 0xE2}, {"aelig", 0xE6},
	{"agrave", 0xE0}, {"alpha", 0x3B1}, {"aring", 0xE5}, {"atilde", 0xE3}, {"auml", 0xE4},
	{"beta", 0x3B2}, {"ccedil", 0xE7}, {"chi", 0x3C7}, {"delta", 0x3B4}, {"eacute", 0xE9},
	{"ecirc", 0xEA}, {"egrave", 0xE8}, {"emsp", 0x2003}, {"ensp", 0x2002}, {"epsilon", 0x3B5},
	{"eta", 0x3B7}, {"eth", 0xF0}, {"euml", 0xEB}, {"fnof", 0x192}, {"gamma", 0x3B3},
	{"iacute", 0xED}, {"icirc", 0xEE}, {"igrave", 0xEC}, {"iota", 0x3B9}, {"iuml", 0xEF},
	{"kappa", 0x3BA}, {"lambda", 0x3BB}, {"micro", 0xB5}, {"mu", 0x3BC}, {"nbsp", 0xA0},
	{"ntilde", 0xF1}, {"nu", 0x3BD}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"oelig", 0x153},
	{"ograve", 0xF2}, {"omega", 0x3C9}, {"omicron", 0x3BF}, {"ordf", 0xAA}, {"ordm", 0xBA},
	{"oslash", 0xF8}, {"otilde", 0xF5}, {"ouml", 0xF6}, {"phi", 0x3C6}, {"pi", 0x3C0},
	{"piv", 0x3D6}, {"psi", 0x3C8}, {"rho", 0x3C1}, {"scaron", 0x161}, {"sigma", 0x3C3},
	{"sigmaf", 0x3C2}, {"szlig", 0xDF}, {"tau", 0x3C4}, {"theta", 0x3B8}, {"thetasym", 0x3D1},
	{"thinsp", 0x2009}, {"thorn", 0xFE}, {"uacute", 0xFA}, {"ucirc", 0xFB}, {"ugrave", 0xF9},
	{"upsih", 0x3D2}, {"upsilon", 0x3C5}, {"uuml", 0xFC}, {"xi", 0x3BE}, {"yacute", 0xFD},
	{"yuml", 0xFF}, {"zeta", 0x3B6},
};

constexpr bool sorted_by_name(const named_character *table, size_t count)
{
	for (size_t i = 1; i < count; ++i)
		if (std::string_view(table[i - 1].name) >= std::string_view(table[i].name))
			return false;
	return true;
}
static_assert(sorted_by_name(NAMED_CHARACTERS, sizeof NAMED_CHARACTERS / sizeof NAMED_CHARACTERS[0]),
              "the named characters must be sorted for the search");

/* What a name stands for when the table does not hold it: something a
 * slug drops. */
constexpr uint32_t DROPPED_CHARACTER = 0xFFFD;

uint32_t lookup_name(const named_character *table, size_t count, std::string_view name)
{
	size_t low = 0, high = count;
	while (low < high) {
		const size_t middle = (low + high) / 2;
		const std::string_view candidate(table[middle].name);
		if (candidate == name)
			return table[middle].code_point;
		if (candidate < name)
			low = middle + 1;
		else
			high = middle;
	}
	return DROPPED_CHARACTER;
}

uint32_t named_code_point(std::string_view name)
{
	return lookup_name(NAMED_CHARACTERS, sizeof NAMED_CHARACTERS / sizeof NAMED_CHARACTERS[0], name);
}

/* The named references of symbols and punctuation, which a slug drops and
 * plain text shows: the markup characters, those the typographic filter
 * writes, and other common ones.  Sorted by name, for the search. */
constexpr named_character NAMED_SYMBOLS[] = {
	{"Dagger", 0x2021}, {"Prime", 0x2033}, {"acute", 0xB4}, {"amp", 0x26}, {"apos", 0x27},
	{"bdquo", 0x201E}, {"brvbar", 0xA6}, {"bull", 0x2022}, {"cedil", 0xB8}, {"cent", 0xA2},
	{"copy", 0xA9}, {"curren", 0xA4}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0xB0},
	{"divide", 0xF7}, {"euro", 0x20AC}, {"frac12", 0xBD}, {"frac14", 0xBC}, {"frac34", 0xBE},
	{"ge", 0x2265}, {"gt", 0x3E}, {"harr", 0x2194}, {"hellip", 0x2026}, {"iexcl", 0xA1},
	{"infin", 0x221E}, {"iquest", 0xBF}, {"laquo", 0xAB}, {"larr", 0x2190}, {"ldquo", 0x201C},
	{"le", 0x2264}, {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C}, {"macr", 0xAF},
	{"mdash", 0x2014}, {"middot", 0xB7}, {"minus", 0x2212}, {"ndash", 0x2013}, {"ne", 0x2260},
	{"not", 0xAC}, {"para", 0xB6}, {"permil", 0x2030}, {"plusmn", 0xB1}, {"pound", 0xA3},
	{"prime", 0x2032}, {"quot", 0x22}, {"raquo", 0xBB}, {"rarr", 0x2192}, {"rdquo", 0x201D},
	{"reg", 0xAE}, {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"sect", 0xA7},
	{"shy", 0xAD}, {"sup1", 0xB9}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"times", 0xD7},
	{"trade", 0x2122}, {"uarr", 0x2191}, {"uml", 0xA8}, {"yen", 0xA5},
};
static_assert(sorted_by_name(NAMED_SYMBOLS, sizeof NAMED_SYMBOLS / sizeof NAMED_SYMBOLS[0]),
              "the named symbols must be sorted for the search");

/* What a name stands for in plain text: a letter, a space or a symbol;
 * DROPPED_CHARACTER for a name not known. */
uint32_t shown_code_point(std::string_view name)
{
	const uint32_t letter = named_code_point(name);
	if (letter != DROPPED_CHARACTER)
		return letter;
	return lookup_name(NAMED_SYMBOLS, sizeof NAMED_SYMBOLS / sizeof NAMED_SYMBOLS[0], name);
}

using ascii::is_alnum;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex_digit;

constexpr uint32_t hex_value(uint8_t c) { return is_digit(c) ? c - '0' : ascii::to_lower(c) - 'a' + 10; }

/* The character reference at the start of text ("&", a name or "#" and a
 * number, ";"): its length, with its character in *code_point; 0 when
 * text does not start with one.  A name longer than any character's is
 * no reference; a number that is no character's stands for something a
 * slug drops. */
size_t reference_at(std::string_view text, uint32_t *code_point,
                    uint32_t (*code_point_of)(std::string_view) = named_code_point)
{
	constexpr size_t longest_name = 32;
	constexpr uint32_t past_last = 0x110000;
	size_t i = 1;
	if (i < text.size() && text[i] == '#') {
		const bool hex = ++i < text.size() && ascii::to_lower(text[i]) == 'x';
		i += hex;
		const size_t start = i;
		uint32_t value = 0;
		for (; i < text.size() && (hex ? is_hex_digit(text[i]) : is_digit(text[i])); ++i) {
			value = value * (hex ? 16 : 10) + hex_value(text[i]);
			if (value > past_last)
				value = past_last;
		}
		if (i == start || i >= text.size() || text[i] != ';')
			return 0;
		const bool valid = value && value < past_last && (value < 0xD800 || value > 0xDFFF);
		*code_point = valid ? value : DROPPED_CHARACTER;
		return i + 1;
	}
	const size_t start = i;
	while (i < text.size() && i - start < longest_name && is_alnum(text[i]))
		i++;
	if (i == start || !is_alpha(text[start]) || i >= text.size() || text[i] != ';')
		return 0;
	*code_point = code_point_of(text.substr(start, i - start));
	return i + 1;
}

/* The valid UTF-8 sequence at the start of text: its length, with its
 * character in *code_point; 0 for a byte that begins none. */
size_t utf8_at(std::string_view text, uint32_t *code_point)
{
	const uint8_t lead = text[0];
	size_t length;
	uint32_t value, lowest;
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2, value = lead & 0x1F, lowest = 0x80;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3, value = lead & 0x0F, lowest = 0x800;
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4, value = lead & 0x07, lowest = 0x10000;
	} else {
		return 0;
	}
	if (text.size() < length)
		return 0;
	for (size_t i = 1; i < length; ++i) {
		const uint8_t c = text[i];
		if ((c & 0xC0) != 0x80)
			return 0;
		value = value << 6 | (c & 0x3F);
	}
	if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
		return 0;
	*code_point = value;
	return length;
}

enum class slug_class : uint8_t { keep, space, drop };

struct class_range {
	uint32_t first, last;
	slug_class kind;
};

/* Characters past ASCII that are not kept: spaces, which separate words
 * as a space does, and the punctuation, symbols, controls and invisible
 * marks of the blocks where text meets them.  Every other character is
 * kept as a letter.  Sorted, and not overlapping. */
constexpr class_range NON_ASCII_CLASSES[] = {
	{0x0080, 0x009F, slug_class::drop},   /* controls */
	{0x00A0, 0x00A0, slug_class::space},  /* no-break space */
	{0x00A1, 0x00A9, slug_class::drop},   /* Latin-1 punctuation and symbols */
	{0x00AB, 0x00B4, slug_class::drop},
	{0x00B6, 0x00B9, slug_class::drop},
	{0x00BB, 0x00BF, slug_class::drop},
	{0x00D7, 0x00D7, slug_class::drop},   /* multiplication sign */
	{0x00F7, 0x00F7, slug_class::drop},   /* division sign */
	{0x037E, 0x037E, slug_class::drop},   /* Greek question mark */
	{0x0387, 0x0387, slug_class::drop},   /* Greek ano teleia */
	{0x1680, 0x1680, slug_class::space},  /* Ogham space */
	{0x2000, 0x200A, slug_class::space},  /* typographic spaces */
	{0x200B, 0x200F, slug_class::drop},   /* zero-width spaces and marks */
	{0x2010, 0x2027, slug_class::drop},   /* dashes, quotes, bullets, ellipsis */
	{0x2028, 0x2029, slug_class::space},  /* line and paragraph separators */
	{0x202A, 0x202E, slug_class::drop},   /* direction controls */
	{0x202F, 0x202F, slug_class::space},  /* narrow no-break space */
	{0x2030, 0x205E, slug_class::drop},   /* per mille, primes, marks */
	{0x205F, 0x205F, slug_class::space},  /* medium mathematical space */
	{0x2060, 0x206F, slug_class::drop},   /* invisible operators */
	{0x20A0, 0x20CF, slug_class::drop},   /* currency */
	{0x2190, 0x2BFF, slug_class::drop},   /* arrows, mathematics, shapes, dingbats */
	{0x3000, 0x3000, slug_class::space},  /* ideographic space */
	{0x3001, 0x3003, slug_class::drop},   /* ideographic punctuation */
	{0x3008, 0x3011, slug_class::drop},   /* CJK brackets */
	{0x3014, 0x301F, slug_class::drop},
	{0xFE00, 0xFE0F, slug_class::drop},   /* variation selectors */
	{0xFE10, 0xFE1F, slug_class::drop},   /* vertical forms */
	{0xFE30, 0xFE4F, slug_class::drop},   /* compatibility forms */
	{0xFEFF, 0xFEFF, slug_class::drop},   /* byte-order mark */
	{0xFF01, 0xFF0F, slug_class::drop},   /* full-width punctuation */
	{0xFF1A, 0xFF20, slug_class::drop},
	{0xFF3B, 0xFF40, slug_class::drop},
	{0xFF5B, 0xFF65, slug_class::drop},
	{0xFFF0, 0xFFFF, slug_class::drop},   /* specials, the replacement character */
	{0x1F000, 0x1FAFF, slug_class::drop}, /* emoji and pictographs */
	{0xE0000, 0xE007F, slug_class::drop}, /* tags */
};

/* The class of a character past ASCII. */
slug_class class_of(uint32_t c)
{
	for (const class_range &range : NON_ASCII_CLASSES) {
		if (c < range.first)
			break;
		if (c <= range.last)
			return range.kind;
	}
	return slug_class::keep;
}

/* Capital letters past ASCII and the distance to their small ones: every
 * capital of a range, or (alternate) every other one from its first, where
 * capitals and small letters take turns. */
struct case_range {
	uint32_t first, last;
	int32_t to_small;
	bool alternate;
};

constexpr case_range CAPITALS[] = {
	{0x00C0, 0x00D6, 32, false},   /* Latin-1 */
	{0x00D8, 0x00DE, 32, false},
	{0x0100, 0x012F, 1, true},     /* Latin Extended-A */
	{0x0132, 0x0137, 1, true},
	{0x0139, 0x0148, 1, true},
	{0x014A, 0x0177, 1, true},
	{0x0178, 0x0178, -121, false}, /* Y with diaeresis */
	{0x0179, 0x017E, 1, true},
	{0x0386, 0x0386, 38, false},   /* Greek with tonos */
	{0x0388, 0x038A, 37, false},
	{0x038C, 0x038C, 64, false},
	{0x038E, 0x038F, 63, false},
	{0x0391, 0x03A1, 32, false},   /* Greek */
	{0x03A3, 0x03AB, 32, false},
	{0x0400, 0x040F, 80, false},   /* Cyrillic */
	{0x0410, 0x042F, 32, false},
	{0x0460, 0x0481, 1, true},
	{0x048A, 0x04BF, 1, true},
	{0x04D0, 0x052F, 1, true},
	{0x0531, 0x0556, 48, false},   /* Armenian */
	{0x1E00, 0x1E95, 1, true},     /* Latin Extended Additional */
	{0x1EA0, 0x1EFF, 1, true},
};

uint32_t to_small(uint32_t c)
{
	for (const case_range &range : CAPITALS) {
		if (c < range.first)
			break;
		if (c <= range.last && (!range.alternate || (c - range.first) % 2 == 0))
			return static_cast<uint32_t>(static_cast<int32_t>(c) + range.to_small);
	}
	return c;
}

void put_utf8(struct buf *ob, uint32_t c)
{
	uint8_t bytes[4];
	size_t length;
	if (c < 0x80) {
		bytes[0] = static_cast<uint8_t>(c), length = 1;
	} else if (c < 0x800) {
		bytes[0] = static_cast<uint8_t>(0xC0 | c >> 6), length = 2;
	} else if (c < 0x10000) {
		bytes[0] = static_cast<uint8_t>(0xE0 | c >> 12), length = 3;
	} else {
		bytes[0] = static_cast<uint8_t>(0xF0 | c >> 18), length = 4;
	}
	for (size_t i = 1; i < length; ++i)
		bytes[i] = static_cast<uint8_t>(0x80 | ((c >> (6 * (length - 1 - i))) & 0x3F));
	append(ob, bytes, length);
}

/* What a slug makes of each ASCII character: itself, in lower case for a
 * letter; SLUG_SPACE for white space; 0 for what it drops. */
constexpr uint8_t SLUG_SPACE = ' ';

struct ascii_slug_table {
	uint8_t to[128];
};

constexpr ascii_slug_table make_ascii_slug_table()
{
	ascii_slug_table t{};
	for (unsigned c = 0; c < 128; ++c) {
		if (is_alpha(static_cast<uint8_t>(c)))
			t.to[c] = ascii::to_lower(static_cast<uint8_t>(c));
		else if (is_digit(static_cast<uint8_t>(c)) || c == '-' || c == '_')
			t.to[c] = static_cast<uint8_t>(c);
		else if (ascii::is_space(static_cast<uint8_t>(c)))
			t.to[c] = SLUG_SPACE;
	}
	return t;
}

constexpr ascii_slug_table ASCII_SLUG = make_ascii_slug_table();

/* ---- slugs ---- */

/* Writes a slug one character at a time: a space only marks that a "-"
 * goes before the next character kept, so spaces at either end vanish
 * and a run of them, dropped characters between included, gives one. */
class slug_writer {
public:
	explicit slug_writer(struct buf *ob) : ob_(ob), start_(ob->size) {}

	void character(uint32_t c)
	{
		if (c < 0x80) {
			ascii(static_cast<uint8_t>(c));
			return;
		}
		switch (class_of(c)) {
		case slug_class::keep:
			begin_character();
			put_utf8(ob_, to_small(c));
			break;
		case slug_class::space:
			space_ = true;
			break;
		case slug_class::drop:
			break;
		}
	}

	void ascii(uint8_t c)
	{
		const uint8_t to = ASCII_SLUG.to[c];
		if (to == SLUG_SPACE) {
			space_ = true;
		} else if (to) {
			begin_character();
			append_byte(ob_, to);
		}
	}

	void reference(uint32_t c, std::string_view) { character(c); }

	/* A byte that begins no UTF-8 character: the text's own encoding,
	 * kept as it stands. */
	void other_byte(uint8_t c)
	{
		begin_character();
		append_byte(ob_, c);
	}

private:
	void begin_character()
	{
		if (space_ && ob_->size > start_)
			append_byte(ob_, '-');
		space_ = false;
	}

	struct buf *ob_;
	size_t start_;
	bool space_ = false;
};

/* Whether the "<" at i begins a tag, as a browser reads one: a letter,
 * "/", "!" or "?" follows it. */
bool begins_tag(std::string_view html, size_t i)
{
	return i + 1 < html.size() &&
	       (is_alpha(html[i + 1]) || html[i + 1] == '/' || html[i + 1] == '!' || html[i + 1] == '?');
}

/* Reads html as a browser shows it, handing each character to reader:
 * tags are skipped, references read (through code_point_of for names) and
 * UTF-8 decoded.  The renderer escapes every "<" of the text itself, and
 * text from elsewhere keeps a "<" that begins no tag, or has no ">" after
 * it, as text. */
template <typename Reader>
void read_shown_text(std::string_view html, Reader &reader, uint32_t (*code_point_of)(std::string_view))
{
	size_t i = 0;
	/* The first ">" at or after i, looked for again only once passed, so
	 * that many tags left open cost one search. */
	size_t tag_end = 0;
	while (i < html.size()) {
		const uint8_t c = html[i];
		uint32_t code_point = 0;
		size_t length;
		const bool tag = c == '<' && begins_tag(html, i);
		if (tag && tag_end != std::string_view::npos && tag_end <= i)
			tag_end = html.find('>', i);
		if (tag && tag_end != std::string_view::npos) {
			i = tag_end + 1;
		} else if (c == '&' && (length = reference_at(html.substr(i), &code_point, code_point_of))) {
			reader.reference(code_point, html.substr(i, length));
			i += length;
		} else if (c < 0x80) {
			reader.ascii(c);
			i++;
		} else if ((length = utf8_at(html.substr(i), &code_point))) {
			reader.character(code_point);
			i += length;
		} else {
			reader.other_byte(c);
			i++;
		}
	}
}

/* Appends the slug of a header's rendered content.  The slug is never
 * longer than the content. */
void put_slug(struct buf *ob, std::string_view html)
{
	slug_writer slug(ob);
	read_shown_text(html, slug, named_code_point);
}

/* Writes the characters read as they are, and a named reference not
 * known as it was written, as a browser shows it. */
class plain_writer {
public:
	explicit plain_writer(struct buf *ob) : ob_(ob) {}

	void character(uint32_t c) { put_utf8(ob_, c); }
	void ascii(uint8_t c) { append_byte(ob_, c); }
	void other_byte(uint8_t c) { append_byte(ob_, c); }
	void reference(uint32_t c, std::string_view written)
	{
		if (c == DROPPED_CHARACTER && written[1] != '#')
			append(ob_, written.data(), written.size());
		else
			character(c);
	}

private:
	struct buf *ob_;
};

/* The id of a header whose text leaves no slug. */
constexpr std::string_view EMPTY_SLUG = "section";

} // namespace

/* ---- the record of a document's ids ---- */

/* Ids are kept unique with a table of those given so far, hashed with a
 * polynomial over a prime field at a point drawn for each record: no
 * text chosen beforehand can make many ids collide, so each lookup
 * stays short however hostile the headers.  The record of an id also
 * counts the numbers already tried for repeats of it, so that a run of
 * equal headers never tries the same number twice. */
struct html_header_ids {
	/* names is a buffer, so never longer than 32 bits count; a document
	 * holds fewer headers than that too. */
	struct id_record {
		uint32_t offset, size; /* of the slug in names */
		uint32_t next_number;  /* the first number to try for a repeat of it */
	};
	/* A slot holds the low half of its id's hash, which places it and
	 * turns most other ids away without reading their names. */
	struct slot {
		uint32_t id_plus_one; /* the id's number plus one, 0 for a free slot */
		uint32_t fingerprint;
	};

	int style;
	struct buf *prefix; /* escaped */
	struct buf *names;  /* the slugs given, one after another */
	id_record *records; /* by header number */
	size_t id_count, id_capacity;
	size_t headers; /* one past the highest header number given an id */
	slot *slots;
	size_t slot_capacity; /* a power of two, at least twice the ids */
	uint64_t point, multiplier;
};

static_assert(BUF_MAX_SIZE <= UINT32_MAX, "the names of the ids are counted in 32 bits");

namespace {

using header_ids = html_header_ids;

constexpr uint64_t HASH_PRIME = (uint64_t(1) << 61) - 1;

/* h * point + term, modulo the prime; term below 2^61. */
uint64_t hash_step(uint64_t h, uint64_t point, uint64_t term)
{
	const unsigned __int128 x = static_cast<unsigned __int128>(h) * point + term;
	uint64_t folded = static_cast<uint64_t>(x & HASH_PRIME) + static_cast<uint64_t>(x >> 61);
	folded = (folded & HASH_PRIME) + (folded >> 61);
	return folded >= HASH_PRIME ? folded - HASH_PRIME : folded;
}

/* The low half of the polynomial at point whose coefficients are text's
 * bytes, seven to a coefficient, and its length. */
uint32_t fingerprint_of(std::string_view text, uint64_t point)
{
	constexpr size_t limb = 7;
	uint64_t h = 0;
	for (size_t i = 0; i < text.size(); i += limb) {
		const size_t end = text.size() - i < limb ? text.size() : i + limb;
		uint64_t term = 0;
		for (size_t j = i; j < end; ++j)
			term = term << 8 | static_cast<uint8_t>(text[j]);
		h = hash_step(h, point, term);
	}
	return static_cast<uint32_t>(hash_step(h, point, text.size()));
}

std::string_view name_of(const header_ids *ids, size_t id)
{
	const header_ids::id_record &record = ids->records[id];
	return std::string_view(reinterpret_cast<const char *>(ids->names->data) + record.offset, record.size);
}

/* The slot that holds the id name, whose fingerprint is given, or the free
 * one where it would go. */
header_ids::slot *slot_of(const header_ids *ids, std::string_view name, uint32_t fingerprint)
{
	const size_t mask = ids->slot_capacity - 1;
	const unsigned shift = 64 - static_cast<unsigned>(__builtin_ctzll(ids->slot_capacity));
	for (size_t i = static_cast<size_t>((fingerprint * ids->multiplier) >> shift);; i = (i + 1) & mask) {
		header_ids::slot *s = &ids->slots[i];
		if (!s->id_plus_one || (s->fingerprint == fingerprint && name_of(ids, s->id_plus_one - 1) == name))
			return s;
	}
}

/* Room for one more id in both arrays, doubling them as they fill. */
bool make_room_for_id(header_ids *ids)
{
	if (ids->id_count == ids->id_capacity) {
		const size_t capacity = ids->id_capacity * 2;
		void *grown = std::realloc(ids->records, capacity * sizeof(header_ids::id_record));
		if (!grown)
			return false;
		ids->records = static_cast<header_ids::id_record *>(grown);
		ids->id_capacity = capacity;
	}
	if ((ids->id_count + 1) * 2 <= ids->slot_capacity)
		return true;

	const size_t capacity = ids->slot_capacity * 2;
	void *fresh = std::calloc(capacity, sizeof(header_ids::slot));
	if (!fresh)
		return false;
	header_ids::slot *old = ids->slots;
	const size_t old_capacity = ids->slot_capacity;
	ids->slots = static_cast<header_ids::slot *>(fresh);
	ids->slot_capacity = capacity;
	for (size_t i = 0; i < old_capacity; ++i)
		if (old[i].id_plus_one)
			*slot_of(ids, name_of(ids, old[i].id_plus_one - 1), old[i].fingerprint) = old[i];
	std::free(old);
	return true;
}

/* Room for more bytes of names, doubling as it fills. */
bool make_room_for_name(struct buf *names, size_t more)
{
	if (names->capacity - names->size >= more)
		return true;
	size_t want = names->capacity * 2;
	if (want < names->size + more)
		want = names->size + more;
	return bufgrow(names, want) == 0;
}

/* Appends n in decimal, in one append. */
void put_number(struct buf *ob, size_t n)
{
	char digits[24];
	size_t first = sizeof digits;
	do {
		digits[--first] = static_cast<char>('0' + n % 10);
		n /= 10;
	} while (n);
	append(ob, digits + first, sizeof digits - first);
}

/* Gives the next header an id made from its content, unique in the
 * document: its slug, or the slug and the first number not taken.  An id
 * that cannot be recorded counts as a dropped append: for want of memory,
 * or past the buffer limit when the ids alone would pass it. */
bool give_slug(header_ids *ids, const struct buf *text)
{
	const size_t content = text ? text->size : 0;
	constexpr size_t number_room = 24;
	const size_t room = content + EMPTY_SLUG.size() + number_room;
	if (!make_room_for_id(ids)) {
		buf__note_no_memory();
		return false;
	}
	if (!make_room_for_name(ids->names, room)) {
		buf_note_dropped_append(ids->names, room);
		return false;
	}

	struct buf *names = ids->names;
	const size_t start = names->size;
	put_slug(names, std::string_view(text ? reinterpret_cast<const char *>(text->data) : "", content));
	if (names->size == start)
		append(names, EMPTY_SLUG.data(), EMPTY_SLUG.size());
	const size_t base_size = names->size - start;
	const auto written = [&] {
		return std::string_view(reinterpret_cast<const char *>(names->data) + start, names->size - start);
	};

	/* Each number tried is an id taken before, so the tries of all
	 * headers together cost no more than writing those ids. */
	uint32_t fingerprint = fingerprint_of(written(), ids->point);
	header_ids::slot *s = slot_of(ids, written(), fingerprint);
	if (s->id_plus_one) {
		header_ids::id_record &base = ids->records[s->id_plus_one - 1];
		size_t number = base.next_number;
		for (;; ++number) {
			names->size = start + base_size;
			append_byte(names, '-');
			put_number(names, number);
			fingerprint = fingerprint_of(written(), ids->point);
			s = slot_of(ids, written(), fingerprint);
			if (!s->id_plus_one)
				break;
		}
		base.next_number = static_cast<uint32_t>(number + 1);
	}

	ids->records[ids->id_count] = {static_cast<uint32_t>(start), static_cast<uint32_t>(names->size - start), 1};
	*s = {static_cast<uint32_t>(++ids->id_count), fingerprint};
	return true;
}

constexpr std::string_view NUMBERED_ID = "toc_";

/* Whether name is the id, without the prefix, of one of the headers
 * given ids so far. */
bool names_header(const header_ids *ids, std::string_view name)
{
	if (ids->style == HTML_IDS_SLUG) {
		if (name.empty() || !ids->id_count)
			return false;
		return slot_of(ids, name, fingerprint_of(name, ids->point))->id_plus_one != 0;
	}
	if (name.substr(0, NUMBERED_ID.size()) != NUMBERED_ID)
		return false;
	const std::string_view digits = name.substr(NUMBERED_ID.size());
	/* As put_number writes them: no leading zero, and few enough to be a
	 * header's number. */
	constexpr size_t most_digits = 18;
	if (digits.empty() || digits.size() > most_digits || (digits[0] == '0' && digits.size() > 1))
		return false;
	size_t number = 0;
	for (char c : digits) {
		if (!is_digit(static_cast<uint8_t>(c)))
			return false;
		number = number * 10 + static_cast<size_t>(c - '0');
	}
	return number < ids->headers;
}

/* The fragment with each "%" and two hex digits read as the byte they
 * stand for, as a browser reads it when the fragment as written names no
 * element, into scratch. */
std::string_view percent_decoded(std::string_view fragment, struct buf *scratch)
{
	scratch->size = 0;
	for (size_t i = 0; i < fragment.size(); ++i) {
		uint8_t c = static_cast<uint8_t>(fragment[i]);
		if (c == '%' && i + 2 < fragment.size() && is_hex_digit(fragment[i + 1]) &&
		    is_hex_digit(fragment[i + 2])) {
			c = static_cast<uint8_t>(hex_value(fragment[i + 1]) << 4 | hex_value(fragment[i + 2]));
			i += 2;
		}
		append_byte(scratch, c);
	}
	return std::string_view(reinterpret_cast<const char *>(scratch->data), scratch->size);
}

/* How the renderer begins a fragment link's address, up to its "#". */
constexpr std::string_view FRAGMENT_HREF = " href=\"";

/* The position after the next "#" at or after from that ends
 * FRAGMENT_HREF#, or npos.  The "#" is looked for, being rarer in HTML
 * than any byte before it. */
size_t next_fragment(std::string_view text, size_t from)
{
	for (size_t hash = text.find('#', from); hash != std::string_view::npos; hash = text.find('#', hash + 1))
		if (hash >= FRAGMENT_HREF.size() &&
		    text.substr(hash - FRAGMENT_HREF.size(), FRAGMENT_HREF.size()) == FRAGMENT_HREF)
			return hash + 1;
	return std::string_view::npos;
}

} // namespace

int qlhtml_prefix_fragment_links(struct buf *ob, const uint8_t *html, size_t size, const struct html_header_ids *ids)
{
	const std::string_view text(reinterpret_cast<const char *>(html), size);
	struct buf *scratch = nullptr;
	size_t copied = 0;
	bool changed = false;
	for (size_t name = next_fragment(text, 0); name != std::string_view::npos; name = next_fragment(text, name)) {
		const size_t end = text.find('"', name);
		if (end == std::string_view::npos)
			break;
		/* An id holds no "%", so a fragment with one names a header
		 * only once decoded. */
		std::string_view fragment = text.substr(name, end - name);
		if (fragment.find('%') != std::string_view::npos) {
			if (!scratch && !(scratch = bufnew(64)))
				buf__note_no_memory();
			fragment = scratch ? percent_decoded(fragment, scratch) : std::string_view();
		}
		if (names_header(ids, fragment)) {
			append(ob, html + copied, name - copied);
			append(ob, ids->prefix->data, ids->prefix->size);
			copied = name;
			changed = true;
		}
		name = end;
	}
	bufrelease(scratch);
	if (changed)
		append(ob, html + copied, size - copied);
	return changed;
}

struct html_header_ids *qlhtml_header_ids_new(int style, const uint8_t *prefix, size_t prefix_size)
{
	constexpr size_t first_ids = 16;
	/* Escaping makes at most six bytes of one. */
	constexpr size_t escape_growth = 6;
	header_ids *ids = static_cast<header_ids *>(std::calloc(1, sizeof(header_ids)));
	if (!ids)
		return nullptr;
	ids->style = style;
	ids->prefix = bufnew(64);
	ids->names = bufnew(256);
	ids->records = static_cast<header_ids::id_record *>(std::malloc(first_ids * sizeof(header_ids::id_record)));
	ids->id_capacity = first_ids;
	ids->slots = static_cast<header_ids::slot *>(std::calloc(first_ids * 2, sizeof(header_ids::slot)));
	ids->slot_capacity = first_ids * 2;
	if (!ids->prefix || !ids->names || !ids->records || !ids->slots || prefix_size > BUF_MAX_SIZE / escape_growth ||
	    bufgrow(ids->prefix, prefix_size * escape_growth + 1) < 0) {
		qlhtml_header_ids_free(ids);
		return nullptr;
	}
	velmora_escape_html(ids->prefix, prefix, prefix_size);

	/* The point and the slot function, from the clock and the record's
	 * own address. */
	const hash_keys::pair keys = hash_keys::draw(ids);
	ids->point = 256 + keys.first % (HASH_PRIME - 256);
	ids->multiplier = keys.second | 1;
	return ids;
}

void qlhtml_header_ids_free(struct html_header_ids *ids)
{
	if (!ids)
		return;
	bufrelease(ids->prefix);
	bufrelease(ids->names);
	std::free(ids->records);
	std::free(ids->slots);
	std::free(ids);
}

void put_id_prefix(struct buf *ob, const struct html_header_ids *ids)
{
	if (ids)
		append(ob, ids->prefix->data, ids->prefix->size);
}

void put_header_id(struct buf *ob, struct html_header_ids *ids, int index, const struct buf *text)
{
	const size_t number = index < 0 ? 0 : static_cast<size_t>(index);
	const bool slug = ids->style == HTML_IDS_SLUG;
	if (slug && number >= ids->id_count && !give_slug(ids, text))
		return;
	if (number >= ids->headers)
		ids->headers = number + 1;
	append(ob, ids->prefix->data, ids->prefix->size);
	if (slug) {
		const std::string_view id = name_of(ids, number < ids->id_count ? number : ids->id_count - 1);
		append(ob, id.data(), id.size());
	} else {
		append(ob, "toc_", 4);
		put_number(ob, number);
	}
}

void put_plain_text(struct buf *ob, const uint8_t *html, size_t size)
{
	plain_writer plain(ob);
	read_shown_text(std::string_view(reinterpret_cast<const char *>(html), size), plain, shown_code_point);
}
