#!/bin/sh
# Installs a build into a temporary prefix and uses the result as a user
# would: the Tcl package from a fresh tclsh, the C API through pkg-config,
# the manual pages and the command-line tool.  Given a second build, made
# against the other Tcl major, it installs that one into the same prefix
# first, and each tclsh must then load the library built for it.
#
#   install.sh BUILD-FOLDER SOURCE-FOLDER C-COMPILER ?OTHER-BUILD-FOLDER?
set -eu
build=$1
source=$2
cc=$3
other_build=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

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

if [ -n "$other_build" ]; then
	cmake --install "$other_build" --prefix "$prefix" >/dev/null
fi
cmake --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/lib/quillet1.0.0/pkgIndex.tcl" ] || fail "no pkgIndex.tcl in lib/quillet1.0.0"
[ -f "$prefix/lib/quillet1.0.0/LICENSE" ] || fail "no LICENSE in lib/quillet1.0.0"
[ -f "$prefix/include/quillet/markdown.h" ] || fail "no headers in include/quillet"

check_packages "$build"
if [ -n "$other_build" ]; then
	check_packages "$other_build"
fi

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cc" ${QUILLET_EXTRA_CFLAGS:-} -o "$prefix/toc_page" "$source/examples/toc_page.c" $(pkg-config --cflags --libs quillet) ||
	fail "the C example does not build with pkg-config"
printf '# One\n\n## Two\n' > "$prefix/doc.md"
page=$(ours "$prefix/toc_page" "$prefix/doc.md")
case $page in
*'<a href="#toc_1">Two</a>'*'<h2 id="toc_1">Two</h2>'*) ;;
*) fail "the C example wrote: $page" ;;
esac

for page in quillet.1 quillet.3 quillet.n; do
	section=${page##*.}
	file="$prefix/share/man/man$section/$page"
	[ -f "$file" ] || fail "no manual page $file"
	man -l "$file" >/dev/null 2>&1 || fail "man -l $file fails"
done

out=$(ours env -u QUILLET_LIBRARY_DIR "$(setting "$build" TCLSH_PROGRAM)" "$prefix/bin/quillet" "$source/README.md")
case $out in
'<h1>quillet</h1>'*) ;;
*) fail "bin/quillet README.md wrote: $(echo "$out" | head -3)" ;;
esac
echo "install test passed"
