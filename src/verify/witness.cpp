// The witness check's memory: one 48-byte entry per governance record, sorted by hash.

#include <algorithm>
#include <cstring>

#include "verify/internal.h"

namespace telmir::verify::detail {

namespace {

// Only lowercase hex is accepted; an uppercase digit makes the whole digest unreadable.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Ties on hash fall back to ordinal, so copies of one record sit together in file order.
bool hash_less(const WitnessEntry& a, const WitnessEntry& b) {
  int c = std::memcmp(a.hash.data(), b.hash.data(), a.hash.size());
  return c < 0 || (c == 0 && a.ordinal() < b.ordinal());
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view text) {
  // 71 is the 7-character prefix plus 64 hex digits; byte i comes from characters 7+2i and 8+2i.
  if (text.size() != 71 || !text.starts_with("sha256:")) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[7 + 2 * i]);
    int lo = nibble(text[8 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void WitnessSet::seal() { std::sort(entries_.begin(), entries_.end(), hash_less); }

// Needs seal first, since lower_bound relies on hash order.
std::optional<std::uint64_t> WitnessSet::audit(std::string_view record_hash) {
  auto digest = digest_bytes(record_hash);
  if (!digest) return std::nullopt;
  WitnessEntry probe;
  probe.hash = *digest;
  // Every entry sharing the hash is marked audited; the smallest ordinal is returned, or nothing
  // when the text is not a digest or no record has it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), probe, hash_less);
  std::optional<std::uint64_t> first;
  for (; it != entries_.end() && it->hash == *digest; ++it) {
    it->flags |= kAudited;
    if (!first) first = it->ordinal();
  }
  return first;
}

std::vector<WitnessEntry> WitnessSet::unaudited(std::uint64_t low, std::uint64_t high) const {
  std::vector<WitnessEntry> out;
  // A linear scan that keeps unaudited decisions whose ordinal lies in the inclusive range, then
  // re-sorts them from hash order into file order.
  for (const auto& e : entries_) {
    if ((e.flags & kDecision) && !(e.flags & kAudited) && e.ordinal() >= low &&
        e.ordinal() <= high) {
      out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const WitnessEntry& a, const WitnessEntry& b) { return a.ordinal() < b.ordinal(); });
  return out;
}

std::optional<std::uint64_t> RecentRecords::find(std::uint64_t fingerprint) const {
  auto it = lines_.find(fingerprint);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

void RecentRecords::add(std::uint64_t fingerprint, std::uint64_t line) {
  // A fingerprint already present keeps its first line and does not move in the eviction order.
  if (!lines_.emplace(fingerprint, line).second) return;
  order_.push_back(fingerprint);
  // Once more than kCapacity fingerprints are held, the oldest is dropped, so only recent lines
  // can be matched.
  if (order_.size() > kCapacity) {
    lines_.erase(order_.front());
    order_.pop_front();
  }
}

// A hash of the text, so equal fingerprints do not prove the lines are equal.
std::uint64_t fingerprint(std::string_view line) { return std::hash<std::string_view>{}(line); }

}  // namespace telmir::verify::detail
