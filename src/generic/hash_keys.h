/* Keys for the hash tables whose contents a document chooses (the
 * reference index, the header ids): drawn from the clock and an address of
 * the table's own, so that no text can be written against the slots they
 * give.  For the library's own sources; not installed. */
#ifndef QUILLET_HASH_KEYS_H
#define QUILLET_HASH_KEYS_H

#include <chrono>
#include <cstdint>

namespace hash_keys {

/* A 64-bit finaliser: every bit of x reaches every bit of the result. */
inline uint64_t mix(uint64_t x)
{
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
	return x ^ (x >> 31);
}

struct pair {
	uint64_t first, second;
};

/* Two keys, independent of each other, for a table at address own. */
inline pair draw(const void *own)
{
	uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
	seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(own)) << 16;
	return {mix(seed), mix(seed + 0x9E3779B97F4A7C15u)};
}

} // namespace hash_keys

#endif
