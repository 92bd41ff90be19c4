/* What the bare-link scanners of autolink.cpp tell the parser beyond their
 * scans: the byte classes they run over and the first tests each scanner
 * begins with, which the parser puts to every trigger before it takes a
 * buffer for a link.  For the library's own sources; not installed.  The
 * test builds of the parser, which compile the scanners again, rename the
 * namespace with them. */
#ifndef QUILLET_AUTOLINK_INTERNAL_H
#define QUILLET_AUTOLINK_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "ascii.h"

namespace quillet_autolink {

/* The bytes the forward scan of an e-mail address runs over from its "@",
 * and those of a domain. */
constexpr bool is_email_byte(uint8_t c) { return ascii::is_alnum(c) || c == '-' || c == '_' || c == '@' || c == '.'; }

constexpr bool is_domain_byte(uint8_t c) { return ascii::is_alnum(c) || c == '.' || c == '-'; }

/* The part of an e-mail address from its "@" at data[0] on: the bytes
 * is_email_byte takes, up to the first other one or a "." that ends the
 * text.  Whether it can end an address: two bytes or more, no other "@"
 * and a "."; *end is where the scan stopped. */
bool email_tail(const uint8_t *data, size_t size, size_t *end);

/* Whether an address beginning "www." may start at data, offset bytes of
 * text before it: "www." follows, and a word does not end right before.
 * Inline: the span walk asks it of every "w". */
inline bool www_may_start(const uint8_t *data, size_t offset, size_t size)
{
	if (size < 4 || data[0] != 'w' || data[1] != 'w' || data[2] != 'w' || data[3] != '.')
		return false;
	return offset == 0 || ascii::is_punct(data[-1]) || ascii::is_space(data[-1]);
}

/* Whether a URL may have its ":" at data: "//" follows, and a byte after
 * it. */
inline bool url_may_start(const uint8_t *data, size_t size)
{
	return size >= 4 && data[1] == '/' && data[2] == '/';
}

/* The length of the host part at data: letters, digits, "-" and dots,
 * starting and ending with a letter or digit and holding at least one dot;
 * 0 if there is none.  *read is how many bytes the scan read. */
size_t domain_length(const uint8_t *data, size_t size, size_t *read);

} // namespace quillet_autolink

namespace autolink = quillet_autolink;

#endif
