#!/usr/bin/env python3
"""Compares quillet's common dialect with a reference renderer on real documents.

Each document named in bench/dialect_documents.list is fetched into a cache
folder outside the tracked tree, converted by the quillet program and by
Debian's cmark-gfm with its table, strikethrough, autolink, tasklist and
footnotes extensions, and both HTML outputs are reduced to what a reader
sees of the document's structure: headers by level, code blocks with their
text, list items by depth, tables and their cells, task boxes, footnote
references and notes, paragraphs, rules and quotes, each with its text with
whitespace folded.  Markup that reads the same (attribute order, entity
spelling, line breaks, <p> inside a loose list item) reduces to the same
thing.  The script prints, per document, whether the structures match and
the first differences, each put in a class, then the count per class and
"N of M documents match".

    bench/dialect_compare.py [option ...] [-- QUILLET-OPTION ...]

The quillet options after "--" replace the default "--common", so that any
preset or extension can be tried.  Options:

    --quillet PATH   the program (default: build/quillet in the repository)
    --cache DIR      where documents are kept (default: build-dialect-docs)
    --list FILE      the document list (default: beside this script)
    --show N         differences printed per document (default 3, 0 none)
    --only TEXT      only the documents whose name contains TEXT
    --profile        also print what each document holds (fences, lists...)
    --aside CLASSES  also count the documents whose differences all lie in
                     these classes (a comma-separated list): the figure
                     once those are mended

Needs python3, cmark-gfm (apt-get install cmark-gfm) and, for the npm
documents, npm with access to its registry.  Debian documents that are not
installed are reported with the package to install, and left out.
"""

import argparse
import difflib
import gzip
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEBIAN_DOCS = "/usr/share/doc"
# --unsafe: raw HTML passes through, as it does in quillet's output.
REFERENCE = ["cmark-gfm", "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink",
             "-e", "tasklist", "-e", "footnotes"]

# ---------------------------------------------------------------------------
# Fetching the documents

def read_list(path):
    """The (kind, source) pairs of the document list."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) != 2 or words[0] not in ("deb", "npm"):
                sys.exit("%s:%d: expected \"deb PATH\" or \"npm NAME@VERSION\"" % (path, number))
            entries.append((words[0], words[1]))
    return entries


def cache_name(kind, source):
    name = re.sub(r"[^A-Za-z0-9.@-]+", "-", source)
    if name.endswith(".gz"):
        name = name[:-3]
    if kind == "npm":
        name += "-README.md"
    return kind + "-" + name


def fetch_debian(source, target):
    path = os.path.join(DEBIAN_DOCS, source)
    if not os.path.isfile(path):
        return "not installed: apt-get install %s" % source.split("/")[0]
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data)
    return None


def fetch_npm(source, target):
    if shutil.which("npm") is None:
        return "npm is not installed"
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run(["npm", "pack", "--silent", source], cwd=scratch,
                             capture_output=True, text=True)
        archives = [n for n in os.listdir(scratch) if n.endswith(".tgz")]
        if run.returncode != 0 or not archives:
            return "npm pack failed: " + (run.stderr.strip().splitlines() or ["?"])[-1]
        with tarfile.open(os.path.join(scratch, archives[0])) as tar:
            readmes = [m for m in tar.getmembers()
                       if re.fullmatch(r"[^/]+/readme\.(md|markdown)", m.name, re.I)]
            if not readmes:
                return "no README.md in the package"
            data = tar.extractfile(readmes[0]).read()
    with open(target, "wb") as f:
        f.write(data)
    return None


def fetch(kind, source, cache):
    """The cached document's path, or (None, why it is missing)."""
    target = os.path.join(cache, cache_name(kind, source))
    if os.path.isfile(target):
        return target, None
    os.makedirs(cache, exist_ok=True)
    why = (fetch_debian if kind == "deb" else fetch_npm)(source, target + ".part")
    if why:
        return None, why
    os.replace(target + ".part", target)
    return target, None

# ---------------------------------------------------------------------------
# HTML to a tree, forgiving of what raw HTML in a document leaves unbalanced

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
        "meta", "source", "track", "wbr"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.children = []
        self.parent = parent
        self.in_link = parent is not None and (parent.tag == "a" or parent.in_link)

    def attr(self, name):
        return self.attrs.get(name) or ""


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", {}, None)
        self.open = [self.root]

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.open[-1])
        self.open[-1].children.append(node)
        if tag not in VOID:
            self.open.append(node)

    def handle_startendtag(self, tag, attrs):
        self.open[-1].children.append(Node(tag, attrs, self.open[-1]))

    def handle_endtag(self, tag):
        for depth in range(len(self.open) - 1, 0, -1):
            if self.open[depth].tag == tag:
                del self.open[depth:]
                return

    def handle_data(self, data):
        self.open[-1].children.append(data)


