// Building one document: the scratch buffers, and the copy of a built tree into its record.

#include "json/scratch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "json/arena_access.h"

namespace telmir::json::detail {
namespace {

// Allocates the shared_ptr control block (with the Document) and the record's arena in one
// piece of memory.
template <class T>
struct TailAllocator {
  using value_type = T;

  TailAllocator(std::size_t extra, std::byte** tail) noexcept : extra_(extra), tail_(tail) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& other) noexcept
      : extra_(other.extra_), tail_(other.tail_) {}

  T* allocate(std::size_t n) {
    const std::size_t head = (n * sizeof(T) + 15) & ~std::size_t{15};
    auto* base = static_cast<std::byte*>(::operator new(head + extra_));
    *tail_ = base + head;
    return reinterpret_cast<T*>(base);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

  template <class U>
  bool operator==(const TailAllocator<U>& other) const noexcept {
    return tail_ == other.tail_;
  }

  std::size_t extra_;
  std::byte** tail_;
};

// As TailAllocator, with the memory taken from a RecordArena.
template <class T>
struct ArenaAllocator {
  using value_type = T;

  ArenaAllocator(std::size_t extra, std::byte** tail, RecordArena* arena) noexcept
      : extra_(extra), tail_(tail), arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept
      : extra_(other.extra_), tail_(other.tail_), arena_(other.arena_) {}

  T* allocate(std::size_t n) {
    const std::size_t head = (n * sizeof(T) + 15) & ~std::size_t{15};
    std::byte* base = ArenaAccess::allocate(*arena_, head + extra_);
    *tail_ = base + head;
    return reinterpret_cast<T*>(base);
  }
  void deallocate(T* p, std::size_t) noexcept { ArenaAccess::deallocate(p); }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return tail_ == other.tail_;
  }

  std::size_t extra_;
  std::byte** tail_;
  RecordArena* arena_;
};

}  // namespace

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

Record Scratch::finish(const Value& root, RecordArena* arena) {
  const std::size_t nodes = nodes_.size() - kReserved;
  const std::size_t strings = strings_.size() - kReserved;
  const std::size_t total = nodes + strings;
  std::byte* tail = nullptr;
  std::shared_ptr<Document> doc =
      arena != nullptr
          ? std::allocate_shared<Document>(ArenaAllocator<Document>(total, &tail, arena))
          : std::allocate_shared<Document>(TailAllocator<Document>(total, &tail));
  if (strings != 0) std::memcpy(tail + nodes, strings_.data() + kReserved, strings);
  // Offsets count from the scratch start, whose first kReserved bytes are not copied.
  const std::uintptr_t node_base = reinterpret_cast<std::uintptr_t>(tail) - kReserved;
  const std::uintptr_t string_base = node_base + nodes;
  // Every container's elements, copied in one linear pass with offsets made pointers.
  for (const Block& b : blocks_) {
    std::byte* const at = tail + (b.offset - kReserved);
    if (b.object) {
      const auto* src = reinterpret_cast<const Member*>(nodes_.data() + b.offset);
      auto* dst = reinterpret_cast<Member*>(at);
      for (std::size_t i = 0; i < b.count; ++i) {
        // The key's offset, carried in its pointer, becomes its address in the strings.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        dst[i].key = {reinterpret_cast<const char*>(string_base + ptr_off(src[i].key.data())),
                      src[i].key.size()};
        ValueAccess::relocate(dst[i].value, src[i].value, node_base, string_base);
      }
    } else {
      const auto* src = reinterpret_cast<const Value*>(nodes_.data() + b.offset);
      auto* dst = reinterpret_cast<Value*>(at);
      for (std::size_t i = 0; i < b.count; ++i)
        ValueAccess::relocate(dst[i], src[i], node_base, string_base);
    }
  }
  Value top;
  ValueAccess::relocate(top, root, node_base, string_base);
  *doc = Document(nullptr, total, top);
  if (nodes_.capacity() > kKeepLimit) nodes_.release();
  if (strings_.capacity() > kKeepLimit) strings_.release();
  if (items_.capacity() * sizeof(Value) > kKeepLimit) std::vector<Value>().swap(items_);
  if (members_.capacity() * sizeof(Member) > kKeepLimit) std::vector<Member>().swap(members_);
  if (blocks_.capacity() * sizeof(Block) > kKeepLimit) std::vector<Block>().swap(blocks_);
  return doc;
}

}  // namespace telmir::json::detail
