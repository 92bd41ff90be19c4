/* The quillet command: subcommand dispatch, option parsing and the glue
 * between Tcl values and the Markdown library. */
#include "tclquillet.h"

#include <string_view>

#include "buffer.h"
#include "conversion.h"
#include "html.h"
#include "markdown.h"
#include "tclhooks.h"

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

/* Tcl 8 builds accept any 8.x from 8.4 on; a Tcl 9 build needs a 9.x core. */
#if TCL_MAJOR_VERSION >= 9
#define QUILLET_TCL_REQUIRED "9.0"
#else
#define QUILLET_TCL_REQUIRED "8.4"
#endif

namespace {

struct markdown_option {
	const char *name;
	int value;
};

/* Values of the markdownOptions rows that are not extension bits. */
constexpr int OPTION_SMARTYPANTS = -1;
constexpr int OPTION_XHTML = -2;

/* Tcl lists these names in its bad-option message, in this order. */
const markdown_option markdownOptions[] = {
	{"-nointraemphasis", EXT_NO_INTRA_EMPHASIS},
	{"-tables", EXT_TABLES},
	{"-fencedcode", EXT_FENCED_CODE},
	{"-autolink", EXT_AUTOLINK},
	{"-strikethrough", EXT_STRIKETHROUGH},
	{"-laxhtmlblocks", EXT_LAX_HTML_BLOCKS},
	{"-spaceheaders", EXT_SPACE_HEADERS},
	{"-superscript", EXT_SUPERSCRIPT},
	{"-smartypants", OPTION_SMARTYPANTS},
	{"-xhtml", OPTION_XHTML},
	{nullptr, 0},
};

constexpr const char SUBCOMMAND_ERROR[] = "command must be one of: markdown, smartypants, or version";
constexpr const char USAGE[] = "command [opts] text where command is one of: markdown, smartypants, or version";

/* The hook of each command option, by the elements its row names. */
constexpr hook_kind COMMAND_HOOKS[] = {
	HOOK_CODE,  /* COMMAND_CODE */
	HOOK_LINK,  /* COMMAND_LINK */
	HOOK_IMAGE, /* COMMAND_IMAGE */
};
static_assert(sizeof COMMAND_HOOKS / sizeof COMMAND_HOOKS[0] == COMMAND_IMAGE + 1, "a hook for every command option");

int set_result(Tcl_Interp *interp, const char *message, int code)
{
	Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
	return code;
}

/* A buffer's bytes as a Tcl value. */
Tcl_Obj *new_string(const buf *b)
{
	return Tcl_NewStringObj(reinterpret_cast<const char *>(b->data), static_cast<Tcl_Size>(b->size));
}

/* A text the buffers cannot hold would be silently dropped; say so instead. */
bool text_fits(Tcl_Interp *interp, Tcl_Size length)
{
	if (static_cast<size_t>(length) <= BUF_MAX_SIZE)
		return true;
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("text is too long: %lu bytes, the limit is %lu",
	                                       static_cast<unsigned long>(length),
	                                       static_cast<unsigned long>(BUF_MAX_SIZE)));
	return false;
}

/* TCL_OK for a conversion that went well, else the error that says why. */
int check_status(Tcl_Interp *interp, conversion_status status)
{
	switch (status) {
	case conversion_status::ok:
		return TCL_OK;
	case conversion_status::too_long:
		Tcl_SetObjResult(interp, Tcl_ObjPrintf(HTML_TOO_LONG, static_cast<unsigned long>(BUF_MAX_SIZE)));
		return TCL_ERROR;
	case conversion_status::no_memory:
		break;
	}
	return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
}

/* The variables quillet::html's options name for what it gives beside the
 * HTML; null when not asked for. */
struct output_vars {
	Tcl_Obj *toc = nullptr;
	Tcl_Obj *front_matter = nullptr;
};

/* Renders the document text to HTML, with the caller's commands, as the
 * interpreter's result, and the contents list and the front matter, if
 * asked for, into their variables.  The parser reads the bytes Tcl holds (the renders make their
 * own working copy), so the text is not copied once more here. */
