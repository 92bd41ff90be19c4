# The cost of the Tcl command layer and the distance to a pure-Tcl converter,
# measured in one run:
#
#   1. [quillet markdown] on the corpus against the C core (quillet_bench
#      through the C API, same bytes, same configuration): the overhead of
#      the command (copying the text in, the result object out).
#   2. [quillet markdown] against tcllib's Markdown::convert on a slice of
#      the corpus (the whole corpus takes tcllib most of a minute).
#   3. [quillet::html] with -codecommand, -linkcommand and -imagecommand
#      procedures that return their argument, against none: the cost of one
#      call, per element that a command is called for.
#
#   tclsh bench/tcl_level.tcl ?-build DIR? ?-corpus FILE? ?-runs N?
#                             ?-tcllib-bytes N|all? ?-tcllib-runs N?
#
# DIR is a build folder configured with -DQUILLET_BENCH=ON (default
# build-bench beside bench/).  Times are medians of N runs (default 21).

set here [file dirname [file normalize [info script]]]
array set opt [list \
    -build [file join [file dirname $here] build-bench] \
    -corpus [file join [file dirname [file dirname $here]] shared bench corpus.md] \
    -runs 21 \
    -tcllib-bytes 200000 \
    -tcllib-runs 1]
foreach {name value} $argv {
    if {![info exists opt($name)]} {
        puts stderr "usage: tclsh tcl_level.tcl ?-build DIR? ?-corpus FILE? ?-runs N? ?-tcllib-bytes N|all? ?-tcllib-runs N?"
        exit 2
    }
    set opt($name) $value
}

# The switches of each configuration, as quillet_bench names them.
set extensions {-tables -fencedcode -autolink -strikethrough -superscript}
set configs [list \
    none {} \
    all $extensions \
    smartypants [concat $extensions -smartypants]]

proc fail {message} {
    puts stderr "tcl_level: $message"
    exit 1
}

proc read_corpus {path} {
    if {[catch {open $path r} channel]} {
        fail "cannot read $path: $channel"
    }
    fconfigure $channel -translation binary -encoding utf-8
    set text [read $channel]
    close $channel
    return $text
}

source [file join $here median.tcl]

# Median seconds of a script evaluated in the caller, after one untimed run.
proc median_seconds {runs script} {
    uplevel 1 $script
    set times {}
    for {set i 0} {$i < $runs} {incr i} {
        set start [clock microseconds]
        uplevel 1 $script
        lappend times [expr {([clock microseconds] - $start) / 1e6}]
    }
    return [median $times]
}

# The C core's median seconds per configuration, from quillet_bench.
proc c_core_seconds {build corpus runs} {
    set bench [file join $build bench quillet_bench]
    if {![file executable $bench]} {
        fail "no $bench; configure with -DQUILLET_BENCH=ON and build first (bench/run does)"
    }
    if {[catch {exec $bench --tsv --no-peers --runs $runs --corpus $corpus} rows]} {
        fail "quillet_bench failed: $rows"
    }
    set seconds {}
    foreach row [split $rows \n] {
        lassign [split $row \t] kind config engine bytes median
        if {$kind eq "throughput" && $engine eq "quillet"} {
            dict set seconds $config $median
        }
    }
    return $seconds
}

# The longest prefix of text, at most limit bytes, that ends at a blank
# line, so that the slice is whole blocks.
proc corpus_slice {text limit} {
    if {$limit eq "all" || [string length $text] <= $limit} {
        return $text
    }
    set cut [string last "\n\n" [string range $text 0 [expr {$limit - 1}]]]
    if {$cut < 0} {
        return [string range $text 0 [expr {$limit - 1}]]
    }
    return [string range $text 0 [expr {$cut + 1}]]
}

set auto_path [linsert $auto_path 0 $opt(-build)]
if {[catch {package require quillet} message]} {
    fail "cannot load quillet from $opt(-build): $message"
}

set text [read_corpus $opt(-corpus)]
set bytes [string length [encoding convertto utf-8 $text]]
set file_bytes [file size $opt(-corpus)]
puts "corpus: $opt(-corpus), $file_bytes bytes; Tcl [info patchlevel]; medians of $opt(-runs) runs"
if {$bytes != $file_bytes} {
    puts "note: the corpus is not clean UTF-8; the command sees $bytes bytes, the C core $file_bytes"
}