def parse_html(text):
    builder = TreeBuilder()
    builder.feed(text)
    builder.close()
    return builder.root

# ---------------------------------------------------------------------------
# The tree to the structure a reader sees: a list of one-line tokens

HEADERS = {"h1", "h2", "h3", "h4", "h5", "h6"}
# Blocks that a list item's own text leaves out: they become tokens of their own.
NESTED_BLOCKS = {"ul", "ol", "pre", "table", "blockquote"} | HEADERS
FOOTNOTE_REF = "[fn]"


def has_class(node, word):
    return word in node.attr("class")


def is_footnote_ref(node):
    """A reference to a note: a superscript link to an anchor of the page."""
    if node.tag != "sup":
        return False
    links = [c for c in node.children if isinstance(c, Node) and c.tag == "a"]
    return len(links) == 1 and links[0].attr("href").startswith("#")


def is_backref(node):
    return node.tag == "a" and (has_class(node, "backref") or "backref" in node.attrs
                                or node.attr("href").startswith("#fnref"))


def fold(text):
    return " ".join(text.split())


class Reducer:
    """Walks the tree in document order, one token per block; a link found
    inside another link's text adds a token of its own."""

    def __init__(self):
        self.tokens = []

    def text(self, node, skip=frozenset()):
        """The text a reader sees in node, with footnote references marked."""
        parts = []
        self.collect(node, skip, parts)
        return fold("".join(parts))

    def collect(self, node, skip, parts):
        for child in node.children:
            if isinstance(child, str):
                parts.append(child)
            elif child.tag in skip or is_backref(child):
                continue
            elif is_footnote_ref(child):
                parts.append(FOOTNOTE_REF)
            elif child.tag == "br":
                parts.append(" ")
            elif child.tag == "input" and child.attr("type") == "checkbox":
                continue
            else:
                if child.tag == "a" and child.in_link:
                    self.tokens.append("link inside a link: " + self.text(child))
                self.collect(child, skip, parts)

    def emit(self, kind, text):
        self.tokens.append(kind + ": " + text if text else kind)

    def walk(self, node, depth=0):
        for child in node.children:
            if isinstance(child, Node):
                self.block(child, depth)

    def block(self, node, depth):
        tag = node.tag
        if tag in HEADERS:
            self.emit(tag, self.text(node))
        elif tag == "pre":
            self.code(node)
        elif tag in ("ul", "ol"):
            self.list(node, depth + 1)
        elif tag == "table":
            self.table(node)
        elif tag == "blockquote":
            self.emit("quote", "")
            self.walk(node, depth)
            self.emit("end quote", "")
        elif tag == "hr":
            self.emit("rule", "")
        elif tag == "p":
            text = self.text(node)
            if text:
                self.emit("p", text)
        elif has_class(node, "footnotes"):
            self.footnotes(node)
        else:
            self.walk(node, depth)

    def code(self, node):
        codes = [c for c in node.children if isinstance(c, Node) and c.tag == "code"]
        source = codes[0] if codes else node
        language = node.attr("lang") or source.attr("class")
        language = (language.split() or [""])[0]
        if language.startswith("language-"):
            language = language[len("language-"):]
        parts = []
        self.collect(source, frozenset(), parts)
        body = "".join(parts).rstrip("\n").replace("\n", "\\n")
        self.emit("code" + ("[" + language + "]" if language else ""), body)

    def list(self, node, depth):
        kind = node.tag
        for item in node.children:
            if not isinstance(item, Node) or item.tag != "li":
                continue
            boxes = [c for c in item.children if isinstance(c, Node) and c.tag == "input"]
            if not boxes:
                paragraphs = [c for c in item.children if isinstance(c, Node) and c.tag == "p"]
                if paragraphs:
                    boxes = [c for c in paragraphs[0].children
                             if isinstance(c, Node) and c.tag == "input"]
            box = ""
            if boxes and boxes[0].attr("type") == "checkbox":
                box = " [x]" if "checked" in boxes[0].attrs else " [ ]"
            self.emit("%s%d%s" % (kind, depth, box), self.text(item, NESTED_BLOCKS))
            for child in item.children:
                if isinstance(child, Node) and child.tag in NESTED_BLOCKS:
                    self.block(child, depth)

    def table(self, node):
        self.emit("table", "")
        for row in iter_tag(node, "tr"):
            cells = [("th " if c.tag == "th" else "") + self.text(c)
                     for c in row.children if isinstance(c, Node) and c.tag in ("th", "td")]
            self.emit("row", " ‖ ".join(cells))

    def footnotes(self, node):
        for item in iter_tag(node, "li"):
            self.emit("note", self.text(item))


