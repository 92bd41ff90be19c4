/*
 * Pins down the growth rules and edge cases of the byte buffer and the pointer stack. The buffer
 * tests hold their buf in a small owner that releases it at the end of the scope, then append,
 * remove or reset and compare the content, size and capacity. The stack tests work on a local
 * stack, which has to be initialised before use and freed at the end. Exact capacities are
 * compared in many places, so a new growth policy will show up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "buffer.h"
#include "stack.h"

namespace {

// Owns one buf, so that it is released even when an ASSERT leaves the test early. It must not be
// copied, as both copies would release the same record.
struct buffer {
	buf *b;
	explicit buffer(size_t unit) : b(bufnew(unit)) {}
	~buffer() { bufrelease(b); }
	std::string text() const { return std::string(reinterpret_cast<char *>(b->data), b->size); }
};

TEST(Buffer, NewBufferHasNoStorage)
{
	buffer b(64);
	ASSERT_NE(b.b, nullptr);
	// An append of no bytes must not allocate, which the null data below confirms.
	bufput(b.b, "x", 0);
	EXPECT_EQ(b.b->data, nullptr);
	EXPECT_EQ(b.b->size, 0u);
	EXPECT_EQ(b.b->capacity, 0u);
	EXPECT_EQ(b.b->unit, 64u);
}

TEST(Buffer, GrowsInWholeUnits)
{
	buffer one(64);
	bufputc(one.b, 'a');
	EXPECT_EQ(one.b->capacity, 64u);

	buffer hundred(64);
	std::string text(100, 'x');
	bufput(hundred.b, text.data(), text.size());
	EXPECT_EQ(hundred.b->capacity, 128u);
	// 129 bytes need a third unit: 3 * 64 = 192.
	EXPECT_EQ(bufgrow(hundred.b, 129), 0);
	EXPECT_EQ(hundred.b->capacity, 192u);
	EXPECT_EQ(hundred.text(), text);
}

TEST(Buffer, GrowthLimit)
{
	buffer b(4096);
	bufputs(b.b, "keep");
	// A refused request leaves storage and content as they were.
	EXPECT_EQ(bufgrow(b.b, BUF_MAX_SIZE + 1), -1);
	EXPECT_EQ(b.b->capacity, 4096u);
	EXPECT_EQ(b.text(), "keep");
	EXPECT_EQ(bufgrow(b.b, BUF_MAX_SIZE), 0);
	EXPECT_EQ(b.b->capacity, BUF_MAX_SIZE);

	/* An append that would need more than the limit is dropped whole. */
	std::string big(BUF_MAX_SIZE, 'y');
	bufput(b.b, big.data(), big.size());
	EXPECT_EQ(b.text(), "keep");
}

TEST(Buffer, UnitZeroNeverGrows)
{
	buffer b(0);
	// With no unit to grow by, appends are dropped, and bufcstr has no room even for its
	// terminator.
	bufputs(b.b, "text");
	bufputc(b.b, 'c');
	bufprintf(b.b, "%d", 42);
	EXPECT_EQ(b.b->size, 0u);
	EXPECT_EQ(bufcstr(b.b), nullptr);
	EXPECT_EQ(bufgrow(b.b, 1), -1);
}

TEST(Buffer, NullRecordsAreIgnored)
{
	bufput(nullptr, "x", 1);
	bufputs(nullptr, "x");
	bufputc(nullptr, 'x');
	bufprintf(nullptr, "%s", "x");
	bufslurp(nullptr, 1);
	bufreset(nullptr);
	bufrelease(nullptr);
	stack_free(nullptr);
	EXPECT_EQ(bufgrow(nullptr, 1), -1);
	EXPECT_EQ(bufcstr(nullptr), nullptr);
}

TEST(Buffer, PrintfFormatsTextLongerThanSpareRoom)
{
	buffer b(8);
	bufputs(b.b, "ab");
	// Two of eight bytes are used, leaving 6 for a text of 26. The result must be whole, not cut
	// to the first fit.
	bufprintf(b.b, "%s-%d", "a long piece of text", 12345);
	EXPECT_EQ(b.text(), "aba long piece of text-12345");
	bufprintf(b.b, "%c", '!');
	EXPECT_EQ(b.text(), "aba long piece of text-12345!");
}

TEST(Buffer, CstrTerminatesWithoutCounting)
{
	buffer b(64);
	bufputs(b.b, "abc");
	const char *s = bufcstr(b.b);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(b.b->size, 3u);

	// Three bytes fill the unit, so the terminator takes a second one: 6 in all.
	buffer exact(3);
	bufputs(exact.b, "abc");
	EXPECT_STREQ(bufcstr(exact.b), "abc");
	EXPECT_EQ(exact.b->capacity, 6u);
}

