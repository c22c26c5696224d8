#include "platform/HeapRelease.h"

#include <malloc.h>

namespace pontavo {

void limitHeapArenas() {
    // Four: the main thread's and three the background threads share. With fewer, the reading
    // threads and the database's thread wait for one another's lock through a first pass.
    mallopt(M_ARENA_MAX, 4);
}

void releaseFreedHeap() { malloc_trim(0); }

} // namespace pontavo