def iter_tag(node, tag):
    for child in node.children:
        if isinstance(child, Node):
            if child.tag == tag:
                yield child
            else:
                yield from iter_tag(child, tag)


def structure(html_text):
    reducer = Reducer()
    reducer.walk(parse_html(html_text))
    return reducer.tokens

# ---------------------------------------------------------------------------
# Putting each difference in a class, from the tokens and the source lines

FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
ITEM = re.compile(r"^( *)([-*+]|\d{1,9}[.)])( +|$)(.*)$")
BLOCK_START = re.compile(r"^ {0,3}(#|>|[-*_] *[-*_] *[-*_]|`{3,}|~{3,}|\||<)")
FRONT_MATTER = re.compile(r"\A---\n.*?\n(---|\.\.\.)\n", re.S)


def letters(text):
    return re.sub(r"[\W_]+", "", text)


def token_text(token):
    return token.split(": ", 1)[1] if ": " in token else ""


def token_kind(token):
    return token.split(": ", 1)[0]


class Source:
    """The Markdown lines, for finding where a token came from."""

    def __init__(self, text):
        self.lines = text.splitlines()
        self.front_matter = FRONT_MATTER.match(text + "\n") is not None

    def is_paragraph_line(self, number):
        if number < 0:
            return False
        line = self.lines[number]
        return line.strip() != "" and not ITEM.match(line) and not BLOCK_START.match(line)

    def fence_of(self, code):
        """The fence line that opens a code block with this text."""
        first = [l.strip() for l in code.split("\\n") if l.strip()][:3]
        for number, line in enumerate(self.lines):
            if FENCE.match(line):
                following = [l.strip() for l in self.lines[number + 1:number + 8] if l.strip()]
                if following[:len(first)] == first:
                    return number
        return None

    def after_html(self, number):
        """Whether the line follows raw HTML that a blank line may end."""
        previous = [l for l in self.lines[max(0, number - 3):number] if l.strip()]
        return bool(previous) and previous[-1].lstrip().startswith("<")

    def in_html_line(self, text):
        words = letters(text)[:16]
        return any(words in letters(l) for l in self.lines if l.lstrip().startswith("<"))

    def item_line(self, text):
        """The line of the list item whose text begins as text does."""
        words = letters(text)[:12]
        for number, line in enumerate(self.lines):
            match = ITEM.match(line)
            if match and words and letters(match.group(4)).startswith(words):
                return number
        return None


def classify_fence(source, code):
    number = source.fence_of(code)
    if number is None:
        return None
    indent, _, info = FENCE.match(source.lines[number]).groups()
    if source.after_html(number):
        return "raw HTML blocks"
    if indent:
        return "fence in list item"
    if source.is_paragraph_line(number - 1):
        return "fence after paragraph"
    if len(info.split()) > 1 or "{" in info:
        return "fence info string"
    return None


def classify_list(source, items):
    for token in items:
        number = source.item_line(token_text(token))
        if number is None:
            continue
        indent = len(ITEM.match(source.lines[number]).group(1))
        if source.is_paragraph_line(number - 1):
            return "list after paragraph"
        if 0 < indent and indent % 4:
            return "2-space nesting"
    return None


def is_item(token):
    return re.match(r"[uo]l\d", token) is not None


def item_depth(token):
    return int(re.match(r"[uo]l(\d+)", token).group(1))


def without_emphasis(text):
    return re.sub(r"[_*]", "", text)


def without_break_backslashes(text):
    return re.sub(r"\\( |$)", r"\1", text)


def expand_tabs(text):
    return "\\n".join(line.expandtabs(4) for line in text.split("\\n"))


def pairs_equal_after(ours, theirs, reduce):
    """Whether the two stretches are the same tokens once reduce is applied."""
    return bool(ours) and len(ours) == len(theirs) and all(
        token_kind(a) == token_kind(b) and reduce(token_text(a)) == reduce(token_text(b))
        for a, b in zip(ours, theirs))