# 1. Command layer against the C core, which is measured before and after
# the command so that a drift of the machine's speed weighs on both sides.
set c_before [c_core_seconds $opt(-build) $opt(-corpus) $opt(-runs)]
set tcl_seconds {}
foreach {config switches} $configs {
    dict set tcl_seconds $config [median_seconds $opt(-runs) {quillet markdown {*}$switches $text}]
}
set c_after [c_core_seconds $opt(-build) $opt(-corpus) $opt(-runs)]
puts "\n\[quillet markdown\] against the C API (quillet_bench, the mean of its medians before and after), whole corpus\n"
puts [format "%-12s %12s %12s %10s %10s" config "C API ms" "Tcl ms" "Tcl MB/s" overhead]
set overhead_all {}
foreach config [dict keys $configs] {
    set tcl [dict get $tcl_seconds $config]
    set c [expr {([dict get $c_before $config] + [dict get $c_after $config]) / 2}]
    set overhead [expr {($tcl - $c) / $c}]
    if {$config eq "all"} {
        set overhead_all $overhead
    }
    puts [format "%-12s %12.2f %12.2f %10.1f %+9.1f%%" $config [expr {$c * 1e3}] [expr {$tcl * 1e3}] \
        [expr {$bytes / 1e6 / $tcl}] [expr {$overhead * 100}]]
}

# 2. Against tcllib's pure-Tcl converter.
set tcllib {}
if {[catch {package require Markdown} version]} {
    puts "\ntcllib's Markdown package is not installed (Debian: tcllib); skipped"
} else {
    set slice [corpus_slice $text $opt(-tcllib-bytes)]
    set slice_bytes [string length [encoding convertto utf-8 $slice]]
    puts "\n\[quillet markdown\] against tcllib's Markdown::convert $version, first $slice_bytes bytes of the corpus\n"
    set quillet_seconds [median_seconds $opt(-runs) {quillet markdown {*}$extensions $slice}]
    set tcllib_seconds [median_seconds $opt(-tcllib-runs) {Markdown::convert $slice}]
    puts [format "%-34s %12s %12s" engine "median s" "MB/s"]
    puts [format "%-34s %12.6f %12.2f" "quillet markdown (all extensions)" $quillet_seconds \
        [expr {$slice_bytes / 1e6 / $quillet_seconds}]]
    puts [format "%-34s %12.6f %12.4f" "Markdown::convert" $tcllib_seconds \
        [expr {$slice_bytes / 1e6 / $tcllib_seconds}]]
    set tcllib [expr {$tcllib_seconds / $quillet_seconds}]
    puts [format "(quillet is %.0fx as fast; Markdown::convert ran %d time(s) after one untimed run)" \
        $tcllib $opt(-tcllib-runs)]
}

# 3. The commands for code blocks, links and images.
package require quillet::html
proc same_code {lang code} {
    return $code
}
proc same_address {url} {
    return $url
}
proc count_call {kind args} {
    dict incr ::hook_calls $kind
    return [lindex $args end]
}
set hook_calls {}
quillet::html {*}$extensions -codecommand {count_call code} -linkcommand {count_call link} \
    -imagecommand {count_call image} -- $text
set calls [tcl::mathop::+ {*}[dict values $hook_calls]]
set plain_seconds [median_seconds $opt(-runs) {quillet::html {*}$extensions -- $text}]
set hooked_seconds [median_seconds $opt(-runs) {quillet::html {*}$extensions -codecommand same_code \
    -linkcommand same_address -imagecommand same_address -- $text}]
puts "\n\[quillet::html\] with commands that return their argument, whole corpus, all extensions\n"
puts "calls: [join [lmap {kind count} $hook_calls {string cat "$count $kind"}] {, }] ($calls in all)"
puts [format "%-34s %12s" "" "median ms"]
puts [format "%-34s %12.2f" "no commands" [expr {$plain_seconds * 1e3}]]
puts [format "%-34s %12.2f" "three commands" [expr {$hooked_seconds * 1e3}]]
puts [format "per call: %.3f us" [expr {($hooked_seconds - $plain_seconds) / $calls * 1e6}]]

puts ""
puts [format "target: %-58s <= +10%%, got %+.1f%%: %s" "all extensions, Tcl command over the C API" \
    [expr {$overhead_all * 100}] [expr {$overhead_all <= 0.10 ? "met" : "MISSED"}]]
if {$tcllib ne {}} {
    puts [format "target: %-58s >= 1000x, got %.0fx: %s" "all extensions, quillet markdown vs Markdown::convert" \
        $tcllib [expr {$tcllib >= 1000 ? "met" : "MISSED"}]]
}
