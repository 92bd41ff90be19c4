/* Checks of the HTML that the renderer writes, shared by the fuzz targets
 * and the hostile-input tests.  The renderer writes a fixed vocabulary of
 * tags with fixed attributes; with raw HTML skipped, every "<" of a
 * document's output must begin one of those tags, the tags must nest, and
 * no attribute value may hold a raw double quote, "<" or ">".  A contents
 * list holds a smaller vocabulary still: its lists, its own links to the
 * header anchors, never one inside another, and the emphasis family and
 * code of the header texts.  Each check returns an empty string when the
 * HTML passes and a description of the first fault otherwise. */
#ifndef QUILLET_TEST_HTML_CHECK_H
#define QUILLET_TEST_HTML_CHECK_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace html_check {

/* What the renderer was asked for, as far as it changes the tags. */
struct style {
	bool xhtml = false;     /* void elements end in "/>" */
	bool toc = false;       /* headers carry id="toc_N" */
	std::string_view slug_prefix; /* with toc: headers carry slugs after this prefix instead */
	bool rel_hook = false;  /* links may carry rel="nofollow", the test hook's or the renderer's */
	bool safe_links = false; /* every href must pass the safe-link rule */
	bool safe_urls = false;  /* every href and src must pass the address policy */
	bool contents = false;   /* the HTML is a contents list */
};

/* One tag of the renderer's vocabulary: its name, the attributes it may
 * carry in the order it writes them, which of them it always writes, and
 * whether it is a void element. */
struct tag_rule {
	std::string_view name;
	std::vector<std::string_view> attributes;
	std::vector<std::string_view> required;
	bool is_void;
};

inline const std::vector<tag_rule> &vocabulary()
{
	static const std::vector<tag_rule> rules = {
		{"p", {}, {}, false},
		{"blockquote", {}, {}, false},
		{"pre", {}, {}, false},
		{"code", {"class"}, {}, false},
		{"ul", {}, {}, false},
		{"ol", {}, {}, false},
		{"li", {"id"}, {}, false},
		{"table", {}, {}, false},
		{"thead", {}, {}, false},
		{"tbody", {}, {}, false},
		{"tr", {}, {}, false},
		{"th", {"align"}, {}, false},
		{"td", {"align"}, {}, false},
		{"h1", {"id"}, {}, false},
		{"h2", {"id"}, {}, false},
		{"h3", {"id"}, {}, false},
		{"h4", {"id"}, {}, false},
		{"h5", {"id"}, {}, false},
		{"h6", {"id"}, {}, false},
		{"a", {"href", "title", "id", "class", "rel"}, {"href"}, false},
		{"em", {}, {}, false},
		{"strong", {}, {}, false},
		{"del", {}, {}, false},
		{"sup", {"class"}, {}, false},
		{"section", {"class"}, {"class"}, false},
		{"input", {"type", "disabled", "checked"}, {"type", "disabled"}, true},
		{"hr", {}, {}, true},
		{"br", {}, {}, true},
		{"img", {"src", "alt", "title"}, {"src", "alt"}, true},
		{"bdi", {}, {}, false},
	};
	return rules;
}

inline const tag_rule *find_rule(std::string_view name)
{
	for (const tag_rule &rule : vocabulary())
		if (rule.name == name)
			return &rule;
	return nullptr;
}

struct attribute {
	std::string_view name;
	std::string_view value;
};

/* A tag as the renderer writes it: "<", an optional "/", a lower-case name,
 * attributes each written as one space, a name, "=" and a double-quoted
 * value, an optional "/" and ">". */
struct tag {
	std::string_view name;
	bool closing = false;
	bool self_closed = false;
	std::vector<attribute> attributes;
	size_t length = 0;  /* bytes from "<" through ">" */
};

inline bool is_name_byte(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/* Reads the tag at html[pos] (a "<").  Returns false, with a reason, when the
 * bytes there are not a tag of the renderer's shape; an attribute value
 * holding "<" or ">" is such a fault. */
inline bool read_tag(std::string_view html, size_t pos, tag *out, std::string *why)
{
	size_t i = pos + 1;
	tag t;
	if (i < html.size() && html[i] == '/') {
		t.closing = true;
		i++;
	}
	size_t name = i;
	while (i < html.size() && is_name_byte(html[i]))
		i++;
	t.name = html.substr(name, i - name);
	if (t.name.empty()) {
		*why = "\"<\" not followed by a tag name";
		return false;
	}
	while (i < html.size() && html[i] == ' ') {
		size_t attr = ++i;
		while (i < html.size() && is_name_byte(html[i]))
			i++;
		std::string_view attr_name = html.substr(attr, i - attr);
		if (!attr_name.empty() && (i == html.size() || html[i] == ' ' || html[i] == '>')) {
			/* A bare attribute: the task box's "disabled" and "checked". */
			t.attributes.push_back({attr_name, {}});
			continue;
		}
		if (attr_name.empty() || html.substr(i, 2) != "=\"") {
			*why = "malformed attribute";
			return false;
		}
		i += 2;
		size_t value = i;
		while (i < html.size() && html[i] != '"') {
			if (html[i] == '<' || html[i] == '>') {
				*why = "raw \"" + std::string(1, html[i]) + "\" in the value of " + std::string(attr_name);
				return false;
			}
			i++;
		}
		if (i == html.size()) {
			*why = "unterminated attribute value";
			return false;
		}
		t.attributes.push_back({attr_name, html.substr(value, i - value)});
		i++;
	}
	if (i < html.size() && html[i] == '/') {
		t.self_closed = true;
		i++;
	}
	if (i >= html.size() || html[i] != '>') {
		*why = "tag not closed by \">\" after its attributes";
		return false;
	}
	t.length = i + 1 - pos;
	*out = t;
	return true;
}

inline bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
	if (s.size() < prefix.size())
		return false;
	for (size_t i = 0; i < prefix.size(); ++i)
		if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
			return false;
	return true;
}