class Difference:
    """One differing stretch and what is around it, for the rules below."""

    def __init__(self, source, before, ours, theirs, all_theirs):
        self.source, self.before, self.ours, self.theirs = source, before, ours, theirs
        self.all_theirs = all_theirs

    def codes(self):
        return [t for t in self.theirs + self.ours if t.startswith("code")]

    def fence_class(self):
        codes = self.codes()
        return classify_fence(self.source, token_text(codes[0])) if codes else None

    def list_class(self):
        """Items of the reference that are not items here: a list not begun."""
        theirs = [t for t in self.theirs if is_item(t)]
        if len(theirs) <= len([t for t in self.ours if is_item(t)]):
            return None
        return classify_list(self.source, theirs)

    def nested_other_depth(self):
        """The same items at other depths: nesting that counts indentation
        in steps of four, where the author indented by two."""
        ours, theirs = self.ours, self.theirs
        if not all(map(is_item, ours + theirs)) or (
                [item_depth(t) for t in ours] == [item_depth(t) for t in theirs]):
            return False
        if ours and [token_text(t) for t in ours] == [token_text(t) for t in theirs]:
            return True
        lines = [self.source.item_line(token_text(t)) for t in ours + theirs]
        return any(n is not None and len(ITEM.match(self.source.lines[n]).group(1)) % 4
                   for n in lines)

    def item_split(self):
        """An item's later paragraphs, indented less than four, left it."""
        items = [token_text(t) for t in self.all_theirs if is_item(t)]
        texts = [token_text(t) for t in self.ours if t.startswith("p: ")]
        if texts and all(any(x in i for i in items) for x in texts):
            return True
        return (len(self.ours) == len(self.theirs) == 1 and is_item(self.ours[0])
                and token_kind(self.ours[0]) == token_kind(self.theirs[0])
                and token_text(self.theirs[0]).startswith(token_text(self.ours[0])))

    def short_separator(self):
        for token in self.ours:
            for column in re.findall(r"\|\s*(:?-+:?)\s*(?=\|)", token_text(token)):
                if len(column) < 3:
                    return True
        return False

    def table_after_paragraph(self):
        return any(t == "table" for t in self.theirs) and any(
            t.startswith("p: ") and "|" in t for t in self.ours)

    def escaped_pipe(self):
        return any(t.startswith("row: ") and "|" in t for t in self.theirs)

    def html_text(self):
        """Text of raw HTML blocks read as paragraphs, or Markdown inside
        them left as text."""
        if any(t.startswith("row: ") and "```" in t for t in self.ours):
            return True
        texts = [token_text(t) for t in self.ours if t.startswith("p: ")]
        return (bool(texts) and len(texts) == len(self.ours)
                and all(self.source.in_html_line(t) for t in texts))


# The classes, in the order they are tried; the first that holds names the
# difference.  Those of the dialect's known gaps come first, then the rest.
RULES = [
    ("nested link", lambda d: any(t.startswith("link inside a link") for t in d.ours)),
    ("front matter", lambda d: d.source.front_matter and all(t == "rule" for t in d.before)),
    ("task list", lambda d: any("[x]" in token_kind(t) or "[ ]" in token_kind(t)
                                for t in d.theirs)),
    ("footnote", lambda d: any(t.startswith("note") or FOOTNOTE_REF in t for t in d.theirs)
     or any("[^" in t for t in d.ours)),
    ("tabs in code", lambda d: pairs_equal_after(d.ours, d.theirs, expand_tabs)
     and d.ours[0].startswith("code")),
    (None, Difference.fence_class),
    ("quote after paragraph", lambda d: "quote" in d.theirs
     and any(" > " in t or t.startswith("p: >") for t in d.ours)),
    ("intra-word emphasis", lambda d: pairs_equal_after(d.ours, d.theirs, without_emphasis)),
    ("2-space nesting", Difference.nested_other_depth),
    (None, Difference.list_class),
    ("item paragraph indent", Difference.item_split),
    ("quotes across a blank line", lambda d: d.theirs == ["end quote", "quote"] and not d.ours),
    ("backslash line break", lambda d: pairs_equal_after(
        d.ours, d.theirs, lambda t: expand_tabs(without_break_backslashes(t)))),
    ("short table separator", Difference.short_separator),
    ("table after paragraph", Difference.table_after_paragraph),
    ("escaped pipe in a cell", Difference.escaped_pipe),
    ("raw HTML blocks", Difference.html_text),
]


def classify(difference):
    for name, rule in RULES:
        found = rule(difference)
        if found:
            return name or found
    return "other"


