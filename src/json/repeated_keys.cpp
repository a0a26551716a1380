// The repeated-key rule of objects: a repeated key keeps its first position and its last value,
// found in time linear in the number of keys.

#include "json/repeated_keys.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace telmir::json::detail {
namespace {

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

std::string_view resolve(const char* strings, std::string_view key) noexcept {
  return {strings + reinterpret_cast<std::uintptr_t>(key.data()), key.size()};
}

bool same_key(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint64_t key_hash(std::string_view key) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::size_t RepeatedKeys::keep_unique(Member* m, std::size_t n, const char* strings) {
  if (n <= 1) return n;
  if (n <= kSmall) return keep_unique_small(m, n, strings);
  const std::size_t kept = keep_unique_by_hashing(m, n, strings);
  if (kept != std::numeric_limits<std::size_t>::max()) return kept;
  return keep_unique_by_sorting(m, n, strings);
}

std::size_t RepeatedKeys::keep_unique_small(Member* m, std::size_t n,
                                            const char* strings) noexcept {
  // Only a key whose fingerprint bit is already set is compared with the keys kept so far.
  std::uint64_t seen = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = resolve(strings, m[i].key);
    const std::uint64_t bit = std::uint64_t{1} << key_bit(key);
    if ((seen & bit) != 0) {
      std::size_t j = 0;
      while (j < out && !same_key(resolve(strings, m[j].key), key)) ++j;
      if (j < out) {
        m[j].value = m[i].value;
        continue;
      }
    }
    seen |= bit;
    m[out++] = m[i];
  }
  return out;
}

std::size_t RepeatedKeys::keep_unique_by_hashing(Member* m, std::size_t n, const char* strings) {
  std::size_t size = 128;
  while (size < 2 * n) size *= 2;
  table_.assign(size, kEmpty);
  source_.resize(n);
  // Probes beyond this many mean keys that collide on purpose: the caller sorts instead.
  std::size_t budget = 8 * n + 1024;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = resolve(strings, m[i].key);
    std::size_t slot = key_hash(key) & (size - 1);
    source_[i] = static_cast<std::uint32_t>(i);
    for (;;) {
      const std::uint32_t at = table_[slot];
      if (at == kEmpty) {
        table_[slot] = static_cast<std::uint32_t>(i);
        break;
      }
      if (same_key(resolve(strings, m[at].key), key)) {
        source_[at] = static_cast<std::uint32_t>(i);
        source_[i] = kDropped;
        break;
      }
      if (budget-- == 0) return std::numeric_limits<std::size_t>::max();
      slot = (slot + 1) & (size - 1);
    }
  }
  return compact(m, n);
}

std::size_t RepeatedKeys::keep_unique_by_sorting(Member* m, std::size_t n, const char* strings) {
  order_.resize(n);
  source_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  // Equal keys end up together, in the order they were written.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = resolve(strings, m[a].key).compare(resolve(strings, m[b].key));
    return c != 0 ? c < 0 : a < b;
  });
  std::size_t run = 0;
  while (run < n) {
    std::size_t end = run + 1;
    const std::string_view key = resolve(strings, m[order_[run]].key);
    while (end < n && same_key(resolve(strings, m[order_[end]].key), key)) ++end;
    source_[order_[run]] = order_[end - 1];
    for (std::size_t k = run + 1; k < end; ++k) source_[order_[k]] = kDropped;
    run = end;
  }
  return compact(m, n);
}

std::size_t RepeatedKeys::compact(Member* m, std::size_t n) noexcept {
  // A member's value comes from the same or a later member, which no earlier step overwrote.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (source_[i] == kDropped) continue;
    const Value value = m[source_[i]].value;
    m[out].key = m[i].key;
    m[out].value = value;
    ++out;
  }
  return out;
}

}  // namespace telmir::json::detail
