/* The fast paths of the library against the straightforward algorithms they
 * replace: each straightforward version lives here, and the library must
 * agree with it byte for byte on every byte value and on random inputs. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "buffer_append.h"
#include "html.h"
#include "markdown.h"
#include "../support/trace_renderer.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

/* The escapers built with byte loops in place of their vector code. */
extern "C" void scalar_velmora_escape_html0(struct buf *ob, const uint8_t *src, size_t size, int secure);
extern "C" void scalar_velmora_escape_href(struct buf *ob, const uint8_t *src, size_t size);

namespace {

std::string text_of(const buf *b)
{
	return b->size ? std::string(reinterpret_cast<const char *>(b->data), b->size) : std::string();
}

const uint8_t *bytes(const std::string &s)
{
	return reinterpret_cast<const uint8_t *>(s.data());
}

/* What a test compares of a buffer: content and the capacity it grew to. */
std::string state_of(const buf *b)
{
	return text_of(b) + "|capacity " + std::to_string(b->capacity);
}

/* ---- Appends: the short copies of bufput and the inline appends ---- */

/* Every length up to past the longest short copy, into buffers with room
 * and without: the content is the bytes before and the bytes appended, the
 * capacity grows by whole units exactly when they do not fit. */
TEST(Differential, AppendsOfEveryShortLength)
{
	std::mt19937 rng(3);
	for (size_t len = 0; len <= 40; ++len)
		for (size_t prefill : {0, 1, 7, 40, 63, 64, 100})
			for (int way = 0; way < 2; ++way) {
				std::string data(len, '\0');
				for (char &c : data)
					c = static_cast<char>(rng());
				buf *b = bufnew(64);
				const std::string before(prefill, 'p');
				bufput(b, before.data(), before.size());
				const size_t room = b->capacity;
				if (way == 0)
					bufput(b, data.data(), data.size());
				else
					append(b, data.data(), data.size());
				const size_t want = prefill + len <= room ? room : room + (prefill + len - room + 63) / 64 * 64;
				EXPECT_EQ(text_of(b), before + data) << "length " << len << " after " << prefill << " way " << way;
				EXPECT_EQ(b->capacity, want) << "length " << len << " after " << prefill << " way " << way;
				bufrelease(b);
			}

	/* A record that cannot grow takes what fits and drops the rest. */
	uint8_t storage[8];
	buf fixed = {storage, 0, sizeof storage, 0};
	append(&fixed, "abcde", 5);
	append(&fixed, "fghij", 5);
	append_byte(&fixed, 'x');
	append(&fixed, "yz", 2);
	append_byte(&fixed, '!');
	EXPECT_EQ(text_of(&fixed), "abcdexyz");
	append(nullptr, "a", 1);
	append_byte(nullptr, 'a');

	for (int c = 0; c < 256; ++c) {
		buf *fast = bufnew(1), *slow = bufnew(1);
		append_byte(fast, static_cast<uint8_t>(c));
		append_byte(fast, static_cast<uint8_t>(c));
		bufputc(slow, c);
		bufputc(slow, c);
		EXPECT_EQ(state_of(fast), state_of(slow)) << c;
		bufrelease(fast);
		bufrelease(slow);
	}
}

/* ---- HTML escaping, one byte and one table lookup at a time ---- */

namespace naive {

void escape_html(buf *ob, const uint8_t *src, size_t size, int secure)
{
	static const char *const escapes[] = {"", "&quot;", "&amp;", "&#39;", "&#47;", "&lt;", "&gt;"};
	auto cls = [](uint8_t c) {
		switch (c) {
		case '"': return 1;
		case '&': return 2;
		case '\'': return 3;
		case '/': return 4;
		case '<': return 5;
		case '>': return 6;
		default: return 0;
		}
	};
	bufgrow(ob, size * 12 / 10);
	size_t i = 0;
	while (i < size) {
		const size_t run = i;
		while (i < size && cls(src[i]) == 0)
			++i;
		if (i > run)
			bufput(ob, src + run, i - run);
		if (i >= size)
			break;
		if (cls(src[i]) == 4 && !secure)
			bufputc(ob, '/');
		else
			bufputs(ob, escapes[cls(src[i])]);
		++i;
	}
}

} // namespace naive

/* The library's escaper as built, and as built without vector code. */
struct escaper {
	const char *name;
	void (*escape)(struct buf *, const uint8_t *, size_t, int);
};

constexpr escaper ESCAPERS[] = {{"vector", velmora_escape_html0}, {"scalar", scalar_velmora_escape_html0}};

/* Each escaper and the table loop on the same input, into buffers in the
 * same state: a fresh one, one whose content leaves little spare room,
 * and one with room for the text with every byte at its longest escape,
 * where the dense path escapes whole blocks. */
void expect_same_escaping(const std::string &in)
{
	for (const escaper &e : ESCAPERS)
		for (int secure = 0; secure < 2; ++secure)
			for (size_t prefill : {size_t(0), size_t(13), size_t(63), size_t(64)}) {
				buf *fast = bufnew(64), *slow = bufnew(64);
				const std::string before(prefill, 'p');
				for (buf *b : {fast, slow}) {
					if (prefill == 64)
						bufgrow(b, 64 + 8 * in.size());
					bufput(b, before.data(), before.size());
				}
				e.escape(fast, bytes(in), in.size(), secure);
				naive::escape_html(slow, bytes(in), in.size(), secure);
				EXPECT_EQ(state_of(fast), state_of(slow))
					<< e.name << ": " << testing::PrintToString(in) << " secure " << secure << " after " << prefill;
				bufrelease(fast);
				bufrelease(slow);
			}
}

/* Every byte value at every position of texts up to three blocks long, so
 * that each byte is seen in a whole block, in the overlapping halves of a
 * short rest, and one by one: fast and slow leave buffers that start with
 * room bytes of capacity in the same state. */
template <typename Fast, typename Slow>
::testing::AssertionResult every_byte_escaped_alike(Fast fast, Slow slow, size_t room)
{
	for (size_t len = 1; len <= 48; ++len)
		for (size_t pos = 0; pos < len; ++pos)
			for (int c = 0; c < 256; ++c) {
				std::string in(len, 'a');
				in[pos] = static_cast<char>(c);
				buf *a = bufnew(16), *b = bufnew(16);
				bufgrow(a, room);
				bufgrow(b, room);
				fast(a, bytes(in), in.size());
				slow(b, bytes(in), in.size());
				const std::string got = state_of(a), want = state_of(b);
				bufrelease(a);
				bufrelease(b);
				if (got != want)
					return ::testing::AssertionFailure() << "byte " << c << " at " << pos << " of " << len
					                                     << ", room " << room << ": " << got << " against " << want;
			}
	return ::testing::AssertionSuccess();
}

TEST(Differential, HtmlEscapeEveryByteAtEveryPosition)
{
	const auto table_loop = [](buf *b, const uint8_t *src, size_t size) { naive::escape_html(b, src, size, 1); };
	for (const escaper &e : ESCAPERS)
		for (size_t room : {size_t(0), size_t(128)})
			ASSERT_TRUE(every_byte_escaped_alike(
				[&e](buf *b, const uint8_t *src, size_t size) { e.escape(b, src, size, 1); }, table_loop, room))
				<< e.name;
}

/* The URL escaper's vector search against its table loop. */
TEST(Differential, HrefEscapeEveryByteAtEveryPosition)
{
	ASSERT_TRUE(every_byte_escaped_alike(velmora_escape_href, scalar_velmora_escape_href, 0));
}

TEST(Differential, HtmlEscapeRandomTexts)
{
	std::mt19937 rng(99);
	const std::string specials = "\"&'/<>", near = "!%()*.;=?\x00\xff\x26\x27\x3c\x3d\x3e";
	for (int round = 0; round < 4000; ++round) {
		std::string in(rng() % 100, 'x');
		const unsigned density = rng() % 4;
		for (char &c : in) {
			const unsigned roll = rng() % 16;
			if (roll < density * 2)
				c = specials[rng() % specials.size()];
			else if (roll < density * 3)
				c = near[rng() % near.size()];
			else if (roll == 15)
				c = static_cast<char>(rng());
		}
		expect_same_escaping(in);
	}
	expect_same_escaping("");
}

/* At the buffer limit: buffers filled to a few bytes short of it, with
 * capacity to the limit or only to their content, take dense and sparse
 * escapes; both escapers keep the same bytes, end in the same state and
 * drop the same number of appends, which the command layer counts on. */
TEST(Differential, HtmlEscapeAtTheBufferLimit)
{
	const std::string texts[] = {
		std::string(300, '&'),
		[] { std::string s; for (int i = 0; i < 200; ++i) s += "<a "; return s; }(),
		[] { std::string s; for (int i = 0; i < 50; ++i) s += "plain text, & more/"; return s; }(),
	};
	auto tail = [](const buf *b) {
		const size_t keep = b->size < 400 ? b->size : 400;
		return std::string(reinterpret_cast<const char *>(b->data + b->size - keep), keep) + "|size "
		       + std::to_string(b->size) + "|capacity " + std::to_string(b->capacity);
	};
	for (const escaper &e : ESCAPERS)
		for (const std::string &in : texts)
			for (size_t short_by : {size_t(0), size_t(1), size_t(4), size_t(9), size_t(700)})
				for (bool room_to_the_limit : {false, true}) {
					std::string results[2];
					size_t drops[2];
					for (int slow = 0; slow < 2; ++slow) {
						buf *b = bufnew(64);
						const std::string before(BUF_MAX_SIZE - short_by, 'p');
						bufgrow(b, room_to_the_limit ? BUF_MAX_SIZE : before.size());
						bufput(b, before.data(), before.size());
						const size_t dropped = bufdropped().over_limit;
						if (slow)
							naive::escape_html(b, bytes(in), in.size(), 1);
						else
							e.escape(b, bytes(in), in.size(), 1);
						drops[slow] = bufdropped().over_limit - dropped;
						results[slow] = tail(b);
						bufrelease(b);
					}
					EXPECT_EQ(results[0], results[1]) << e.name << ": " << in.substr(0, 20) << " short by " << short_by;
					EXPECT_EQ(drops[0], drops[1]) << e.name << ": " << in.substr(0, 20) << " short by " << short_by;
					EXPECT_GT(drops[1], 0u) << e.name << ": " << in.substr(0, 20) << " short by " << short_by;
				}
}

/* ---- Header tags, formatted by hand, against bufprintf ---- */

/* The header callback of the HTML renderer with the contents flag, into a
 * buffer in the given state, against the same tags made with bufprintf. */
void expect_header_like_printf(int level, int anchor, size_t unit, size_t prefill, size_t capacity)
{
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, HTML_FLAG_TOC);
	options.toc_anchor_count = anchor;

