// The line difference: a shortest edit script, checked against a plain dynamic-programming
// longest common subsequence on many small random inputs.
#include "workspace/text/LineDiff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace pontavo;

namespace {

// The reference result, slow but simple: t[i][j] is the longest common subsequence of the first i
// lines of a and the first j of b. Row and column 0 stand for an empty side and stay 0. For {a, b}
// against {b, a} the last cell is 1. Time and memory grow with the product of both lengths, so it
// suits short lists only.
size_t lcsLength(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

// The lines a script keeps must be the same on both sides, in order.
void expectValidAndShortest(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, const std::string& label) {
    const LineDiff d = LineDiff::compute(a, b);
    // The loops below index the flags by line number, so a wrong size has to end the check here.
    ASSERT_EQ(d.removedAt.size(), a.size());
    ASSERT_EQ(d.insertedAt.size(), b.size());
    std::vector<std::string_view> keptA, keptB;
    for (size_t i = 0; i < a.size(); ++i)
        if (!d.removedAt[i]) keptA.push_back(a[i]);
    for (size_t j = 0; j < b.size(); ++j)
        if (!d.insertedAt[j]) keptB.push_back(b[j]);
    EXPECT_EQ(keptA, keptB) << label;
    const size_t lcs = lcsLength(a, b);
    // A script that keeps as many lines as possible removes and adds exactly the rest. With {a, b}
    // and {b, a} one line is kept, so one is removed and one added.
    EXPECT_EQ(static_cast<size_t>(d.removed), a.size() - lcs) << label;
    EXPECT_EQ(static_cast<size_t>(d.added), b.size() - lcs) << label;
}

} // namespace

TEST(LineDiffTest, ScriptsAreValidAndShortest) {
    // Must outlive the string views that point into it. The last two entries bring in empty lines
    // and a line that differs from "a" by its carriage return alone.
    static const std::string alphabet[] = {"a", "b", "c", "d", "", "a\r"};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        const int n = static_cast<int>(rng() % 25), m = static_cast<int>(rng() % 25);
        // Between 2 and 6 different lines; few letters mean many repeats and so many equally short
        // scripts.
        const int letters = 2 + static_cast<int>(rng() % 5);
        std::vector<std::string_view> a, b;
        for (int i = 0; i < n; ++i) a.push_back(alphabet[rng() % letters]);
        // Often a variation of the first list, so long common runs occur too.
        if (rng() % 2) {
            for (auto line : a)
                if (rng() % 4) b.push_back(line);
            // The + 1 allows insertion at the end and avoids a remainder by zero when b is still
            // empty.
            for (int k = 0; k < m / 4; ++k) b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), alphabet[rng() % letters]);
        } else {
            for (int j = 0; j < m; ++j) b.push_back(alphabet[rng() % letters]);
        }
        expectValidAndShortest(a, b, "round " + std::to_string(round));
        // ASSERT in the helper leaves only the helper, so the loop has to stop itself after the
        // first failed round.
        if (HasFailure()) return;
    }
}

TEST(LineDiffTest, EdgeShapes) {
    using V = std::vector<std::string_view>;
    expectValidAndShortest({}, {}, "both empty");
    expectValidAndShortest({}, V{"a", "b"}, "only insertions");
    expectValidAndShortest(V{"a", "b"}, {}, "only removals");
    expectValidAndShortest(V{"a", "b", "c"}, V{"a", "b", "c"}, "equal");
    expectValidAndShortest(V{"a", "b", "c"}, V{"x", "y", "z"}, "nothing in common");
    expectValidAndShortest(V{"a", "b"}, V{"b", "a"}, "swapped");
}

TEST(LineDiffTest, LargeInputsWithFewChanges) {
    // Prefix and suffix trimming and the linear-space search keep this small and quick.
    std::vector<std::string> storage;
    for (int i = 0; i < 200000; ++i) storage.push_back("line " + std::to_string(i));
    // The views point into storage, so it must be complete before they are taken and unchanged
    // afterwards.
    std::vector<std::string_view> a(storage.begin(), storage.end());
    std::vector<std::string_view> b = a;
    b[1000] = "changed";
    b.erase(b.begin() + 150000);
    b.insert(b.begin() + 100000, "new");
    const LineDiff d = LineDiff::compute(a, b);
    EXPECT_EQ(d.removed, 2);
    EXPECT_EQ(d.added, 2);
    EXPECT_TRUE(d.removedAt[1000]);
    EXPECT_TRUE(d.removedAt[150000]);
    EXPECT_TRUE(d.insertedAt[1000]);
    EXPECT_TRUE(d.insertedAt[100000]);
}
