/* Allocation failures, swept: every allocation the library makes while it
 * renders a few documents, in every mode, is made to fail in turn (that
 * call alone, and that call with every later one), and each result must be
 * either the full result or a reported failure.  A render whose output
 * lost anything must say so: through the drop counts, through a null parser
 * or buffer, or, at the Tcl level, as the error "out of memory", with the
 * contents variable left as it was. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/cases.h"
#include "../support/parser_variants.h"
#include "buffer.h"
#include "failing_alloc.h"
#include "html.h"
#include "html_smartypants.h"
#include "markdown.h"
#include "scan_count.h"

#ifdef QUILLET_SWEEP_TCL
#include <tcl.h>

#include "tclquillet.h"
#endif

/* The parser built with QUILLET_COUNT_SCANS, and the counts it adds to. */
extern "C" {
struct ql_markdown *counted_ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                            const struct ql_callbacks *callbacks, void *opaque);
void counted_ql_markdown_free(struct ql_markdown *md);
void counted_ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size, struct ql_markdown *md);
unsigned long long ql__scanned_bytes[SCAN_KINDS];
}

namespace {

using support::repeat;
using support::nested_lists;

constexpr unsigned ALL_EXTENSIONS = EXT_NO_INTRA_EMPHASIS | EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK |
                                    EXT_STRIKETHROUGH | EXT_LAX_HTML_BLOCKS | EXT_SUPERSCRIPT;

/* Documents that reach every allocating path: reference definitions and
 * links of every form, tables, lists, quotes, code, raw HTML, headers for
 * the contents list, typographic text, nesting past the limit, and spans
 * hostile enough to build the linear-time indexes. */
const struct {
	const char *name;
	std::string text;
} documents[] = {
	{"references",
	 "[a]: /a \"Title A\"\n[B]: <http://b.example/x_y> 'T'\n  [c d]:\n   /c\n\n"
	 "See [a], [the b][b], [c\nd] and ![img][a]; [x](/x \"t\") and ![i](/i).\n"
	 "[undefined] [a][] <http://auto.example> www.example.com user@mail.example\n"},
	{"blocks",
	 "# Title\n\nSub\n---\n\n| a | b |\n|:--|--:|\n| 1 | *2* |\n| 3 |\n\n"
	 "- one\n- two\n\n    more\n  1. inner\n\n> quote\n> > nested `code`\n\n"
	 "```lang\nfenced <code>\n```\n\n    indented\n\n<div>\nraw\n</div>\n\n***\n\ntext  \nbreak\n"},
	{"spans",
	 "*em* **strong** ***both*** ~~gone~~ x^2 ^(up) `co`de`` &amp; &copy; \\* "
	 "\"quoted\" 'single' -- --- ... (c) (tm) 1/2 <span>tag</span>\n\n## Header *two*\n"},
	/* The header stands where the nesting limit cuts its text: one scratch
	 * buffer fewer would let the text through. */
	{"nesting", repeat("> ", 16) + "# cut\n\npara\n\n" + repeat("> ", 20) + "deep\n\n" + repeat("[", 12) + "x" +
	                repeat("](u)", 12) + "\n\n" + nested_lists(9, "level")},
	{"indexed", "[r]: /r\n\n" + repeat("*a **b _c [r] ~~e `x ", 150) + "\n\n" + repeat("[", 600) + "\n\n" +
	                repeat("<a ", 300) + repeat("&a", 300) + repeat("a@b", 300) + "\n"},
};

bool drops_changed(const buf_drop_counts &before)
{
	const buf_drop_counts now = bufdropped();
	return now.over_limit != before.over_limit || now.no_memory != before.no_memory;
}

std::string text_of(const buf *b)
{
	return b ? std::string(reinterpret_cast<const char *>(b->data), b->size) : std::string();
}

/* One render through the C API.  Returns false when a call reported its
 * failure by a null result; *out is what the caller would have received. */
using c_run = std::function<bool(const std::string &input, std::string *out)>;

bool render_html(const variants::parser &p, unsigned extensions, unsigned flags, bool toc, const std::string &doc,
                 std::string *out)
{
	ql_callbacks callbacks;
	html_render_options options;
	if (toc)
		qlhtml_toc_renderer(&callbacks, &options);
	else
		qlhtml_renderer(&callbacks, &options, flags);
	buf *ob = bufnew(64);
	if (!ob)
		return false;
	ql_markdown *md = p.create(extensions, 16, &callbacks, &options);
	if (!md) {
		bufrelease(ob);
		return false;
	}
	p.render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
	p.destroy(md);
	*out = text_of(ob);
	bufrelease(ob);
	return true;
}

bool filter(const std::string &html, std::string *out)
{
	buf *ob = bufnew(html.size() ? html.size() : 1);
	if (!ob)
		return false;
	qlhtml_smartypants(ob, reinterpret_cast<const uint8_t *>(html.data()), html.size());
	*out = text_of(ob);
	bufrelease(ob);
	return true;
}

/* The modes of the C API; the filter's input is the document's HTML, made
 * before any failure is armed. */
const struct {
	const char *name;
	bool filters_html;
	c_run run;
} c_modes[] = {
	{"html, all extensions", false,
	 [](const std::string &doc, std::string *out) {
		 return render_html(variants::library(), ALL_EXTENSIONS, 0, false, doc, out);
	 }},
	{"html, anchors, safe links, hard wraps, XHTML", false,
	 [](const std::string &doc, std::string *out) {
		 return render_html(variants::library(), EXT_TABLES | EXT_AUTOLINK,
		                    HTML_FLAG_SKIP_STYLE | HTML_FLAG_SAFE_LINKS | HTML_FLAG_TOC | HTML_FLAG_HARD_WRAP |
		                        HTML_FLAG_XHTML,
		                    false, doc, out);
	 }},
	{"contents, no extensions", false,
	 [](const std::string &doc, std::string *out) {
		 return render_html(variants::library(), 0, 0, true, doc, out);
	 }},
	{"html, indexes from the first scan", false,
	 [](const std::string &doc, std::string *out) {
		 return render_html(variants::eager(), ALL_EXTENSIONS, 0, false, doc, out);
	 }},
	{"typographic filter", true, filter},
};

std::string html_of(const std::string &doc)
{
	std::string html;
	render_html(variants::library(), ALL_EXTENSIONS, 0, false, doc, &html);
	return html;
}

/* Runs run once with the call numbered fail_at failing (and with persist
 * every later one too); returns the number of calls counted. */
template <typename Run>
size_t run_failing(size_t fail_at, bool persist, Run run)
{
	failing_alloc_arm(fail_at, persist);
	run();
	return failing_alloc_disarm();
}

TEST(AllocationSweep, EveryFailureIsReportedOrChangesNothing)
{
	for (const auto &mode : c_modes) {
		for (const auto &doc : documents) {
			const std::string input = mode.filters_html ? html_of(doc.text) : doc.text;
			std::string full;
			const size_t calls = run_failing(0, false, [&] { ASSERT_TRUE(mode.run(input, &full)); });
			ASSERT_GT(calls, 0u) << mode.name << ", " << doc.name;

			for (bool persist : {false, true}) {
				for (size_t k = 1; k <= calls; ++k) {
					std::string out;
					bool reported = false;
					const buf_drop_counts before = bufdropped();
					run_failing(k, persist, [&] { reported = !mode.run(input, &out); });
					reported = reported || drops_changed(before);
					EXPECT_TRUE(reported || out == full)
						<< mode.name << ", " << doc.name << ": allocation " << k << (persist ? " and later" : "")
						<< " failed, the output changed and nothing was reported";
				}
			}
		}
	}
}

/* The bytes the counted parser's scans visited since the last call. */
unsigned long long visited_since()
{
	unsigned long long total = 0;
	for (unsigned long long &count : ql__scanned_bytes) {
		total += count;
		count = 0;
	}
	return total;
}

/* A failed allocation must not change what a render costs either: a table
 * of the linear-time machinery that cannot be had used to leave its scan to
 * run plainly, with the output complete and nothing reported, in time the
 * text's length squares.  Every failure on a document made of emphasis
 * openers, links and code spans is timed by the bytes the counted parser's
 * scans visit, which must stay within the work bound of the work-bound fuzz
 * target: 48 per byte of input and output, 4 per byte of input and level
 * of nesting, and 4096. */
TEST(AllocationSweep, NoFailureMakesARenderSlower)
{
	const variants::parser counted{"counted", counted_ql_markdown_new, counted_ql_markdown_free,
	                               counted_ql_markdown_render};
	const std::string doc = repeat("*a **b _c __d ~~e [x] `c` ", 800);
	constexpr size_t max_nesting = 16;
	std::string full;
	visited_since();
	const size_t calls = run_failing(0, false, [&] {
		ASSERT_TRUE(render_html(counted, ALL_EXTENSIONS, 0, false, doc, &full));
	});
	const unsigned long long full_visits = visited_since();
	const unsigned long long bound = 48 * (doc.size() + full.size()) + 4 * max_nesting * doc.size() + 4096;
	ASSERT_LE(full_visits, bound);
	ASSERT_GT(calls, 0u);

	for (bool persist : {false, true}) {
		for (size_t k = 1; k <= calls; ++k) {
			std::string out;
			bool reported = false;
			const buf_drop_counts before = bufdropped();
			run_failing(k, persist, [&] { reported = !render_html(counted, ALL_EXTENSIONS, 0, false, doc, &out); });
			reported = reported || drops_changed(before);
			const unsigned long long visits = visited_since();
			const std::string where = "allocation " + std::to_string(k) + (persist ? " and later" : "");
			EXPECT_TRUE(reported || out == full) << where << ": the output changed and nothing was reported";
			EXPECT_LE(visits, bound) << where << ": " << visits << " bytes visited, " << full_visits
			                         << " without a failure";
		}
	}
}

#ifdef QUILLET_SWEEP_TCL

/* The same through the Tcl commands, in an interpreter of this process. */
class TclSweep : public ::testing::Test {
protected:
	void SetUp() override
	{
		Tcl_FindExecutable(nullptr);
		interp_ = Tcl_CreateInterp();
		ASSERT_EQ(Quillet_Init(interp_), TCL_OK);
	}
	void TearDown() override { Tcl_DeleteInterp(interp_); }

