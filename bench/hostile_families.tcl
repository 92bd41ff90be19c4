# The hostile families shared by bench/hostile, bench/bound and the fuzz
# seeds: texts built to make a Markdown parser slow (deep nesting, long
# delimiter runs, openers that never close), the extension sets they are
# measured under, and the command that converts each.  Sourced; defines
# families, extension_sets, link_families and the procs below.

set hostile_repository [file dirname [file dirname [file normalize [info script]]]]

# Family, n, what one unit of n is, and the text for a count of units.
set families {
    brackets        1000 {"[" (unclosed)}
        {count {string repeat {[} $count}}
    balanced-brackets 1000 {"[" ... "a" ... "]"}
        {count {string cat [string repeat {[} $count] a [string repeat {]} $count]}}
    quote-levels    1000 {"> " on one line}
        {count {string cat [string repeat {> } $count] "a\n"}}
    list-markers    1000 {"- " on one line}
        {count {string cat [string repeat {- } $count] "a\n"}}
    list-indent     10 {list level, one line each}
        {count {
            set text {}
            for {set i 0} {$i < $count} {incr i} {
                append text [string repeat " " [expr {2 * $i}]] "- a\n"
            }
            return $text
        }}
    list-indent-deep 10 {list level, one line each, 4 more spaces}
        {count {
            set text {}
            for {set i 0} {$i < $count} {incr i} {
                append text [string repeat " " [expr {4 * $i}]] "- a\n"
            }
            return $text
        }}
    quote-text-deep 10000 {"word " in a paragraph under 999 quote levels}
        {count {string cat [string repeat {> } 999] [string repeat {word } $count] "\n"}}
    list-text-deep  10000 {"word " in the item at the 333rd list level}
        {count {
            set text {}
            for {set i 0} {$i < 332} {incr i} {
                append text [string repeat " " [expr {4 * $i}]] "- a\n"
            }
            return [string cat $text [string repeat " " 1328] "- " [string repeat {word } $count] "\n"]
        }}
    stars           10000 {"*" after "a " (not a rule)}
        {count {string cat "a " [string repeat * $count]}}
    underscores     10000 {"_" after "a " (not a rule)}
        {count {string cat "a " [string repeat _ $count]}}
    backquotes      10000 {byte of runs "`", "``", "```", ..., each then " a "}
        {count {
            set text {}
            set length 0
            for {set run 1} {$length < $count} {incr run} {
                append text [string repeat ` $run] " a "
                incr length [expr {$run + 3}]
            }
            return $text
        }}
    backquotes-shrinking 10000 {byte of runs ..., "```", "``", "`", each then " a "}
        {count {
            set runs {}
            set length 0
            for {set run 1} {$length < $count} {incr run} {
                lappend runs $run
                incr length [expr {$run + 3}]
            }
            set text {}
            foreach run [lreverse $runs] {
                append text [string repeat ` $run] " a "
            }
            return $text
        }}
    open-angles     10000 {"<a " (no ">")}
        {count {string repeat {<a } $count}}
    ampersands      10000 {"&a" (no ";")}
        {count {string repeat {&a} $count}}
    emphasis-openers 1000 {"*a **b _c __d ~~e " (none closed)}
        {count {string repeat {*a **b _c __d ~~e } $count}}
    link-openers    10000 {"[a](b " (no ")")}
        {count {string repeat {[a](b } $count}}
    long-line       20000 {"word " on one line}
        {count {string repeat {word } $count}}
    email-glue      10000 {"a@b" glued to the next}
        {count {string repeat a@b $count}}
    www-glue        10000 {"www.-" glued to the next}
        {count {string repeat www.- $count}}
    url-angle-glue  10000 {"http://a.bc<" glued to the next}
        {count {string repeat {http://a.bc<} $count}}
    superscript-groups 10000 {"^(" (no ")")}
        {count {string repeat {^(} $count}}
    emphasis-brackets 10000 {"*a [x] " (no closing "*")}
        {count {string repeat {*a [x] } $count}}
    html-block-openers 10000 {"<div>" line, blank line (no "</div>")}
        {count {string repeat "<div>\n\n" $count}}
    reference-chains 10000 {definition "[rN]: /N" and a use "[rN]"}
        {count {
            set text {}
            for {set i 0} {$i < $count} {incr i} {
                append text "\[r$i\]: /$i\n"
            }
            for {set i 0} {$i < $count} {incr i} {
                append text "\[r$i\] "
            }
            return $text
        }}
    reference-collisions 10000 {definition whose hash crowds a fixed slot function}
        {count {
            # Each id is "r", a counter, a symbol and three more symbols
            # chosen so that its hash (byte + hash * 65599, in 32 bits)
            # falls, in its low 20 bits, into one of 64 classes that a slot
            # function taking the low bits of hash * 0x9E3779B1 sends to
            # neighbouring slots: an open-addressing table of any size up
            # to 2^20 slots would hold them all in one cluster.  A
            # paragraph then uses the first thousand.
            set mask 0xFFFFF
            set alphabet [split {abcdefghijklmnopqrstuvwxyz0123456789-.,;:!?+=#$%@~/} {}]
            set codes {}
            foreach c $alphabet {
                lappend codes [scan $c %c]
            }
            # The suffix for each residue of the hash that three symbols reach.
            set p2 [expr {65599 * 65599}]
            foreach a $codes ca $alphabet {
                foreach b $codes cb $alphabet {
                    set ab [expr {$a * $p2 + $b * 65599}]
                    foreach c $codes cc $alphabet {
                        set suffix([expr {($ab + $c) & $mask}]) $ca$cb$cc
                    }
                }
            }
            # The inverse of the multiplier modulo 2^20, by Newton's steps.
            set k 0x9E3779B1
            set inverse 1
            for {set i 0} {$i < 5} {incr i} {
                set inverse [expr {($inverse * (2 - $k * $inverse)) & 0xFFFFFFFF}]
            }
            set p3 [expr {$p2 * 65599}]
            # The class residues, and what a symbol after the counter adds.
            set targets {}
            for {set class 0} {$class < 64} {incr class} {
                lappend targets [expr {($class * $inverse) & $mask}]
            }
            set added {}
            foreach c $codes {
                lappend added [expr {($c * $p3) & $mask}]
            }
            set text {}
            set ids {}
            set made 0
            set target 0
            for {set i 0} {$made < $count} {incr i} {
                set h 0
                foreach c [split r$i {}] {
                    set h [expr {([scan $c %c] + $h * 65599) & 0xFFFFFFFF}]
                }
                set shifted [expr {($h * 65599 * $p3) & $mask}]
                foreach add $added symbol $alphabet {
                    set need [expr {($target - $shifted - $add) & $mask}]
                    if {[info exists suffix($need)] && $made < $count} {
                        incr made
                        set id r$i$symbol$suffix($need)
                        if {$made <= 1000} {
                            lappend ids $id
                        }
                        append text "\[$id\]: /$made\n"
                        set target [lindex $targets [expr {$made % 64}]]
                    }
                }
            }
            append text \n
            foreach id $ids {
                append text "\[$id\] "
            }
            return $text
        }}
    table-short-rows 1000 {column of the header, and a row "|"}
        {count {string cat [string repeat {a|} $count] \n [string repeat {---|} $count] \n [string repeat "|\n" $count]}}
    tables-wide     10 {table of 1000 columns and 1000 rows "|", then a blank line}
        {count {
            set table [string cat [string repeat {a|} 1000] \n [string repeat {---|} 1000] \n [string repeat "|\n" 1000]]
            string repeat "$table\n" $count
        }}
    reference-long-address 10 {paragraph of 1700 uses "[a] " of a 10 KB address}
        {count {
            string cat "\[a\]: http://x/[string repeat a 10000]\n\n" [string repeat "[string repeat {[a] } 1700]\n\n" $count]
        }}
    reference-long-address-quote 10 {quoted paragraph of 1700 uses "[a] " of a 10 KB address}
        {count {
            string cat "\[a\]: http://x/[string repeat a 10000]\n\n" [string repeat "> [string repeat {[a] } 1700]\n>\n" $count]
        }}
    reference-long-address-list 10 {list item of 1700 uses "[a] " of a 10 KB address}
        {count {
            string cat "\[a\]: http://x/[string repeat a 10000]\n\n" [string repeat "- [string repeat {[a] } 1700]\n\n" $count]
        }}
    reference-escaped-address 10 {paragraph of 1700 uses "[a]," of a 2 KB address of "&", each written "&amp;"}
        {count {
            string cat "\[a\]: http://x/[string repeat & 2000]\n\n" [string repeat "[string repeat {[a],} 1700]\n\n" $count]
        }}
    link-openers-command 1000 {"[a](b ", one ")" at the end, with a link command}
        {count {string cat [string repeat {[a](b } $count] ")"}}
    image-openers-command 1000 {"![a](b ", one ")" at the end, with an image command}
        {count {string cat [string repeat {![a](b } $count] ")"}}
    links-one-close 1000 {"[a](b " whose "(" the one ")" at the end closes, an unsafe address}
        {count {string cat [string repeat {[a](b } $count] "javascript:x)"}}
    images-one-close 1000 {"![a](b " whose "(" the one ")" at the end closes, an unsafe address}
        {count {string cat [string repeat {![a](b } $count] "javascript:x)"}}
    reference-unsafe-address 10 {paragraph of 1700 uses "[a]," of a 10 KB address with ":" at its end}
        {count {
            string cat "\[a\]: [string repeat a 10000]:x\n\n" [string repeat "[string repeat {[a],} 1700]\n\n" $count]
        }}
    refused-links-16 1000 {links nested 16 deep, unsafe addresses}
        {count {
            set nest [string cat [string repeat {[} 16] a [string repeat {](javascript:x)} 16]]
            string repeat "$nest " $count
        }}
    refused-links-1000 1000 {links nested 16 deep, unsafe addresses}
        {count {
            set nest [string cat [string repeat {[} 16] a [string repeat {](javascript:x)} 16]]
            string repeat "$nest " $count
        }}
    refused-links-command 1000 {links nested 16 deep, unsafe addresses}
        {count {
            set nest [string cat [string repeat {[} 16] a [string repeat {](javascript:x)} 16]]
            string repeat "$nest " $count
        }}
}

# An opener, an unclosed "[" or "![", then the same delimiter, for every
# delimiter kind: each closer search passes the bracket to the span's end
# before it takes the delimiter seen inside.  The "-word" forms have a
# letter after the delimiter, a candidate the intra-word rule rejects.
foreach {name delimiter} {
    star * underscore _ double-star ** double-underscore __ triple-star *** triple-underscore ___ strike ~~
} {
    foreach {form bracket} {bracket {[} image {![}} {
        set unit "${delimiter}a ${bracket}b${delimiter}"
        lappend families $name-$form 10000 "\"$unit\"" [list count "string repeat [list $unit] \$count"]
    }
}
foreach {name unit} {star-bracket-word {*a [b} underscore-image-word {_a ![b}} {
    lappend families $name 10000 "\"$unit\"" [list count "string repeat [list $unit] \$count"]
}

# Raw HTML blocks whose end search finds nothing that closes a block, for
# every block-end search (closing tag, comment, rule), at the top, in a
# quote and in a list item; and as the lax paragraph's interrupt test,
# where every line of a paragraph asks whether it starts a block.
foreach {name line} {comment-open {<!-- >} comment-bare <!-- rule-open <hr} {
    foreach {suffix where unit} [list \
        {} {} "$line\n\n" \
        -quote { quoted} "> $line\n>\n" \
        -item { in an item "- a"} "- a\n\n  $line\n\n"] {
        lappend families html-$name$suffix 10000 "[list $line] line, blank line$where" \
            [list count "string repeat [list $unit] \$count"]
    }
}
foreach {name opener} {div <div> comment <!-- rule <hr} {
    foreach {suffix where unit} [list {} {} "a\n$opener\n" -quote { quoted} "> a\n> $opener\n"] {
        lappend families lax-$name-lines$suffix 10000 "\"a\" line, [list $opener] line$where" \
            [list count "string repeat [list $unit] \$count"]
    }
}

# Lines under containers: every line under 15 quotes, lazy lines under 15
# quotes or 5 list levels, and lines under 1000 quotes.
lappend families {*}{
    quote-lines-15  10000 {line "> " * 15 "a"}
        {count {string repeat "[string repeat {> } 15]a\n" $count}}
    quote-lazy-15   10000 {lazy line "a" under 15 quotes}
        {count {string cat [string repeat {> } 15] "a\n" [string repeat "a\n" $count]}}
    list-lazy-5     10000 {lazy line "a" under 5 list levels}
        {count {
            set text {}
            for {set i 0} {$i < 5} {incr i} {
                append text [string repeat " " [expr {4 * $i}]] "- a\n"
            }
            string cat $text [string repeat "a\n" $count]
        }}
    quote-lines-1000 1000 {line "> " * 1000 "a"}
        {count {string repeat "[string repeat {> } 1000]a\n" $count}}
}

# Buffers grown a little at a time, and the emphasis and code-span shapes
# whose tables hold the most per byte.
lappend families {*}{
    closing-tag-glue 10000 {"</a " (no ">")}
        {count {string repeat {</a } $count}}
    star-backquote  10000 {"*`*`"}
        {count {string repeat {*`*`} $count}}
    star-word-backquote 10000 {"*a `*` "}
        {count {string repeat {*a `*` } $count}}
}

# Headers given slug ids with a contents list: all alike, and numbered
# ones whose slugs the repeats of "a" must step past.
lappend families {*}{
    header-repeats  1000 {header "# a", all alike, with slug ids}
        {count {string repeat "# a\n" $count}}
    header-numbers  1000 {headers "# a-1" to "# a-n", then n of "# a", with slug ids}
        {count {
            set text {}
            for {set i 1} {$i <= $count} {incr i} {
                append text "# a-$i\n"
            }
            string cat $text [string repeat "# a\n" $count]
        }}
}

# The triggers of the common dialect's extensions, converted with
# [quillet::html -common]: task boxes, front matter that never ends, a
# fence's long info string, blocks begun right under a paragraph line on
# every line, links inside link texts, footnotes ("[^" floods, many
# references, notes referring to notes, long labels, long bodies), lists
# nested by two spaces, fences in list items never closed, a backslash at
# the end of every line, and HTML blocks ended by blank lines.
lappend families {*}{
    task-boxes      1000 {item "- [ ] a"}
        {count {string repeat "- \[ \] a\n" $count}}
    task-boxes-loose 1000 {item "- [x] a" then a blank line}
        {count {string repeat "- \[x\] a\n\n" $count}}
    front-matter-open 1000 {line "a: b" after an opening "---", never closed}
        {count {string cat "---\n" [string repeat "a: b\n" $count]}}
    fence-info-long 10000 {byte of one fence's info string}
        {count {string cat "```a " [string repeat "b" $count] "\nc\n```\n"}}
    fence-info-lines 1000 {opening fence line "```a b=`c`" under "d" (inline code, no fence)}
        {count {string repeat "d\n```a b=`c`\n" $count}}
    lax-starts      1000 {"a" then a quote, an item and an ordered item, each under a paragraph line}
        {count {string repeat "a\n> b\na\n- b\na\n1. b\na\n2. b\n" $count}}
    lax-fences      1000 {"a" then an opening fence line, never closed}
        {count {string repeat "a\n```a b\n" $count}}
    link-text-links 1000 {"[a [b](c) <http://d.ef> www.g.hi](u) "}
        {count {string repeat {[a [b](c) <http://d.ef> www.g.hi](u) } $count}}
    link-text-nested 1000 {"[" ... "a" ... "](u)", links in link texts}
        {count {string cat [string repeat {[} $count] a [string repeat {](u)} $count]}}
    footnote-openers 10000 {"[^" (unclosed) after a note's definition}
        {count {string cat "\[^a\]: n\n\n" [string repeat {[^} $count]}}
    footnote-refs   10000 {reference "x[^a] " to one note}
        {count {string cat "\[^a\]: n\n\n" [string repeat {x[^a] } $count]}}
    footnote-notes  1000 {note whose text refers to the next note}
        {count {
            set text "x\[^1\]\n\n"
            for {set i 1} {$i <= $count} {incr i} {
                append text "\[^$i\]: \[^[expr {$i + 1}]\] \[^1\]\n"
            }
            return $text
        }}
    footnote-label-long 10000 {byte of a label that never closes, after a note's definition}
        {count {string cat "\[^a\]: n\n\nx\[^" [string repeat a $count] "\n"}}
    footnote-indented 1000 {indented line of one note's body}
        {count {string cat "x\[^a\]\n\n\[^a\]: n\n" [string repeat "    - \[^a\] b\n\n" $count]}}
    backslash-breaks 1000 {line "a" ending in a backslash, in one paragraph}
        {count {string repeat "a\\\n" $count}}
    html-blank-ends 1000 {"<details>", a blank line and "**a**" (HTML blocks ended by blank lines)}
        {count {string repeat "<details>\n\n**a**\n" $count}}
    html-blank-open 1000 {line "<div>" or "text" in one HTML block that no blank line ends}
        {count {string cat "<div>\n" [string repeat "<div>\ntext\n" $count]}}
    list-indent-two 10 {list level by two spaces, one line each}
        {count {
            set text {}
            for {set i 0} {$i < $count} {incr i} {
                append text [string repeat " " [expr {2 * $i}]] "- a\n"
            }
            return $text
        }}
    list-two-wide   1000 {item "- a" with an item nested two spaces under it}
        {count {string repeat "- a\n  - b\n" $count}}
    item-fences-open 1000 {item "- a" with a fence under it, never closed}
        {count {string repeat "- a\n  ```\n" $count}}
    item-fence-lines 1000 {marker-like and blank lines in one item's fence, never closed}
        {count {string cat "- a\n  ```\n" [string repeat "  - b\n\n" $count]}}
    item-fences-deep 1000 {item with a fence, never closed, at the fifth level by two spaces}
        {count {
            set text {}
            for {set i 0} {$i < 4} {incr i} {
                append text [string repeat " " [expr {2 * $i}]] "- a\n"
            }
            string cat $text [string repeat "        - b\n          ```\n          c\n" $count]
        }}
}

# The real-world corpus (../shared/bench/corpus.md beside the repository,
# or $QUILLET_CORPUS) repeated to the size, as a yardstick.
lappend families {*}{
    corpus          100000 {byte of the real-world corpus}
        {count {
            set name [expr {[info exists ::env(QUILLET_CORPUS)] ? $::env(QUILLET_CORPUS)
                : [file join [file dirname $::hostile_repository] shared bench corpus.md]}]
            set f [open $name rb]
            set corpus [read $f]
            close $f
            set text [string repeat $corpus [expr {$count / [string length $corpus] + 1}]]
            return [string range $text 0 [expr {[string last "\n" $text $count] }]]
        }}
}

# Families converted by [quillet::html]: the links refused by the safe-link
# mode, at the nesting limit of [quillet markdown] and at the highest one
# [quillet::html] allows, and with a link command, which the parser must
# call before it can know that a link is refused; the deep nesting at
# that highest limit; and headers given slug ids with a contents list.
set commands {
    refused-links-16      {quillet::html -safelinks -maxnesting 16}
    refused-links-1000    {quillet::html -safelinks -maxnesting 1000}
    refused-links-command {quillet::html -safelinks -maxnesting 16 -linkcommand {string cat}}
    link-openers-command  {quillet::html -safelinks -linkcommand {string cat}}
    image-openers-command {quillet::html -safelinks -imagecommand {string cat}}
    quote-lines-1000      {quillet::html -maxnesting 1000}
    list-indent-deep      {quillet::html -maxnesting 1000}
    quote-text-deep       {quillet::html -maxnesting 1000}
    list-text-deep        {quillet::html -maxnesting 1000}
    header-repeats        {quillet::html -ids slug -toc contents}
    header-numbers        {quillet::html -ids slug -toc contents}
    task-boxes            {quillet::html -common}
    task-boxes-loose      {quillet::html -common}
    front-matter-open     {quillet::html -common}
    fence-info-long       {quillet::html -common}
    fence-info-lines      {quillet::html -common}
    lax-starts            {quillet::html -common}
    lax-fences            {quillet::html -common}
    link-text-links       {quillet::html -common}
    link-text-nested      {quillet::html -common}
    footnote-openers      {quillet::html -common}
    footnote-refs         {quillet::html -common}
    footnote-notes        {quillet::html -common}
    footnote-label-long   {quillet::html -common}
    footnote-indented     {quillet::html -common}
    backslash-breaks      {quillet::html -common}
    html-blank-ends       {quillet::html -common}
    html-blank-open       {quillet::html -common}
    list-indent-two       {quillet::html -common -maxnesting 1000}
    list-two-wide         {quillet::html -common}
    item-fences-open      {quillet::html -common}
    item-fence-lines      {quillet::html -common}
    item-fences-deep      {quillet::html -common}
}

# The extension sets every family is measured under: none, the four common
# ones, and every extension, intra-word emphasis switched off included.
set extension_sets {
    none   {}
    common {-tables -fencedcode -autolink -strikethrough}
    every  {-nointraemphasis -tables -fencedcode -autolink -strikethrough -laxhtmlblocks -spaceheaders -superscript}
}

# Families that hold links, which are also measured under [quillet::html
# -safe] with every extension: the set "safe".
set link_families {
    brackets balanced-brackets link-openers email-glue www-glue url-angle-glue emphasis-brackets
    reference-chains reference-collisions reference-long-address reference-long-address-quote
    reference-long-address-list reference-escaped-address refused-links-16 refused-links-1000 refused-links-command
    links-one-close images-one-close reference-unsafe-address link-openers-command image-openers-command
    link-text-links link-text-nested
}
foreach {name n unit body} $families {
    if {[string match *-bracket* $name] || [string match *-image* $name]} {
        lappend link_families $name
    }
}

# Families whose HTML grows far faster than their text: a peer writes all
# of it (gigabytes at 10 MB), so bench/bound measures them for quillet
# alone, which stops at its output limit.
set quillet_only_families {
    table-short-rows tables-wide reference-long-address reference-long-address-quote
    reference-long-address-list reference-escaped-address
}

# The sets a family is measured under.
proc family_sets {family} {
    set sets [dict keys $::extension_sets]
    if {$family in $::link_families} {
        lappend sets safe
    }
    return $sets
}

# The command that converts a family under a set, without the text.
proc family_command {family set} {
    if {$set eq "safe"} {
        set command {quillet::html -safe}
        if {[dict exists $::commands $family]} {
            lappend command {*}[lsearch -all -inline -not [lrange [dict get $::commands $family] 1 end] -safelinks]
        }
        return [list {*}$command {*}[dict get $::extension_sets every]]
    }
    if {[dict exists $::commands $family]} {
        return [list {*}[dict get $::commands $family] {*}[dict get $::extension_sets $set]]
    }
    return [list quillet markdown {*}[dict get $::extension_sets $set]]
}

proc family_n {family} {
    foreach {name n unit body} $::families {
        if {$name eq $family} {
            return $n
        }
    }
    error "no family $family"
}

proc family_text {family count} {
    foreach {name n unit body} $::families {
        if {$name eq $family} {
            return [apply $body $count]
        }
    }
    error "no family $family"
}

# The count at which a family's text is about wanted bytes long.  Texts
# need not grow linearly with the count, so the count is corrected a few
# times, by the square root of the remaining factor.
proc count_for_bytes {family count wanted} {
    for {set round 0} {$round < 24} {incr round} {
        set length [string length [encoding convertto utf-8 [family_text $family $count]]]
        set next [expr {max(1, int(round($count * sqrt(double($wanted) / max($length, 1)))))}]
        if {$next == $count} {
            break
        }
        set count $next
    }
    return $count
}
