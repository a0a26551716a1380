#pragma once

// The JSON value of the whole program, in one include: the read value and its Document
// (document.h), the builder `Node` and `freeze` (node.h), the reader (reader.h), the writers
// (writer.h) and the arena records are kept in (record_arena.h).

#include "json/document.h"
#include "json/node.h"
#include "json/reader.h"
#include "json/record_arena.h"
#include "json/writer.h"
