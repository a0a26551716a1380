#pragma once

// `Node`, the mutable value the program builds its own records with (QA records, baselines),
// and `freeze`, which turns one into a Document so the same writers render both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/document.h"

namespace telmir::json {

// Mutable builder value. Objects keep insertion order; `set` on an existing key replaces the
// value in place.
class Node {
 public:
  using Members = std::vector<std::pair<std::string, Node>>;

  Node() = default;  // null
  Node(std::nullptr_t) {}
  Node(bool b) : kind_(Kind::kBool), flag_(b) {}
  // Numbers and pointers would otherwise silently become booleans: use from_u64, from_i64,
  // from_double or number_text.
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Node(T) = delete;
  template <class T, std::enable_if_t<!std::is_same_v<T, char>, int> = 0>
  Node(const T*) = delete;
  Node(const char* s) : kind_(Kind::kString), text_(s) {}
  Node(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  Node(std::string_view s) : kind_(Kind::kString), text_(s) {}

  // A number given as JSON number text (must follow the JSON number grammar).
  static Node number_text(std::string text);
  static Node from_u64(std::uint64_t v);
  static Node from_i64(std::int64_t v);
  // A double, always written as a float (3.0, 1e+16). The caller checks finiteness first; a
  // non-finite double is kept as the text "1e999", which the canonical writer refuses.
  static Node from_double(double v);
  static Node array(std::vector<Node> items = {});
  static Node object(Members members = {});
  // Deep copy of a read value.
  static Node from_value(const Value& v);

  Kind kind() const noexcept { return kind_; }
  bool as_bool() const noexcept { return kind_ == Kind::kBool && flag_; }
  // String content or number text.
  const std::string& text() const noexcept { return text_; }
  const std::vector<Node>& items() const noexcept { return items_; }
  std::vector<Node>& items() noexcept { return items_; }
  const Members& members() const noexcept { return members_; }
  Members& members() noexcept { return members_; }

  // Object: replace the value of `key` in place, or append the member. A node that is not an
  // object becomes an empty object first. Returns *this.
  Node& set(std::string key, Node value);
  // Array: append (a node that is not an array becomes an empty array first). Returns *this.
  Node& push(Node value);
  const Node* find(std::string_view key) const noexcept;
  Node* find(std::string_view key) noexcept;

 private:
  Kind kind_ = Kind::kNull;
  bool flag_ = false;
  std::string text_;
  std::vector<Node> items_;
  Members members_;
};

// An immutable Document holding a copy of the node.
Record freeze(const Node& node);
}  // namespace telmir::json
