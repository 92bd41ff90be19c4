# Reads the hostile texts of payloads.txt: each starts after a line
# "==== name" and runs to the next such line.  Sourced by the browser
# test's page generator and by the fuzz seed builder.

namespace eval payloads {
    variable file [file join [file dirname [file normalize [info script]]] payloads.txt]
}

# The texts as a list of name and text pairs, without their final line feeds.
proc payloads::read {} {
    variable file
    set channel [open $file r]
    fconfigure $channel -encoding utf-8
    set lines [split [::read $channel] \n]
    close $channel
    set texts {}
    set name ""
    foreach line [concat $lines [list "==== "]] {
        if {![string match "==== *" $line]} {
            lappend body $line
            continue
        }
        if {$name ne ""} {
            lappend texts $name [string trimright [join $body \n] \n]
        }
        set name [string range $line 5 end]
        set body {}
    }
    return $texts
}
