#pragma once

// The tables an analysis builds over a whole history: positions, the large lists, zeroed mapped
// memory, and the first position of each distinct record hash. Internal to the module.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace telmir::behavioral {

// For the lists that may hold an entry per record of the history.
template <class T>
using BigVector = std::vector<T, platform::LargePageAllocator<T>>;

// A position in the history, or a count of its records: a history holds fewer than 2^32 - 1
// records, since each takes far more than one byte of memory.
using Position = std::uint32_t;
inline constexpr Position kNoIndex = std::numeric_limits<Position>::max();

// Zeroed memory for `count` values of T, mapped (never written before use), so that a table
// that starts empty costs only the pages its entries touch.
template <class T>
class ZeroedTable {
 public:
  explicit ZeroedTable(std::size_t count)
      : bytes_(count * sizeof(T)), data_(static_cast<T*>(platform::map_large_pages(bytes_))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ZeroedTable(const ZeroedTable&) = delete;
  ZeroedTable& operator=(const ZeroedTable&) = delete;
  ~ZeroedTable() { platform::unmap_large_pages(data_, bytes_); }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  void zero() noexcept { std::memset(static_cast<void*>(data_), 0, bytes_); }

 private:
  std::size_t bytes_;
  T* data_;
};

// First position of each distinct `record_hash` text: open addressing over eight-byte slots
// (the upper half of the key's hash and the position + 1), because it holds an entry per record
// of a history that may have millions and every lookup lands at a random place in it. The key
// itself is read back from the record at a stored position only when the halves agree. Sized
// for every record of the history at most half full, it never grows.
class FirstPositions {
 public:
  explicit FirstPositions(std::size_t records)
      : capacity_(capacity_for(records)), mask_(capacity_ - 1), slots_(capacity_) {}

  static std::size_t capacity_for(std::size_t records) noexcept {
    return std::bit_ceil(std::max<std::size_t>(16, records * 2));
  }
  std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { slots_.zero(); }

  static std::uint64_t hash_of(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }

  // Asks for the slot a later `first` with this hash starts at, so that lookups issued a few
  // records ahead overlap their memory latency.
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & mask_]); }

  // The stored position of `key` (whose hash_of is `hash`), after storing `position` if the key
  // is new. `key_at(p)` gives the key of a stored position p.
  template <class KeyAt>
  Position first(std::string_view key, std::uint64_t hash, Position position, const KeyAt& key_at) {
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::uint64_t& slot = slots_[i];
      if (slot == 0) {
        slot = (tag << 32) | (static_cast<std::uint64_t>(position) + 1);
        return position;
      }
      if ((slot >> 32) == tag) {
        const auto stored = static_cast<Position>(static_cast<std::uint32_t>(slot) - 1);
        if (key_at(stored) == key) return stored;
      }
    }
  }

 private:
  std::size_t capacity_;
  std::size_t mask_;
  ZeroedTable<std::uint64_t> slots_;
};

}  // namespace telmir::behavioral
