#pragma once

// Inside the json module: the scratch memory a document is built in before it is placed in its
// record. Values built here hold offsets instead of pointers (the buffers move while they
// grow); `finish` copies everything into the record's single allocation and turns the offsets
// into pointers. Offset 0 is never used, so no temporary value carries a null pointer with a
// non-zero size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/record_arena.h"
#include "json/repeated_keys.h"

namespace telmir::json {

struct ValueAccess {
  // Copies `src` to `dst` with `base` added to its pointer, as two plain words.
  static void rebase(Value& dst, const Value& src, std::uintptr_t base) noexcept {
    static_assert(offsetof(Value, ptr_) == 0 && sizeof(Value) == 16);
    std::uint64_t words[2];
    std::memcpy(words, &src, sizeof words);
    words[0] += base;
    std::memcpy(&dst, words, sizeof words);
  }

  // A one-digit number points into this table instead of into its record, so that its text
  // costs the record nothing (arrays of small numbers are the densest text there is). Its
  // pointer is not an offset: `is_fixed` tells the relocation to leave it.
  static constexpr char kDigits[] = "0123456789";
  static Value digit(char c) noexcept {
    Value v = Value::make_number({&kDigits[c - '0'], 1});
    v.flag_ = true;
    return v;
  }
  static bool is_fixed(const Value& v) noexcept { return v.kind_ == Kind::kNumber && v.flag_; }

  // Adds the base of the value's region to its offset; null and boolean values and one-digit
  // numbers carry none.
  static void relocate(Value& dst, const Value& src, std::uintptr_t node_base,
                       std::uintptr_t string_base) noexcept {
    const Kind k = src.kind();
    const std::uintptr_t base = k >= Kind::kArray                      ? node_base
                                : k >= Kind::kNumber && !is_fixed(src) ? string_base
                                                                       : 0;
    rebase(dst, src, base);
  }
};

namespace detail {

// Scratch memory for building one document. Values built here hold offsets instead of
// pointers (the buffers move while they grow); `finish` copies everything into the record's
// single allocation and turns the offsets into pointers. Offset 0 is never used, so no
// temporary value carries a null pointer with a non-zero size.

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { delete[] data_; }

  // Room for `n` more bytes; returns where they go.
  char* reserve(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  void reset(std::size_t size) noexcept { size_ = size; }
  void release() noexcept {
    delete[] data_;
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void grow(std::size_t n) {
    std::size_t cap = cap_ == 0 ? 4096 : cap_ * 2;
    while (cap - size_ < n) cap *= 2;
    char* data = new char[cap];
    if (size_ != 0) std::memcpy(data, data_, size_);
    delete[] data_;
    data_ = data;
    cap_ = cap;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

constexpr std::size_t kReserved = 16;
// Scratch beyond this size is given back after a document instead of being kept for the next.
constexpr std::size_t kKeepLimit = std::size_t{64} << 20;

// An offset carried in a pointer slot until the reader relocates it; never dereferenced as is.
inline const char* off_ptr(std::size_t off) noexcept {
  return reinterpret_cast<const char*>(off);  // NOLINT(performance-no-int-to-ptr)
}
inline std::size_t ptr_off(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

class Scratch {
 public:
  static constexpr bool kBuild = true;
  static constexpr bool kCount = false;

  void start() {
    items_.clear();
    members_.clear();
    blocks_.clear();
    nodes_.reset(0);
    strings_.reset(0);
    nodes_.reserve(kReserved);
    nodes_.commit(kReserved);
    strings_.reserve(kReserved);
    strings_.commit(kReserved);
  }

  Buffer& strings() noexcept { return strings_; }

  Value copy_string(std::string_view s, Kind kind) {
    char* dst = strings_.reserve(s.size());
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    const std::size_t off = strings_.size();
    strings_.commit(s.size());
    const std::string_view text(off_ptr(off), s.size());
    return kind == Kind::kNumber ? Value::make_number(text) : Value::make_string(text);
  }
  std::string_view copy_key(std::string_view s) {
    Value v = copy_string(s, Kind::kString);
    return v.as_string();
  }

  // Whether a member pushed since `mark` has this (decoded) key.
  bool has_key(std::size_t mark, std::string_view key) noexcept {
    for (std::size_t i = mark; i < members_.size(); ++i) {
      if (resolve_key(members_[i].key) == key) return true;
    }
    return false;
  }

  std::size_t item_mark() const noexcept { return items_.size(); }
  std::size_t member_mark() const noexcept { return members_.size(); }
  void push_item(const Value& v) { items_.push_back(v); }
  void push_member(std::string_view key, const Value& v) { members_.push_back(Member{key, v}); }

  Value empty_array() const noexcept {
    return Value::make_array(reinterpret_cast<const Value*>(off_ptr(nodes_.size())), 0);
  }
  Value empty_object() const noexcept {
    return Value::make_object(reinterpret_cast<const Member*>(off_ptr(nodes_.size())), 0);
  }

  Value close_array(std::size_t mark) {
    const std::size_t n = items_.size() - mark;
    const std::size_t bytes = n * sizeof(Value);
    char* dst = nodes_.reserve(bytes);
    const std::size_t off = nodes_.size();
    if (n != 0) {
      std::memcpy(dst, items_.data() + mark, bytes);
      blocks_.push_back({off, static_cast<std::uint32_t>(n), false});
    }
    nodes_.commit(bytes);
    items_.resize(mark);
    return Value::make_array(reinterpret_cast<const Value*>(off_ptr(off)), n);
  }

  // `may_repeat` false: the caller knows no key repeats (its fingerprints never collided).
  Value close_object(std::size_t mark, bool may_repeat = true) {
    std::size_t n = members_.size() - mark;
    if (n > 1 && may_repeat) n = keys_.keep_unique(members_.data() + mark, n, strings_.data());
    const std::size_t bytes = n * sizeof(Member);
    char* dst = nodes_.reserve(bytes);
    const std::size_t off = nodes_.size();
    if (n != 0) {
      std::memcpy(dst, members_.data() + mark, bytes);
      blocks_.push_back({off, static_cast<std::uint32_t>(n), true});
    }
    nodes_.commit(bytes);
    members_.resize(mark);
    return Value::make_object(reinterpret_cast<const Member*>(off_ptr(off)), n);
  }

  // Copies the built tree into one allocation holding the Document and its arena (taken from
  // `arena` when given).
  Record finish(const Value& root, RecordArena* arena = nullptr);

 private:
  std::string_view resolve_key(std::string_view key) noexcept {
    return {strings_.data() + ptr_off(key.data()), key.size()};
  }

  struct Block {
    std::size_t offset;
    std::uint32_t count;
    bool object;
  };

  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<Block> blocks_;
  RepeatedKeys keys_;
  Buffer nodes_;
  Buffer strings_;
};

// The calling thread's scratch, kept between documents so small ones allocate nothing.
Scratch& scratch();

}  // namespace detail
}  // namespace telmir::json
