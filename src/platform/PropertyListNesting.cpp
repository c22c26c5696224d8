/*
 * Measures container nesting in a property list with loops instead of recursion, so its own call
 * stack does not grow with the input. Data beginning with "bplist" is walked as a graph of
 * numbered objects, starting at the top object named in the trailer; anything else is scanned tag
 * by tag with a running depth. Both paths give up as soon as the limit is passed.
 */
#include "platform/PropertyListNesting.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace pontavo {

namespace {

// Other tags leave the count alone: `<array><dict>` reaches depth 2, which passes with a limit of
// 2 and fails with 1.
bool xmlNestsWithin(QByteArrayView b, int maxDepth) {
    int depth = 0;
    const auto skipPast = [&](qsizetype from, QByteArrayView end) {
        const qsizetype at = b.indexOf(end, from);
        return at < 0 ? b.size() : at + end.size();
    };
    for (qsizetype i = b.indexOf('<'); i >= 0 && i < b.size(); i = b.indexOf('<', i)) {
        const QByteArrayView rest = b.sliced(i);
        // Comments and CDATA are skipped whole, because a `<dict>` written inside them is text and
        // must not count. Without an end marker the skip runs to the end of the input.
        if (rest.startsWith("<!--")) {
            i = skipPast(i + 4, "-->");
            continue;
        }
        if (rest.startsWith("<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
            continue;
        }
        const qsizetype close = b.indexOf('>', i);
        if (close < 0) break;
        const QByteArrayView tag = b.sliced(i + 1, close - i - 1);
        i = close + 1;
        const bool closing = tag.startsWith('/');
        const QByteArrayView name = closing ? tag.sliced(1) : tag;
        const bool container = name.startsWith("array") || name.startsWith("dict");
        // A self-closing `<array/>` has no closing tag to take the level back, so it must not add
        // one.
        if (!container || tag.endsWith('/')) continue;
        if (closing) {
            --depth;
        } else if (++depth > maxDepth) {
            return false;
        }
    }
    return true;
}

std::uint64_t bigEndian(const unsigned char* p, int size) {
    std::uint64_t v = 0;
    for (int k = 0; k < size; ++k) v = (v << 8) | p[k];
    return v;
}

bool binaryNestsWithin(QByteArrayView b, int maxDepth) {
    const auto* d = reinterpret_cast<const unsigned char*>(b.data());
    const auto n = static_cast<std::uint64_t>(b.size());
    constexpr std::uint64_t kHeader = 8, kTrailer = 32;
    if (n < kHeader + kTrailer) return false;
    const unsigned char* t = d + n - kTrailer;
    const int offsetSize = t[6];
    const int refSize = t[7];
    const std::uint64_t count = bigEndian(t + 8, 8);
    const std::uint64_t top = bigEndian(t + 16, 8);
    const std::uint64_t table = bigEndian(t + 24, 8);
    // The order matters: `table` is bounded before it is subtracted, so the unsigned result cannot
    // wrap. Dividing the room avoids an overflowing product: 100 bytes with 2-byte offsets hold at
    // most 50 objects.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || table < kHeader || table > n - kTrailer ||
        count == 0 || top >= count || count > (n - kTrailer - table) / std::uint64_t(offsetSize))
        return false;

    // An object's references to other objects; false when they do not lie within the file.
    const auto references = [&](std::uint64_t object, std::vector<std::uint64_t>& out) {
        out.clear();
        const std::uint64_t at = bigEndian(d + table + object * std::uint64_t(offsetSize), offsetSize);
        if (at < kHeader || at >= table) return false;
        const unsigned type = d[at] >> 4;
        std::uint64_t entries = d[at] & 0xF;
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return true;
        std::uint64_t p = at + 1;
        // A low nibble of 0xF means that the count follows as an integer object: marker 0x11 gives
        // 1 << 1, so the next two bytes hold it.
        if (entries == 0xF) {
            if (p >= table || (d[p] >> 4) != 0x1 || (d[p] & 0xF) > 3) return false;
            const int size = 1 << (d[p] & 0xF);
            if (p + 1 + std::uint64_t(size) > table) return false;
            entries = bigEndian(d + p + 1, size);
            p += 1 + std::uint64_t(size);
        }
        if (type == 0xD) entries *= 2;
        if (entries > (table - p) / std::uint64_t(refSize)) return false;
        for (std::uint64_t k = 0; k < entries; ++k) {
            const std::uint64_t ref = bigEndian(d + p + k * std::uint64_t(refSize), refSize);
            if (ref >= count) return false;
            out.push_back(ref);
        }
        return true;
    };

    // Depth-first without recursion; each object's depth is worked out once.
    constexpr int kUnknown = -1, kOpen = -2;
    // kOpen marks objects still on the stack, so meeting one again means a cycle; a finished
    // object holds its depth, and sharing it costs no second walk.
    std::vector<int> depth(count, kUnknown);
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> children;
        size_t next = 0;
        int deepest = 0;
    };
    std::vector<Frame> stack;
    const auto open = [&](std::uint64_t object) {
        Frame f{object, {}, 0, 0};
        if (!references(object, f.children)) return false;
        depth[object] = kOpen;
        stack.push_back(std::move(f));
        // The extra frame leaves room for a scalar below the deepest allowed container: with a
        // limit of 2, dict, array and string make three frames.
        return int(stack.size()) <= maxDepth + 1;
    };
    if (!open(top)) return false;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.children.size()) {
            const std::uint64_t child = f.children[f.next++];
            if (depth[child] == kOpen) return false; // a cycle
            if (depth[child] == kUnknown) {
                // `open` may reallocate the stack and leave `f` dangling, so the loop must start
                // over before using it again.
                if (!open(child)) return false;
                continue;
            }
            f.deepest = std::max(f.deepest, depth[child]);
            continue;
        }
        // An empty container has no children to reveal it, so its type nibble is read again.
        const bool container = !f.children.empty() || (d[bigEndian(d + table + f.object * std::uint64_t(offsetSize), offsetSize)] >> 4) >= 0xA;
        const int own = f.deepest + (container ? 1 : 0);
        // Catches what the stack size misses, such as a finished deep child reached again from a
        // lower level.
        if (own > maxDepth) return false;
        depth[f.object] = own;
        stack.pop_back();
        if (!stack.empty()) stack.back().deepest = std::max(stack.back().deepest, own);
    }
    return true;
}

} // namespace

bool propertyListNestsWithin(QByteArrayView bytes, int maxDepth) {
    if (bytes.startsWith("bplist")) return binaryNestsWithin(bytes, maxDepth);
    return xmlNestsWithin(bytes, maxDepth);
}

} // namespace pontavo
