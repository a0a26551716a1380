/*
 * Parses JSON text into an immutable tree of Value nodes, checks text without building anything,
 * turns mutable Node trees into the same immutable form, and writes Values back as compact or
 * indented text. A parse runs Reader<true> over the text. The reader records strings, numbers and
 * container elements in a thread-local Scratch as offsets rather than pointers. Scratch::finish
 * then copies the built tree into one allocation shared with the Document's shared_ptr control
 * block, turning every offset into a pointer. That allocation comes from the heap or from a
 * RecordArena, whose pieces count their holders and go back to the platform when the last holder
 * lets go.
 */
#include "json/value.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/number.h"
#include "platform/memory.h"

namespace telmir::json {
struct ValueAccess {
  // Copies `src` to `dst` with `base` added to its pointer, as two plain words.
  static void rebase(Value& dst, const Value& src, std::uintptr_t base) noexcept {
    // The word copy relies on the pointer being the first 8 bytes of a 16-byte Value; adding base
    // to the first word turns an offset into a pointer, and base 0 leaves the value unchanged.
    static_assert(offsetof(Value, ptr_) == 0 && sizeof(Value) == 16);
    std::uint64_t words[2];
    std::memcpy(words, &src, sizeof words);
    words[0] += base;
    std::memcpy(&dst, words, sizeof words);
  }
};

namespace {

// Depth is 0 for the top-level value and a container refuses to open at depth 128, so 128
// containers can nest and the 129th opening bracket fails with kDepth.
constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------------------------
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
    // The returned pointer is valid only until the next reserve, since grow moves the data;
    // nothing counts as used until commit.
    if (cap_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  // Rewinds the used size without freeing, so start() reuses the capacity left by the previous
  // document.
  void reset(std::size_t size) noexcept { size_ = size; }
  void release() noexcept {
    delete[] data_;
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void grow(std::size_t n) {
    // Doubles from 4096 until n more bytes fit; e.g. size 0 and n 10000 go 4096, 8192, 16384. Old
    // bytes are copied, so earlier reserve pointers go stale.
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

// Bytes set aside at the start of both scratch buffers so that no stored offset is 0; finish
// subtracts them again.
constexpr std::size_t kReserved = 16;
// Scratch beyond this size is given back after a document instead of being kept for the next.
constexpr std::size_t kKeepLimit = std::size_t{64} << 20;

// Until finish, offsets travel in the pointer field of Values and string_views; these two casts
// convert between the forms.
const char* off_ptr(std::size_t off) noexcept { return reinterpret_cast<const char*>(off); }
std::size_t ptr_off(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

bool same_key(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Multiply-xor hash over every byte; picks the first probe slot in the dedup table for objects
// with more than 64 members.
std::uint64_t key_hash(std::string_view key) noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h;
}

// One of 64 buckets for a key, from its length and three of its bytes.
unsigned key_bit(std::string_view key) noexcept {
  // Every empty key shares bucket 0, and collisions there are settled by comparing content like
  // any other.
  if (key.empty()) return 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Length in the low bits and the first, last and middle bytes above it, mixed by one multiply;
  // keys that differ only elsewhere share a bucket and fall back to full comparison.
  const std::uint64_t h =
      (key.size() | (std::uint64_t{k[0]} << 16) | (std::uint64_t{k[key.size() - 1]} << 24) |
       (std::uint64_t{k[key.size() / 2]} << 32)) *
      0x9E3779B97F4A7C15ull;
  // The top 6 bits of the product, so the result is 0..63 and indexes a 64-bit mask.
  return static_cast<unsigned>(h >> 58);
}

// Allocates the shared_ptr control block (with the Document) and the record's arena in one
// piece of memory.
template <class T>
struct TailAllocator {
  using value_type = T;

  // On allocate, `tail` receives the address of the `extra` bytes placed after the control block;
  // `extra` is the size of the copied tree.
  TailAllocator(std::size_t extra, std::byte** tail) noexcept : extra_(extra), tail_(tail) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& other) noexcept
      : extra_(other.extra_), tail_(other.tail_) {}

  T* allocate(std::size_t n) {
    // The control-block size is rounded up to 16 so the tree starts 16 bytes aligned from the
    // base; e.g. 40 bytes become 48.
    const std::size_t head = (n * sizeof(T) + 15) & ~std::size_t{15};
    auto* base = static_cast<std::byte*>(::operator new(head + extra_));
    *tail_ = base + head;
    return reinterpret_cast<T*>(base);
  }
  // Control block and tree came from one operator new, so one delete frees both.
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

  template <class U>
  bool operator==(const TailAllocator<U>& other) const noexcept {
    return tail_ == other.tail_;
  }

  std::size_t extra_;
  std::byte** tail_;
};

}  // namespace

// A piece of a RecordArena starts with this header. `holders` counts the arena (while the piece
// is its current one) and every record placed in the piece.
struct ArenaAccess {
  struct Piece {
    std::atomic<std::size_t> holders;
    std::size_t used;
  };

  // Every allocation starts with a prefix naming its piece (nullptr: taken from the heap).
  static constexpr std::size_t kPrefix = 16;
  static constexpr std::size_t kHeader = (sizeof(Piece) + 15) & ~std::size_t{15};
  // Larger records go to the heap, so a piece holds many records and wastes little at its end.
  static constexpr std::size_t kLargest = platform::kLargePieceBytes / 16;

  // Returns `bytes` rounded up to 16 and preceded by a 16-byte prefix holding the owning Piece, or
  // null when the memory came from operator new; deallocate reads that prefix to know where the
  // memory goes back.
  static std::byte* allocate(RecordArena& arena, std::size_t bytes) {
    // E.g. 100 requested bytes round to 112 and need 128 with the prefix.
    const std::size_t need = kPrefix + ((bytes + 15) & ~std::size_t{15});
    Piece* piece = static_cast<Piece*>(arena.piece_);
    // Only a request small enough for a piece can replace the current one: with no piece, or too
    // little room left, the arena lets go of its hold and tries a fresh piece. Larger requests
    // leave the current piece untouched.
    if (need <= kLargest && (piece == nullptr || piece->used + need > platform::kLargePieceBytes)) {
      // The old piece lives on while any record placed in it is alive and is given back only when
      // its holder count reaches 0.
      drop(piece);
      piece = nullptr;
      if (void* fresh = platform::take_large_piece()) {
        // holders starts at 1 for the arena itself. When the platform gives no piece, piece stays
        // null and this allocation falls to the heap.
        piece = ::new (fresh) Piece{{1}, kHeader};
      }
      arena.piece_ = piece;
    }
    std::byte* base = nullptr;
    if (need <= kLargest && piece != nullptr) {
      base = reinterpret_cast<std::byte*>(piece) + piece->used;
      piece->used += need;
      // One hold per record, released by deallocate.
      piece->holders.fetch_add(1, std::memory_order_relaxed);
    } else {
      base = static_cast<std::byte*>(::operator new(need));
      piece = nullptr;
    }
    // The prefix is written in both cases so deallocate can tell a piece allocation from a heap
    // block.
    std::memcpy(base, &piece, sizeof piece);
    return base + kPrefix;
  }

  // Takes the pointer allocate returned: a heap block is freed at once, while a piece allocation
  // only drops a hold and its bytes stay until the whole piece is given back.
  static void deallocate(void* p) noexcept {
    std::byte* base = static_cast<std::byte*>(p) - kPrefix;
    Piece* piece = nullptr;
    std::memcpy(&piece, base, sizeof piece);
    if (piece == nullptr) {
      ::operator delete(base);
    } else {
      drop(piece);
    }
  }

  static void drop(Piece* piece) noexcept {
    if (piece == nullptr) return;
    // fetch_sub returns the previous count, so 1 means this was the last holder; acq_rel orders
    // the other holders' accesses before the piece is destroyed and returned.
    if (piece->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      piece->~Piece();
      platform::give_back_large_piece(piece);
    }
  }

  // Releases the arena's hold on its current piece; the next allocate starts a fresh one, and
  // records still in the old piece keep it alive.
  static void restart(RecordArena& arena) noexcept {
    drop(static_cast<Piece*>(arena.piece_));
    arena.piece_ = nullptr;
  }
};

// Records made from this arena may outlive it: only the arena's own hold is dropped here.
RecordArena::~RecordArena() { ArenaAccess::restart(*this); }

void RecordArena::restart() noexcept { ArenaAccess::restart(*this); }

namespace {

// As TailAllocator, with the memory taken from a RecordArena.
template <class T>
struct ArenaAllocator {
  using value_type = T;

  // Same contract as TailAllocator; deallocate never touches arena_, since the piece pointer in
  // the prefix is enough to free.
  ArenaAllocator(std::size_t extra, std::byte** tail, RecordArena* arena) noexcept
      : extra_(extra), tail_(tail), arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept
      : extra_(other.extra_), tail_(other.tail_), arena_(other.arena_) {}

  T* allocate(std::size_t n) {
    const std::size_t head = (n * sizeof(T) + 15) & ~std::size_t{15};
    // The block carries the piece prefix, and head keeps the tree 16-aligned from the returned
    // address.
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

// Per-thread build state. items_ and members_ are stacks onto which the elements of open
// containers are pushed. Closing a container copies its run off the stack into nodes_ and records
// a Block for finish. strings_ holds decoded string and number text, and the marks taken when a
// container opens are stack sizes to pop back to.
class Scratch {
 public:
  // Runs before each document: clears the stacks, rewinds both buffers keeping their capacity,
  // then commits the kReserved prefix so the first real offset is 16.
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

  // The returned Value's data pointer is the byte offset of the copy in strings_, usable only
  // after finish.
  Value copy_string(std::string_view s, Kind kind) {
    char* dst = strings_.reserve(s.size());
    if (!s.empty()) std::memcpy(dst, s.data(), s.size());
    // Read after reserve, which may move the buffer but never changes size(); after start() the
    // first copy lands at offset 16.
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
    // Linear scan of this object's members so far; called only after a fingerprint collision, so
    // most keys never reach it.
    for (std::size_t i = mark; i < members_.size(); ++i) {
      if (same_key(resolve_key(members_[i].key), key)) return true;
    }
    return false;
  }

  std::size_t item_mark() const noexcept { return items_.size(); }
  std::size_t member_mark() const noexcept { return members_.size(); }
  void push_item(const Value& v) { items_.push_back(v); }
  void push_member(std::string_view key, const Value& v) { members_.push_back(Member{key, v}); }

  // Moves the items pushed since mark into nodes_ and pops them. An empty array gets the current
  // offset and count 0 but no Block, so finish has nothing to copy for it.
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
    // Duplicates are removed in place before the copy; a single member, or a caller-confirmed
    // absence of repeats, skips the pass.
    if (n > 1 && may_repeat) n = unique_keys(members_.data() + mark, n);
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

  // Copies the built tree into one allocation holding the Document and its arena.
  Record finish(const Value& root, RecordArena* arena = nullptr) {
    // Bytes actually used without the reserved prefixes; the record's tail holds nodes first and
    // strings right after.
    const std::size_t nodes = nodes_.size() - kReserved;
    const std::size_t strings = strings_.size() - kReserved;
    const std::size_t total = nodes + strings;
    std::byte* tail = nullptr;
    // Either allocator puts the control block, the Document and `total` bytes of tree in one
    // allocation and sets tail to those bytes.
    std::shared_ptr<Document> doc =
        arena != nullptr
            ? std::allocate_shared<Document>(ArenaAllocator<Document>(total, &tail, arena))
            : std::allocate_shared<Document>(TailAllocator<Document>(total, &tail));
    // String bytes need no fixing and go over in one copy; node bytes are written block by block
    // below.
    if (strings != 0) std::memcpy(tail + nodes, strings_.data() + kReserved, strings);
    // Offsets count from the scratch start, whose first kReserved bytes are not copied.
    const std::uintptr_t node_base = reinterpret_cast<std::uintptr_t>(tail) - kReserved;
    const std::uintptr_t string_base = node_base + nodes;
    // Every container's elements, copied in one linear pass with offsets made pointers.
    for (const Block& b : blocks_) {
      // Example: a block at scratch offset 16 lands at tail + 0, and a Value holding node offset
      // 48 becomes tail + 32 after node_base is added.
      std::byte* const at = tail + (b.offset - kReserved);
      if (b.object) {
        const auto* src = reinterpret_cast<const Member*>(nodes_.data() + b.offset);
        auto* dst = reinterpret_cast<Member*>(at);
        for (std::size_t i = 0; i < b.count; ++i) {
          // Keys were stored as offsets into strings_, so adding the string base turns them into
          // pointers.
          dst[i].key = {reinterpret_cast<const char*>(string_base + ptr_off(src[i].key.data())),
                        src[i].key.size()};
          relocate(dst[i].value, src[i].value, node_base, string_base);
        }
      } else {
        const auto* src = reinterpret_cast<const Value*>(nodes_.data() + b.offset);
        auto* dst = reinterpret_cast<Value*>(at);
        for (std::size_t i = 0; i < b.count; ++i) relocate(dst[i], src[i], node_base, string_base);
      }
    }
    // The root is in no block and is relocated on its own; a scalar root has only its own offset.
    Value top;
    relocate(top, root, node_base, string_base);
    *doc = Document(nullptr, total, top);
    // Oversized scratch is freed here instead of being kept for the thread's next document.
    if (nodes_.capacity() > kKeepLimit) nodes_.release();
    if (strings_.capacity() > kKeepLimit) strings_.release();
    if (items_.capacity() * sizeof(Value) > kKeepLimit) std::vector<Value>().swap(items_);
    if (members_.capacity() * sizeof(Member) > kKeepLimit) std::vector<Member>().swap(members_);
    if (blocks_.capacity() * sizeof(Block) > kKeepLimit) std::vector<Block>().swap(blocks_);
    return doc;
  }

 private:
  // Turns a stored key offset into a view of scratch bytes; valid only until strings_ grows.
  std::string_view resolve_key(std::string_view key) noexcept {
    return {strings_.data() + ptr_off(key.data()), key.size()};
  }

  // A repeated key keeps the position of its first occurrence and the value of its last.
  std::size_t unique_keys(Member* m, std::size_t n) {
    if (n <= 64) {
      // A 64-bit filter of key fingerprints: only a key whose bit is already set is compared.
      std::uint64_t seen = 0;
      std::size_t out = 0;
      // Example: keys a, b, a with values 1, 2, 3 end as a:3, b:2 and 2 is returned; out never
      // passes i, so m[out] is written only after m[i] was read.
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = resolve_key(m[i].key);
        const std::uint64_t bit = std::uint64_t{1} << key_bit(key);
        // A set bit may be a real repeat or a shared bucket; only kept members before out are
        // compared.
        if ((seen & bit) != 0) {
          std::size_t j = 0;
          while (j < out && !same_key(resolve_key(m[j].key), key)) ++j;
          if (j < out) {
            // The later value wins while the first occurrence keeps its place, so member order
            // follows first appearance.
            m[j].value = m[i].value;
            continue;
          }
        }
        seen |= bit;
        m[out++] = m[i];
      }
      return out;
    }
    std::size_t out = 0;
    // A power of two, at least 128 and at least twice n, keeping the table at most half full; e.g.
    // 100 members get 256 slots.
    std::size_t size = 128;
    while (size < 2 * n) size *= 2;
    // Each slot holds the index of a kept member, or all ones for empty; reusing table_ keeps its
    // capacity between objects.
    table_.assign(size, std::numeric_limits<std::uint32_t>::max());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = resolve_key(m[i].key);
      std::size_t slot = key_hash(key) & (size - 1);
      for (;;) {
        const std::uint32_t at = table_[slot];
        if (at == std::numeric_limits<std::uint32_t>::max()) {
          table_[slot] = static_cast<std::uint32_t>(out);
          m[out++] = m[i];
          break;
        }
        if (same_key(resolve_key(m[at].key), key)) {
          m[at].value = m[i].value;
          break;
        }
        // Linear probing wrapped by the mask; the table is never full, so an empty slot always
        // ends the loop.
        slot = (slot + 1) & (size - 1);
      }
    }
    return out;
  }

  // Adds the base of the value's region to its offset; null and boolean values carry none.
  static void relocate(Value& dst, const Value& src, std::uintptr_t node_base,
                       std::uintptr_t string_base) noexcept {
    // Depends on Kind order: kinds from kArray up point into nodes, kinds from kNumber up to
    // kArray point into strings, and those below kNumber get base 0.
    const Kind k = src.kind();
    const std::uintptr_t base = k >= Kind::kArray    ? node_base
                                : k >= Kind::kNumber ? string_base
                                                     : 0;
    ValueAccess::rebase(dst, src, base);
  }

  // A closed non-empty container's elements in nodes_: start offset, count, and whether they are
  // Members rather than Values.
  struct Block {
    std::size_t offset;
    std::uint32_t count;
    bool object;
  };

  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<Block> blocks_;
  // Slot array for unique_keys, kept only to reuse its memory.
  std::vector<std::uint32_t> table_;
  Buffer nodes_;
  Buffer strings_;
};

// One Scratch per thread, shared by every parse and freeze on it; each calls start() first.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reader. `kBuild` false checks the text exactly as the builder does but keeps nothing.

struct CharClass {
  // 1: ends a plain run inside a string (quote, backslash, control character, non-ASCII).
  bool special[256] = {};
  // Drives the byte-by-byte loop in scan_plain; the SSE2 path finds the same bytes with
  // comparisons.
  CharClass() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
  }
};
const CharClass kClass;

// The character a two-byte escape stands for, 0 where the escape is not JSON (\u is apart).
struct EscapeTable {
  char decoded[256] = {};
  EscapeTable() {
    decoded[static_cast<unsigned char>('"')] = '"';
    decoded[static_cast<unsigned char>('\\')] = '\\';
    decoded[static_cast<unsigned char>('/')] = '/';
    decoded[static_cast<unsigned char>('b')] = '\b';
    decoded[static_cast<unsigned char>('f')] = '\f';
    decoded[static_cast<unsigned char>('n')] = '\n';
    decoded[static_cast<unsigned char>('r')] = '\r';
    decoded[static_cast<unsigned char>('t')] = '\t';
  }
};
const EscapeTable kEscapes;

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The first byte at or after p that is a quote, a backslash, a control character or non-ASCII,
// or `end` when there is none. With kCopy the bytes before it go to `out` (which has 16 bytes of
// room beyond them: whole blocks are stored). `padded`: at least 16 readable bytes follow
// `end`, so the last block is read whole instead of byte by byte.
template <bool kCopy>
inline const char* scan_plain(const char* p, const char* end, bool padded, char*& out) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also catches non-ASCII.
  auto special = [&](__m128i v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space))));
  };
  // Each pass looks at 16 bytes; without padding it stops once fewer than 16 remain and the scalar
  // loop finishes.
  for (;;) {
    const std::ptrdiff_t left = end - p;
    if (left < 16 && !padded) break;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // All 16 bytes are stored even when the run ends sooner, which is why out needs 16 bytes of
    // room past the copied text.
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    std::uint32_t mask = special(v);
    // Bytes past the end do not count: the end itself stops the scan.
    if (left < 16) mask |= std::uint32_t{1} << left;
    if (mask != 0) {
      // Index of the first flagged byte: for abc followed by a quote it is 3, so 3 bytes are kept
      // and p + 3 returned. With 5 bytes left and none special, the added bit 5 stops exactly at
      // end.
      const int n = __builtin_ctz(mask);
      if constexpr (kCopy) out += n;
      return p + n;
    }
    p += 16;
    if constexpr (kCopy) out += 16;
  }
