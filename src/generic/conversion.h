/* One conversion of a Markdown document as quillet::html and the quillet
 * program make it: the options both take, the request those options fill,
 * and the render of the document with its contents list, header ids and
 * typographic pass, checked for output the buffers dropped.  For the
 * library's own sources and the program; not installed. */
#ifndef QUILLET_CONVERSION_H
#define QUILLET_CONVERSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "buffer.h"
#include "html.h"
#include "markdown.h"

struct buf_release {
	void operator()(buf *b) const { bufrelease(b); }
};
using buf_ptr = std::unique_ptr<buf, buf_release>;

/* What an option word does.  The ones with an argument take the next word
 * as their value, except toc in the program, where the contents list goes
 * to the output instead of a variable.  headers names a variable for the
 * headers as data, which only quillet::html has.  A command is a Tcl command that
 * quillet::html runs for some elements; its value says which. */
enum class option_kind { extension, render_flag, safe, smartypants, toc, headers, front_matter, ids, id_prefix, rel, max_nesting, command, end };

/* The elements a caller's command can be given: the value of a command
 * option's row, and the index of its command in the Tcl layer. */
enum hook_kind : unsigned int { HOOK_CODE, HOOK_LINK, HOOK_IMAGE, HOOK_KINDS };

struct html_option {
	const char *name; /* first, as Tcl_GetIndexFromObjStruct reads the table */
	option_kind kind;
	unsigned int value;
	const char *argument; /* what the value word is, for options that take one */
	const char *summary;  /* one line for a usage message */
};

/* The common dialect: what READMEs are written in today. */
constexpr unsigned int COMMON_EXTENSIONS = EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH |
                                           EXT_NO_INTRA_EMPHASIS | EXT_LAX_STARTS | EXT_FENCE_INFO |
                                           EXT_TASK_LISTS | EXT_FOOTNOTES | EXT_FRONT_MATTER |
                                           EXT_CONTENT_INDENT | EXT_ITEM_FENCES | EXT_BACKSLASH_BREAKS |
                                           EXT_HTML_BLANK_ENDS;

/* The options, in the order their error messages list them, ended by a
 * row whose name is null. */
extern const html_option html_options[];

/* quillet markdown takes the first rows of html_options, each an extension,
 * a render flag or the typographic filter, and lists them in that order. */
constexpr size_t MARKDOWN_COMMAND_OPTIONS = 10;

/* The deepest nesting a request may ask for: the parser recurses once per
 * level, and this many levels fit well within a default thread stack (on
 * a smaller one the parser stops at the level the stack cannot hold). */
constexpr long MAX_NESTING_LIMIT = 1000;
constexpr long DEFAULT_MAX_NESTING = 16;
/* Filled with the value word and MAX_NESTING_LIMIT. */
constexpr const char MAX_NESTING_ERROR[] = "bad value for -maxnesting \"%s\": must be an integer from 1 to %ld";

constexpr const char OUT_OF_MEMORY[] = "out of memory";
/* Filled with BUF_MAX_SIZE; the program puts the input's name before it. */
#define HTML_TOO_LONG_TEXT "the HTML is too long: the limit is %lu bytes"
constexpr const char HTML_TOO_LONG[] = HTML_TOO_LONG_TEXT;

/* Header ids not asked for: none, or numbered ones with -toc. */
constexpr int IDS_UNSET = -1;
/* Filled with the value word. */
constexpr const char IDS_ERROR[] = "bad value for -ids \"%s\": must be slug or toc";

/* What to render and how. */
struct render_request {
	unsigned int extensions = 0;
	unsigned int render_flags = 0;
	bool smartypants = false;
	size_t max_nesting = DEFAULT_MAX_NESTING;
	bool toc = false;    /* render the contents list too; headers get anchors */
	bool headers = false; /* keep each header's level, id and text */
	int ids = IDS_UNSET; /* an HTML_IDS_* style */
	std::string_view id_prefix;
	bool id_prefix_given = false; /* also when empty */
	/* For untrusted text: the ids get a prefix unless one is given, and
	 * bidirectional controls are isolated. */
	bool safe = false;
	std::string_view rel; /* of every link the document writes; none when empty */
};

/* The prefix of header ids under -safe when -idprefix gives none: names a
 * stranger chooses then cannot be the page's own names. */
constexpr std::string_view SAFE_ID_PREFIX = "user-content-";

