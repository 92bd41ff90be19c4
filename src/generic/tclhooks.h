/* The caller's Tcl commands in the HTML renderer of quillet::html: one
 * renders code blocks, one rewrites link addresses, one image sources.
 * Each is called in place of, or before, the renderer's own callback for
 * its elements, through wrappers that share one record per conversion. */
#ifndef QUILLET_TCLHOOKS_H
#define QUILLET_TCLHOOKS_H

#include <tcl.h>

#include "buffer.h"
#include "conversion.h"
#include "html.h"
#include "markdown.h"

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

/* A command prefix as Tcl calls one (like lsort -command): its words, each
 * held for as long as the record lives, with room after them for the words
 * a call appends. */
struct command_prefix {
	const char *option = nullptr; /* the option that named it, for errors */
	Tcl_Obj **words = nullptr;
	Tcl_Size count = 0;

	command_prefix() = default;
	~command_prefix();
	void clear();
	command_prefix(const command_prefix &) = delete;
	command_prefix &operator=(const command_prefix &) = delete;
};

/* The commands of one quillet::html call, by hook kind; an empty prefix is
 * none. */
struct hook_commands {
	command_prefix command[HOOK_KINDS];
};

/* Takes word, the value of option, as the command for kind. An error
 * (a word that is not a list) is left in the interpreter. */
int set_hook_command(Tcl_Interp *interp, hook_commands *hooks, hook_kind kind, const char *option, Tcl_Obj *word);

/* The elements the commands are called for, each counted on its own to say
 * which one a failing command was called for.  Not the hook kinds: one
 * command (-linkcommand) serves links and autolinks, whose error lines
 * name and number them apart; elements[] in tclhooks.cpp gives each its
 * command. */
enum hooked_element { ELEMENT_CODE_BLOCK, ELEMENT_LINK, ELEMENT_AUTOLINK, ELEMENT_IMAGE, ELEMENT_KINDS };

/* The HTML renderer with the caller's commands.  The document's record
 * comes first: the parser hands this record to every callback as its
 * opaque pointer, and the renderer's own callbacks read it as their
 * options. */
struct hooked_renderer {
	document_record record;
	Tcl_Interp *interp;
	const hook_commands *hooks;
	/* The renderer's own callbacks, which the wrappers call. */
	ql_callbacks own = {};
	unsigned long met[ELEMENT_KINDS] = {};
	/* Set by the first command that fails: its error is then the
	 * interpreter's result, and no command is called again. */
	bool failed = false;
	/* The visible text of an autolink given a new address. */
	struct buf autolink_text = {nullptr, 0, 0, 64};

	hooked_renderer(Tcl_Interp *interp, const hook_commands *hooks);
	~hooked_renderer();
	hooked_renderer(const hooked_renderer &) = delete;
	hooked_renderer &operator=(const hooked_renderer &) = delete;
};

/* Fills callbacks and the record's options as qlhtml_renderer does with
 * render_flags, then puts a wrapper in each slot whose elements have a
 * command.  The parser takes the record (&r->record) as its opaque
 * pointer. */
void hooked_renderer_fill(hooked_renderer *r, ql_callbacks *callbacks, unsigned int render_flags);

#endif
