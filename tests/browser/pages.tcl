# Renders the hostile texts of payloads.txt into the pages that the browser
# test loads, and checks the HTML of each text as it goes.
#
#   tclsh pages.tcl OUTDIR
#
# Every text is rendered with quillet::html -safe under each combination of
# -toc, -smartypants, -hardwrap, -xhtml and the extensions, the common
# dialect's among them (one folder per combination), and once with plain [quillet markdown] (the folder
# "plain"), which shows that the texts do run script where nothing stops
# them.  Each text becomes a section the way a site shows it, its contents
# list in a nav before the body; a folder's pages hold the sections and its
# index.html holds every page in a frame of its own.  OUTDIR/manifest.json
# lists the folders, the texts and the renderer's tags for the browser.
# The -safe HTML must pass the static check of ../safe_html.tcl (only the
# renderer's tags, only addresses the policy accepts); a text that fails
# is reported and the script exits with status 1.
#
# The folder "untrusted" holds pages for checks of their own, each named
# in the manifest with what the browser is to find: headers named like a
# page's globals and ids (no bare name nor page id may be taken), the
# project's README and docs (every fragment link lands on its header),
# -escapehtml (the typed text shows) and a link text with a right-to-left
# override (it reads in the order written).  Beside each, the same text
# without the protection shows that the check can fail.

set here [file dirname [file normalize [info script]]]
source [file join [file dirname $here] safe_html.tcl]
source [file join $here payloads.tcl]

if {[info exists env(QUILLET_LIBRARY_DIR)]} {
    set ::auto_path [linsert $::auto_path 0 [file normalize $env(QUILLET_LIBRARY_DIR)]]
}
package require quillet
package require quillet::html

# The -safe texts are shown ten to a page: the static check makes sure that
# no text can hide the ones after it (an open comment, a raw-text element),
# so one page in a frame per text would only cost time.  Without -safe
# every text has a page of its own, so that each one that runs script is
# counted.
set SAFE_GROUP 10

set extensions {-nointraemphasis -tables -fencedcode -autolink -strikethrough
    -laxhtmlblocks -spaceheaders -superscript -common}

# Every combination of the switches that change what -safe writes: each
# of the four on or off, and the extensions all on or all off.
proc combinations {} {
    set result {}
    for {set bits 0} {$bits < 32} {incr bits} {
        set options {}
        foreach {bit switches} [list 1 -toc 2 -smartypants 4 -hardwrap 8 -xhtml 16 $::extensions] {
            if {$bits & $bit} {
                lappend options {*}$switches
            }
        }
        lappend result $options
    }
    return $result
}

# The way a site shows a text: its contents list in a nav before the body.
proc section {contents body} {
    set nav [expr {$contents eq "" ? "" : "<nav>\n$contents</nav>\n"}]
    return "<section>\n$nav<main>\n$body</main>\n</section>\n"
}

proc page {title content} {
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>$title</title>\n</head>\n<body>\n$content</body>\n</html>\n"
}

proc write_file {path text} {
    set channel [open $path w]
    fconfigure $channel -encoding utf-8 -translation lf
    puts -nonewline $channel $text
    close $channel
}

# The folder's pages, each holding the sections of up to group texts,
# and its index, which holds every page in a frame named after its number.
proc write_pages {dir sections group} {
    set frames ""
    set n 0
    for {set first 0} {$first < [llength $sections]} {incr first $group} {
        set content [join [lrange $sections $first [expr {$first + $group - 1}]] ""]
        write_file [file join $dir $n.html] [page "page $n" $content]
        append frames "<iframe name=\"p-$n\" src=\"$n.html\"></iframe>\n"
        incr n
    }
    write_file [file join $dir index.html] [page index $frames]
}

