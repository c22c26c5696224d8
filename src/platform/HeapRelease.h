#pragma once

namespace pontavo {

// The C library's allocator keeps what a program freed for its next requests, per arena, and
// a thread of its own gets an arena of its own: after a large burst of work on several threads
// most of the peak stays resident although nothing uses it.

// Few arenas for the whole process; call before the first thread starts.
void limitHeapArenas();

// Hands the free memory of every arena back to the system. Takes a few milliseconds over a
// large heap: for after a large piece of work, not for every small one.
void releaseFreedHeap();

} // namespace pontavo
