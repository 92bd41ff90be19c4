/* Arrays, position sets and memos of the parser's linear-time machinery
 * (markdown_linear.h), all on the heap through malloc: a table that cannot
 * be had leaves its query to say so, and is counted as a dropped append.
 * Without it the scan it serves would run plainly, in time that the text's
 * length could square, so the render gives its output up as incomplete
 * instead: it stops at once, and its caller learns that memory ran out.
 * They live in the machinery's
 * namespace, which the test builds rename.  For the library's own sources;
 * not installed. */
#ifndef QUILLET_HEAP_CONTAINERS_H
#define QUILLET_HEAP_CONTAINERS_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "buffer_append.h"
#include "scan_count.h"

namespace quillet_linear {

/* No position: what a search that finds nothing answers. */
constexpr size_t none = SIZE_MAX;

/* Counts a table or memo that could not be had. */
inline bool memory_lost()
{
	buf__note_no_memory();
	return false;
}

/* An array on the heap that only grows; its content is not initialised. */
template <typename T>
class heap_array {
public:
	heap_array() = default;
	~heap_array() { std::free(data_); }
	heap_array(const heap_array &) = delete;
	heap_array &operator=(const heap_array &) = delete;

	/* Room for n elements, keeping the first ones; false when the memory
	 * cannot be had (the array is then unchanged).  A first reservation
	 * takes n exactly, as the tables built at once know their size: a
	 * power of two above it would hold up to twice the memory. */
	bool reserve(size_t n)
	{
		if (n <= capacity_)
			return true;
		if (n > (SIZE_MAX / 4) / sizeof(T))
			return memory_lost();
		size_t want = capacity_ ? capacity_ : n;
		while (want < n)
			want *= 2;
		void *grown = std::realloc(data_, want * sizeof(T));
		if (!grown)
			return memory_lost();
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
			return memory_lost();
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
		return pages_ != nullptr || memory_lost();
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
				return memory_lost();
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

} // namespace quillet_linear

#endif
