# A minimal static-site generator: converts every .md file of a folder into
# an HTML page with a shared header and footer.  Links to the folder's .md
# files become links to their pages, and the keywords of Tcl code blocks
# are highlighted.
#
#   tclsh site.tcl SOURCE-FOLDER OUTPUT-FOLDER
#
# SOURCE-FOLDER may hold header.html and footer.html; "@TITLE@" in the
# header is replaced by the page's first line.
package require quillet::html

proc read_file {path} {
    set channel [open $path r]
    fconfigure $channel -encoding utf-8
    set text [read $channel]
    close $channel
    return $text
}

proc write_file {path text} {
    set channel [open $path w]
    fconfigure $channel -encoding utf-8
    puts -nonewline $channel $text
    close $channel
}

proc piece {folder name default} {
    set path [file join $folder $name]
    if {[file exists $path]} {
        return [read_file $path]
    }
    return $default
}

# A relative link to a .md file, perhaps with a fragment or query, points
# at the page made from it; addresses with a scheme are left alone.
proc page_link {url} {
    if {![regexp {^[A-Za-z][A-Za-z0-9+.-]*:} $url]} {
        regsub {\.md([?#]|$)} $url {.html\1} url
    }
    return $url
}

set tcl_keywords {
    after append break catch continue dict else elseif error expr for foreach
    global if incr lappend lindex list namespace proc puts return set string
    switch upvar variable while
}

# Code blocks as pre elements, with the keywords of Tcl ones marked.  The
# result is written as it is, so the code is escaped here.
proc highlight {lang code} {
    set html [string map {& &amp; < &lt; > &gt;} $code]
    if {$lang ne "tcl"} {
        return "<pre><code>$html</code></pre>"
    }
    regsub -all "\\m([join $::tcl_keywords |])\\M" $html {<span class="kw">\1</span>} html
    return "<pre><code class=\"tcl\">$html</code></pre>"
}

proc build_site {source output} {
    set header [piece $source header.html "<!DOCTYPE html>\n<html><head><title>@TITLE@</title></head><body>\n"]
    set footer [piece $source footer.html "</body></html>\n"]
    file mkdir $output
    set pages {}
    foreach file [lsort [glob -nocomplain -directory $source *.md]] {
        set text [read_file $file]
        set title [string trimleft [lindex [split $text \n] 0] "# "]
        set body [quillet::html -tables -fencedcode -smartypants \
            -linkcommand page_link -codecommand highlight -- $text]
        set page [file join $output [file rootname [file tail $file]].html]
        write_file $page "[string map [list @TITLE@ $title] $header]$body$footer"
        lappend pages $page
    }
    return $pages
}

if {[info exists argv0] && [file normalize $argv0] eq [file normalize [info script]]} {
    if {[llength $argv] != 2} {
        puts stderr "usage: tclsh site.tcl SOURCE-FOLDER OUTPUT-FOLDER"
        exit 2
    }
    foreach page [build_site {*}$argv] {
        puts $page
    }
}
