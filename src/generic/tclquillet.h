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

int Quillet_Init(Tcl_Interp *interp);
/* The package quillet::html: the command quillet::html with the renderer's
 * full set of options. */
int Quillethtml_Init(Tcl_Interp *interp);
int Quillet_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int Markdown_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int SmartyPants_Cmd(ClientData client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

#ifdef __cplusplus
}
#endif

#endif