/* The safe-link rule, written out independently of the library: a known
 * scheme, any case, followed by a letter or digit. */
inline bool has_safe_scheme(std::string_view link)
{
	for (std::string_view scheme : {"http://", "https://", "ftp://", "mailto://"})
		if (starts_with_nocase(link, scheme) && link.size() > scheme.size() &&
		    std::isalnum(static_cast<unsigned char>(link[scheme.size()])))
			return true;
	return false;
}

/* The address an attribute value stands for: the renderer writes "&" and
 * the single quote as references, and a browser reads them back. */
inline std::string attribute_text(std::string_view value)
{
	std::string text;
	for (size_t i = 0; i < value.size();) {
		if (value.substr(i, 5) == "&amp;") {
			text += '&';
			i += 5;
		} else if (value.substr(i, 6) == "&#x27;") {
			text += '\'';
			i += 6;
		} else {
			text += value[i++];
		}
	}
	return text;
}

/* The address policy for untrusted text, written out independently of the
 * library: a ":" before the first "/", "?" or "#" ends a scheme, which must
 * be http, https, ftp or mailto in any case; without one the address is a
 * relative reference. */
inline bool passes_url_policy(std::string_view address)
{
	size_t colon = address.find(':');
	if (colon == std::string_view::npos || address.substr(0, colon).find_first_of("/?#") != std::string_view::npos)
		return true;
	for (std::string_view scheme : {"http:", "https:", "ftp:", "mailto:"})
		if (colon + 1 == scheme.size() && starts_with_nocase(address, scheme))
			return true;
	return false;
}

/* An href the safe-link mode may write: empty, a safe scheme, or the
 * "mailto:" of an e-mail autolink. */
inline bool is_safe_href(std::string_view href)
{
	return href.empty() || has_safe_scheme(href) || href.substr(0, 7) == "mailto:";
}

inline bool is_toc_anchor(std::string_view id)
{
	if (id.substr(0, 4) != "toc_" || id.size() == 4)
		return false;
	for (char c : id.substr(4))
		if (c < '0' || c > '9')
			return false;
	return true;
}

/* A slug id after its prefix: not empty, of lower-case letters, digits,
 * "-", "_" and bytes past ASCII only. */
inline bool is_slug_anchor(std::string_view id, std::string_view prefix)
{
	if (id.substr(0, prefix.size()) != prefix || id.size() == prefix.size())
		return false;
	for (char c : id.substr(prefix.size()))
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
		      static_cast<unsigned char>(c) >= 0x80))
			return false;
	return true;
}

/* A header anchor of the style: numbered, or a slug after its prefix. */
inline bool is_anchor(std::string_view id, const style &s)
{
	return s.slug_prefix.empty() ? is_toc_anchor(id) : is_slug_anchor(id, s.slug_prefix);
}

/* A tag of a contents list: its lists and links, which carry nothing but
 * the link to an anchor, and the bare tags of the header texts. */
inline std::string check_contents_tag(const tag &t, const style &s)
{
	std::string name(t.name);
	bool allowed = false;
	for (std::string_view n : {"ul", "li", "a", "em", "strong", "del", "sup", "code"})
		allowed = allowed || t.name == n;
	if (!allowed)
		return "tag <" + name + "> in a contents list";
	if (t.closing)
		return {};
	if (t.name != "a")
		return t.attributes.empty() ? std::string() : "<" + name + "> with attributes in a contents list";
	if (t.attributes.size() != 1 || t.attributes[0].name != "href" || t.attributes[0].value.substr(0, 1) != "#" ||
	    !is_anchor(t.attributes[0].value.substr(1), s))
		return "a contents link that is not to a header anchor";
	return {};
}

