/* The index of a top-level span and the reference index: the position
 * sets and the tables built from them (backquote runs, closer tables,
 * bracket partners, hash checkpoints), the searches that read them, the
 * reference table by full hash and the refusal memo's checks.  What each
 * answers is listed in markdown_linear.h; every answer is the one the plain
 * scan of the rule in markdown_blocks.cpp or markdown_spans.cpp would give. */
#include "markdown_linear.h"

#include "autolink_internal.h"
#include "byte_scan.h"
#include "hash_keys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quillet_linear {

namespace {

/* ---- Byte classes ---- */

/* The bytes of a class, as a table of 0 and 1 by byte value; a class of
 * at most four bytes, or of all but four, also lists them, so that 16 bytes
 * of text are classified with a few vector compares. */
struct byte_class {
	uint8_t member[256];
	int listed;          /* how many bytes are listed (0 to 4), -1 for none */
	bool complement;     /* the listed bytes are those outside the class */
	uint8_t list[4];
};

template <typename Test>
constexpr byte_class make_class(Test test)
{
	byte_class cls{};
	int inside = 0;
	for (int c = 0; c < 256; ++c) {
		cls.member[c] = test(static_cast<uint8_t>(c)) ? 1 : 0;
		inside += cls.member[c];
	}
	cls.complement = inside > 128;
	const int listed = cls.complement ? 256 - inside : inside;
	cls.listed = listed <= 4 ? listed : -1;
	int n = 0;
	for (int c = 0; c < 256 && cls.listed >= 0; ++c)
		if (cls.member[c] != (cls.complement ? 1 : 0))
			cls.list[n++] = static_cast<uint8_t>(c);
	return cls;
}

#if QL_SSE2
/* The members among the 64 bytes at p, by vector compares. */
inline uint64_t listed_word(const uint8_t *p, const byte_class &cls)
{
	uint64_t word = 0;
	for (unsigned part = 0; part < 4; ++part) {
		const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * part));
		__m128i hit = _mm_setzero_si128();
		for (int i = 0; i < cls.listed; ++i)
			hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(cls.list[i]))));
		word |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit))) << (16 * part);
	}
	return cls.complement ? ~word : word;
}
#endif

/* The positions among 64w .. 64w+63 of data[0 .. size) whose byte is in
 * cls, as bits. */
inline uint64_t class_word(const uint8_t *data, size_t size, size_t w, const byte_class &cls)
{
	const size_t first = w * 64;
	if (first >= size)
		return 0;
	const uint8_t *p = data + first;
	const uint8_t *m = cls.member;
	uint64_t word = 0;
#if QL_SSE2
	if (size - first >= 64 && cls.listed >= 0)
		return listed_word(p, cls);
#endif
	if (size - first >= 64) {
		for (unsigned b = 0; b < 64; b += 8) {
			const uint64_t eight = uint64_t(m[p[b]]) | uint64_t(m[p[b + 1]]) << 1 | uint64_t(m[p[b + 2]]) << 2 |
			                       uint64_t(m[p[b + 3]]) << 3 | uint64_t(m[p[b + 4]]) << 4 |
			                       uint64_t(m[p[b + 5]]) << 5 | uint64_t(m[p[b + 6]]) << 6 |
			                       uint64_t(m[p[b + 7]]) << 7;
			word |= eight << b;
		}
	} else {
		for (size_t b = 0; b < size - first; ++b)
			word |= uint64_t(m[p[b]]) << b;
	}
	return word;
}

/* The positions whose previous (next) byte is in the class whose words are
 * given, across the boundary between words. */
inline uint64_t after_class(uint64_t previous_word, uint64_t word) { return word << 1 | previous_word >> 63; }
inline uint64_t before_class(uint64_t word, uint64_t next_word) { return word >> 1 | next_word << 63; }

/* Byte classes of the position sets. */
constexpr byte_class blank_bytes = make_class(ascii::is_blank);
constexpr byte_class non_blank_bytes = make_class([](uint8_t c) { return !ascii::is_blank(c); });
constexpr byte_class backslash_bytes = make_class([](uint8_t c) { return c == '\\'; });
constexpr byte_class non_backslash_bytes = make_class([](uint8_t c) { return c != '\\'; });
constexpr byte_class gt_bytes = make_class([](uint8_t c) { return c == '>'; });
constexpr byte_class close_bracket_bytes = make_class([](uint8_t c) { return c == ']'; });
constexpr byte_class open_bracket_bytes = make_class([](uint8_t c) { return c == '['; });
constexpr byte_class close_paren_bytes = make_class([](uint8_t c) { return c == ')'; });
constexpr byte_class line_feed_bytes = make_class([](uint8_t c) { return c == '\n'; });
constexpr byte_class at_bytes = make_class([](uint8_t c) { return c == '@'; });
constexpr byte_class dot_bytes = make_class([](uint8_t c) { return c == '.'; });
constexpr byte_class url_stop_bytes =
	make_class([](uint8_t c) { return c == ')' || c == '\'' || c == '"'; });
