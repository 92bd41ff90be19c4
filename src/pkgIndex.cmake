# Writes pkgIndex.tcl into QUILLET_INDEX_DIR, announcing the builds whose
# library files are there: a build folder holds its own, and an installed
# package folder may hold one for each Tcl major, installed side by side in
# either order.  Run by cmake -P or as an install script, with
# QUILLET_INDEX_DIR, QUILLET_INDEX_TEMPLATE, PROJECT_VERSION and the two
# library file names set.
set(QUILLET_INDEXED_BUILDS "")
foreach(build "8.4-9.0;${QUILLET_TCL8_LIBRARY_FILE}" "9.0-;${QUILLET_TCL9_LIBRARY_FILE}")
  list(GET build 0 tcl_versions)
  list(GET build 1 library_file)
  if(EXISTS "${QUILLET_INDEX_DIR}/${library_file}")
    string(APPEND QUILLET_INDEXED_BUILDS " ${tcl_versions} ${library_file}")
  endif()
endforeach()
string(STRIP "${QUILLET_INDEXED_BUILDS}" QUILLET_INDEXED_BUILDS)
configure_file("${QUILLET_INDEX_TEMPLATE}" "${QUILLET_INDEX_DIR}/pkgIndex.tcl" @ONLY)
