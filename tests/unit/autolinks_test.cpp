#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "autolink.h"

namespace {

using scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

struct scan_result {
	size_t count;
	std::string link;
	size_t rewind;
	bool operator==(const scan_result &o) const
	{
		return count == o.count && link == o.link && rewind == o.rewind;
	}
};

std::ostream &operator<<(std::ostream &os, const scan_result &r)
{
	return os << "(" << r.count << ", \"" << r.link << "\", " << r.rewind << ")";
}

/* Runs a scanner at the first occurrence of trigger in span.  The span is
 * copied into an allocation of exactly its size, so that the sanitizers
 * catch any read outside it. */
scan_result scan(scanner fn, const std::string &span, const std::string &trigger)
{
	size_t at = span.find(trigger);
	EXPECT_NE(at, std::string::npos) << span;
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(span.size()));
	std::memcpy(copy, span.data(), span.size());
	buf *link = bufnew(16);
	const size_t untouched = 12345;
	size_t rewind = untouched;
	size_t n = fn(&rewind, link, copy + at, at, span.size() - at);
	scan_result r{n, std::string(reinterpret_cast<const char *>(link->data), link->size), rewind};
	if (n == 0) {
		EXPECT_EQ(link->size, 0u) << "a failed scan appends nothing: " << span;
		EXPECT_EQ(rewind, untouched) << "a failed scan stores no rewind: " << span;
		r.rewind = 0;
	}
	bufrelease(link);
	std::free(copy);
	return r;
}

struct scan_case {
	const char *span;
	const char *trigger;
	scan_result expected;
};

const scan_result none{0, "", 0};

TEST(Autolink, Url)
{
	const scan_case cases[] = {
		{"see http://a.b/c).", ":", {8, "http://a.b/c", 4}},
		{"http://a.bc", ":", {7, "http://a.bc", 4}},
		{"http://a.b", ":", none},
		{"xhttp://a.bc", ":", none},
		{"1http://a.bc", ":", {7, "http://a.bc", 4}},
		{"http://a.bc/(x)", ":", {11, "http://a.bc/(x)", 4}},
		{"http://a.bc/x)", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x]", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x}", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/[x]", ":", {11, "http://a.bc/[x]", 4}},
		{"http://a.bc/x?!", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x&amp;", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x&#39;", ":", {13, "http://a.bc/x&#39", 4}},
		{"http://a.bc/x<y", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x'", ":", {9, "http://a.bc/x", 4}},
		{"http://a.bc/x y", ":", {9, "http://a.bc/x", 4}},
		{"HtTp://a.bc", ":", {7, "HtTp://a.bc", 4}},
		{"http:///a.bc", ":", none},
		{"http://user@example.com", ":", none},
		{"mailto://a.bc", ":", {7, "mailto://a.bc", 6}},
		{"https://a.bc", ":", {7, "https://a.bc", 5}},
		{"ftp://x-y.z-w.org/p", ":", {16, "ftp://x-y.z-w.org/p", 3}},
		{"javascript://a.bc", ":", none},
		{"://a.bc", ":", none},
		{"http:/", ":", none},
		{"http:/a.bc", ":", none},
		{"http://", ":", none},
		{"http://.a.bc", ":", none},
		{"http://a-.bc", ":", {8, "http://a-.bc", 4}},
		{"http://a..bc", ":", {8, "http://a..bc", 4}},
		{"http://a.bc-", ":", {8, "http://a.bc-", 4}},
		{"http://<a.bc", ":", none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__url, c.span, c.trigger), c.expected) << c.span;
}

TEST(Autolink, Email)
{
	const scan_case cases[] = {
		{"user@example.com", "@", {12, "user@example.com", 4}},
		{"mail user@example.com, then", "@", {12, "user@example.com", 4}},
		{"x@y.z", "@", {4, "x@y.z", 1}},
		{"x_y@z.w!", "@", {4, "x_y@z.w", 3}},
		{"first.last+tag@mail.example.org.", "@", {17, "first.last+tag@mail.example.org", 14}},
		{"(a@b.cd)", "@", {5, "a@b.cd", 1}},
		{"a@b-c_d.ef", "@", {9, "a@b-c_d.ef", 1}},
		{"@x.yz", "@", none},
		{" @x.yz", "@", none},
		{"x@y", "@", none},
		{"x@y.", "@", none},
		{"x@y@z.w", "@", none},
		{"x@.", "@", none},
		{"x@", "@", none},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__email, c.span, c.trigger), c.expected) << c.span;
}

TEST(Autolink, Www)
{
	const scan_case cases[] = {
		{"www.a.bc.", "www", {8, "www.a.bc", 0}},
		{"(www.a.bc)", "www", {8, "www.a.bc", 0}},
		{"www.ab", "www", {6, "www.ab", 0}},
		{"see www.ab/x y", "www", {8, "www.ab/x", 0}},
		{"www.a", "www", none},
		{"www.a.b", "www", none},
		{"xwww.a.bc", "www", none},
		{"1www.a.bc", "www", none},
		{"\xC3\xA9www.a.bc", "www", none},
		{"www", "www", none},
		{"wwwx.ab", "www", none},
		{"WWW.ab.cd", "WWW", none},
		{"www.ab/.&amp;", "www", {7, "www.ab/", 0}},
		{"www.ab&;", "www", {7, "www.ab&", 0}},
		{"www.ab\"", "www", {6, "www.ab", 0}},
		{"www.ab'c'", "www", {8, "www.ab'c", 0}},
		{"www.a<b", "www", {5, "www.a", 0}},
		{"www.ab<", "www", {6, "www.ab", 0}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(scan(ql_autolink__www, c.span, c.trigger), c.expected) << c.span;
}

/* The look-back stops at the start of the span even when the bytes before
 * it would belong to the link. */
TEST(Autolink, LookBackStopsAtOffset)
{
	const std::string text = "xxuser@example.com";
	uint8_t *copy = static_cast<uint8_t *>(std::malloc(text.size()));
	std::memcpy(copy, text.data(), text.size());
	buf *link = bufnew(16);
	size_t rewind = 0;
	/* The span starts at "er": only two bytes may be taken back. */
	EXPECT_EQ(ql_autolink__email(&rewind, link, copy + 6, 2, text.size() - 6), 12u);
	EXPECT_EQ(rewind, 2u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(link->data), link->size), "er@example.com");
	bufreset(link);
	/* "tp" alone is no scheme. */
	const std::string url = "http://a.bc";
	std::memcpy(copy, url.data(), url.size());
	EXPECT_EQ(ql_autolink__url(&rewind, link, copy + 4, 2, url.size() - 4), 0u);
	bufrelease(link);
	std::free(copy);
}

TEST(Autolink, IsSafe)
{
	const struct {
		const char *link;
		int safe;
	} cases[] = {
		{"http://a", 1}, {"HTTPS://x", 1}, {"ftp://1", 1}, {"mailto://a", 1},
		{"http://", 0}, {"http://-", 0}, {"mailto:a", 0}, {"javascript:x", 0},
		{"", 0}, {"http:/a", 0}, {"ftps://a", 0},
	};
	for (const auto &c : cases) {
		size_t len = std::strlen(c.link);
		uint8_t *copy = static_cast<uint8_t *>(std::malloc(len + 1));
		std::memcpy(copy, c.link, len);
		EXPECT_EQ(ql_autolink_issafe(copy, len), c.safe) << c.link;
		std::free(copy);
	}
	/* Only link_len bytes count: the byte after the scheme must be inside. */
	EXPECT_EQ(ql_autolink_issafe(reinterpret_cast<const uint8_t *>("http://a"), 7), 0);
}

} // namespace
