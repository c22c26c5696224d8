#include "platform/HeapRelease.h"

#include <malloc.h>

namespace pontavo {

void limitHeapArenas() {
    // Two: the main thread's and one the background threads share.
    mallopt(M_ARENA_MAX, 2);
}

void releaseFreedHeap() { malloc_trim(0); }

} // namespace pontavo
