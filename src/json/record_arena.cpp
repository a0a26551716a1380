// RecordArena: records placed one after another in large pieces, each piece returned once the
// arena has moved past it and its last record is gone.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "json/arena_access.h"
#include "platform/memory.h"

namespace telmir::json {

// A piece of a RecordArena starts with this header. `holders` counts the arena (while the piece
// is its current one) and every record placed in the piece.
struct ArenaAccess::Piece {
  std::atomic<std::size_t> holders;
  std::size_t used;
};

namespace {

// Every allocation starts with a prefix naming its piece (nullptr: taken from the heap).
constexpr std::size_t kPrefix = 16;
constexpr std::size_t kHeader =
    (sizeof(std::atomic<std::size_t>) + sizeof(std::size_t) + 15) & ~std::size_t{15};
// Larger records go to the heap, so a piece holds many records and wastes little at its end.
constexpr std::size_t kLargest = platform::kLargePieceBytes / 16;

}  // namespace

std::byte* ArenaAccess::allocate(RecordArena& arena, std::size_t bytes) {
  const std::size_t need = kPrefix + ((bytes + 15) & ~std::size_t{15});
  Piece* piece = static_cast<Piece*>(arena.piece_);
  if (need <= kLargest && (piece == nullptr || piece->used + need > platform::kLargePieceBytes)) {
    drop(piece);
    piece = nullptr;
    if (void* fresh = platform::take_large_piece()) {
      piece = ::new (fresh) Piece{{1}, kHeader};
    }
    arena.piece_ = piece;
  }
  std::byte* base = nullptr;
  if (need <= kLargest && piece != nullptr) {
    base = reinterpret_cast<std::byte*>(piece) + piece->used;
    piece->used += need;
    piece->holders.fetch_add(1, std::memory_order_relaxed);
  } else {
    base = static_cast<std::byte*>(::operator new(need));
    piece = nullptr;
  }
  // The prefix holds the piece's address itself.
  std::memcpy(base, &piece, sizeof piece);  // NOLINT(bugprone-sizeof-expression)
  return base + kPrefix;
}

void ArenaAccess::deallocate(void* p) noexcept {
  std::byte* base = static_cast<std::byte*>(p) - kPrefix;
  Piece* piece = nullptr;
  std::memcpy(&piece, base, sizeof piece);  // NOLINT(bugprone-sizeof-expression)
  if (piece == nullptr) {
    ::operator delete(base);
  } else {
    drop(piece);
  }
}

void ArenaAccess::drop(Piece* piece) noexcept {
  if (piece == nullptr) return;
  if (piece->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    piece->~Piece();
    platform::give_back_large_piece(piece);
  }
}

void ArenaAccess::restart(RecordArena& arena) noexcept {
  drop(static_cast<Piece*>(arena.piece_));
  arena.piece_ = nullptr;
}

RecordArena::~RecordArena() { ArenaAccess::restart(*this); }

void RecordArena::restart() noexcept { ArenaAccess::restart(*this); }

}  // namespace telmir::json
