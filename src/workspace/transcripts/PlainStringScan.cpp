/*
 * Finds where a run of plain string bytes stops, testing many bytes per step where the processor
 * allows. The entry point at the end picks a scanner, and each wider scanner hands the tail it
 * cannot fill a block with to the next narrower one, down to the byte loop. All of them must stop
 * on the same set of bytes, so a change to that set has to be made in each.
 */
#include "workspace/transcripts/PlainStringScan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pontavo {

namespace {

const char* plainStringEndBytes(const char* p, const char* end) {
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return p;
    }
    return end;
}

#if defined(__x86_64__)

const char* plainStringEndSse2(const char* p, const char* end) {
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i above = _mm_set1_epi8(0x7E);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Comparing the remaining length keeps each 16-byte load inside the range; at most 15 bytes
    // are left for the byte loop.
    for (; end - p >= 16; p += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compares: bytes from 0x80 up are negative and so below 0x20.
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(c, below), _mm_cmpgt_epi8(c, above)),
                                         _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)));
        // The lowest set bit is the earliest bad byte; the zero test matters because
        // __builtin_ctz(0) is undefined.
        if (const int mask = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return plainStringEndBytes(p, end);
}

// The attribute enables AVX2 for this function alone, so it may run only after the processor check
// in plainStringEnd.
__attribute__((target("avx2"))) const char* plainStringEndAvx2(const char* p, const char* end) {
    const __m256i below = _mm256_set1_epi8(0x1F);
    const __m256i above = _mm256_set1_epi8(0x7F);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; end - p >= 64; p += 64) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        // Good bytes are above 0x1F and below 0x7F (signed: 0x80 and up are negative).
        const __m256i good0 = _mm256_and_si256(_mm256_cmpgt_epi8(c0, below), _mm256_cmpgt_epi8(above, c0));
        const __m256i good1 = _mm256_and_si256(_mm256_cmpgt_epi8(c1, below), _mm256_cmpgt_epi8(above, c1));
        const __m256i special0 = _mm256_or_si256(_mm256_cmpeq_epi8(c0, quote), _mm256_cmpeq_epi8(c0, backslash));
        const __m256i special1 = _mm256_or_si256(_mm256_cmpeq_epi8(c1, quote), _mm256_cmpeq_epi8(c1, backslash));
        const __m256i ok0 = _mm256_andnot_si256(special0, good0);
        const __m256i ok1 = _mm256_andnot_si256(special1, good1);
        // Inverted, a set bit marks a stopping byte: 32 good bytes give 0, a quote at index 5 sets
        // bit 5.
        const auto m0 = ~static_cast<unsigned>(_mm256_movemask_epi8(ok0));
        const auto m1 = ~static_cast<unsigned>(_mm256_movemask_epi8(ok1));
        if (m0 | m1) {
            // The lower half goes first, since its bytes come earlier.
            if (m0) return p + __builtin_ctz(m0);
            return p + 32 + __builtin_ctz(m1);
        }
    }
    return plainStringEndSse2(p, end);
}

#endif

} // namespace

const char* plainStringEnd(const char* p, const char* end) {
#if defined(__x86_64__)
    // Being static, the processor is queried on the first call only.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? plainStringEndAvx2(p, end) : plainStringEndSse2(p, end);
#else
    return plainStringEndBytes(p, end);
#endif
}

} // namespace pontavo
