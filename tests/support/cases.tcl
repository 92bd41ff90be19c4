# The case format of the rule-group files: one table of rows
#     name options document html
# made into tests PREFIX.1, PREFIX.2 ..., each rendering the document with
# quillet markdown and the options and expecting the HTML.  Sourced by the
# files of tests/ that hold such tables.
proc markdown_cases {prefix cases} {
    set n 0
    foreach {name options doc html} $cases {
        uplevel 1 [list test $prefix.[incr n] $name [list quillet markdown {*}$options $doc] $html]
    }
}