constexpr byte_class address_mark_bytes = make_class(is_address_mark);
constexpr byte_class angle_stop_bytes = make_class(
	[](uint8_t c) { return c == '>' || c == '\'' || c == '"' || c == ' ' || c == '\n'; });
constexpr byte_class domain_break_bytes =
	make_class([](uint8_t c) { return !autolink::is_domain_byte(c); });
constexpr byte_class email_break_bytes = make_class([](uint8_t c) { return !autolink::is_email_byte(c); });
constexpr byte_class construct_bytes = make_class([](uint8_t c) { return c == '`' || c == '['; });
constexpr byte_class delimiter_bytes[3] = {
	make_class([](uint8_t c) { return c == '*'; }),
	make_class([](uint8_t c) { return c == '_'; }),
	make_class([](uint8_t c) { return c == '~'; }),
};

/* The class words of the word before, at and after the one being filled,
 * for sets whose members depend on a neighbouring byte; the set is filled
 * in order, so each word is computed once. */
class class_window {
public:
	class_window(const uint8_t *data, size_t size, const byte_class &cls) : data_(data), size_(size), cls_(cls) {}

	void advance(size_t w)
	{
		if (w == 0) {
			previous = 0;
			current = class_word(data_, size_, 0, cls_);
		} else {
			previous = current;
			current = next;
		}
		next = class_word(data_, size_, w + 1, cls_);
	}

	uint64_t previous = 0, current = 0, next = 0;

	/* The positions right after (before) a member. */
	uint64_t after() const { return after_class(previous, current); }
	uint64_t before() const { return before_class(current, next); }

private:
	const uint8_t *data_;
	size_t size_;
	const byte_class &cls_;
};

/* The bit of position 0 in word w. */
uint64_t first_bit(size_t w) { return w == 0 ? 1 : 0; }

/* The position sets of single bytes and byte classes that the span
 * handlers search through the index.  Every set is defined here once, so
 * that whichever handler builds it first builds the same one. */
} // namespace

const position_set *build_byte_set(span_index &ix, unsigned id)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const auto of_class = [&ix, id, d, size](const byte_class &cls) {
		return span_set(ix, id, [d, size, &cls](size_t w) { return class_word(d, size, w, cls); });
	};
	/* Where a backslash-aware scan that passes a position stops there:
	 * the byte is a stop byte and not escaped, that is, not preceded by
	 * an odd run of backslashes.  Words are filled in order, so whether
	 * the run before a word is odd is carried from word to word. */
	const auto unescaped = [&ix, id, d, size](const byte_class &stops) {
		return span_set(ix, id, [d, size, &stops, odd = false](size_t w) mutable {
			const uint64_t backslashes = class_word(d, size, w, backslash_bytes);
			const uint64_t stop = class_word(d, size, w, stops);
			if (!backslashes && !odd)
				return stop;
			uint64_t escaped = 0;
			for (unsigned b = 0; b < 64; ++b) {
				if (odd)
					escaped |= uint64_t(1) << b;
				odd = (backslashes >> b & 1) ? !odd : false;
			}
			return stop & ~escaped;
		});
	};
	switch (id) {
	case SET_GT: return of_class(gt_bytes);
	case SET_CLOSE_BRACKET: return of_class(close_bracket_bytes);
	case SET_OPEN_BRACKET: return of_class(open_bracket_bytes);
	case SET_CLOSE_PAREN: return of_class(close_paren_bytes);
	case SET_NON_BLANK: return of_class(non_blank_bytes);
	case SET_BLANK: return of_class(blank_bytes);
	case SET_LINE_FEED: return of_class(line_feed_bytes);
	case SET_NON_BACKSLASH: return of_class(non_backslash_bytes);
	case SET_DOMAIN_BREAK: return of_class(domain_break_bytes);
	case SET_EMAIL_BREAK: return of_class(email_break_bytes);
	case SET_AT: return of_class(at_bytes);
	case SET_DOT: return of_class(dot_bytes);
	case SET_URL_STOP: return unescaped(url_stop_bytes);
	case SET_TITLE_STOP: return unescaped(close_paren_bytes);
	case SET_ANGLE_STOP: return unescaped(angle_stop_bytes);
	case SET_ADDRESS_MARK: return of_class(address_mark_bytes);
	case SET_GROUP_END:
		/* ")" or the byte after a backslash. */
		return span_set(ix, id, [d, size, slash = class_window(d, size, backslash_bytes)](size_t w) mutable {
			slash.advance(w);
			return class_word(d, size, w, close_paren_bytes) | slash.after();
		});
	case SET_EMPH_CONSTRUCT:
		/* A backquote or "[" not after a backslash (never position 0). */
		return span_set(ix, id, [d, size, slash = class_window(d, size, backslash_bytes)](size_t w) mutable {
			slash.advance(w);
			return class_word(d, size, w, construct_bytes) & ~slash.after() & ~first_bit(w);
		});
	default:
		return nullptr;
	}
}

