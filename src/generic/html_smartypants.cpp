/* Typographic filter (placeholder until the filter lands: copies). */
#include "html_smartypants.h"

void qlhtml_smartypants(struct buf *ob, const uint8_t *text, size_t size)
{
	if (text)
		bufput(ob, text, size);
}
