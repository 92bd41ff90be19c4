#!/bin/sh
# Installs a build into a temporary prefix and uses the result as a user
# would: the Tcl package from a fresh tclsh, the C library through
# pkg-config with no Tcl headers in reach, the manual pages and the
# command-line program.  Given a second build, made against the other Tcl
# major, it checks that the other Tcl finds no package in the prefix of
# this build alone, then installs both builds into one prefix, in each
# order in a prefix of its own: each tclsh must then load the library
# built for it, and the C library and pkg-config files must be right.
#
#   install.sh BUILD-FOLDER SOURCE-FOLDER C-COMPILER ?OTHER-BUILD-FOLDER?
set -eu
build=$1
source=$2
cc=$3
other_build=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a program that loads the library, with the sanitizer runtime of a
# sanitizer build first.
ours() {
	if [ -n "${QUILLET_PRELOAD:-}" ]; then
		env LD_PRELOAD="$QUILLET_PRELOAD" "$@"
	else
		"$@"
	fi
}

fail() {
	echo "install test: $*" >&2
	exit 1
}

# Requires both packages in the given order from a fresh tclsh and prints
# the file the library was loaded from and a rendering by each command.
load_from_prefix() {
	printf 'foreach p {%s} {package require $p}
foreach pair [info loaded] {if {[lindex $pair 1] eq "Quillet"} {puts [lindex $pair 0]}}
puts [list [quillet markdown "# Hi"] [quillet::html -safe "<b>x</b>"]]\n' "$2" |
		ours env -u QUILLET_LIBRARY_DIR TCLLIBPATH="$prefix/lib" "$1"
}

# A setting of a build folder: its tclsh, or the library file it makes.
setting() {
	sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# The tclsh of a build finds, in either order of the packages, the library
# made by that build.
check_packages() {
	tclsh=$(setting "$1" TCLSH_PROGRAM)
	expected="$prefix/lib/quillet1.0.0/$(setting "$1" QUILLET_LIBRARY_NAME)
{<h1>Hi</h1>
} {<p>x</p>
}"
	for order in "quillet quillet::html" "quillet::html quillet"; do
		out=$(load_from_prefix "$tclsh" "$order")
		[ "$out" = "$expected" ] || fail "$tclsh with the packages $order from the prefix wrote: $out"
	done
}

# A Tcl whose build is not in the prefix finds no package there.
check_no_package() {
	tclsh=$(setting "$1" TCLSH_PROGRAM)
	out=$(printf 'puts [catch {package require quillet} m]:$m\n' |
		env -u QUILLET_LIBRARY_DIR TCLLIBPATH="$prefix/lib" "$tclsh" 2>&1)
	[ "$out" = "1:can't find package quillet" ] || fail "$tclsh without its build in the prefix wrote: $out"
}

# A C program built with pkg-config alone: no Tcl header is read, no Tcl
# library is linked, and the C library found is the prefix's.
check_c_library() {
	PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
	export PKG_CONFIG_PATH
	flags=$(pkg-config --cflags --libs quillet) || fail "pkg-config --cflags --libs quillet fails"
	# shellcheck disable=SC2086
	"$cc" ${QUILLET_EXTRA_CFLAGS:-} -M "$source/examples/toc_page.c" $flags > "$prefix/toc_page.deps" ||
		fail "the C example's headers are not found with pkg-config"
	! grep -q 'tcl\.h' "$prefix/toc_page.deps" || fail "the C example reads tcl.h"
	# shellcheck disable=SC2086
	"$cc" ${QUILLET_EXTRA_CFLAGS:-} -o "$prefix/toc_page" "$source/examples/toc_page.c" $flags ||
		fail "the C example does not build with pkg-config"
	needed=$(readelf -d "$prefix/toc_page" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
	case " $needed" in
	*tcl*) fail "the C example links a Tcl library: $needed" ;;
	*' libquillet.so.1 '*) ;;
	*) fail "the C example does not link libquillet.so.1: $needed" ;;
	esac
	printf '# One\n\n## Two\n' > "$prefix/doc.md"
	page=$(ours "$prefix/toc_page" "$prefix/doc.md")
	case $page in
	*'<a href="#toc_1">Two</a>'*'<h2 id="toc_1">Two</h2>'*) ;;
	*) fail "the C example wrote: $page" ;;
	esac
	# The Tcl-facing header comes with the include folder of the Tcl it
	# was built for.
	for build_folder in "$@"; do
		major=$(setting "$build_folder" QUILLET_TCL_MAJOR_OF_BUILD)
		printf '#include <quillet/tclquillet.h>\nint main(void) { return Quillet_Init == 0; }\n' > "$prefix/tcl_facing.c"
		# shellcheck disable=SC2046
		"$cc" -c -o "$prefix/tcl_facing.o" "$prefix/tcl_facing.c" $(pkg-config --cflags "quillet-tcl$major") ||
			fail "quillet/tclquillet.h does not compile with pkg-config --cflags quillet-tcl$major"
	done
}

# The rest of an installed tree: the manual pages and the program.
check_rest() {
	[ -f "$prefix/lib/quillet1.0.0/LICENSE" ] || fail "no LICENSE in lib/quillet1.0.0"
	for page in quillet.1 quillet.3 quillet.n; do
		section=${page##*.}
		file="$prefix/share/man/man$section/$page"
		[ -f "$file" ] || fail "no manual page $file"
		man -l "$file" >/dev/null 2>&1 || fail "man -l $file fails"
	done
	out=$("$prefix/bin/quillet" "$source/README.md")
	case $out in
	'<h1>quillet</h1>'*) ;;
	*) fail "bin/quillet README.md wrote: $(echo "$out" | head -3)" ;;
	esac
}

# Installs the builds given, in order, into a new prefix.
install_builds() {
	prefix=$(mktemp -d "$work/prefix.XXXXXX")
	for build_folder in "$@"; do
		cmake --install "$build_folder" --prefix "$prefix" >/dev/null
	done
}

install_builds "$build"
check_packages "$build"
check_c_library "$build"
check_rest
if [ -n "$other_build" ]; then
	check_no_package "$other_build"
	for order in "$other_build $build" "$build $other_build"; do
		# shellcheck disable=SC2086
		install_builds $order
		check_packages "$build"
		check_packages "$other_build"
		check_c_library "$build" "$other_build"
	done
fi
echo "install test passed"
