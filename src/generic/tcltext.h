/* Text between Tcl and the library.  Tcl 8 holds a character above U+FFFF
 * as two surrogate halves of three bytes each, where the library and
 * Tcl 9 read and write the four bytes of UTF-8: the halves are joined on
 * the way in and split on the way out, so that output and header ids do
 * not depend on the Tcl major. */
#ifndef QUILLET_TCLTEXT_H
#define QUILLET_TCLTEXT_H

#include <tcl.h>

#include <cstddef>
#include <string_view>

/* The bytes of a Tcl value as the library reads them: a view of Tcl's own
 * bytes, or of a copy where halves had to be joined.  The value must live
 * as long as this. */
class library_text {
public:
	explicit library_text(Tcl_Obj *obj);
	~library_text();
	library_text(const library_text &) = delete;
	library_text &operator=(const library_text &) = delete;

	/* False when the copy could not be allocated: then there is no text. */
	bool valid() const { return view_.data() != nullptr; }
	std::string_view view() const { return view_; }
	const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(view_.data()); }
	size_t size() const { return view_.size(); }

private:
	std::string_view view_;
	char *copy_ = nullptr;
};

/* Appends bytes the library wrote to a Tcl value, in Tcl's form. */
void append_library_text(Tcl_Obj *obj, std::string_view bytes);

/* A new Tcl value of bytes the library wrote. */
Tcl_Obj *new_library_string(std::string_view bytes);

#endif
