/* The Markdown parser: the parser object and its scratch-buffer pools, the
 * block parser, the span parser and the document pipeline. */
#include "markdown.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <strings.h>

#include <pthread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ascii.h"
#include "autolink.h"
#include "buffer_append.h"
#include "html_internal.h"
#include "scan_count.h"

/* A reference definition, kept for the duration of one render. */
struct link_ref {
	uint32_t hash;
	struct buf *link;
	struct buf *title;
	struct link_ref *next;
};

namespace {

using ascii::is_alnum;
using ascii::is_blank;
using ascii::is_punct;

/* Growth units of the buffers each pool creates. */
constexpr size_t buf_size[2] = {256, 64};

/* The most storage that the pools' buffers keep while nothing holds them.
 * A buffer given back keeps its storage for the next construct at its
 * depth, which then need not grow it again; past this sum it lets the
 * storage go.  Otherwise content nested deep, which every level copies
 * into its own buffer, would stay held once per level. */
constexpr size_t KEPT_STORAGE = 512 * 1024;

/* One scratch buffer taken from a parser pool for as long as the guard
 * lives.  The pool reuses the buffer left at its current depth, or creates
 * and pushes a new one; the destructor gives it back.  When no buffer can be
 * had, get() hands out a local record that never grows, so every routine
 * and callback still receives a valid, empty buffer; the output is then
 * counted as incomplete at once, since even a buffer left empty changes the
 * nesting depth that the limit is measured in. */
class work_buffer {
public:
	work_buffer(ql_markdown *md, int pool) : md_(md), pool_(&md->work_bufs[pool])
	{
		if (pool_->size < pool_->capacity && pool_->items[pool_->size]) {
			buf_ = static_cast<buf *>(pool_->items[pool_->size++]);
			buf_->size = 0;
			md_->kept_storage -= buf_->capacity;
		} else {
			buf_ = fresh_buffer(pool);
		}
	}

	~work_buffer()
	{
		if (buf_ == &fallback_)
			return;
		pool_->size--;
		if (md_->kept_storage + buf_->capacity <= KEPT_STORAGE)
			md_->kept_storage += buf_->capacity;
		else
			bufreset(buf_);
	}

	work_buffer(const work_buffer &) = delete;
	work_buffer &operator=(const work_buffer &) = delete;

	buf *get() const { return buf_; }
	operator buf *() const { return buf_; }
	buf *operator->() const { return buf_; }

private:
	/* A new buffer pushed onto the pool, or the fallback record. */
	buf *fresh_buffer(int pool)
	{
		buf *fresh = bufnew(buf_size[pool]);
		if (fresh && stack_push(pool_, fresh) == 0)
			return fresh;
		bufrelease(fresh);
		buf__note_no_memory();
		return &fallback_;
	}

	ql_markdown *md_;
	stack *pool_;
	buf *buf_;
	buf fallback_ = {nullptr, 0, 0, 0};
};

/* A read-only view of bytes owned by someone else. */
buf make_view(const uint8_t *data, size_t size)
{
	return buf{const_cast<uint8_t *>(data), size, 0, 0};
}

/* What keeps the parser linear on hostile text.  Many of the span rules
 * scan forward from a trigger for a partner ("the next ']'", "the closing
 * run of backquotes"), and text built for it makes every trigger scan to
 * the end.  So each top-level span (the text a block hands to the span
 * parser, with every span nested in it) gets, once plain scanning has cost
 * a few times its length, sets of positions that answer "the next byte of
 * this kind from here" at once, tables of partners computed in one pass,
 * and memos of searches and refusals.  The block parser gets a memo of its
 * raw-HTML closing-tag searches, and the reference table an index by full
 * hash.  The parsing sections decide what each index holds; this section
 * only stores and answers.
 *
 * A build with QUILLET_PLAIN_SCANS compiles all of it out, so the scans run
 * exactly as their rules are written: the differential tests compare
 * against that build.  QUILLET_EAGER_INDEX uses the indexes from the first
 * scan on, so that the tests reach the indexed paths with small inputs. */

/* What the "[" at the span's start decides of a link: where its text ends
 * (0 for no link) and where its second part begins, after white space (a
 * line feed included), and whether that is the inline form's "(". */
struct link_shape {
	size_t text_end;
	size_t second;
	bool is_inline;
};

namespace linear {

#if defined(QUILLET_PLAIN_SCANS)
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif

#if defined(QUILLET_EAGER_INDEX)
constexpr bool eager = true;
#else
constexpr bool eager = false;
#endif

constexpr size_t none = SIZE_MAX;

/* Plain scanning a top-level span may do before its indexes are built:
 * a few times its length, so that ordinary text never pays for an index
 * and hostile text pays for plain scans only up to a constant factor.
 * Past the first budget_span_cap bytes, which are no ordinary paragraph,
 * the budget grows by one byte per byte: text whose searches are short
 * then never spends it, text whose searches run far spends it at once,
 * and either way a longer text of the same kind is scanned the same way,
 * at the same cost per byte. */
constexpr long long budget_per_byte = 4;
constexpr long long budget_base = 256;
constexpr size_t budget_span_cap = 4096;

/* An array on the heap that only grows; its content is not initialised. */
template <typename T>
class heap_array {
public:
	heap_array() = default;
	~heap_array() { std::free(data_); }
	heap_array(const heap_array &) = delete;
	heap_array &operator=(const heap_array &) = delete;

	/* Room for n elements, keeping the first ones; false when the memory
	 * cannot be had (the array is then unchanged). */
	bool reserve(size_t n)
	{
		if (n <= capacity_)
			return true;
		if (n > (SIZE_MAX / 4) / sizeof(T))
			return false;
		size_t want = capacity_ ? capacity_ : 16;
		while (want < n)
			want *= 2;
		void *grown = std::realloc(data_, want * sizeof(T));
		if (!grown)
			return false;
		data_ = static_cast<T *>(grown);
		capacity_ = want;
		return true;
	}

	T *get() const { return data_; }
	T &operator[](size_t i) const { return data_[i]; }

	/* Gives the memory back: the array is empty again. */
	void release()
	{
		std::free(data_);
		data_ = nullptr;
		capacity_ = 0;
	}

	void swap(heap_array &other)
	{
		std::swap(data_, other.data_);
		std::swap(capacity_, other.capacity_);
	}

private:
	T *data_ = nullptr;
	size_t capacity_ = 0;
};

inline unsigned lowest_bit(uint64_t word) { return static_cast<unsigned>(__builtin_ctzll(word)); }
inline unsigned highest_bit(uint64_t word) { return 63u - static_cast<unsigned>(__builtin_clzll(word)); }

/* The set bits of word, counted inline: without a population-count
 * instruction in the target, the builtin becomes a library call. */
inline unsigned count_bits(uint64_t word)
{
	word -= (word >> 1) & 0x5555555555555555ull;
	word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
	word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
	return static_cast<unsigned>((word * 0x0101010101010101ull) >> 56);
}

/* A set of positions 0 .. size-1: a bitmap with summary levels above it,
 * one bit per word of the level below, so that the next or the previous
 * member of any position is found in a few word operations however far
 * away it is. */
class position_set {
public:
	/* Fills the set for positions 0 .. size-1, 64 at a time: word_of(w),
	 * called for w = 0, 1, ... in order, gives the members among positions
	 * 64w to 64w+63 as bits (those from size on are dropped).  False when
	 * the memory cannot be had. */
	template <typename Words>
	bool fill(size_t size, Words word_of)
	{
		if (!shape(size))
			return false;
		count_scanned(SCAN_INDEX_BUILD, size);
		uint64_t *words = level_[0].get();
		for (size_t w = 0; w < words_[0]; ++w)
			words[w] = word_of(w);
		if (size % 64)
			words[size / 64] &= (uint64_t(1) << (size % 64)) - 1;
		summarize();
		const size_t last = prev_at(0, size);
		end_ = last == none ? 0 : last + 1;
		return count_ranks();
	}

	/* The members before p: a member's rank numbers it densely, so that
	 * a table kept for the members only is indexed by it. */
	size_t rank(size_t p) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		const size_t w = p / 64;
		const uint64_t below = p % 64 ? level_[0][w] & ((uint64_t(1) << (p % 64)) - 1) : 0;
		return ranks_[w] + count_bits(below);
	}

	size_t count() const { return count_; }

	/* One past the last member; 0 for an empty set. */
	size_t end() const { return end_; }

	/* The members among positions 64w to 64w+63, as bits. */
	uint64_t word(size_t w) const { return level_[0][w]; }

	/* The first member at or after from, or none.  Past the last member
	 * the answer is known at once: in hostile text the searches that find
	 * nothing are the many. */
	size_t next(size_t from) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		return from < end_ ? next_at(0, from) : none;
	}

	/* The last member before before, or none. */
	size_t prev(size_t before) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		if (before > size_)
			before = size_;
		return prev_at(0, before);
	}

private:
	static constexpr int max_levels = 6;

	bool shape(size_t size)
	{
		size_ = size;
		levels_ = 0;
		size_t bits = size ? size : 1;
		for (;;) {
			const size_t words = (bits + 63) / 64;
			if (levels_ == max_levels || !level_[levels_].reserve(words))
				return false;
			words_[levels_++] = words;
			if (words == 1)
				return true;
			bits = words;
		}
	}

	void summarize()
	{
		for (int lv = 1; lv < levels_; ++lv) {
			const uint64_t *below = level_[lv - 1].get();
			uint64_t *words = level_[lv].get();
			for (size_t w = 0; w < words_[lv]; ++w)
				words[w] = 0;
			for (size_t w = 0; w < words_[lv - 1]; ++w)
				if (below[w])
					words[w / 64] |= uint64_t(1) << (w % 64);
		}
	}

	bool count_ranks()
	{
		if (!ranks_.reserve(words_[0]))
			return false;
		size_t total = 0;
		for (size_t w = 0; w < words_[0]; ++w) {
			ranks_[w] = static_cast<uint32_t>(total);
			total += count_bits(level_[0][w]);
		}
		count_ = total;
		return true;
	}

	/* The first set bit at or after bit at level lv, or none. */
	size_t next_at(int lv, size_t bit) const
	{
		size_t w = bit / 64;
		if (w >= words_[lv])
			return none;
		const uint64_t *words = level_[lv].get();
		const uint64_t here = words[w] & (~uint64_t(0) << (bit % 64));
		if (here)
			return w * 64 + lowest_bit(here);
		if (lv + 1 >= levels_ || lv + 1 >= max_levels)
			return none;
		w = next_at(lv + 1, w + 1);
		return w == none ? none : w * 64 + lowest_bit(words[w]);
	}

	/* The last set bit before bit at level lv, or none. */
	size_t prev_at(int lv, size_t bit) const
	{
		if (bit == 0)
			return none;
		const size_t last = bit - 1;
		size_t w = last / 64;
		const uint64_t *words = level_[lv].get();
		const unsigned keep = static_cast<unsigned>(last % 64);
		const uint64_t mask = keep == 63 ? ~uint64_t(0) : (uint64_t(1) << (keep + 1)) - 1;
		const uint64_t here = words[w] & mask;
		if (here)
			return w * 64 + highest_bit(here);
		if (lv + 1 >= levels_ || lv + 1 >= max_levels)
			return none;
		w = prev_at(lv + 1, w);
		return w == none ? none : w * 64 + highest_bit(words[w]);
	}

	heap_array<uint64_t> level_[max_levels];
	size_t words_[max_levels] = {};
	int levels_ = 0;
	size_t size_ = 0;
	size_t end_ = 0; /* one past the last member */
	heap_array<uint32_t> ranks_; /* the members before each word */
	size_t count_ = 0;
};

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

#if defined(__SSE2__)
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
#if defined(__SSE2__)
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

/* A hash map from 64-bit keys to 64-bit values, emptied in constant time:
 * a slot filled in an earlier round counts as free. */
class memo_map {
public:
	memo_map() = default;
	~memo_map() { std::free(slots_); }
	memo_map(const memo_map &) = delete;
	memo_map &operator=(const memo_map &) = delete;

	bool find(uint64_t key, uint64_t *value) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		if (!slots_)
			return false;
		for (size_t i = home(key);; i = (i + 1) & mask_) {
			const slot &s = slots_[i];
			if (s.round != round_)
				return false;
			if (s.key == key) {
				*value = s.value;
				return true;
			}
		}
	}

	/* Sets key to value; false, and nothing stored, when the map cannot
	 * grow. */
	bool put(uint64_t key, uint64_t value)
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		if ((count_ + 1) * 2 > capacity_ && !grow())
			return false;
		store(key, value);
		return true;
	}

	bool empty() const { return count_ == 0; }

	void clear()
	{
		count_ = 0;
		if (++round_ == 0) {
			for (size_t i = 0; i < capacity_; ++i)
				slots_[i].round = 0;
			round_ = 1;
		}
	}

private:
	struct slot {
		uint64_t key;
		uint64_t value;
		uint32_t round;
	};

	size_t home(uint64_t key) const
	{
		key ^= key >> 33;
		key *= 0xff51afd7ed558ccdull;
		key ^= key >> 33;
		return static_cast<size_t>(key) & mask_;
	}

	void store(uint64_t key, uint64_t value)
	{
		for (size_t i = home(key);; i = (i + 1) & mask_) {
			slot &s = slots_[i];
			if (s.round != round_) {
				s = {key, value, round_};
				count_++;
				return;
			}
			if (s.key == key) {
				s.value = value;
				return;
			}
		}
	}

	bool grow()
	{
		const size_t capacity = capacity_ ? capacity_ * 2 : 64;
		slot *fresh = static_cast<slot *>(std::calloc(capacity, sizeof(slot)));
		if (!fresh)
			return false;
		slot *old = slots_;
		const size_t old_capacity = capacity_;
		const uint32_t old_round = round_;
		slots_ = fresh;
		capacity_ = capacity;
		mask_ = capacity - 1;
		round_ = 1;
		count_ = 0;
		for (size_t i = 0; i < old_capacity; ++i)
			if (old[i].round == old_round)
				store(old[i].key, old[i].value);
		std::free(old);
		return true;
	}

	slot *slots_ = nullptr;
	size_t capacity_ = 0;
	size_t mask_ = 0;
	size_t count_ = 0;
	uint32_t round_ = 1;
};

/* Values by number (the rank of a position in a set), 0 standing for none.
 * Pages of 512 values are allocated on their first store: a sparse memo
 * costs little, at most eight bytes per number however dense, and lookups
 * at nearby positions share a page, which a memo hashed by position cannot
 * offer. */
class position_memo {
public:
	position_memo() = default;
	~position_memo() { release(); }
	position_memo(const position_memo &) = delete;
	position_memo &operator=(const position_memo &) = delete;

	/* Empty, for numbers 0 .. size-1; false when the page table cannot be
	 * had (every store then fails). */
	bool reset(size_t size)
	{
		release();
		const size_t count = (size >> page_bits) + 1;
		pages_ = static_cast<uint64_t **>(std::calloc(count, sizeof *pages_));
		page_count_ = pages_ ? count : 0;
		return pages_ != nullptr;
	}

	uint64_t get(size_t pos) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		const size_t page = pos >> page_bits;
		return page < page_count_ && pages_[page] ? pages_[page][pos & page_mask] : 0;
	}

	/* False, and nothing stored, when the page cannot be had. */
	bool put(size_t pos, uint64_t value)
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		const size_t page = pos >> page_bits;
		if (page >= page_count_)
			return false;
		if (!pages_[page]) {
			pages_[page] = static_cast<uint64_t *>(std::calloc(page_size, sizeof(uint64_t)));
			if (!pages_[page])
				return false;
		}
		pages_[page][pos & page_mask] = value;
		return true;
	}

	void release()
	{
		for (size_t i = 0; i < page_count_; ++i)
			std::free(pages_[i]);
		std::free(pages_);
		pages_ = nullptr;
		page_count_ = 0;
	}

private:
	static constexpr unsigned page_bits = 9;
	static constexpr size_t page_size = size_t(1) << page_bits;
	static constexpr size_t page_mask = page_size - 1;

	uint64_t **pages_ = nullptr;
	size_t page_count_ = 0;
};

/* The position sets, arrays and memos a top-level span may build; what
 * each holds is decided by the section that uses it. */
enum span_set_id : unsigned {
	SET_GT,
	SET_CLOSE_BRACKET,
	SET_CLOSE_PAREN,
	SET_NON_BLANK,
	SET_BLANK,
	SET_LINE_FEED,
	SET_NON_BACKSLASH,
	SET_GROUP_END,
	SET_URL_STOP,
	SET_TITLE_STOP,
	SET_ANGLE_STOP,
	SET_DOMAIN_BREAK,
	SET_EMAIL_BREAK,
	SET_AT,
	SET_DOT,
	SET_EMPH_CONSTRUCT,
	SET_WORD_END,
	SET_OPEN_BRACKET,
	SET_DELIMITER,                 /* three sets, one per delimiter byte */
	SET_CLOSER = SET_DELIMITER + 3, /* nine sets, per closer kind and byte */
	SET_EMPH_POINT = SET_CLOSER + 9, /* three sets: constructs and one delimiter byte */
	SET_COUNT = SET_EMPH_POINT + 3
};

enum span_array_id : unsigned {
	ARRAY_BRACKET_MATCH,
	ARRAY_RUN_START,
	ARRAY_RUN_LENGTH,
	ARRAY_RUN_TREE,
	ARRAY_PLAIN_HASH,
	ARRAY_FOLDED_HASH,
	ARRAY_FOLDED_COUNT,
	ARRAY_COUNT
};

enum span_memo_id : unsigned {
	MEMO_REFUSALS,
	MEMO_COUNT
};

/* The emphasis searches' memos, one per closer kind and delimiter. */
constexpr unsigned CLOSER_MEMOS = 9;

/* The state of the top-level span being parsed.  Every table is tagged
 * with the serial number of the span it was built for, so starting a span
 * costs nothing; a table that could not be built is tagged too, and the
 * span then scans plainly. */
struct span_index {
	const uint8_t *base = nullptr;
	size_t size = 0;
	bool active = false;
	uint32_t serial = 0;
	long long budget = 0;

	position_set sets[SET_COUNT];
	uint32_t set_serial[SET_COUNT] = {};
	bool set_ok[SET_COUNT] = {};

	heap_array<uint32_t> arrays[ARRAY_COUNT];
	uint32_t array_serial[ARRAY_COUNT] = {};
	bool array_ok[ARRAY_COUNT] = {};
	size_t array_length[ARRAY_COUNT] = {};

	memo_map memos[MEMO_COUNT];
	uint32_t memo_serial[MEMO_COUNT] = {};

	/* What the emphasis search gathers of the tables above for each closer
	 * kind and delimiter, placed here by the section that reads them. */
	alignas(std::max_align_t) unsigned char closer_cache[CLOSER_MEMOS][128];
	uint32_t closer_cache_serial[CLOSER_MEMOS] = {};

	/* Where an emphasis search passing a position ended, per closer kind
	 * and delimiter. */
	position_memo closer_memos[CLOSER_MEMOS];
	uint32_t closer_memo_serial[CLOSER_MEMOS] = {};
	bool closer_memo_ok[CLOSER_MEMOS] = {};
	uint32_t closer_memo_span = 0; /* the last span that took one */

	/* The shape of the link whose "[" is at link_at, with link_window
	 * bytes from there to its span's end, as the test for triggers
	 * declined at once found it: the handler, called next for the same
	 * window, does not look for it again. */
	const uint8_t *link_at = nullptr;
	size_t link_window = 0;
	uint32_t link_serial = 0;
	link_shape link = {};

	/* The points one emphasis search passed, to remember its end at each. */
	heap_array<uint64_t> search_path;

	/* The deepest nesting a parse reached and whether the nesting limit
	 * cut it, so that a refusal memo knows at which depths a content
	 * renders the same. */
	size_t deepest = 0;
	bool cut = false;

	/* The content parse under way of the innermost element whose refusal
	 * may be remembered, and the refused elements met directly in it:
	 * pending holds them for every such parse under way, innermost last;
	 * children holds those of remembered refusals. */
	struct refusal_frame *frame = nullptr;
	bool tracking = false;
	heap_array<uint64_t> pending;
	size_t pending_count = 0;
	heap_array<uint64_t> children;
	size_t children_count = 0;
};

/* A content parse under way, as the refusal memo follows it: where its
 * refused elements start in pending, and whether it is clean, that is,
 * whether everything it wrote stays the same at another depth as long as
 * those elements are refused there too. */
struct refusal_frame {
	size_t first_pending;
	size_t depth;
	bool clean;
	refusal_frame *outer;
};

/* The reference table indexed by full hash: each hash maps to the newest
 * definition with that hash, which is what the chain walk finds first.
 * The definitions are noted in order as the first pass stores them, and
 * the table is built from them only when a lookup first meets a chain
 * too long to walk, at its final size, so most documents never build it.
 * Open addressing, a slot holding the hash beside its definition: a probe
 * reads no definition, and a hit reads one slot and the definition it
 * returns.
 *
 * The identifier hash is fixed and cheap to invert, so ids can be chosen
 * whose hashes all fall into a few neighbouring slots of any fixed slot
 * function, and each insertion and lookup would then probe the whole
 * cluster.  Each table therefore draws the keys of its slot function
 * (multiply-add-shift: for any set of hashes fixed beforehand, few keys
 * crowd them together) from the clock and its own address.  Which slot
 * holds a definition never changes what is found. */
class ref_index {
public:
	/* Starts over for a new document: nothing noted, no table. */
	void begin()
	{
		count_ = 0;
		capacity_ = 0;
		ok_ = true;
		noted_.release();
		slots_.release();
	}

	/* ref, just stored, is the newest definition of the document. */
	void note(link_ref *ref)
	{
		if (!ok_ || !noted_.reserve(count_ + 1)) {
			ok_ = false;
			return;
		}
		noted_[count_++] = {ref, ref->hash};
	}

	/* Whether the table holds every definition noted, built now if need
	 * be: false when a definition could not be noted or the table cannot
	 * be had (the chains are then walked). */
	bool ready()
	{
		if (ok_ && !capacity_)
			ok_ = build();
		return ok_;
	}

	link_ref *find(uint32_t hash) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		return slot_of(hash).ref;
	}

	uint32_t document = 0;