	buf *fast = bufnew(unit), *slow = bufnew(unit);
	for (buf *b : {fast, slow}) {
		bufgrow(b, capacity);
		for (size_t i = 0; i < prefill; ++i)
			bufputc(b, 'p');
	}
	buf text = {reinterpret_cast<uint8_t *>(const_cast<char *>("T")), 1, 0, 0};
	if (slow->size)
		bufputc(slow, '\n');
	cb.header(fast, &text, level, &options);
	bufprintf(slow, "<h%d id=\"toc_%d\">", level, anchor);
	bufput(slow, "T", 1);
	bufprintf(slow, "</h%d>\n", level);
	EXPECT_EQ(state_of(fast), state_of(slow)) << "level " << level << " anchor " << anchor << " unit " << unit
	                                          << " after " << prefill << " of " << capacity;
	EXPECT_EQ(options.toc_anchor_count, anchor + 1);
	bufrelease(fast);
	bufrelease(slow);
}

TEST(Differential, HeaderTagsAsPrintfFormatsThem)
{
	const int numbers[] = {0, 1, 6, 9, 10, 99, 100, 12345, -1, -10, INT_MIN, INT_MAX - 1};
	for (int level : numbers)
		for (int anchor : numbers)
			expect_header_like_printf(level, anchor, 64, 0, 0);
	/* Growth: "<h1 id="toc_7">" is 15 bytes; bufprintf wants room for its
	 * NUL as well, so 15 spare bytes are not enough. */
	for (size_t spare = 13; spare <= 18; ++spare)
		for (size_t unit : {1, 8, 64})
			expect_header_like_printf(1, 7, unit, 40, 40 + spare);
	expect_header_like_printf(1, 7, 0, 0, 0); /* a buffer that cannot grow */

	/* A record that cannot grow but has room: bufprintf appends nothing to
	 * it, bufput what fits. */
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, 0);
	uint8_t room_fast[64], room_slow[64];
	buf fast = {room_fast, 0, sizeof room_fast, 0}, slow = {room_slow, 0, sizeof room_slow, 0};
	buf text = {reinterpret_cast<uint8_t *>(const_cast<char *>("T")), 1, 0, 0};
	cb.header(&fast, &text, 2, &options);
	bufprintf(&slow, "<h%d>", 2);
	bufput(&slow, "T", 1);
	bufprintf(&slow, "</h%d>\n", 2);
	EXPECT_EQ(text_of(&fast), text_of(&slow));
}


