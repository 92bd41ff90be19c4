/* The document pipeline: the working text that the block parser reads (tab
 * expansion, line ends, definitions taken out), the reference table, and
 * rendering several documents with one parser. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "html.h"
#include "html_smartypants.h"
#include "markdown.h"
#include "../support/trace_renderer.h"

namespace {

/* The working text made from doc, seen through an unclosed fenced block
 * that holds the whole document: its code is the working text after the
 * opening fence line, blank lines reduced to "\n". */
std::string working_text(const std::string &doc)
{
	const std::string out = trace::render("~~~\n" + doc, EXT_FENCED_CODE);
	const std::string open = "[code (null)]", close = "[/code]";
	if (out.compare(0, open.size(), open) != 0 || out.size() < open.size() + close.size() ||
	    out.compare(out.size() - close.size(), close.size(), close) != 0)
		return "unexpected trace: " + out;
	return out.substr(open.size(), out.size() - open.size() - close.size());
}

struct text_case {
	const char *name;
	std::string doc;
	std::string expected;
};

TEST(Pipeline, TabsExpandToStopsCountedPerLine)
{
	const text_case cases[] = {
		{"three lines", "a\tb\n\tc\nabcde\td", "a   b\n    c\nabcde   d\n"},
		{"a tab at a stop is four spaces", "abcd\tx\t\ty", "abcd    x       y\n"},
		{"UTF-8 counts bytes", "\xc3\xa9\tx", "\xc3\xa9  x\n"},
		{"the count restarts after a lone CR", "ab\rc\td", "ab\nc   d\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(working_text(c.doc), c.expected) << c.name;
}

TEST(Pipeline, LineEndsBecomeLineFeeds)
{
	const text_case cases[] = {
		{"every kind", "a\r\nb\rc\n\rd\r", "a\nb\nc\n\nd\n"},
		{"CR CR at the end", "x\r\r", "x\n"},
		{"a lone CR at the end gives nothing", "\r", ""},
		{"NUL is text", std::string("a\0b", 3), std::string("a\0b\n", 4)},
	};
	for (const auto &c : cases)
		EXPECT_EQ(working_text(c.doc), c.expected) << c.name;
}

TEST(Pipeline, DefinitionsLeaveOnlyTheirLineEnd)
{
	const text_case cases[] = {
		{"address", "[a]: /url\nText", "\nText\n"},
		{"between two lines", "Para1\n[a]: /u\nPara2", "Para1\n\nPara2\n"},
		{"title on the line", "[a]: /u \"Title\"\nx", "\nx\n"},
		{"closed title on the next line", "[a]: /u\n  'Title'\nx", "\nx\n"},
		{"unclosed title on the next line stays text", "[a]: /u\n\"unclosed\nx", "\n\"unclosed\nx\n"},
		{"unclosed title on the line", "[a]: /u \"unclosed\nx", "[a]: /u \"unclosed\nx\n"},
		{"text after the title", "[a]: /u 'x' y", "[a]: /u 'x' y\n"},
		{"empty title", "[a]: /u \"\"", "[a]: /u \"\"\n"},
		{"other text after the address", "[a]: /u x", "[a]: /u x\n"},
		{"address on the next line", "[a]:\n  /u\nx", "\nx\n"},
		{"empty address before a blank line", "[a]:\n\nText", "\nText\n"},
		{"CR LF after the colon gives an empty address", "[a]:\r\n  /url", "\n  /url\n"},
		{"LF CR after the colon", "[a]:\n\r/url", ""},
		{"LF CR after the address is one line end", "[a]: /u\n\rx", "\nx\n"},
		{"LF CR elsewhere is two", "y\n\rx", "y\n\nx\n"},
		{"three spaces", "   [a]: /u\nx", "\nx\n"},
		{"four spaces", "    [a]: /u", "    [a]: /u\n"},
		{"angle brackets and a parenthesised title", "[a]: </u> (t)", ""},
		{"empty id", "[]: /e\nx", "\nx\n"},
		{"no colon", "[a] /u", "[a] /u\n"},
		{"id across lines", "[a\nb]: /u", "[a\nb]: /u\n"},
		{"only definitions", "[a]: /u\n[b]: /v\n", "\n\n"},
		{"too short", "[]:", "[]:\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(working_text(c.doc), c.expected) << c.name;
}

/* The definitions of a document, shown through links to them. */
TEST(Pipeline, DefinitionsResolveThroughLinks)
{
	const text_case cases[] = {
		{"address only", "[x][a]\n\n[a]: /url", "[p][link /url|(null)]x[/link][/p]"},
		{"title on the line", "[a]: /u \"Title\"\n[x][a]", "[p][link /u|Title]x[/link][/p]"},
		{"closed title on the next line", "[a]: /u\n  'Title'\n[x][a]", "[p][link /u|Title]x[/link][/p]"},
		{"unclosed title on the next line", "[a]: /u\n\"unclosed\n\n[x][a]",
		 "[p]\"unclosed[/p][p][link /u|unclosed]x[/link][/p]"},
		{"unclosed title keeps its LF before a CR", "[a]: /u\n\"t\n\r\n[x][a]",
		 "[p]\"t[/p][p][link /u|t\n]x[/link][/p]"},
		{"mismatched quotes close a title", "[a]: /u (T'\n[x][a]", "[p][link /u|T]x[/link][/p]"},
		{"only the last quote closes", "[a]: /u \"a\"b\"  \n[x][a]", "[p][link /u|a\"b]x[/link][/p]"},
		{"angle brackets", "[a]: </u> (t)\n[x][a]", "[p][link /u|t]x[/link][/p]"},
		{"a dropped >", "[a]: /u>\n[x][a]", "[p][link /u|(null)]x[/link][/p]"},
		{"address after LF CR", "[a]:\n\r/url\n[x][a]", "[p][link /url|(null)]x[/link][/p]"},
		{"letter case", "[Foo]: /f\n[x][foo]", "[p][link /f|(null)]x[/link][/p]"},
		{"the last definition wins", "[a]: /u\n[a]: /v\n[x][a]", "[p][link /v|(null)]x[/link][/p]"},
		{"equal hashes are one id", "[axjgjz]: /u\n[x][ziieqj]", "[p][link /u|(null)]x[/link][/p]"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(trace::render(c.doc), c.expected) << c.name;
}

/* Which buckets of the reference table hold records while the document
 * callbacks run: the table is filled before the second pass and emptied
 * after it. */
struct bucket_probe {
	ql_markdown *md = nullptr;
	std::string seen;
};

void probe_buckets(buf *, void *opaque)
{
	auto *probe = static_cast<bucket_probe *>(opaque);
	for (int i = 0; i < LINK_REF_BUCKETS; ++i)
		if (probe->md->refs[i])
			probe->seen += std::to_string(i);
	probe->seen += ";";
}

std::string buckets_during(const std::vector<std::string> &docs)
{
	ql_callbacks cb;
	std::memset(&cb, 0, sizeof cb);
	cb.doc_header = probe_buckets;
	cb.doc_footer = probe_buckets;
	bucket_probe probe;
	probe.md = ql_markdown_new(0, 16, &cb, &probe);
	buf *ob = bufnew(64);
	for (const std::string &doc : docs) {
		ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), probe.md);
		for (int i = 0; i < LINK_REF_BUCKETS; ++i)
			if (probe.md->refs[i])
				probe.seen += "left over";
	}
	bufrelease(ob);
	ql_markdown_free(probe.md);
	return probe.seen;
}

TEST(Pipeline, ReferenceTableBuckets)
{
	/* a and A hash to 97 (bucket 1), foo to 849955110 (bucket 6), the empty
	 * id to 0, axjgjz and ziieqj both to 3029477348 (bucket 4). */
	const struct {
		const char *name;
		std::vector<std::string> docs;
		std::string expected;
	} cases[] = {
		{"one id", {"[a]: /u"}, "1;1;"},
		{"upper case folds", {"[A]: /u\n[foo]: /f"}, "16;16;"},
		{"empty id", {"[]: /e"}, "0;0;"},
		{"colliding ids", {"[axjgjz]: /u\n[ziieqj]: /v"}, "4;4;"},
		{"not a definition", {"[a]: /u \"open"}, ";;"},
		{"nothing carries over", {"[a]: /u", "[x][a]", "[foo]: /f"}, "1;1;;;6;6;"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(buckets_during(c.docs), c.expected) << c.name;
}

TEST(Pipeline, EmptyAndDefinitionOnlyDocumentsReportOnlyTheDocument)
{
	trace::options show;
	show.show_document = true;
	for (const char *doc : {"", "[a]: /u\n[b]: /v\n", "\r\n\r\n", "  \n\t\n"})
		EXPECT_EQ(trace::render(doc, 0, nullptr, 16, show), "[doc][/doc]") << doc;
}

TEST(Pipeline, OneParserRendersManyDocumentsAlike)
{
	trace::options o;
	ql_callbacks cb = trace::callbacks();
	ql_markdown *md = ql_markdown_new(EXT_FENCED_CODE, 16, &cb, &o);
	const std::string doc = "# T\n> a\n>\n> > b\n>\n>     c\n\n~~~x\nd\n~~~\n\n[a]: /u\n---\n";

	std::string first;
	for (int round = 0; round < 3; ++round) {
		buf *ob = bufnew(64);
		ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
		const std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
		bufrelease(ob);
		EXPECT_EQ(md->work_bufs[WORK_BLOCK].size, 0u);
		EXPECT_EQ(md->work_bufs[WORK_SPAN].size, 0u);
		if (round == 0)
			first = out;
		EXPECT_EQ(out, first);
	}
	EXPECT_EQ(first, "[h1]T[/h1][quote][p]a[/p][quote][p]b[/p][/quote][code (null)]c\n[/code][/quote]"
	                 "[code x]d\n[/code][hr]");
	ql_markdown_free(md);
}

/* What a render of doc with only the code block callback saw: the length
 * of the last code block's text, and the block buffers held after it. */
struct code_render {
	size_t code_size;
	size_t blocks_held;
};

code_render render_code_block(const std::string &doc)
{
	ql_callbacks cb;
	std::memset(&cb, 0, sizeof cb);
	size_t code_size = 0;
	cb.blockcode = [](buf *, const buf *text, const buf *, void *opaque) {
		*static_cast<size_t *>(opaque) = text->size;
	};
	ql_markdown *md = ql_markdown_new(0, 16, &cb, &code_size);
	buf *ob = bufnew(64);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	const code_render seen = {code_size, md->work_bufs[WORK_BLOCK].size};
	bufrelease(ob);
	ql_markdown_free(md);
	return seen;
}

/* Working text at the growth limit: the final "\n" cannot be added, and
 * the block parser still ends the last line at the end of the run, so the
 * render is complete and counts nothing dropped. */
TEST(Pipeline, DocumentAtTheGrowthLimitRenders)
{
	const buf_drop_counts before = bufdropped();
	const code_render seen = render_code_block("    " + std::string(BUF_MAX_SIZE - 4, 'a'));
	EXPECT_EQ(seen.code_size, BUF_MAX_SIZE - 4 + 1);
	EXPECT_EQ(bufdropped().over_limit, before.over_limit);
	EXPECT_EQ(seen.blocks_held, 0u);
}

/* A working text past the limit has lost pieces of the document: the
 * render stops before the block parser would see it, so nothing is
 * rendered, and the loss is counted. */
TEST(Pipeline, WorkingTextPastTheLimitRendersNothing)
{
	const buf_drop_counts before = bufdropped();
	const code_render seen = render_code_block("    " + std::string(BUF_MAX_SIZE - 8, 'a') + "\tb\n");
	EXPECT_EQ(seen.code_size, 0u);
	EXPECT_GT(bufdropped().over_limit, before.over_limit);
}

/* Renders made from a callback count their own drops: a paragraph callback
 * of the outer render makes a render (or a filter pass) of its own whose
 * callback drops an append, between two snapshots of its own; the inner
 * snapshots see the drop, the outer render goes on and its caller's
 * snapshots see nothing.  Nested deeper, the innermost drop is seen by
 * the caller of the conversion that dropped alone: the renders around it
 * are complete. */
struct nesting_record {
	html_render_options html;  /* first: the HTML callbacks read it */
	void (*paragraph)(buf *, const buf *, void *);
	int inner_depth;            /* renders still to nest below this one */
	bool filter;                /* the innermost conversion is the filter */
	std::vector<bool> inner_saw_drop;
};

void dropping_paragraph(buf *ob, const buf *, void *)
{
	/* An append past the limit, refused before any byte is read. */
	bufput(ob, "", BUF_MAX_SIZE + 1);
}

void nesting_paragraph(buf *ob, const buf *text, void *opaque)
{
	nesting_record *self = static_cast<nesting_record *>(opaque);
	const buf_drop_counts before = bufdropped();
	buf *inner_out = bufnew(64);
	if (self->filter && self->inner_depth == 0) {
		/* A buffer that never grows drops the pass's every append. */
		buf fixed = {nullptr, 0, 0, 0};
		qlhtml_smartypants(&fixed, reinterpret_cast<const uint8_t *>("\"a\""), 3);
	} else {
		nesting_record inner = *self;
		inner.inner_saw_drop.clear();
		inner.inner_depth--;
		ql_callbacks callbacks;
		qlhtml_renderer(&callbacks, &inner.html, 0);
		if (self->inner_depth > 0)
			callbacks.paragraph = nesting_paragraph;
		else
			callbacks.paragraph = dropping_paragraph;
		ql_markdown *md = ql_markdown_new(0, 16, &callbacks, &inner);
		ql_markdown_render(inner_out, reinterpret_cast<const uint8_t *>("inner\n"), 6, md);
		ql_markdown_free(md);
		self->inner_saw_drop.insert(self->inner_saw_drop.end(), inner.inner_saw_drop.begin(),
		                            inner.inner_saw_drop.end());
	}
	const buf_drop_counts after = bufdropped();
	self->inner_saw_drop.push_back(after.over_limit != before.over_limit || after.no_memory != before.no_memory);
	bufrelease(inner_out);
	self->paragraph(ob, text, opaque);
}

TEST(Pipeline, NestedRendersCountTheirOwnDrops)
{
	for (int depth : {0, 1, 2}) {
		for (bool filter : {false, true}) {
			nesting_record record;
			ql_callbacks callbacks;
			qlhtml_renderer(&callbacks, &record.html, 0);
			record.paragraph = callbacks.paragraph;
			record.inner_depth = depth;
			record.filter = filter;
			callbacks.paragraph = nesting_paragraph;
			buf *ob = bufnew(64);
			ql_markdown *md = ql_markdown_new(0, 16, &callbacks, &record);
			const std::string doc = "one\n\ntwo\n";
			const buf_drop_counts before = bufdropped();
			ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
			const buf_drop_counts after = bufdropped();
			ql_markdown_free(md);
			const std::string where = "depth " + std::to_string(depth) + (filter ? ", filter" : "");
			EXPECT_EQ(std::string(reinterpret_cast<const char *>(ob->data), ob->size), "<p>one</p>\n\n<p>two</p>\n")
				<< where;
			EXPECT_EQ(after.over_limit, before.over_limit) << where;
			EXPECT_EQ(after.no_memory, before.no_memory) << where;
			/* Per outer paragraph, innermost first: the caller of the
			 * conversion that dropped saw it, the callers of the renders
			 * around it, complete themselves, did not. */
			std::vector<bool> expected;
			for (int paragraph = 0; paragraph < 2; ++paragraph) {
				expected.push_back(true);
				expected.insert(expected.end(), static_cast<size_t>(depth), false);
			}
			EXPECT_EQ(record.inner_saw_drop, expected) << where;
			bufrelease(ob);
		}
	}
}

} // namespace
