/* The exported address tests, written from the policy's tables in
 * address_policy.h. */
#include "address_policy.h"

using address_policy::starts_ignoring_case;

int ql_autolink_issafe(const uint8_t *link, size_t link_len)
{
	for (std::string_view prefix : address_policy::SAFE_PREFIXES)
		if (prefix.size() < link_len && starts_ignoring_case(link, link_len, prefix) &&
		    ascii::is_alnum(link[prefix.size()]))
			return 1;
	return 0;
}

/* A browser takes the bytes before the first ":" as the scheme when only
 * scheme bytes come before it, and no ":" before the first "/", "?" or
 * "#" means no scheme at all.  Refusing every ":" there that does not
 * follow a known scheme is stricter than the browser, so no spelling of
 * another scheme gets through: the renderer percent-encodes control
 * bytes, white space and every byte above 0x7F, and writes "&" as "&amp;",
 * so neither entities nor stripped bytes can make a scheme appear later. */
int qlhtml_is_safe_url(const uint8_t *url, size_t size)
{
	/* A ":" before any "/", "?" or "#" ends a scheme. */
	size_t colon = 0;
	while (colon < size && !address_policy::is_address_mark(url[colon]))
		colon++;
	if (colon == size || url[colon] != ':')
		return 1;
	for (std::string_view safe : address_policy::SAFE_URL_SCHEMES)
		if (safe.size() == colon && starts_ignoring_case(url, colon, safe))
			return 1;
	return 0;
}
