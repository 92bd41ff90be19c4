/* HTML escaping (placeholder until the escaper lands: copies). */
#include "velmora_html_e.h"

void velmora_escape_html0(struct buf *ob, const uint8_t *src, size_t size, int)
{
	bufput(ob, src, size);
}

void velmora_escape_html(struct buf *ob, const uint8_t *src, size_t size)
{
	velmora_escape_html0(ob, src, size, 1);
}
