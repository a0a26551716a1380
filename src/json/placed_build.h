#pragma once

// Inside the json module: building a large document in place. A first pass over the text (the
// `Counter`) counts the elements of every container; the second (the `PlacedBuild`) then writes
// each element straight to its final position in the record's one allocation. Nothing is held
// twice, so the memory of reading a large text is the record itself and one count per container
// (the scratch way holds each container's elements on a stack, again in a node buffer and a third
// time in the record).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/reader.h"
#include "json/repeated_keys.h"
#include "json/scratch.h"

namespace telmir::json::detail {

// Texts at least this long are read in two passes.
inline constexpr std::size_t kPlacedFrom = std::size_t{1} << 20;

// Reads a text in two passes whatever its length (`parse` does so from kPlacedFrom on).
Result<Record> parse_placed(std::string_view text, bool padded, FilePosition start = {});

inline constexpr int kMaxOpen = 130;

class Counter {
 public:
  static constexpr bool kBuild = false;
  static constexpr bool kCount = true;

  // Only containers with at least one element are counted (and opened by the reader).
  std::size_t item_mark() { return open(); }
  std::size_t member_mark() { return open(); }
  void push_item(const Value&) noexcept { ++counts_[open_[depth_ - 1]]; }
  void push_member(std::string_view, const Value&) noexcept { ++counts_[open_[depth_ - 1]]; }
  Value close_array(std::size_t) noexcept {
    node_bytes_ += std::size_t{counts_[open_[--depth_]]} * sizeof(Value);
    return Value();
  }
  Value close_object(std::size_t, bool = true) noexcept {
    node_bytes_ += std::size_t{counts_[open_[--depth_]]} * sizeof(Member);
    return Value();
  }

  const std::vector<std::uint32_t>& counts() const noexcept { return counts_; }
  std::size_t node_bytes() const noexcept { return node_bytes_; }

 private:
  std::size_t open() {
    open_[depth_++] = counts_.size();
    counts_.push_back(0);
    return 0;
  }

  // Element counts of the non-empty containers, in the order they open.
  std::vector<std::uint32_t> counts_;
  std::size_t open_[kMaxOpen] = {};
  int depth_ = 0;
  std::size_t node_bytes_ = 0;
};

// A string buffer whose room was sized beforehand: reserving never moves it.
class FixedBuffer {
 public:
  FixedBuffer(char* data, std::size_t capacity) noexcept : data_(data), cap_(capacity) {}
  char* reserve(std::size_t) noexcept { return data_ + size_; }
  void commit(std::size_t n) noexcept { size_ += n; }
  void reset(std::size_t size) noexcept { size_ = size; }
  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }

 private:
  char* data_;
  std::size_t size_ = kReserved;
  std::size_t cap_;
};

class PlacedBuild {
 public:
  static constexpr bool kBuild = true;
  static constexpr bool kCount = false;

  // Room for the counted containers and for the strings of a text of `text_size` bytes (decoded
  // text is never longer than its source).
  PlacedBuild(const Counter& counted, std::size_t text_size);

  FixedBuffer& strings() noexcept { return strings_; }

  bool has_key(std::size_t, std::string_view key) const noexcept;

  std::size_t item_mark() noexcept { return open(sizeof(Value)); }
  std::size_t member_mark() noexcept { return open(sizeof(Member)); }
  void push_item(const Value& v) noexcept {
    Open& o = open_[depth_ - 1];
    std::memcpy(nodes_ + o.offset + o.fill * sizeof(Value), &v, sizeof v);
    ++o.fill;
  }
  void push_member(std::string_view key, const Value& v) noexcept {
    Open& o = open_[depth_ - 1];
    const Member m{key, v};
    std::memcpy(nodes_ + o.offset + o.fill * sizeof(Member), &m, sizeof m);
    ++o.fill;
  }
  Value empty_array() const noexcept {
    return Value::make_array(reinterpret_cast<const Value*>(off_ptr(kReserved)), 0);
  }
  Value empty_object() const noexcept {
    return Value::make_object(reinterpret_cast<const Member*>(off_ptr(kReserved)), 0);
  }
  Value close_array(std::size_t) noexcept {
    const Open o = open_[--depth_];
    return Value::make_array(reinterpret_cast<const Value*>(off_ptr(o.offset)), o.fill);
  }
  Value close_object(std::size_t, bool may_repeat = true);

  // The record: every offset made a pointer, in place.
  Record finish(const Value& root);

 private:
  struct Open {
    std::size_t offset;  // in the node region
    std::size_t fill;
  };

  std::size_t open(std::size_t element_size) noexcept;

  const std::vector<std::uint32_t>& counts_;
  std::size_t next_ = 0;  // the next count to open
  std::unique_ptr<std::byte[]> area_;
  std::size_t node_bytes_;
  std::size_t placed_ = kReserved;  // node bytes given to containers so far
  char* nodes_;                     // offsets count from here; the first kReserved are unused
  FixedBuffer strings_;
  Open open_[kMaxOpen] = {};
  int depth_ = 0;
  RepeatedKeys keys_;
};

}  // namespace telmir::json::detail