private:
	struct slot {
		link_ref *ref; /* null in a free slot */
		uint32_t hash;
	};

	/* At most half the slots are taken, so probes stay short. */
	bool build()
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

	size_t home_of(uint32_t hash) const { return static_cast<size_t>((hash * multiplier_ + increment_) >> shift_); }

	/* The slot that holds hash, or the free one where it would go. */
	slot &slot_of(uint32_t hash) const
	{
		const size_t mask = capacity_ - 1;
		for (size_t i = home_of(hash);; i = (i + 1) & mask) {
			slot &s = slots_[i];
			if (!s.ref || s.hash == hash)
				return s;
		}
	}

	/* A slot function that no text can be written against: an odd
	 * multiplier and an increment mixed from the time and the table's
	 * address. */
	void draw_slot_function()
	{
		uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
		seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slots_.get())) << 16;
		multiplier_ = mix(seed) | 1;
		increment_ = mix(seed + 0x9E3779B97F4A7C15u);
	}

	/* A 64-bit finaliser: every bit of x reaches every bit of the result. */
	static uint64_t mix(uint64_t x)
	{
		x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
		x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
		return x ^ (x >> 31);
	}

	heap_array<slot> noted_;
	size_t count_ = 0;
	heap_array<slot> slots_;
	size_t capacity_ = 0; /* 0 until the table is built */
	bool ok_ = false;
	/* The slot of a hash is the top bits of hash * multiplier + increment. */
	uint64_t multiplier_ = 1;
	uint64_t increment_ = 0;
	unsigned shift_ = 64;
};

/* The records of one document's definitions, placed one after another in
 * blocks of their own: half a million definitions cost a few hundred
 * allocations, not one each, and all go at once when the render ends. */
class ref_arena {
public:
	ref_arena() = default;
	~ref_arena() { release(); }
	ref_arena(const ref_arena &) = delete;
	ref_arena &operator=(const ref_arena &) = delete;

	/* size bytes at an address fit for any record; null when no memory. */
	void *take(size_t size)
	{
		size = (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
		if (!head_ || head_->size - head_->used < size) {
			const size_t room = size > block_room ? size : block_room;
			block *b = static_cast<block *>(std::malloc(sizeof(block) + room));
			if (!b)
				return nullptr;
			*b = {head_, 0, room};
			head_ = b;
		}
		void *at = reinterpret_cast<uint8_t *>(head_ + 1) + head_->used;
		head_->used += size;
		return at;
	}

	void release()
	{
		while (block *b = head_) {
			head_ = b->next;
			std::free(b);
		}
	}

private:
	struct alignas(std::max_align_t) block {
		block *next;
		size_t used, size;
	};
	static constexpr size_t block_room = 64 * 1024;

	block *head_ = nullptr;
};

/* Per nesting depth, the closing-tag searches of the raw-HTML block parser
 * in the run of lines being parsed at that depth: for each block tag the
 * last search, as "from here, the first closing tag that ends a block is
 * there" (none when there is no such closing tag up to the end).  Runs at
 * one depth follow each other, so one entry per depth suffices. */
constexpr size_t html_tag_slots = 38;

struct html_search {
	const uint8_t *end;
	uint32_t document;
	const uint8_t *from[html_tag_slots];
	const uint8_t *found[html_tag_slots];
};

struct html_memo {
	heap_array<html_search> by_depth;
	size_t depths = 0;
};

} // namespace linear

namespace linear {

/* The plain scanning a top-level span of size bytes may do. */
inline long long span_budget(size_t size)
{
	const size_t head = size < budget_span_cap ? size : budget_span_cap;
	return budget_base + budget_per_byte * static_cast<long long>(head) + static_cast<long long>(size - head);
}

/* Starts ix on the top-level span data[0 .. size). */
inline void open_span(span_index &ix, const uint8_t *data, size_t size)
{
	ix.base = data;
	ix.size = size;
	ix.active = true;
	if (++ix.serial == 0) {
		for (uint32_t &tag : ix.closer_cache_serial)
			tag = 0;
		for (uint32_t &tag : ix.closer_memo_serial)
			tag = 0;
		ix.closer_memo_span = 0;
		ix.link_serial = 0;
		for (uint32_t &tag : ix.set_serial)
			tag = 0;
		for (uint32_t &tag : ix.array_serial)
			tag = 0;
		for (uint32_t &tag : ix.memo_serial)
			tag = 0;
		ix.serial = 1;
	}
	/* The tables hold positions in 32 bits: a longer span is scanned
	 * plainly. */
	if (size >= UINT32_MAX)
		ix.budget = LLONG_MAX;
	else
		ix.budget = eager ? 0 : span_budget(size);
	ix.deepest = 0;
	ix.cut = false;
	ix.frame = nullptr;
	ix.tracking = false;
	ix.pending_count = 0;
	ix.children_count = 0;
}

/* Something was written into the content parse under way that may differ
 * at another depth (an element taken, a superscript), or a refusal that
 * cannot be remembered happened in it. */
inline void content_depends_on_depth(span_index &ix)
{
	if (ix.frame)
		ix.frame->clean = false;
}

/* Set id of the current span, filled with member(p) for every position p
 * of the span on first use; null when it cannot be built. */
template <typename Member>
const position_set *span_set(span_index &ix, unsigned id, Member member)
{
	if (ix.set_serial[id] != ix.serial) {
		ix.set_serial[id] = ix.serial;
		ix.set_ok[id] = ix.sets[id].fill(ix.size, member);
	}
	return ix.set_ok[id] ? &ix.sets[id] : nullptr;
}

/* Whether the tables of group id are built for the current span; build()
 * fills them on first use and says whether it could. */
template <typename Build>
bool span_tables(span_index &ix, unsigned id, Build build)
{
	if (ix.array_serial[id] != ix.serial) {
		ix.array_serial[id] = ix.serial;
		ix.array_ok[id] = build();
	}
	return ix.array_ok[id];
}

/* Whether the tables of group id were asked for in the current span. */
inline bool span_tables_tried(const span_index &ix, unsigned id)
{
	return ix.array_serial[id] == ix.serial;
}

/* Memo id of the current span, empty at the span's start. */
inline memo_map &span_memo(span_index &ix, unsigned id)
{
	if (ix.memo_serial[id] != ix.serial) {
		ix.memo_serial[id] = ix.serial;
		ix.memos[id].clear();
	}
	return ix.memos[id];
}

/* Closer memo id of the current span, for points numbered below count,
 * empty at the span's start; null when it cannot be had. */
inline position_memo *closer_memo(span_index &ix, unsigned id, size_t count)
{
	if (ix.closer_memo_serial[id] != ix.serial) {
		ix.closer_memo_serial[id] = ix.serial;
		ix.closer_memo_span = ix.serial;
		ix.closer_memo_ok[id] = ix.closer_memos[id].reset(count);
	}
	return ix.closer_memo_ok[id] ? &ix.closer_memos[id] : nullptr;
}

/* Whether the index answers for document, built now if need be: false
 * when the document has no definitions, or when the index could not hold
 * them all (the chains are then walked). */
inline bool refs_indexed(ref_index &index, uint32_t document)
{
	return index.document == document && index.ready();
}

/* A definition just stored, the newest of the document: noted for the
 * index, which thus gives the newest definition of each hash, as the
 * chain walk does, without walking the chains. */
inline void index_new_ref(ref_index &index, link_ref *ref, uint32_t document)
{
	if (index.document != document) {
		index.document = document;
		index.begin();
	}
	index.note(ref);
}

inline link_ref *indexed_ref(const ref_index &index, uint32_t hash)
{
	return index.find(hash);
}

/* The searches of the run at depth that ends at end; null when the memo
 * cannot grow that deep. */
inline html_search *html_searches(html_memo &memo, size_t depth, const uint8_t *end, uint32_t document)
{
	if (depth >= memo.depths) {
		if (!memo.by_depth.reserve(depth + 1))
			return nullptr;
		for (size_t d = memo.depths; d <= depth; ++d)
			memo.by_depth[d].end = nullptr;
		memo.depths = depth + 1;
	}
	html_search &searches = memo.by_depth[depth];
	if (searches.end != end || searches.document != document) {
		searches.end = end;
		searches.document = document;
		for (size_t t = 0; t < html_tag_slots; ++t)
			searches.from[t] = searches.found[t] = nullptr;
	}
	return &searches;
}

/* The runs deeper than depth are over: their memory may be refilled. */
inline void html_forget_deeper(html_memo &memo, size_t depth)
{
	if (memo.depths > depth + 1)
		memo.depths = depth + 1;
}

} // namespace linear

} // namespace

/* The parser's indexes and memos for linear time: the top-level span's,
 * the reference index and the raw-HTML search memo, and the number of the
 * document being parsed, which tells the per-document ones apart. */
struct ql_linear_state {
	linear::span_index span;
	linear::ref_index refs;
	linear::ref_arena ref_records;
	linear::html_memo html;
	uint32_t document = 0;
};

namespace {

namespace linear {

/* Called as a document's block parse starts: whatever was indexed for the
 * previous document is stale then. */
void begin_document(ql_linear_state *state)
{
	if (++state->document == 0)
		state->document = 1;
}

/* The active span's index when its scans should use it: its budget of
 * plain scanning is spent (at once in the eager build).  Null means scan
 * plainly. */
inline span_index *indexed(ql_markdown *md)
{
	if (!enabled) {
		return nullptr;
	} else {
		ql_linear_state *state = md->linear;
		if (!state || !state->span.active || state->span.budget > 0)
			return nullptr;
		return &state->span;
	}
}

/* Charges n bytes of plain scanning to the active span. */
inline void spend(ql_markdown *md, size_t n)
{
	if (enabled) {
		if (md->linear)
			md->linear->span.budget -= static_cast<long long>(n);
	}
}

/* Opens the index for a top-level span for as long as the guard lives;
 * the spans nested in it are windows of its text and share it. */
class span_scope {
public:
	span_scope(ql_markdown *md, const uint8_t *data, size_t size)
	{
		if (enabled) {
			if (md->linear && !md->linear->span.active) {
				index_ = &md->linear->span;
				open_span(*index_, data, size);
			}
		}
	}
	~span_scope()
	{
		if (!index_)
			return;
		index_->active = false;
		/* The closer memos may hold eight bytes per position; they go with
		 * their span. */
		if (index_->closer_memo_span != index_->serial)
			return;
		for (unsigned id = 0; id < CLOSER_MEMOS; ++id)
			if (index_->closer_memo_serial[id] == index_->serial)
				index_->closer_memos[id].release();
	}
	span_scope(const span_scope &) = delete;
	span_scope &operator=(const span_scope &) = delete;

private:
	span_index *index_ = nullptr;
};

} // namespace linear

/* ---- Incomplete output ----
 * Once an append of the render has been dropped (past the buffer limit, or
 * for want of memory), its output is incomplete, and the caller learns so
 * from the drop counts.  Nothing rendered after that point would be kept,
 * and rendering on would cost time without bound (a table of many columns
 * and short rows, a long reference address used again and again), so the
 * render stops there: the block and span parsers return at once, and the
 * output keeps the top-level blocks rendered whole before the drop. */
inline bool output_incomplete(const ql_markdown *md)
{
	return md->drops->over_limit + md->drops->no_memory != md->drops_at_start;
}

/* ---- Stack guard ----
 * Every nesting level recurses, and the stack a level takes depends on its
 * construct, the compiler and the callbacks, so the nesting limit alone
 * cannot keep a render within a small thread stack.  A level that would
 * begin with less than STACK_RESERVE bytes of the thread's stack left is
 * refused as if it were past the nesting limit: no document overflows the
 * stack at any limit, and the output is the same on the same stack. */

/* Room for the deepest stack one level takes without recursing: its own
 * routines, the renderer's callbacks and the C library's formatting.  The
 * address sanitizer's frames are several times larger. */
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QUILLET_ADDRESS_SANITIZER)
constexpr size_t STACK_RESERVE = 128 * 1024;
#else
constexpr size_t STACK_RESERVE = 32 * 1024;
#endif

/* The stack a render may take before its thread's stack is looked up,
 * which costs tens of microseconds on a process's main thread: more than
 * the nesting limit 16 needs in an optimised build.  A render that begins
 * with this and STACK_RESERVE free never overflows the stack. */
constexpr size_t STACK_UNCHECKED = 32 * 1024;

/* Where the stack stands now; it grows towards lower addresses. */
inline uintptr_t stack_position()
{
	return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

/* The lowest address at which a level may begin on this thread's stack,
 * or 1 when the stack's bounds cannot be learnt, which leaves the nesting
 * limit alone to bound the recursion. */
uintptr_t stack_floor()
{
#if defined(__linux__)
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) == 0) {
		void *low;
		size_t size;
		const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
		pthread_attr_destroy(&attr);
		if (known)
			return reinterpret_cast<uintptr_t>(low) + STACK_RESERVE;
	}
#endif
	return 1;
}

/* Whether the stack left cannot hold another level. */
bool stack_exhausted(ql_markdown *md)
{
	const uintptr_t here = stack_position();
	if (here > md->stack_start || md->stack_start - here < STACK_UNCHECKED)
		return false;
	if (!md->stack_floor)
		md->stack_floor = stack_floor();
	return here < md->stack_floor;
}

/* ---- Nesting budget ----
 * A level walks its content once more, and its callback copies what the
 * content rendered into the level above, so content under L levels costs L
 * times its length: at a high nesting limit, a long text under many quotes
 * or list levels would cost its length times the limit.  So every level
 * below the top charges its content's length to the render, and a level
 * that would take the charges past NESTING_BUDGET_FACTOR times the text
 * plus NESTING_BUDGET_EXTRA is refused as if it were past the nesting
 * limit.  A byte lies inside at most one level per depth, so at nesting
 * limits up to NESTING_BUDGET_FACTOR no level is ever refused for it.  A
 * span element that its callback refuses gives back what its content
 * charged: the walk goes on to parse those bytes again, so only what is
 * kept counts, however often refused content is parsed. */
constexpr size_t NESTING_BUDGET_FACTOR = 32;
constexpr size_t NESTING_BUDGET_EXTRA = 1024 * 1024;

/* The budget of a render whose working text is size bytes long. */
size_t nesting_budget(size_t size)
{
	const size_t most = (SIZE_MAX - NESTING_BUDGET_EXTRA) / NESTING_BUDGET_FACTOR;
	return std::min(size, most) * NESTING_BUDGET_FACTOR + NESTING_BUDGET_EXTRA;
}

/* Charges a level of size bytes at depth, or refuses it when the budget
 * cannot hold it. */
bool nesting_budget_admits(ql_markdown *md, size_t depth, size_t size)
{
	if (depth == 0)
		return true;
	if (size > md->nesting_budget - md->nesting_charged) {
		md->nesting_refusals++;
		return false;
	}
	md->nesting_charged += size;
	return true;
}

/* What one span element's content charges, given back if its callback
 * refuses the element. */
class content_charges {
public:
	explicit content_charges(ql_markdown *md) : md_(md), before_(md->nesting_charged) {}
	void give_back() const { md_->nesting_charged = before_; }

private:
	ql_markdown *md_;
	size_t before_;
};

/* The number of scratch buffers taken is the current nesting depth. */
inline size_t nesting_depth(const ql_markdown *md)
{
	return md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
}

/* Whether a level of size bytes may not begin here: past the nesting
 * limit, the stack or the budget.  It is also where the parser notes how
 * deep a parse went and whether a limit cut it. */
bool nesting_exceeded(ql_markdown *md, size_t size)
{
	const size_t depth = nesting_depth(md);
	const bool exceeded = depth > md->max_nesting || stack_exhausted(md) || !nesting_budget_admits(md, depth, size);
	if (linear::enabled) {
		if (ql_linear_state *state = md->linear) {
			if (depth > state->span.deepest)
				state->span.deepest = depth;
			if (exceeded)
				state->span.cut = true;
		}
	}
	return exceeded;
}

namespace linear {

/* What a remembered refusal was: the callback it refused with and, for a
 * link, its form, since the same text may be an inline link in one span and
 * a shortcut one (with another address) in a span that ends after it. */
enum refusal_slot : unsigned {
	REFUSED_INLINE_LINK,
	REFUSED_REFERENCE_LINK,
	REFUSED_SHORTCUT_LINK,
	REFUSED_EMPHASIS,
	REFUSED_DOUBLE_EMPHASIS,
	REFUSED_TRIPLE_EMPHASIS,
	REFUSED_STRIKETHROUGH
};

/* The refusal memo of one element whose content is a window of the
 * top-level span.  When a callback refuses, the walk goes on at the next
 * byte and meets the same element again inside other constructs, so nested
 * refused elements would otherwise be parsed again and again (2 to the
 * power of their depth).  A refusal is remembered with the nesting depths
 * (taken when the memo is made, before the element's buffers) at which its
 * content renders the same bytes:
 *   - exactly its own depth;
 *   - when the nesting limit did not cut the content, every depth that
 *     leaves the content as much room as it used;
 *   - when everything the content parse met that could depend on the depth
 *     was an element refused in turn, every depth at which each of those is
 *     refused too, which is checked against their own memos: links nested
 *     to the limit are refused at every depth after one parse per depth of
 *     the innermost, not one per depth of each.
 * The element is then refused again without its content being parsed or its
 * callback called; that relies on a callback's answer depending only on
 * what it is given, and on a refusing callback writing nothing (one that
 * writes is never remembered).  Ordinary text refuses nothing, so until a
 * span's first refusal the memo costs a few tests: parses begun before it
 * are not followed, and their refusals are remembered at their own depth
 * only. */
class refusal_memo {
public:
	refusal_memo(ql_markdown *md, unsigned slot, const uint8_t *start, const uint8_t *end) : md_(md)
	{
		if (enabled) {
			span_index *ix = md->linear ? &md->linear->span : nullptr;
			if (!ix || !ix->active)
				return;
			if (start < ix->base || end > ix->base + ix->size) {
				content_depends_on_depth(*ix);
				return;
			}
			const size_t first = static_cast<size_t>(start - ix->base);
			const size_t last = static_cast<size_t>(end - ix->base);
			depth_ = md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
			if (last >= (size_t(1) << position_bits) || depth_ >= conditional) {
				content_depends_on_depth(*ix);
				return;
			}
			index_ = ix;
			outer_ = ix->frame;
			key_ = slot | static_cast<uint64_t>(first) << 3 | static_cast<uint64_t>(last) << (3 + position_bits);
		}
	}

	~refusal_memo()
	{
		if (!index_ || !parsing_)
			return;
		/* Left without an answer: whatever it wrote counts. */
		index_->frame = outer_;
		index_->pending_count = frame_.first_pending;
		content_depends_on_depth(*index_);
	}

	refusal_memo(const refusal_memo &) = delete;
	refusal_memo &operator=(const refusal_memo &) = delete;

	/* Whether the element was refused before with this content. */
	bool known_refused()
	{
		if (!index_ || !index_->tracking || !refused_at(key_, depth_))
			return false;
		note_child();
		return true;
	}

	/* Brackets the parse of the content, to learn how deep it went, whether
	 * the nesting limit cut it, and what it met. */
	void begin_parse()
	{
		if (!index_)
			return;
		budget_refusals_ = md_->nesting_refusals;
		if (!index_->tracking) {
			untracked_ = true;
			return;
		}
		saved_deepest_ = index_->deepest;
		saved_cut_ = index_->cut;
		index_->deepest = depth_;
		index_->cut = false;
		content_depth_ = md_->work_bufs[WORK_BLOCK].size + md_->work_bufs[WORK_SPAN].size;
		frame_ = {index_->pending_count, content_depth_, true, outer_};
		index_->frame = &frame_;
		parsing_ = true;
	}

	void end_parse()
	{
		if (!index_ || !parsing_)
			return;
		reach_ = index_->deepest - depth_;
		cut_ = index_->cut;
		if (saved_deepest_ > index_->deepest)
			index_->deepest = saved_deepest_;
		index_->cut = index_->cut || saved_cut_;
		index_->frame = outer_;
	}

	/* The callback answered on the parsed content; wrote says whether it
	 * wrote anything.  A refusal is remembered only when the callback
	 * wrote nothing and the nesting budget refused no level of the content,
	 * which renders otherwise where the budget has room left. */
	void answered(bool refused, bool wrote)
	{
		if (!index_)
			return;
		const bool remembered = refused && !wrote && md_->nesting_refusals == budget_refusals_;
		if (untracked_) {
			if (remembered) {
				span_memo(*index_, MEMO_REFUSALS).put(key_at(key_, depth_), 1);
				index_->tracking = true;
			}
			return;
		}
		if (!parsing_)
			return;
		if (!remembered) {
			finish_frame();
			content_depends_on_depth(*index_);
			return;
		}
		memo_map &memo = span_memo(*index_, MEMO_REFUSALS);
		memo.put(key_at(key_, depth_), 1);
		if (!cut_ && reach_ <= md_->max_nesting) {
			uint64_t room = md_->max_nesting - reach_;
			uint64_t known;
			if (memo.find(key_at(key_, uncut), &known) && known > room)
				room = known;
			memo.put(key_at(key_, uncut), room);
		}
		if (frame_.clean && content_depth_ <= md_->max_nesting)
			remember_children(memo);
		finish_frame();
		note_child();
	}

private:
	static constexpr unsigned position_bits = 25;
	static constexpr unsigned depth_shift = 3 + 2 * position_bits;
	/* Depth fields of the keys: the two largest name the depth-free
	 * entries. */
	static constexpr size_t uncut = (size_t(1) << (64 - depth_shift)) - 1;
	static constexpr size_t conditional = uncut - 1;
	static constexpr uint64_t element_mask = (uint64_t(1) << depth_shift) - 1;

	static uint64_t key_at(uint64_t element, size_t depth)
	{
		return (element & element_mask) | static_cast<uint64_t>(depth) << depth_shift;
	}

	/* Whether the element (a key without depth) is known refused at
	 * depth; a check against the elements its content met becomes an
	 * entry of its own. */
	bool refused_at(uint64_t element, size_t depth) const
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

	/* The elements the clean content met, so that the refusal holds at any
	 * depth where theirs do. */
	void remember_children(memo_map &memo)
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

	void finish_frame()
	{
		if (!parsing_)
			return;
		index_->pending_count = frame_.first_pending;
		parsing_ = false;
	}

	/* This element, refused, is met directly by the parse around it, at
	 * the depth of that parse plus what it took before the memo. */
	void note_child()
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

	ql_markdown *md_;
	span_index *index_ = nullptr;
	refusal_frame *outer_ = nullptr;
	refusal_frame frame_ = {0, 0, true, nullptr};
	uint64_t key_ = 0;
	size_t depth_ = 0;
	size_t content_depth_ = 0;
	size_t saved_deepest_ = 0;
	bool saved_cut_ = false;
	size_t reach_ = 0;
	bool cut_ = false;
	bool parsing_ = false;
	bool untracked_ = false;
	size_t budget_refusals_ = 0;
};

/* A content was parsed and written where the parse around it writes (a
 * superscript's): what that parse writes may now differ by depth. */
inline void content_depends_on_depth(ql_markdown *md)
{
	if (enabled) {
		if (md->linear && md->linear->span.active)
			content_depends_on_depth(md->linear->span);
	}
}

} // namespace linear

/* Routines shared between the sections below. */

/* Block parser. */
void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t is_empty(const uint8_t *data, size_t size);
int is_hrule(const uint8_t *data, size_t size);
int is_headerline(const uint8_t *data, size_t size);
int is_next_headerline(const uint8_t *data, size_t size);

/* Lists, raw HTML blocks and tables. */
size_t prefix_uli(const uint8_t *data, size_t size);
size_t prefix_oli(const uint8_t *data, size_t size);
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags);
size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render);
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size);

