# Documents converted in parallel at the Tcl level: for each thread count
# T, T threads of the Thread package, each with an interpreter of its own
# that loads quillet and holds its own copy of its share of the corpus's
# documents (the shares quillet_scaling deals out), run [quillet markdown]
# with all extensions over their share the given number of passes.  The
# throughput of T threads is the bytes converted over the time from sending
# the first thread its work to the last thread's answer.  As in
# quillet_scaling, the threads are started afresh for every measurement and
# convert their share once, untimed, checked against what this interpreter
# makes of it; the thread counts take turns round after round, and each
# one's median counts.
#
#   tclsh bench/tcl_threads.tcl ?-build DIR? ?-corpus FILE? ?-threads LIST?
#                               ?-passes N? ?-rounds N?
#
# DIR is a build folder configured with -DQUILLET_BENCH=ON (default
# build-bench beside bench/); LIST, such as 1,2,4,8, defaults to those of
# 1, 2, 4 and 8 that the processors at hand allow, and their number if that
# is less than 8.

set here [file dirname [file normalize [info script]]]
array set opt [list \
    -build [file join [file dirname $here] build-bench] \
    -corpus [file join [file dirname [file dirname $here]] shared bench corpus.md] \
    -threads {} \
    -passes 16 \
    -rounds 21]
foreach {name value} $argv {
    if {![info exists opt($name)]} {
        puts stderr "usage: tclsh tcl_threads.tcl ?-build DIR? ?-corpus FILE? ?-threads LIST? ?-passes N? ?-rounds N?"
        exit 2
    }
    set opt($name) $value
}
set opt(-threads) [split $opt(-threads) ,]

set extensions {-tables -fencedcode -autolink -strikethrough -superscript}
set target_threads 8
set target_efficiency 0.75

proc fail {message} {
    puts stderr "tcl_threads: $message"
    exit 1
}

source [file join $here median.tcl]

# Seconds of processor time that the whole machine and this process have
# spent so far; what other work took meanwhile is the difference.
proc machine_time {} {
    # Both files count in the kernel's fixed 100 ticks a second.
    set hz 100.0
    set all 0.0
    if {![catch {open /proc/stat r} channel]} {
        set fields [lrange [split [gets $channel]] 2 end]
        close $channel
        lassign $fields user nice system idle iowait irq softirq steal
        set all [expr {($user + $nice + $system + $irq + $softirq + $steal) / $hz}]
    }
    set self 0.0
    if {![catch {open /proc/[pid]/stat r} channel]} {
        set line [gets $channel]
        close $channel
        # The fields after the command's closing parenthesis; utime and
        # stime are the 14th and 15th of the whole line.
        set fields [split [string range $line [expr {[string last ")" $line] + 2}] end]]
        set self [expr {([lindex $fields 11] + [lindex $fields 12]) / $hz}]
    }
    return [list $all $self]
}

proc read_bytes {path} {
    if {[catch {open $path rb} channel]} {
        fail "cannot read $path: $channel"
    }
    set bytes [read $channel]
    close $channel
    return $bytes
}

# The documents of each share, as the C-level measurement deals them; the
# variable total is set to their bytes in all.
proc shares_of {scaling corpus bytes count totalName} {
    upvar 1 $totalName total
    if {[catch {exec $scaling --corpus $corpus --list-shares $count} rows]} {
        fail "quillet_scaling failed: $rows"
    }
    set shares [lrepeat $count {}]
    set total 0
    foreach row [split $rows \n] {
        lassign [split $row \t] share offset size
        incr total $size
        set document [encoding convertfrom utf-8 [string range $bytes $offset [expr {$offset + $size - 1}]]]
        lset shares $share [linsert [lindex $shares $share] end $document]
    }
    return $shares
}

# What a thread does with its share (::documents): a conversion of each
# document, the HTML's length in all, or the conversions repeated and the
# seconds taken.  This interpreter makes the reference lengths with it.
set worker {
    proc html_length {documents} {
        set length 0
        foreach document $documents {
            incr length [string length [quillet markdown {*}$::extensions $document]]
        }
        return $length
    }
    proc convert {passes} {
        set start [clock microseconds]
        for {set pass 0} {$pass < $passes} {incr pass} {
            foreach document $::documents {
                quillet markdown {*}$::extensions $document
            }
        }
        return [expr {([clock microseconds] - $start) / 1e6}]
    }
}

# Starts a thread per share, each given its documents; fails when one's
# HTML differs in length from this interpreter's.
proc start_threads {shares lengths} {
    set threads {}
    foreach documents $shares length $lengths {
        set t [thread::create]
        thread::send $t [list set ::auto_path $::auto_path]
        thread::send $t {package require quillet}
        thread::send $t [list set ::extensions $::extensions]
        thread::send $t $::worker
        thread::send $t [list set ::documents $documents]
        if {[thread::send $t {html_length $::documents}] != $length} {
            fail "a thread's HTML differs from what one interpreter alone makes"
        }
        lappend threads $t
    }
    return $threads
}