	struct outcome {
		int code;
		std::string result;
		std::string toc;
	};

	/* Evaluates the command with the document as its last word; the
	 * contents variable holds "untouched" before. */
	outcome eval(const std::vector<std::string> &words, const std::string &doc, size_t fail_at, bool persist)
	{
		Tcl_SetVar(interp_, "toc", "untouched", 0);
		std::vector<Tcl_Obj *> objv;
		for (const std::string &w : words)
			objv.push_back(Tcl_NewStringObj(w.data(), static_cast<int>(w.size())));
		objv.push_back(Tcl_NewStringObj(doc.data(), static_cast<int>(doc.size())));
		for (Tcl_Obj *o : objv)
			Tcl_IncrRefCount(o);
		failing_alloc_arm(fail_at, persist);
		const int code = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), 0);
		calls_ = failing_alloc_disarm();
		for (Tcl_Obj *o : objv)
			Tcl_DecrRefCount(o);
		return {code, Tcl_GetStringResult(interp_), Tcl_GetVar(interp_, "toc", 0)};
	}

	Tcl_Interp *interp_ = nullptr;
	size_t calls_ = 0;
};

TEST_F(TclSweep, EveryFailureIsOutOfMemoryOrChangesNothing)
{
	const std::vector<std::string> commands[] = {
		{"quillet", "markdown", "-tables", "-fencedcode", "-autolink", "-strikethrough", "-superscript"},
		{"quillet", "markdown", "-smartypants"},
		{"quillet::html", "-toc", "toc", "-safe", "-tables"},
		{"quillet::html", "-toc", "toc", "-smartypants", "-maxnesting", "1000"},
		{"quillet::html", "-toc", "toc", "-ids", "slug", "-idprefix", "p-"},
		{"quillet::html", "-fencedcode", "-autolink", "-codecommand", "string cat", "-linkcommand", "string toupper",
		 "-imagecommand", "string tolower"},
		{"quillet", "smartypants"},
	};
	for (const auto &words : commands) {
		for (const auto &doc : documents) {
			const outcome full = eval(words, doc.text, 0, false);
			ASSERT_EQ(full.code, TCL_OK) << words[0] << " " << words[1] << ", " << doc.name;
			const size_t calls = calls_;
			for (bool persist : {false, true}) {
				for (size_t k = 1; k <= calls; ++k) {
					const outcome got = eval(words, doc.text, k, persist);
					const std::string where = words[0] + " " + words[1] + ", " + doc.name + ": allocation " +
					                          std::to_string(k) + (persist ? " and later" : "");
					if (got.code == TCL_OK) {
						EXPECT_TRUE(got.result == full.result && got.toc == full.toc)
							<< where << ": a changed result reported as success";
					} else {
						EXPECT_EQ(got.result, "out of memory") << where;
						EXPECT_EQ(got.toc, "untouched") << where << ": the contents variable was set";
					}
				}
			}
		}
	}
}

#endif

} // namespace
