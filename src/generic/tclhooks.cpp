/* The caller's commands in the HTML renderer: wrappers around its
 * code-block, link, autolink and image callbacks that call a Tcl command
 * prefix with the element's words appended and use what it returns. */
#include "tclhooks.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "address_policy.h"
#include "buffer_append.h"
#include "tclerror.h"
#include "tcltext.h"
#include "velmora_html_e.h"

static_assert(std::is_standard_layout<hooked_renderer>::value && offsetof(hooked_renderer, record) == 0,
              "the renderer's callbacks read the record as their options");

namespace {

/* The most words a call appends to a prefix: a code block's language and
 * code. */
constexpr Tcl_Size MAX_APPENDED = 2;

/* What the error line says of each element, and whose command it calls. */
struct element_info {
	hook_kind hook;
	const char *name;
	const char *detail; /* what the element's word in the line is */
};

constexpr element_info elements[ELEMENT_KINDS] = {
	{HOOK_CODE, "code block", "language"},
	{HOOK_LINK, "link", "address"},
	{HOOK_LINK, "autolink", "address"},
	{HOOK_IMAGE, "image", "source"},
};

/* The element's word in the error line is cut after this many bytes: a
 * hostile document may have an address of megabytes. */
constexpr Tcl_Size DETAIL_LIMIT = 60;

using address_policy::MAILTO;

hooked_renderer *renderer_of(void *opaque)
{
	return static_cast<hooked_renderer *>(opaque);
}

std::string_view bytes_of(const buf *b)
{
	return b ? std::string_view(reinterpret_cast<const char *>(b->data), b->size) : std::string_view();
}

std::string_view bytes_of(Tcl_Obj *obj)
{
	Tcl_Size size;
	const char *bytes = Tcl_GetStringFromObj(obj, &size);
	return std::string_view(bytes, static_cast<size_t>(size));
}

/* The bytes of b as a Tcl value, prefix first. */
Tcl_Obj *new_word(const buf *b, std::string_view prefix = {})
{
	Tcl_Obj *word = Tcl_NewStringObj(prefix.data(), static_cast<Tcl_Size>(prefix.size()));
	append_library_text(word, bytes_of(b));
	return word;
}

/* A reference to a Tcl value for as long as the guard lives. */
class held_obj {
public:
	explicit held_obj(Tcl_Obj *obj) : obj_(obj)
	{
		if (obj_)
			Tcl_IncrRefCount(obj_);
	}
	~held_obj()
	{
		if (obj_)
			Tcl_DecrRefCount(obj_);
	}
	held_obj(const held_obj &) = delete;
	held_obj &operator=(const held_obj &) = delete;

