/* The quillet command: subcommand dispatch, option parsing and the glue
 * between Tcl values and the Markdown library. */
#include "tclquillet.h"

#include <array>
#include <string_view>

#include "buffer.h"
#include "conversion.h"
#include "html.h"
#include "markdown.h"
#include "tclerror.h"
#include "tclhooks.h"
#include "tcltext.h"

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

/* quillet markdown's options: a name for Tcl to match and list in its
 * bad-option message, and the row of html_options it stands for. */
struct markdown_option {
	const char *name;
	const html_option *row;
};

using markdown_option_table = std::array<markdown_option, MARKDOWN_COMMAND_OPTIONS + 1>;

/* Built once, from the rows themselves; Tcl keeps a pointer to the table
 * in the words it has matched, so it lives as long as the library. */
const markdown_option_table &markdown_options()
{
	static const markdown_option_table table = [] {
		markdown_option_table rows{};
		for (size_t i = 0; i < MARKDOWN_COMMAND_OPTIONS; ++i)
			rows[i] = {html_options[i].name, &html_options[i]};
		rows[MARKDOWN_COMMAND_OPTIONS] = {nullptr, nullptr};
		return rows;
	}();
	return table;
}

constexpr const char SUBCOMMAND_ERROR[] = "command must be one of: markdown, smartypants, or version";
constexpr const char USAGE[] = "command [opts] text where command is one of: markdown, smartypants, or version";

int set_result(Tcl_Interp *interp, const char *message)
{
	Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
	return TCL_OK;
}

int raise_message(Tcl_Interp *interp, quillet_error kind, const char *message)
{
	return raise_error(interp, kind, Tcl_NewStringObj(message, -1));
}

/* Tcl's wrong-number-of-words message, with the code of a usage error. */
int raise_usage(Tcl_Interp *interp, int count, Tcl_Obj *const objv[], const char *message)
{
	Tcl_WrongNumArgs(interp, count, objv, message);
	return raise_error(interp, quillet_error::usage);
}

/* A buffer's bytes as a Tcl value. */
Tcl_Obj *new_string(const buf *b)
{
	return new_library_string(std::string_view(reinterpret_cast<const char *>(b->data), b->size));
}

/* A text the buffers cannot hold would be silently dropped; say so instead. */
bool text_fits(Tcl_Interp *interp, size_t length)
{
	if (length <= BUF_MAX_SIZE)
		return true;
	raise_error(interp, quillet_error::too_long,
	            Tcl_ObjPrintf("text is too long: %lu bytes, the limit is %lu", static_cast<unsigned long>(length),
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
		return raise_error(interp, quillet_error::too_long,
		                   Tcl_ObjPrintf(HTML_TOO_LONG, static_cast<unsigned long>(BUF_MAX_SIZE)));
	case conversion_status::no_memory:
		break;
	}
	return raise_message(interp, quillet_error::no_memory, OUT_OF_MEMORY);
}

/* The variables quillet::html is given for results beside the HTML:
 * null for none. */
struct result_variables {
	Tcl_Obj *toc = nullptr;
	Tcl_Obj *headers = nullptr;
	Tcl_Obj *front_matter = nullptr;
};

/* The headers as a list with a dict for each: its level, its id as the
 * document writes it, and its text as a reader sees it.  Null without
 * memory for a text. */
Tcl_Obj *headers_value(const document_headers &headers, const render_request &request)
{
	buf_ptr text(bufnew(256));
	if (!text)
		return nullptr;
	const drop_watch watch;
	Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
	for (size_t i = 0; i < headers.count(); ++i) {
		const header_entry &header = headers[i];
		text->size = 0;
		put_header_text(text.get(), headers.html_of(header), request);
		Tcl_Obj *words[] = {
			Tcl_NewStringObj("level", -1), Tcl_NewIntObj(header.level),
			Tcl_NewStringObj("id", -1),    new_library_string(headers.id(header)),
			Tcl_NewStringObj("text", -1),  new_string(text.get()),
		};
		Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(6, words));
	}
	if (watch.check() == conversion_status::ok)
		return list;
	Tcl_IncrRefCount(list);
	Tcl_DecrRefCount(list);
	return nullptr;
}