/* ---- Code spans ---- */

namespace {

/* The maximal runs of backquotes of the top-level span, in order, and over
 * their lengths a tree of maxima, so that the first run from a given one on
 * that is at least n long takes a logarithmic number of steps: code spans
 * whose runs never find a partner do not rescan the rest of the text.  The
 * tree's leaves are blocks of RUN_BLOCK runs, read one by one at both ends
 * of a search, so that the tree, whose leaves are a power of two, takes
 * far less than the runs themselves. */
constexpr size_t RUN_BLOCK = 8;

struct backquote_runs {
	const uint32_t *start = nullptr;
	const uint32_t *length = nullptr;
	const uint32_t *tree = nullptr;
	size_t count = 0;
	size_t leaves = 0;

	/* The run that holds the backquote at pos. */
	size_t run_at(size_t pos) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		return static_cast<size_t>(std::upper_bound(start, start + count, pos) - start) - 1;
	}

	/* The first run from run on within run's block that is at least n
	 * long, or none. */
	size_t in_block(size_t run, size_t n) const
	{
		const size_t end = std::min((run / RUN_BLOCK + 1) * RUN_BLOCK, count);
		count_scanned(SCAN_INDEX_QUERY, end - run);
		for (; run < end; ++run)
			if (length[run] >= n)
				return run;
		return none;
	}

	/* The first run from run on that is at least n long, or none. */
	size_t first_at_least(size_t run, size_t n) const
	{
		if (run >= count)
			return none;
		const size_t found = in_block(run, n);
		if (found != none)
			return found;
		const size_t block = run / RUN_BLOCK + 1;
		if (block >= leaves)
			return none;
		count_scanned(SCAN_INDEX_QUERY, 1);
		size_t node = leaves + block;
		if (tree[node] < n) {
			for (;;) {
				if (node == 1)
					return none;
				if (node & 1) {
					node >>= 1;
					continue;
				}
				node++;
				if (tree[node] >= n)
					break;
			}
			while (node < leaves)
				node = tree[2 * node] >= n ? 2 * node : 2 * node + 1;
		}
		return in_block((node - leaves) * RUN_BLOCK, n);
	}
};

bool build_backquote_runs(span_index &ix)
{
	const uint8_t *data = ix.base;
	const size_t size = ix.size;
	count_scanned(SCAN_INDEX_BUILD, size);
	/* Backquotes are rare: found with memchr. */
	const auto next_backquote = [data, size](size_t p) {
		const void *q = p < size ? std::memchr(data + p, '`', size - p) : nullptr;
		return q ? static_cast<size_t>(static_cast<const uint8_t *>(q) - data) : size;
	};
	size_t count = 0;
	for (size_t p = next_backquote(0); p < size; p = next_backquote(p)) {
		count++;
		while (p < size && data[p] == '`')
			p++;
	}
	const size_t blocks = (count + RUN_BLOCK - 1) / RUN_BLOCK;
	size_t leaves = 1;
	while (leaves < blocks)
		leaves *= 2;

	auto &start = ix.arrays[ARRAY_RUN_START];
	auto &length = ix.arrays[ARRAY_RUN_LENGTH];
	auto &tree = ix.arrays[ARRAY_RUN_TREE];
	if (!start.reserve(count + 1) || !length.reserve(count + 1) || !tree.reserve(2 * leaves))
		return false;

	size_t run = 0;
	for (size_t p = next_backquote(0); p < size; p = next_backquote(p)) {
		const size_t first = p;
		while (p < size && data[p] == '`')
			p++;
		start[run] = static_cast<uint32_t>(first);
		length[run] = static_cast<uint32_t>(p - first);
		run++;
	}
	for (size_t i = 0; i < leaves; ++i) {
		uint32_t longest = 0;
		for (size_t r = i * RUN_BLOCK; r < std::min((i + 1) * RUN_BLOCK, count); ++r)
			longest = std::max(longest, length[r]);
		tree[leaves + i] = longest;
	}
	for (size_t node = leaves; node-- > 1;)
		tree[node] = tree[2 * node] > tree[2 * node + 1] ? tree[2 * node] : tree[2 * node + 1];
	ix.array_length[ARRAY_RUN_START] = count;
	ix.array_length[ARRAY_RUN_TREE] = leaves;
	return true;
}

/* The runs of the active span; false when they cannot be built. */
bool get_backquote_runs(span_index &ix, backquote_runs *runs)
{
	if (!span_tables(ix, ARRAY_RUN_START, [&ix] { return build_backquote_runs(ix); }))
		return false;
	runs->start = ix.arrays[ARRAY_RUN_START].get();
	runs->length = ix.arrays[ARRAY_RUN_LENGTH].get();
	runs->tree = ix.arrays[ARRAY_RUN_TREE].get();
	runs->count = ix.array_length[ARRAY_RUN_START];
	runs->leaves = ix.array_length[ARRAY_RUN_TREE];
	return true;
}

} // namespace

