// The libFuzzer entry of one target; DRAV_FUZZ_HARNESS names its harness.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The console lines of LINK would drown libFuzzer's report (on stderr).
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A broken invariant is a crash for libFuzzer: it keeps the input.
  if (DRAV_FUZZ_HARNESS(data, size) != 0) abort();
  return 0;
}
