/* Bare-link recognition in running text: a URL around the ":" after its
 * scheme, an e-mail address around its "@", and an address beginning
 * "www.".  Each scanner may look back over the bytes before its trigger and
 * never reads outside data[-offset .. size). */
#include "autolink.h"

#include <string_view>

#include "ascii.h"
#include "autolink_internal.h"
#include "scan_count.h"

namespace {

using ascii::is_alnum;
using ascii::is_alpha;
using ascii::is_space;
using ascii::to_lower;

constexpr uint8_t opener_of(uint8_t closer)
{
	switch (closer) {
	case ')': return '(';
	case ']': return '[';
	case '}': return '{';
	case '"': return '"';
	case '\'': return '\'';
	default: return 0;
	}
}

/* The length of the link once trailing punctuation, a trailing entity and
 * an unbalanced closing bracket or quote are trimmed off; 0 if nothing is
 * left.  Sentence punctuation after a link is far more common than links
 * that end in it. */
size_t autolink_delim(const uint8_t *data, size_t link_end)
{
	if (link_end == 0)
		return 0;

	count_scanned(SCAN_AUTOLINK, link_end);
	for (size_t i = 0; i < link_end; ++i)
		if (data[i] == '<') {
			link_end = i;
			break;
		}

	while (link_end > 0) {
		uint8_t last = data[link_end - 1];
		if (last == '?' || last == '!' || last == '.' || last == ',') {
			link_end--;
		} else if (last == ';') {
			/* "&name;" at the end is an entity after the link, not part
			 * of it; only letters count in its name. */
			if (link_end <= 2) {
				link_end--;
				continue;
			}
			size_t k = link_end - 2;
			while (k > 0 && is_alpha(data[k]))
				k--;
			if (k < link_end - 2 && data[k] == '&')
				link_end = k;
			else
				link_end--;
		} else {
			break;
		}
	}
	if (link_end == 0)
		return 0;

	uint8_t closer = data[link_end - 1];
	uint8_t opener = opener_of(closer);
	if (opener) {
		count_scanned(SCAN_AUTOLINK, link_end);
		size_t opening = 0;
		size_t closing = 0;
		for (size_t i = 0; i < link_end; ++i) {
			if (data[i] == opener)
				opening++;
			else if (data[i] == closer)
				closing++;
		}
		if (opening != closing)
			link_end--;
	}
	return link_end;
}

/* Advance past everything up to the next white space.  autolink_delim
 * cuts a link at its first "<" anyway, and no domain holds one, so the
 * extension stops there too: otherwise every address glued to the next by
 * a "<" would scan on to the next white space, across all that follow. */
size_t extend_to_space(const uint8_t *data, size_t link_end, size_t size)
{
	const size_t from = link_end;
#if defined(QUILLET_PLAIN_SCANS)
	while (link_end < size && !is_space(data[link_end]))
		link_end++;
#else
	while (link_end < size && !is_space(data[link_end]) && data[link_end] != '<')
		link_end++;
#endif
	count_scanned(SCAN_AUTOLINK, link_end - from);
	return link_end;
}

/* The link from back bytes before data to link_end bytes after it, once
 * autolink_delim has trimmed its end: appended to link, with *rewind set to
 * back, and its length from data on returned; 0, with nothing touched, when
 * nothing is left. */
size_t take_link(struct buf *link, size_t *rewind, const uint8_t *data, size_t back, size_t link_end)
{
	link_end = autolink_delim(data, link_end);
	if (link_end == 0)
		return 0;
	bufput(link, data - back, back + link_end);
	*rewind = back;
	return link_end;
}

constexpr bool is_email_local_byte(uint8_t c)
{
	return is_alnum(c) || c == '.' || c == '+' || c == '-' || c == '_';
}

} // namespace

namespace quillet_autolink {

/* The last byte of the text is never examined, so a domain that ends the
 * text needs a final label of two bytes or more; the callers extend the
 * link to the end themselves. */
size_t domain_length(const uint8_t *data, size_t size, size_t *read)
{
	*read = 0;
	if (size == 0 || !is_alnum(data[0]))
		return 0;

	size_t i = 1;
	size_t dots = 0;
	for (; i < size - 1; ++i) {
		if (data[i] == '.')
			dots++;
		else if (!is_domain_byte(data[i]))
			break;
	}
	count_scanned(SCAN_AUTOLINK, i);
	*read = i;

	if (is_alnum(data[i - 1]) && dots > 0)
		return i;
	return 0;
}

bool email_tail(const uint8_t *data, size_t size, size_t *end)
{
	size_t i = 0, ats = 0, dots = 0;
	for (; i < size && is_email_byte(data[i]); ++i) {
		if (data[i] == '@')
			ats++;
		else if (data[i] == '.' && i == size - 1)
			break;
		else if (data[i] == '.')
			dots++;
	}
	count_scanned(SCAN_AUTOLINK, i);
	*end = i;
	return i >= 2 && ats == 1 && dots > 0;
}

} // namespace quillet_autolink

size_t ql_autolink__www(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size)
{
	if (!autolink::www_may_start(data, offset, size))
		return 0;

	size_t read;
	size_t link_end = autolink::domain_length(data, size, &read);
	if (link_end == 0)
		return 0;
	return take_link(link, rewind, data, 0, extend_to_space(data, link_end, size));
}

size_t ql_autolink__email(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size)
{
	if (offset == 0)
		return 0;

	size_t back = 0;
	while (back < offset && is_email_local_byte(data[-1 - static_cast<ptrdiff_t>(back)]))
		back++;
	count_scanned(SCAN_AUTOLINK, back);
	if (back == 0)
		return 0;

	size_t link_end;
	if (!autolink::email_tail(data, size, &link_end))
		return 0;
	return take_link(link, rewind, data, back, link_end);
}

size_t ql_autolink__url(size_t *rewind, struct buf *link, uint8_t *data, size_t offset, size_t size)
{
	if (!autolink::url_may_start(data, size))
		return 0;

	/* The scheme name is the run of letters right before the ":". */
	size_t back = 0;
	while (back < offset && is_alpha(data[-1 - static_cast<ptrdiff_t>(back)]))
		back++;
	count_scanned(SCAN_AUTOLINK, back);
	if (!ql_autolink_issafe(data - back, size + back))
		return 0;

	size_t read;
	size_t link_end = autolink::domain_length(data + 3, size - 3, &read);
	if (link_end == 0)
		return 0;
	return take_link(link, rewind, data, back, extend_to_space(data, link_end + 3, size));
}