size_t codespan_end(span_index &ix, const uint8_t *data, size_t size, size_t *delims)
{
	backquote_runs runs;
	if (!get_backquote_runs(ix, &runs))
		return none;
	const size_t pos = position_in(ix, data);
	const size_t end = pos + size;
	const size_t run = runs.run_at(pos);
	const size_t run_end = runs.start[run] + runs.length[run];
	*delims = (run_end < end ? run_end : end) - pos;
	if (run_end >= end)
		return 0;
	const size_t closing = runs.first_at_least(run + 1, *delims);
	if (closing == none || runs.start[closing] + *delims > end)
		return 0;
	return runs.start[closing] + *delims - pos;
}

/* The plain scan: the opening run, then n backquotes in a row. */

/* ---- Emphasis closers ----
 * The closing loop of an emphasis (find_closer in markdown_spans.cpp) calls
 * find_emph_char from each rejected candidate on; an opener without a
 * closer thus rescans the rest of the span, and so does every other opener.
 * Through the index the same search skips the candidates its loop would
 * reject at once (sets of the acceptable ones), steps over code spans and
 * brackets with the partner tables, and remembers, at every construct or
 * rejected candidate it passed, where the search ended: any later search
 * of the same kind that reaches that point under the same span end stops
 * there.  Where the search starts still matters (it decides which
 * backquotes open a code span), and so does the span end; both are part of
 * what is remembered. */

namespace {

unsigned delimiter_slot(uint8_t c)
{
	return c == '*' ? 0 : c == '_' ? 1 : 2;
}

struct closer_tables {
	const position_set *closers;
	const position_set *constructs;
	const position_set *delimiters;
	const position_set *close_brackets;
	const position_set *close_parens;
	const position_set *non_blank;
	const position_set *points; /* where a search may be remembered */
	backquote_runs runs;
};

/* Whether a closing search must stop at the delimiter c at pos of the
 * span (pos > 0), whose end is end: its loop takes a closer there, or
 * rejects one by jumping over the next byte while that byte is one the
 * search stops at (another delimiter, a backquote or a bracket).  At every
 * other delimiter the loop goes on at the next byte, as if it were text. */
bool search_stops_at(closer_kind kind, const uint8_t *d, size_t pos, size_t end, uint8_t c, bool no_intra)
{
	size_t next;
	const closer_verdict verdict = judge_closer(kind, d, pos, end, c, no_intra, &next);
	return verdict == CLOSER_TAKEN || (verdict == CLOSER_GO_ON && next > pos + 1 && stops_emph_search(d[pos + 1], c));
}

/* The tables a search of one closer kind reads.  The closer set holds the
 * delimiters the search stops at, judged against the whole span: where a
 * span nested in it ends, only the candidate on its last byte may be
 * judged otherwise, and the search judges that one itself. */
bool build_closer_tables(span_index &ix, closer_kind kind, uint8_t c, bool no_intra, closer_tables *t)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const unsigned slot = delimiter_slot(c);

	const byte_class &delimiter = delimiter_bytes[slot];
	t->delimiters = span_set(ix, SET_DELIMITER + slot,
	                         [d, size, &delimiter](size_t w) { return class_word(d, size, w, delimiter); });
	if (!t->delimiters)
		return false;
	t->closers = span_set(ix, SET_CLOSER + 3 * kind + slot, [=, delimiters = t->delimiters](size_t w) {
		uint64_t word = 0;
		for (uint64_t bits = delimiters->word(w) & ~first_bit(w); bits; bits &= bits - 1) {
			const unsigned bit = lowest_bit(bits);
			if (search_stops_at(kind, d, w * 64 + bit, size, c, no_intra))
				word |= uint64_t(1) << bit;
		}
		return word;
	});
	t->constructs = byte_set(ix, SET_EMPH_CONSTRUCT);
	t->close_brackets = byte_set(ix, SET_CLOSE_BRACKET);
	t->close_parens = byte_set(ix, SET_CLOSE_PAREN);
	t->non_blank = byte_set(ix, SET_NON_BLANK);
	if (!t->closers || !t->constructs || !t->close_brackets || !t->close_parens || !t->non_blank ||
	    !get_backquote_runs(ix, &t->runs))
		return false;
	/* The points a search passes: constructs and rejected candidates. */
	t->points = span_set(ix, SET_EMPH_POINT + slot, [constructs = t->constructs,
	                                                                 delimiters = t->delimiters](size_t w) {
		return constructs->word(w) | delimiters->word(w);
	});
	return t->points != nullptr;
}

static_assert(sizeof(closer_tables) <= sizeof(span_index::closer_cache[0]), "closer tables fit their cache");

/* The tables of one closer kind and delimiter built for the span and
 * placed in its cache slot; null when they cannot be built. */
