/* Fuzz target: the work bound.  The parser is compiled here with its scans
 * counted (QUILLET_COUNT_SCANS): every search and skip routine adds the
 * bytes it visits, and every lookup in a span's index counts one.  A
 * render whose count passes
 *
 *     K * (input + output) + D * depth * input + C  (+ H * address budget)
 *
 * aborts, with the count of each kind of scan; the last term is there with
 * the address hooks' stand-in only.  The input is the document;
 * the output the HTML rendered, or the buffer limit once an append was
 * dropped (a buffer was filled to it, and the render's own output then
 * keeps only what came before); the depth the deepest nesting the render
 * reached (the buffers its two pools hold afterwards), since each level of
 * a nested construct walks its content once more.  A scan that goes
 * quadratic passes the bound at a few kilobytes, far below the length that
 * would stall a render.
 *
 * Output can be far longer than its input (missing table cells, a long
 * address used again and again), so work that grows with the output could
 * hide behind that term.  Once an append is dropped nothing more is kept,
 * so what the render visits after the first drop is held to A * input + C
 * alone: the renderer's callbacks are wrapped to note, as each is called,
 * the count at which an append was first seen dropped (all but those the
 * parser recognises, see watched_callbacks).
 *
 * The option bytes are those of the render target (render_options.h):
 * extensions, renderer flags, nesting limit and address policy, and in the
 * fourth byte the link attribute hook, in the fifth the address hooks'
 * stand-in (with_hooks); the callbacks that refuse and the typographic
 * pass are left out, the HTML renderer refusing only what it refuses of
 * itself.  Each document is rendered by the library, by the
 * build that uses its indexes from the first scan on (so the indexed paths
 * are bounded at small sizes too), and through the contents renderer.
 *
 * The fuzzer is also led towards costly inputs: the ratio of each kind's
 * count to the text's size is reported as extra coverage, a new feature
 * for every quarter power of two it reaches, apart for each extension the
 * input turns on, so inputs that cost more per byte under any extension
 * are kept and grown.
 *
 * QUILLET_WORK_GROUP, when set, holds every input to one option group
 * whatever its option bytes draw, so that a run can be spent on one
 * group: "none" (no extension), "common" (those of -common), "every"
 * (every extension), "safe" (the -safe flags), each without the address
 * hooks' stand-in, or "hooks" (the stand-in, with safe links); the other
 * options are still drawn from the input.  Without a group the stand-in
 * is off, whatever the fifth byte says. */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/support/parser_variants.h"
#include "html.h"
#include "markdown.h"
#include "render_options.h"
#include "scan_count.h"

extern "C" unsigned long long ql__scanned_bytes[SCAN_KINDS];
unsigned long long ql__scanned_bytes[SCAN_KINDS];

