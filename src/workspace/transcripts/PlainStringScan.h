#pragma once

namespace pontavo {

// The first byte at or after `p` (before `end`) that is a quote, a backslash, or not printable
// ASCII; `end` when there is none. The bytes of a long JSON string that needs no unescaping
// are skipped this way. Vector instructions where the processor has them (SSE2, AVX2 on
// x86-64), a byte loop elsewhere; every form gives the same answer.
const char* plainStringEnd(const char* p, const char* end);

} // namespace pontavo
