#include <malloc.h>  // mallopt

#include "driver/run.h"

int main(int argc, char** argv) {
  // The buffers of a base (its read and write windows, a megabyte each) are
  // taken and given back once per base. Above the default threshold the
  // allocator maps each afresh and every page of it faults in again: over a
  // system of 2,000 bases that was a tenth of a pack's time. Kept in the
  // heap, they are reused as they are.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  return RunDrav(argc, argv);
}
