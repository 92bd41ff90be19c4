# The static check of HTML rendered from untrusted text with -safe: the
# output holds only the renderer's own tags, each with the attributes it
# writes, and every href and src passes the address policy.  Sourced by
# safe_mode.test and by the browser test's page generator.

namespace eval safe_html {
    # The renderer's tags, each with the attributes it writes.
    variable vocabulary {
        p {} blockquote {} pre {} code class ul {} ol {} li {} table {} thead {}
        tbody {} tr {} th align td align h1 id h2 id h3 id h4 id h5 id h6 id
        a {href title rel} em {} strong {} del {} sup {} br {} hr {} img {src alt title}
        bdi {}
    }
    # And those of the common dialect's task boxes and footnotes.
    dict set vocabulary input {type disabled checked}
    dict set vocabulary sup class
    dict set vocabulary a {href title id class}
    dict set vocabulary li id
    dict set vocabulary section class
}

# Whether an address, as written in an attribute, is one the policy refuses:
# it has a scheme (a ":" before its first "/", "?" or "#") other than http,
# https, ftp or mailto in any letter case.  The renderer writes "&" and "'"
# as references; a browser reads them back before it looks for a scheme.
proc safe_html::refused_address {value} {
    set address [string map {&amp; & &#x27; '} $value]
    if {![regexp {\A[^/?#]*:} $address]} {
        return 0
    }
    return [expr {![regexp -nocase {\A(?:https?|ftp|mailto):} $address]}]
}

# The first fault of an output, or "".
proc safe_html::fault {html} {
    variable vocabulary
    set at 0
    while {[set at [string first < $html $at]] >= 0} {
        if {![regexp {\A<(/?)([a-z0-9]+)((?: [a-z]+(?:="[^"<>]*")?)*)\s*/?>} \
                [string range $html $at end] tag close name attributes]} {
            return "a \"<\" that begins no tag of the renderer at $at: [string range $html $at [expr {$at + 40}]]"
        }
        if {![dict exists $vocabulary $name]} {
            return "the tag <$name> is not the renderer's"
        }
        foreach {all attribute value} [regexp -all -inline { ([a-z]+)(?:="([^"]*)")?} $attributes] {
            if {$attribute ni [dict get $vocabulary $name]} {
                return "<$name> with the attribute $attribute"
            }
            if {$attribute in {href src} && [refused_address $value]} {
                return "an address the policy refuses: $value"
            }
        }
        incr at
    }
    return ""
}
