// Building a large document in place, from the counts of a first pass.

#include "json/placed_build.h"

#include <cstring>
#include <utility>

namespace telmir::json::detail {
namespace {

// Turns the offsets of `v` and of everything beneath it into pointers, in place.
void relocate_tree(Value& v, std::uintptr_t node_base, std::uintptr_t string_base) noexcept {
  ValueAccess::relocate(v, v, node_base, string_base);
  if (v.is_array()) {
    for (const Value& item : v.items()) {
      relocate_tree(const_cast<Value&>(item), node_base, string_base);
    }
  } else if (v.is_object()) {
    for (const Member& member : v.members()) {
      auto& m = const_cast<Member&>(member);
      // The key's offset, carried in its pointer, becomes its address in the strings.
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      m.key = {reinterpret_cast<const char*>(string_base + ptr_off(m.key.data())), m.key.size()};
      relocate_tree(m.value, node_base, string_base);
    }
  }
}

}  // namespace

PlacedBuild::PlacedBuild(const Counter& counted, std::size_t text_size)
    : counts_(counted.counts()),
      // Node region, then string region, each with its unused first kReserved bytes; the
      // string region has room for the copy of the last string running 32 bytes ahead.
      area_(new std::byte[kReserved + counted.node_bytes() + kReserved + text_size + 64]),
      node_bytes_(counted.node_bytes()),
      nodes_(reinterpret_cast<char*>(area_.get())),
      strings_(nodes_ + kReserved + node_bytes_, kReserved + text_size + 64) {}

std::size_t PlacedBuild::open(std::size_t element_size) noexcept {
  // Containers open in the order they were counted, so each takes the room just after the
  // ones opened before it.
  open_[depth_++] = Open{placed_, 0};
  placed_ += std::size_t{counts_[next_++]} * element_size;
  return 0;
}

bool PlacedBuild::has_key(std::size_t, std::string_view key) const noexcept {
  const Open& o = open_[depth_ - 1];
  const auto* members = reinterpret_cast<const Member*>(nodes_ + o.offset);
  for (std::size_t i = 0; i < o.fill; ++i) {
    const std::string_view k{strings_.data() + ptr_off(members[i].key.data()),
                             members[i].key.size()};
    if (k == key) return true;
  }
  return false;
}

Value PlacedBuild::close_object(std::size_t, bool may_repeat) {
  const Open o = open_[--depth_];
  auto* members = reinterpret_cast<Member*>(nodes_ + o.offset);
  std::size_t n = o.fill;
  if (n > 1 && may_repeat) n = keys_.keep_unique(members, n, strings_.data());
  return Value::make_object(reinterpret_cast<const Member*>(off_ptr(o.offset)), n);
}

Record PlacedBuild::finish(const Value& root) {
  const auto node_base = reinterpret_cast<std::uintptr_t>(nodes_);
  const auto string_base = reinterpret_cast<std::uintptr_t>(strings_.data());
  Value top = root;
  relocate_tree(top, node_base, string_base);
  const std::size_t used = node_bytes_ + strings_.size();
  return std::make_shared<const Document>(std::move(area_), used, top);
}

}  // namespace telmir::json::detail