namespace naive {

bool is_line_end(uint8_t c)
{
	return c == '\n' || c == '\r';
}

size_t skip_spaces(const uint8_t *d, size_t i, size_t end)
{
	while (i < end && d[i] == ' ')
		++i;
	return i;
}

struct definition {
	std::string id, link, title;
	bool has_title = false;
};

/* A reference definition at beg; returns its end position or 0. */
size_t match_definition(const uint8_t *d, size_t beg, size_t end, definition &def)
{
	if (beg + 3 >= end)
		return 0;
	size_t i = beg;
	while (i < beg + 3 && d[i] == ' ')
		++i;
	if (i == beg + 3 && d[i] == ' ')
		return 0;
	if (d[i] != '[')
		return 0;
	const size_t id = ++i;
	if (i >= end)
		return 0;
	while (i < end && d[i] != ']' && !is_line_end(d[i]))
		++i;
	if (i >= end || d[i] != ']')
		return 0;
	def.id.assign(reinterpret_cast<const char *>(d + id), i - id);
	++i;
	if (i >= end || d[i] != ':' || ++i >= end)
		return 0;
	i = skip_spaces(d, i, end);
	if (i >= end)
		return 0;
	if (is_line_end(d[i])) {
		++i;
		if (i < end && d[i] == '\r' && d[i - 1] == '\n')
			++i;
		if (i >= end)
			return 0;
	}
	i = skip_spaces(d, i, end);
	if (i >= end)
		return 0;
	if (d[i] == '<')
		++i;
	size_t link = i;
	while (i < end && d[i] != ' ' && !is_line_end(d[i]))
		++i;
	size_t link_end = i;
	if (link_end > link && d[link_end - 1] == '>')
		--link_end;
	def.link.assign(reinterpret_cast<const char *>(d + link), link_end - link);
	i = skip_spaces(d, i, end);

	bool has_end = false;
	size_t def_end = 0, title = i;
	if (i >= end || is_line_end(d[i])) {
		has_end = true;
		def_end = i;
		if (i + 1 < end && d[i] == '\n' && d[i + 1] == '\r')
			def_end = i + 1;
		title = skip_spaces(d, def_end + 1, end);
	} else if (d[i] != '\'' && d[i] != '"' && d[i] != '(') {
		return 0;
	}

	if (title + 1 < end && (d[title] == '\'' || d[title] == '"' || d[title] == '(')) {
		const size_t start = title + 1;
		size_t e = start;
		while (e < end && !is_line_end(d[e]))
			++e;
		size_t title_end = e;
		if (e + 1 < end && d[e] == '\n' && d[e + 1] == '\r')
			title_end = e + 1;
		size_t close = e - 1;
		while (close > start && d[close] == ' ')
			--close;
		if (close > start && (d[close] == '\'' || d[close] == '"' || d[close] == ')')) {
			has_end = true;
			def_end = title_end;
			title_end = close;
		}
		def.has_title = title_end > start;
		def.title.assign(reinterpret_cast<const char *>(d + start), def.has_title ? title_end - start : 0);
	}
	return has_end ? def_end : 0; /* never 0 for a definition */
}

/* The working text as a piecewise copy builds it: every line body in one
 * append, every space of a tab and every line feed in one append each,
 * into a buffer made as the pipeline makes it. */
buf *working_text(const std::string &doc, std::vector<definition> *defs = nullptr)
{
	buf *text = bufnew(64);
	bufgrow(text, doc.size());
	const uint8_t *d = bytes(doc);
	const size_t end = doc.size();
	size_t beg = 0;
	while (beg < end) {
		definition def;
		const size_t def_end = match_definition(d, beg, end, def);
		if (def_end) {
			if (defs)
				defs->push_back(def);
			beg = def_end;
			continue;
		}
		size_t e = beg;
		while (e < end && !is_line_end(d[e]))
			++e;
		size_t column = 0;
		for (size_t i = beg; i < e;) {
			size_t j = i;
			while (j < e && d[j] != '\t')
				++j;
			bufput(text, d + i, j - i);
			column += j - i;
			if (j == e)
				break;
			do {
				bufputc(text, ' ');
				++column;
			} while (column % 4);
			i = j + 1;
		}
		for (; e < end && is_line_end(d[e]); ++e)
			if (d[e] == '\n' || (e + 1 < end && d[e + 1] != '\n'))
				bufputc(text, '\n');
		beg = e;
	}
	return text;
}

std::string working_string(const std::string &doc, std::vector<definition> *defs = nullptr)
{
	buf *text = working_text(doc, defs);
	std::string out = text_of(text);
	bufrelease(text);
	return out;
}

/* With the line feed the pipeline adds to a text that lacks a final one. */
std::string block_text(const std::string &doc)
{
	std::string text = working_string(doc);
	if (!text.empty() && text.back() != '\n')
		text += '\n';
	return text;
}

} // namespace naive

