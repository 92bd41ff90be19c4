# Builds the seed corpora of the fuzz targets from the test inputs.
#
#   tclsh fuzz/seeds.tcl OUTDIR
#
# Writes OUTDIR/render, OUTDIR/smartypants, OUTDIR/scan and OUTDIR/work.
# The sources:
#   - every text that the tcltest files hand to [quillet markdown],
#     [quillet::html] or [quillet smartypants]: each file runs in a safe
#     interpreter where those commands record their arguments instead of
#     rendering, so generated inputs are caught as well as literal ones;
#     the switches of a call become the option bytes of its render seed;
#   - the string literals of the C API tests;
#   - the hostile texts of the browser test, with and without -safe;
#   - the Markdown files of the repository, block by block;
#   - for the work target, every hostile family of bench/hostile at about
#     WORK_SEED bytes under each of its extension sets, so that a search
#     gone superlinear on one of them fails at once; and the families whose
#     output outgrows their text by far, also at about WORK_SEED_LONG bytes
#     (within the work target's longest input), where their output passes
#     the buffer limit.
# Inputs above MAX_SEED bytes are left out.

set MAX_SEED 65536
set WORK_SEED 4096
set WORK_SEED_LONG 15000
set WORK_LONG_FAMILIES {table-short-rows reference-escaped-address link-openers-command image-openers-command}

set here [file dirname [file normalize [info script]]]
set repo [file dirname $here]
source [file join $repo tests browser payloads.tcl]

# Option bytes of the render target: extensions, renderer flags, nesting
# limit minus one with the address policy in bit 6, extras (bit 1: the
# typographic pass), header ids (bit 0: slug ids, which -ids of either
# style asks for; bit 4: address hooks, for -linkcommand and -imagecommand).
set extension_bits {
    -nointraemphasis 1 -tables 2 -fencedcode 4 -autolink 8 -strikethrough 16
    -laxhtmlblocks 32 -spaceheaders 64 -superscript 128
}
set flag_bits {
    -skiphtml 1 -skipstyle 2 -skipimages 4 -skiplinks 8 -safelinks 16 -safe 1
    -toc 32 -hardwrap 64 -xhtml 128
}
set SAFE_URLS_BIT 0x40
# The extensions of the sixth byte, and past its eight bits of the fifth
# byte's upper three (-common turns on the first five bits of the first
# byte and all of these).
set later_extension_bits {-laxstarts 1 -fenceinfo 2 -tasklists 4 -footnotes 8 -frontmatter 16
    -contentindent 32 -itemfences 64 -backslashbreaks 128
    -htmlblankends 256}

# The option word a switch abbreviates, or "".
proc expand_switch {word names} {
    if {$word in $names} {
        return $word
    }
    set found [lsearch -all -inline -glob $names [string map {* \\* ? \\? [ \\[} $word]*]
    if {[llength $found] == 1} {
        return [lindex $found 0]
    }
    return ""
}

proc option_bytes {switches} {
    set extensions 0
    set flags 0
    set nesting 15
    set policy 0
    set extras 0
    set ids 0
    set later 0
    set names [concat [dict keys $::extension_bits] [dict keys $::flag_bits] [dict keys $::later_extension_bits] \
        -smartypants -maxnesting -ids -idprefix -linkcommand -imagecommand -escapehtml -rel -common]
    for {set i 0} {$i < [llength $switches]} {incr i} {
        set word [expand_switch [lindex $switches $i] $names]
        if {[dict exists $::extension_bits $word]} {
            set extensions [expr {$extensions | [dict get $::extension_bits $word]}]
        } elseif {[dict exists $::flag_bits $word]} {
            set flags [expr {$flags | [dict get $::flag_bits $word]}]
            if {$word eq "-toc"} {
                incr i
            } elseif {$word eq "-safe"} {
                set policy $::SAFE_URLS_BIT
            }
        } elseif {[dict exists $::later_extension_bits $word]} {
            set later [expr {$later | [dict get $::later_extension_bits $word]}]
            if {$word eq "-frontmatter"} {
                incr i
            }
        } elseif {$word eq "-common"} {
            set extensions [expr {$extensions | 31}]
            set later [expr {$later | 511}]
        } elseif {$word eq "-escapehtml"} {
            set ids [expr {$ids | 2}]
        } elseif {$word eq "-rel"} {
            set ids [expr {$ids | 4}]
            incr i
        } elseif {$word eq "-smartypants"} {
            set extras [expr {$extras | 2}]
        } elseif {$word eq "-maxnesting"} {
            set value [lindex $switches [incr i]]
            if {[string is integer -strict $value] && $value >= 1} {
                set nesting [expr {$value <= 64 ? $value - 1 : 0x80}]
            }
        } elseif {$word eq "-ids"} {
            set ids [expr {$ids | 1}]
            incr i
        } elseif {$word eq "-idprefix"} {
            incr i
        } elseif {$word in {-linkcommand -imagecommand}} {
            # The work target's stand-in for the address hooks.
            set ids [expr {$ids | 16}]
            incr i
        }
    }
    # The later extensions past eight go in the fifth byte's upper bits.
    set ids [expr {$ids | ($later >> 8) << 5}]
    return [binary format cccccc $extensions $flags [expr {$nesting | $policy}] $extras $ids [expr {$later & 255}]]
}

# Seeds per target, kept as a dict of bytes so that duplicates collapse.
foreach target {render smartypants scan work} {
    set seeds($target) [dict create]
}

proc add_seed {target bytes} {
    if {[string length $bytes] == 0 || [string length $bytes] > $::MAX_SEED} {
        return
    }
    dict set ::seeds($target) $bytes 1
}

# A Markdown text: a render seed with the given switches, and a scan seed.
proc add_markdown {text {switches {}}} {
    set bytes [encoding convertto utf-8 $text]
    add_seed render [option_bytes $switches]$bytes
    add_seed scan $bytes
}

proc record_call {kind switches text} {
    switch -- $kind {
        markdown - html {
            add_markdown $text $switches
        }
        smartypants {
            add_seed smartypants [encoding convertto utf-8 $text]
        }
    }
}

# Runs one tcltest file in a safe interpreter whose quillet commands record.
proc record_test_file {path} {
    set child [interp create -safe]
    interp alias $child record_call {} record_call
    interp limit $child time -seconds [expr {[clock seconds] + 30}]
    interp eval $child {
        proc package {sub args} {
            return 1.0.0
        }
        namespace eval ::tcltest {
            namespace export *
            proc test {name description args} {
                if {[llength $args] == 2 && ![string match -* [lindex $args 0]]} {
                    set args [list -body [lindex $args 0]]
                }
                foreach part {-setup -body} {
                    if {[dict exists $args $part]} {
                        catch {uplevel 1 [dict get $args $part]}
                    }
                }
            }
            foreach name {cleanupTests testConstraint makeFile removeFile makeDirectory
                          removeDirectory customMatch configure temporaryDirectory} {
                proc $name args {}
            }
        }
        proc quillet {sub args} {
            switch -- $sub {
                markdown { record_call markdown [lrange $args 0 end-1] [lindex $args end] }
                smartypants { record_call smartypants {} [lindex $args end] }
            }
            return ""
        }
        namespace eval ::quillet {}
        proc ::quillet::html {args} {
            record_call html [lrange $args 0 end-1] [lindex $args end]
            return ""
        }
    }
    set file [open $path]
    set script [read $file]
    close $file
    catch {interp eval $child $script}
    interp delete $child
}

# The string literals of a C or C++ file, with their escapes decoded.
proc c_literals {path} {
    set file [open $path]
    set source [read $file]
    close $file
    set literals {}
    foreach {whole body} [regexp -all -inline {"((?:[^"\\\n]|\\.)*)"} $source] {
        lappend literals [subst -nocommands -novariables $body]
    }
    return $literals
}