const closer_tables *cache_closer_tables(span_index &ix, closer_kind kind, uint8_t c, bool no_intra,
                                         unsigned slot)
{
	closer_tables t;
	if (!build_closer_tables(ix, kind, c, no_intra, &t))
		return nullptr;
	ix.closer_cache_serial[slot] = ix.serial;
	return new (ix.closer_cache[slot]) closer_tables(t);
}

/* The tables of one closer kind and delimiter, gathered once per span;
 * null when they cannot be built.  Searches ask for them at every
 * opener, so the cached answer is a lookup. */
inline const closer_tables *get_closer_tables(span_index &ix, closer_kind kind, uint8_t c, bool no_intra)
{
	const unsigned slot = 3 * kind + delimiter_slot(c);
	if (ix.closer_cache_serial[slot] == ix.serial)
		return std::launder(reinterpret_cast<const closer_tables *>(ix.closer_cache[slot]));
	return cache_closer_tables(ix, kind, c, no_intra, slot);
}

/* The first delimiter in [from, limit), or none. */
size_t first_delimiter(const closer_tables &t, size_t from, size_t limit)
{
	const size_t p = t.delimiters->next(from);
	return p < limit ? p : none;
}

/* What skip_emph_codespan and skip_emph_bracket decide about the
 * construct at pos under the span end end: it ends the search with a
 * candidate (none for no candidate at all), or the search resumes. */
struct construct_step {
	bool ended;
	size_t at;
};

construct_step step_over_construct(const closer_tables &t, const uint8_t *d, size_t pos, size_t end)
{
	if (d[pos] == '`') {
		const size_t run = t.runs.run_at(pos);
		const size_t run_end = t.runs.start[run] + t.runs.length[run];
		if (run_end >= end)
			return {true, none};
		const size_t n = run_end - pos;
		const size_t closing = t.runs.first_at_least(run + 1, n);
		const size_t at = closing == none ? none : t.runs.start[closing];
		if (at != none && at + n < end)
			return {false, at + n + 1};
		return {true, first_delimiter(t, run_end, at < end ? at : end)};
	}

	const size_t close = t.close_brackets->next(pos + 1);
	size_t found = first_delimiter(t, pos + 1, close < end ? close : end);
	if (close >= end)
		return {true, found};
	const size_t next = t.non_blank->next(close + 1);
	if (next >= end)
		return {true, found};
	if (d[next] != '[' && d[next] != '(')
		return found != none ? construct_step{true, found} : construct_step{false, next};
	const position_set *second = d[next] == '[' ? t.close_brackets : t.close_parens;
	const size_t second_close = second->next(next + 1);
	if (found == none)
		found = first_delimiter(t, next + 1, second_close < end ? second_close : end);
	if (second_close >= end)
		return {true, found};
	return {false, second_close + 1};
}

/* Whether a search of kind for c from x on, under the span end end, finds
 * nothing whatever it passes, closer being the first member of the closer
 * set from x on: every candidate the loop could take is in that set, but
 * for one on the span's last byte, which the search judges itself. */
bool nothing_closes_at(size_t closer, const uint8_t *d, closer_kind kind, uint8_t c, size_t x, size_t end)
{
	return closer >= end && (kind == CLOSE_TRIPLE || x >= end || d[end - 1] != c);
}

/* The same, the closer set looked up from x on. */
bool nothing_closes(const closer_tables &t, const uint8_t *d, closer_kind kind, uint8_t c, size_t x, size_t end)
{
	return nothing_closes_at(t.closers->next(x), d, kind, c, x, end);
}

/* The indexed search of one closer kind under one span end. */
class closer_search {
public:
	closer_search(span_index &ix, const closer_tables &t, closer_kind kind, uint8_t c, bool no_intra,
	              size_t end)
	    : t_(t), memo_(closer_memo(ix, 3 * kind + delimiter_slot(c), t.points->count())),
	      path_(ix.search_path), d_(ix.base),
	      kind_(kind), c_(c), no_intra_(no_intra), end_(end)
	{
	}

	/* The closer the loop finds when its first find_emph_char examines
	 * from x on, or none, remembered at every point passed when it passed
	 * more than one: a search that ends at its first point costs no more
	 * than a look at the memo would. */
	size_t find(size_t x)
	{
		path_length_ = 0;
		const size_t closer = t_.closers->next(x);
		if (nothing_closes_at(closer, d_, kind_, c_, x, end_))
			return none;
		const size_t found = walk(x, closer);
		const uint64_t value = static_cast<uint64_t>(end_) << 32 |
		                       (found == none ? UINT32_MAX : static_cast<uint32_t>(found));
		if (memo_ && path_length_ > 1)
			for (size_t i = 0; i < path_length_; ++i)
				memo_->put(path_[i], value);
		return found;
	}

private:
	closer_verdict judge(size_t pos, size_t *next) const
	{
		return judge_closer(kind_, d_, pos, end_, c_, no_intra_, next);
	}