#else
  (void)padded;
#endif
  while (p != end && !kClass.special[static_cast<unsigned char>(*p)]) {
    if constexpr (kCopy) *out++ = *p;
    ++p;
  }
  return p;
}

// Length of the well-formed UTF-8 sequence at p (non-ASCII lead byte), or 0.
inline std::size_t utf8_sequence(const char* p, const char* end) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
  // Two-byte leads start at 0xC2, refusing the overlong forms led by 0xC0 and 0xC1.
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    // After 0xE0 the second byte must be at least 0xA0, refusing overlongs; after 0xED at most
    // 0x9F, refusing encoded surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    // After 0xF0 at least 0x90 refuses overlongs; after 0xF4 at most 0x8F keeps code points at or
    // below 0x10FFFF; leads above 0xF4 fall through to 0.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

inline int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (caller checked they are in range), or -1.
inline long hex4(const char* p) noexcept {
  const int a = hex_digit(p[0]), b = hex_digit(p[1]), c = hex_digit(p[2]), d = hex_digit(p[3]);
  // A non-hex character gives -1, so the OR of the four digits is negative if any one is bad.
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes 1 to 4 bytes; e.g. 0xE9 becomes 0xC3 0xA9. unicode_escape passes no surrogate, refusing
// lone ones and combining pairs first.
inline char* put_utf8(char* out, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string describe_byte(const char* p, const char* end) {
  if (p == end) return "end of input";
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

template <bool kBuild>
class Reader {
 public:
  // start gives the line and byte where text begins within a larger input, so messages count from
  // there; padded promises 16 readable bytes past the end.
  Reader(std::string_view text, bool padded, Scratch* s, FilePosition start = {}) noexcept
      : start_(start),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        s_(s),
        padded_(padded) {}

  bool document(Value& root) {
    // Element counts cannot exceed the text length, so this bound keeps them within the 32-bit
    // Block counts and dedup indices.
    if (static_cast<std::uint64_t>(end_ - begin_) > std::numeric_limits<std::uint32_t>::max()) {
      return error(begin_, Fault::kTooLarge);
    }
    skip_ws();
    if (p_ == end_) return error(p_, Fault::kEmpty);
    // Failures do not unwind: each level checks failed_ after each call and returns at once, so
    // the first fault is the one reported.
    root = value(0);
    if (failed_) return false;
    skip_ws();
    if (p_ != end_) return error(p_, Fault::kAfterValue);
    return true;
  }

  // Only meaningful after document returned false. Lines are found by scanning from the start to
  // the fault, and columns count bytes from 1.
  std::string message() const {
    std::uint64_t line = start_.line;
    const char* line_start = begin_;
    for (const char* q = begin_; q < error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return fmt::format("{} at line {} column {} (byte {})", what(), line,
                       error_at_ - line_start + 1,
                       start_.byte + static_cast<std::uint64_t>(error_at_ - begin_));
  }

 private:
  // What went wrong, kept as a code so the hot paths carry no message building.
  enum class Fault : std::uint8_t {
    kTooLarge,
    kEmpty,
    kAfterValue,
    kExpectedValue,
    kLiteral,
    kMinusDigits,
    kLeadingZero,
    kFractionDigits,
    kExponentDigits,
    kUnterminated,
    kControl,
    kUtf8,
    kEscape,
    kFewerHex,
    kNotHex,
    kLowSurrogate,
    kHighSurrogate,
    kInArray,
    kExpectedKey,
    kExpectedColon,
    kInObject,
    kDepth,
  };

  // Returns false so checking paths can return it directly; arg_ carries the escape code for the
  // surrogate messages.
  [[gnu::cold]] bool error(const char* at, Fault fault, std::uint32_t arg = 0) noexcept {
    failed_ = true;
    error_at_ = at;
    fault_ = fault;
    arg_ = arg;
    return false;
  }
  // The Value-returning form; the null Value it gives back is never used, since callers check
  // failed_ first.
  [[gnu::cold]] Value fail_at(const char* at, Fault fault) noexcept {
    error(at, fault);
    return Value();
  }

  std::string what() const {
    const std::string found = describe_byte(error_at_, end_);
    // The faulty byte, or 0 at end of input, for the literal, control and UTF-8 messages.
    const auto byte = static_cast<unsigned char>(error_at_ != end_ ? *error_at_ : 0);
    switch (fault_) {
      case Fault::kTooLarge:
        return "text too large";
      case Fault::kEmpty:
        return "no JSON value (empty input)";
      case Fault::kAfterValue:
        return fmt::format("unexpected {} after the value", found);
      case Fault::kExpectedValue:
        if (error_at_ == end_) return "unexpected end of input, expected a value";
        return fmt::format("unexpected {}, expected a value", found);
      case Fault::kLiteral:
        // value() sends only t, f and n here, so the first byte names the literal that was
        // expected.
        return fmt::format("invalid literal, expected '{}'", byte == 't'   ? "true"
                                                             : byte == 'f' ? "false"
                                                                           : "null");
      case Fault::kMinusDigits:
        return "invalid number: no digits after '-'";
      case Fault::kLeadingZero:
        return "invalid number: leading zero";
      case Fault::kFractionDigits:
        return "invalid number: no digits after the decimal point";
      case Fault::kExponentDigits:
        return "invalid number: no digits in the exponent";
      case Fault::kUnterminated:
        return "unterminated string";
      case Fault::kControl:
        return fmt::format("raw control character U+{:04X} in string", byte);
      case Fault::kUtf8:
        return fmt::format("invalid UTF-8 (byte 0x{:02x}) in string", byte);
      case Fault::kEscape: {
        // escape() raises kEscape only after checking two bytes remain, so error_at_[1] is inside
        // the text.
        const auto e = static_cast<unsigned char>(error_at_[1]);
        if (e >= 0x21 && e < 0x7F) {
          return fmt::format("invalid escape '\\{}' in string", static_cast<char>(e));
        }
        return fmt::format("invalid escape: backslash followed by {} in string",
                           describe_byte(error_at_ + 1, end_));
      }
      case Fault::kFewerHex:
        return "invalid \\u escape: fewer than four hex digits";
      case Fault::kNotHex:
        return "invalid \\u escape: not four hex digits";
      case Fault::kLowSurrogate:
        return fmt::format("unpaired low surrogate escape \\u{:04X}", arg_);
      case Fault::kHighSurrogate:
        return fmt::format("high surrogate escape \\u{:04X} not followed by a low surrogate escape",
                           arg_);
      case Fault::kInArray:
        return fmt::format("unexpected {} in array, expected ',' or ']'", found);
      case Fault::kExpectedKey:
        return fmt::format("unexpected {} in object, expected a string key", found);
      case Fault::kExpectedColon:
        return fmt::format("unexpected {} after an object key, expected ':'", found);
      case Fault::kInObject:
        return fmt::format("unexpected {} in object, expected ',' or '}}'", found);
      case Fault::kDepth:
        return "nesting deeper than 128 arrays/objects";
    }
    return "invalid JSON";
  }

  // Only the four JSON whitespace bytes; anything else stops here and fails in whatever comes
  // next.
  void skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // A member or item: strings, the most common, without the call through `value`.
  [[gnu::always_inline]] Value element(int depth) {
    if (p_ != end_ && *p_ == '"') {
      const Str str = string();
      if constexpr (kBuild) return Value::make_string({off_ptr(str.off), str.len});
      return Value();
    }
    return value(depth);
  }

  // Values are returned in registers; a failure sets `failed_`.
  Value value(int depth) {
    // Dispatch on the first byte; each branch leaves p_ just past its value.
    if (p_ == end_) return fail_at(p_, Fault::kExpectedValue);
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        const Str str = string();
        if constexpr (kBuild) return Value::make_string({off_ptr(str.off), str.len});
        return Value();
      }
      case 't':
        return literal("true", Value::make_bool(true));
      case 'f':
        return literal("false", Value::make_bool(false));
      case 'n':
        return literal("null", Value());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        return fail_at(p_, Fault::kExpectedValue);
    }
  }

  // The whole word must be there: both tru at end of input and trux fail with kLiteral at the
  // first byte.
  Value literal(std::string_view word, Value v) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail_at(p_, Fault::kLiteral);
    }
    p_ += word.size();
    return v;
  }

  // Checks the JSON number grammar without converting; the text is kept verbatim.
  Value number() {
    const char* start = p_;
    const char* p = p_;
    // A minus must be followed by a digit: - alone and -a fail at the byte after it.
    if (*p == '-') {
      ++p;
      if (p == end_ || !is_digit(*p)) return fail_at(p, Fault::kMinusDigits);
    }
    // A leading 0 ends the integer part: 0 and 0.5 pass, 01 fails at the number's start.
    if (*p == '0') {
      ++p;
      if (p != end_ && is_digit(*p)) return fail_at(start, Fault::kLeadingZero);
    } else {
      while (p != end_ && is_digit(*p)) ++p;
    }
    // A point needs a digit after it, so 1. fails.
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !is_digit(*p)) {
        return fail_at(p, Fault::kFractionDigits);
      }
      while (p != end_ && is_digit(*p)) ++p;
    }
    // The exponent takes one optional sign and needs a digit: 1e and 1e+ fail.
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !is_digit(*p)) return fail_at(p, Fault::kExponentDigits);
      while (p != end_ && is_digit(*p)) ++p;
    }
    // p_ moves only once the whole grammar passed.
    p_ = p;
    if constexpr (kBuild) {
      const auto n = static_cast<std::size_t>(p - start);
      Buffer& strings = s_->strings();
      // 16 spare bytes so the block store below stays inside reserved room.
      char* dst = strings.reserve(n + 16);
#if defined(__SSE2__)
      // Most numbers are short: one 16-byte block, when that much can be read.
      if (n <= 16 && (padded_ || end_ - start >= 16)) {
        // The condition guarantees 16 readable bytes from start; only n of the stored bytes are
        // committed.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(start)));
      } else {
        std::memcpy(dst, start, n);
      }
#else
      std::memcpy(dst, start, n);
#endif
      const std::size_t off = strings.size();
      strings.commit(n);
      return Value::make_number({off_ptr(off), n});
    }
    return Value();
  }

  // Where decoded text lies in the scratch strings; both fields are 0 when validating or on
  // failure.
  struct Str {
    std::size_t off;  // in the scratch strings
    std::size_t len;
  };

  // At the opening quote. The common string, plain up to its closing quote, is handled here;
  // escapes, non-ASCII bytes and faults go to `string_rest`. A failure sets `failed_`.
  [[gnu::always_inline]] Str string() {
    // Skips the opening quote. out stays null when not building, and scan_plain then copies
    // nothing.
    const char* p = p_ + 1;
    char* out = nullptr;
    if constexpr (kBuild) {
      // Decoded text is never longer than its source; the copy runs up to 16 bytes ahead.
      out = s_->strings().reserve(static_cast<std::size_t>(end_ - p) + 32);
    }
    // Nothing is committed until end_string, so a failed string leaves the size of strings_
    // unchanged.
    char* const out_start = out;
    p = scan_plain<kBuild>(p, end_, padded_, out);
    if (p != end_ && *p == '"') [[likely]] {
      p_ = p + 1;
      return end_string(out_start, out);
    }
    return string_rest(p, out_start, out);
  }

  // Commits exactly the decoded bytes; the up to 16 bytes block stores wrote past them stay
  // uncommitted and are overwritten by the next text.
  Str end_string(char* out_start, char* out) noexcept {
    if constexpr (kBuild) {
      const std::size_t off = s_->strings().size();
      const auto len = static_cast<std::size_t>(out - out_start);
      s_->strings().commit(len);
      return {off, len};
    }
    return {0, 0};
  }

  // Alternates between one special byte and the fast scan until the closing quote or a fault;
  // every fault returns {0, 0} with failed_ set.
  [[gnu::noinline]] Str string_rest(const char* p, char* out_start, char* out) {
    // An unterminated string is reported at its opening quote, not at the end of input.
    const char* open = p_;
    for (;;) {
      if (p == end_) {
        error(open, Fault::kUnterminated);
        return {0, 0};
      }
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p_ = p + 1;
        return end_string(out_start, out);
      }
      if (c == '\\') {
        if (!escape(p, p, out)) return {0, 0};
      } else if (c < 0x20) {
        error(p, Fault::kControl);
        return {0, 0};
      } else {
        // Non-ASCII must form one whole well-formed UTF-8 sequence, copied byte for byte.
        const std::size_t n = utf8_sequence(p, end_);
        if (n == 0) {
          error(p, Fault::kUtf8);
          return {0, 0};
        }
        if constexpr (kBuild) {
          for (std::size_t i = 0; i < n; ++i) *out++ = p[i];
        }
        p += n;
      }
      p = scan_plain<kBuild>(p, end_, padded_, out);
    }
  }

  // At the backslash `q`; leaves `p` after the escape.
  bool escape(const char* q, const char*& p, char*& out) {
    // A backslash as the last byte counts as an unterminated string.
    if (end_ - q < 2) return error(q, Fault::kUnterminated);
    const char e = q[1];
    if (e == 'u') return unicode_escape(q, p, out);
    const char decoded = kEscapes.decoded[static_cast<unsigned char>(e)];
    // Bytes that are not escapes map to 0, so e.g. \x and \' fail here.
    if (decoded == 0) return error(q, Fault::kEscape);
    if constexpr (kBuild) *out++ = decoded;
    p = q + 2;
    return true;
  }

  bool unicode_escape(const char* q, const char*& p, char*& out) {
    // Needs the backslash, the u and four more characters before the end.
    if (end_ - q < 6) return error(q, Fault::kFewerHex);
    const long cp = hex4(q + 2);
    if (cp < 0) return error(q, Fault::kNotHex);
    std::uint32_t code = static_cast<std::uint32_t>(cp);
    const char* after = q + 6;
    // A low surrogate cannot start a pair.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return error(q, Fault::kLowSurrogate, code);
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      long low = -1;
      if (end_ - after >= 6 && after[0] == '\\' && after[1] == 'u') low = hex4(after + 2);
      if (low < 0xDC00 || low > 0xDFFF) {
        return error(q, Fault::kHighSurrogate, code);
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      after += 6;
    }
    if constexpr (kBuild) out = put_utf8(out, code);
    p = after;
    return true;
  }

  // Items are pushed onto the scratch stack as each finishes, so nested containers close and pop
  // their own elements first.
  Value array(int depth) {
    // Checked before the bracket is consumed, so the fault points at it.
    if (depth >= kMaxDepth) return fail_at(p_, Fault::kDepth);
    ++p_;
    std::size_t mark = 0;
    if constexpr (kBuild) mark = s_->item_mark();
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        const Value item = element(depth + 1);
        // Items pushed so far stay on the stack; the document is abandoned and the next start()
        // clears them.
        if (failed_) return Value();
        if constexpr (kBuild) s_->push_item(item);
        skip_ws();
        // After a comma the loop needs another element, so a trailing comma reaches value() at the
        // ] and fails with kExpectedValue.
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return fail_at(p_, Fault::kInArray);
      }
    }
    if constexpr (kBuild) return s_->close_array(mark);
    return Value();
  }

  // Gathers a 64-bit set of key fingerprints while reading, so close_object runs its duplicate
  // pass only after a real repeat was found.
  Value object(int depth) {
    if (depth >= kMaxDepth) return fail_at(p_, Fault::kDepth);
    ++p_;
    std::size_t mark = 0;
    if constexpr (kBuild) mark = s_->member_mark();
    std::uint64_t seen = 0;
    // Turns true at the first confirmed repeat, after which no more keys are checked.
    bool may_repeat = false;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') {
          return fail_at(p_, Fault::kExpectedKey);
        }
        // Kept to compare the key's source length with its decoded length.
        const char* key_open = p_;
        const auto [off, len] = string();
        if (failed_) return Value();
        if constexpr (kBuild) {
          // Every escape shrinks the text, so a key as long as its source is its source.
          const bool raw = len == static_cast<std::size_t>(p_ - key_open - 2);
          // Reads the key from the source when it had no escapes, otherwise from its decoded copy;
          // either way the bytes are the same.
          const std::string_view key(raw ? key_open + 1 : s_->strings().data() + off, len);
          const std::uint64_t bit = std::uint64_t{1} << key_bit(key);
          // Only a fingerprint collision needs a look at the keys so far.
          if ((seen & bit) != 0 && !may_repeat) {
            // The current key is not yet pushed, so has_key sees only earlier members of this
            // object.
            may_repeat = s_->has_key(mark, {s_->strings().data() + off, len});
          }
          seen |= bit;
        }
        skip_ws();
        if (p_ == end_ || *p_ != ':') {
          return fail_at(p_, Fault::kExpectedColon);
        }
        ++p_;
        skip_ws();
        const Value v = element(depth + 1);
        if (failed_) return Value();
        // The member is pushed only after its value is complete, since building the value pushes
        // and pops on the same stacks.
        if constexpr (kBuild) s_->push_member({off_ptr(off), len}, v);
        skip_ws();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return fail_at(p_, Fault::kInObject);
      }
    }
    // Without a confirmed repeat the members are copied as they came.
    if constexpr (kBuild) return s_->close_object(mark, may_repeat);
    return Value();
  }

  FilePosition start_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Scratch* s_;
  bool padded_;
  // Set by the first fault; later code only tests it.
  bool failed_ = false;
  Fault fault_ = Fault::kEmpty;
  std::uint32_t arg_ = 0;
  const char* error_at_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Writers.

