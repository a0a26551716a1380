#pragma once

// Inside the json module: how the reader takes a record's memory from a RecordArena and gives
// it back.

#include <cstddef>

#include "json/record_arena.h"

namespace telmir::json {

struct ArenaAccess {
  // `bytes` of memory (16-byte aligned) for one record, from the arena's current piece or, for a
  // record too large for a piece, from the heap.
  static std::byte* allocate(RecordArena& arena, std::size_t bytes);
  // Gives back memory from `allocate`; the piece is returned once nothing holds it.
  static void deallocate(void* p) noexcept;
  static void restart(RecordArena& arena) noexcept;

 private:
  struct Piece;
  static void drop(Piece* piece) noexcept;
};

}  // namespace telmir::json
