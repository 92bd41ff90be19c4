/* The quillet command: subcommand dispatch, option parsing and the glue
 * between Tcl values and the Markdown library. */
#include "tclquillet.h"

#include <memory>

#include "buffer.h"
#include "html.h"
#include "html_smartypants.h"
#include "markdown.h"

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

int set_result(Tcl_Interp *interp, const buf *b)
{
	Tcl_SetObjResult(interp, Tcl_NewStringObj(reinterpret_cast<const char *>(b->data),
	                                          static_cast<Tcl_Size>(b->size)));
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

/* A buffer holding a copy of the text, its length as the growth unit. */
buf_ptr copy_text(const char *text, Tcl_Size length)
{
	buf_ptr b(bufnew(static_cast<size_t>(length)));
	if (b)
		bufput(b.get(), text, static_cast<size_t>(length));
	return b;
}

/* The typographic filter over bytes, into a new buffer. */
buf_ptr smartypants(const uint8_t *text, size_t size)
{
	buf_ptr b(bufnew(size));
	if (b)
		qlhtml_smartypants(b.get(), text, size);
	return b;
}

} // namespace

int Markdown_Cmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
	if (objc <= 2) {
		Tcl_WrongNumArgs(interp, 2, objv, "");
		return TCL_ERROR;
	}

	unsigned int extensions = 0;
	unsigned int render_flags = 0;
	int use_smartypants = 0;
	for (int i = 2; i < objc - 1; ++i) {
		int index;
		if (Tcl_GetIndexFromObjStruct(interp, objv[i], markdownOptions, sizeof(markdown_option),
		                              "option", 0, &index) != TCL_OK)
			return TCL_ERROR;
		int value = markdownOptions[index].value;
		if (value == OPTION_XHTML)
			render_flags |= HTML_FLAG_XHTML;
		else if (value == OPTION_SMARTYPANTS)
			use_smartypants = 1;
		else
			extensions |= static_cast<unsigned int>(value);
	}

	Tcl_Size length;
	const char *text = Tcl_GetStringFromObj(objv[objc - 1], &length);
	if (!text_fits(interp, length))
		return TCL_ERROR;

	buf_ptr input = copy_text(text, length);
	buf_ptr output(bufnew(static_cast<size_t>(length)));
	if (!input || !output)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);

	ql_callbacks callbacks;
	html_render_options options;
	qlhtml_renderer(&callbacks, &options, render_flags);

	{
		parser_ptr md(ql_markdown_new(extensions, 16, &callbacks, &options));
		if (!md)
			return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
		ql_markdown_render(output.get(), input->data, input->size, md.get());
	}

	if (!use_smartypants)
		return set_result(interp, output.get());

	buf_ptr filtered = smartypants(output->data, output->size);
	if (!filtered)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
	return set_result(interp, filtered.get());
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

	buf_ptr filtered = smartypants(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(length));
	if (!filtered)
		return set_result(interp, OUT_OF_MEMORY, TCL_ERROR);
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

int Quillet_Init(Tcl_Interp *interp)
{
	if (!Tcl_InitStubs(interp, QUILLET_TCL_REQUIRED, 0))
		return TCL_ERROR;
	if (Tcl_PkgProvide(interp, QUILLET_PACKAGE_NAME, QUILLET_PACKAGE_VERSION) == TCL_ERROR)
		return TCL_ERROR;
	Tcl_CreateObjCommand(interp, "quillet", Quillet_Cmd, nullptr, nullptr);
	return TCL_OK;
}