/* Span parser.  Every trigger handler gets the trigger at data, offset bytes
 * of the span before it and size bytes from it on, and returns the number of
 * bytes it consumed, 0 to decline. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size);
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size);
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size);

/* Reference definitions of the document being rendered. */
link_ref *find_link_ref(link_ref **refs, const uint8_t *name, size_t length);

} // namespace

/* Block parser (dispatch, line predicates, headers, rules, code blocks,
 * quotes, paragraphs) and the document pipeline with the reference table of
 * link definitions. */

namespace {

/* The first position at or after from that holds c (or, when Other, a
 * byte other than c), or end; data[0] to data[end - 1] must be readable.
 * Lines are short, so this is written out here rather than paid for as a
 * library call per line: sixteen bytes are compared at a time where the
 * processor can, and the last block is the one that ends at end, its bytes
 * before from masked off. */
template <bool Other = false>
inline size_t scan_for_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	size_t i = from;
#if defined(__SSE2__)
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	auto hits = [&](size_t at) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
		const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
		return Other ? equal ^ 0xFFFFu : equal;
	};
	for (; i + 16 <= end; i += 16) {
		const unsigned mask = hits(i);
		if (mask)
			return i + static_cast<size_t>(__builtin_ctz(mask));
	}
	if (i < end && end >= 16) {
		const unsigned mask = hits(end - 16) >> (i - (end - 16));
		return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : end;
	}
#endif
	while (i < end && (data[i] == c) == Other)
		++i;
	return i;
}

template <bool Other = false>
inline size_t find_byte(const uint8_t *data, size_t from, size_t end, uint8_t c)
{
	const size_t at = scan_for_byte<Other>(data, from, end, c);
	count_scanned(SCAN_LINES, (at < end ? at + 1 : end) - from);
	return at;
}

/* The first position at or after from that is not a space, or end. */
inline size_t skip_spaces(const uint8_t *data, size_t from, size_t end)
{
	return find_byte<true>(data, from, end, ' ');
}

/* How many of data[0 .. end) are c, sixteen bytes at a time where the
 * processor can. */
inline size_t count_byte(const uint8_t *data, size_t end, uint8_t c)
{
	count_scanned(SCAN_LINES, end);
	size_t count = 0, i = 0;
#if defined(__SSE2__)
	const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
	for (; i + 16 <= end; i += 16) {
		const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
		count += linear::count_bits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle))));
	}
#endif
	for (; i < end; ++i)
		count += data[i] == c;
	return count;
}

/* ---- Block predicates ----
 * Each gets the start of a line and the bytes from there to the end of the
 * run, and reads nothing beyond them.  Only the space byte is white space
 * at block level: tabs were expanded by the pipeline. */

/* The end of the line starting at beg: just past its "\n", or size. */
size_t line_end(const uint8_t *data, size_t beg, size_t size)
{
	const size_t nl = find_byte(data, beg, size, '\n');
	return nl < size ? nl + 1 : size;
}

size_t is_empty(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < size && data[i] == ' ')
		++i;
	count_scanned(SCAN_LINES, i + 1);
	return i < size && data[i] != '\n' ? 0 : i + 1;
}

int is_hrule(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size)
		return 0;

	const uint8_t c = data[i];
	if (c != '*' && c != '-' && c != '_')
		return 0;

	int count = 0;
	for (; i < size && data[i] != '\n'; ++i) {
		if (data[i] == c)
			++count;
		else if (data[i] != ' ')
			return 0;
	}
	return count >= 3;
}

int is_atxheader(const ql_markdown *md, const uint8_t *data, size_t size)
{
	if (size == 0 || data[0] != '#')
		return 0;
	if (md->extensions & EXT_SPACE_HEADERS) {
		size_t level = 0;
		while (level < size && level < 6 && data[level] == '#')
			++level;
		if (level < size && data[level] != ' ')
			return 0;
	}
	return 1;
}

int is_headerline(const uint8_t *data, size_t size)
{
	if (size == 0 || (data[0] != '=' && data[0] != '-'))
		return 0;

	const uint8_t c = data[0];
	size_t i = 1;
	while (i < size && data[i] == c)
		++i;
	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return c == '=' ? 1 : 2;
}

int is_next_headerline(const uint8_t *data, size_t size)
{
	const size_t next = line_end(data, 0, size);
	if (next >= size)
		return 0;
	return is_headerline(data + next, size - next);
}

size_t prefix_quote(const uint8_t *data, size_t size)
{
	size_t i = 0;
	while (i < 3 && i < size && data[i] == ' ')
		++i;
	if (i >= size || data[i] != '>')
		return 0;
	if (i + 1 < size && data[i + 1] == ' ')
		return i + 2;
	return i + 1;
}

size_t prefix_code(const uint8_t *data, size_t size)
{
	if (size > 3 && data[0] == ' ' && data[1] == ' ' && data[2] == ' ' && data[3] == ' ')
		return 4;
	return 0;
}

/* The language of an opening fence: a "{...}" group with its spaces
 * trimmed, or one word.  Returns the position after it, or 0 when a "{" is
 * not closed on the line. */
size_t fence_language(const uint8_t *data, size_t i, size_t size, buf *lang)
{
	while (i < size && data[i] == ' ')
		++i;

	size_t start = i, end;
	if (i < size && data[i] == '{') {
		start = ++i;
		while (i < size && data[i] != '}' && data[i] != '\n')
			++i;
		if (i >= size || data[i] != '}')
			return 0;
		end = i++;
		while (start < end && data[start] == ' ')
			++start;
		while (end > start && data[end - 1] == ' ')
			--end;
	} else {
		while (i < size && data[i] != ' ' && data[i] != '\n')
			++i;
		end = i;
	}

	lang->data = const_cast<uint8_t *>(data + start);
	lang->size = end - start;
	return i;
}

/* A fence line: up to three spaces, three or more "~" or "`", an optional
 * language (only read when lang is given), then nothing but spaces. */
size_t is_codefence(const uint8_t *data, size_t size, buf *lang)
{
	if (size <= 2)
		return 0;

	size_t i = 0;
	while (i < 3 && data[i] == ' ')
		++i;
	if (i + 2 >= size || (data[i] != '~' && data[i] != '`'))
		return 0;

	const uint8_t c = data[i];
	size_t run = 0;
	for (; i < size && data[i] == c; ++i)
		++run;
	if (run < 3)
		return 0;

	if (lang) {
		i = fence_language(data, i, size, lang);
		if (!i)
			return 0;
	}

	while (i < size && data[i] == ' ')
		++i;
	if (i < size && data[i] != '\n')
		return 0;
	return i + 1;
}

/* The three kinds of line that end a paragraph before them. */
bool interrupts_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if ((md->extensions & EXT_LAX_HTML_BLOCKS) && data[0] == '<' && md->callbacks.raw_block &&
	    parse_htmlblock(ob, md, data, size, 0))
		return true;
	return is_atxheader(md, data, size) || is_hrule(data, size);
}

/* ---- Block routines ----
 * Each gets the text from the current line to the end of the run and
 * returns the bytes it consumed (one more than the run when the run ends
 * without a final "\n"; the dispatch loop tolerates that). */

size_t parse_atx_heading(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	int level = 0;
	while (static_cast<size_t>(level) < size && level < 6 && data[level] == '#')
		++level;

	size_t i = level;
	while (i < size && data[i] == ' ')
		++i;

	size_t end = i;
	while (end < size && data[end] != '\n')
		++end;
	const size_t skip = end;

	/* Closing hashes go first, then the spaces before them. */
	while (end > i && data[end - 1] == '#')
		--end;
	while (end > i && data[end - 1] == ' ')
		--end;

	if (end > i) {
		work_buffer text(md, WORK_SPAN);
		parse_inline(text, md, data + i, end - i);
		if (md->callbacks.header)
			md->callbacks.header(ob, text, level, md->opaque);
	}
	/* The "\n" is left to the dispatch, which skips it as a blank line. */
	return skip;
}

size_t parse_fenced_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	buf lang = make_view(nullptr, 0);
	size_t beg = is_codefence(data, size, &lang);
	if (!beg)
		return 0;

	work_buffer code(md, WORK_BLOCK);
	while (beg < size) {
		/* Any fence line closes the block, whatever its character or length. */
		const size_t fence = is_codefence(data + beg, size - beg, nullptr);
		if (fence) {
			beg += fence;
			break;
		}
		const size_t end = line_end(data, beg, size);
		if (is_empty(data + beg, end - beg))
			bufputc(code, '\n');
		else
			bufput(code, data + beg, end - beg);
		beg = end;
	}

	if (code->size && code->data[code->size - 1] != '\n')
		bufputc(code, '\n');
	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, lang.size ? &lang : nullptr, md->opaque);
	return beg;
}

/* A blank line ends a quote unless a quoted or blank line follows it. */
bool ends_quote(const uint8_t *data, size_t beg, size_t end, size_t size)
{
	if (!is_empty(data + beg, end - beg))
		return false;
	return end >= size || (!prefix_quote(data + end, size - end) && !is_empty(data + end, size - end));
}

size_t parse_quoted_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer out(md, WORK_BLOCK);

	/* The content is compacted in place: prefixes are only ever removed, so
	 * it never overtakes the text still to be read. */
	uint8_t *content = nullptr;
	size_t content_size = 0;

	size_t beg = 0, end = 0;
	while (beg < size) {
		end = line_end(data, beg, size);

		const size_t prefix = prefix_quote(data + beg, end - beg);
		if (prefix)
			beg += prefix;
		else if (ends_quote(data, beg, end, size))
			break;

		if (beg < end) {
			if (!content)
				content = data + beg;
			else if (data + beg != content + content_size)
				std::memmove(content + content_size, data + beg, end - beg);
			content_size += end - beg;
		}
		beg = end;
	}

	parse_block(out, md, content, content_size);
	if (md->callbacks.blockquote)
		md->callbacks.blockquote(ob, out, md->opaque);
	return end;
}

size_t parse_indented_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer code(md, WORK_BLOCK);

	size_t beg = 0;
	while (beg < size) {
		const size_t end = line_end(data, beg, size);
		const size_t prefix = prefix_code(data + beg, end - beg);
		if (prefix)
			beg += prefix;
		else if (!is_empty(data + beg, end - beg))
			break;

		if (beg < end) {
			if (is_empty(data + beg, end - beg))
				bufputc(code, '\n');
			else
				bufput(code, data + beg, end - beg);
		}
		beg = end;
	}

	/* Blank lines at the end are dropped; the code ends in exactly one "\n". */
	while (code->size && code->data[code->size - 1] == '\n')
		code->size--;
	bufputc(code, '\n');

	if (md->callbacks.blockcode)
		md->callbacks.blockcode(ob, code, nullptr, md->opaque);
	return beg;
}

void report_paragraph(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer text(md, WORK_BLOCK);
	parse_inline(text, md, data, size);
	if (md->callbacks.paragraph)
		md->callbacks.paragraph(ob, text, md->opaque);
}

/* A setext header is only the last line above its underline; the lines
 * before it are a paragraph of their own. */
void report_setext_header(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int level)
{
	if (size) {
		size_t last = size - 1;
		while (last && data[last] != '\n')
			--last;
		size_t before = last;
		while (before && data[before - 1] == '\n')
			--before;
		if (before) {
			report_paragraph(ob, md, data, before);
			data += last + 1;
			size -= last + 1;
		}
	}

	work_buffer text(md, WORK_SPAN);
	parse_inline(text, md, data, size);
	if (md->callbacks.header)
		md->callbacks.header(ob, text, level, md->opaque);
}

size_t parse_text_lines(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t i = 0, end = 0;
	int level = 0;
	while (i < size) {
		end = line_end(data, i, size);
		if (is_empty(data + i, size - i))
			break;
		level = is_headerline(data + i, size - i);
		if (level)
			break;
		/* The first line was tried as each of those blocks already, by
		 * the dispatch, before it fell to a paragraph. */
		if (i > 0 && interrupts_paragraph(ob, md, data + i, size - i)) {
			end = i;
			break;
		}
		i = end;
	}

	size_t text_size = i;
	while (text_size && data[text_size - 1] == '\n')
		--text_size;

	if (level)
		report_setext_header(ob, md, data, text_size, level);
	else
		report_paragraph(ob, md, data, text_size);
	return end;
}

/* ---- Block dispatch ---- */

/* Recognises the block that starts at data and reports it; the order of the
 * tests decides between forms that share a first line ("- - -" is a rule,
 * not a list). */
size_t parse_one_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	size_t n;
	if (is_atxheader(md, data, size))
		return parse_atx_heading(ob, md, data, size);
	if (data[0] == '<' && md->callbacks.raw_block && (n = parse_htmlblock(ob, md, data, size, 1)))
		return n;
	if ((n = is_empty(data, size)))
		return n;
	if (is_hrule(data, size)) {
		if (md->callbacks.hrule)
			md->callbacks.hrule(ob, md->opaque);
		return line_end(data, 0, size);
	}
	if ((md->extensions & EXT_FENCED_CODE) && (n = parse_fenced_lines(ob, md, data, size)))
		return n;
	if ((md->extensions & EXT_TABLES) && (n = parse_pipe_table(ob, md, data, size)))
		return n;
	if (prefix_quote(data, size))
		return parse_quoted_lines(ob, md, data, size);
	if (prefix_code(data, size))
		return parse_indented_lines(ob, md, data, size);
	if (prefix_uli(data, size))
		return parse_list(ob, md, data, size, 0);
	if (prefix_oli(data, size))
		return parse_list(ob, md, data, size, LIST_FLAG_ORDERED);
	return parse_text_lines(ob, md, data, size);
}

void parse_block(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	/* Quotes and list items recurse through here: the number of buffers
	 * taken bounds the depth. */
	if (!size || output_incomplete(md) || nesting_exceeded(md, size))
		return;

	const bool top = nesting_depth(md) == 0;
	size_t beg = 0;
	while (beg < size && !output_incomplete(md)) {
		if (top)
			md->complete_size = ob->size;
		beg += parse_one_block(ob, md, data + beg, size - beg);
	}
}

/* ---- Reference table ---- */

uint32_t hash_link_ref(const uint8_t *id, size_t size)
{
	uint32_t hash = 0;
	for (size_t i = 0; i < size; ++i)
		hash = ascii::to_lower(id[i]) + hash * 65599u;
	return hash;
}

/* Only hashes are compared: ids that hash alike are one reference, and the
 * newest definition stands first in its chain. */
link_ref *find_link_ref(link_ref **refs, const uint8_t *name, size_t length)
{
	const uint32_t hash = hash_link_ref(name, length);
	for (link_ref *ref = refs[hash % LINK_REF_BUCKETS]; ref; ref = ref->next)
		if (ref->hash == hash)
			return ref;
	return nullptr;
}

/* A definition as found in the raw document: offsets of its parts. */
struct ref_definition {
	size_t id_start, id_end;
	size_t link_start, link_end;
	size_t title_start, title_end;
	size_t end; /* the line end after the definition, or the document's end */
};

/* A definition whose end is not known yet. */
constexpr size_t no_end = SIZE_MAX;

/* A copy of size bytes from data, as a buffer that never grows, placed at
 * *room, which it advances past the buffer record and the bytes. */
buf *place_copy(uint8_t **room, const uint8_t *data, size_t size)
{
	buf *b = reinterpret_cast<buf *>(*room);
	uint8_t *bytes = *room + sizeof(buf);
	std::memcpy(bytes, data, size);
	*b = buf{size ? bytes : nullptr, size, size, 0};
	*room = bytes + size;
	return b;
}

/* Where a document's definition records come from: the parser's arena,
 * or, without one (and in the build that keeps every step as written),
 * an allocation each. */
linear::ref_arena *ref_records(ql_markdown *md)
{
	return linear::enabled && md->linear ? &md->linear->ref_records : nullptr;
}

/* The record, its link and its title are one block, taken from records
 * or allocated.  A record that cannot be had is not made; its line is
 * dropped all the same, and the links to it stay text, so the output is
 * counted as incomplete. */
link_ref *store_link_ref(link_ref **refs, linear::ref_arena *records, const uint8_t *doc, const ref_definition &def)
{
	const size_t link_size = def.link_end - def.link_start;
	const size_t title_size = def.title_end > def.title_start ? def.title_end - def.title_start : 0;
	/* Each buffer record stands at an address fit for it. */
	constexpr auto aligned = [](size_t n) { return (n + alignof(buf) - 1) / alignof(buf) * alignof(buf); };
	constexpr size_t record = aligned(sizeof(link_ref));
	const size_t link_room = aligned(sizeof(buf) + link_size);
	const size_t block_size = record + link_room + (title_size ? sizeof(buf) + title_size : 0);
	uint8_t *block = static_cast<uint8_t *>(records ? records->take(block_size) : std::malloc(block_size));
	if (!block) {
		buf__note_no_memory();
		return nullptr;
	}

	link_ref *ref = reinterpret_cast<link_ref *>(block);
	ref->hash = hash_link_ref(doc + def.id_start, def.id_end - def.id_start);
	link_ref *&head = refs[ref->hash % LINK_REF_BUCKETS];
	ref->next = head;
	head = ref;

	uint8_t *room = block + record;
	ref->link = place_copy(&room, doc + def.link_start, link_size);
	room = block + record + link_room;
	ref->title = title_size ? place_copy(&room, doc + def.title_start, title_size) : nullptr;
	return ref;
}

void free_link_refs(link_ref **refs, linear::ref_arena *records)
{
	for (size_t i = 0; i < LINK_REF_BUCKETS; ++i) {
		while (!records && refs[i]) {
			link_ref *ref = refs[i];
			refs[i] = ref->next;
			std::free(ref);
		}
		refs[i] = nullptr;
	}
	if (records)
		records->release();
}

/* ---- Document pipeline ---- */

constexpr float MARKDOWN_GROW_FACTOR = 1.4f;

bool is_line_end(uint8_t c)
{
	return c == '\n' || c == '\r';
}

bool is_title_open(uint8_t c)
{
	return c == '\'' || c == '"' || c == '(';
}

bool is_title_close(uint8_t c)
{
	return c == '\'' || c == '"' || c == ')';
}

/* The title after an address.  Closed, it ends the definition at the end of
 * its line; unclosed, it runs to the end of its line and the definition's
 * end stays as it was (none for a title on the address's own line). */
void match_ref_title(const uint8_t *data, size_t i, size_t end, ref_definition &def)
{
	if (i + 1 >= end || !is_title_open(data[i]))
		return;

	const size_t start = i + 1;
	size_t e = start;
	while (e < end && !is_line_end(data[e]))
		++e;
	size_t title_end = e;
	if (e + 1 < end && data[e] == '\n' && data[e + 1] == '\r')
		title_end = e + 1;

	size_t close = e - 1;
	while (close > start && data[close] == ' ')
		--close;

	def.title_start = start;
	if (close > start && is_title_close(data[close])) {
		def.end = title_end;
		def.title_end = close;
	} else {
		def.title_end = title_end;
	}
}

/* A reference definition "[id]: address title" at beg of the raw document
 * (before tab expansion and line-end normalisation). */
bool match_ref_definition(const uint8_t *data, size_t beg, size_t end, ref_definition &def)
{
	if (beg + 3 >= end)
		return false;

	/* Up to three spaces; four make the line text. */
	size_t i = beg;
	if (data[i] == ' ') {
		++i;
		if (data[i] == ' ') {
			++i;
			if (data[i] == ' ') {
				++i;
				if (data[i] == ' ')
					return false;
			}
		}
	}

	if (data[i] != '[')
		return false;
	def.id_start = ++i;
	if (i >= end)
		return false;
	while (i < end && data[i] != ']' && !is_line_end(data[i]))
		++i;
	if (i >= end || data[i] != ']')
		return false;
	def.id_end = i++;

	if (i >= end || data[i] != ':')
		return false;
	if (++i >= end)
		return false;

	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	/* The address may stand on the next line. */
	if (is_line_end(data[i])) {
		++i;
		if (i < end && data[i] == '\r' && data[i - 1] == '\n')
			++i;
		if (i >= end)
			return false;
	}
	i = skip_spaces(data, i, end);
	if (i >= end)
		return false;

	if (data[i] == '<')
		++i;
	def.link_start = i;
	while (i < end && data[i] != ' ' && !is_line_end(data[i]))
		++i;
	def.link_end = i;
	if (def.link_end > def.link_start && data[def.link_end - 1] == '>')
		def.link_end--;

	i = skip_spaces(data, i, end);

	/* A title on the next line, or one that must close on this line. */
	size_t title = i;
	def.title_start = def.title_end = 0;
	def.end = no_end;
	if (i >= end || is_line_end(data[i])) {
		def.end = i;
		if (i + 1 < end && data[i] == '\n' && data[i + 1] == '\r')
			def.end = i + 1;
		title = skip_spaces(data, def.end + 1, end);
	} else if (!is_title_open(data[i])) {
		return false;
	}

	match_ref_title(data, title, end, def);
	return def.end != no_end;
}

/* The working text as it is built.  It receives the same pieces, in the
 * same order, as a copy that appends every line body, tab run and line end
 * on its own would; but pieces that lie side by side in the document and
 * fit the capacity already there are gathered and go in with one append.
 * Every piece that needs growth is appended alone, so the growth requests,
 * and the appends dropped at the size limit, are those of the piecewise
 * copy. */
class working_text {
public:
	working_text(buf *text, const uint8_t *doc) : text_(text), doc_(doc) {}
	working_text(const working_text &) = delete;
	working_text &operator=(const working_text &) = delete;
	~working_text() { flush(); }

	/* Whether bytes more can go in, after the gathered ones, without growth. */
	bool room_for(size_t bytes) const { return text_->size + (run_end_ - run_start_) + bytes <= text_->capacity; }

	/* The document bytes from..to as one piece, or as several pieces when
	 * there is room for all of them. */
	void copy(size_t from, size_t to)
	{
		if (from == to)
			return;
		/* A piece that does not fit starts a run of its own, which the
		 * next piece then flushes alone. */
		if (from != run_end_ || !room_for(to - from)) {
			flush();
			run_start_ = from;
		}
		run_end_ = to;
	}

	/* A line feed that stands for a carriage return. */
	void newline()
	{
		flush();
		bufputc(text_, '\n');
	}

	/* The spaces of one tab, each a piece of its own. */
	void spaces(size_t count)
	{
		flush();
		if (room_for(count)) {
			std::memset(text_->data + text_->size, ' ', count);
			text_->size += count;
			return;
		}
		while (count--)
			bufputc(text_, ' ');
	}

private:
	void flush()
	{
		if (run_end_ > run_start_)
			bufput(text_, doc_ + run_start_, run_end_ - run_start_);
		run_start_ = run_end_ = 0;
	}

	buf *text_;
	const uint8_t *doc_;
	size_t run_start_ = 0, run_end_ = 0; /* gathered document bytes, not yet appended */
};

/* One line (beg..end of the document) into the working text, tabs expanded
 * to stops every four columns; every byte counts one column.  next_tab is
 * the first tab of the line. */
