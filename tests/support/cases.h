/* What the C API tests share besides their renderers: texts built by
 * repetition, and case tables checked against the trace renderer, each case
 * named in its failure message. */
#ifndef QUILLET_TEST_CASES_H
#define QUILLET_TEST_CASES_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "trace_renderer.h"

namespace support {

inline std::string repeat(std::string_view unit, size_t count)
{
	std::string s;
	s.reserve(unit.size() * count);
	for (size_t i = 0; i < count; ++i)
		s += unit;
	return s;
}

/* levels lists, each nested in the one before, four spaces a level. */
inline std::string nested_lists(size_t levels, std::string_view item)
{
	std::string lists;
	for (size_t i = 0; i < levels; ++i)
		lists += std::string(i * 4, ' ') + "- " + std::string(item) + "\n";
	return lists;
}

/* One document and its trace; extensions and the callbacks refused
 * (trace::REFUSE_ bits) are added to the table's. */
struct trace_case {
	const char *name;
	std::string doc;
	std::string expected;
	unsigned extensions = 0;
	unsigned refuse = 0;
};

template <size_t N>
void expect_traces(const trace_case (&cases)[N], unsigned extensions = 0, const ql_callbacks *table = nullptr,
                   size_t max_nesting = 16, trace::options o = trace::options())
{
	for (const trace_case &c : cases) {
		trace::options with = o;
		with.refuse |= c.refuse;
		EXPECT_EQ(trace::render(c.doc, extensions | c.extensions, table, max_nesting, with), c.expected)
		    << c.name << ": " << testing::PrintToString(c.doc);
	}
}

} // namespace support

#endif
