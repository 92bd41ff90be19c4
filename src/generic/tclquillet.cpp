/* The quillet command: subcommand dispatch, option parsing and the glue
 * between Tcl values and the Markdown library. */
#include "tclquillet.h"

#include <memory>

#include "buffer.h"
#include "buffer_append.h"
#include "html.h"
#include "html_smartypants.h"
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
constexpr const char OUT_OF_MEMORY[] = "out of memory";

struct buf_release {
	void operator()(buf *b) const { bufrelease(b); }
};
using buf_ptr = std::unique_ptr<buf, buf_release>;

struct parser_release {
	void operator()(ql_markdown *md) const { ql_markdown_free(md); }
};
using parser_ptr = std::unique_ptr<ql_markdown, parser_release>;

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

int set_result(Tcl_Interp *interp, const buf *b)
{
	Tcl_SetObjResult(interp, new_string(b));
	return TCL_OK;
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

/* The document as the parser reads it: a read-only view of the bytes Tcl
 * holds, which the renders only read (they make their own working copy),
 * so the text is not copied once more here. */
buf text_view(const char *text, Tcl_Size length)
{
	return buf{reinterpret_cast<uint8_t *>(const_cast<char *>(text)), static_cast<size_t>(length), 0, 0};
}

/* Watches for appends that the buffers drop while a command renders: the
 * HTML would then come back with pieces missing, as if it were complete.
 * A piece dropped at the buffer limit means the HTML is too long to hold. */
class drop_watch {
public:
	drop_watch() : before_(bufdropped()) {}

	/* TCL_OK when nothing was dropped since the watch began, else an error. */
	int check(Tcl_Interp *interp) const
	{
		const buf_drop_counts now = bufdropped();
		if (now.over_limit != before_.over_limit) {
			Tcl_SetObjResult(interp, Tcl_ObjPrintf("the HTML is too long: the limit is %lu bytes",
			                                       static_cast<unsigned long>(BUF_MAX_SIZE)));
			return TCL_ERROR;
		}
		if (now.no_memory != before_.no_memory)
			return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
		return TCL_OK;
	}

private:
	buf_drop_counts before_;
};

/* The typographic filter over bytes, into a new buffer. */
buf_ptr smartypants(const uint8_t *text, size_t size)
{
	buf_ptr b(bufnew(size));
	if (b)
		qlhtml_smartypants(b.get(), text, size);
	return b;
}

/* What to render and how: the parser's extensions, the renderer's flags and
 * nesting limit, the typographic pass, and where the contents list goes. */
struct render_request {
	unsigned int extensions = 0;
	unsigned int render_flags = 0;
	bool smartypants = false;
	size_t max_nesting = 16;
	Tcl_Obj *toc_var = nullptr;
	hook_commands hooks;
};

/* Renders the document with a freshly initialised renderer from table. */
bool render_with(buf *output, const buf *input, const render_request &request,
                 const ql_callbacks &callbacks, html_render_options *options)
{
	parser_ptr md(ql_markdown_new(request.extensions, request.max_nesting, &callbacks, options));
	if (!md)
		return false;
	ql_markdown_render(output, input->data, input->size, md.get());
	return true;
}

/* The rendered bytes, or their copy through the typographic pass if asked;
 * null when the copy cannot be made. */
const buf *finish(const buf *rendered, bool use_smartypants, buf_ptr *filtered)
{
	if (!use_smartypants)
		return rendered;
	*filtered = smartypants(rendered->data, rendered->size);
	return filtered->get();
}

/* The contents list of the document into *output, or false when memory
 * runs out. */
bool render_toc(buf_ptr *output, const buf *input, const render_request &request)
{
	output->reset(bufnew(input->size ? input->size : 64));
	if (!*output)
		return false;

	/* Made for the document's flags: raw HTML blocks are recognised
	 * exactly when the document's render recognises them, or the anchors
	 * would not match, and the entries keep what the document keeps. */
	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_toc_renderer_for(&callbacks, &options, request.render_flags);
	return render_with(output->get(), input, request, callbacks, &options);
}

/* Renders the document text to HTML as the interpreter's result. */
int render_markdown(Tcl_Interp *interp, Tcl_Obj *text_obj, const render_request &request)
{
	Tcl_Size length;
	const char *text = Tcl_GetStringFromObj(text_obj, &length);
	if (!text_fits(interp, length))
		return TCL_ERROR;

	const drop_watch watch;
	const buf input = text_view(text, length);
	buf_ptr output(bufnew(static_cast<size_t>(length)));
	if (!output)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);

	ql_callbacks callbacks;
	hooked_renderer renderer(interp, &request.hooks);
	hooked_renderer_fill(&renderer, &callbacks, request.render_flags);
	if (!render_with(output.get(), &input, request, callbacks, &renderer.options))
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
	/* The failed command's error is the interpreter's result. */
	if (renderer.failed)
		return TCL_ERROR;

	buf_ptr toc_output, toc_filtered;
	const buf *toc = nullptr;
	if (request.toc_var) {
		if (!render_toc(&toc_output, &input, request))
			return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
		toc = finish(toc_output.get(), request.smartypants, &toc_filtered);
		if (!toc)
			return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
	}

	buf_ptr filtered;
	const buf *html = finish(output.get(), request.smartypants, &filtered);
	if (!html)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
	if (watch.check(interp) != TCL_OK)
		return TCL_ERROR;
	/* Like any output variable, the contents variable is set only once
	 * nothing can fail but the setting itself. */
	if (toc && !Tcl_ObjSetVar2(interp, request.toc_var, nullptr, new_string(toc), TCL_LEAVE_ERR_MSG))
		return TCL_ERROR;
	return set_result(interp, html);
}

