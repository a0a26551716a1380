#pragma once

// Inside the json module: the rule for a key an object repeats. A repeated key keeps the
// position of its first occurrence and the value of its last.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/document.h"

namespace telmir::json::detail {

// Members whose keys are offsets into one string buffer (`strings` + the key's data pointer),
// as the reader builds them before they are placed.
class RepeatedKeys {
 public:
  // Keeps one member per key in m[0..n), in place and in order, and returns how many are kept.
  // Time linear in n for any keys: a small object compares fingerprints, a larger one uses a
  // hash table, and keys made to collide in the table (its probes running long) are sorted
  // instead.
  std::size_t keep_unique(Member* m, std::size_t n, const char* strings);

  // The same rule by sorting the keys once: n log n comparisons whatever the keys.
  std::size_t keep_unique_by_sorting(Member* m, std::size_t n, const char* strings);

  // The same rule by the hash table alone, or nothing (SIZE_MAX) when its probes run long.
  std::size_t keep_unique_by_hashing(Member* m, std::size_t n, const char* strings);

  // Up to this many members a 64-bit filter of fingerprints decides which keys are compared.
  static constexpr std::size_t kSmall = 64;

 private:
  std::size_t keep_unique_small(Member* m, std::size_t n, const char* strings) noexcept;
  // Moves each kept member to its place, with the value `source_` names for it.
  std::size_t compact(Member* m, std::size_t n) noexcept;

  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> order_;
  // For each member, the member whose value it keeps, or kDropped for a later repetition.
  std::vector<std::uint32_t> source_;
};

// One of 64 buckets for a key, from its length and three of its bytes.
inline unsigned key_bit(std::string_view key) noexcept {
  if (key.empty()) return 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const std::uint64_t h =
      (key.size() | (std::uint64_t{k[0]} << 16) | (std::uint64_t{k[key.size() - 1]} << 24) |
       (std::uint64_t{k[key.size() / 2]} << 32)) *
      0x9E3779B97F4A7C15ull;
  return static_cast<unsigned>(h >> 58);
}

}  // namespace telmir::json::detail
