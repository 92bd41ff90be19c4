/* Fuzz target: the byte scanners that work on a range given by pointer and
 * size: the HTML and URL escapers over the input, and, at every offset of
 * the input, the three bare-link scanners, the safe-scheme test, the
 * address policy, the tag test and the block-tag lookup.  The input lives in a buffer of exactly its
 * size, so a read before its start or after its end is a sanitizer report;
 * at each trigger byte the scanners also run on an exact copy of the rest
 * of the input with nothing before it.  A broken property aborts:
 *   - the escapers write exactly the escaped form of each byte;
 *   - a scanner that finds a link appends exactly the link's bytes from the
 *     input, rewinds no further than allowed and stays within the range;
 *     one that finds none appends and stores nothing. */
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "autolink.h"
#include "html.h"
#include "../tests/support/html_check.h"
#include "markdown.h"
#include "velmora_href_e.h"
#include "velmora_html_e.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
	std::fprintf(stderr, "property failed: %s: %s\n", what, detail.c_str());
	std::abort();
}

std::string_view view(const buf *b)
{
	return std::string_view(reinterpret_cast<const char *>(b->data), b->size);
}

/* The escaped forms, written out independently of the escapers' tables. */
std::string expected_html(std::string_view in, bool secure)
{
	std::string out;
	for (char c : in) {
		switch (c) {
		case '"': out += "&quot;"; break;
		case '&': out += "&amp;"; break;
		case '\'': out += "&#39;"; break;
		case '/': out += secure ? "&#47;" : "/"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		default: out += c;
		}
	}
	return out;
}

bool href_safe(unsigned char c)
{
	return std::isalnum(c) || std::strchr("!#$%()*+,-./:;=?@_", c) != nullptr;
}

std::string expected_href(std::string_view in)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (char ch : in) {
		unsigned char c = static_cast<unsigned char>(ch);
		if (c != 0 && href_safe(c))
			out += ch;
		else if (c == '&')
			out += "&amp;";
		else if (c == '\'')
			out += "&#x27;";
		else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

void check_escapers(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	for (int secure = 0; secure <= 1; ++secure) {
		buf *ob = bufnew(16);
		bufputs(ob, "kept");
		velmora_escape_html0(ob, data, size, secure);
		if (view(ob) != "kept" + expected_html(in, secure))
			fail("velmora_escape_html0", "wrong escape of " + std::string(in));
		bufrelease(ob);
	}
	buf *ob = bufnew(16);
	velmora_escape_href(ob, data, size);
	if (view(ob) != expected_href(in))
		fail("velmora_escape_href", "wrong escape of " + std::string(in));
	bufrelease(ob);
}

using scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

struct scanner_info {
	const char *name;
	scanner scan;
	uint8_t trigger;
};

const scanner_info scanners[] = {
	{"ql_autolink__www", ql_autolink__www, 'w'},
	{"ql_autolink__email", ql_autolink__email, '@'},
	{"ql_autolink__url", ql_autolink__url, ':'},
};

constexpr size_t UNTOUCHED = static_cast<size_t>(-1);

/* Runs one scanner at data[offset], with offset bytes before it and size
 * bytes from it on, and checks what it reports against the bytes. */
void check_scan(const scanner_info &s, uint8_t *data, size_t offset, size_t size)
{
	buf *link = bufnew(16);
	bufputs(link, "kept");
	size_t rewind = UNTOUCHED;
	size_t taken = s.scan(&rewind, link, data, offset, size);
	std::string_view out = view(link);
	if (out.substr(0, 4) != "kept")
		fail(s.name, "earlier content of the link buffer changed");
	out.remove_prefix(4);
	if (taken == 0) {
		if (!out.empty() || rewind != UNTOUCHED)
			fail(s.name, "no link found, but something was written");
		bufrelease(link);
		return;
	}
	if (taken > size || rewind > offset)
		fail(s.name, "link of " + std::to_string(taken) + "+" + std::to_string(rewind) +
		                     " bytes in a range of " + std::to_string(offset) + "+" + std::to_string(size));
	std::string_view source(reinterpret_cast<const char *>(data - rewind), rewind + taken);
	if (out != source)
		fail(s.name, "link text " + std::string(out) + " is not the bytes " + std::string(source));
	for (char c : out)
		if (std::isspace(static_cast<unsigned char>(c)) || c == '<')
			fail(s.name, "link text holds white space or \"<\": " + std::string(out));
	if (data[0] == s.trigger && s.scan == ql_autolink__url && !html_check::has_safe_scheme(out))
		fail(s.name, "URL without a safe scheme: " + std::string(out));
	bufrelease(link);
}

const char *const tag_names[] = {"a", "img", "style", "pre", "code", "kbd", "script", "p"};

void check_tag_test(const uint8_t *data, size_t size)
{
	for (const char *name : tag_names) {
		int result = qlhtml_is_tag(data, size, name);
		if (result < 0 || result > 2)
			fail("qlhtml_is_tag", "result " + std::to_string(result));
		if (result && data[0] != '<')
			fail("qlhtml_is_tag", "a tag that does not start with \"<\"");
	}
}

void check_block_tag(const uint8_t *data, size_t size)
{
	for (size_t len = 1; len <= size && len <= 12; ++len) {
		const char *found = find_block_tag(reinterpret_cast<const char *>(data), static_cast<unsigned>(len));
		if (found && std::strlen(found) != len)
			fail("find_block_tag", "name " + std::string(found) + " for " + std::to_string(len) + " bytes");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	check_escapers(input, size);

	std::vector<uint8_t> text(input, input + size);
	uint8_t *data = text.data();
	for (size_t i = 0; i < size; ++i) {
		for (const scanner_info &s : scanners) {
			check_scan(s, data + i, i, size - i);
			if (data[i] == s.trigger) {
				std::vector<uint8_t> rest(data + i, data + size);
				check_scan(s, rest.data(), 0, rest.size());
			}
		}
		std::string_view from_here(reinterpret_cast<const char *>(data + i), size - i);
		if (ql_autolink_issafe(data + i, size - i) != html_check::has_safe_scheme(from_here))
			fail("ql_autolink_issafe", "wrong answer for " + std::string(from_here));
		if (qlhtml_is_safe_url(data + i, size - i) != html_check::passes_url_policy(from_here))
			fail("qlhtml_is_safe_url", "wrong answer for " + std::string(from_here));
		check_tag_test(data + i, size - i);
		check_block_tag(data + i, size - i);
	}
	return 0;
}