void append_line_expanded(working_text &out, const uint8_t *doc, size_t beg, size_t end, size_t next_tab)
{
	size_t column = 0, i = beg;
	while (next_tab < end) {
		out.copy(i, next_tab);
		column += next_tab - i;
		const size_t count = 4 - column % 4;
		out.spaces(count);
		column += count;
		i = next_tab + 1;
		next_tab = find_byte(doc, i, end, '\t');
	}
	out.copy(i, end);
}

/* The next occurrence of one byte, searched again only once the scan has
 * passed it, so that each stretch of the document is searched once per
 * byte value, however it is cut into lines.  These searches run far (tabs
 * and carriage returns are rare), which the library's memchr does best. */
class next_byte {
public:
	next_byte(const uint8_t *doc, size_t end, uint8_t c) : doc_(doc), end_(end), c_(c), at_(find(0)) {}

	size_t from(size_t pos)
	{
		if (at_ < pos)
			at_ = find(pos);
		return at_;
	}

private:
	size_t find(size_t pos) const
	{
		const uint8_t *hit = find_counted(SCAN_LINES, doc_ + pos, c_, end_ - pos);
		return hit ? static_cast<size_t>(hit - doc_) : end_;
	}

	const uint8_t *doc_;
	size_t end_;
	uint8_t c_;
	size_t at_;
};

/* The lines that the first pass copies as they stand end before the first
 * line that holds a tab or a carriage return, or that may be a definition:
 * one whose first byte after at most three spaces is "[". */
class line_scan {
public:
	line_scan(const uint8_t *doc, size_t end)
		: doc_(doc), end_(end), lf_(doc, end, '\n'), cr_(doc, end, '\r'), tab_(doc, end, '\t'),
		  bracket_(doc, end, '['), bracket_lf_(doc, end, '\n'), bracket_cr_(doc, end, '\r')
	{
	}

	/* The start of the first line after beg that may be a definition, or
	 * the end. */
	size_t next_definition(size_t beg)
	{
		/* The answer for an earlier beg holds for every beg before it,
		 * so each line is looked at once, and the line ends below are
		 * searched in order. */
		if (beg < definition_ && definition_ != npos)
			return definition_;
		definition_ = end_;
		for (size_t p = bracket_.from(beg + 1); p < end_;) {
			size_t start = p;
			while (start > beg + 1 && p - start < 3 && doc_[start - 1] == ' ')
				--start;
			if (is_line_end(doc_[start - 1])) {
				definition_ = start;
				break;
			}
			/* Any later "[" of this line follows this one: the next
			 * candidate is on a later line. */
			const size_t lf = bracket_lf_.from(p), cr = bracket_cr_.from(p);
			const size_t eol = lf < cr ? lf : cr;
			if (eol >= end_)
				break;
			p = bracket_.from(eol + 1);
		}
		return definition_;
	}

	/* The start of the line, at or after beg, that holds the first tab or
	 * carriage return from beg on, or the end. */
	size_t next_special(size_t beg)
	{
		const size_t tab = tab_.from(beg), cr = cr_.from(beg);
		const size_t special = tab < cr ? tab : cr;
		if (special != special_) {
			/* Found once per byte: a long line is not walked again for
			 * every definition before it. */
			special_ = special;
			special_line_ = special;
			/* Without one the rest is plain to its end. */
			while (special < end_ && special_line_ > beg && !is_line_end(doc_[special_line_ - 1]))
				--special_line_;
		}
		return special_line_;
	}

	/* The end of the line that starts at beg: its first line feed or
	 * carriage return, or the end. */
	size_t end_of_line(size_t beg)
	{
		const size_t lf = lf_.from(beg), cr = cr_.from(beg);
		return lf < cr ? lf : cr;
	}

	size_t first_tab(size_t beg) { return tab_.from(beg); }

private:
	const uint8_t *doc_;
	size_t end_;
	/* A document of carriage returns alone has no line feed to find: each
	 * search is kept, or every line would search to the end. */
	next_byte lf_, cr_, tab_, bracket_;
	/* The line ends after each "[" the definition search passes, which it
	 * asks for in an order of its own. */
	next_byte bracket_lf_, bracket_cr_;
	size_t special_ = SIZE_MAX, special_line_ = 0;
	static constexpr size_t npos = SIZE_MAX;
	size_t definition_ = npos;
};

/* One line from beg, which is a line start, with the line ends after it;
 * returns where the next line starts.  CR LF is one line end, and a CR as
 * the document's last byte none.  A line feed is copied as it stands and
 * ends the work: the next line start after it is tried again (a line-end
 * byte never starts a definition). */
size_t copy_line(working_text &out, line_scan &scan, const uint8_t *doc, size_t beg, size_t end)
{
	const size_t e = scan.end_of_line(beg);
	const size_t first_tab = scan.first_tab(beg);
	if (first_tab < e)
		append_line_expanded(out, doc, beg, e, first_tab);
	else
		out.copy(beg, e);

	if (e < end && doc[e] == '\n') {
		out.copy(e, e + 1);
		return e + 1;
	}
	size_t i = e;
	for (; i < end && is_line_end(doc[i]); ++i) {
		if (doc[i] == '\n')
			out.copy(i, i + 1);
		else if (i + 1 < end && doc[i + 1] != '\n')
			out.newline();
	}
	return i;
}

/* The first pass: definitions go into the reference table, everything else
 * into the working text with tabs expanded and every line end a "\n".
 * Stretches of lines that need none of this are copied whole. */
void build_working_text(buf *text, ql_markdown *md, const uint8_t *doc, size_t end)
{
	working_text out(text, doc);
	line_scan scan(doc, end);

	size_t beg = 0;
	while (beg < end) {
		ref_definition def{};
		if ((doc[beg] == '[' || doc[beg] == ' ') && match_ref_definition(doc, beg, end, def)) {
			if (link_ref *ref = store_link_ref(md->refs, ref_records(md), doc, def))
				if (linear::enabled && md->linear)
					linear::index_new_ref(md->linear->refs, ref, md->linear->document);
			beg = def.end;
			continue;
		}

		const size_t definition = scan.next_definition(beg), special = scan.next_special(beg);
		const size_t plain_end = definition < special ? definition : special;
		if (plain_end > beg && out.room_for(plain_end - beg)) {
			out.copy(beg, plain_end);
			beg = plain_end;
		} else {
			beg = copy_line(out, scan, doc, beg, end);
		}
	}
}

} // namespace

void ql_markdown_render(struct buf *ob, const uint8_t *document, size_t doc_size, struct ql_markdown *md)
{
	/* The render may run on another thread than the last one. */
	md->stack_start = stack_position();
	md->stack_floor = 0;
	md->drops = buf__drop_counts();
	md->drops_at_start = md->drops->over_limit + md->drops->no_memory;
	md->complete_size = ob->size;
	buf *text = bufnew(64);
	if (!text) {
		buf__note_no_memory();
		return;
	}
	bufgrow(text, doc_size);

	for (link_ref *&head : md->refs)
		head = nullptr;
	if (linear::enabled && md->linear)
		linear::begin_document(md->linear);
	if (doc_size)
		build_working_text(text, md, document, doc_size);

	bufgrow(ob, static_cast<size_t>(static_cast<float>(text->size) * MARKDOWN_GROW_FACTOR));

	md->nesting_budget = nesting_budget(text->size);
	md->nesting_charged = 0;
	md->nesting_refusals = 0;
	if (md->callbacks.doc_header && !output_incomplete(md))
		md->callbacks.doc_header(ob, md->opaque);
	if (text->size) {
		/* The block parser ends a last line without its "\n" as well, so a
		 * text at the buffer limit loses nothing for want of it. */
		if (text->data[text->size - 1] != '\n' && !buf_is_full(text))
			bufputc(text, '\n');
		parse_block(ob, md, text->data, text->size);
	}
	if (output_incomplete(md))
		ob->size = std::min(ob->size, md->complete_size);
	else if (md->callbacks.doc_footer)
		md->callbacks.doc_footer(ob, md->opaque);

	/* Nothing of this document carries over to the next. */
	bufrelease(text);
	free_link_refs(md->refs, ref_records(md));
}
/* Lists, raw HTML blocks and pipe tables: the block kinds that gather
 * several lines under rules of their own before handing the content back to
 * the block or span parser. */

namespace {

/* ---- lists ------------------------------------------------------------ */

/* Length of the line starting at data without its "\n": the index of the
 * first "\n", or size when the run ends first. */
size_t bytes_to_newline(const uint8_t *data, size_t size)
{
	const uint8_t *nl = find_counted(SCAN_LINES, data, '\n', size);
	return nl ? static_cast<size_t>(nl - data) : size;
}

/* End of the line starting at data: just past its "\n", or size. */
size_t next_line_start(const uint8_t *data, size_t size)
{
	const size_t n = bytes_to_newline(data, size);
	return n < size ? n + 1 : size;
}

/* Leading spaces of a line, counted up to limit. */
size_t count_indent(const uint8_t *data, size_t size, size_t limit)
{
	size_t i = 0;
	while (i < limit && i < size && data[i] == ' ')
		i++;
	return i;
}

/* "* ", "+ " or "- " after up to three spaces.  A marker line with a setext
 * underline below it is header text, not a list item. */
size_t prefix_uli(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i + 1 >= size || (data[i] != '*' && data[i] != '+' && data[i] != '-') || data[i + 1] != ' ')
		return 0;
	if (is_next_headerline(data + i, size - i))
		return 0;
	return i + 2;
}

/* Digits then ". " after up to three spaces; the number itself is ignored. */
size_t prefix_oli(const uint8_t *data, size_t size)
{
	size_t i = count_indent(data, size, 3);
	if (i >= size || !ascii::is_digit(data[i]))
		return 0;
	while (i < size && ascii::is_digit(data[i]))
		i++;
	if (i + 1 >= size || data[i] != '.' || data[i + 1] != ' ')
		return 0;
	if (is_next_headerline(data + i, size - i))
		return 0;
	return i + 2;
}

/* Renders an item's gathered content: the text before the first nested
 * list through `first`, everything from the nested list on as blocks. */
void render_item_content(buf *out, ql_markdown *md, uint8_t *content, size_t size, size_t sublist,
                         void (*first)(buf *, ql_markdown *, uint8_t *, size_t))
{
	if (sublist && sublist < size) {
		first(out, md, content, sublist);
		parse_block(out, md, content + sublist, size - sublist);
	} else {
		first(out, md, content, size);
	}
}

/* An item's content, gathered in place over the item's own lines: markers,
 * indentation and blank lines are only ever taken out (a line feed put back
 * for blank lines never outgrows them), so the content never overtakes the
 * lines still to be read.  A copy per level would cost the nested lines'
 * bytes once per list level, in time and in memory held at once. */
class item_content {
public:
	explicit item_content(uint8_t *data) : data_(data) {}

	void put(const uint8_t *bytes, size_t count)
	{
		if (bytes != data_ + size_)
			std::memmove(data_ + size_, bytes, count);
		size_ += count;
	}
	void put_line_feed() { data_[size_++] = '\n'; }

	uint8_t *data() const { return data_; }
	size_t size() const { return size_; }

private:
	uint8_t *data_;
	size_t size_ = 0;
};

/* One list item: gathers its lines with markers and indentation removed,
 * renders them and reports the item.  Adds its bits to *flags and returns
 * where the item stopped. */
size_t parse_list_entry(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int *flags)
{
	const size_t own_indent = count_indent(data, size, 3);
	const size_t entry_depth = md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
	size_t beg = prefix_uli(data, size);
	if (!beg)
		beg = prefix_oli(data, size);
	if (!beg)
		return 0;

	/* The content is gathered in place, but an item still holds a buffer
	 * for it: the nesting limit counts three buffers per list level. */
	work_buffer content_level(md, WORK_SPAN);
	work_buffer output(md, WORK_SPAN);
	item_content content(data);

	size_t end = beg + next_line_start(data + beg, size - beg);
	content.put(data + beg, end - beg);
	beg = end;

	const bool ordered = (*flags & LIST_FLAG_ORDERED) != 0;
	size_t sublist = 0;
	bool in_blank = false;
	bool had_inner_blank = false;

	while (beg < size) {
		/* One pass over the line: its leading spaces, then its end. */
		const size_t text = data[beg] == ' ' ? skip_spaces(data, beg, size) : beg;
		if (text == size || data[text] == '\n') {
			in_blank = true;
			beg = text < size ? text + 1 : size;
			continue;
		}
		end = line_end(data, text, size);

		const size_t indent = std::min<size_t>(text - beg, 4);
		const uint8_t *chunk = data + beg + indent;
		const size_t chunk_size = end - beg - indent;

		/* Given only the chunk, the marker tests cannot see the next line. */
		const bool unordered_marker = prefix_uli(chunk, chunk_size) != 0;
		const bool ordered_marker = prefix_oli(chunk, chunk_size) != 0;

		/* A marker of the other kind, at any indentation, ends the list. */
		if (ordered ? unordered_marker : ordered_marker) {
			*flags |= LIST_FLAG_END;
			break;
		}

		const bool marker_line = (unordered_marker && !is_hrule(chunk, chunk_size)) || ordered_marker;
		if (marker_line) {
			if (in_blank)
				had_inner_blank = true;
			if (indent == own_indent)
				break; /* the next item of this list */
			if (!sublist)
				sublist = content.size();
		} else if (in_blank && indent < 4) {
			*flags |= LIST_FLAG_END;
			break;
		} else if (in_blank) {
			content.put_line_feed();
			had_inner_blank = true;
		}

		in_blank = false;
		content.put(chunk, chunk_size);
		beg = end;
	}

	/* Sticky: once one item is loose, the later items render as blocks too. */
	if (had_inner_blank)
		*flags |= LIST_FLAG_BLOCK;

	/* The content overwrote the item's lines: what the block parser
	 * remembers of runs parsed deeper, in an earlier item, may be about
	 * bytes that are gone. */
	if (linear::enabled) {
		if (md->linear)
			linear::html_forget_deeper(md->linear->html, entry_depth);
	}

	render_item_content(output, md, content.data(), content.size(), sublist,
	                    (*flags & LIST_FLAG_BLOCK) ? parse_block : parse_inline);

	if (md->callbacks.listitem)
		md->callbacks.listitem(ob, output, *flags, md->opaque);
	return beg;
}

/* A list: items until one stops it or the text ends.  Nested lists come
 * through parse_block on item content, which holds the nesting limit. */
size_t parse_list(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int flags)
{
	work_buffer items(md, WORK_BLOCK);
	size_t i = 0;

	while (i < size && !output_incomplete(md)) {
		const size_t consumed = parse_list_entry(items, md, data + i, size - i, &flags);
		i += consumed;
		if (!consumed || (flags & LIST_FLAG_END))
			break;
	}

	if (md->callbacks.list)
		md->callbacks.list(ob, items, flags, md->opaque);
	return i;
}

/* ---- raw HTML blocks ---------------------------------------------------- */

/* Perfect hash over the block-level tag names.  Both cases of a letter carry
 * the same value, so the lookup ignores case; every byte that starts no name
 * carries 38, which pushes the key past the last slot. */
constexpr unsigned char asso_values[257] = {
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*   0 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  16 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  32 */
	38, 38,  8, 30, 25, 20, 15, 10, 38, 38, 38, 38, 38, 38, 38, 38, /*  48: "2" to "7" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  64: "B" to "O" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /*  80: "P" to "U" */
	38, 38,  0, 38,  0, 38,  5,  5,  5, 15,  0, 38, 38,  0, 15, 10, /*  96: "b" to "o" */
	 0, 38, 38, 15,  0,  5, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 112: "p" to "u" */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 128 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 144 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 160 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 176 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 192 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 208 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 224 */
	38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, /* 240 */
	38,                                                             /* 256 */
};

constexpr size_t block_tag_max_length = 10;
constexpr unsigned block_tag_max_key = 37;

/* The names by hash key; string literals, so data() is zero-terminated. */
constexpr std::string_view wordlist[block_tag_max_key + 1] = {
	"", "p", "dl", "div", "math", "table", "", "ul", "del", "form",
	"blockquote", "figure", "ol", "fieldset", "", "h1", "", "h6", "pre", "",
	"", "script", "h5", "noscript", "", "", "iframe", "h4", "ins", "",
	"", "", "h3", "", "", "", "", "h2",
};

/* The hash key of the len bytes at str (1 to block_tag_max_length), the
 * same in either letter case: a name's slot in the table. */
unsigned block_tag_key(const uint8_t *str, size_t len)
{
	unsigned key = static_cast<unsigned>(len) + asso_values[str[0]];
	if (len > 1)
		key += asso_values[str[1] + 1];
	return key;
}

/* The table's name equal to the len bytes at str ignoring case, or null. */
const char *lookup_block_tag(const uint8_t *str, size_t len)
{
	if (len == 0 || len > block_tag_max_length)
		return nullptr;
	const unsigned key = block_tag_key(str, len);
	if (key > block_tag_max_key)
		return nullptr;

	const std::string_view name = wordlist[key];
	if (name.size() != len || ((name[0] ^ str[0]) & 0xDF) != 0 ||
	    strncasecmp(name.data(), reinterpret_cast<const char *>(str), len) != 0)
		return nullptr;
	return name.data();
}

/* Length of a blank line at data, kept within the run: is_empty counts one
 * byte past a final line that lacks its "\n". */
size_t blank_line_within(const uint8_t *data, size_t size)
{
	const size_t n = is_empty(data, size);
	return n > size ? size : n;
}

/* Whether the "</" at data closes tag and ends the block: the closing tag
 * must end its line and, unless HTML blocks are lax, a blank line (or the
 * end of the text) must follow.  Returns the bytes from data to the end of
 * the block, or 0. */
size_t match_html_close(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const size_t t = std::strlen(tag);
	if (size <= t + 3)
		return 0;
	if (strncasecmp(reinterpret_cast<const char *>(data) + 2, tag, t) != 0 || data[t + 2] != '>')
		return 0;

	size_t k = t + 3;
	const size_t rest = blank_line_within(data + k, size - k);
	if (!rest)
		return 0;
	k += rest;
	if (k >= size)
		return k;

	const size_t next = blank_line_within(data + k, size - k);
	if (!next && !(md->extensions & EXT_LAX_HTML_BLOCKS))
		return 0;
	return k + next;
}

/* The "<" of the first closing tag at or after from (within the run that
 * ends at end) that closes tag and ends a block, or null. */
const uint8_t *find_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	const size_t t = std::strlen(tag);
	const uint8_t *p = from;
	for (;;) {
		const uint8_t *lt = find_counted(SCAN_LINES, p, '<', static_cast<size_t>(end - p));
		if (!lt)
			return nullptr;
		p = lt;
		/* A closing tag needs its name, its ">" and at least one more byte. */
		if (static_cast<size_t>(end - p) <= t + 3)
			return nullptr;
		if (p[1] == '/') {
			if (match_html_close(tag, md, p, static_cast<size_t>(end - p)))
				return p;
			p += 2;
		} else {
			p += 1;
		}
	}
}

/* The slot of a block tag (one of the table's own names) in the table. */
size_t block_tag_slot(const char *tag)
{
	return block_tag_key(reinterpret_cast<const uint8_t *>(tag), std::strlen(tag));
}

/* find_html_close, remembered per tag for the run being parsed at this
 * depth.  Every line of a run that starts with the same block tag would
 * otherwise search the rest of the run again; the lines are tried in
 * order, so the last answer also answers every later line up to the
 * closing tag it found (or every later line when it found none). */
const uint8_t *remembered_html_close(const char *tag, ql_markdown *md, const uint8_t *from, const uint8_t *end)
{
	if (linear::enabled) {
		if (ql_linear_state *state = md->linear) {
			const size_t depth = md->work_bufs[WORK_BLOCK].size + md->work_bufs[WORK_SPAN].size;
			if (linear::html_search *searches = linear::html_searches(state->html, depth, end, state->document)) {
				const size_t slot = block_tag_slot(tag);
				const uint8_t *known_from = searches->from[slot];
				const uint8_t *known = searches->found[slot];
				if (known_from && known_from <= from && (!known || from <= known))
					return known;
				const uint8_t *found = find_html_close(tag, md, from, end);
				searches->from[slot] = from;
				searches->found[slot] = found;
				return found;
			}
		}
	}
	return find_html_close(tag, md, from, end);
}

/* A block-tag element: up to the first matching closing tag that passes
 * match_html_close.  Nested elements of the same name are not counted. */
size_t html_element_length(const char *tag, ql_markdown *md, const uint8_t *data, size_t size)
{
	const uint8_t *close = remembered_html_close(tag, md, data + 1, data + size);
	if (!close)
		return 0;
	const size_t at = static_cast<size_t>(close - data);
	return at + match_html_close(tag, md, close, size - at);
}

/* The rest of a line after position i must be blank and a byte must follow
 * position i - 1; returns the end of that line, or 0. */
size_t blank_rest_of_line(const uint8_t *data, size_t size, size_t i)
{
	if (i >= size)
		return 0;
	const size_t rest = blank_line_within(data + i, size - i);
	return rest ? i + rest : 0;
}

/* "<!--" up to the first "-->" (index 3 may be its first hyphen), which must
 * end its line.  A later "-->" is never looked for. */
size_t html_comment_length(const uint8_t *data, size_t size)
{
	if (size <= 5 || std::memcmp(data, "<!--", 4) != 0)
		return 0;
	for (size_t i = 5; i < size; ++i) {
		const uint8_t *gt = find_counted(SCAN_LINES, data + i, '>', size - i);
		if (!gt)
			return 0;
		i = static_cast<size_t>(gt - data);
		if (data[i - 2] == '-' && data[i - 1] == '-')
			return blank_rest_of_line(data, size, i + 1);
	}
	return 0;
}

/* "<hr" and anything up to the first ">", which must end its line. */
size_t html_rule_length(const uint8_t *data, size_t size)
{
	if (size < 5 || ascii::to_lower(data[1]) != 'h' || ascii::to_lower(data[2]) != 'r')
		return 0;
	const uint8_t *gt = find_counted(SCAN_LINES, data + 3, '>', size - 3);
	if (!gt)
		return 0;
	const size_t i = static_cast<size_t>(gt - data);
	return blank_rest_of_line(data, size, i + 1);
}

/* The block-tag name after "<": bytes up to the first space or ">" from
 * index 2 on.  The scan stops once the name is too long to be a block tag. */
const char *opening_block_tag(const uint8_t *data, size_t size)
{
	if (data[1] == ' ' || data[1] == '>')
		return nullptr;
	const size_t limit = size < block_tag_max_length + 2 ? size : block_tag_max_length + 2;
	for (size_t i = 2; i < limit; ++i)
		if (data[i] == ' ' || data[i] == '>')
			return lookup_block_tag(data + 1, i - 1);
	return nullptr;
}

/* A raw HTML block at a line start: a block-tag element, a comment or a
 * rule.  Reports it when do_render is set; returns its length or 0. */