int render_markdown(Tcl_Interp *interp, Tcl_Obj *text_obj, const render_request &request,
                    const hook_commands &hooks, const output_vars &vars)
{
	Tcl_Size length;
	const char *text = Tcl_GetStringFromObj(text_obj, &length);
	if (!text_fits(interp, length))
		return TCL_ERROR;

	hooked_renderer renderer(interp, &hooks);
	document_renderer document;
	hooked_renderer_fill(&renderer, &document.callbacks, request.render_flags);
	document.record = &renderer.options;
	conversion result;
	const conversion_status status = convert(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(length),
	                                         request, &document, &result);
	/* The failed command's error is the interpreter's result. */
	if (renderer.failed || check_status(interp, status) != TCL_OK)
		return TCL_ERROR;
	/* Like any output variable, the contents variable is set only once
	 * nothing can fail but the setting itself. */
	if (vars.toc && !Tcl_ObjSetVar2(interp, vars.toc, nullptr, new_string(result.toc.get()), TCL_LEAVE_ERR_MSG))
		return TCL_ERROR;
	if (vars.front_matter &&
	    !Tcl_ObjSetVar2(interp, vars.front_matter, nullptr,
	                    Tcl_NewStringObj(result.front_matter.data(), static_cast<Tcl_Size>(result.front_matter.size())),
	                    TCL_LEAVE_ERR_MSG))
		return TCL_ERROR;
	Tcl_SetObjResult(interp, new_string(result.html.get()));
	return TCL_OK;
}

constexpr const char HTML_USAGE[] = "?option ...? text";

int parse_max_nesting(Tcl_Interp *interp, Tcl_Obj *word, size_t *max_nesting)
{
	int value;
	if (Tcl_GetIntFromObj(nullptr, word, &value) != TCL_OK || !valid_max_nesting(value)) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf(MAX_NESTING_ERROR, Tcl_GetString(word), MAX_NESTING_LIMIT));
		return TCL_ERROR;
	}
	*max_nesting = static_cast<size_t>(value);
	return TCL_OK;
}

/* Reads the value word of an option that takes one. */
int parse_option_value(Tcl_Interp *interp, const html_option &option, Tcl_Obj *word, render_request *request,
                       hook_commands *hooks, output_vars *vars)
{
	switch (option.kind) {
	case option_kind::toc:
		vars->toc = word;
		apply_option(request, option);
		return TCL_OK;
	case option_kind::front_matter:
		vars->front_matter = word;
		apply_option(request, option);
		return TCL_OK;
	case option_kind::max_nesting:
		return parse_max_nesting(interp, word, &request->max_nesting);
	case option_kind::command:
		return set_hook_command(interp, hooks, COMMAND_HOOKS[option.value], option.name, word);
	default:
		break;
	}
	/* -ids and -idprefix: the word lives as long as the command. */
	Tcl_Size size;
	const char *value = Tcl_GetStringFromObj(word, &size);
	if (!apply_option(request, option, std::string_view(value, static_cast<size_t>(size)))) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf(IDS_ERROR, value));
		return TCL_ERROR;
	}
	return TCL_OK;
}

/* Reads the options of quillet::html, objv[1] up to the text, into request
 * and hooks; the variables named for what comes beside the HTML into vars. */
int parse_html_options(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], render_request *request,
                       hook_commands *hooks, output_vars *vars)
{
	int last = objc - 1;
	for (int i = 1; i < last; ++i) {
		int index;
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], html_options, sizeof(html_option), "option", 0,
		                              &index) != TCL_OK)
			return TCL_ERROR;
		const html_option &option = html_options[index];
		if (option.kind == option_kind::end) {
			if (i + 1 != last) {
				Tcl_WrongNumArgs(interp, 1, objv, HTML_USAGE);
				return TCL_ERROR;
			}
			return TCL_OK;
		}
		if (!option.argument) {
			apply_option(request, option);
			continue;
		}
		if (i + 1 >= last) {
			Tcl_SetObjResult(interp, Tcl_ObjPrintf("missing value for option \"%s\"", option.name));
			return TCL_ERROR;
		}
		if (parse_option_value(interp, option, objv[++i], request, hooks, vars) != TCL_OK)
			return TCL_ERROR;
	}
	return TCL_OK;
}