/* The working text that the pipeline builds, seen through an unclosed fence
 * that holds the whole document: the code after the fence line, with lines
 * of spaces only reduced to "\n". */
std::string pipeline_working_text(const std::string &doc)
{
	const std::string out = trace::render("~~~\n" + doc, EXT_FENCED_CODE);
	const std::string open = "[code (null)]", close = "[/code]";
	if (out.compare(0, open.size(), open) != 0 || out.size() < open.size() + close.size())
		return "unexpected trace: " + out;
	return out.substr(open.size(), out.size() - open.size() - close.size());
}

/* What that fence shows of a working text. */
std::string as_fenced_code(const std::string &text)
{
	std::string code;
	size_t i = 0;
	while (i < text.size()) {
		size_t eol = text.find('\n', i);
		eol = eol == std::string::npos ? text.size() : eol;
		const std::string line = text.substr(i, eol - i);
		if (line.find_first_not_of(' ') != std::string::npos)
			code += line;
		code += '\n';
		i = eol + 1;
	}
	return code;
}

/* A definition written so that every pass reads it back unchanged. */
std::string canonical(const naive::definition &def)
{
	std::string line = "[" + def.id + "]: <" + def.link + ">";
	if (def.has_title)
		line += " \"" + def.title + "\"";
	return line + "\n";
}

