/* Header ids: slugs of tricky headers, repeats, prefixes, and the contents
 * list linking to the ids whichever renderer runs first. */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "html.h"
#include "markdown.h"

namespace {

// The ids come from a C constructor, so they must go back through its matching free function and
// not through delete.
struct ids_release {
	void operator()(html_header_ids *ids) const { qlhtml_header_ids_free(ids); }
};
using ids_ptr = std::unique_ptr<html_header_ids, ids_release>;

// The caller owns the result and can hand it to several renders in turn. The prefix goes in with
// its length, and the default one has length 0.
ids_ptr new_ids(int style, const std::string &prefix = "")
{
	return ids_ptr(qlhtml_header_ids_new(style, reinterpret_cast<const uint8_t *>(prefix.data()), prefix.size()));
}

enum renderer_kind { DOCUMENT, CONTENTS, UNESCAPED };

/* One render of doc with the HTML renderer, the contents renderer, or the
 * HTML renderer with its text callback left out, which leaves text as it
 * was written. */
std::string render(const std::string &doc, html_header_ids *ids, renderer_kind kind = DOCUMENT)
{
	ql_callbacks cb;
	html_render_options options;
	if (kind == CONTENTS)
		qlhtml_toc_renderer(&cb, &options);
	else
		qlhtml_renderer(&cb, &options, 0);
	// This has to follow the renderer setup, which fills the callback table and would put the text
	// callback back.
	if (kind == UNESCAPED)
		cb.normal_text = nullptr;
	// The ids are only borrowed: nothing here frees them, so a later render given the same pointer
	// sees the ids already handed out.
	options.header_ids = ids;
	// The parser is given the address of a local options struct, so it must be freed before this
	// function returns, as it is below.
	ql_markdown *md = ql_markdown_new(0, 16, &cb, &options);
	buf *ob = bufnew(64);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	// The bytes are copied out by length while the buffer is still alive; the release below ends
	// its data.
	std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	ql_markdown_free(md);
	return out;
}

// Returns the first capture group of each match in document order, so the pattern needs a group.
std::vector<std::string> matches(const std::string &html, const std::string &pattern)
{
	std::vector<std::string> found;
	// The regex iterator keeps a pointer to the regex, so it must be a named object that outlives
	// the loop.
	const std::regex re(pattern);
	for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
		found.push_back((*it)[1]);
	return found;
}

// Values come back as written in the HTML, entities included. A header without an id is not
// matched, which makes the list shorter than expected instead of leaving a gap.
std::vector<std::string> header_ids(const std::string &html)
{
	return matches(html, "<h[1-6] id=\"([^\"]*)\">");
}

// The "#" stays outside the group, so the result can be compared directly with that of header_ids.
std::vector<std::string> contents_links(const std::string &html)
{
	return matches(html, "<a href=\"#([^\"]*)\">");
}

TEST(HeaderIds, SlugsOfTrickyHeaders)
{
	// Some byte strings are split in two because a hex escape takes every hex digit after it:
	// "\x94" followed by "dash" would swallow the "da".
	const struct {
		const char *name;
		// The loop puts "# " in front, so the first "#" of the padded row is header text and is
		// dropped as punctuation.
		const char *header;
		// A dropped character leaves its two spaces to merge, so "A & B" gives "a-b", but a kept
		// dash keeps one on each side, so "a - b" gives "a---b". If nothing is left, the id is
		// "section".
		const char *id;
	} cases[] = {
		{"words", "Building on Linux", "building-on-linux"},
		{"runs of spaces", "a  \t b", "a-b"},
		{"spaces at the ends", "#   padded   #", "padded"},
		{"punctuation dropped", "What's new? (2.0, \"final\")", "whats-new-20-final"},
		{"dash and underscore kept", "snake_case and kebab-case", "snake_case-and-kebab-case"},
		{"dash between spaces", "a - b", "a---b"},
		{"dropped between spaces", "A & B", "a-b"},
		{"code span", "The `ql_markdown_render()` call", "the-ql_markdown_render-call"},
		{"emphasis", "*Emphasis* and **strong**", "emphasis-and-strong"},
		{"link text", "[Guide](http://x.org/a_b) here", "guide-here"},
		{"raw tag", "<b>raw</b> tag", "raw-tag"},
		{"escaped markup", "1 < 2 > 0", "1-2-0"},
		{"named references", "Caf&eacute; cr&Egrave;me&nbsp;br&ucirc;l&eacute;e", "café-crème-brûlée"},
		{"numeric references", "&#67;af&#xE9; &#8212; x&#0;y", "café-xy"},
		{"symbol references", "&copy; 2024 &amp; &unknown; on", "2024-on"},
		{"non-ASCII letters lowered", "Über Straße ΑΒΓ Ёж", "über-straße-αβγ-ёж"},
		{"other scripts kept", "日本語のガイド", "日本語のガイド"},
		{"non-ASCII punctuation",
		 "Em\xe2\x80\x94" "dash \xe2\x80\x9cquoted\xe2\x80\x9d \xc2\xa9 \xf0\x9f\x98\x80", "emdash-quoted"},
		{"no-break space", "a\xc2\xa0" "b", "a-b"},
		{"invalid UTF-8 kept", "\xff x \xc3", "\xff-x-\xc3"},
		{"digits only", "2024", "2024"},
		{"leading dash", "-nointraemphasis", "-nointraemphasis"},
		{"nothing left", "!!! ???", "section"},
		{"image only", "![alt](p.png)", "section"},
	};
	for (const auto &c : cases) {
		// Each row gets fresh ids; with shared ones the second row that expects "section" would
		// get "section-1".
		ids_ptr ids = new_ids(HTML_IDS_SLUG);
		EXPECT_EQ(header_ids(render(std::string("# ") + c.header + "\n", ids.get())),
		          std::vector<std::string>{c.id})
		    << c.name;
	}
}

/* Text a renderer leaves unescaped: a "<" that begins no tag is text. */
TEST(HeaderIds, UnescapedText)
{
	ids_ptr ids = new_ids(HTML_IDS_SLUG);
	EXPECT_EQ(header_ids(render("# a < b <i>c</i> <<< d &amp; e\n", ids.get(), UNESCAPED)),
	          std::vector<std::string>{"a-b-c-d-e"});
}

TEST(HeaderIds, RepeatsAreNumberedInOrder)
{
	ids_ptr ids = new_ids(HTML_IDS_SLUG);
	// Numbering skips ids already given. The second "a" takes "a-1", so the header "A-1" finds its
	// own slug in use and becomes "a-1-1"; the next "A" gets "a-2" and "a!" gets "a-3". Header
	// level plays no part.
	const std::string doc = "# A\n\n# a\n\n# A-1\n\n# A\n\n# !\n\n# section\n\n## a!\n";
	EXPECT_EQ(header_ids(render(doc, ids.get())),
	          (std::vector<std::string>{"a", "a-1", "a-1-1", "a-2", "section", "section-1", "a-3"}));
}

TEST(HeaderIds, PrefixBeginsEveryIdEscaped)
{
	ids_ptr slug = new_ids(HTML_IDS_SLUG, "doc-");
	ids_ptr numbered = new_ids(HTML_IDS_NUMBERED, "p\"><x ");
	const std::string doc = "# One\n\n## Two\n";
	EXPECT_EQ(header_ids(render(doc, slug.get())), (std::vector<std::string>{"doc-one", "doc-two"}));
	// The whole output is compared, so a quote or angle bracket from the prefix that broke out of
	// the attribute would show. The space in the prefix is kept.
	EXPECT_EQ(render(doc, numbered.get()),
	          "<h1 id=\"p&quot;&gt;&lt;x toc_0\">One</h1>\n\n<h2 id=\"p&quot;&gt;&lt;x toc_1\">Two</h2>\n");
}

/* The render that reaches a header first makes its id; the other takes it,
 * even where the two see different header text. */
TEST(HeaderIds, ContentsListLinksToTheIds)
{
	const std::string doc = "# Intro\n\n> ## Quoted [link](/u)\n\n- item\n\n    ### Listed ![i](p.png)\n\n# Intro\n";
	for (bool contents_first : {false, true}) {
		// Fresh ids for each order, or the second pass would only take over what the first had
		// made.
		ids_ptr ids = new_ids(HTML_IDS_SLUG);
		std::string toc, html;
		if (contents_first) {
			toc = render(doc, ids.get(), CONTENTS);
			html = render(doc, ids.get());
		} else {
			html = render(doc, ids.get());
			toc = render(doc, ids.get(), CONTENTS);
		}
		const std::vector<std::string> ids_given = header_ids(html);
		EXPECT_EQ(ids_given.size(), 4u);
		EXPECT_EQ(contents_links(toc), ids_given) << (contents_first ? "contents first" : "document first");
		// Exact ids are checked only when the document comes first, since the text that the
		// contents list sees may give other slugs. In the other order the count and the matching
		// links must be enough.
		if (!contents_first) {
			EXPECT_EQ(ids_given, (std::vector<std::string>{"intro", "quoted-link", "listed", "intro-1"}));
		}
	}
}

/* A long run of repeats, and slugs built to take the numbers the repeats
 * would try: every id still comes out unique. */
std::string prefixed(const std::string &html, const html_header_ids *ids)
{
	buf *ob = bufnew(64);
	// The result is compared with a bool below, so it must be exactly 0 or 1, and the buffer must
	// stay empty when no link was changed.
	const int changed = qlhtml_prefix_fragment_links(ob, reinterpret_cast<const uint8_t *>(html.data()), html.size(), ids);
	std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	/* Unchanged HTML is not copied. */
	EXPECT_EQ(changed, !out.empty()) << html;
	// Falling back to the input lets callers compare changed and unchanged HTML in the same way.
	return changed ? out : html;
}

/* The fragment links to the document's headers, earlier or later, written
 * or percent-encoded, get the prefix; others stay as written. */
TEST(HeaderIds, FragmentLinksGetThePrefix)
{
	ids_ptr slugs = new_ids(HTML_IDS_SLUG, "p\"-");
	// Matching is on the decoded fragment and is case-sensitive: "caf%C3%A9" finds "café" and
	// keeps its encoding, while "Intro" does not find "intro". A link with a path before the "#"
	// is left alone even though its fragment exists.
	const std::string doc = "[a](#intro) [b](#caf%C3%A9) [c](#Intro) [d](#nothing) [e](#) [f](/x#intro)\n\n"
	                        "# Intro\n\n# Café\n\n# Intro\n";
	// The render has to come first, because it fills the ids that the prefixing step looks up.
	const std::string html = render(doc, slugs.get());
	EXPECT_EQ(prefixed(html, slugs.get()),
	          "<p><a href=\"#p&quot;-intro\">a</a> <a href=\"#p&quot;-caf%C3%A9\">b</a> <a href=\"#Intro\">c</a> "
	          "<a href=\"#nothing\">d</a> <a href=\"#\">e</a> <a href=\"/x#intro\">f</a></p>\n\n"
	          "<h1 id=\"p&quot;-intro\">Intro</h1>\n\n<h1 id=\"p&quot;-café\">Café</h1>\n\n"
	          "<h1 id=\"p&quot;-intro-1\">Intro</h1>\n");

	ids_ptr numbered = new_ids(HTML_IDS_NUMBERED, "n-");
	// Two headers give toc_0 and toc_1, so toc_2 is out of range. The number must also be written
	// exactly as in the id: a leading zero or a trailing letter makes it no match.
	const std::string counted = render("[a](#toc_1) [b](#toc_2) [c](#toc_01) [d](#toc_1x)\n\n# A\n\n# B\n", numbered.get());
	EXPECT_EQ(prefixed(counted, numbered.get()),
	          "<p><a href=\"#n-toc_1\">a</a> <a href=\"#toc_2\">b</a> <a href=\"#toc_01\">c</a> "
	          "<a href=\"#toc_1x\">d</a></p>\n\n<h1 id=\"n-toc_0\">A</h1>\n\n<h1 id=\"n-toc_1\">B</h1>\n");

	/* An unclosed value ends the search. */
	EXPECT_EQ(prefixed("<a href=\"#intro", slugs.get()), "<a href=\"#intro");
}

TEST(HeaderIds, HostileRepeatsStayUnique)
{
	std::string doc;
	for (int i = 1; i <= 300; ++i)
		doc += "# x-" + std::to_string(i) + "\n";
	// The first "x" is free and sits at index 300. The next finds x-1 to x-300 taken and gets
	// x-301, and the remaining 598 run on to x-899.
	for (int i = 0; i < 600; ++i)
		doc += "# x\n";
	ids_ptr ids = new_ids(HTML_IDS_SLUG);
	std::vector<std::string> given = header_ids(render(doc, ids.get()));
	// This must be an ASSERT, as the indexing below would read past the end of a shorter list.
	ASSERT_EQ(given.size(), 900u);
	EXPECT_EQ(given[300], "x");
	EXPECT_EQ(given[301], "x-301");
	EXPECT_EQ(given.back(), "x-899");
	// Sorting comes after the checks by position and puts equal ids side by side, the only place
	// where adjacent_find can see them.
	std::sort(given.begin(), given.end());
	EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end());
}

} // namespace