size_t parse_htmlblock(buf *ob, ql_markdown *md, uint8_t *data, size_t size, int do_render)
{
	if (size < 2 || data[0] != '<')
		return 0;

	size_t length = 0;
	const char *tag = opening_block_tag(data, size);
	if (tag) {
		/* Insertions and deletions are inline markup, never blocks. */
		if (std::strcmp(tag, "ins") == 0 || std::strcmp(tag, "del") == 0)
			return 0;
		length = html_element_length(tag, md, data, size);
	} else {
		length = html_comment_length(data, size);
		if (!length)
			length = html_rule_length(data, size);
	}
	if (!length)
		return 0;

	if (do_render && md->callbacks.raw_block) {
		const buf text = make_view(data, length);
		md->callbacks.raw_block(ob, &text, md->opaque);
	}
	return length;
}

/* ---- tables ----------------------------------------------------------- */

/* The alignment bits of each column, on the heap for the life of one table
 * attempt and freed on every path.  Without them the lines are no table
 * and become a paragraph, so the output is counted as incomplete. */
class column_flags {
public:
	column_flags() = default;
	~column_flags() { std::free(flags_); }
	column_flags(const column_flags &) = delete;
	column_flags &operator=(const column_flags &) = delete;

	bool allocate(size_t count)
	{
		flags_ = static_cast<int *>(std::calloc(count, sizeof(int)));
		if (!flags_)
			buf__note_no_memory();
		return flags_ != nullptr;
	}
	int *get() const { return flags_; }

private:
	int *flags_ = nullptr;
};

/* One row of size bytes (without its "\n"): a cell per column, the missing
 * ones reported empty and the extra ones ignored. */
void parse_table_row(buf *out, ql_markdown *md, uint8_t *data, size_t size, size_t col_count,
                     const int *col_flags, int head_bit)
{
	const ql_callbacks &cb = md->callbacks;
	if (!cb.tablecell || !cb.tablerow)
		return;

	work_buffer row(md, WORK_SPAN);
	size_t i = (size > 0 && data[0] == '|') ? 1 : 0;
	size_t col = 0;

	for (; col < col_count && i < size; ++col, ++i) {
		work_buffer cell(md, WORK_SPAN);

		const size_t cell_from = i;
		while (i < size && is_blank(data[i]))
			i++;
		const size_t cell_start = i;
		while (i < size && data[i] != '|')
			i++;
		count_scanned(SCAN_LINES, i - cell_from);
		size_t cell_end = i;
		while (cell_end > cell_start && is_blank(data[cell_end - 1]))
			cell_end--;

		parse_inline(cell, md, data + cell_start, cell_end - cell_start);
		cb.tablecell(row, cell, col_flags[col] | head_bit, md->opaque);
	}

	const buf empty = {nullptr, 0, 0, 0};
	count_scanned(SCAN_LINES, col_count - col);
	for (; col < col_count; ++col)
		cb.tablecell(row, &empty, col_flags[col] | head_bit, md->opaque);

	cb.tablerow(out, row, md->opaque);
}

/* The header line and the separator below it.  Sets the column count and
 * the alignment of each column, renders the header row into out and returns
 * the length of both lines, or 0 when they do not start a table. */
size_t parse_pipe_table_head(buf *out, ql_markdown *md, uint8_t *data, size_t size,
                             size_t &col_count, column_flags &col_flags)
{
	/* Every paragraph line is tried as a head: a long one must not be
	 * read a byte at a time. */
	const size_t n = find_byte(data, 0, size, '\n');
	if (n == size)
		return 0;
	const size_t first_pipe = find_byte(data, 0, n, '|');
	if (first_pipe == n)
		return 0;
	const size_t pipes = count_byte(data + first_pipe, n - first_pipe, '|');

	/* Outer pipes frame the row; a two-byte line such as "a|" keeps both columns. */
	col_count = pipes + 1;
	if (data[0] == '|')
		col_count--;
	if (n > 2 && data[n - 1] == '|')
		col_count--;
	if (!col_flags.allocate(col_count))
		return 0;
	int *flags = col_flags.get();

	size_t i = n + 1;
	const size_t sep_end = i + bytes_to_newline(data + i, size - i);
	if (i < sep_end && data[i] == '|')
		i++;

	size_t done = 0;
	while (done < col_count && i < sep_end) {
		size_t count = 0;
		while (i < sep_end && data[i] == ' ')
			i++;
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_LEFT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == '-') {
			i++;
			count++;
		}
		if (i < sep_end && data[i] == ':') {
			flags[done] |= CELL_ALIGN_RIGHT;
			i++;
			count++;
		}
		while (i < sep_end && data[i] == ' ')
			i++;
		/* Colons count towards the minimum of three: ":-:" is a column. */
		if ((i < sep_end && data[i] != '|') || count < 3)
			break;
		i++;
		done++;
	}
	if (done < col_count)
		return 0;

	parse_table_row(out, md, data, n, col_count, flags, CELL_HEADER);
	return sep_end < size ? sep_end + 1 : size;
}

/* A pipe table: the header, its separator and the body rows below, each of
 * which must hold a "|" and end with "\n". */
size_t parse_pipe_table(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	work_buffer head(md, WORK_SPAN);
	work_buffer body(md, WORK_BLOCK);
	column_flags col_flags;
	size_t col_count = 0;

	size_t i = parse_pipe_table_head(head, md, data, size, col_count, col_flags);
	if (!i)
		return 0;

	while (i < size && !output_incomplete(md)) {
		const size_t row_start = i;
		size_t pipes = 0;
		while (i < size && data[i] != '\n')
			if (data[i++] == '|')
				pipes++;
		count_scanned(SCAN_LINES, i - row_start);
		if (pipes == 0 || i == size) {
			i = row_start;
			break;
		}
		parse_table_row(body, md, data + row_start, i - row_start, col_count, col_flags.get(), 0);
		i++;
	}

	if (md->callbacks.table)
		md->callbacks.table(ob, head, body, md->opaque);
	return i;
}

} // namespace

const char *find_block_tag(const char *str, unsigned int len)
{
	return lookup_block_tag(reinterpret_cast<const uint8_t *>(str), len);
}
/* The span walk and its core handlers (escapes, character references, hard
 * line breaks, code spans), and emphasis with strikethrough. */

namespace {

/* ---- span walk ---- */

/* A trigger handler: the trigger at data, offset bytes of the span before
 * it, size bytes from it on; returns the bytes consumed, 0 to decline. */
using char_trigger = size_t (*)(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

/* Bytes a backslash may escape. */
constexpr std::string_view escape_chars = "\\`*_{}[]()#+-.!:|&<>";

/* Helpers of this section, kept in their own namespace so that they cannot
 * collide with the other sections of the parser. */
namespace spans {

/* Emphasis delimiters are closed only by the same byte; code spans and
 * brackets are the constructs the closing search steps over. */
constexpr bool stops_emph_search(uint8_t b, uint8_t c) { return b == c || b == '`' || b == '['; }

/* The first trigger byte at or after i, or size.  Ordinary text is the
 * common case, so bytes are looked up four at a time before the tail. */
inline size_t first_trigger(const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	for (; i + 4 <= size; i += 4) {
		if (active[data[i]])
			return i;
		if (active[data[i + 1]])
			return i + 1;
		if (active[data[i + 2]])
			return i + 2;
		if (active[data[i + 3]])
			return i + 3;
	}
	while (i < size && !active[data[i]])
		i++;
	return i;
}

inline size_t skip_ordinary(const uint8_t *active, const uint8_t *data, size_t i, size_t size)
{
	const size_t at = first_trigger(active, data, i, size);
	count_scanned(SCAN_WALK, (at < size ? at + 1 : size) - i);
	return at;
}

/* A run of ordinary bytes, or one escaped byte, goes to normal_text as a
 * view; without that callback it is copied as it is. */
void put_text(buf *ob, ql_markdown *md, const uint8_t *data, size_t size)
{
	if (md->callbacks.normal_text) {
		const buf view = make_view(data, size);
		md->callbacks.normal_text(ob, &view, md->opaque);
	} else {
		bufput(ob, data, size);
	}
}

/* Byte classes of the position sets. */
constexpr linear::byte_class blank_bytes = linear::make_class([](uint8_t c) { return c == ' ' || c == '\n'; });
constexpr linear::byte_class non_blank_bytes = linear::make_class([](uint8_t c) { return c != ' ' && c != '\n'; });
constexpr linear::byte_class backslash_bytes = linear::make_class([](uint8_t c) { return c == '\\'; });
constexpr linear::byte_class non_backslash_bytes = linear::make_class([](uint8_t c) { return c != '\\'; });
constexpr linear::byte_class gt_bytes = linear::make_class([](uint8_t c) { return c == '>'; });
constexpr linear::byte_class close_bracket_bytes = linear::make_class([](uint8_t c) { return c == ']'; });
constexpr linear::byte_class open_bracket_bytes = linear::make_class([](uint8_t c) { return c == '['; });
constexpr linear::byte_class close_paren_bytes = linear::make_class([](uint8_t c) { return c == ')'; });
constexpr linear::byte_class line_feed_bytes = linear::make_class([](uint8_t c) { return c == '\n'; });
constexpr linear::byte_class at_bytes = linear::make_class([](uint8_t c) { return c == '@'; });
constexpr linear::byte_class dot_bytes = linear::make_class([](uint8_t c) { return c == '.'; });
constexpr linear::byte_class url_stop_bytes =
	linear::make_class([](uint8_t c) { return c == ')' || c == '\'' || c == '"'; });
constexpr linear::byte_class angle_stop_bytes = linear::make_class(
	[](uint8_t c) { return c == '>' || c == '\'' || c == '"' || c == ' ' || c == '\n'; });
constexpr linear::byte_class domain_break_bytes =
	linear::make_class([](uint8_t c) { return !is_alnum(c) && c != '.' && c != '-'; });
constexpr linear::byte_class email_break_bytes = linear::make_class(
	[](uint8_t c) { return !is_alnum(c) && c != '-' && c != '_' && c != '@' && c != '.'; });
constexpr linear::byte_class construct_bytes = linear::make_class([](uint8_t c) { return c == '`' || c == '['; });
constexpr linear::byte_class word_end_bytes =
	linear::make_class([](uint8_t c) { return is_blank(c) || is_punct(c); });
constexpr linear::byte_class delimiter_bytes[3] = {
	linear::make_class([](uint8_t c) { return c == '*'; }),
	linear::make_class([](uint8_t c) { return c == '_'; }),
	linear::make_class([](uint8_t c) { return c == '~'; }),
};

/* The class words of the word before, at and after the one being filled,
 * for sets whose members depend on a neighbouring byte; the set is filled
 * in order, so each word is computed once. */
class class_window {
public:
	class_window(const uint8_t *data, size_t size, const linear::byte_class &cls) : data_(data), size_(size), cls_(cls) {}

	void advance(size_t w)
	{
		if (w == 0) {
			previous = 0;
			current = linear::class_word(data_, size_, 0, cls_);
		} else {
			previous = current;
			current = next;
		}
		next = linear::class_word(data_, size_, w + 1, cls_);
	}

	uint64_t previous = 0, current = 0, next = 0;

	/* The positions right after (before) a member. */
	uint64_t after() const { return linear::after_class(previous, current); }
	uint64_t before() const { return linear::before_class(current, next); }

private:
	const uint8_t *data_;
	size_t size_;
	const linear::byte_class &cls_;
};

/* The words of a set already built for the span, around the word being
 * filled, for sets whose members depend on a neighbouring byte: reading
 * them back costs less than classifying the bytes again. */
class set_window {
public:
	explicit set_window(const linear::position_set *set, size_t size) : set_(set), words_((size + 63) / 64) {}

	uint64_t at(size_t w) const { return w < words_ ? set_->word(w) : 0; }

	/* The positions right after (before) a member. */
	uint64_t after(size_t w) const { return linear::after_class(w ? at(w - 1) : 0, at(w)); }
	uint64_t before(size_t w) const { return linear::before_class(at(w), at(w + 1)); }

private:
	const linear::position_set *set_;
	size_t words_;
};

/* The bit of position 0 in word w, and that of the span's last byte. */
uint64_t first_bit(size_t w) { return w == 0 ? 1 : 0; }
uint64_t last_bit(size_t size, size_t w) { return (size - 1) / 64 == w ? uint64_t(1) << ((size - 1) % 64) : 0; }

/* The position sets of single bytes and byte classes that the span
 * handlers search through the index.  Every set is defined here once, so
 * that whichever handler builds it first builds the same one. */
const linear::position_set *build_byte_set(linear::span_index &ix, unsigned id)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const auto of_class = [&ix, id, d, size](const linear::byte_class &cls) {
		return linear::span_set(ix, id, [d, size, &cls](size_t w) { return linear::class_word(d, size, w, cls); });
	};
	/* Where a backslash-aware scan that passes a position stops there:
	 * the byte is a stop byte and not escaped, that is, not preceded by
	 * an odd run of backslashes.  Words are filled in order, so whether
	 * the run before a word is odd is carried from word to word. */
	const auto unescaped = [&ix, id, d, size](const linear::byte_class &stops) {
		return linear::span_set(ix, id, [d, size, &stops, odd = false](size_t w) mutable {
			const uint64_t backslashes = linear::class_word(d, size, w, backslash_bytes);
			const uint64_t stop = linear::class_word(d, size, w, stops);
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
	case linear::SET_GT: return of_class(gt_bytes);
	case linear::SET_CLOSE_BRACKET: return of_class(close_bracket_bytes);
	case linear::SET_OPEN_BRACKET: return of_class(open_bracket_bytes);
	case linear::SET_CLOSE_PAREN: return of_class(close_paren_bytes);
	case linear::SET_NON_BLANK: return of_class(non_blank_bytes);
	case linear::SET_BLANK: return of_class(blank_bytes);
	case linear::SET_WORD_END: return of_class(word_end_bytes);
	case linear::SET_LINE_FEED: return of_class(line_feed_bytes);
	case linear::SET_NON_BACKSLASH: return of_class(non_backslash_bytes);
	case linear::SET_DOMAIN_BREAK: return of_class(domain_break_bytes);
	case linear::SET_EMAIL_BREAK: return of_class(email_break_bytes);
	case linear::SET_AT: return of_class(at_bytes);
	case linear::SET_DOT: return of_class(dot_bytes);
	case linear::SET_URL_STOP: return unescaped(url_stop_bytes);
	case linear::SET_TITLE_STOP: return unescaped(close_paren_bytes);
	case linear::SET_ANGLE_STOP: return unescaped(angle_stop_bytes);
	case linear::SET_GROUP_END:
		/* ")" or the byte after a backslash. */
		return linear::span_set(ix, id, [d, size, slash = class_window(d, size, backslash_bytes)](size_t w) mutable {
			slash.advance(w);
			return linear::class_word(d, size, w, close_paren_bytes) | slash.after();
		});
	case linear::SET_EMPH_CONSTRUCT:
		/* A backquote or "[" not after a backslash (never position 0). */
		return linear::span_set(ix, id, [d, size, slash = class_window(d, size, backslash_bytes)](size_t w) mutable {
			slash.advance(w);
			return linear::class_word(d, size, w, construct_bytes) & ~slash.after() & ~first_bit(w);
		});
	default:
		return nullptr;
	}
}

/* Set id of the span, built on first use: once built it is a lookup,
 * which handlers called at every byte of a hostile span pay for often. */
inline const linear::position_set *byte_set(linear::span_index &ix, unsigned id)
{
	if (ix.set_serial[id] == ix.serial)
		return ix.set_ok[id] ? &ix.sets[id] : nullptr;
	return build_byte_set(ix, id);
}

/* The first position at or after from in set, if it lies before limit;
 * else limit. */
size_t next_in(const linear::position_set *set, size_t from, size_t limit)
{
	const size_t p = from < limit ? set->next(from) : linear::none;
	return p < limit ? p : limit;
}

} // namespace spans

size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);
size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size);

/* Indexed by the codes of the active-character map. */
constexpr char_trigger markdown_char_ptrs[] = {
	nullptr,
	char_emphasis,
	char_codespan,
	char_linebreak,
	char_link,
	char_langle_tag,
	char_escape,
	char_entity,
	char_autolink_url,
	char_autolink_email,
	char_autolink_www,
	char_superscript,
};
static_assert(sizeof markdown_char_ptrs / sizeof markdown_char_ptrs[0] == ACT_SUPERSCRIPT + 1,
              "one handler per active-character code");

/* Whether runs of text may be handed on joined: the text callback (or the
 * plain copy when there is none) gives for two runs what it gives for the
 * two joined. */
bool text_joins(const ql_markdown *md)
{
	return linear::enabled && (!md->callbacks.normal_text || qlhtml__joins_text(&md->callbacks));
}

/* The active-character map of one span, less the trigger bytes that are
 * declined at once wherever they stand in the rest of it ("[" after the
 * last "]"): the walk passes those as text without asking again.  The
 * span's own copy of the map is made when the first byte goes; without
 * memory for it, the byte is asked about again each time. */
class span_triggers {
public:
	explicit span_triggers(const uint8_t *active) : active_(active) {}
	~span_triggers() { std::free(own_); }
	span_triggers(const span_triggers &) = delete;
	span_triggers &operator=(const span_triggers &) = delete;

	const uint8_t *active() const { return active_; }

	void pass(uint8_t c)
	{
		if (!own_) {
			own_ = static_cast<uint8_t *>(std::malloc(256));
			if (!own_)
				return;
			std::memcpy(own_, active_, 256);
			active_ = own_;
		}
		own_[c] = 0;
	}

private:
	const uint8_t *active_;
	uint8_t *own_ = nullptr;
};

/* One pass over the span: ordinary bytes are handed on in runs, and each
 * trigger byte goes to its handler.  A run is emitted even when empty (a
 * trigger at the start or right after a construct), except at the end.  A
 * declined trigger starts the next run.  Where runs may be joined, empty
 * runs are left out, and a trigger its handler would decline at once is
 * passed over as text, once the span has declined many: text where every
 * byte is a trigger then costs no handler call per byte. */
void parse_inline(buf *ob, ql_markdown *md, uint8_t *data, size_t size)
{
	if (output_incomplete(md) || nesting_exceeded(md, size) || !size)
		return;
	linear::span_scope scope(md, data, size);

	span_triggers triggers(md->active_char);
	/* Ordinary text declines a few triggers; the test for declining at
	 * once pays off only in text that declines many (the eager build
	 * tests from the first on). */
	constexpr size_t many_declined = linear::eager ? 0 : 32;
	const bool joins = text_joins(md);
	size_t declined = 0;
	size_t start = 0;
	size_t i = 0;
	for (;;) {
		i = spans::skip_ordinary(triggers.active(), data, i, size);
		if (joins && declined >= many_declined)
			while (i < size && refused_at_once(md, data + i, i, size - i)) {
				if (refused_to_the_end(md, data + i, size - i))
					triggers.pass(data[i]);
				i = spans::skip_ordinary(triggers.active(), data, i + 1, size);
			}
		if (i > start || !joins)
			spans::put_text(ob, md, data + start, i - start);
		if (i >= size || output_incomplete(md))
			return;

		const size_t consumed = markdown_char_ptrs[triggers.active()[data[i]]](ob, md, data + i, i, size - i);
		if (!consumed) {
			start = i++;
			declined++;
			continue;
		}
		i += consumed;
		start = i;
		if (i >= size)
			return;
	}
}

/* ---- core span handlers ---- */

/* A backslash before one of escape_chars stands for that byte alone.  A
 * backslash that ends the span is dropped; it consumes one byte more than
 * is left, which ends the walk. */
size_t char_escape(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (size == 1)
		return 2;
	if (escape_chars.find(static_cast<char>(data[1])) == std::string_view::npos)
		return 0;
	spans::put_text(ob, md, data + 1, 1);
	return 2;
}

/* The length of the entity at data[0], or 0: "&", an optional "#", letters
 * and digits, ";".  The name is not checked against any list: whatever is
 * well formed passes through as written. */
size_t entity_length(const uint8_t *data, size_t size)
{
	size_t end = 1;
	if (end < size && data[end] == '#')
		end++;
	while (end < size && is_alnum(data[end]))
		end++;
	count_scanned(SCAN_TAG, end < size ? end + 1 : end);
	return end < size && data[end] == ';' ? end + 1 : 0;
}

size_t char_entity(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const size_t end = entity_length(data, size);
	if (!end)
		return 0;

	if (md->callbacks.entity) {
		const buf view = make_view(data, end);
		md->callbacks.entity(ob, &view, md->opaque);
	} else {
		bufput(ob, data, end);
	}
	return end;
}

/* Two spaces before a line feed make a hard break.  The spaces have already
 * been written with the text before the trigger, so they are taken back
 * from the output, all of them, and stay taken back if the break is
 * refused. */
size_t char_linebreak(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t)
{
	if (offset < 2 || data[-1] != ' ' || data[-2] != ' ')
		return 0;
	while (ob->size && ob->data[ob->size - 1] == ' ')
		ob->size--;
	return md->callbacks.linebreak(ob, md->opaque) ? 1 : 0;
}

namespace spans {

/* The maximal runs of backquotes of the top-level span, in order, and over
 * their lengths a tree of maxima, so that the first run from a given one on
 * that is at least n long takes a logarithmic number of steps: code spans
 * whose runs never find a partner do not rescan the rest of the text. */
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