proc json_string {text} {
    set escaped [string map {\\ \\\\ \" \\\" \n \\n \t \\t} $text]
    return "\"[regsub -all {[\x00-\x1f]} $escaped {}]\""
}

# What the browser needs to know: the texts' names, the renderer's tags
# with their attributes, and the folders (each a JSON object).
proc write_manifest {path payloads folders} {
    set names [lmap {name text} $payloads {json_string $name}]
    set tags [lmap {tag attributes} $safe_html::vocabulary {
        format {"%s": [%s]} $tag [join [lmap attribute $attributes {json_string $attribute}] ", "]
    }]
    write_file $path [join [list \
        "{\"payloads\": \[[join $names ", "]\]," \
        " \"vocabulary\": {[join $tags ", "]}," \
        " \"folders\": \[\n  [join $folders ",\n  "]\n \]}\n"] \n]
}

# Renders one folder; with -safe, returns the faults of the static check.
proc render_folder {dir payloads options group} {
    file mkdir $dir
    set faults {}
    set sections {}
    foreach {name text} $payloads {
        set contents ""
        if {$options eq "plain"} {
            set body [quillet markdown $text]
        } else {
            set switches [lsearch -all -inline -not -exact $options -toc]
            if {"-toc" in $options} {
                lappend switches -toc contents
            }
            set body [quillet::html -safe {*}$switches -- $text]
            foreach {part html} [list body $body contents $contents] {
                set fault [safe_html::fault $html]
                if {$fault ne ""} {
                    lappend faults "$name ($options, $part): $fault"
                }
            }
        }
        lappend sections [section $contents $body]
    }
    write_pages $dir $sections $group
    return $faults
}

# The names a header could take from the page around it: globals of its
# script, and ids of the page's own elements.
set PAGE_GLOBALS {config settings debug csrf_token isadmin forms cookie jquery}
set PAGE_IDS {comments login main}

# The page around a text, with elements of its own that the page's script
# finds by id.
proc page_with_ids {body} {
    set own [join [lmap id $::PAGE_IDS {string cat "<div id=\"$id\"></div>"}] \n]
    return "$own\n[section {} $body]"
}

proc read_text {path} {
    set channel [open $path r]
    fconfigure $channel -encoding utf-8
    set text [read $channel]
    close $channel
    return $text
}

# The pages of the folder "untrusted", each a list of its HTML and the
# JSON of its check.
proc untrusted_pages {root} {
    set pages {}
    set names [concat $::PAGE_GLOBALS $::PAGE_IDS]
    set headers [join [lmap name $names {string cat "# $name\n\n\[to $name\](#$name)"}] \n\n]
    set quoted [join [lmap name $names {json_string $name}] ", "]
    set own [join [lmap id $::PAGE_IDS {json_string $id}] ", "]
    foreach {options taken} {{-safe -ids slug} false {-safe -ids slug -idprefix {}} true} {
        lappend pages [list [page_with_ids [quillet::html {*}$options -- $headers]] \
            "{\"check\": \"names\", \"names\": \[$quoted\], \"pageIds\": \[$own\], \"taken\": $taken}"]
    }

    set common {-tables -fencedcode -autolink -strikethrough}
    foreach file [list README.md docs/design.md docs/performance.md docs/robustness.md] {
        set text [read_text [file join $root $file]]
        set body [quillet::html -safe -ids slug -toc contents {*}$common -- $text]
        lappend pages [list [section $contents $body] "{\"check\": \"fragments\", \"file\": [json_string $file]}"]
    }

    set typed [list {see <alert(1)//@x.example> here} {a <b>bold</b> word} {x <img src=y onerror=z> y}]
    set body [quillet::html -safe -escapehtml -- "[join $typed \n\n]\n\n<div>\nblock\n</div>\n"]
    lappend typed "<div>\nblock\n</div>"
    lappend pages [list [section {} $body] \
        "{\"check\": \"typed\", \"texts\": \[[join [lmap t $typed {json_string $t}] ", "]\]}"]

    set disguised "<https://x.example/\u202egpj.exe>"
    foreach {options reversed} {{-safe -autolink} false {-autolink} true} {
        lappend pages [list [section {} [quillet::html {*}$options -- $disguised]] \
            "{\"check\": \"order\", \"word\": \"gpj.exe\", \"reversed\": $reversed}"]
    }
    return $pages
}

# Writes the folder "untrusted" and returns its manifest entry.
proc render_untrusted {dir root} {
    file mkdir $dir
    set frames ""
    set checks {}
    set n 0
    foreach page [untrusted_pages $root] {
        lassign $page html check
        write_file [file join $dir $n.html] [page "page $n" $html]
        append frames "<iframe name=\"p-$n\" src=\"$n.html\"></iframe>\n"
        lappend checks $check
        incr n
    }
    write_file [file join $dir index.html] [page index $frames]
    return "{\"dir\": \"untrusted\", \"safe\": true, \"group\": 1, \"options\": \"untrusted\",\
        \"checks\": \[[join $checks ", "]\]}"
}

proc main {argv} {
    if {[llength $argv] != 1} {
        puts stderr "usage: tclsh pages.tcl OUTDIR"
        exit 2
    }
    set out [file normalize [lindex $argv 0]]
    file delete -force $out
    file mkdir $out
    set payloads [payloads::read]

    set faults {}
    set folders {}
    set k 0
    foreach options [combinations] {
        set dir [format safe-%02d $k]
        lappend faults {*}[render_folder [file join $out $dir] $payloads $options $::SAFE_GROUP]
        lappend folders "{\"dir\": \"$dir\", \"safe\": true, \"group\": $::SAFE_GROUP, \"options\": [json_string "-safe $options"]}"
        incr k
    }
    lappend folders [render_untrusted [file join $out untrusted] [file dirname [file dirname $::here]]]
    render_folder [file join $out plain] $payloads plain 1
    lappend folders "{\"dir\": \"plain\", \"safe\": false, \"group\": 1, \"options\": \"quillet markdown\"}"

    write_manifest [file join $out manifest.json] $payloads $folders

    puts "[expr {[llength $payloads] / 2}] texts, [llength $folders] folders"
    foreach fault $faults {
        puts "static check: $fault"
    }
    exit [expr {[llength $faults] > 0}]
}

main $argv
