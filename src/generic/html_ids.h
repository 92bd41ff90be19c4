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

/* Whether the renderers give headers an id with these options. */
inline bool has_header_anchor(const struct html_render_options *options)
{
	return options->header_ids || (options->flags & HTML_FLAG_TOC);
}

/* Appends the id of header number index as the renderers write it: from
 * the record of ids when there is one, else "toc_" and the number. */
void put_header_anchor(struct buf *ob, const struct html_render_options *options, int index,
                       const struct buf *text);

/* Appends the text a reader sees of html: tags removed, character
 * references as the characters they stand for (numeric ones, the markup
 * characters and the common named ones; a name not known stays as
 * written), in UTF-8. */
void put_plain_text(struct buf *ob, const uint8_t *html, size_t size);

/* The prefix every id begins with, escaped; nothing when ids is null. */
void put_id_prefix(struct buf *ob, const struct html_header_ids *ids);

#endif