/* Sets the variable named by name, unless name is null, to value.  Like
 * any output variable, the variables are set only once nothing can fail
 * but the setting itself. */
int set_result_variable(Tcl_Interp *interp, Tcl_Obj *name, Tcl_Obj *value)
{
	if (name && !Tcl_ObjSetVar2(interp, name, nullptr, value, TCL_LEAVE_ERR_MSG))
		return raise_error(interp, quillet_error::variable);
	return TCL_OK;
}

/* Renders the document text to HTML, with the caller's commands, as the
 * interpreter's result, and the contents list and the headers, if asked
 * for, into their variables.  The parser reads the bytes Tcl holds (the
 * renders make their own working copy), so the text is not copied once
 * more here. */
int render_markdown(Tcl_Interp *interp, Tcl_Obj *text_obj, const render_request &request,
                    const hook_commands &hooks, const result_variables &variables)
{
	const library_text text(text_obj);
	if (!text.valid())
		return raise_message(interp, quillet_error::no_memory, OUT_OF_MEMORY);
	if (!text_fits(interp, text.size()))
		return TCL_ERROR;

	hooked_renderer renderer(interp, &hooks);
	document_renderer document;
	hooked_renderer_fill(&renderer, &document.callbacks, request.render_flags);
	document.record = &renderer.record;
	conversion result;
	const conversion_status status = convert(text.data(), text.size(), request, &document, &result);
	/* The failed command's error is the interpreter's result. */
	if (renderer.failed || check_status(interp, status) != TCL_OK)
		return TCL_ERROR;
	Tcl_Obj *headers = variables.headers ? headers_value(result.headers, request) : nullptr;
	if (variables.headers && !headers)
		return raise_message(interp, quillet_error::no_memory, OUT_OF_MEMORY);
	/* Held while the contents variable is set first, which may fail. */
	if (headers)
		Tcl_IncrRefCount(headers);
	const bool set = set_result_variable(interp, variables.toc, variables.toc ? new_string(result.toc.get()) : nullptr) ==
	                         TCL_OK &&
	                 set_result_variable(interp, variables.headers, headers) == TCL_OK &&
	                 set_result_variable(interp, variables.front_matter,
	                                     variables.front_matter ? new_library_string(result.front_matter) : nullptr) ==
	                         TCL_OK;
	if (headers)
		Tcl_DecrRefCount(headers);
	if (!set)
		return TCL_ERROR;
	Tcl_SetObjResult(interp, new_string(result.html.get()));
	return TCL_OK;
}

constexpr const char HTML_USAGE[] = "?option ...? text";

int parse_max_nesting(Tcl_Interp *interp, Tcl_Obj *word, size_t *max_nesting)
{
	int value;
	if (Tcl_GetIntFromObj(nullptr, word, &value) != TCL_OK || !valid_max_nesting(value)) {
		return raise_error(interp, quillet_error::value,
		                   Tcl_ObjPrintf(MAX_NESTING_ERROR, Tcl_GetString(word), MAX_NESTING_LIMIT));
	}
	*max_nesting = static_cast<size_t>(value);
	return TCL_OK;
}

/* Reads the value word of an option that takes one. */
int parse_option_value(Tcl_Interp *interp, const html_option &option, Tcl_Obj *word, render_request *request,
                       hook_commands *hooks, result_variables *variables)
{
	switch (option.kind) {
	case option_kind::toc:
		variables->toc = word;
		apply_option(request, option);
		return TCL_OK;
	case option_kind::front_matter:
		variables->front_matter = word;
		apply_option(request, option);
		return TCL_OK;
	case option_kind::headers:
		variables->headers = word;
		apply_option(request, option);
		return TCL_OK;
	case option_kind::max_nesting:
		return parse_max_nesting(interp, word, &request->max_nesting);
	case option_kind::command:
		return set_hook_command(interp, hooks, static_cast<hook_kind>(option.value), option.name, word);
	default:
		break;
	}
	/* -ids and -idprefix: the word lives as long as the command. */
	Tcl_Size size;
	const char *value = Tcl_GetStringFromObj(word, &size);
	if (!apply_option(request, option, std::string_view(value, static_cast<size_t>(size)))) {
		return raise_error(interp, quillet_error::value, Tcl_ObjPrintf(IDS_ERROR, value));
	}
	return TCL_OK;
}