bool has_line_end(const std::string &s)
{
	return s.find_first_of("\r\n") != std::string::npos;
}

/* Random documents of pieces that stress line ends, tabs and definitions
 * (no fence characters, so that the fence above stays open). */
std::string random_document(std::mt19937 &rng)
{
	static const char *const pieces[] = {
		"a", "bc", "word ", " ", "  ", "   ", "    ", "\t", "\t\t", "\n", "\n", "\r", "\r\n", "\n\r",
		"\r\r", "\n\n", "[", "]", ":", "<", ">", "'", "\"", "(", ")", "/u", "\xc3\xa9", "#", "- ",
		"* ", "1. ", "> ", "|", "[a]: /u", "[b]:\t/v", "   [a]: </w>", "[A]:", " 'T'", " \"t t\"",
		" (p)", "[x][a]", "[b][]", "[a]", "![i][b]", "_e_", "**s**", "&amp;", "\\", "http://e.x/",
		/* lines longer than the blocks that the scans compare at once */
		"0123456789abcdef", "a line of 17 byte", "a longer line that is 33 bytes..", "\t0123456789abcde\t",
	};
	std::uniform_int_distribution<size_t> pick(0, sizeof pieces / sizeof pieces[0] - 1);
	std::uniform_int_distribution<int> count(0, 40);
	std::string doc;
	for (int n = count(rng); n > 0; --n)
		doc += pieces[pick(rng)];
	if (rng() % 8 == 0)
		doc += std::string(1, '\0');
	return doc;
}

TEST(Differential, FirstPassWorkingText)
{
	std::mt19937 rng(20240611);
	for (int round = 0; round < 3000; ++round) {
		const std::string doc = random_document(rng);
		EXPECT_EQ(pipeline_working_text(doc), as_fenced_code(naive::block_text("~~~\n" + doc)).substr(4))
			<< testing::PrintToString(doc);
	}
}

/* The definitions too: the document renders as its straightforward working
 * text does with the definitions it found written in front, where they can
 * be read only one way. */
TEST(Differential, FirstPassDefinitions)
{
	std::mt19937 rng(7);
	int compared = 0;
	for (int round = 0; round < 3000; ++round) {
		const std::string doc = random_document(rng);
		std::vector<naive::definition> defs, again;
		const std::string text = naive::working_string(doc, &defs);
		if (naive::working_string(text, &again) != text || !again.empty())
			continue; /* the text would yield definitions of its own */
		std::string rewritten;
		bool representable = true;
		for (const auto &def : defs) {
			representable &= !has_line_end(def.title);
			rewritten += canonical(def);
		}
		if (!representable)
			continue;
		rewritten += "\n" + text; /* so that no line of the text is read as a title */
		const unsigned ext = EXT_TABLES | EXT_AUTOLINK | EXT_STRIKETHROUGH | EXT_SUPERSCRIPT;
		EXPECT_EQ(trace::render(doc, ext), trace::render(rewritten, ext)) << testing::PrintToString(doc);
		++compared;
	}
	EXPECT_GT(compared, 2000);
}

} // namespace
