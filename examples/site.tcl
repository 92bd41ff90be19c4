# A minimal static-site generator: converts every .md file of a folder into
# an HTML page with a shared header and footer.
#
#   tclsh site.tcl SOURCE-FOLDER OUTPUT-FOLDER
#
# SOURCE-FOLDER may hold header.html and footer.html; "@TITLE@" in the
# header is replaced by the page's first line.
package require quillet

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

proc build_site {source output} {
    set header [piece $source header.html "<!DOCTYPE html>\n<html><head><title>@TITLE@</title></head><body>\n"]
    set footer [piece $source footer.html "</body></html>\n"]
    file mkdir $output
    set pages {}
    foreach file [lsort [glob -nocomplain -directory $source *.md]] {
        set text [read_file $file]
        set title [string trimleft [lindex [split $text \n] 0] "# "]
        set body [quillet markdown -tables -fencedcode -smartypants $text]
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