	/* The first run from run on that is at least n long, or none. */
	size_t first_at_least(size_t run, size_t n) const
	{
		count_scanned(SCAN_INDEX_QUERY, 1);
		if (run >= count)
			return linear::none;
		size_t node = leaves + run;
		if (tree[node] < n) {
			for (;;) {
				if (node == 1)
					return linear::none;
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
		return node - leaves;
	}
};

bool build_backquote_runs(linear::span_index &ix)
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
	size_t leaves = 1;
	while (leaves < count)
		leaves *= 2;

	auto &start = ix.arrays[linear::ARRAY_RUN_START];
	auto &length = ix.arrays[linear::ARRAY_RUN_LENGTH];
	auto &tree = ix.arrays[linear::ARRAY_RUN_TREE];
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
	for (size_t i = 0; i < leaves; ++i)
		tree[leaves + i] = i < count ? length[i] : 0;
	for (size_t node = leaves; node-- > 1;)
		tree[node] = tree[2 * node] > tree[2 * node + 1] ? tree[2 * node] : tree[2 * node + 1];
	ix.array_length[linear::ARRAY_RUN_START] = count;
	ix.array_length[linear::ARRAY_RUN_TREE] = leaves;
	return true;
}

/* The runs of the active span; false when they cannot be built. */
bool get_backquote_runs(linear::span_index &ix, backquote_runs *runs)
{
	if (!linear::span_tables(ix, linear::ARRAY_RUN_START, [&ix] { return build_backquote_runs(ix); }))
		return false;
	runs->start = ix.arrays[linear::ARRAY_RUN_START].get();
	runs->length = ix.arrays[linear::ARRAY_RUN_LENGTH].get();
	runs->tree = ix.arrays[linear::ARRAY_RUN_TREE].get();
	runs->count = ix.array_length[linear::ARRAY_RUN_START];
	runs->leaves = ix.array_length[linear::ARRAY_RUN_TREE];
	return true;
}

/* Where the code span opened at data (the first n backquotes of the rest
 * of the run from data) closes, as the plain scan of char_codespan would
 * find it: the end of the first n backquotes of the first later run of at
 * least n, or 0 when there is none within size. */
size_t indexed_codespan_end(linear::span_index &ix, const uint8_t *data, size_t size, size_t *delims)
{
	backquote_runs runs;
	if (!get_backquote_runs(ix, &runs))
		return linear::none;
	const size_t pos = static_cast<size_t>(data - ix.base);
	const size_t end = pos + size;
	const size_t run = runs.run_at(pos);
	const size_t run_end = runs.start[run] + runs.length[run];
	*delims = (run_end < end ? run_end : end) - pos;
	if (run_end >= end)
		return 0;
	const size_t closing = runs.first_at_least(run + 1, *delims);
	if (closing == linear::none || runs.start[closing] + *delims > end)
		return 0;
	return runs.start[closing] + *delims - pos;
}

/* The plain scan: the opening run, then n backquotes in a row. */
size_t scanned_codespan_end(ql_markdown *md, const uint8_t *data, size_t size, size_t *delims)
{
	size_t n = 0;
	while (n < size && data[n] == '`')
		n++;
	*delims = n;

	size_t end = n;
	size_t closing = 0;
	while (end < size && closing < n) {
		closing = data[end] == '`' ? closing + 1 : 0;
		end++;
	}
	count_scanned(SCAN_CODESPAN, end);
	linear::spend(md, end);
	return closing < n ? 0 : end;
}

} // namespace spans

/* A run of n backquotes up to the next run of n (the first n of a longer
 * run).  Spaces inside the delimiters are trimmed; nothing inside is
 * interpreted.  Empty code is reported with a null text. */
size_t char_codespan(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	size_t delims = 0;
	size_t end = linear::none;
	if (linear::span_index *ix = linear::indexed(md))
		end = spans::indexed_codespan_end(*ix, data, size, &delims);
	if (end == linear::none)
		end = spans::scanned_codespan_end(md, data, size, &delims);
	if (end == 0)
		return 0;

	size_t b = delims;
	while (b < end && data[b] == ' ')
		b++;
	size_t e = end - delims;
	while (e > delims && data[e - 1] == ' ')
		e--;

	int rendered;
	if (b < e) {
		const buf code = make_view(data + b, e - b);
		rendered = md->callbacks.codespan(ob, &code, md->opaque);
	} else {
		rendered = md->callbacks.codespan(ob, nullptr, md->opaque);
	}
	return rendered ? end : 0;
}

/* ---- emphasis and strikethrough ---- */

namespace spans {

/* What the closing search learned from a code span or bracket it stepped
 * over: either it ended, with tmp (the first delimiter met inside, or 0)
 * as its answer, or it resumes at i. */
struct emph_search_step {
	size_t i;
	size_t tmp;
	bool ended;
};

/* The code span opened by the backquote run at i: its first delimiter c
 * becomes the answer if the text ends inside the span or right at its
 * closing run.  After a complete closing run the byte that follows it is
 * passed over unexamined. */
emph_search_step skip_emph_codespan(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	const size_t from = i;
	size_t delims = 0;
	while (i < size && data[i] == '`') {
		i++;
		delims++;
	}
	if (i >= size) {
		count_scanned(SCAN_EMPHASIS, i - from);
		return {i, 0, true};
	}

	size_t tmp = 0;
	size_t closing = 0;
	while (closing < delims) {
		if (!tmp && data[i] == c)
			tmp = i;
		closing = data[i] == '`' ? closing + 1 : 0;
		if (++i >= size) {
			count_scanned(SCAN_EMPHASIS, i - from);
			return {i, tmp, true};
		}
	}
	count_scanned(SCAN_EMPHASIS, i + 1 - from);
	return {i + 1, 0, false};
}

/* Scans data[i .. size) up to the byte close, remembering in tmp the first
 * delimiter c met if tmp is still unset; returns the position of close, or
 * size when there is none. */
size_t scan_bracket_part(const uint8_t *data, size_t i, size_t size, uint8_t close, uint8_t c, size_t &tmp)
{
	/* An unclosed bracket makes this read to the span's end: the two
	 * bytes are looked for with memchr. */
	const size_t from = i;
	const uint8_t *found = i < size ? find_counted(SCAN_EMPHASIS, data + i, close, size - i) : nullptr;
	i = found ? static_cast<size_t>(found - data) : size;
	if (!tmp && i > from) {
		const void *delimiter = std::memchr(data + from, c, i - from);
		if (delimiter)
			tmp = static_cast<size_t>(static_cast<const uint8_t *>(delimiter) - data);
	}
	return i;
}

/* The bracket at i and, if one follows after blanks, the "[...]" or "(...)"
 * that completes a link; no nesting and no escapes.  A delimiter seen
 * inside closes the emphasis when the text ends within the construct, or
 * when the bracket is not followed by a link's second part: then the
 * bracket was plain text after all. */
emph_search_step skip_emph_bracket(const uint8_t *data, size_t i, size_t size, uint8_t c)
{
	size_t tmp = 0;
	i = scan_bracket_part(data, i + 1, size, ']', c, tmp);
	if (i < size)
		i++;
	const size_t blanks = i;
	while (i < size && is_blank(data[i]))
		i++;
	count_scanned(SCAN_EMPHASIS, i - blanks);
	if (i >= size)
		return {i, tmp, true};

	uint8_t close;
	if (data[i] == '[')
		close = ']';
	else if (data[i] == '(')
		close = ')';
	else
		return {i, tmp, tmp != 0};

	i = scan_bracket_part(data, i + 1, size, close, c, tmp);
	if (i >= size)
		return {i, tmp, true};
	return {i + 1, 0, false};
}

} // namespace spans

/* Position of the next closing candidate for the delimiter c, skipping code
 * spans and link-like brackets; 0 when there is none.  Position 0 is the
 * byte the caller stands on and is never examined.  *read is set to how
 * many bytes from data on the search looked at: a candidate remembered
 * inside a code span or bracket is returned only after the search has
 * read on to the span's end, or to the byte after the bracket, and that
 * is what the search cost. */
size_t find_emph_char(const uint8_t *data, size_t size, uint8_t c, size_t *read)
{
	size_t i = 1;
	*read = size;
	if (size <= 1)
		return 0;

	while (i < size) {
		const size_t from = i;
		while (i < size && !spans::stops_emph_search(data[i], c))
			i++;
		count_scanned(SCAN_EMPHASIS, (i < size ? i + 1 : size) - from);
		if (i >= size)
			return 0;
		if (data[i] == c) {
			*read = i + 1;
			return i;
		}
		if (data[i - 1] == '\\') {
			i++;
			continue;
		}

		const spans::emph_search_step step = data[i] == '`' ? spans::skip_emph_codespan(data, i, size, c)
		                                                    : spans::skip_emph_bracket(data, i, size, c);
		if (step.ended) {
			*read = step.i < size ? step.i + 1 : size;
			return step.tmp;
		}
		i = step.i;
	}
	return 0;
}

namespace spans {

/* ---- the closing search through the span index ----
 * The loops of parse_emph1, parse_emph2 and parse_emph_triple call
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

enum closer_kind { CLOSE_SINGLE, CLOSE_DOUBLE, CLOSE_TRIPLE };

unsigned delimiter_slot(uint8_t c)
{
	return c == '*' ? 0 : c == '_' ? 1 : 2;
}

struct closer_tables {
	const linear::position_set *closers;
	const linear::position_set *constructs;
	const linear::position_set *delimiters;
	const linear::position_set *close_brackets;
	const linear::position_set *close_parens;
	const linear::position_set *non_blank;
	const linear::position_set *points; /* where a search may be remembered */
	backquote_runs runs;
};

/* The candidates a loop of the given kind stops at: a single closer must
 * not follow a blank (nor, without intra-word emphasis, precede a letter
 * or digit); a double one stops where the byte after it decides (another
 * delimiter closes, or a backquote or bracket is passed over unexamined);
 * a triple one must not follow a blank.  Candidates at the span's last
 * byte are decided by the search itself.  The closer sets are made from
 * the words of the delimiter, blank and word-end sets, built once for all
 * kinds. */
bool build_closer_tables(linear::span_index &ix, closer_kind kind, uint8_t c, bool no_intra, closer_tables *t)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const unsigned slot = delimiter_slot(c);
	const unsigned closer_set = linear::SET_CLOSER + 3 * kind + slot;

	const linear::byte_class &delimiter = delimiter_bytes[slot];
	t->delimiters = linear::span_set(ix, linear::SET_DELIMITER + slot,
	                                 [d, size, &delimiter](size_t w) { return linear::class_word(d, size, w, delimiter); });
	const linear::position_set *blanks = byte_set(ix, linear::SET_BLANK);
	const linear::position_set *word_ends = no_intra ? byte_set(ix, linear::SET_WORD_END) : blanks;
	if (!t->delimiters || !blanks || !word_ends)
		return false;
	const set_window delimiters(t->delimiters, size), blank(blanks, size), end(word_ends, size);
	if (kind == CLOSE_SINGLE) {
		t->closers = linear::span_set(ix, closer_set, [size, no_intra, delimiters, blank, end](size_t w) {
			uint64_t word = delimiters.at(w) & ~blank.after(w) & ~first_bit(w);
			if (no_intra)
				word &= end.before(w) | last_bit(size, w);
			return word;
		});
	} else if (kind == CLOSE_DOUBLE) {
		t->closers = linear::span_set(ix, closer_set, [delimiters, constructs = class_window(d, size, construct_bytes)](
		                                                  size_t w) mutable {
			constructs.advance(w);
			return delimiters.at(w) & (delimiters.before(w) | constructs.before());
		});
	} else {
		t->closers = linear::span_set(ix, closer_set, [delimiters, blank](size_t w) {
			return delimiters.at(w) & ~blank.after(w) & ~first_bit(w);
		});
	}
	t->constructs = byte_set(ix, linear::SET_EMPH_CONSTRUCT);
	t->close_brackets = byte_set(ix, linear::SET_CLOSE_BRACKET);
	t->close_parens = byte_set(ix, linear::SET_CLOSE_PAREN);
	t->non_blank = byte_set(ix, linear::SET_NON_BLANK);
	if (!t->closers || !t->constructs || !t->close_brackets || !t->close_parens || !t->non_blank ||
	    !get_backquote_runs(ix, &t->runs))
		return false;
	/* The points a search passes: constructs and rejected candidates. */
	t->points = linear::span_set(ix, linear::SET_EMPH_POINT + slot, [constructs = t->constructs,
	                                                                 delimiters = t->delimiters](size_t w) {
		return constructs->word(w) | delimiters->word(w);
	});
	return t->points != nullptr;
}

static_assert(sizeof(closer_tables) <= sizeof(linear::span_index::closer_cache[0]), "closer tables fit their cache");

/* The tables of one closer kind and delimiter built for the span and
 * placed in its cache slot; null when they cannot be built. */
const closer_tables *cache_closer_tables(linear::span_index &ix, closer_kind kind, uint8_t c, bool no_intra,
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
inline const closer_tables *get_closer_tables(linear::span_index &ix, closer_kind kind, uint8_t c, bool no_intra)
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
	return p < limit ? p : linear::none;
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
			return {true, linear::none};
		const size_t n = run_end - pos;
		const size_t closing = t.runs.first_at_least(run + 1, n);
		const size_t at = closing == linear::none ? linear::none : t.runs.start[closing];
		if (at != linear::none && at + n < end)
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
		return found != linear::none ? construct_step{true, found} : construct_step{false, next};
	const linear::position_set *second = d[next] == '[' ? t.close_brackets : t.close_parens;
	const size_t second_close = second->next(next + 1);
	if (found == linear::none)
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
	closer_search(linear::span_index &ix, const closer_tables &t, closer_kind kind, uint8_t c, bool no_intra,
	              size_t end)
	    : t_(t), memo_(linear::closer_memo(ix, 3 * kind + delimiter_slot(c), t.points->count())),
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
			return linear::none;
		const size_t found = walk(x, closer);
		const uint64_t value = static_cast<uint64_t>(end_) << 32 |
		                       (found == linear::none ? UINT32_MAX : static_cast<uint32_t>(found));
		if (memo_ && path_length_ > 1)
			for (size_t i = 0; i < path_length_; ++i)
				memo_->put(path_[i], value);
		return found;
	}

private:
	/* The loop's verdict on a candidate at pos: the closer, the end of the
	 * whole search (none), or "go on from next". */
	enum verdict { ACCEPT, GIVE_UP, GO_ON };

	verdict judge(size_t pos, size_t *next) const
	{
		switch (kind_) {
		case CLOSE_SINGLE:
			if (is_blank(d_[pos - 1]) ||
			    (no_intra_ && pos + 1 < end_ && !is_blank(d_[pos + 1]) && !is_punct(d_[pos + 1]))) {
				*next = pos + 1;
				return GO_ON;
			}
			return ACCEPT;
		case CLOSE_DOUBLE:
			if (pos + 1 >= end_)
				return GIVE_UP;
			if (d_[pos + 1] == c_ && !is_blank(d_[pos - 1]))
				return ACCEPT;
			*next = pos + 2;
			return GO_ON;
		default:
			if (is_blank(d_[pos - 1])) {
				*next = pos + 1;
				return GO_ON;
			}
			return ACCEPT;
		}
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
			*found = result == UINT32_MAX ? linear::none : result;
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
		size_t found = linear::none;
		for (bool first = true;; first = false) {
			if (x >= end_)
				return linear::none;
			if (!first)
				closer = t_.closers->next(x);
			const size_t construct = t_.constructs->next(x);
			size_t pos = closer < construct ? closer : construct;
			if (kind_ != CLOSE_TRIPLE && d_[end_ - 1] == c_ && pos >= end_ - 1) {
				/* A delimiter on the span's last byte, which the sets
				 * cannot judge: it has no byte after it in the span. */
				if (kind_ == CLOSE_DOUBLE)
					return linear::none;
				return end_ >= 2 && !is_blank(d_[end_ - 2]) ? end_ - 1 : linear::none;
			}
			if (pos >= end_)
				return linear::none;

			size_t next = 0;
			if (d_[pos] == c_) {
				const verdict v = judge(pos, &next);
				if (v == ACCEPT)
					return pos;
				if (v == GIVE_UP)
					return linear::none;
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
			if (step.at == linear::none)
				return linear::none;
			const verdict v = judge(step.at, &next);
			if (v == ACCEPT)
				return step.at;
			if (v == GIVE_UP)
				return linear::none;
			x = next;
		}
	}

	const closer_tables &t_;
	linear::position_memo *memo_;
	linear::heap_array<uint64_t> &path_;
	size_t path_length_ = 0;
	const uint8_t *d_;
	closer_kind kind_;
	uint8_t c_;
	bool no_intra_;
	size_t end_;
};

/* The closer that the loop of kind finds for the opener whose content
 * starts at data, its first search examining data[first] on; 0 for none.
 * Through the index when the span has spent its plain budget, else by the
 * loop itself (plain), which is handed the indexed search: the loop's
 * state is where its next search starts, so it hands the rest over as
 * soon as its own scans have spent the budget. */
template <typename Plain>
size_t find_closer(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c, closer_kind kind, size_t first,
                   Plain plain)
{
	/* The search from data[from] on through the index, when it is in use:
	 * true, with *closer set as find_closer returns it. */
	const auto indexed = [=](size_t from, size_t *closer) {
		linear::span_index *ix = linear::indexed(md);
		const bool no_intra = (md->extensions & EXT_NO_INTRA_EMPHASIS) != 0;
		const closer_tables *t = ix ? get_closer_tables(*ix, kind, c, no_intra) : nullptr;
		if (!t)
			return false;
		const size_t base = static_cast<size_t>(data - ix->base);
		closer_search search(*ix, *t, kind, c, no_intra, base + size);
		const size_t found = search.find(base + from);
		*closer = found == linear::none ? 0 : found - base;
		return true;
	};
	size_t closer;
	if (indexed(first, &closer))
		return closer;
	return plain(indexed);
}

/* find_emph_char, what it read charged to the span's plain budget. */
size_t find_emph_char_plain(ql_markdown *md, const uint8_t *data, size_t size, uint8_t c)
{
	size_t read;
	const size_t len = find_emph_char(data, size, c, &read);
	linear::spend(md, read);
	return len;
}

/* Renders data[0 .. size) into a span work buffer and offers it to the
 * callback; a refusal leaves ob as it was.  A refusal is remembered, and
 * the same content at a depth where it renders the same is refused again
 * without being parsed. */
bool render_emph(buf *ob, ql_markdown *md, uint8_t *data, size_t size,
                 int (*callback)(buf *, const buf *, void *), unsigned slot)
{
	work_buffer work(md, WORK_SPAN);
	linear::refusal_memo memo(md, slot, data, data + size);
	if (memo.known_refused())
		return false;
	const content_charges charges(md);
	memo.begin_parse();
	parse_inline(work, md, data, size);
	memo.end_parse();
	const size_t before = ob->size;
	const bool taken = callback(ob, work, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken;
}

} // namespace spans

/* Single emphasis, data just after the opener.  A closer must not follow a
 * blank; without intra-word emphasis it must also end the word. */
size_t parse_emph1(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	if (!md->callbacks.emphasis)
		return 0;

	/* Handed over from a triple opener at its second delimiter: the search
	 * starts from the third. */
	const size_t start = size > 1 && data[0] == c && data[1] == c ? 1 : 0;
	const bool no_intra = md->extensions & EXT_NO_INTRA_EMPHASIS;
	const size_t closer = spans::find_closer(md, data, size, c, spans::CLOSE_SINGLE, start + 1, [=](auto indexed) {
		size_t i = start;
		while (i < size) {
			size_t found;
			if (indexed(i + 1, &found))
				return found;
			const size_t len = spans::find_emph_char_plain(md, data + i, size - i, c);
			if (!len)
				return size_t(0);
			i += len;
			if (i >= size)
				return size_t(0);
			if (is_blank(data[i - 1]))
				continue;
			if (no_intra && i + 1 < size && !is_blank(data[i + 1]) &&
			    !is_punct(data[i + 1]))
				continue;
			return i;
		}
		return size_t(0);
	});
	if (!closer)
		return 0;
	return spans::render_emph(ob, md, data, closer, md->callbacks.emphasis, linear::REFUSED_EMPHASIS)
		? closer + 1 : 0;
}

/* Double emphasis, or strikethrough for "~~", data just after the opener.
 * The closer is a doubled delimiter not following a blank. */
size_t parse_emph2(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const auto callback = c == '~' ? md->callbacks.strikethrough : md->callbacks.double_emphasis;
	if (!callback || !size)
		return 0;

	const size_t closer = spans::find_closer(md, data, size, c, spans::CLOSE_DOUBLE, 1, [=](auto indexed) {
		size_t i = 0;
		for (;;) {
			size_t found;
			if (indexed(i + 1, &found))
				return found;
			const size_t len = spans::find_emph_char_plain(md, data + i, size - i, c);
			if (!len)
				return size_t(0);
			i += len;
			if (i + 1 >= size)
				return size_t(0);
			if (data[i + 1] == c && !is_blank(data[i - 1]))
				return i;
			i++;
		}
	});
	if (!closer)
		return 0;
	const unsigned slot = c == '~' ? linear::REFUSED_STRIKETHROUGH : linear::REFUSED_DOUBLE_EMPHASIS;
	return spans::render_emph(ob, md, data, closer, callback, slot) ? closer + 2 : 0;
}

/* Triple emphasis, data just after the three openers.  When the first
 * closer is shorter, the opening run is split: before a single closer the
 * first two delimiters open a double emphasis whose content starts with the
 * third; before a double closer the first one opens a single emphasis whose
 * content starts with the other two. */
size_t parse_emph_triple(buf *ob, ql_markdown *md, uint8_t *data, size_t size, uint8_t c)
{
	const size_t i = spans::find_closer(md, data, size, c, spans::CLOSE_TRIPLE, 1, [=](auto indexed) {
		size_t at = 0;
		while (at < size) {
			size_t found;
			if (indexed(at + 1, &found))
				return found;
			const size_t len = spans::find_emph_char_plain(md, data + at, size - at, c);
			if (!len)
				return size_t(0);
			at += len;
			if (!is_blank(data[at - 1]))
				return at;
		}
		return size_t(0);
	});
	if (!i)
		return 0;

	if (i + 2 < size && data[i + 1] == c && data[i + 2] == c && md->callbacks.triple_emphasis)
		return spans::render_emph(ob, md, data, i, md->callbacks.triple_emphasis, linear::REFUSED_TRIPLE_EMPHASIS)
			? i + 3 : 0;
	if (i + 1 < size && data[i + 1] == c) {
		const size_t r = parse_emph1(ob, md, data - 2, size + 2, c);
		return r ? r - 2 : 0;
	}
	const size_t r = parse_emph2(ob, md, data - 1, size + 1, c);
	return r ? r - 1 : 0;
}

/* The delimiter run at data[0] decides the kind: one, two or three bytes,
 * followed by something other than a blank; 0 when no emphasis can open
 * here.  "~" counts only doubled; longer runs are text up to their last
 * three. */
unsigned emphasis_opener(const uint8_t *data, size_t size)
{
	const uint8_t c = data[0];
	if (size > 2 && data[1] != c)
		return c == '~' || is_blank(data[1]) ? 0 : 1;
	if (size > 3 && data[1] == c && data[2] != c)
		return is_blank(data[2]) ? 0 : 2;
	if (size > 4 && data[1] == c && data[2] == c && data[3] != c)
		return c == '~' || is_blank(data[3]) ? 0 : 3;
	return 0;
}

/* The closer kind of an opening run of one, two or three delimiters. */
constexpr spans::closer_kind closer_of_run[] = {spans::CLOSE_SINGLE, spans::CLOSE_DOUBLE, spans::CLOSE_TRIPLE};

/* Whether the run at data[0] is declined at once: it opens nothing or, as
 * the index tells, its closer search can find nothing.  The search of a
 * run of n starts n + 1 bytes on.  The handler begins with the first test
 * only: its search begins with the second (nothing_closes). */
bool emphasis_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	const unsigned run = emphasis_opener(data, size);
	if (run == 0)
		return true;
	linear::span_index *ix = linear::indexed(md);
	const spans::closer_kind kind = closer_of_run[run - 1];
	const bool no_intra = (md->extensions & EXT_NO_INTRA_EMPHASIS) != 0;
	const spans::closer_tables *t = ix ? spans::get_closer_tables(*ix, kind, data[0], no_intra) : nullptr;
	if (!t)
		return false;
	const size_t at = static_cast<size_t>(data - ix->base);
	return spans::nothing_closes(*t, ix->base, kind, data[0], at + run + 1, at + size);
}

