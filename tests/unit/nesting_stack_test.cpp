/* The deepest nesting limit that quillet::html accepts, 1000, must render a
 * document nested that deep on a thread stack far smaller than the usual
 * 8 MiB default.  Measured: about 300 to 450 bytes of stack per level. */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "html.h"
#include "markdown.h"

namespace {

constexpr size_t DEEPEST = 1000;
constexpr size_t SMALL_STACK = 2u << 20;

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

std::string render_on_small_stack(const std::string &doc)
{
	job j{doc, {}};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, SMALL_STACK);
	pthread_t thread;
	EXPECT_EQ(pthread_create(&thread, &attr, render, &j), 0);
	pthread_join(thread, nullptr);
	pthread_attr_destroy(&attr);
	return j.html;
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

std::string repeat(const std::string &piece, size_t n)
{
	std::string out;
	for (size_t i = 0; i < n; ++i)
		out += piece;
	return out;
}

TEST(NestingStack, DeepestLimitFitsInASmallThreadStack)
{
	const size_t depth = DEEPEST - 1;
	std::string lists;
	for (size_t i = 0; i < depth / 3; ++i)
		lists += std::string(i * 4, ' ') + "- a\n";

	const struct {
		const char *name;
		std::string doc;
		std::string tag;
		size_t expected;
	} cases[] = {
		{"quotes", repeat("> ", depth) + "x\n", "<blockquote>", depth},
		/* a link level holds two buffers: its content and its address */
		{"links", repeat("[", depth) + "x" + repeat("](u)", depth) + "\n", "<a href", (depth + 1) / 2},
		{"lists", lists, "<ul>", depth / 3},
	};
	for (const auto &c : cases) {
		std::string html = render_on_small_stack(c.doc);
		EXPECT_EQ(count(html, c.tag), c.expected) << c.name;
	}
}

} // namespace