int Html_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc < 2) {
		Tcl_WrongNumArgs(interp, 1, objv, HTML_USAGE);
		return TCL_ERROR;
	}
	render_request request;
	hook_commands hooks;
	output_vars vars;
	if (parse_html_options(interp, objc, objv, &request, &hooks, &vars) != TCL_OK)
		return TCL_ERROR;
	return render_markdown(interp, objv[objc - 1], request, hooks, vars);
}

} // namespace

int Markdown_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc <= 2) {
		Tcl_WrongNumArgs(interp, 2, objv, "");
		return TCL_ERROR;
	}

	render_request request;
	for (int i = 2; i < objc - 1; ++i) {
		int index;
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], markdownOptions, sizeof(markdown_option),
		                              "option", 0, &index) != TCL_OK)
			return TCL_ERROR;
		int value = markdownOptions[index].value;
		if (value == OPTION_XHTML)
			request.render_flags |= HTML_FLAG_XHTML;
		else if (value == OPTION_SMARTYPANTS)
			request.smartypants = true;
		else
			request.extensions |= static_cast<unsigned int>(value);
	}
	return render_markdown(interp, objv[objc - 1], request, hook_commands(), output_vars());
}

int SmartyPants_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc != 3) {
		Tcl_WrongNumArgs(interp, 2, objv, "text");
		return TCL_ERROR;
	}

	Tcl_Size length;
	const char *text = Tcl_GetStringFromObj(objv[2], &length);
	if (!text_fits(interp, length))
		return TCL_ERROR;

	const drop_watch watch;
	buf_ptr filtered = smartypants(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(length));
	if (!filtered)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
	if (check_status(interp, watch.check()) != TCL_OK)
		return TCL_ERROR;
	Tcl_SetObjResult(interp, new_string(filtered.get()));
	return TCL_OK;
}

int Quillet_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc < 2) {
		Tcl_WrongNumArgs(interp, 1, objv, USAGE);
		return TCL_ERROR;
	}

	const char *subcommand = Tcl_GetStringFromObj(objv[1], nullptr);
	if (Tcl_StringMatch(subcommand, "markdown"))
		return Markdown_Cmd(client_data, interp, objc, objv);
	if (Tcl_StringMatch(subcommand, "smartypants"))
		return SmartyPants_Cmd(client_data, interp, objc, objv);
	if (Tcl_StringMatch(subcommand, "version"))
		return set_result(interp, QL_VERSION, TCL_OK);
	return set_result(interp, SUBCOMMAND_ERROR, TCL_ERROR);
}

namespace {

/* Both packages come from one library file, and Tcl 9 loads a file under
 * one prefix only, so a single init provides both: whichever package is
 * required first loads the file, and the other is then present already.
 * The commands only convert the strings they are given (no file, channel or
 * other command is touched but the caller's own, in its interpreter), so
 * safe interpreters get the same init. */
int init_packages(Tcl_Interp *interp)
{
	if (!Tcl_InitStubs(interp, QUILLET_TCL_REQUIRED, 0))
		return TCL_ERROR;
	if (Tcl_PkgProvide(interp, QUILLET_PACKAGE_NAME, QUILLET_PACKAGE_VERSION) == TCL_ERROR ||
	    Tcl_PkgProvide(interp, QUILLET_HTML_PACKAGE_NAME, QUILLET_PACKAGE_VERSION) == TCL_ERROR)
		return TCL_ERROR;
	Tcl_CreateObjCommand(interp, "quillet", Quillet_Cmd, nullptr, nullptr);
	Tcl_CreateObjCommand(interp, "quillet::html", Html_Cmd, nullptr, nullptr);
	return TCL_OK;
}

} // namespace

int Quillet_Init(Tcl_Interp *interp)
{
	return init_packages(interp);
}

int Quillet_SafeInit(Tcl_Interp *interp)
{
	return init_packages(interp);
}