/* Whether no run of data[0]'s delimiter from data on can find a closer of
 * any kind it could open ("~" opens only doubled) before the end of its
 * span, size bytes on: no closer set has a member after data, and the
 * span's last byte, which a search judges itself, is no delimiter. */
bool no_emphasis_closes_after(ql_markdown *md, linear::span_index &ix, const uint8_t *data, size_t size)
{
	const uint8_t c = data[0];
	if (data[size - 1] == c && size > 1)
		return false;
	const size_t at = static_cast<size_t>(data - ix.base);
	const bool no_intra = (md->extensions & EXT_NO_INTRA_EMPHASIS) != 0;
	for (spans::closer_kind kind : {spans::CLOSE_SINGLE, spans::CLOSE_DOUBLE, spans::CLOSE_TRIPLE}) {
		if (c == '~' && kind != spans::CLOSE_DOUBLE)
			continue;
		const spans::closer_tables *t = spans::get_closer_tables(ix, kind, c, no_intra);
		if (!t || at + 1 < t->closers->end())
			return false;
	}
	return true;
}

size_t char_emphasis(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const uint8_t c = data[0];
	size_t r = 0;
	switch (emphasis_opener(data, size)) {
	case 1:
		r = parse_emph1(ob, md, data + 1, size - 1, c);
		return r ? r + 1 : 0;
	case 2:
		r = parse_emph2(ob, md, data + 2, size - 2, c);
		return r ? r + 2 : 0;
	case 3:
		r = parse_emph_triple(ob, md, data + 3, size - 3, c);
		return r ? r + 3 : 0;
	default:
		return 0;
	}
}

} // namespace
/* Span handlers for links and images, inline tags and angle-bracket
 * autolinks, bare links in running text, and superscript. */

namespace {

/* ---- links and images ---- */

bool is_quote(uint8_t c)
{
	return c == '\'' || c == '"';
}

/* Append src to ob with every backslash escape resolved to the byte after
 * the backslash; a backslash that ends src is dropped. */
void unscape_text(buf *ob, const buf *src)
{
	count_scanned(SCAN_LINK, src->size);
	size_t i = 0;
	while (i < src->size) {
		size_t run = i;
		while (i < src->size && src->data[i] != '\\')
			i++;
		if (i > run)
			bufput(ob, src->data + run, i - run);
		if (i + 1 >= src->size)
			break;
		bufputc(ob, src->data[i + 1]);
		i += 2;
	}
}

/* Where a backslash-aware scan from i stops at a byte accepted by is_stop,
 * or size when the span ends first.  A backslash hides the byte after it. */
template <typename Stop>
size_t scan_escaped(const uint8_t *data, size_t i, size_t size, Stop is_stop)
{
	const size_t from = i;
	while (i < size) {
		if (data[i] == '\\') {
			i += 2;
			continue;
		}
		if (is_stop(data[i])) {
			count_scanned(SCAN_LINK, i + 1 - from);
			return i;
		}
		i++;
	}
	count_scanned(SCAN_LINK, size > from ? size - from : 0);
	return size;
}

/* The searches of the link, tag and superscript handlers over the bytes
 * data[0 .. size) of the handler's span: plainly (charged to the span's
 * budget), or through the span index once the budget is spent, with the
 * same results.  Positions are relative to data; "not found" is size. */
class span_scans {
public:
	span_scans(ql_markdown *md, const uint8_t *data, size_t size)
	    : md_(md), data_(data), size_(size), ix_(linear::indexed(md))
	{
		if (ix_)
			at_ = static_cast<size_t>(data - ix_->base);
	}

	const uint8_t *data() const { return data_; }
	size_t size() const { return size_; }
	void spend(size_t n) const { linear::spend(md_, n); }
	linear::span_index *index() const { return ix_; }
	size_t at() const { return at_; }
	ql_markdown *md() const { return md_; }

	/* The first position at or after i that is in set id (the plain test
	 * is member, given the position), or size. */
	template <typename Member>
	size_t find_where(size_t i, unsigned id, Member member) const
	{
		if (const linear::position_set *set = set_of(id))
			return spans::next_in(set, at_ + i, at_ + size_) - at_;
		size_t j = i;
		while (j < size_ && !member(j))
			j++;
		count_scanned(SCAN_LINK, (j < size_ ? j + 1 : j) - (i < j ? i : j));
		linear::spend(md_, j - (i < j ? i : j));
		return j;
	}

	/* The first byte at or after i that is in set id (is_member), or size. */
	template <typename Member>
	size_t find(size_t i, unsigned id, Member is_member) const
	{
		const uint8_t *data = data_;
		return find_where(i, id, [data, is_member](size_t j) { return is_member(data[j]); });
	}

	size_t skip_blanks(size_t i) const
	{
		/* Most often there is no blank to skip. */
		if (i < size_ && data_[i] != ' ' && data_[i] != '\n')
			return i;
		return find(i, linear::SET_NON_BLANK, [](uint8_t c) { return c != ' ' && c != '\n'; });
	}

	/* The end of the text data[from .. end) once blanks at its end are
	 * dropped, never before from. */
	size_t trim_blanks(size_t from, size_t end) const
	{
		if (const linear::position_set *set = set_of(linear::SET_NON_BLANK)) {
			const size_t p = set->prev(at_ + end);
			return p == linear::none || p < at_ + from ? from : p + 1 - at_;
		}
		size_t e = end;
		while (e > from && is_blank(data_[e - 1]))
			e--;
		count_scanned(SCAN_LINK, end - e + 1);
		linear::spend(md_, end - e);
		return e;
	}

	/* scan_escaped from i, stopping at the bytes of set id (is_stop). */
	template <typename Stop>
	size_t find_escaped(size_t i, unsigned id, Stop is_stop) const
	{
		const linear::position_set *stops = set_of(id);
		const linear::position_set *plain = stops ? set_of(linear::SET_NON_BACKSLASH) : nullptr;
		if (!plain) {
			const size_t j = scan_escaped(data_, i, size_, is_stop);
			linear::spend(md_, j - (i < j ? i : j));
			return j;
		}
		/* After a run of backslashes the scan lands on the byte after the
		 * run when the run is even, past it when odd; from a byte that is
		 * not a backslash on, which bytes are escaped no longer depends on
		 * where the scan began, and the set answers. */
		const size_t end = at_ + size_;
		const size_t k = spans::next_in(plain, at_ + i, end);
		if (k >= end)
			return size_;
		size_t from = k + 1;
		if ((k - (at_ + i)) % 2 == 0 && is_stop(ix_->base[k]))
			return k - at_;
		return spans::next_in(stops, from, end) - at_;
	}

private:
	const linear::position_set *set_of(unsigned id) const { return ix_ ? spans::byte_set(*ix_, id) : nullptr; }

	ql_markdown *md_;
	const uint8_t *data_;
	size_t size_;
	linear::span_index *ix_;
	size_t at_ = 0;
};

/* The bracketed link text that starts at data[0] == '[': the position of
 * its closing bracket, 0 if the span ends first.  Brackets nest; a byte
 * after a backslash is never a bracket.  A line feed is noted first, even
 * after a backslash, because the identifier made from the text folds it. */
size_t find_link_text_end(const uint8_t *data, size_t size, bool *has_line_feed)
{
	int level = 1;
	for (size_t i = 1; i < size; ++i) {
		if (data[i] == '\n') {
			*has_line_feed = true;
		} else if (data[i - 1] == '\\') {
			continue;
		} else if (data[i] == '[') {
			level++;
		} else if (data[i] == ']') {
			if (--level == 0) {
				count_scanned(SCAN_LINK, i);
				return i;
			}
		}
	}
	count_scanned(SCAN_LINK, size);
	return 0;
}

/* For every "[" of the top-level span, the "]" at which the scan of
 * find_link_text_end from it ends, in one pass: the nesting level is a
 * running sum over the brackets that count (those not after a backslash),
 * and the scan from p ends at the first "]" that brings the sum below its
 * value at p.  The open scans wait on a stack whose targets only grow. */
bool build_bracket_partners(linear::span_index &ix)
{
	const uint8_t *d = ix.base;
	const linear::position_set *opens = spans::byte_set(ix, linear::SET_OPEN_BRACKET);
	const linear::position_set *closes = spans::byte_set(ix, linear::SET_CLOSE_BRACKET);
	if (!opens || !closes)
		return false;
	/* Indexed by the rank of the "[" among the span's "[". */
	linear::heap_array<uint32_t> &partner = ix.arrays[linear::ARRAY_BRACKET_MATCH];
	linear::heap_array<uint64_t> waiting;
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
			const size_t p = w * 64 + linear::lowest_bit(brackets);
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

/* Whether a link text holds a line feed: known from the plain scan of its
 * end, or looked up only when it matters (for an identifier). */
class line_feed_note {
public:
	void set(bool has) { known_ = true; has_ = has; }

	bool in(const span_scans &scan, size_t text_end)
	{
		if (!known_)
			set(scan.find(1, linear::SET_LINE_FEED, [](uint8_t c) { return c == '\n'; }) < text_end);
		return has_;
	}

private:
	bool known_ = false;
	bool has_ = false;
};

/* Whether the index of the span, if it is in use, says that data[from ..
 * size) holds no member of set id; false when there is no index to ask. */
bool indexed_none_after(ql_markdown *md, const uint8_t *data, size_t from, size_t size, unsigned id)
{
	linear::span_index *ix = linear::indexed(md);
	const linear::position_set *set = ix ? spans::byte_set(*ix, id) : nullptr;
	if (!set)
		return false;
	const size_t at = static_cast<size_t>(data - ix->base);
	if (from >= size || at + from >= set->end())
		return true;
	/* A window that ends with the span holds the last member. */
	return at + size < ix->size && set->next(at + from) >= at + size;
}

/* find_link_text_end through the partner table, or plainly. */
size_t link_text_end(const span_scans &scan, line_feed_note *line_feed)
{
	linear::span_index *ix = scan.index();
	/* Without a "]" after it there is no end, and no partner table to
	 * build (a run of unclosed "[" builds none).  Once the table is there
	 * it answers at once. */
	if (ix && !linear::span_tables_tried(*ix, linear::ARRAY_BRACKET_MATCH)
	    && indexed_none_after(scan.md(), scan.data(), 1, scan.size(), linear::SET_CLOSE_BRACKET))
		return 0;
	if (ix && linear::span_tables(*ix, linear::ARRAY_BRACKET_MATCH, [ix] { return build_bracket_partners(*ix); })) {
		const size_t rank = spans::byte_set(*ix, linear::SET_OPEN_BRACKET)->rank(scan.at());
		const uint32_t partner = ix->arrays[linear::ARRAY_BRACKET_MATCH][rank];
		if (partner == UINT32_MAX || partner >= scan.at() + scan.size())
			return 0;
		return partner - scan.at();
	}
	/* A text with no "]" after its "[" has no end, however its brackets
	 * nest: searched for at once, it is charged as the scan would be. */
	if (scan.size() < 2 || !find_counted(SCAN_LINK, scan.data() + 1, ']', scan.size() - 1)) {
		scan.spend(scan.size());
		return 0;
	}
	bool has_line_feed = false;
	const size_t end = find_link_text_end(scan.data(), scan.size(), &has_line_feed);
	line_feed->set(has_line_feed);
	scan.spend(end ? end : scan.size());
	return end;
}

/* ---- identifiers and the reference table ---- */

/* The identifier that a link text stands for: the text itself, or, when it
 * spans lines, a copy in folded (given only then) in which every line feed
 * counts as one space, or as nothing after a space. */
buf link_text_identifier(const uint8_t *text, size_t size, buf *folded)
{
	if (!folded)
		return make_view(text, size);
	for (size_t i = 0; i < size; ++i) {
		if (text[i] != '\n')
			bufputc(folded, text[i]);
		else if (i == 0 || text[i - 1] != ' ')
			bufputc(folded, ' ');
	}
	return make_view(folded->data, folded->size);
}

/* The reference hash is polynomial (h times 65599 plus the folded byte), so
 * the hash of any stretch of the top-level span follows from the hashes of
 * everything before its two ends.  Those are kept at every 16th position,
 * as written and with line feeds folded as in link_text_identifier, and
 * completed from there: an identifier of any length, cut from anywhere,
 * hashes in constant time. */
constexpr size_t hash_stride = 16;
constexpr uint32_t hash_multiplier = 65599u;

uint32_t hash_power(size_t n)
{
	uint32_t result = 1, base = hash_multiplier;
	for (; n; n >>= 1, base *= base)
		if (n & 1)
			result *= base;
	return result;
}

/* Whether the folded identifier keeps the line feed at p (as a space); p
 * is not the identifier's first byte. */
bool folded_keeps(const uint8_t *d, size_t p)
{
	return d[p] != '\n' || d[p - 1] != ' ';
}

uint32_t folded_value(const uint8_t *d, size_t p)
{
	return d[p] == '\n' ? ' ' : ascii::to_lower(d[p]);
}

bool build_hash_checkpoints(linear::span_index &ix)
{
	const uint8_t *d = ix.base;
	const size_t size = ix.size;
	const size_t count = size / hash_stride + 1;
	auto &plain = ix.arrays[linear::ARRAY_PLAIN_HASH];
	auto &folded = ix.arrays[linear::ARRAY_FOLDED_HASH];
	auto &kept = ix.arrays[linear::ARRAY_FOLDED_COUNT];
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
		h = h * hash_multiplier + ascii::to_lower(d[p]);
		if (p == 0 || folded_keeps(d, p)) {
			fh = fh * hash_multiplier + folded_value(d, p);
			fc++;
		}
	}
}

/* The hash of d[0 .. x) as written. */
uint32_t plain_prefix_hash(const linear::span_index &ix, size_t x)
{
	uint32_t h = ix.arrays[linear::ARRAY_PLAIN_HASH][x / hash_stride];
	for (size_t p = x - x % hash_stride; p < x; ++p)
		h = h * hash_multiplier + ascii::to_lower(ix.base[p]);
	return h;
}

/* The hash of d[0 .. x) folded, and the number of bytes it kept. */
uint32_t folded_prefix_hash(const linear::span_index &ix, size_t x, uint32_t *kept)
{
	uint32_t h = ix.arrays[linear::ARRAY_FOLDED_HASH][x / hash_stride];
	uint32_t n = ix.arrays[linear::ARRAY_FOLDED_COUNT][x / hash_stride];
	for (size_t p = x - x % hash_stride; p < x; ++p) {
		if (p == 0 || folded_keeps(ix.base, p)) {
			h = h * hash_multiplier + folded_value(ix.base, p);
			n++;
		}
	}
	*kept = n;
	return h;
}

/* hash_link_ref of the identifier d[a .. b) of the top-level span, folded
 * or as written. */
uint32_t indexed_identifier_hash(const linear::span_index &ix, size_t a, size_t b, bool fold)
{
	if (a == b)
		return 0;
	if (!fold)
		return plain_prefix_hash(ix, b) - plain_prefix_hash(ix, a) * hash_power(b - a);
	uint32_t kept_before, kept_after;
	const uint32_t before = folded_prefix_hash(ix, a + 1, &kept_before);
	const uint32_t after = folded_prefix_hash(ix, b, &kept_after);
	const uint32_t rest = kept_after - kept_before;
	return folded_value(ix.base, a) * hash_power(rest) + (after - before * hash_power(rest));
}

/* hash_link_ref of the identifier text[0 .. size), folded or not, without
 * copying it. */
uint32_t scanned_identifier_hash(const uint8_t *text, size_t size, bool fold)
{
	count_scanned(SCAN_LINK, size);
	uint32_t h = 0;
	if (!fold) {
		for (size_t i = 0; i < size; ++i)
			h = h * hash_multiplier + ascii::to_lower(text[i]);
		return h;
	}
	for (size_t i = 0; i < size; ++i)
		if (i == 0 || folded_keeps(text, i))
			h = h * hash_multiplier + folded_value(text, i);
	return h;
}

/* Whether the document defines any reference; without one, no reference
 * or shortcut link can be found.  The plain build looks each one up, as
 * the rule is written. */
bool has_definitions(const ql_markdown *md)
{
	if (!linear::enabled)
		return true;
	for (const link_ref *head : md->refs)
		if (head)
			return true;
	return false;
}

/* Chains this long are walked; a longer one makes the document's reference
 * table indexed by full hash. */
constexpr size_t ref_chain_walk = 16;

/* The definition with the identifier's hash: the newest whose hash equals
 * it, as the walk of its chain finds it first. */
link_ref *reference_by_hash(ql_markdown *md, uint32_t hash)
{
	link_ref *const head = md->refs[hash % LINK_REF_BUCKETS];
	if (linear::enabled) {
		if (ql_linear_state *state = md->linear) {
			link_ref *ref = head;
			if (!linear::eager) {
				for (size_t steps = 0; ref && steps < ref_chain_walk; ref = ref->next, ++steps)
					if (ref->hash == hash)
						return ref;
				if (!ref)
					return nullptr;
			}
			if (linear::refs_indexed(state->refs, state->document))
				return linear::indexed_ref(state->refs, hash);
		}
	}
	for (link_ref *ref = head; ref; ref = ref->next)
		if (ref->hash == hash)
			return ref;
	return nullptr;
}

/* The definition that the identifier data[from .. to) of the handler's span
 * names, folded when it is a link text that spans lines (folded is then the
 * buffer for the copy). */
const link_ref *find_reference(ql_markdown *md, const span_scans &scan, size_t from, size_t to, buf *folded)
{
	const uint8_t *id = scan.data() + from;
	if (!linear::enabled || !md->linear) {
		const buf name = link_text_identifier(id, to - from, folded);
		return find_link_ref(md->refs, name.data, name.size);
	} else {
		if (!has_definitions(md))
			return nullptr;
		uint32_t hash;
		if (scan.index() && linear::span_tables(*scan.index(), linear::ARRAY_PLAIN_HASH,
		                                        [&scan] { return build_hash_checkpoints(*scan.index()); })) {
			hash = indexed_identifier_hash(*scan.index(), scan.at() + from, scan.at() + to, folded != nullptr);
		} else {
			hash = scanned_identifier_hash(id, to - from, folded != nullptr);
			scan.spend(to - from);
		}
		return reference_by_hash(md, hash);
	}
}

/* ---- the parts of a link ---- */

/* The parts of an inline link "(url "title")" found by scan_inline_link. */
struct inline_link {
	size_t url_start = 0, url_end = 0;
	size_t title_start = 0, title_end = 0;
	size_t end = 0; /* just past the ")" */
};

/* Scan the parenthesised part of an inline link, i at its "(".  False when
 * it is not closed within the span. */
bool scan_inline_link(const span_scans &scan, size_t i, inline_link *out)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	i = scan.skip_blanks(i + 1);
	if (i >= size)
		return false;

	size_t url_start = i;
	size_t url_end = scan.find_escaped(i, linear::SET_URL_STOP, [](uint8_t c) { return c == ')' || is_quote(c); });
	if (url_end >= size)
		return false;

	size_t close = url_end;
	size_t title_start = 0, title_end = 0;
	if (is_quote(data[url_end])) {
		/* Any quote may open a title, but it is one only if a quote
		 * also stands last before the ")"; otherwise the quote is part
		 * of the URL. */
		size_t start = url_end + 1;
		close = scan.find_escaped(start, linear::SET_TITLE_STOP, [](uint8_t c) { return c == ')'; });
		if (close >= size)
			return false;
		/* The last byte before the ")" that is not blank, but not before
		 * the title's start (the opening quote itself when the title is
		 * empty). */
		size_t last = close - 1;
		if (close > start) {
			const size_t trimmed = scan.trim_blanks(start, close);
			last = trimmed > start ? trimmed - 1 : start;
		}
		if (is_quote(data[last])) {
			title_start = start;
			title_end = last;
		} else {
			url_end = close;
		}
	}

	url_end = scan.trim_blanks(url_start, url_end);
	if (data[url_start] == '<')
		url_start++;
	if (data[url_end - 1] == '>')
		url_end--;

	out->url_start = url_start;
	out->url_end = url_end;
	out->title_start = title_start;
	out->title_end = title_end;
	out->end = close + 1;
	return true;
}

/* Where a link points: its URL and title (either may be null), the end of
 * the element, and the scratch copies that hold them until the callback
 * has run. */
struct link_target {
	/* Only what says "empty" is set: the copies' storage is left as it
	 * is, as a link is tried at every "[". */
	link_target() {}

	const buf *url = nullptr;
	const buf *title = nullptr;
	size_t end = 0;
	std::optional<work_buffer> id_copy, url_copy, title_copy;
};

/* Inline form, i at the "(": URL and title are copied out of the span. */
bool find_inline_target(ql_markdown *md, const span_scans &scan, size_t i, link_target *target)
{
	const uint8_t *data = scan.data();
	inline_link parts;
	if (!scan_inline_link(scan, i, &parts))
		return false;
	if (parts.url_start < parts.url_end) {
		target->url_copy.emplace(md, WORK_SPAN);
		bufput(*target->url_copy, data + parts.url_start, parts.url_end - parts.url_start);
		target->url = *target->url_copy;
	}
	if (parts.title_start < parts.title_end) {
		target->title_copy.emplace(md, WORK_SPAN);
		bufput(*target->title_copy, data + parts.title_start, parts.title_end - parts.title_start);
		target->title = *target->title_copy;
	}
	target->end = parts.end;
	return true;
}

/* Reference form when data[i] is "[", shortcut form otherwise: URL and
 * title come from the definition.  A non-empty second bracket names the
 * definition exactly as written; an empty or absent one leaves the link
 * text to name it, with its line feeds folded. */
bool find_reference_target(ql_markdown *md, const span_scans &scan, size_t i, size_t text_end,
                           line_feed_note *line_feed, link_target *target)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	size_t id_start = 1, id_end = text_end;
	bool names_itself = true;
	if (i < size && data[i] == '[') {
		const size_t start = i + 1;
		const size_t end = scan.find(start, linear::SET_CLOSE_BRACKET, [](uint8_t c) { return c == ']'; });
		if (end >= size)
			return false;
		target->end = end + 1;
		if (end > start) {
			id_start = start;
			id_end = end;
			names_itself = false;
		}
	} else {
		target->end = text_end + 1;
	}

	/* The copy of a folded identifier is taken whether or not it is
	 * written out, so that the content is parsed at the same depth. */
	if (names_itself && line_feed->in(scan, text_end))
		target->id_copy.emplace(md, WORK_SPAN);
	const link_ref *ref = find_reference(md, scan, id_start, id_end, target->id_copy ? target->id_copy->get() : nullptr);
	if (!ref)
		return false;
	target->url = ref->link;
	target->title = ref->title;
	return true;
}

/* The "!" that makes an image was written to the output as text before the
 * "[" reached this handler; it goes, whether or not the image is taken. */
void drop_image_mark(buf *ob)
{
	if (ob->size > 0 && ob->data[ob->size - 1] == '!')
		ob->size--;
}