# One measurement, in threads started for it as quillet_scaling starts
# its own, so that each round may find other processors: every thread
# converts its share passes times.  Returns the seconds until the last
# answer and the slowest thread's own seconds over their mean.
proc measure {shares lengths passes} {
    global answer
    array unset answer
    set threads [start_threads $shares $lengths]
    set start [clock microseconds]
    foreach t $threads {
        thread::send -async $t [list convert $passes] answer($t)
    }
    foreach t $threads {
        while {![info exists answer($t)]} {
            vwait answer($t)
        }
    }
    set seconds [expr {([clock microseconds] - $start) / 1e6}]
    set own {}
    foreach t $threads {
        lappend own $answer($t)
        thread::release -wait $t
    }
    set mean [expr {[tcl::mathop::+ {*}$own] / [llength $own]}]
    return [list $seconds [expr {[tcl::mathfunc::max {*}$own] / $mean}]]
}

set auto_path [linsert $auto_path 0 $opt(-build)]
if {[catch {package require quillet} message]} {
    fail "cannot load quillet from $opt(-build): $message"
}
if {[catch {package require Thread}]} {
    puts "the Thread package is not installed (Debian: tcl-thread); skipped"
    exit 0
}
set scaling [file join $opt(-build) bench quillet_scaling]
if {![file executable $scaling]} {
    fail "no $scaling; configure with -DQUILLET_BENCH=ON and build first (bench/run does)"
}

set processors [exec nproc]
if {$opt(-threads) eq {}} {
    foreach count {1 2 4 8} {
        if {$count <= $processors} {
            lappend opt(-threads) $count
        }
    }
    if {$processors < $target_threads && [lindex $opt(-threads) end] != $processors} {
        lappend opt(-threads) $processors
    }
}

eval $worker
set corpus_bytes [read_bytes $opt(-corpus)]
foreach count $opt(-threads) {
    set shares [shares_of $scaling $opt(-corpus) $corpus_bytes $count bytes]
    dict set plans $count $shares
    dict set lengths $count [lmap documents $shares {html_length $documents}]
}

puts "corpus: $opt(-corpus), $bytes bytes in its documents; Tcl [info patchlevel], Thread [package require Thread]"
puts "quillet markdown with all extensions; $processors processors at hand; $opt(-passes) passes of the corpus\
    per measurement, median of $opt(-rounds) rounds"
puts "load average before: [lrange [read_bytes /proc/loadavg] 0 2]\n"

foreach count $opt(-threads) {
    dict set others $count 0.0
    dict set elapsed $count 0.0
}
for {set round 0} {$round < $opt(-rounds)} {incr round} {
    foreach count $opt(-threads) {
        # What other work took is set against the whole measurement,
        # the threads' start and end included, as the machine's time is.
        lassign [machine_time] all_before self_before
        set start [clock microseconds]
        lassign [measure [dict get $plans $count] [dict get $lengths $count] $opt(-passes)] seconds imbalance
        set span [expr {([clock microseconds] - $start) / 1e6}]
        lassign [machine_time] all_after self_after
        dict lappend times $count $seconds
        dict lappend imbalances $count $imbalance
        dict set others $count [expr {[dict get $others $count] +
            max(0.0, ($all_after - $all_before) - ($self_after - $self_before))}]
        dict set elapsed $count [expr {[dict get $elapsed $count] + $span}]
    }
}

set one [expr {[lindex $opt(-threads) 0] == 1 ? [median [dict get $times 1]] : 0}]
puts [format "%8s %10s %9s %9s %11s %14s %12s" threads "median ms" MB/s speedup efficiency slowest/mean \
    "others busy"]
foreach count $opt(-threads) {
    set seconds [median [dict get $times $count]]
    set speedup ""
    set efficiency ""
    if {$one > 0} {
        set speedup [format %.2fx [expr {$one / $seconds}]]
        set efficiency [format %.2f [expr {$one / $seconds / $count}]]
    }
    puts [format "%8d %10.2f %9.1f %9s %11s %14.3f %12.1f" $count [expr {$seconds * 1e3}] \
        [expr {$bytes * $opt(-passes) / $seconds / 1e6}] $speedup $efficiency \
        [median [dict get $imbalances $count]] [expr {[dict get $others $count] / [dict get $elapsed $count]}]]
}
puts "(speedup: one thread's median time over T threads'; efficiency: speedup over T; slowest/mean: the\
    slowest thread's own time over the threads' mean; others busy: processors busy with other work\
    meanwhile, on average)"
puts "load average after: [lrange [read_bytes /proc/loadavg] 0 2]"

set target [expr {min($target_threads, $processors)}]
if {$one > 0 && [dict exists $times $target]} {
    set speedup [expr {$one / [median [dict get $times $target]]}]
    set bound [expr {$target_efficiency * $target}]
    puts ""
    puts [format "target: %-58s >= %.2fx, got %.2fx: %s" \
        "Tcl, $target threads' throughput over one thread's" $bound $speedup \
        [expr {$speedup >= $bound ? "met" : "MISSED"}]]
}
