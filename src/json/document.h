#pragma once

// The value read from JSON text: `Value`, a small immutable handle (16 bytes) into memory owned
// by a `Document`, and `Record`, the shared pointer by which a parsed document is kept.
//
// Records read from a chain are parsed once into a Document and shared by pointer: the chain
// history, the SPC decision list and the verification queue all hold the same Document.
// Numbers keep the exact text they were read with; strings are UTF-8 with escapes decoded;
// objects keep insertion order with unique keys (a repeated key keeps its first position and
// its last value).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace telmir::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  constexpr Value() noexcept = default;  // null

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::kNull; }
  bool is_bool() const noexcept { return kind_ == Kind::kBool; }
  bool is_number() const noexcept { return kind_ == Kind::kNumber; }
  bool is_string() const noexcept { return kind_ == Kind::kString; }
  bool is_array() const noexcept { return kind_ == Kind::kArray; }
  bool is_object() const noexcept { return kind_ == Kind::kObject; }

  // Accessors return an empty/false result when the kind does not match.
  bool as_bool() const noexcept { return kind_ == Kind::kBool && flag_; }
  std::string_view number_text() const noexcept {
    return kind_ == Kind::kNumber ? std::string_view(static_cast<const char*>(ptr_), size_)
                                  : std::string_view();
  }
  std::string_view as_string() const noexcept {
    return kind_ == Kind::kString ? std::string_view(static_cast<const char*>(ptr_), size_)
                                  : std::string_view();
  }
  std::span<const Value> items() const noexcept;
  std::span<const Member> members() const noexcept;

  // Member lookup by exact key (linear scan); nullptr when not an object or no such key.
  const Value* find(std::string_view key) const noexcept;
  // The member's string value, or nothing when it is missing or not a string.
  std::optional<std::string_view> string_member(std::string_view key) const noexcept;

  // Raw constructors for the reader and `freeze`: the pointed-to memory must outlive the value.
  static Value make_bool(bool b) noexcept {
    Value v;
    v.kind_ = Kind::kBool;
    v.flag_ = b;
    return v;
  }
  static Value make_number(std::string_view text) noexcept {
    return Value(Kind::kNumber, text.data(), text.size());
  }
  static Value make_string(std::string_view text) noexcept {
    return Value(Kind::kString, text.data(), text.size());
  }
  static Value make_array(const Value* items, std::size_t n) noexcept {
    return Value(Kind::kArray, items, n);
  }
  static Value make_object(const Member* members, std::size_t n) noexcept {
    return Value(Kind::kObject, members, n);
  }

 private:
  friend struct ValueAccess;  // the reader's relocation of offsets into pointers

  Value(Kind k, const void* p, std::size_t n) noexcept
      : ptr_(p), size_(static_cast<std::uint32_t>(n)), kind_(k) {}

  const void* ptr_ = nullptr;
  std::uint32_t size_ = 0;
  Kind kind_ = Kind::kNull;
  bool flag_ = false;
  // Named padding: with no hole in the layout a copy is two plain 8-byte moves. Never read.
  [[maybe_unused]] std::uint16_t reserved_ = 0;
};
static_assert(sizeof(Value) == 16);

struct Member {
  std::string_view key;
  Value value;
};

inline std::span<const Value> Value::items() const noexcept {
  if (kind_ != Kind::kArray) return {};
  return {static_cast<const Value*>(ptr_), size_};
}
inline std::span<const Member> Value::members() const noexcept {
  if (kind_ != Kind::kObject) return {};
  return {static_cast<const Member*>(ptr_), size_};
}
inline const Value* Value::find(std::string_view key) const noexcept {
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}
inline std::optional<std::string_view> Value::string_member(std::string_view key) const noexcept {
  const Value* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Owns the memory behind a root Value. Immutable once built.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  const Value& root() const noexcept { return root_; }
  // Bytes held for this document (arena and nodes), for memory accounting.
  std::size_t memory_bytes() const noexcept { return arena_size_; }

  // For the reader and `freeze`: adopt an arena and the root value pointing into it.
  Document(std::unique_ptr<std::byte[]> arena, std::size_t arena_size, Value root) noexcept
      : arena_(std::move(arena)), arena_size_(arena_size), root_(root) {}

 private:
  std::unique_ptr<std::byte[]> arena_;
  std::size_t arena_size_ = 0;
  Value root_;
};

// A parsed record, shared between the history, queues and lists that refer to it.
using Record = std::shared_ptr<const Document>;
}  // namespace telmir::json
