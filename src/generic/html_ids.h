/* Header ids for the renderers: the slug of a header's text and the record
 * of the ids a document's headers were given.  For the library's own
 * sources; not installed. */
#ifndef QUILLET_HTML_IDS_H
#define QUILLET_HTML_IDS_H

#include "buffer.h"
#include "html.h"

/* Appends the id of header number index, escaped for a double-quoted
 * attribute value: the one a render gave it before, else one made now
 * from text, the header's rendered content (which may be null).  A new id
 * that cannot be recorded is not appended, and counts as a dropped
 * append. */
void put_header_id(struct buf *ob, struct html_header_ids *ids, int index, const struct buf *text);

/* The prefix every id begins with, escaped; nothing when ids is null. */
void put_id_prefix(struct buf *ob, const struct html_header_ids *ids);

#endif
