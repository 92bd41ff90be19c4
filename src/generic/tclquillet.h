/* The Tcl packages quillet and quillet::html. */
#ifndef QUILLET_TCLQUILLET_H
#define QUILLET_TCLQUILLET_H

#include <tcl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_PACKAGE_NAME "quillet"
#define QUILLET_HTML_PACKAGE_NAME "quillet::html"
#define QUILLET_PACKAGE_VERSION "1.0.0"

/* Both entry points provide both packages: quillet, with the command
 * quillet, and quillet::html, with the command quillet::html and the
 * renderer's full set of options.  Quillet_SafeInit is the one Tcl calls
 * for a safe interpreter; the commands are the same there. */
int Quillet_Init(Tcl_Interp *interp);
int Quillet_SafeInit(Tcl_Interp *interp);
int Quillet_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int Markdown_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SmartyPants_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#ifdef __cplusplus
}
#endif

#endif