def differences(source, ours, theirs):
    """(class, our tokens, reference tokens) for each differing stretch."""
    found = []
    matcher = difflib.SequenceMatcher(None, ours, theirs, autojunk=False)
    for op, a1, a2, b1, b2 in matcher.get_opcodes():
        if op != "equal":
            difference = Difference(source, ours[:a1], ours[a1:a2], theirs[b1:b2], theirs)
            found.append((classify(difference), ours[a1:a2], theirs[b1:b2]))
    return found

# ---------------------------------------------------------------------------
# Running both renderers and reporting

def render(command, path):
    run = subprocess.run(command + [path], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], run.stderr.decode(errors="replace")))
    return run.stdout.decode("utf-8", errors="replace")


def profile(text):
    lines = text.splitlines()
    fences = sum(1 for l in lines if FENCE.match(l)) // 2
    items = sum(1 for l in lines if ITEM.match(l))
    return {
        "bytes": len(text.encode()),
        "fences": fences,
        "items": items,
        "table rows": sum(1 for l in lines if l.lstrip().startswith("|")),
        "tasks": sum(1 for l in lines if re.match(r"^ *[-*+] \[[ xX]\] ", l)),
        "notes": len(re.findall(r"\[\^[^\]\s]+\]", text)),
        "front matter": "yes" if FRONT_MATTER.match(text + "\n") else "",
    }


def shorten(token, width=100):
    return token if len(token) <= width else token[:width - 3] + "..."


def gather(entries, only, cache):
    """(name, path) of each listed document that could be had."""
    documents = []
    for kind, source in entries:
        if only not in source:
            continue
        path, why = fetch(kind, source, cache)
        if path is None:
            print("left out  %s: %s" % (source, why))
        else:
            documents.append((source, path))
    return documents


def print_document(name, found, show):
    classes = sorted({c for c, _, _ in found})
    print("%-9s %s%s" % ("differs" if found else "match", name,
                        "  (%s)" % ", ".join(classes) if found else ""))
    for c, ours, theirs in found[:show]:
        print("    [%s]" % c)
        for token in theirs[:4]:
            print("      reference: " + shorten(token))
        for token in ours[:4]:
            print("      quillet:   " + shorten(token))


def print_profile(rows):
    columns = list(rows[0][1])
    width = max(len(name) for name, _ in rows)
    print("\n%-*s %s" % (width, "document", " ".join("%12s" % c for c in columns)))
    for name, values in rows:
        print("%-*s %s" % (width, name, " ".join("%12s" % values[c] for c in columns)))


def print_classes(per_class):
    print("\n%-26s %11s %9s" % ("class", "differences", "documents"))
    for c in sorted(per_class, key=lambda c: (-len(per_class[c][1]), c)):
        print("%-26s %11d %9d" % (c, per_class[c][0], len(per_class[c][1])))


def main():
    parser = argparse.ArgumentParser(usage="%(prog)s [option ...] [-- QUILLET-OPTION ...]")
    parser.add_argument("--quillet", default=os.path.join(REPO, "build", "quillet"))
    parser.add_argument("--cache", default=os.path.join(REPO, "build-dialect-docs"))
    parser.add_argument("--list", default=os.path.join(HERE, "dialect_documents.list"))
    parser.add_argument("--show", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--aside", default="")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    ours_command = [args.quillet] + (args.options or ["--common"])
    if not os.access(args.quillet, os.X_OK):
        sys.exit("no program %s: build it first, or name it with --quillet" % args.quillet)
    if shutil.which(REFERENCE[0]) is None:
        sys.exit("no %s: apt-get install %s" % (REFERENCE[0], REFERENCE[0]))

    per_class = {}
    aside = {c.strip() for c in args.aside.split(",") if c.strip()}
    matching = matching_aside = 0
    rows = []
    documents = gather(read_list(args.list), args.only, args.cache)
    for name, path in documents:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = differences(Source(text), structure(render(ours_command, path)),
                            structure(render(REFERENCE, path)))
        matching += not found
        matching_aside += all(c in aside for c, _, _ in found)
        for c, _, _ in found:
            entry = per_class.setdefault(c, [0, set()])
            entry[0] += 1
            entry[1].add(name)
        print_document(name, found, args.show)
        rows.append((name, profile(text)))

    if args.profile and rows:
        print_profile(rows)
    print_classes(per_class)
    print("\n%d of %d documents match (%s against %s)" % (
        matching, len(documents), " ".join([os.path.basename(ours_command[0])] + ours_command[1:]),
        " ".join(REFERENCE)))
    if aside:
        print("%d of %d documents match with these classes aside: %s" % (
            matching_aside, len(documents), ", ".join(sorted(aside))))


if __name__ == "__main__":
    main()