namespace {

/* The bound's constants, measured on the real-world corpus and the
 * hostile families (docs/robustness.md gives the figures). */
constexpr double K = 48;
constexpr double D = 4;
constexpr double C = 4096;
constexpr double A = 2;
/* With the address hooks' stand-in, per byte of the render's address
 * budget: the stand-in's copy of what it is handed, and the parser's own
 * reading of it, which finds the address's end and its title (past the
 * address itself: the title search and the blanks before the ")") and
 * copies it for the callback.  The budget is linear in the text, but its
 * constant term is far above the bound's at a fuzzer's sizes. */
constexpr double H = 3;

const char *const kind_names[SCAN_KINDS] = {
	"walk", "lines", "emphasis", "codespan", "link", "tag", "autolink", "index-build", "index-query", "copy", "growth", "hook",
};

/* libFuzzer reads this section as coverage: per extension bit (and one
 * for none) and per kind of scan and all kinds, one counter per quarter
 * power of two of the cost per byte. */
constexpr size_t LEVELS = 48;
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t
	cost_levels[render_options::EXTENSION_BITS + 1][SCAN_KINDS + 1][LEVELS];

using render_options::choice;

/* The deepest nesting the render reached, as the pools keep it. */
size_t buffers_held(const ql_markdown *md)
{
	return render_options::pool_buffers(md->work_bufs[WORK_BLOCK]) + render_options::pool_buffers(md->work_bufs[WORK_SPAN]);
}

unsigned long long total(const unsigned long long *counts)
{
	unsigned long long sum = 0;
	for (size_t k = 0; k < SCAN_KINDS; ++k)
		sum += counts[k];
	return sum;
}

/* The count but for growth copies, which follow the bytes the buffers
 * hold, output included: they are held to the output term, not to the
 * bound after the first drop, where a parent still takes in what a child
 * kept before its append was dropped. */
unsigned long long parsing(const unsigned long long *counts)
{
	return total(counts) - counts[SCAN_GROWTH];
}

/* Reports the cost per byte of each kind, and of all, to the fuzzer,
 * under each extension the render had. */
void report_levels(const unsigned long long *counts, size_t text, unsigned extensions)
{
	for (size_t k = 0; k <= SCAN_KINDS; ++k) {
		const double per_byte = double(k < SCAN_KINDS ? counts[k] : total(counts)) / double(text + 64);
		if (per_byte < 1)
			continue;
		size_t level = static_cast<size_t>(4 * std::log2(per_byte));
		if (level >= LEVELS)
			level = LEVELS - 1;
		if (extensions == 0)
			cost_levels[render_options::EXTENSION_BITS][k][level] = 1;
		for (unsigned bit = 0; bit < render_options::EXTENSION_BITS; ++bit)
			if (extensions & (1u << bit))
				cost_levels[bit][k][level] = 1;
	}
}

/* The first dropped append of the render being bounded: the drops the
 * thread had counted when it began, and the bytes visited when a wrapped
 * callback first saw more.  The fuzzer runs one render at a time. */
struct drop_watch {
	ql_callbacks inner;
	unsigned long long drops_at_start;
	bool seen;
	unsigned long long visited_at_drop;
};
drop_watch watch;

unsigned long long drops_now()
{
	const buf_drop_counts d = bufdropped();
	return d.over_limit + d.no_memory;
}

void note_drop()
{
	if (watch.seen || drops_now() == watch.drops_at_start)
		return;
	watch.seen = true;
	watch.visited_at_drop = parsing(ql__scanned_bytes);
}

/* A callback slot that notes a drop, then calls the renderer's own. */
template <auto Slot>
struct watched;
template <typename R, typename... Args, R (*ql_callbacks::*Slot)(Args...)>
struct watched<Slot> {
	static R call(Args... args)
	{
		note_drop();
		return (watch.inner.*Slot)(args...);
	}
};

template <auto... Slots>
void wrap_slots(ql_callbacks &cb)
{
	((cb.*Slots = cb.*Slots ? watched<Slots>::call : nullptr), ...);
}

/* The renderer's table with its slots wrapped, but for the three the
 * parser knows the renderer's own by: text, links and images, which it
 * joins or judges by their addresses at once.  Wrapped, they would make
 * the parser hand every refused link's whole address to a callback it
 * cannot see into, as a caller's own may cost it; a drop in one of them
 * is noted at the next wrapped call. */
ql_callbacks watched_callbacks(const ql_callbacks &inner)
{
	ql_callbacks cb = inner;
	using c = ql_callbacks;
	wrap_slots<&c::blockcode, &c::blockquote, &c::raw_block, &c::header, &c::hrule, &c::list, &c::listitem,
	           &c::paragraph, &c::table, &c::tablerow, &c::tablecell, &c::autolink, &c::codespan,
	           &c::double_emphasis, &c::emphasis, &c::linebreak, &c::raw_html, &c::triple_emphasis,
	           &c::strikethrough, &c::superscript, &c::entity, &c::doc_header, &c::doc_footer>(cb);
	return cb;
}

/* The stand-in for a caller's link and image hooks (the Tcl commands of
 * quillet::html): the address is handed over, counted, and comes back
 * unchanged, so the renderer's own callback judges it as it stands.  The
 * parser cannot see into such a callback, so each element costs it the
 * whole of its address: the parser's address budget holds what they are
 * handed to a bound linear in the text. */
ql_callbacks hooked;

buf *handed_over(const buf *address, buf *room)
{
	if (!address)
		return nullptr;
	count_scanned(SCAN_HOOK, address->size);
	bufput(room, address->data, address->size);
	return room;
}

int hook_link(buf *ob, const buf *link, const buf *title, const buf *content, void *opaque)
{
	buf *room = bufnew(64);
	const int taken = hooked.link(ob, handed_over(link, room), title, content, opaque);
	bufrelease(room);
	return taken;
}

int hook_image(buf *ob, const buf *link, const buf *title, const buf *alt, void *opaque)
{
	buf *room = bufnew(64);
	const int taken = hooked.image(ob, handed_over(link, room), title, alt, opaque);
	bufrelease(room);
	return taken;
}

/* cb with its link and image slots hooked, those it has. */
ql_callbacks with_hooks(const ql_callbacks &cb)
{
	hooked = cb;
	ql_callbacks out = cb;
	if (out.link)
		out.link = hook_link;
	if (out.image)
		out.image = hook_image;
	return out;
}

/* Renders doc and holds its count to the bound. */
void render_bounded(const variants::parser &p, const char *renderer, const ql_callbacks &cb, void *opaque,
                    const choice &c, const uint8_t *doc, size_t size)
{
	watch.inner = c.address_hook ? with_hooks(cb) : cb;
	const ql_callbacks wrapped = watched_callbacks(watch.inner);
	ql_markdown *md = p.create(c.extensions, c.max_nesting, &wrapped, opaque);
	if (!md)
		return;
	buf *ob = bufnew(64);
	for (unsigned long long &count : ql__scanned_bytes)
		count = 0;
	watch.drops_at_start = drops_now();
	watch.seen = false;
	p.render(ob, doc, size, md);
	note_drop();

	unsigned long long counts[SCAN_KINDS];
	for (size_t k = 0; k < SCAN_KINDS; ++k)
		counts[k] = ql__scanned_bytes[k];
	const size_t output = watch.seen ? std::max<size_t>(ob->size, BUF_MAX_SIZE) : ob->size;
	const size_t depth = buffers_held(md);
	const double addresses = c.address_hook ? H * double(md->nesting_budget) : 0;
	bufrelease(ob);
	p.destroy(md);

	report_levels(counts, size + output, c.extensions);
	const double visited = double(total(counts));
	const double bound = K * double(size + output) + D * double(depth) * double(size) + C + addresses;
	const double after_drop = watch.seen ? double(parsing(counts)) - double(watch.visited_at_drop) : 0;
	const double after_bound = A * double(size) + C;
	const bool failed = visited > bound || after_drop > after_bound;
	if (std::getenv("QUILLET_SCAN_REPORT") || failed) {
		std::fprintf(stderr, "%s %s, %s renderer%s: extensions %u, flags %u, nesting %zu: input %zu, output %zu, "
		             "depth %zu: %.0f visited, %.2f per byte of input and output, bound %.0f; "
		             "%.0f after the first drop, bound %.0f\n",
		             failed ? "property failed: work bound:" : "scans:", p.name, renderer,
		             c.address_hook ? " with address hooks" : "", c.extensions, c.flags,
		             c.max_nesting, size, output, depth, visited, visited / double(size + output + 1), bound,
		             after_drop, after_bound);
		for (size_t k = 0; k < SCAN_KINDS; ++k)
			std::fprintf(stderr, "  %-12s %llu\n", kind_names[k], counts[k]);
		if (failed)
			std::abort();
	}
}

/* The option groups a run can be held to, and what each forces. */
struct option_group {
	const char *name;
	bool sets_extensions;
	unsigned extensions;
	unsigned flags;
	bool address_hook;
};
constexpr unsigned COMMON_EXTENSIONS = EXT_NO_INTRA_EMPHASIS | EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK |
                                       EXT_STRIKETHROUGH | EXT_LAX_STARTS | EXT_FENCE_INFO | EXT_TASK_LISTS |
                                       EXT_FOOTNOTES | EXT_FRONT_MATTER;
constexpr option_group option_groups[] = {
	{"none", true, 0, 0, false},
	{"common", true, COMMON_EXTENSIONS, 0, false},
	{"every", true, (1u << render_options::EXTENSION_BITS) - 1, 0, false},
	{"safe", false, 0, HTML_FLAG_SKIP_HTML | HTML_FLAG_SAFE_URLS, false},
	{"hooks", false, 0, HTML_FLAG_SAFE_LINKS, true},
};

/* The group QUILLET_WORK_GROUP names, or null; an unknown name stops the
 * run at once rather than fuzz the wrong options. */
const option_group *forced_group()
{
	const char *name = std::getenv("QUILLET_WORK_GROUP");
	if (!name || !*name)
		return nullptr;
	for (const option_group &g : option_groups)
		if (std::string(name) == g.name)
			return &g;
	std::fprintf(stderr, "QUILLET_WORK_GROUP: no group \"%s\"\n", name);
	std::exit(2);
}

void force_group(choice &c)
{
	static const option_group *const group = forced_group();
	/* The address hooks' stand-in runs in its own group only, chosen by
	 * hand: with it, renders of a few kilobytes still reach the bound. */
	if (!group) {
		c.address_hook = false;
		return;
	}
	if (group->sets_extensions)
		c.extensions = group->extensions;
	c.flags |= group->flags;
	c.address_hook = group->address_hook;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < render_options::OPTION_BYTES)
		return 0;
	choice c = render_options::read_choice(data);
	force_group(c);
	const uint8_t *doc = data + render_options::OPTION_BYTES;
	const size_t doc_size = size - render_options::OPTION_BYTES;

	ql_callbacks html;
	html_render_options options;
	qlhtml_renderer(&html, &options, c.flags);
	if (c.hook)
		options.link_attr_hook = render_options::rel_hook;
	for (const variants::parser *p : {&variants::library(), &variants::eager()}) {
		options.toc_anchor_count = 0;
		render_bounded(*p, "html", html, &options, c, doc, doc_size);
	}

	ql_callbacks toc;
	html_render_options toc_options;
	qlhtml_toc_renderer_for(&toc, &toc_options, c.flags);
	render_bounded(variants::library(), "toc", toc, &toc_options, c, doc, doc_size);
	return 0;
}
