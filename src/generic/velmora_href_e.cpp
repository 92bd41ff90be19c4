/* URL escaping (placeholder until the escaper lands: copies). */
#include "velmora_href_e.h"

void velmora_escape_href(struct buf *ob, const uint8_t *src, size_t size)
{
	bufput(ob, src, size);
}