void write_string(std::string_view s, std::string& out) {
  // Quote, backslash and control bytes below 0x20 are escaped; bytes at or above 0x80 pass through
  // unchanged, so valid UTF-8 stays valid.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Plain bytes are appended as one run when a special byte or the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

// One line without spaces, members in stored order.
void write_compact_to(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null");
      return;
    case Kind::kBool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::kNumber:
      // Numbers keep their parsed spelling, so 1.0 and 1e3 come back as written.
      out.append(v.number_text());
      return;
    case Kind::kString:
      write_string(v.as_string(), out);
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_to(item, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_compact_to(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

// Two spaces per level, one item or member per line, ": " after keys; empty containers stay as []
// or {}. indent is the column of the line the value starts on.
void write_pretty_to(const Value& v, std::string& out, std::size_t indent) {
  switch (v.kind()) {
    case Kind::kArray: {
      const auto items = v.items();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.append("[\n");
      for (std::size_t i = 0; i < items.size(); ++i) {
        out.append(indent + 2, ' ');
        write_pretty_to(items[i], out, indent + 2);
        out.append(i + 1 < items.size() ? ",\n" : "\n");
      }
      out.append(indent, ' ');
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      const auto members = v.members();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.append("{\n");
      for (std::size_t i = 0; i < members.size(); ++i) {
        out.append(indent + 2, ' ');
        write_string(members[i].key, out);
        out.append(": ");
        write_pretty_to(members[i].value, out, indent + 2);
        out.append(i + 1 < members.size() ? ",\n" : "\n");
      }
      out.append(indent, ' ');
      out.push_back('}');
      return;
    }
    default:
      write_compact_to(v, out);
  }
}

// Follows the Reader's path: text goes to strings_ and containers through the item and member
// stacks, giving offset-based Values that only finish makes usable.
Value build_from_node(const Node& n, Scratch& s) {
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
        // The key is copied before its value is built, so its text precedes the value's text in
        // strings_.
        const std::string_view k = s.copy_key(key);
        const Value v = build_from_node(value, s);
        s.push_member(k, v);
      }
      // Duplicates allowed, so a Node object with a repeated key keeps the first position with the
      // last value.
      return s.close_object(mark);
    }
  }
  return Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// Builds with the thread's scratch and, on success, copies the tree into a new record; on failure
// the Result holds the message.
Result<Record> parse_text(std::string_view text, bool padded, RecordArena* arena,
                          FilePosition start) {
  Scratch& s = scratch();
  s.start();
  Reader<true> reader(text, padded, &s, start);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return s.finish(root, arena);
}

}  // namespace

// Unpadded: scans stop 16 bytes short of the end and finish byte by byte, so nothing past text is
// read.
Result<Record> parse(std::string_view text, FilePosition start) {
  return parse_text(text, false, nullptr, start);
}

// The caller guarantees 16 readable bytes after text; scanners may load them but never keep them.
Result<Record> parse_padded(std::string_view text, FilePosition start) {
  return parse_text(text, true, nullptr, start);
}

Result<Record> parse_padded(std::string_view text, RecordArena& arena, FilePosition start) {
  return parse_text(text, true, &arena, start);
}

// Same grammar and messages as parse, but builds nothing and uses no scratch.
Result<void> validate(std::string_view text, FilePosition start) {
  Reader<false> reader(text, false, nullptr, start);
  Value root;
  if (!reader.document(root)) return fail(reader.message());
  return {};
}

// Gives a Node tree the same single-allocation form a parse produces, with repeated keys merged.
Record freeze(const Node& node) {
  Scratch& s = scratch();
  s.start();
  const Value root = build_from_node(node, s);
  return s.finish(root);
}

std::string write_compact(const Value& v) {
  std::string out;
  write_compact_to(v, out);
  return out;
}

void write_compact(const Value& v, std::string& out) { write_compact_to(v, out); }

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_to(v, out, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Node

Node Node::number_text(std::string text) {
  Node n;
  n.kind_ = Kind::kNumber;
  n.text_ = std::move(text);
  return n;
}

// 24 bytes hold the longest 64-bit value, 20 digits, with or without a sign.
Node Node::from_u64(std::uint64_t v) {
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

// Deep copy: every key, string and number text is copied into an owned std::string, so the Node
// does not depend on the Value's record.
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

// An existing key gets the new value in place, keeping its position; a new key is appended. Any
// non-object is first replaced by an empty object, losing its content.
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
  // Any non-array is first replaced by an empty array, losing its content.
  if (kind_ != Kind::kArray) *this = array();
  if (items_.capacity() == 0) items_.reserve(4);
  items_.push_back(std::move(value));
  return *this;
}

// Linear search returning the first member with this key, or nullptr.
const Node* Node::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) noexcept {
  for (auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace telmir::json