	/* At a point the search passes (a construct, or a rejected double
	 * candidate): whether an earlier search under the same span end left
	 * its end there (true, with *found); else the point joins the path. */
	bool at_point(size_t pos, size_t *found)
	{
		if (!memo_)
			return false;
		const size_t point = t_.points->rank(pos);
		const uint64_t value = memo_->get(point);
		if (value && value >> 32 == end_) {
			const uint32_t result = static_cast<uint32_t>(value);
			*found = result == UINT32_MAX ? none : result;
			return true;
		}
		if (path_.reserve(path_length_ + 1))
			path_[path_length_++] = point;
		return false;
	}

	/* The walk from x, closer being the first member of the closer set
	 * from there, which find has looked up already. */
	size_t walk(size_t x, size_t closer)
	{
		size_t found = none;
		for (bool first = true;; first = false) {
			if (x >= end_)
				return none;
			if (!first)
				closer = t_.closers->next(x);
			const size_t construct = t_.constructs->next(x);
			size_t pos = closer < construct ? closer : construct;
			if (kind_ != CLOSE_TRIPLE && d_[end_ - 1] == c_ && pos >= end_ - 1) {
				/* A delimiter on the span's last byte, which the closer set
				 * judged against the byte after it in the whole span. */
				size_t next;
				return end_ >= 2 && judge(end_ - 1, &next) == CLOSER_TAKEN ? end_ - 1 : none;
			}
			if (pos >= end_)
				return none;

			size_t next = 0;
			if (d_[pos] == c_) {
				const closer_verdict v = judge(pos, &next);
				if (v == CLOSER_TAKEN)
					return pos;
				if (v == CLOSER_NONE)
					return none;
				if (at_point(pos, &found))
					return found;
				x = next;
				continue;
			}

			if (at_point(pos, &found))
				return found;
			const construct_step step = step_over_construct(t_, d_, pos, end_);
			if (!step.ended) {
				x = step.at;
				continue;
			}
			if (step.at == none)
				return none;
			const closer_verdict v = judge(step.at, &next);
			if (v == CLOSER_TAKEN)
				return step.at;
			if (v == CLOSER_NONE)
				return none;
			x = next;
		}
	}

	const closer_tables &t_;
	position_memo *memo_;
	heap_array<uint64_t> &path_;
	size_t path_length_ = 0;
	const uint8_t *d_;
	closer_kind kind_;
	uint8_t c_;
	bool no_intra_;
	size_t end_;
};

} // namespace

bool find_closer(span_index &ix, const uint8_t *data, size_t size, uint8_t c, closer_kind kind, bool no_intra,
                 size_t from, size_t *closer)
{
	const closer_tables *t = get_closer_tables(ix, kind, c, no_intra);
	if (!t)
		return false;
	const size_t base = position_in(ix, data);
	closer_search search(ix, *t, kind, c, no_intra, base + size);
	const size_t found = search.find(base + from);
	*closer = found == none ? 0 : found - base;
	return true;
}

bool no_closer_from(span_index &ix, const uint8_t *data, size_t size, closer_kind kind, bool no_intra, size_t from)
{
	const closer_tables *t = get_closer_tables(ix, kind, data[0], no_intra);
	if (!t)
		return false;
	const size_t at = position_in(ix, data);
	return nothing_closes(*t, ix.base, kind, data[0], at + from, at + size);
}

bool no_closer_after(span_index &ix, const uint8_t *data, size_t size, bool no_intra)
{
	const uint8_t c = data[0];
	if (data[size - 1] == c && size > 1)
		return false;
	const size_t at = position_in(ix, data);
	for (closer_kind kind : {CLOSE_SINGLE, CLOSE_DOUBLE, CLOSE_TRIPLE}) {
		if (c == '~' && kind != CLOSE_DOUBLE)
			continue;
		const closer_tables *t = get_closer_tables(ix, kind, c, no_intra);
		if (!t || at + 1 < t->closers->end())
			return false;
	}
	return true;
}

/* ---- Link texts ---- */

