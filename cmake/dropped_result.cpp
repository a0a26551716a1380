// Compiled at configure time: with TELMIR_KEEP_RESULT it must compile, without it (a Result
// dropped on the floor) it must not.
#include "platform/result.h"

telmir::Result<int> answer() { return 42; }

int main() {
#ifdef TELMIR_KEEP_RESULT
  return answer().value() == 42 ? 0 : 1;
#else
  answer();
  return 0;
#endif
}