/* Options of quillet::html.  Each row says what its word does; -toc,
 * -maxnesting and the commands take the next word as their value. */
enum html_option_kind {
	HTML_EXTENSION,
	HTML_RENDER_FLAG,
	HTML_SMARTYPANTS,
	HTML_TOC,
	HTML_MAX_NESTING,
	HTML_HOOK,
	HTML_END
};

struct html_option {
	const char *name;
	html_option_kind kind;
	unsigned int value;
};

const html_option htmlOptions[] = {
	{"-nointraemphasis", HTML_EXTENSION, EXT_NO_INTRA_EMPHASIS},
	{"-tables", HTML_EXTENSION, EXT_TABLES},
	{"-fencedcode", HTML_EXTENSION, EXT_FENCED_CODE},
	{"-autolink", HTML_EXTENSION, EXT_AUTOLINK},
	{"-strikethrough", HTML_EXTENSION, EXT_STRIKETHROUGH},
	{"-laxhtmlblocks", HTML_EXTENSION, EXT_LAX_HTML_BLOCKS},
	{"-spaceheaders", HTML_EXTENSION, EXT_SPACE_HEADERS},
	{"-superscript", HTML_EXTENSION, EXT_SUPERSCRIPT},
	{"-smartypants", HTML_SMARTYPANTS, 0},
	{"-xhtml", HTML_RENDER_FLAG, HTML_FLAG_XHTML},
	{"-hardwrap", HTML_RENDER_FLAG, HTML_FLAG_HARD_WRAP},
	{"-skiphtml", HTML_RENDER_FLAG, HTML_FLAG_SKIP_HTML},
	{"-skipstyle", HTML_RENDER_FLAG, HTML_FLAG_SKIP_STYLE},
	{"-skipimages", HTML_RENDER_FLAG, HTML_FLAG_SKIP_IMAGES},
	{"-skiplinks", HTML_RENDER_FLAG, HTML_FLAG_SKIP_LINKS},
	{"-safelinks", HTML_RENDER_FLAG, HTML_FLAG_SAFE_LINKS},
	{"-safe", HTML_RENDER_FLAG, HTML_FLAG_SKIP_HTML | HTML_FLAG_SAFE_URLS},
	{"-toc", HTML_TOC, HTML_FLAG_TOC},
	{"-maxnesting", HTML_MAX_NESTING, 0},
	{"-codecommand", HTML_HOOK, HOOK_CODE},
	{"-linkcommand", HTML_HOOK, HOOK_LINK},
	{"-imagecommand", HTML_HOOK, HOOK_IMAGE},
	{"--", HTML_END, 0},
	{nullptr, HTML_END, 0},
};

/* The deepest nesting quillet::html accepts; the parser recurses once per
 * level, and this many levels fit well within a default thread stack (on
 * a smaller one the parser stops at the level the stack cannot hold). */
constexpr int MAX_NESTING_LIMIT = 1000;

constexpr const char HTML_USAGE[] = "?option ...? text";

int parse_max_nesting(Tcl_Interp *interp, Tcl_Obj *word, size_t *max_nesting)
{
	int value;
	if (Tcl_GetIntFromObj(nullptr, word, &value) != TCL_OK || value < 1 || value > MAX_NESTING_LIMIT) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad value for -maxnesting \"%s\": must be an integer from 1 to %d",
		                                       Tcl_GetString(word), MAX_NESTING_LIMIT));
		return TCL_ERROR;
	}
	*max_nesting = static_cast<size_t>(value);
	return TCL_OK;
}

/* Reads the options of quillet::html, objv[1] up to the text, into request. */
int parse_html_options(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], render_request *request)
{
	int last = objc - 1;
	for (int i = 1; i < last; ++i) {
		int index;
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], htmlOptions, sizeof(html_option), "option", 0,
		                              &index) != TCL_OK)
			return TCL_ERROR;
		const html_option &option = htmlOptions[index];
		bool takes_value = option.kind == HTML_TOC || option.kind == HTML_MAX_NESTING || option.kind == HTML_HOOK;
		if (takes_value && i + 1 >= last) {
			Tcl_SetObjResult(interp, Tcl_ObjPrintf("missing value for option \"%s\"", option.name));
			return TCL_ERROR;
		}
		switch (option.kind) {
		case HTML_EXTENSION:
			request->extensions |= option.value;
			break;
		case HTML_RENDER_FLAG:
			request->render_flags |= option.value;
			break;
		case HTML_SMARTYPANTS:
			request->smartypants = true;
			break;
		case HTML_TOC:
			request->render_flags |= option.value;
			request->toc_var = objv[++i];
			break;
		case HTML_MAX_NESTING:
			if (parse_max_nesting(interp, objv[++i], &request->max_nesting) != TCL_OK)
				return TCL_ERROR;
			break;
		case HTML_HOOK:
			if (set_hook_command(interp, &request->hooks, static_cast<hook_kind>(option.value), option.name,
			                     objv[++i]) != TCL_OK)
				return TCL_ERROR;
			break;
		case HTML_END:
			if (i + 1 != last) {
				Tcl_WrongNumArgs(interp, 1, objv, HTML_USAGE);
				return TCL_ERROR;
			}
			return TCL_OK;
		}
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
	if (parse_html_options(interp, objc, objv, &request) != TCL_OK)
		return TCL_ERROR;
	return render_markdown(interp, objv[objc - 1], request);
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
	return render_markdown(interp, objv[objc - 1], request);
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
	if (watch.check(interp) != TCL_OK)
		return TCL_ERROR;
	return set_result(interp, filtered.get());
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
