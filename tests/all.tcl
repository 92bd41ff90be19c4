# Runs the tcltest files of this folder against the library of a build
# folder (QUILLET_LIBRARY_DIR, else ../build).  Exits non-zero when any test
# fails or any file stops with an error before its end, after a closing
# "N passed, N failed" line.
package require tcltest 2.2
namespace import ::tcltest::*

set here [file dirname [file normalize [info script]]]
if {[info exists env(QUILLET_LIBRARY_DIR)]} {
    set libdir $env(QUILLET_LIBRARY_DIR)
} else {
    set libdir [file join [file dirname $here] build]
}
set ::auto_path [linsert $::auto_path 0 [file normalize $libdir]]

configure -testdir $here -singleproc 1 {*}$argv

set passed 0
set failed 0
set cleanups 0
# tcltest keeps running totals; the last call, made by runAllTests, holds
# them all.  Every file ends by calling cleanupTests, so a file that stopped
# with an error is one call short.
proc ::tcltest::cleanupTestsHook {} {
    set ::passed $::tcltest::numTests(Passed)
    set ::failed $::tcltest::numTests(Failed)
    incr ::cleanups
}

set files [llength [::tcltest::GetMatchingFiles]]
runAllTests
set stopped [expr {$files + 1 - $cleanups}]
puts "$passed passed, $failed failed[expr {$stopped ? ", $stopped files stopped with an error" : ""}]"
exit [expr {$failed > 0 || $passed == 0 || $stopped}]
