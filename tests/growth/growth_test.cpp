/* Buffer growth under an allocator that always moves (moving_alloc.h):
 * the bytes copied by growth stay within a constant times the bytes held,
 * for one buffer grown an append at a time and for the parser's working
 * and output buffers on text that makes them grow a little at a time. */
#include <gtest/gtest.h>

#include <string>

#include "buffer.h"
#include "html.h"
#include "markdown.h"
#include "moving_alloc.h"

namespace {

/* Copies per byte held that growth may cost: a factor of growth f copies
 * at most 1 / (f - 1) times the final size in all, 4 for a quarter more,
 * and the last growth may pass the request by a quarter. */
constexpr double copies_per_byte = 5;

TEST(Growth, AppendsOneByteAtATime)
{
	for (size_t unit : {size_t(1), size_t(64), size_t(4096)}) {
		buf *b = bufnew(unit);
		const unsigned long long before = moving_alloc_copied();
		constexpr size_t total = 1 << 20;
		for (size_t i = 0; i < total; ++i)
			bufputc(b, 'a' + i % 26);
		const unsigned long long copied = moving_alloc_copied() - before;
		EXPECT_EQ(b->size, total);
		EXPECT_EQ(b->capacity % unit, 0u) << "unit " << unit;
		EXPECT_LE(double(copied), copies_per_byte * total) << "unit " << unit;
		bufrelease(b);
	}
}

/* Documents whose working text, span buffers and output grow by small
 * appends; the copies are held to the input and output together. */
TEST(Growth, RendersCopyLinearly)
{
	const std::pair<const char *, size_t> shapes[] = {
		{"</a ", 65536},
		{"\ta", 131072},
		{"> a\n", 65536},
		{"- a\n", 65536},
		{"*a* ", 65536},
	};
	for (const auto &[unit, count] : shapes) {
		std::string doc;
		for (size_t i = 0; i < count; ++i)
			doc += unit;
		ql_callbacks cb;
		html_render_options options;
		qlhtml_renderer(&cb, &options, 0);
		ql_markdown *md = ql_markdown_new(0, 16, &cb, &options);
		ASSERT_NE(md, nullptr);
		buf *ob = bufnew(64);
		const unsigned long long before = moving_alloc_copied();
		ql_markdown_render(ob, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), md);
		const unsigned long long copied = moving_alloc_copied() - before;
		EXPECT_GT(ob->size, 0u) << unit;
		EXPECT_LE(double(copied), 2 * copies_per_byte * double(doc.size() + ob->size))
		        << unit << ": " << copied << " bytes copied";
		bufrelease(ob);
		ql_markdown_free(md);
	}
}

} // namespace