inline bool is_header(std::string_view name)
{
	return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

/* A footnote's id or its reference's: "fn-" or "fnref-" and a number,
 * after the ids' prefix. */
inline bool is_note_id(std::string_view id)
{
	size_t digits = id.size();
	while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9')
		digits--;
	if (digits == id.size())
		return false;
	const std::string_view kind = id.substr(0, digits);
	auto ends_with = [kind](std::string_view end) {
		return kind.size() >= end.size() && kind.substr(kind.size() - end.size()) == end;
	};
	return ends_with("fn-") || ends_with("fnref-");
}

/* Checks a tag read by read_tag against the vocabulary and the style. */
inline std::string check_tag(const tag &t, const style &s)
{
	if (s.contents)
		return check_contents_tag(t, s);
	const tag_rule *rule = find_rule(t.name);
	std::string name(t.name);
	if (!rule)
		return "tag <" + name + "> is not one the renderer writes";
	if (t.closing) {
		if (rule->is_void || !t.attributes.empty() || t.self_closed)
			return "malformed closing tag </" + name + ">";
		return {};
	}
	if (t.self_closed != (rule->is_void && s.xhtml))
		return "<" + name + "> closed the wrong way for the chosen style";
	size_t next = 0;
	for (const attribute &a : t.attributes) {
		while (next < rule->attributes.size() && rule->attributes[next] != a.name)
			next++;
		if (next == rule->attributes.size())
			return "attribute " + std::string(a.name) + " out of place in <" + name + ">";
		next++;
		if (a.value.find('"') != std::string_view::npos)
			return "raw double quote in an attribute value";
		if (a.name == "align" && a.value != "left" && a.value != "right" && a.value != "center")
			return "align=\"" + std::string(a.value) + "\"";
		if (a.name == "id" && (is_header(t.name) ? !is_anchor(a.value, s) : !is_note_id(a.value)))
			return "id=\"" + std::string(a.value) + "\" in <" + name + ">";
		if (a.name == "rel" && (!s.rel_hook || a.value != "nofollow"))
			return "rel attribute not written by the hook";
		/* A note's links are the renderer's own, to the note's ids. */
		if (a.name == "href" && s.safe_links && !is_safe_href(a.value) &&
		    !(a.value.substr(0, 1) == "#" && is_note_id(a.value.substr(1))))
			return "unsafe href=\"" + std::string(a.value) + "\" under the safe-link mode";
		if ((a.name == "href" || a.name == "src") && s.safe_urls && !passes_url_policy(attribute_text(a.value)))
			return std::string(a.name) + "=\"" + std::string(a.value) + "\" refused by the address policy";
	}
	for (std::string_view required : rule->required) {
		bool found = false;
		for (const attribute &a : t.attributes)
			found = found || a.name == required;
		if (!found)
			return "<" + name + "> without its " + std::string(required) + " attribute";
	}
	bool has_id = false;
	for (const attribute &a : t.attributes)
		has_id = has_id || a.name == "id";
	if (is_header(name) && has_id != s.toc)
		return "header anchor " + std::string(s.toc ? "missing" : "written without the contents flag");
	return {};
}

/* Reads and checks the tag at html[pos]; on success *length is its size. */
inline std::string check_tag_at(std::string_view html, size_t pos, const style &s, size_t *length)
{
	tag t;
	std::string why;
	if (!read_tag(html, pos, &t, &why))
		return why;
	*length = t.length;
	return check_tag(t, s);
}

inline std::string at(size_t pos, const std::string &what)
{
	return "at byte " + std::to_string(pos) + ": " + what;
}

/* The output of a whole document rendered with raw HTML skipped: every "<"
 * begins a tag of the vocabulary, tags nest and all are closed, and outside
 * the tags no raw ">" or double quote is left. */
inline std::string check_document(std::string_view html, const style &s)
{
	std::vector<std::string_view> open;
	for (size_t i = 0; i < html.size();) {
		char c = html[i];
		if (c == '>' || c == '"')
			return at(i, std::string("raw ") + c + " outside a tag");
		if (c != '<') {
			i++;
			continue;
		}
		tag t;
		std::string why;
		if (!read_tag(html, i, &t, &why))
			return at(i, why);
		why = check_tag(t, s);
		if (!why.empty())
			return at(i, why);
		if (s.contents && t.name == "a" && !t.closing &&
		    std::find(open.begin(), open.end(), std::string_view("a")) != open.end())
			return at(i, "a link inside a link of the contents list");
		const bool is_void = s.contents ? false : find_rule(t.name)->is_void;
		if (t.closing) {
			if (open.empty() || open.back() != t.name)
				return at(i, "</" + std::string(t.name) + "> closes " +
				                 (open.empty() ? std::string("nothing") : "<" + std::string(open.back()) + ">"));
			open.pop_back();
		} else if (!is_void) {
			open.push_back(t.name);
		}
		i += t.length;
	}
	if (!open.empty())
		return "<" + std::string(open.back()) + "> never closed";
	return {};
}

/* Counts the occurrences of needle in text. */
inline size_t count(std::string_view text, std::string_view needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

} // namespace html_check

#endif
