/* Fuzz target: the typographic filter alone, over any bytes.  Besides
 * crashes and sanitizer reports, a broken property aborts:
 *   - every tag, from its "<" to the next ">", is copied unchanged and none
 *     is made or lost, since the replacements neither write nor take "<"
 *     and ">";
 *   - text without any byte the filter reacts to is copied unchanged;
 *   - the filter only appends: what the buffer held before stays. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html_smartypants.h"

namespace {

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(stderr, "property failed: typographic filter: %s\n", what.c_str());
	std::abort();
}

std::string_view view(const buf *b)
{
	return std::string_view(reinterpret_cast<const char *>(b->data), b->size);
}

/* The tags of a text: each "<" up to and including the next ">" (or the
 * end of the text). */
std::vector<std::string_view> tags(std::string_view text)
{
	std::vector<std::string_view> found;
	for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
		size_t end = text.find('>', i + 1);
		end = end == std::string_view::npos ? text.size() : end + 1;
		found.push_back(text.substr(i, end - i));
		i = end;
	}
	return found;
}

constexpr std::string_view TRIGGERS = "-('\"&.13<`\\";

std::string filter(const uint8_t *data, size_t size, std::string_view before)
{
	buf *ob = bufnew(64);
	bufput(ob, before.data(), before.size());
	qlhtml_smartypants(ob, data, size);
	std::string out(view(ob));
	bufrelease(ob);
	if (out.compare(0, before.size(), before) != 0)
		fail("the buffer's earlier content changed");
	return out.substr(before.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	std::string out = filter(data, size, {});

	if (tags(in) != tags(out))
		fail("tags changed");
	if (in.find_first_of(TRIGGERS) == std::string_view::npos && out != in)
		fail("text without triggers changed");
	if (filter(data, size, "<p>x") != out)
		fail("the result depends on what the buffer held");
	return 0;
}