/* Whether the link callback refuses this target whatever the text, as the
 * HTML renderer tells of unsafe addresses under its safe-link flags: the
 * text, which the refusal would drop, is then not parsed at all.  Links
 * nested k deep with unsafe addresses would otherwise parse the innermost
 * text at every depth it is met at.  The scratch copy of the address is
 * given back before the content's buffer is taken, so the depths stay as
 * they were. */
bool refused_whatever_its_text(ql_markdown *md, const link_target &target)
{
	if (!linear::enabled || !target.url || !qlhtml__refuses_by_address(&md->callbacks, md->opaque))
		return false;
	work_buffer url(md, WORK_SPAN);
	unscape_text(url, target.url);
	return qlhtml__refuses_link(url, md->opaque);
}

/* The shape of the link whose "[" starts the span of scan. */
link_shape shape_of_link(const span_scans &scan, line_feed_note *line_feed)
{
	const size_t text_end = link_text_end(scan, line_feed);
	if (text_end == 0)
		return {0, 0, false};
	const size_t second = scan.skip_blanks(text_end + 1);
	return {text_end, second, second < scan.size() && scan.data()[second] == '('};
}

/* Whether a "[" at data[0] has no callback to offer a link or image to,
 * too little text for one, or, in a document without definitions, no ")"
 * after it to close the inline form, the only one left: then the text's
 * end is not even looked for. */
bool link_unwanted(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	if ((is_image ? !cb.image : !cb.link) || size < 2)
		return true;
	if (has_definitions(md))
		return false;
	if (linear::indexed(md))
		return indexed_none_after(md, data, 1, size, linear::SET_CLOSE_PAREN);
	const uint8_t *paren = find_counted(SCAN_LINK, data + 1, ')', size - 1);
	linear::spend(md, paren ? static_cast<size_t>(paren - data) : size);
	return !paren;
}

/* Whether the shape alone rules a link out: no text end; in a document
 * without definitions, a text not followed by "("; or, as the index tells,
 * no ")" after the "(" to close an inline link. */
bool shape_declines(ql_markdown *md, const span_scans &scan, const link_shape &shape)
{
	if (shape.text_end == 0)
		return true;
	if (!shape.is_inline)
		return !has_definitions(md);
	return indexed_none_after(md, scan.data(), shape.second + 1, scan.size(), linear::SET_CLOSE_PAREN);
}

/* Whether the "[" at data[0] starts no link or image whatever follows:
 * the plain scans are left to the handler, the index answers here. */
bool link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	if (link_unwanted(md, data, offset, size))
		return true;
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	line_feed_note line_feed;
	const span_scans scan(md, data, size);
	const link_shape shape = shape_of_link(scan, &line_feed);
	if (shape_declines(md, scan, shape))
		return true;
	/* For the handler, called next. */
	ix->link_at = data;
	ix->link_window = size;
	ix->link_serial = ix->serial;
	ix->link = shape;
	return false;
}

/* The shape of the link at data that the test above found for the same
 * window, if it did: the handler then needs no test of its own. */
bool shape_found_at_once(ql_markdown *md, const uint8_t *data, size_t size, link_shape *shape)
{
	const linear::span_index *ix = linear::indexed(md);
	if (!ix || ix->link_serial != ix->serial || ix->link_at != data || ix->link_window != size)
		return false;
	*shape = ix->link;
	return true;
}

/* "[" trigger: an inline, reference or shortcut link, or an image when a
 * "!" stands before the "[". */
size_t char_link(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	const bool is_image = offset > 0 && data[-1] == '!';
	const span_scans scan(md, data, size);
	line_feed_note line_feed;
	link_shape shape;
	if (!shape_found_at_once(md, data, size, &shape)) {
		if (link_unwanted(md, data, offset, size))
			return 0;
		shape = shape_of_link(scan, &line_feed);
		if (shape_declines(md, scan, shape))
			return 0;
	}
	const size_t text_end = shape.text_end, i = shape.second;
	const bool is_inline = shape.is_inline;

	/* A link refused before with this text in this form is refused again
	 * at once (or the span is too short for its second part now, and it
	 * fails: either way nothing is written). */
	const unsigned form = is_inline ? linear::REFUSED_INLINE_LINK
		: i < size && data[i] == '[' ? linear::REFUSED_REFERENCE_LINK : linear::REFUSED_SHORTCUT_LINK;
	linear::refusal_memo memo(md, form, data + 1, data + text_end);
	if (!is_image && text_end > 1 && memo.known_refused())
		return 0;

	/* Scratch buffers are taken in a fixed order (identifier or URL and
	 * title copies, content, unescaped URL), so a link text is parsed at
	 * the same nesting depth for the same form; each is given back when
	 * the handler returns. */
	link_target target;
	bool found = is_inline
		? find_inline_target(md, scan, i, &target)
		: find_reference_target(md, scan, i, text_end, &line_feed, &target);
	if (!found)
		return 0;
	if (!is_image && refused_whatever_its_text(md, target))
		return 0;

	/* An image's text is passed as it stands, as a view of the span (the
	 * plain build copies it, as the rule is written); a link's is parsed. */
	const content_charges charges(md);
	std::optional<work_buffer> content;
	buf alt = make_view(data + 1, text_end - 1);
	const buf *content_arg = nullptr;
	if (text_end > 1) {
		if (is_image && linear::enabled) {
			content_arg = &alt;
		} else {
			content.emplace(md, WORK_SPAN);
			if (is_image) {
				bufput(*content, data + 1, text_end - 1);
			} else {
				memo.begin_parse();
				parse_inline(*content, md, data + 1, text_end - 1);
				memo.end_parse();
			}
			content_arg = content->get();
		}
	}

	std::optional<work_buffer> url;
	if (target.url) {
		url.emplace(md, WORK_SPAN);
		unscape_text(*url, target.url);
	}

	const buf *url_arg = url ? url->get() : nullptr;
	if (is_image) {
		drop_image_mark(ob);
		return cb.image(ob, url_arg, target.title, content_arg, md->opaque) ? target.end : 0;
	}
	const size_t before = ob->size;
	const bool taken = cb.link(ob, url_arg, target.title, content_arg, md->opaque) != 0;
	memo.answered(!taken, ob->size != before);
	if (!taken)
		charges.give_back();
	return taken ? target.end : 0;
}

/* ---- inline tags and angle-bracket autolinks ---- */

/* The construct from "<" to its ">": its length (0 if there is none) and
 * its autolink kind (0 for a plain tag).  The name and the e-mail address
 * end at the next "<" at the latest, so only the searches for the end of
 * a URL and of a tag can cross the rest of the span. */
size_t scan_angle_tag(const span_scans &scan, int *kind)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	*kind = 0;
	if (size < 3)
		return 0;

	size_t i = data[1] == '/' ? 2 : 1;
	if (!is_alnum(data[i]))
		return 0;
	while (i < size && (is_alnum(data[i]) || data[i] == '.' || data[i] == '+' || data[i] == '-'))
		i++;
	count_scanned(SCAN_TAG, i);
	if (i >= size)
		return 0;

	if (data[i] == '@') {
		size_t at_signs = 0;
		size_t j = i;
		for (; j < size; ++j) {
			uint8_t c = data[j];
			if (c == '@') {
				at_signs++;
			} else if (c == '>') {
				if (at_signs == 1) {
					count_scanned(SCAN_TAG, j - i);
					*kind = AUTOLINK_EMAIL;
					return j + 1;
				}
				break;
			} else if (!is_alnum(c) && c != '-' && c != '.' && c != '_') {
				break;
			}
		}
		count_scanned(SCAN_TAG, j - i);
	}

	/* A scheme needs two bytes, or one after a "/", before its ":". */
	if (i > 2 && data[i] == ':') {
		*kind = AUTOLINK_NORMAL;
		i++;
		if (i >= size)
			return 0;
	}

	if (*kind == AUTOLINK_NORMAL) {
		size_t address = i;
		i = scan.find_escaped(i, linear::SET_ANGLE_STOP, [](uint8_t c) {
			return c == '>' || is_quote(c) || c == ' ' || c == '\n';
		});
		if (i >= size)
			return 0;
		if (data[i] == '>' && i > address)
			return i + 1;
		*kind = 0;
	}

	i = scan.find(i, linear::SET_GT, [](uint8_t c) { return c == '>'; });
	return i < size ? i + 1 : 0;
}

/* Whether the "<" at data[0] can start nothing: every tag and autolink
 * ends at a ">", and the index tells when none follows. */
bool langle_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.autolink && !md->callbacks.raw_html)
		return true;
	return indexed_none_after(md, data, 1, size, linear::SET_GT);
}

/* "<" trigger: an autolink in angle brackets, or any other tag as raw HTML. */
size_t char_langle_tag(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (langle_refused_at_once(md, data, size))
		return 0;
	int kind;
	size_t end = scan_angle_tag(span_scans(md, data, size), &kind);
	if (end <= 2)
		return 0;

	if (cb.autolink && kind != 0) {
		work_buffer address(md, WORK_SPAN);
		buf inner = make_view(data + 1, end - 2);
		unscape_text(address, &inner);
		return cb.autolink(ob, address, kind, md->opaque) ? end : 0;
	}
	if (cb.raw_html) {
		buf tag = make_view(data, end);
		return cb.raw_html(ob, &tag, md->opaque) ? end : 0;
	}
	return 0;
}

/* ---- bare links ---- */

using link_scanner = size_t (*)(size_t *, buf *, uint8_t *, size_t, size_t);

/* How many of the n bytes before data stand, unchanged, at the end of ob. */
size_t unchanged_tail(const buf *ob, const uint8_t *data, size_t n)
{
	size_t k = 0;
	while (k < n && k < ob->size && ob->data[ob->size - 1 - k] == *(data - 1 - k))
		k++;
	return k;
}

/* Run a bare-link scanner whose look-back is limited to bytes that the walk
 * wrote to ob as unchanged text.  The bytes before the trigger may instead
 * belong to an earlier construct (the "_" of an emphasis, the end of an
 * earlier address) whose output differs from its source; taking them back
 * would cut into that output, so the link then starts where the unchanged
 * bytes start.  Returns the link's length from the trigger on, 0 for none;
 * *rewind is never more than ob holds. */
size_t scan_bare_link(link_scanner scan, buf *link, size_t *rewind, const buf *ob,
                      uint8_t *data, size_t offset, size_t size)
{
	*rewind = 0;
	size_t n = scan(rewind, link, data, offset, size);
	if (n == 0 || *rewind == 0)
		return n;

	size_t kept = unchanged_tail(ob, data, *rewind);
	if (kept == *rewind)
		return n;
	link->size = 0;
	*rewind = 0;
	return scan(rewind, link, data, kept, size);
}

bool is_email_byte(uint8_t c)
{
	return is_alnum(c) || c == '-' || c == '_' || c == '@' || c == '.';
}

/* Whether the forward scan of ql_autolink__email from the "@" at data must
 * fail: it runs over letters, digits, "-", "_", "@" and "." (a "." on the
 * span's last byte stops it) and needs at least two bytes, exactly one "@"
 * and a ".".  Addresses glued together ("a@ba@b...") make every "@" scan
 * to the end of the glue, so the scan is charged to the span's budget, and
 * once that is spent the index gives the verdict without a scan. */
bool email_cannot_match(const span_scans &scan)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (!scan.index()) {
		size_t end = 0, at_signs = 0, dots = 0;
		for (; end < size && is_email_byte(data[end]); ++end) {
			if (data[end] == '@')
				at_signs++;
			else if (data[end] == '.' && end == size - 1)
				break;
			else if (data[end] == '.')
				dots++;
		}
		count_scanned(SCAN_AUTOLINK, end);
		scan.spend(end);
		return end < 2 || at_signs != 1 || dots == 0;
	}
	size_t end = scan.find(0, linear::SET_EMAIL_BREAK, [](uint8_t c) { return !is_email_byte(c); });
	if (end == size && data[size - 1] == '.')
		end = size - 1;
	if (end < 2)
		return true;
	if (scan.find(1, linear::SET_AT, [](uint8_t c) { return c == '@'; }) < end)
		return true;
	return scan.find(0, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

bool is_domain_byte(uint8_t c)
{
	return is_alnum(c) || c == '.' || c == '-';
}

/* Whether ql_autolink__www must fail at data, on its first tests and the
 * domain rule: after "www." the domain runs over letters, digits, "-" and
 * "." up to the span's last byte at most, and needs a "." and a letter or
 * digit at its end.  "www.-www.-..." makes every "w" scan the whole run,
 * so that scan is charged, and once the budget is spent the index answers
 * without it. */
bool www_cannot_match(const span_scans &scan, size_t offset)
{
	const uint8_t *data = scan.data();
	const size_t size = scan.size();
	if (offset > 0 && !is_punct(data[-1]) && !ascii::is_space(data[-1]))
		return true;
	if (size < 5 || std::memcmp(data, "www.", 4) != 0)
		return true;
	size_t end = scan.find(1, linear::SET_DOMAIN_BREAK, [](uint8_t c) { return !is_domain_byte(c); });
	if (end > size - 1)
		end = size - 1;
	return !is_alnum(data[end - 1]) || scan.find(1, linear::SET_DOT, [](uint8_t c) { return c == '.'; }) >= end;
}

/* A bare URL needs its callback; an e-mail address also an "@" that can
 * have one. */
bool bare_link_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size, int kind)
{
	return !md->callbacks.autolink || (kind == AUTOLINK_EMAIL && email_cannot_match(span_scans(md, data, size)));
}

/* ":" and "@" triggers: a URL or an e-mail address whose first bytes were
 * already written as text.  They are taken back from ob and the whole link
 * goes to the callback; the bytes count as consumed whatever it returns. */
size_t char_bare_autolink(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size,
                          link_scanner scan, int kind)
{
	if (bare_link_refused_at_once(md, data, size, kind))
		return 0;

	work_buffer link(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(scan, link, &rewind, ob, data, offset, size);
	if (n) {
		ob->size -= rewind;
		md->callbacks.autolink(ob, link, kind, md->opaque);
	}
	return n;
}

size_t char_autolink_url(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__url, AUTOLINK_NORMAL);
}

size_t char_autolink_email(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	return char_bare_autolink(ob, md, data, offset, size, ql_autolink__email, AUTOLINK_EMAIL);
}

bool www_refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	return !md->callbacks.link || www_cannot_match(span_scans(md, data, size), offset);
}

/* "w" trigger: an address beginning "www." becomes a link to it over
 * "http://", its text shown as written. */
size_t char_autolink_www(buf *ob, ql_markdown *md, uint8_t *data, size_t offset, size_t size)
{
	const ql_callbacks &cb = md->callbacks;
	if (www_refused_at_once(md, data, offset, size))
		return 0;

	work_buffer text(md, WORK_SPAN);
	size_t rewind;
	size_t n = scan_bare_link(ql_autolink__www, text, &rewind, ob, data, offset, size);
	if (n == 0)
		return 0;

	work_buffer url(md, WORK_SPAN);
	bufputs(url, "http://");
	bufput(url, text->data, text->size);
	ob->size -= rewind;

	if (cb.normal_text) {
		work_buffer content(md, WORK_SPAN);
		cb.normal_text(content, text, md->opaque);
		cb.link(ob, url, nullptr, content, md->opaque);
	} else {
		cb.link(ob, url, nullptr, text, md->opaque);
	}
	return n;
}

/* ---- superscript ---- */

/* Whether the "^" at data[0] raises nothing: a word must follow it at
 * once, and a group needs its end. */
bool superscript_refused_at_once(ql_markdown *md, const uint8_t *data, size_t size)
{
	if (!md->callbacks.superscript || size < 2)
		return true;
	if (data[1] != '(')
		return data[1] == ' ' || data[1] == '\n';
	return indexed_none_after(md, data, 2, size, linear::SET_GROUP_END);
}

/* "^" trigger: "^word" or "^(group)" raised; the callback's result is not
 * used, the construct is consumed either way. */
size_t char_superscript(buf *ob, ql_markdown *md, uint8_t *data, size_t, size_t size)
{
	if (superscript_refused_at_once(md, data, size))
		return 0;

	const span_scans scan(md, data, size);
	size_t start, stop, end;
	if (data[1] == '(') {
		/* The group also ends right after any backslash inside it. */
		size_t p = scan.find_where(2, linear::SET_GROUP_END,
		                           [data](size_t j) { return data[j] == ')' || data[j - 1] == '\\'; });
		if (p >= size)
			return 0;
		start = 2;
		stop = p;
		end = p + 1;
		if (stop == start)
			return 3;
	} else {
		size_t p = scan.find(1, linear::SET_BLANK, [](uint8_t c) { return c == ' ' || c == '\n'; });
		start = 1;
		stop = p;
		end = p;
		if (stop == start)
			return 0;
	}

	work_buffer content(md, WORK_SPAN);
	parse_inline(content, md, data + start, stop - start);
	md->callbacks.superscript(ob, content, md->opaque);
	linear::content_depends_on_depth(md);
	return end;
}

/* ---- triggers declined at once ---- */

/* Whether the trigger at data[0] is declined by its handler at once, the
 * handler neither writing nor taking anything: the byte is then text like
 * its neighbours. */
bool refused_at_once(ql_markdown *md, const uint8_t *data, size_t offset, size_t size)
{
	switch (md->active_char[data[0]]) {
	case ACT_EMPHASIS: return emphasis_refused_at_once(md, data, size);
	case ACT_LINK: return link_refused_at_once(md, data, offset, size);
	case ACT_ENTITY: return entity_length(data, size) == 0;
	case ACT_AUTOLINK_EMAIL: return bare_link_refused_at_once(md, data, size, AUTOLINK_EMAIL);
	case ACT_AUTOLINK_WWW: return www_refused_at_once(md, data, offset, size);
	case ACT_LANGLE: return langle_refused_at_once(md, data, size);
	case ACT_SUPERSCRIPT: return superscript_refused_at_once(md, data, size);
	default: return false;
	}
}

/* Whether, once the trigger at data[0] has been declined at once, every
 * later one of its byte in the span (size bytes from data on) would be
 * too: the bytes its handler needs after it (the "]" of a link text, or in
 * a document without definitions the ")" of an inline link; the ">" of a
 * tag; the "." of an address's domain; a closer of any kind for an
 * emphasis run) are all before it.  Only asked of the index, whose sets
 * end where the top-level span does. */
bool refused_to_the_end(ql_markdown *md, const uint8_t *data, size_t size)
{
	linear::span_index *ix = linear::indexed(md);
	if (!ix)
		return false;
	const size_t at = static_cast<size_t>(data - ix->base);
	auto none_after = [ix, at](unsigned id) {
		const linear::position_set *set = spans::byte_set(*ix, id);
		return set && at + 1 >= set->end();
	};
	switch (md->active_char[data[0]]) {
	case ACT_LINK:
		return none_after(linear::SET_CLOSE_BRACKET) || (!has_definitions(md) && none_after(linear::SET_CLOSE_PAREN));
	case ACT_LANGLE:
		return none_after(linear::SET_GT);
	case ACT_AUTOLINK_EMAIL:
		return none_after(linear::SET_DOT);
	case ACT_EMPHASIS:
		return no_emphasis_closes_after(md, *ix, data, size);
	default:
		return false;
	}
}

} // namespace

namespace {

/* Fill the active-character map from the callbacks present and the
 * extensions chosen: an absent callback turns its trigger off. */
void fill_active_chars(ql_markdown *md)
{
	const ql_callbacks &cb = md->callbacks;
	auto set = [md](char byte, uint8_t code) { md->active_char[static_cast<uint8_t>(byte)] = code; };

	std::memset(md->active_char, ACT_NONE, sizeof md->active_char);

	if (cb.emphasis || cb.double_emphasis || cb.triple_emphasis) {
		set('*', ACT_EMPHASIS);
		set('_', ACT_EMPHASIS);
		if (md->extensions & EXT_STRIKETHROUGH)
			set('~', ACT_EMPHASIS);
	}
	if (cb.codespan)
		set('`', ACT_CODESPAN);
	if (cb.linebreak)
		set('\n', ACT_LINEBREAK);
	if (cb.image || cb.link)
		set('[', ACT_LINK);

	set('<', ACT_LANGLE);
	set('\\', ACT_ESCAPE);
	set('&', ACT_ENTITY);

	if (md->extensions & EXT_AUTOLINK) {
		set(':', ACT_AUTOLINK_URL);
		set('@', ACT_AUTOLINK_EMAIL);
		set('w', ACT_AUTOLINK_WWW);
	}
	if (md->extensions & EXT_SUPERSCRIPT)
		set('^', ACT_SUPERSCRIPT);
}

/* Misuse by the calling program stops it, in release builds too. */
void require(bool condition, const char *text)
{
	if (condition)
		return;
	std::fprintf(stderr, "quillet: assertion failed: %s\n", text);
	std::abort();
}

/* The linear-time state lives on the heap like everything else the parser
 * owns; without it the parser scans plainly. */
ql_linear_state *new_linear_state()
{
	if (!linear::enabled)
		return nullptr;
	void *memory = std::malloc(sizeof(ql_linear_state));
	return memory ? new (memory) ql_linear_state() : nullptr;
}

void free_linear_state(ql_linear_state *state)
{
	if (!state)
		return;
	state->~ql_linear_state();
	std::free(state);
}

void release_pool(stack *pool)
{
	for (size_t i = 0; i < pool->capacity; ++i)
		bufrelease(static_cast<buf *>(pool->items[i]));
}

} // namespace

struct ql_markdown *ql_markdown_new(unsigned int extensions, size_t max_nesting,
                                    const struct ql_callbacks *callbacks, void *opaque)
{
	require(max_nesting > 0 && callbacks, "max_nesting > 0 && callbacks");

	ql_markdown *md = static_cast<ql_markdown *>(std::malloc(sizeof(ql_markdown)));
	if (!md)
		return nullptr;

	std::memcpy(&md->callbacks, callbacks, sizeof(ql_callbacks));
	stack_init(&md->work_bufs[WORK_BLOCK], 4);
	stack_init(&md->work_bufs[WORK_SPAN], 8);
	for (link_ref *&head : md->refs)
		head = nullptr;

	md->max_nesting = max_nesting;
	md->kept_storage = 0;
	md->drops = buf__drop_counts();
	md->drops_at_start = 0;
	md->complete_size = 0;
	md->nesting_budget = 0;
	md->nesting_charged = 0;
	md->nesting_refusals = 0;
	md->extensions = extensions;
	md->opaque = opaque;
	md->linear = new_linear_state();
	fill_active_chars(md);
	return md;
}

void ql_markdown_free(struct ql_markdown *md)
{
	free_linear_state(md->linear);
	release_pool(&md->work_bufs[WORK_SPAN]);
	release_pool(&md->work_bufs[WORK_BLOCK]);
	stack_free(&md->work_bufs[WORK_SPAN]);
	stack_free(&md->work_bufs[WORK_BLOCK]);
	std::free(md);
}

void ql_version(int *major, int *minor, int *revision)
{
	*major = QL_VERSION_MAJOR;
	*minor = QL_VERSION_MINOR;
	*revision = QL_VERSION_REVISION;
}
