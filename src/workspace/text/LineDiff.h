#pragma once

#include <string_view>
#include <vector>

namespace pontavo {

// A shortest edit script between two lists of lines (Myers' algorithm in linear space, with
// the common prefix and suffix taken off first). Lines compare byte for byte.
struct LineDiff {
    std::vector<char> removedAt;  // per old line: 1 when the script removes it
    std::vector<char> insertedAt; // per new line: 1 when the script inserts it
    long long removed = 0;
    long long added = 0;

    static LineDiff compute(const std::vector<std::string_view>& oldLines,
                            const std::vector<std::string_view>& newLines);
};

} // namespace pontavo
