#!/bin/sh
# Installs a build into a temporary prefix and uses the result as a user
# would: the Tcl package from a fresh tclsh, the C API through pkg-config,
# the manual pages and the command-line tool.
#
#   install.sh BUILD-FOLDER SOURCE-FOLDER C-COMPILER
set -eu
build=$1
source=$2
cc=$3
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

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -f "$prefix/lib/quillet1.0.0/pkgIndex.tcl" ] || fail "no pkgIndex.tcl in lib/quillet1.0.0"
[ -f "$prefix/include/quillet/markdown.h" ] || fail "no headers in include/quillet"

html=$(printf 'package require quillet\nputs [quillet markdown "# Hi"]\n' |
	ours env -u QUILLET_LIBRARY_DIR TCLLIBPATH="$prefix/lib" tclsh)
[ "$html" = "<h1>Hi</h1>" ] || fail "package from the prefix rendered: $html"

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

out=$(ours env -u QUILLET_LIBRARY_DIR "$prefix/bin/quillet" "$source/README.md")
case $out in
'<h1>quillet</h1>'*) ;;
*) fail "bin/quillet README.md wrote: $(echo "$out" | head -3)" ;;
esac
echo "install test passed"
