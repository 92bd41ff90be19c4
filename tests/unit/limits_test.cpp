/* Deep nesting on small thread stacks.  On a stack of 2 MiB every kind of
 * nesting renders to the deepest limit quillet::html accepts, 1000.  On a
 * stack of 256 KiB a level that the stack cannot hold is refused like one
 * past the nesting limit: no document overflows it, the output is complete
 * HTML, and it is the same on every thread with the same stack.  Each
 * document ends in a long paragraph, so that the nesting budget (32 bytes
 * of content per byte of text) holds all of its levels. */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <string>

#include "../support/cases.h"
#include "../support/html_check.h"
#include "html.h"
#include "markdown.h"

namespace {

using support::repeat;
using support::nested_lists;

constexpr size_t DEEPEST = 1000;
constexpr size_t ROOMY_STACK = 2u << 20;
constexpr size_t SMALL_STACK = 256u << 10;

struct job {
	std::string doc;
	std::string html;
};

void *render(void *arg)
{
	job *j = static_cast<job *>(arg);
	ql_callbacks cb;
	html_render_options options;
	qlhtml_renderer(&cb, &options, 0);
	ql_markdown *md = ql_markdown_new(0xff, DEEPEST, &cb, &options);
	buf *ob = bufnew(1024);
	ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(j->doc.data()), j->doc.size(), md);
	j->html.assign(reinterpret_cast<const char *>(ob->data), ob->size);
	bufrelease(ob);
	ql_markdown_free(md);
	return nullptr;
}

std::string render_on_stack(const std::string &doc, size_t stack_size)
{
	job j{doc, {}};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, stack_size);
	pthread_t thread;
	EXPECT_EQ(pthread_create(&thread, &attr, render, &j), 0);
	pthread_join(thread, nullptr);
	pthread_attr_destroy(&attr);
	return j.html;
}

/* The paragraph after each document: the deepest lists, four spaces a
 * level, move some 25 MB of content through their levels. */
const std::string padding = "\n" + repeat("word ", 200000) + "\n";

/* The deepest document of each kind, and the element it nests with how
 * many of them the limit 1000 renders. */
const struct {
	const char *name;
	std::string doc;
	const char *tag;
	size_t levels;
} kinds[] = {
	{"quotes", repeat("> ", DEEPEST - 1) + "x\n" + padding, "<blockquote>", DEEPEST - 1},
	/* a list level holds three buffers */
	{"lists", nested_lists((DEEPEST - 1) / 3, "a") + padding, "<ul>", (DEEPEST - 1) / 3},
	/* one link cannot hold another: the outermost one is the link, the
	 * rest its text */
	{"links", repeat("[", DEEPEST - 1) + "x" + repeat("](u)", DEEPEST - 1) + "\n" + padding, "<a href", 1},
	{"reference links",
	 "[x]: /u\n\n" + repeat("[", DEEPEST - 1) + "x" + repeat("][x]", DEEPEST - 1) + "\n" + padding, "<a href",
	 1},
	/* emphasis alone nests two deep ("*a _b"); a link between levels
	 * lets each closer search step over the deeper ones */
	{"emphasis", repeat("*[", DEEPEST / 3) + "x" + repeat("](u)*", DEEPEST / 3) + "\n" + padding, "<em>",
	 DEEPEST / 3},
	/* an image's text is its alt text, never parsed: one image */
	{"images", repeat("![", DEEPEST - 1) + "x" + repeat("](i)", DEEPEST - 1) + "\n" + padding, "<img", 1},
};

TEST(NestingStack, DeepestLimitRendersInFullOnTwoMebibytes)
{
	for (const auto &kind : kinds)
		EXPECT_EQ(html_check::count(render_on_stack(kind.doc, ROOMY_STACK), kind.tag), kind.levels) << kind.name;
}

TEST(NestingStack, DeepestLimitHoldsOnAQuarterMebibyte)
{
	for (const auto &kind : kinds) {
		const std::string html = render_on_stack(kind.doc, SMALL_STACK);
		EXPECT_EQ(html_check::check_document(html, {}), "") << kind.name;
		/* The stack holds at least the levels of the usual limit. */
		EXPECT_GE(html_check::count(html, kind.tag), std::min<size_t>(kind.levels, 16)) << kind.name;
		EXPECT_EQ(render_on_stack(kind.doc, SMALL_STACK), html) << kind.name << ": differs on the same stack";
	}
}

} // namespace