/* The prefix the request's header ids begin with. */
inline std::string_view id_prefix_of(const render_request &request)
{
	if (request.id_prefix_given)
		return request.id_prefix;
	return request.safe ? SAFE_ID_PREFIX : std::string_view();
}

/* Sets what an option asks for, with its value word for -ids, -idprefix
 * and -rel (which must outlive the request); false for a value it does
 * not take.  -toc's variable, -maxnesting's number and the commands are
 * read by the caller, who knows their form. */
bool apply_option(render_request *request, const html_option &option, std::string_view value = {});

/* Whether value lies in the range -maxnesting accepts. */
inline bool valid_max_nesting(long value)
{
	return value >= 1 && value <= MAX_NESTING_LIMIT;
}

enum class conversion_status { ok, no_memory, too_long };

/* A header of the document as its render met it: the header's level, its
 * id as the document writes it (empty when headers have none) and its
 * HTML, each a stretch of one of the buffers of document_headers. */
struct header_entry {
	int level;
	size_t id_start, id_size;
	size_t html_start, html_size;
};

/* The document's headers, in document order, kept as the document's render
 * writes them.  The typographic pass, if asked for, is not yet made. */
struct document_headers {
	buf_ptr entries; /* header_entry records, one after another */
	buf_ptr ids;
	buf_ptr html;

	size_t count() const { return entries ? entries->size / sizeof(header_entry) : 0; }
	const header_entry &operator[](size_t i) const
	{
		return reinterpret_cast<const header_entry *>(entries->data)[i];
	}
	std::string_view id(const header_entry &e) const { return view(ids.get(), e.id_start, e.id_size); }
	std::string_view html_of(const header_entry &e) const { return view(html.get(), e.html_start, e.html_size); }

private:
	static std::string_view view(const buf *b, size_t start, size_t size)
	{
		return std::string_view(reinterpret_cast<const char *>(b->data) + start, size);
	}
};

struct conversion {
	buf_ptr html;
	buf_ptr toc; /* with request.toc */
	document_headers headers; /* with request.toc or request.headers */
	/* With EXT_FRONT_MATTER: the front matter's lines, within the text. */
	std::string_view front_matter;
};

/* The record the document's renderer is handed: the HTML renderer's options
 * first, as its callbacks read the record as their options, then what the
 * conversion keeps of the headers while it renders (set by convert). */
struct document_record {
	html_render_options options;
	struct header_keeper *headers = nullptr;
};

/* A renderer of the document's HTML built on the HTML renderer: a table
 * filled for the request's flags, and the record its callbacks are handed. */
struct document_renderer {
	ql_callbacks callbacks;
	document_record *record;
};

/* Appends the text a reader sees of a header's HTML, after the typographic
 * pass when the request asks for it: its contents entry (images as their
 * alt text) with the tags removed and the references decoded. */
void put_header_text(buf *ob, std::string_view html, const render_request &request);

/* Renders the size bytes at text as the request asks, the document with
 * renderer (null: the HTML renderer itself), whose record gets the header
 * ids.  Anything but ok means the results are not to be used. */
conversion_status convert(const uint8_t *text, size_t size, const render_request &request,
                          document_renderer *renderer, conversion *result);

/* The typographic filter over bytes, into a new buffer; null without memory. */
buf_ptr smartypants(const uint8_t *text, size_t size);

/* Watches for appends the buffers drop while a command renders: the HTML
 * would then come back with pieces missing, as if it were complete. */
class drop_watch {
public:
	drop_watch() : before_(bufdropped()) {}

	/* ok when nothing was dropped since the watch began.  A piece dropped
	 * at the buffer limit means the output is too long to hold. */
	conversion_status check() const
	{
		const buf_drop_counts now = bufdropped();
		if (now.over_limit != before_.over_limit)
			return conversion_status::too_long;
		if (now.no_memory != before_.no_memory)
			return conversion_status::no_memory;
		return conversion_status::ok;
	}

	/* check(), and too_long for an output past BUF_MAX_SIZE: a buffer grows
	 * in whole units, so it may hold up to a unit less one byte more than
	 * the limit with nothing dropped, and the commands promise the limit
	 * itself whatever the unit. */
	conversion_status check(const buf *output) const
	{
		const conversion_status status = check();
		if (status == conversion_status::ok && output && output->size > BUF_MAX_SIZE)
			return conversion_status::too_long;
		return status;
	}

private:
	buf_drop_counts before_;
};

#endif