namespace {

/* For every "[" of the top-level span, the "]" at which the scan of
 * find_link_text_end from it ends, in one pass: the nesting level is a
 * running sum over the brackets that count (those not after a backslash),
 * and the scan from p ends at the first "]" that brings the sum below its
 * value at p.  The open scans wait on a stack whose targets only grow. */
bool build_bracket_partners(span_index &ix)
{
	const uint8_t *d = ix.base;
	const position_set *opens = byte_set(ix, SET_OPEN_BRACKET);
	const position_set *closes = byte_set(ix, SET_CLOSE_BRACKET);
	if (!opens || !closes)
		return false;
	/* Indexed by the rank of the "[" among the span's "[". */
	heap_array<uint32_t> &partner = ix.arrays[ARRAY_BRACKET_MATCH];
	heap_array<uint64_t> waiting;
	if (!partner.reserve(opens->count() + 1) || !waiting.reserve(opens->count() + 1))
		return false;
	count_scanned(SCAN_INDEX_BUILD, ix.size);

	size_t open = 0, rank = 0;
	int64_t level = 0;
	constexpr int64_t offset = int64_t(1) << 31;
	const size_t words = (ix.size + 63) / 64;
	for (size_t w = 0; w < words; ++w) {
		const uint64_t opening = opens->word(w);
		for (uint64_t brackets = opening | closes->word(w); brackets; brackets &= brackets - 1) {
			const size_t p = w * 64 + lowest_bit(brackets);
			const bool counts = p > 0 && d[p - 1] != '\\';
			if (opening >> (p % 64) & 1) {
				partner[rank] = UINT32_MAX;
				if (counts)
					level++;
				waiting[open++] = static_cast<uint64_t>(level - 1 + offset) << 32 | rank++;
			} else if (counts) {
				level--;
				while (open && static_cast<int64_t>(waiting[open - 1] >> 32) - offset == level)
					partner[static_cast<uint32_t>(waiting[--open])] = static_cast<uint32_t>(p);
			}
		}
	}
	return true;
}

} // namespace

bool link_text_end(span_index &ix, size_t at, size_t size, size_t *end)
{
	/* Without a "]" after it there is no end, and no partner table to
	 * build (a run of unclosed "[" builds none).  Once the table is there
	 * it answers at once. */
	if (!span_tables_tried(ix, ARRAY_BRACKET_MATCH) && no_member_in(ix, SET_CLOSE_BRACKET, at + 1, at + size)) {
		*end = 0;
		return true;
	}
	if (!span_tables(ix, ARRAY_BRACKET_MATCH, [&ix] { return build_bracket_partners(ix); }))
		return false;
	const size_t rank = byte_set(ix, SET_OPEN_BRACKET)->rank(at);
	const uint32_t partner = ix.arrays[ARRAY_BRACKET_MATCH][rank];
	*end = partner == UINT32_MAX || partner >= at + size ? 0 : partner - at;
	return true;
}

/* ---- Reference identifiers ---- */

namespace {

/* The reference hash is polynomial, so the hash of any stretch of the
 * top-level span follows from the hashes of everything before its two
 * ends.  Those are kept at every 16th position, as written and with line
 * feeds folded, and completed from there: an identifier of any length, cut
 * from anywhere, hashes in constant time. */
constexpr size_t hash_stride = 16;

uint32_t hash_power(size_t n)
{
	uint32_t result = 1, base = REF_HASH_MULTIPLIER;
	for (; n; n >>= 1, base *= base)
		if (n & 1)
			result *= base;
	return result;
}

bool build_hash_checkpoints(span_index &ix)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const size_t count = size / hash_stride + 1;
	auto &plain = ix.arrays[ARRAY_PLAIN_HASH];
	auto &folded = ix.arrays[ARRAY_FOLDED_HASH];
	auto &kept = ix.arrays[ARRAY_FOLDED_COUNT];
	if (!plain.reserve(count) || !folded.reserve(count) || !kept.reserve(count))
		return false;
	count_scanned(SCAN_INDEX_BUILD, size);
	uint32_t h = 0, fh = 0, fc = 0;
	for (size_t p = 0;; ++p) {
		if (p % hash_stride == 0) {
			plain[p / hash_stride] = h;
			folded[p / hash_stride] = fh;
			kept[p / hash_stride] = fc;
		}
		if (p == size)
			return true;
		h = ref_hash_step(h, d[p]);
		if (p == 0 || folded_keeps(d, p)) {
			fh = ref_hash_step(fh, folded_byte(d, p));
			fc++;
		}
	}
}

/* The hash of d[0 .. x) as written. */
uint32_t plain_prefix_hash(const span_index &ix, size_t x)
{
	uint32_t h = ix.arrays[ARRAY_PLAIN_HASH][x / hash_stride];
	for (size_t p = x - x % hash_stride; p < x; ++p)
		h = ref_hash_step(h, ix.base[p]);
	return h;
}

/* The hash of d[0 .. x) folded, and the number of bytes it kept. */
uint32_t folded_prefix_hash(const span_index &ix, size_t x, uint32_t *kept)
{
	uint32_t h = ix.arrays[ARRAY_FOLDED_HASH][x / hash_stride];
	uint32_t n = ix.arrays[ARRAY_FOLDED_COUNT][x / hash_stride];
	for (size_t p = x - x % hash_stride; p < x; ++p) {
		if (p == 0 || folded_keeps(ix.base, p)) {
			h = ref_hash_step(h, folded_byte(ix.base, p));
			n++;
		}
	}
	*kept = n;
	return h;
}

/* The reference hash of the identifier d[a .. b) of the top-level span,
 * folded or as written. */