# The blocks of a Markdown file: runs of lines between blank lines, joined
# into pieces of about a kilobyte.
proc markdown_pieces {path} {
    set file [open $path]
    fconfigure $file -encoding utf-8
    set text [read $file]
    close $file
    set pieces {}
    set piece ""
    foreach block [split [regsub -all {\n[ \t]*\n} $text \x01] \x01] {
        append piece $block "\n\n"
        if {[string length $piece] >= 1024} {
            lappend pieces $piece
            set piece ""
        }
    }
    if {$piece ne ""} {
        lappend pieces $piece
    }
    return $pieces
}

# The hostile families as work seeds; the corpus family is left out, the
# repository's own Markdown standing in for it.
proc add_hostile_families {} {
    uplevel #0 [list source [file join $::repo bench hostile_families.tcl]]
    foreach {family n unit body} $::families {
        if {$family eq "corpus"} {
            continue
        }
        set sizes [list $::WORK_SEED]
        if {$family in $::WORK_LONG_FAMILIES} {
            lappend sizes $::WORK_SEED_LONG
        }
        foreach bytes $sizes {
            set text [encoding convertto utf-8 [family_text $family [count_for_bytes $family $n $bytes]]]
            foreach set [family_sets $family] {
                set command [family_command $family $set]
                set switches [lrange $command [expr {[lindex $command 0] eq "quillet" ? 2 : 1}] end]
                add_seed work [option_bytes $switches]$text
            }
        }
    }
}

proc main {argv} {
    if {[llength $argv] != 1} {
        puts stderr "usage: tclsh seeds.tcl OUTDIR"
        exit 2
    }
    set out [lindex $argv 0]

    foreach path [lsort [glob -nocomplain -directory [file join $::repo tests] *.test]] {
        record_test_file $path
    }
    foreach path [lsort [glob -nocomplain -directory [file join $::repo tests unit] *.cpp *.h]] {
        foreach literal [c_literals $path] {
            add_markdown $literal
            add_seed smartypants [encoding convertto utf-8 $literal]
        }
    }
    foreach {name text} [payloads::read] {
        add_markdown $text
        add_markdown $text {-safe -toc contents}
        add_markdown $text {-safe -toc contents -smartypants -hardwrap -xhtml -tables -fencedcode -autolink
            -strikethrough -superscript -laxhtmlblocks}
    }
    set documents [concat [glob -nocomplain -directory $::repo *.md] \
                       [glob -nocomplain -directory [file join $::repo docs] *.md] \
                       [glob -nocomplain -directory [file join $::repo bench] *.md]]
    foreach path [lsort $documents] {
        foreach piece [markdown_pieces $path] {
            add_markdown $piece
            add_markdown $piece {-tables -fencedcode -autolink -strikethrough -superscript}
            add_markdown $piece {-safe -smartypants -xhtml}
        }
    }

    add_hostile_families

    foreach target {render smartypants scan work} {
        set dir [file join $out $target]
        file delete -force $dir
        file mkdir $dir
        set n 0
        foreach bytes [dict keys $::seeds($target)] {
            set file [open [file join $dir [format seed-%05d [incr n]]] wb]
            puts -nonewline $file $bytes
            close $file
        }
        puts "$target: $n seeds"
    }
}

main $argv
