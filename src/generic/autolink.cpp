/* Autolink scanner (placeholder until the scanner lands). */
#include "autolink.h"

int ql_autolink_issafe(const uint8_t *, size_t)
{
	return 0;
}

size_t ql_autolink__www(size_t *, struct buf *, uint8_t *, size_t, size_t)
{
	return 0;
}

size_t ql_autolink__email(size_t *, struct buf *, uint8_t *, size_t, size_t)
{
	return 0;
}

size_t ql_autolink__url(size_t *, struct buf *, uint8_t *, size_t, size_t)
{
	return 0;
}