TEST(Buffer, Prefix)
{
	// The result is the difference of the first unequal bytes, taken as unsigned: 0xff against 'a'
	// is positive. Content that ends before the prefix does still gives 0.
	struct {
		const char *content;
		const char *prefix;
		int expected;
	} const cases[] = {
		{"mailto:abc", "mailto:", 0},
		{"mask", "mailto:", 's' - 'i'},
		{"ftp", "mailto:", 'f' - 'm'},
		{"", "mailto:", 0},
		{"mail", "mailto:", 0},
		{"anything", "", 0},
		{"\xff", "a", 0xff - 'a'},
	};
	for (const auto &c : cases) {
		buffer b(16);
		bufputs(b.b, c.content);
		EXPECT_EQ(bufprefix(b.b, c.prefix), c.expected) << c.content << " / " << c.prefix;
	}
}

TEST(Buffer, Slurp)
{
	struct {
		size_t count;
		// Taking as much as there is, or more, empties the buffer without giving back storage.
		const char *left;
	} const cases[] = {{2, "cdef"}, {6, ""}, {7, ""}, {0, "abcdef"}};
	for (const auto &c : cases) {
		buffer b(16);
		bufputs(b.b, "abcdef");
		bufslurp(b.b, c.count);
		EXPECT_EQ(b.text(), c.left) << c.count;
		EXPECT_EQ(b.b->capacity, 16u);
	}
}

TEST(Buffer, ResetKeepsUnit)
{
	buffer b(32);
	bufputs(b.b, "abc");
	bufreset(b.b);
	EXPECT_EQ(b.b->data, nullptr);
	EXPECT_EQ(b.b->size, 0u);
	EXPECT_EQ(b.b->capacity, 0u);
	bufputs(b.b, "x");
	EXPECT_EQ(b.text(), "x");
	EXPECT_EQ(b.b->capacity, 32u);
}

TEST(Buffer, NulIsAnOrdinaryByte)
{
	buffer b(4);
	bufput(b.b, "a\0b", 3);
	EXPECT_EQ(b.text(), std::string("a\0b", 3));
}

TEST(Stack, InitDefaultsToEightSlots)
{
	stack st;
	ASSERT_EQ(stack_init(&st, 0), 0);
	EXPECT_EQ(st.capacity, 8u);
	EXPECT_EQ(st.size, 0u);
	EXPECT_EQ(stack_pop(&st), nullptr);
	EXPECT_EQ(stack_top(&st), nullptr);
	for (size_t i = 0; i < st.capacity; ++i)
		EXPECT_EQ(st.items[i], nullptr);
	stack_free(&st);
	EXPECT_EQ(st.items, nullptr);
	EXPECT_EQ(st.capacity, 0u);
}

TEST(Stack, PopKeepsTheSlot)
{
	int a, b, c;
	stack st;
	stack_init(&st, 0);
	stack_push(&st, &a);
	stack_push(&st, &b);
	stack_push(&st, &c);
	EXPECT_EQ(stack_pop(&st), &c);
	EXPECT_EQ(st.size, 2u);
	EXPECT_EQ(stack_top(&st), &b);
	// A popped pointer stays in its slot above size, where it can be found and used again.
	EXPECT_EQ(st.items[2], &c);
	stack_free(&st);
}

TEST(Stack, PushKeepsRoomForTwiceTheCount)
{
	int item;
	stack st;
	stack_init(&st, 8);
	// A push with n items present makes sure of 2 * n slots: nothing changes up to n = 4, then 5
	// gives 10 and 9 gives 18.
	const size_t expected[] = {8, 8, 8, 8, 8, 10, 12, 14, 16, 18};
	for (size_t n = 0; n < sizeof expected / sizeof expected[0]; ++n) {
		ASSERT_EQ(stack_push(&st, &item), 0);
		EXPECT_EQ(st.capacity, expected[n]) << "push with " << n << " items present";
	}
	EXPECT_EQ(st.items[9], &item);
	stack_free(&st);
}

TEST(Stack, PushOntoAFreedStackGrows)
{
	int item;
	stack st;
	stack_init(&st, 4);
	stack_free(&st);
	// Twice the count is 0 here, so the push has to find a slot by some other minimum.
	ASSERT_EQ(stack_push(&st, &item), 0);
	EXPECT_EQ(st.size, 1u);
	EXPECT_GE(st.capacity, 1u);
	EXPECT_EQ(stack_top(&st), &item);
	stack_free(&st);
}

} // namespace
