# The median of a list of numbers, for the Tcl-level benchmarks.

proc median {values} {
    set values [lsort -real $values]
    set n [llength $values]
    if {$n % 2} {
        return [lindex $values [expr {$n / 2}]]
    }
    return [expr {([lindex $values [expr {$n / 2 - 1}]] + [lindex $values [expr {$n / 2}]]) / 2.0}]
}