	Tcl_Obj *get() const { return obj_; }

private:
	Tcl_Obj *obj_;
};

/* A break or continue that reaches the top of a procedure is an error
 * there: the command had no loop to end.  Its message and error code, and
 * for any other code those of Tcl's top level, are the ones Tcl gives. */
void set_unexpected_code_error(Tcl_Interp *interp, int code)
{
	Tcl_ResetResult(interp);
	if (code == TCL_BREAK || code == TCL_CONTINUE) {
		Tcl_SetObjResult(interp, Tcl_ObjPrintf("invoked \"%s\" outside of a loop",
		                                       code == TCL_BREAK ? "break" : "continue"));
		Tcl_SetErrorCode(interp, "TCL", "RESULT", "UNEXPECTED", nullptr);
		return;
	}
	Tcl_SetObjResult(interp, Tcl_ObjPrintf("command returned bad code: %d", code));
	Tcl_SetObjErrorCode(interp, Tcl_ObjPrintf("TCL UNEXPECTED_RESULT_CODE %d", code));
}

/* Ends the conversion with the command's error: its message, error code
 * and trace stay as the command left them (a code other than an error
 * becomes one), and a line is added to the trace saying which command
 * failed for which element, by its number and its first word. */
void fail(hooked_renderer *r, int code, hooked_element element, Tcl_Obj *word)
{
	r->failed = true;
	if (code != TCL_ERROR)
		set_unexpected_code_error(r->interp, code);
	const element_info &info = elements[element];
	Tcl_Obj *line = Tcl_ObjPrintf("\n    (%s for %s %lu", r->hooks->command[info.hook].option, info.name,
	                              r->met[element]);
	const std::string_view detail = bytes_of(word);
	if (element != ELEMENT_CODE_BLOCK || !detail.empty()) {
		Tcl_AppendPrintfToObj(line, ", %s \"", info.detail);
		Tcl_AppendLimitedToObj(line, detail.data(), static_cast<Tcl_Size>(detail.size()), DETAIL_LIMIT, nullptr);
		Tcl_AppendToObj(line, "\"", 1);
	}
	Tcl_AppendToObj(line, ")", 1);
	Tcl_AppendObjToErrorInfo(r->interp, line);
}

/* Calls the element's command with the words appended.  Returns its result
 * (for the caller to hold), or null when the command failed or an earlier
 * one did. */
Tcl_Obj *call_command(hooked_renderer *r, hooked_element element, std::initializer_list<Tcl_Obj *> appended)
{
	for (Tcl_Obj *word : appended)
		Tcl_IncrRefCount(word);
	Tcl_Obj *result = nullptr;
	if (!r->failed) {
		r->met[element]++;
		const command_prefix &command = r->hooks->command[elements[element].hook];
		Tcl_Size count = command.count;
		for (Tcl_Obj *word : appended)
			command.words[count++] = word;
		const int code = Tcl_EvalObjv(r->interp, static_cast<int>(count), command.words, 0);
		if (code == TCL_OK)
			result = Tcl_GetObjResult(r->interp);
		else
			fail(r, code, element, *appended.begin());
	}
	for (Tcl_Obj *word : appended)
		Tcl_DecrRefCount(word);
	return result;
}

/* What the command made of an address (with "mailto:" before it for an
 * e-mail autolink): the same address, a new one, or nothing after an
 * error.  A new address is a view of the command's result, held here. */
class new_address {
public:
	new_address(hooked_renderer *r, hooked_element element, const buf *address, std::string_view prefix = {})
		: given_(new_word(address, prefix)), result_(call_command(r, element, {given_.get()})),
		  text_(result_.get() ? result_.get() : given_.get())
	{
		if (!result_.get())
			return;
		changed_ = bytes_of(result_.get()) != bytes_of(given_.get());
		const std::string_view result = text_.view();
		view_ = {reinterpret_cast<uint8_t *>(const_cast<char *>(result.data())), result.size(), 0, 0};
	}

	bool failed() const { return !result_.get(); }
	bool changed() const { return changed_; }
	const buf *get() const { return &view_; }

private:
	/* Declared in this order: the word given is made before the call. */
	held_obj given_;
	held_obj result_;
	library_text text_; /* the new address as the renderer reads it */
	bool changed_ = false;
	buf view_ = {nullptr, 0, 0, 0};
};

/* The command's HTML stands where the pre element would, set off from the
 * blocks before and after it as that would be. */
void hooked_blockcode(buf *ob, const buf *text, const buf *lang, void *opaque)
{
	hooked_renderer *r = renderer_of(opaque);
	const held_obj html(call_command(r, ELEMENT_CODE_BLOCK, {new_word(lang), new_word(text)}));
	if (!html.get())
		return;
	const library_text html_text(html.get());
	const std::string_view bytes = html_text.view();
	if (ob->size)
		append_byte(ob, '\n');
	append(ob, bytes.data(), bytes.size());
	append_byte(ob, '\n');
}

/* After an error the wrappers write nothing and take the element, so that
 * the parser does not read its text again; the rest of the document is
 * still parsed, since a render cannot be stopped, but calls no command.
 *
 * A new address that the renderer refuses (under its safe-link flags)
 * leaves the element's text alone: the address the document wrote was not
 * the one refused, and bare addresses are taken whatever the renderer
 * answers, so a refusal would lose their text. */

int hooked_link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	hooked_renderer *r = renderer_of(opaque);
	const new_address address(r, ELEMENT_LINK, link);
	if (address.failed())
		return 1;
	if (!address.changed())
		return r->own.link(ob, link, title, content, opaque);
	if (!r->own.link(ob, address.get(), title, content, opaque) && content)
		append(ob, content->data, content->size);
	return 1;
}

