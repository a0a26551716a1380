// Node, the builder of the program's own records, and `freeze`, which places one in a Document.

#include "json/node.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/number.h"
#include "json/scratch.h"

namespace telmir::json {
namespace {

// Copies the node tree into the scratch buffers depth first, and nested containers are finished
// before their parent. Number text and string content are both copied by copy_string and differ
// only in the kind they are tagged with.
Value build_from_node(const Node& n, detail::Scratch& s) {
  switch (n.kind()) {
    case Kind::kNull:
      return Value();
    case Kind::kBool:
      return Value::make_bool(n.as_bool());
    case Kind::kNumber:
      return s.copy_string(n.text(), Kind::kNumber);
    case Kind::kString:
      return s.copy_string(n.text(), Kind::kString);
    case Kind::kArray: {
      // The mark is taken before any child is built, because a nested container pushes and closes
      // its own items in between. close_array(mark) then collects only this array's items.
      const std::size_t mark = s.item_mark();
      for (const Node& item : n.items()) {
        const Value v = build_from_node(item, s);
        s.push_item(v);
      }
      return s.close_array(mark);
    }
    case Kind::kObject: {
      const std::size_t mark = s.member_mark();
      for (const auto& [key, value] : n.members()) {
        // The key is copied before its value is built, so a nested object's keys land after this
        // key.
        const std::string_view k = s.copy_key(key);
        const Value v = build_from_node(value, s);
        s.push_member(k, v);
      }
      return s.close_object(mark);
    }
  }
  // A kind not matched above reads as null.
  return Value();
}

}  // namespace

Record freeze(const Node& node) {
  // start() must come before building and finish(root) after it, because the scratch is shared and
  // reached through detail::scratch().
  detail::Scratch& s = detail::scratch();
  s.start();
  const Value root = build_from_node(node, s);
  return s.finish(root);
}

Node Node::number_text(std::string text) {
  Node n;
  n.kind_ = Kind::kNumber;
  n.text_ = std::move(text);
  return n;
}

Node Node::from_u64(std::uint64_t v) {
  // 24 bytes holds the longest 64-bit text: 18446744073709551615 has 20 digits. to_chars writes no
  // terminator, so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_text(std::string(buf, r.ptr));
}

Node Node::from_i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return number_text(std::string(buf, r.ptr));
}

Node Node::from_double(double v) { return number_text(format_double(v)); }

Node Node::array(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::kArray;
  n.items_ = std::move(items);
  return n;
}

Node Node::object(Members members) {
  Node n;
  n.kind_ = Kind::kObject;
  n.members_ = std::move(members);
  return n;
}

// Number text is copied verbatim, not reparsed, so 1.50 stays 1.50 instead of becoming 1.5.
Node Node::from_value(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return Node();
    case Kind::kBool:
      return Node(v.as_bool());
    case Kind::kNumber:
      return number_text(std::string(v.number_text()));
    case Kind::kString:
      return Node(std::string(v.as_string()));
    case Kind::kArray: {
      std::vector<Node> items;
      items.reserve(v.items().size());
      for (const Value& item : v.items()) items.push_back(from_value(item));
      return array(std::move(items));
    }
    case Kind::kObject: {
      Members members;
      members.reserve(v.members().size());
      for (const Member& m : v.members()) {
        members.emplace_back(std::string(m.key), from_value(m.value));
      }
      return object(std::move(members));
    }
  }
  return Node();
}

// Every member is scanned before appending, so set never adds a second copy of a key. Its cost
// grows linearly with the member count.
Node& Node::set(std::string key, Node value) {
  // A null node becomes an object on its first member (`Node n; n.set(...)`).
  if (kind_ != Kind::kObject) *this = object();
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  // Built objects and arrays are mostly small: room for a few members at once saves the
  // moves of growing one by one.
  if (members_.capacity() == 0) members_.reserve(4);
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Node& Node::push(Node value) {
  // A node of another kind loses its content, as an object's members do.
  if (kind_ != Kind::kArray) *this = array();
  if (items_.capacity() == 0) items_.reserve(4);
  items_.push_back(std::move(value));
  return *this;
}

// Returns the first member with an equal key, in insertion order, or nullptr if there is none.
const Node* Node::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The pointer stays valid only until members_ grows and reallocates.
Node* Node::find(std::string_view key) noexcept {
  for (auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace telmir::json
