/* The errors the Tcl commands raise: each kind with its error code, a list
 * that begins with QUILLET, so that a caller can tell the kinds apart
 * without reading the message.  An error of a caller's command keeps the
 * command's own code. */
#ifndef QUILLET_TCLERROR_H
#define QUILLET_TCLERROR_H

#include <tcl.h>

enum class quillet_error {
	usage,      /* wrong number of words */
	subcommand, /* no such subcommand */
	option,     /* no such option, or an ambiguous beginning of several */
	value,      /* an option's value missing or not one it takes */
	too_long,   /* the text or the HTML larger than a buffer holds */
	no_memory,
	variable /* the variable named for a result cannot be set */
};

/* The second word of each kind's error code, by kind. */
constexpr const char *QUILLET_ERROR_KINDS[] = {"USAGE", "SUBCOMMAND", "OPTION", "VALUE", "TOOLONG", "NOMEM", "VARIABLE"};
static_assert(sizeof QUILLET_ERROR_KINDS / sizeof QUILLET_ERROR_KINDS[0] == static_cast<int>(quillet_error::variable) + 1,
              "an error code for every kind");

/* Gives the error whose message is the interpreter's result the code of
 * its kind, and returns TCL_ERROR. */
inline int raise_error(Tcl_Interp *interp, quillet_error kind)
{
	Tcl_SetErrorCode(interp, "QUILLET", QUILLET_ERROR_KINDS[static_cast<int>(kind)], nullptr);
	return TCL_ERROR;
}

/* The error of that kind with the message given. */
inline int raise_error(Tcl_Interp *interp, quillet_error kind, Tcl_Obj *message)
{
	Tcl_SetObjResult(interp, message);
	return raise_error(interp, kind);
}

#endif