int hooked_image(buf *ob, const buf *link, const buf *title, const buf *alt, void *opaque)
{
	hooked_renderer *r = renderer_of(opaque);
	const new_address address(r, ELEMENT_IMAGE, link);
	if (address.failed())
		return 1;
	if (!address.changed())
		return r->own.image(ob, link, title, alt, opaque);
	if (!r->own.image(ob, address.get(), title, alt, opaque) && alt)
		velmora_escape_html(ob, alt->data, alt->size);
	return 1;
}

/* An autolink given a new address is written as a link to it whose text
 * is still the address as the document wrote it, less a "mailto:". */
int hooked_autolink(buf *ob, const buf *link, int type, void *opaque)
{
	hooked_renderer *r = renderer_of(opaque);
	const new_address address(r, ELEMENT_AUTOLINK, link, type == AUTOLINK_EMAIL ? MAILTO : std::string_view());
	if (address.failed())
		return 1;
	if (!address.changed())
		return r->own.autolink(ob, link, type, opaque);

	std::string_view shown = bytes_of(link);
	if (shown.substr(0, MAILTO.size()) == MAILTO)
		shown.remove_prefix(MAILTO.size());
	buf *text = &r->autolink_text;
	text->size = 0;
	velmora_escape_html(text, reinterpret_cast<const uint8_t *>(shown.data()), shown.size());
	if (!r->own.link(ob, address.get(), nullptr, text, opaque))
		append(ob, text->data, text->size);
	return 1;
}

} // namespace

command_prefix::~command_prefix()
{
	clear();
}

void command_prefix::clear()
{
	for (Tcl_Size i = 0; i < count; ++i)
		Tcl_DecrRefCount(words[i]);
	std::free(words);
	words = nullptr;
	count = 0;
}

int set_hook_command(Tcl_Interp *interp, hook_commands *hooks, hook_kind kind, const char *option, Tcl_Obj *word)
{
	Tcl_Size count;
	Tcl_Obj **words;
	if (Tcl_ListObjGetElements(nullptr, word, &count, &words) != TCL_OK) {
		return raise_error(interp, quillet_error::value,
		                   Tcl_ObjPrintf("bad value for %s \"%s\": must be a command prefix (a list)", option,
		                                 Tcl_GetString(word)));
	}
	command_prefix &command = hooks->command[kind];
	command.clear();
	if (count == 0)
		return TCL_OK;
	command.words = static_cast<Tcl_Obj **>(std::malloc((count + MAX_APPENDED) * sizeof(Tcl_Obj *)));
	if (!command.words) {
		return raise_error(interp, quillet_error::no_memory, Tcl_NewStringObj("out of memory", -1));
	}
	for (Tcl_Size i = 0; i < count; ++i) {
		command.words[i] = words[i];
		Tcl_IncrRefCount(words[i]);
	}
	command.count = count;
	command.option = option;
	return TCL_OK;
}

hooked_renderer::hooked_renderer(Tcl_Interp *interp_, const hook_commands *hooks_) : interp(interp_), hooks(hooks_)
{
}

hooked_renderer::~hooked_renderer()
{
	std::free(autolink_text.data);
}

void hooked_renderer_fill(hooked_renderer *r, ql_callbacks *callbacks, unsigned int render_flags)
{
	qlhtml_renderer(callbacks, &r->record.options, render_flags);
	r->own = *callbacks;
	const auto has = [r](hook_kind kind) { return r->hooks->command[kind].count > 0; };
	/* A slot the flags emptied stays empty: those elements are not
	 * rendered, so there is nothing to call a command for. */
	if (has(HOOK_CODE) && callbacks->blockcode)
		callbacks->blockcode = hooked_blockcode;
	if (has(HOOK_LINK) && callbacks->link)
		callbacks->link = hooked_link;
	if (has(HOOK_LINK) && callbacks->autolink)
		callbacks->autolink = hooked_autolink;
	if (has(HOOK_IMAGE) && callbacks->image)
		callbacks->image = hooked_image;
}
