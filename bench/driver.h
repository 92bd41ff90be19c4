/* What the benchmark drivers share: the corpus they read by default, the
 * extensions of their "all" configuration, the quillet command's nesting
 * limit, and the median they report. */
#ifndef QUILLET_BENCH_DRIVER_H
#define QUILLET_BENCH_DRIVER_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "markdown.h"

#ifndef QUILLET_BENCH_DEFAULT_CORPUS
#define QUILLET_BENCH_DEFAULT_CORPUS "../shared/bench/corpus.md"
#endif

/* The extensions of the "all" configuration. */
constexpr unsigned ALL_EXTENSION_BITS =
	EXT_TABLES | EXT_FENCED_CODE | EXT_AUTOLINK | EXT_STRIKETHROUGH | EXT_SUPERSCRIPT;

/* The nesting limit of the quillet command. */
constexpr size_t BENCH_MAX_NESTING = 16;

inline double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

#endif
