/* The fast paths of the library against the straightforward algorithms they
 * replace: each straightforward version lives here, and the library must
 * agree with it byte for byte on every byte value and on random inputs. */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "markdown.h"
#include "trace_renderer.h"

namespace {

std::string text_of(const buf *b)
{
	return b->size ? std::string(reinterpret_cast<const char *>(b->data), b->size) : std::string();
}

const uint8_t *bytes(const std::string &s)
{
	return reinterpret_cast<const uint8_t *>(s.data());
}

/* ---- The first pass, one byte and one append at a time ---- */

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

/* Past the 16 MiB limit appends are dropped piece by piece, and a later
 * piece that fits the last unit's spare room still goes in (the spaces of a
 * tab go in one by one); gathering pieces must not change which.  Lines of
 * spaces fill the document to just below the limit, so that the working
 * text is pre-sized to nearly all of it; then lines whose tabs take it past
 * the limit, at four alignments. */
TEST(Differential, FirstPassDropsThePiecesAPiecewiseCopyDrops)
{
	std::string tail;
	for (int i = 0; i < 20; ++i) {
		for (int j = 0; j < 20; ++j)
			tail += "x\t";
		tail += "\n";
	}
	for (int i = 0; i < 200; ++i)
		tail += "L" + std::to_string(i) + "\t" + std::string(i % 37, 'y') + (i % 3 ? "\n" : "\r\n");
	const std::string blank_line(1023, ' ');
	std::string fill;
	while (fill.size() + tail.size() + 100 + 1024 <= BUF_MAX_SIZE)
		fill += blank_line + "\n";

	for (size_t shift = 0; shift < 4; ++shift) {
		const std::string doc = fill + std::string(BUF_MAX_SIZE - 100 - tail.size() - fill.size() - shift, ' ') +
		                        "\n" + tail;
		buf *text = naive::working_text(doc);
		ASSERT_GT(text->size, BUF_MAX_SIZE - 64);
		std::string kept = text_of(text);
		bufrelease(text);
		kept.erase(0, kept.find('x'));
		ASSERT_LT(kept.size(), tail.size() * 2);
		EXPECT_EQ(trace::render(doc), trace::render(kept)) << "shift " << shift;
	}
}

} // namespace
