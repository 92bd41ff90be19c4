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
 * to the output instead of a variable.  A command is a Tcl command that
 * quillet::html runs for some elements; its value says which. */
enum class option_kind { extension, render_flag, smartypants, toc, front_matter, ids, id_prefix, max_nesting, command, end };

/* The elements a command option is for, as the value of its row. */
enum command_elements : unsigned int { COMMAND_CODE, COMMAND_LINK, COMMAND_IMAGE };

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
                                           EXT_TASK_LISTS | EXT_FOOTNOTES | EXT_FRONT_MATTER;

/* The options, in the order their error messages list them, ended by a
 * row whose name is null. */
extern const html_option html_options[];

/* The deepest nesting a request may ask for: the parser recurses once per
 * level, and this many levels fit well within a default thread stack (on
 * a smaller one the parser stops at the level the stack cannot hold). */
constexpr long MAX_NESTING_LIMIT = 1000;
constexpr long DEFAULT_MAX_NESTING = 16;
/* Filled with the value word and MAX_NESTING_LIMIT. */
constexpr const char MAX_NESTING_ERROR[] = "bad value for -maxnesting \"%s\": must be an integer from 1 to %ld";

constexpr const char OUT_OF_MEMORY[] = "out of memory";
/* Filled with BUF_MAX_SIZE. */
constexpr const char HTML_TOO_LONG[] = "the HTML is too long: the limit is %lu bytes";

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
	int ids = IDS_UNSET; /* an HTML_IDS_* style */
	std::string_view id_prefix;
};

/* Sets what an option asks for, with its value word for -ids and
 * -idprefix (which must outlive the request); false for a value it does
 * not take.  -toc's variable, -maxnesting's number and the commands are
 * read by the caller, who knows their form. */
bool apply_option(render_request *request, const html_option &option, std::string_view value = {});

/* Whether value lies in the range -maxnesting accepts. */
inline bool valid_max_nesting(long value)
{
	return value >= 1 && value <= MAX_NESTING_LIMIT;
}

enum class conversion_status { ok, no_memory, too_long };

struct conversion {
	buf_ptr html;
	buf_ptr toc; /* with request.toc */
	/* With EXT_FRONT_MATTER: the front matter's lines, within the text. */
	std::string_view front_matter;
};

/* A renderer of the document's HTML built on the HTML renderer: a table
 * filled for the request's flags, and the record its callbacks are handed,
 * which begins with the HTML renderer's options. */
struct document_renderer {
	ql_callbacks callbacks;
	html_render_options *record;
};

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

private:
	buf_drop_counts before_;
};

#endif