/* Reads the options of quillet::html, objv[1] up to the text, into request
 * and hooks; the variables named for results into variables. */
int parse_html_options(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], render_request *request,
                       hook_commands *hooks, result_variables *variables)
{
	int last = objc - 1;
	for (int i = 1; i < last; ++i) {
		int index;
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], html_options, sizeof(html_option), "option", 0,
		                              &index) != TCL_OK)
			return raise_error(interp, quillet_error::option);
		const html_option &option = html_options[index];
		if (option.kind == option_kind::end) {
			if (i + 1 != last)
				return raise_usage(interp, 1, objv, HTML_USAGE);
			return TCL_OK;
		}
		if (!option.argument) {
			apply_option(request, option);
			continue;
		}
		if (i + 1 >= last) {
			return raise_error(interp, quillet_error::value,
			                   Tcl_ObjPrintf("missing value for option \"%s\"", option.name));
		}
		if (parse_option_value(interp, option, objv[++i], request, hooks, variables) != TCL_OK)
			return TCL_ERROR;
	}
	return TCL_OK;
}

int Html_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc < 2)
		return raise_usage(interp, 1, objv, HTML_USAGE);
	render_request request;
	hook_commands hooks;
	result_variables variables;
	if (parse_html_options(interp, objc, objv, &request, &hooks, &variables) != TCL_OK)
		return TCL_ERROR;
	return render_markdown(interp, objv[objc - 1], request, hooks, variables);
}

} // namespace

int Markdown_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc <= 2)
		return raise_usage(interp, 2, objv, "");

	render_request request;
	for (int i = 2; i < objc - 1; ++i) {
		int index;
		const markdown_option_table &options = markdown_options();
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], options.data(), sizeof(markdown_option), "option", 0,
		                              &index) != TCL_OK)
			return raise_error(interp, quillet_error::option);
		apply_option(&request, *options[static_cast<size_t>(index)].row);
	}
	return render_markdown(interp, objv[objc - 1], request, hook_commands(), result_variables());
}

int SmartyPants_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc != 3)
		return raise_usage(interp, 2, objv, "text");

	const library_text text(objv[2]);
	if (!text.valid())
		return raise_message(interp, quillet_error::no_memory, OUT_OF_MEMORY);
	if (!text_fits(interp, text.size()))
		return TCL_ERROR;

	const drop_watch watch;
	buf_ptr filtered = smartypants(text.data(), text.size());
	if (!filtered)
		return raise_message(interp, quillet_error::no_memory, OUT_OF_MEMORY);
	if (check_status(interp, watch.check(filtered.get())) != TCL_OK)
		return TCL_ERROR;
	Tcl_SetObjResult(interp, new_string(filtered.get()));
	return TCL_OK;
}

int Quillet_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc < 2)
		return raise_usage(interp, 1, objv, USAGE);

	const char *subcommand = Tcl_GetStringFromObj(objv[1], nullptr);
	if (Tcl_StringMatch(subcommand, "markdown"))
		return Markdown_Cmd(client_data, interp, objc, objv);
	if (Tcl_StringMatch(subcommand, "smartypants"))
		return SmartyPants_Cmd(client_data, interp, objc, objv);
	if (Tcl_StringMatch(subcommand, "version"))
		return set_result(interp, QL_VERSION);
	return raise_message(interp, quillet_error::subcommand, SUBCOMMAND_ERROR);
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
