#pragma once

// The plain writers: compact and indented text of a Value. (The canonical form, whose rules
// decide hashes and signatures, is the canonical module's.)

#include <string>

#include "json/document.h"

namespace telmir::json {

// Compact: members in stored order, no white space, numbers as their text, strings escaped as in
// the canonical form.
std::string write_compact(const Value& v);
// The same, appended to `out`.
void write_compact(const Value& v, std::string& out);
// Two-space indentation, members in stored order, "{}"/"[]" for empty containers, no trailing
// newline:
//   {
//     "a": 1,
//     "b": [
//       1
//     ]
//   }
std::string write_pretty(const Value& v);

}  // namespace telmir::json
