/*
 * Runs small inputs through the HTML and URL escapers and compares the exact bytes that come out.
 * The escapers are called through one function pointer type, so tables and loops can mix them; the
 * variant with a fourth argument is adapted by a small wrapper. A helper does the round trip
 * through a temporary buffer for the table and for the two sweeps over the 256 byte values. The
 * remaining tests handle buffers themselves, because they need earlier content in them or look at
 * their capacity.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

using escaper = void (*)(buf *, const uint8_t *, size_t);

std::string escaped(escaper escape, const std::string &in)
{
	buf *ob = bufnew(16);
	escape(ob, reinterpret_cast<const uint8_t *>(in.data()), in.size());
	// Copied with an explicit length, so NUL bytes survive, and before the release, since the
	// bytes belong to the buffer.
	std::string out(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	return out;
}

void escape_html_open(buf *ob, const uint8_t *src, size_t size)
{
	velmora_escape_html0(ob, src, size, 0);
}

// Input and output are std::string rather than C strings because some rows contain NUL bytes,
// which need the constructor that takes a length.
struct escape_case {
	const char *name;
	escaper escape;
	std::string in;
	std::string out;
};

TEST(Escape, Cases)
{
	// The URL escaper writes two kinds of replacement: percent codes for most bytes, but the
	// entities &amp; and &#x27; for the ampersand and single quote. The HTML escaper writes the
	// single quote as &#39; instead.
	const escape_case cases[] = {
		{"html: angle brackets", velmora_escape_html, "a<b>", "a&lt;b&gt;"},
		{"html: slash escaped when secure", velmora_escape_html, "</p>", "&lt;&#47;p&gt;"},
		{"html: slash kept when not secure", escape_html_open, "</p>", "&lt;/p&gt;"},
		{"html0: the other classes do not depend on secure", escape_html_open, "\"&'<>", "&quot;&amp;&#39;&lt;&gt;"},
		{"html: quotes and ampersand", velmora_escape_html, "Tom & Jerry's \"x\"",
		 "Tom &amp; Jerry&#39;s &quot;x&quot;"},
		{"html: entities are not recognised", velmora_escape_html, "&amp;", "&amp;amp;"},
		{"html: UTF-8, tab and line feed unchanged", velmora_escape_html, "\xC3\xA9\t\n\x7F\x01",
		 "\xC3\xA9\t\n\x7F\x01"},
		{"html: escapes at both ends and adjacent", velmora_escape_html, "<<x>>", "&lt;&lt;x&gt;&gt;"},
		{"html: NUL bytes are ordinary", velmora_escape_html, std::string("a\0b", 3), std::string("a\0b", 3)},
		{"href: space", velmora_escape_href, "docs/a b.html#top", "docs/a%20b.html#top"},
		{"href: ampersand and single quote", velmora_escape_href, "x?a=1&b='2'", "x?a=1&amp;b=&#x27;2&#x27;"},
		{"href: brackets and tilde", velmora_escape_href, "~user/[x]", "%7Euser/%5Bx%5D"},
		{"href: percent is never encoded twice", velmora_escape_href, "100%25", "100%25"},
		{"href: UTF-8 byte by byte", velmora_escape_href, "\xC3\xA9", "%C3%A9"},
		{"href: line feed", velmora_escape_href, "\n", "%0A"},
		{"href: double quote and less-than", velmora_escape_href, "\"<", "%22%3C"},
		{"href: NUL, DEL and 0xFF", velmora_escape_href, std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(escaped(c.escape, c.in), c.out) << c.name;
}

TEST(Escape, EmptyInputAppendsNothing)
{
	for (escaper escape : {velmora_escape_html, velmora_escape_href, escape_html_open}) {
		buf *ob = bufnew(16);
		bufput(ob, "x", 1);
		// A null source is allowed with size 0. The x appended first shows that earlier content is
		// kept.
		escape(ob, nullptr, 0);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(ob->data), ob->size), "x");
		bufrelease(ob);
	}
}

/* Exactly the letters, digits and eighteen punctuation bytes pass unchanged;
 * every other byte value is replaced. */
TEST(Escape, HrefSafeBytes)
{
	const std::string punctuation = "!#$%()*+,-./:;=?@_";
	std::string safe;
	for (int c = 0; c < 256; ++c) {
		std::string one(1, static_cast<char>(c));
		if (escaped(velmora_escape_href, one) == one)
			safe += one;
	}
	// Built in ascending byte order, as safe was, so the strings compare directly. The test
	// against 0x80 keeps the result independent of a locale that counts high bytes as letters.
	std::string expected;
	for (int c = 0; c < 256; ++c)
		if (isalnum(c) && c < 0x80)
			expected += static_cast<char>(c);
		else if (punctuation.find(static_cast<char>(c)) != std::string::npos)
			expected += static_cast<char>(c);
	EXPECT_EQ(safe, expected);
	// 52 letters, 10 digits and 18 punctuation bytes.
	EXPECT_EQ(safe.size(), 80u);
}

/* Only the six special bytes change under HTML escaping. */
TEST(Escape, HtmlSpecialBytes)
{
	std::string changed;
	for (int c = 0; c < 256; ++c) {
		std::string one(1, static_cast<char>(c));
		if (escaped(velmora_escape_html, one) != one)
			changed += one;
	}
	// Listed in ascending byte order, the order in which the loop collects them. The slash is
	// there because this entry point escapes it.
	EXPECT_EQ(changed, "\"&'/<>");
}

/* The output is pre-sized once to 1.2 times the input, so a text without
 * escapes is appended into that single allocation. */
TEST(Escape, PresizesOutput)
{
	const std::string text(1000, 'a');
	for (escaper escape : {velmora_escape_html, velmora_escape_href}) {
		// Growth goes by whole units, so a unit of 1 lets the capacity show the exact request:
		// 1000 * 12 / 10 = 1200. A unit of 64 would round it up to 1216.
		buf *ob = bufnew(1);
		escape(ob, reinterpret_cast<const uint8_t *>(text.data()), text.size());
		EXPECT_EQ(ob->size, 1000u);
		EXPECT_EQ(ob->capacity, 1200u);
		bufrelease(ob);
	}
}

} // namespace
