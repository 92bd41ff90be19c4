/* Every decision whether an address may be written: the schemes a safe
 * link may begin with and those the untrusted-text policy lets through,
 * the one case-insensitive compare they are matched with, the tests that
 * the HTML renderer asks (refused, refused_by_url_policy), and the rule
 * that lets the parser judge a long address by its head.  The exported
 * tests ql_autolink_issafe and qlhtml_is_safe_url are in address_policy.cpp.
 * For the library's own sources; not installed. */
#ifndef QUILLET_ADDRESS_POLICY_H
#define QUILLET_ADDRESS_POLICY_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ascii.h"
#include "autolink.h"
#include "buffer.h"
#include "html.h"

namespace address_policy {

/* Prefixes of the links that HTML_FLAG_SAFE_LINKS keeps (ql_autolink_issafe),
 * each followed by a letter or digit.  The mail scheme is written with its
 * two slashes, so a plain "mailto:" address is not counted as safe. */
constexpr std::string_view SAFE_PREFIXES[] = {"http://", "https://", "ftp://", "mailto://"};

/* The schemes a reader's browser may follow without running anything: the
 * untrusted-text policy (HTML_FLAG_SAFE_URLS, qlhtml_is_safe_url). */
constexpr std::string_view SAFE_URL_SCHEMES[] = {"http", "https", "ftp", "mailto"};

/* What a mail link's address gets before it, and its text loses. */
constexpr std::string_view MAILTO = "mailto:";

/* The bytes a test looks for past an address's head ("/", "?", "#" and
 * ":"): which comes first decides the rest of the address. */
constexpr bool is_address_mark(uint8_t c)
{
	return c == '/' || c == '?' || c == '#' || c == ':';
}

/* Both tests decide on no more of an address than its first HEAD bytes and
 * which of its marks comes first.  So an address cut after at least that
 * many bytes, followed by the first mark that the cut left out (if any),
 * is refused exactly when the whole address is: the parser judges a long
 * address by such a stand-in, in time that does not grow with its length. */
constexpr size_t HEAD = 16;

/* The longest safe prefix: ql_autolink_issafe reads one byte past it. */
constexpr size_t longest_safe_prefix()
{
	size_t longest = 0;
	for (std::string_view prefix : SAFE_PREFIXES)
		longest = prefix.size() > longest ? prefix.size() : longest;
	return longest;
}

/* The safe prefixes and the byte after them, and every scheme, lie within
 * the head, so that a ":" past the head ends a prefix no scheme matches. */
constexpr bool tests_within_head()
{
	for (std::string_view scheme : SAFE_URL_SCHEMES)
		if (scheme.size() >= HEAD)
			return false;
	return longest_safe_prefix() < HEAD;
}
static_assert(tests_within_head(), "an address test reads past the head of an address");

/* Whether the size bytes at data begin with lower, ignoring the case of
 * ASCII letters in data. */
inline bool starts_ignoring_case(const uint8_t *data, size_t size, std::string_view lower)
{
	if (size < lower.size())
		return false;
	for (size_t i = 0; i < lower.size(); ++i)
		if (ascii::to_lower(data[i]) != static_cast<uint8_t>(lower[i]))
			return false;
	return true;
}

/* Whether the untrusted-text policy, if the render flags hold it, refuses
 * the address link (an image's as well). */
inline bool refused_by_url_policy(const struct buf *link, unsigned int flags)
{
	return (flags & HTML_FLAG_SAFE_URLS) && !qlhtml_is_safe_url(link->data, link->size);
}

/* Whether the render flags refuse the link's address: a safe-link flag
 * and no safe prefix, or the untrusted-text policy. */
inline bool refused(const struct buf *link, unsigned int flags)
{
	const bool scheme_refused = (flags & HTML_FLAG_SAFE_LINKS) && !ql_autolink_issafe(link->data, link->size);
	return scheme_refused || refused_by_url_policy(link, flags);
}

} // namespace address_policy

#endif
