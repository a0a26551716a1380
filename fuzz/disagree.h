#pragma once

// How a target reports that two readings of the same input disagree: a message, then abort,
// which libFuzzer records as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void disagree(const char* what) {
  std::fprintf(stderr, "disagreement: %s\n", what);
  std::abort();
}