uint32_t indexed_identifier_hash(const span_index &ix, size_t a, size_t b, bool fold)
{
	if (a == b)
		return 0;
	if (!fold)
		return plain_prefix_hash(ix, b) - plain_prefix_hash(ix, a) * hash_power(b - a);
	uint32_t kept_before, kept_after;
	const uint32_t before = folded_prefix_hash(ix, a + 1, &kept_before);
	const uint32_t after = folded_prefix_hash(ix, b, &kept_after);
	const uint32_t rest = kept_after - kept_before;
	return ref_hash_step(0, folded_byte(ix.base, a)) * hash_power(rest) + (after - before * hash_power(rest));
}

} // namespace

bool identifier_hash(span_index &ix, size_t from, size_t to, bool fold, uint32_t *hash)
{
	if (!span_tables(ix, ARRAY_PLAIN_HASH, [&ix] { return build_hash_checkpoints(ix); }))
		return false;
	*hash = indexed_identifier_hash(ix, from, to, fold);
	return true;
}

/* ---- Reference index ---- */

/* At most half the slots are taken, so probes stay short. */
bool ref_index::build()
{
	size_t capacity = 64;
	while (capacity < count_ * 2)
		capacity *= 2;
	if (!slots_.reserve(capacity))
		return false;
	capacity_ = capacity;
	shift_ = 64 - highest_bit(capacity);
	draw_slot_function();
	std::fill_n(slots_.get(), capacity_, slot{nullptr, 0});

	/* Oldest first, so a newer definition of a hash takes its slot
	 * over.  The slots a few definitions ahead are fetched early: the
	 * table is far larger than the caches when this pays. */
	constexpr size_t ahead = 8;
	for (size_t i = 0; i < count_; ++i) {
		if (i + ahead < count_)
			__builtin_prefetch(&slots_[home_of(noted_[i + ahead].hash)]);
		slot_of(noted_[i].hash) = noted_[i];
	}
	noted_.release();
	return true;
}

void ref_index::draw_slot_function()
{
	const hash_keys::pair keys = hash_keys::draw(slots_.get());
	multiplier_ = keys.first | 1;
	increment_ = keys.second;
}

/* ---- Refusal memo ---- */

bool refusal_memo::refused_at(uint64_t element, size_t depth) const
{
	if (depth >= conditional)
		return false;
	memo_map &memo = span_memo(*index_, MEMO_REFUSALS);
	uint64_t value;
	if (memo.find(key_at(element, uncut), &value) && depth <= value) {
		const size_t reached = depth + (md_->max_nesting - value);
		if (reached > index_->deepest)
			index_->deepest = reached;
		return true;
	}
	if (memo.find(key_at(element, depth), &value)) {
		/* Not within the room of an uncut parse: this one was cut,
		 * or how deep it went is not known. */
		index_->cut = true;
		return true;
	}
	if (!memo.find(key_at(element, conditional), &value))
		return false;
	const size_t first = static_cast<size_t>(value >> 32);
	const size_t count = static_cast<size_t>(value >> 8 & 0xFFFFFF);
	const size_t walk_depth = depth + (value & 0xFF);
	if (walk_depth > md_->max_nesting)
		return false;
	for (size_t i = first; i < first + count; ++i) {
		const uint64_t child = index_->children[i];
		if (!refused_at(child, walk_depth + (child >> depth_shift)))
			return false;
	}
	memo.put(key_at(element, depth), 1);
	index_->cut = true; /* its reach is not known: take the cautious view */
	return true;
}

void refusal_memo::remember_children(memo_map &memo)
{
	const size_t first = frame_.first_pending;
	const size_t count = index_->pending_count - first;
	const size_t offset = content_depth_ - depth_;
	if (count > 0xFFFFFF || offset > 0xFF || index_->children_count + count > UINT32_MAX ||
	    !index_->children.reserve(index_->children_count + count))
		return;
	for (size_t i = 0; i < count; ++i)
		index_->children[index_->children_count + i] = index_->pending[first + i];
	memo.put(key_at(key_, conditional),
	         static_cast<uint64_t>(index_->children_count) << 32 | count << 8 | offset);
	index_->children_count += count;
}

void refusal_memo::note_child()
{
	refusal_frame *frame = index_->frame;
	if (!frame)
		return;
	const size_t relative = depth_ - frame->depth;
	if (depth_ < frame->depth || relative > 3 || !index_->pending.reserve(index_->pending_count + 1)) {
		frame->clean = false;
		return;
	}
	index_->pending[index_->pending_count++] = key_ | static_cast<uint64_t>(relative) << depth_shift;
}

/* ---- Position sets ---- */

bool no_member_in(span_index &ix, unsigned id, size_t from, size_t to)
{
	const position_set *set = byte_set(ix, id);
	if (!set)
		return false;
	if (from >= to || from >= set->end())
		return true;
	/* A window that ends with the span holds the last member. */
	return to < ix.size && set->next(from) >= to;
}

} // namespace quillet_linear
