/*
 * Checks what a freshly made parser holds, by reading its fields directly; no document is rendered
 * here. Each test fills a callback table, makes a parser from it, compares the fields and frees
 * it. The central matter is the map of active bytes, which depends on both callbacks and
 * extensions and has to agree with the trigger table and with the vector scan that looks for
 * candidates.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "byte_scan.h"
#include "markdown.h"
#include "markdown_rules.h"

namespace {

// The tests need these only as non-null slots: no callback is called, so what they return or write
// has no effect.
int span_stub(buf *, const buf *, void *) { return 1; }
int linebreak_stub(buf *, void *) { return 1; }
int link_stub(buf *, const buf *, const buf *, const buf *, void *) { return 1; }
void quote_stub(buf *ob, const buf *text, void *) { bufput(ob, text->data, text->size); }

/* The active bytes of a parser made from the table and extensions. */
std::string active_bytes(const ql_callbacks &cb, unsigned int extensions)
{
	ql_markdown *md = ql_markdown_new(extensions, 16, &cb, nullptr);
	// Bytes are collected in ascending order, so the expected strings must be sorted by byte
	// value, for example "&:<@\\w".
	std::string active;
	for (int c = 0; c < 256; ++c)
		if (md->active_char[c])
			active += static_cast<char>(c);
	ql_markdown_free(md);
	return active;
}

ql_callbacks empty_table()
{
	// With every slot null, a test sets just the callbacks whose effect it wants to see.
	ql_callbacks cb;
	std::memset(&cb, 0, sizeof cb);
	return cb;
}

TEST(ParserObject, ActiveCharactersFollowCallbacksAndExtensions)
{
	ql_callbacks none = empty_table();
	ql_callbacks emphasis = none;
	emphasis.emphasis = span_stub;
	ql_callbacks triple = none;
	triple.triple_emphasis = span_stub;
	ql_callbacks code = none;
	code.codespan = span_stub;
	ql_callbacks breaks = none;
	breaks.linebreak = linebreak_stub;
	ql_callbacks links = none;
	links.link = link_stub;
	ql_callbacks images = none;
	images.image = link_stub;

	// The ampersand, the less-than sign and the backslash are active even with an empty table. The
	// autolink and superscript bytes depend on their extension alone, while the tilde needs both
	// EXT_STRIKETHROUGH and one of the two emphasis callbacks.
	struct {
		const char *name;
		const ql_callbacks *cb;
		unsigned int extensions;
		std::string expected;
	} const cases[] = {
		{"empty table", &none, 0, "&<\\"},
		{"empty table, every extension", &none, 0xff, "&:<@\\^w"},
		{"emphasis only", &emphasis, 0, "&*<\\_"},
		{"emphasis with strikethrough", &emphasis, EXT_STRIKETHROUGH, "&*<\\_~"},
		{"triple emphasis only", &triple, EXT_STRIKETHROUGH, "&*<\\_~"},
		{"strikethrough without emphasis", &none, EXT_STRIKETHROUGH, "&<\\"},
		{"code span", &code, 0, "&<\\`"},
		{"line break", &breaks, 0, "\n&<\\"},
		{"link", &links, 0, "&<[\\"},
		{"image", &images, 0, "&<[\\"},
		{"autolink", &none, EXT_AUTOLINK, "&:<@\\w"},
		{"superscript", &none, EXT_SUPERSCRIPT, "&<\\^"},
		{"unknown bits", &none, 0x100 | 0x8000, "&<\\"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(active_bytes(*c.cb, c.extensions), c.expected) << c.name;
}

/* A parser with every callback and extension maps each byte of the
 * triggers' table to its code and no other byte; the walk's sixteen-byte
 * candidate set holds every byte of the table, or the walk would pass
 * that trigger over as text. */
TEST(ParserObject, TriggerTableMakesTheMapAndTheCandidates)
{
	// The image slot can stay empty, since the link callback is enough to make the bracket active.
	ql_callbacks cb = empty_table();
	cb.emphasis = span_stub;
	cb.codespan = span_stub;
	cb.linebreak = linebreak_stub;
	cb.link = link_stub;
	ql_markdown *md = ql_markdown_new(0xff, 16, &cb, nullptr);
	// The array starts as zeros, so a byte that the trigger table does not list must map to 0.
	uint8_t expected[256] = {};
	for (const span_trigger &trigger : SPAN_TRIGGERS)
		expected[trigger.byte] = trigger.code;
	for (int c = 0; c < 256; ++c)
		EXPECT_EQ(md->active_char[c], expected[c]) << "byte " << c;
	ql_markdown_free(md);
#if QL_SSE2
	// The trigger byte is copied into all sixteen lanes, and 0xFFFF means that each of them was
	// found.
	for (const span_trigger &trigger : SPAN_TRIGGERS)
		EXPECT_EQ(span_trigger_candidates(_mm_set1_epi8(static_cast<char>(trigger.byte))), 0xFFFFu)
		    << "byte " << int(trigger.byte);
#endif
}

TEST(ParserObject, NewParserState)
{
	ql_callbacks cb = empty_table();
	// Only the address of marker is compared, so it needs no value.
	int marker;
	ql_markdown *md = ql_markdown_new(EXT_TABLES, 7, &cb, &marker);
	ASSERT_NE(md, nullptr);
	// The stacks have capacity reserved but hold no buffers yet.
	EXPECT_EQ(md->work_bufs[WORK_BLOCK].capacity, 4u);
	EXPECT_EQ(md->work_bufs[WORK_SPAN].capacity, 8u);
	EXPECT_EQ(md->work_bufs[WORK_BLOCK].size, 0u);
	EXPECT_EQ(md->work_bufs[WORK_SPAN].size, 0u);
	EXPECT_EQ(md->max_nesting, 7u);
	EXPECT_EQ(md->extensions, unsigned(EXT_TABLES));
	EXPECT_EQ(md->opaque, &marker);
	for (link_ref *head : md->refs)
		EXPECT_EQ(head, nullptr);
	ql_markdown_free(md);
}

TEST(ParserObject, CallbackTableIsCopied)
{
	ql_callbacks cb = empty_table();
	ql_markdown *md = ql_markdown_new(0, 16, &cb, nullptr);
	// The slot is set after the parser was made; the parser's own table must still show null.
	cb.blockquote = quote_stub;
	EXPECT_EQ(md->callbacks.blockquote, nullptr);
	ql_markdown_free(md);
}

TEST(ParserObject, Version)
{
	int major = 0, minor = 0, revision = 0;
	ql_version(&major, &minor, &revision);
	EXPECT_EQ(major, 1);
	EXPECT_EQ(minor, 15);
	EXPECT_EQ(revision, 2);
}

TEST(ParserObjectDeathTest, RejectsZeroNestingAndMissingTable)
{
	ql_callbacks cb = empty_table();
	// The pattern is searched for in what the dying child process prints, so rewording that
	// condition breaks this test.
	EXPECT_DEATH(ql_markdown_new(0, 0, &cb, nullptr), "max_nesting > 0 && callbacks");
	EXPECT_DEATH(ql_markdown_new(0, 16, nullptr, nullptr), "max_nesting > 0 && callbacks");
}

} // namespace
