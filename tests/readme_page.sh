#!/bin/sh
# Converts README.md as the README's first command does, opens the page in
# headless Chromium and checks what the browser made of it: as many tables
# as the Markdown has, the C example as a code block, no Markdown table or
# fence syntax left over as text, and an element for every in-page link.
# Leaves the page, the browser's DOM and a screenshot in OUT-FOLDER.
#
#   tests/readme_page.sh BUILD-FOLDER ?OUT-FOLDER?
#
# CHROMIUM names the browser (default: chromium).
set -eu
build=$1
source=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$build/readme-page}
chromium=${CHROMIUM:-chromium}

fail() {
	echo "readme page: $*" >&2
	exit 1
}

mkdir -p "$out"
out=$(cd "$out" && pwd)
"$build/quillet" --common --page -ids slug -o "$out/README.html" "$source/README.md"

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# The browser's sandbox cannot start as root.
sandbox=
[ "$(id -u)" -ne 0 ] || sandbox=--no-sandbox
browse() {
	"$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
		--disable-component-update --disable-sync --user-data-dir="$profile" $sandbox "$@" \
		"file://$out/README.html" 2>/dev/null
}
browse --dump-dom > "$out/dom.html" || fail "$chromium could not load the page"
browse --window-size=1000,4000 --screenshot="$out/README.png" > /dev/null || fail "no screenshot"
[ -s "$out/README.png" ] || fail "the screenshot is empty"

dom=$out/dom.html
tables=$(grep -c '^|[-:| ]*|$' "$source/README.md" || true)
[ "$(grep -c '<table>' "$dom")" -eq "$tables" ] || fail "$tables tables in README.md, not as many in the page"
grep -q '<pre><code class="c">' "$dom" || fail "the C example is no code block"
! grep -q -e '|---' -e '```' "$dom" || fail "Markdown syntax shown as text"

# Only the links of a tags: a code block's text shows its "<" escaped but
# its quotes as they are.
for id in $(grep -o '<a [^>]*href="#[^"]*"' "$dom" | sed 's/^.*href="#//; s/"$//'); do
	grep -q "id=\"$id\"" "$dom" || fail "no element for the link #$id"
done
echo "readme page: $out/README.png"
