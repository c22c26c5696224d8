/*
 * Computes which old lines are removed and which new lines are inserted to turn one list into the
 * other. `compute` first gives each distinct line a number, then `Myers` trims equal ends, splits
 * the rest at a middle point and recurses, setting flags in the shared result. The totals are
 * summed from those flags at the end.
 */
#include "workspace/text/LineDiff.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace pontavo {

namespace {

// Works on line numbers (equal lines share a number) so every comparison is one integer test.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, LineDiff& out) : m_a(a), m_b(b), m_out(out) {}

    // Ranges are half-open: a0 and b0 are included, a1 and b1 are not. Lines trimmed here keep
    // their zero flags, which means unchanged.
    void run(int a0, int a1, int b0, int b1) {
        while (a0 < a1 && b0 < b1 && m_a[a0] == m_b[b0]) {
            ++a0;
            ++b0;
        }
        while (a0 < a1 && b0 < b1 && m_a[a1 - 1] == m_b[b1 - 1]) {
            --a1;
            --b1;
        }
        // With one side used up, whatever is left on the other is purely removed or purely
        // inserted; with both used up, nothing is marked.
        if (a0 == a1 || b0 == b1) {
            markAll(a0, a1, b0, b1);
            return;
        }
        const auto [x, y] = middleSnake(a0, a1, b0, b1);
        // A split at a corner would hand the same range to the recursion again and never end. Old
        // "a b c" against new "a x c" trims to "b" against "x"; the searches do not meet, so "b"
        // is removed and "x" inserted.
        if (x < 0 || (x == a0 && y == b0) || (x == a1 && y == b1)) {
            // Nothing in common (or no split found): everything goes.
            markAll(a0, a1, b0, b1);
            return;
        }
        run(a0, x, b0, y);
        run(x, a1, y, b1);
    }

private:
    void markAll(int a0, int a1, int b0, int b1) {
        for (int i = a0; i < a1; ++i) m_out.removedAt[i] = 1;
        for (int j = b0; j < b1; ++j) m_out.insertedAt[j] = 1;
    }

    // The point where a forward and a backward search meet on a shortest path; both halves
    // then need about half the edits. The two vectors are the only memory: O(n + m).
    std::pair<int, int> middleSnake(int a0, int a1, int b0, int b1) {
        const int n = a1 - a0;
        const int m = b1 - b0;
        const int maxD = (n + m + 1) / 2;
        const int off = maxD;
        // Diagonal k sits at index off + k. As d stays below maxD, reading the neighbours k - 1
        // and k + 1 touches indexes 0 to 2 * maxD, which fits.
        const int len = 2 * maxD + 2;
        m_v1.assign(len, -1);
        m_v2.assign(len, -1);
        // Seeds the neighbour that the first round reads, so both searches start at x = 0 on
        // diagonal 0.
        m_v1[off + 1] = 0;
        m_v2[off + 1] = 0;
        const int delta = n - m;
        // The number of edits is odd exactly when n - m is odd. An odd path is completed by a
        // forward step, an even one by a backward step, so only one of the loops has to test for
        // the meeting.
        const bool front = (delta & 1) != 0;
        int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        const int* a = m_a.data() + a0;
        const int* b = m_b.data() + b0;
        for (int d = 0; d < maxD; ++d) {
            for (int k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
                const int k1o = off + k1;
                // Takes the neighbour that got further: from k + 1 x stays and a new line is
                // inserted, from k - 1 x grows by one and an old line is removed.
                int x1 = (k1 == -d || (k1 != d && m_v1[k1o - 1] < m_v1[k1o + 1])) ? m_v1[k1o + 1] : m_v1[k1o - 1] + 1;
                int y1 = x1 - k1;
                while (x1 < n && y1 < m && a[x1] == b[y1]) {
                    ++x1;
                    ++y1;
                }
                m_v1[k1o] = x1;
                // This diagonal has left the grid, so later rounds start or stop short of it.
                if (x1 > n) {
                    k1end += 2;
                } else if (y1 > m) {
                    k1start += 2;
                } else if (front) {
                    // The backward search counts from the ends, so its diagonal delta - k1 is the
                    // same line as k1, and n - m_v2[k2o] is its position from the front. With n =
                    // 5 and m = 4, k1 = 1 pairs with backward diagonal 0.
                    const int k2o = off + delta - k1;
                    if (k2o >= 0 && k2o < len && m_v2[k2o] != -1 && x1 >= n - m_v2[k2o]) return {a0 + x1, b0 + y1};
                }
            }
            for (int k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
                const int k2o = off + k2;
                // The same step as in the forward search, with x2 and y2 counting lines taken from
                // the ends.
                int x2 = (k2 == -d || (k2 != d && m_v2[k2o - 1] < m_v2[k2o + 1])) ? m_v2[k2o + 1] : m_v2[k2o - 1] + 1;
                int y2 = x2 - k2;
                while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
                    ++x2;
                    ++y2;
                }
                m_v2[k2o] = x2;
                if (x2 > n) {
                    k2end += 2;
                } else if (y2 > m) {
                    k2start += 2;
                } else if (!front) {
                    const int k1o = off + delta - k2;
                    if (k1o >= 0 && k1o < len && m_v1[k1o] != -1) {
                        const int x1 = m_v1[k1o];
                        const int y1 = off + x1 - k1o;
                        if (x1 >= n - x2) return {a0 + x1, b0 + y1};
                    }
                }
            }
        }
        return {-1, -1};
    }

    const std::vector<int>& m_a;
    const std::vector<int>& m_b;
    LineDiff& m_out;
    std::vector<int> m_v1, m_v2;
};

} // namespace

LineDiff LineDiff::compute(const std::vector<std::string_view>& oldLines, const std::vector<std::string_view>& newLines) {
    LineDiff out;
    out.removedAt.assign(oldLines.size(), 0);
    out.insertedAt.assign(newLines.size(), 0);

    std::vector<int> a, b;
    a.reserve(oldLines.size());
    b.reserve(newLines.size());
    if (oldLines.size() + newLines.size() <= 32) {
        // A few lines (the usual edit): a list beats hashing.
        std::vector<std::string_view> seen;
        auto number = [&](std::string_view line) {
            const auto it = std::find(seen.begin(), seen.end(), line);
            if (it != seen.end()) return static_cast<int>(it - seen.begin());
            seen.push_back(line);
            return static_cast<int>(seen.size()) - 1;
        };
        // Both lists must use one numbering, or equal numbers would not mean equal lines.
        for (auto line : oldLines) a.push_back(number(line));
        for (auto line : newLines) b.push_back(number(line));
    } else {
        std::unordered_map<std::string_view, int> numbers;
        numbers.reserve(oldLines.size() + newLines.size());
        // A known line keeps its number; a new one gets the count of lines seen so far, starting
        // at 0.
        auto number = [&](std::string_view line) { return numbers.try_emplace(line, static_cast<int>(numbers.size())).first->second; };
        for (auto line : oldLines) a.push_back(number(line));
        for (auto line : newLines) b.push_back(number(line));
    }

    Myers(a, b, out).run(0, static_cast<int>(a.size()), 0, static_cast<int>(b.size()));
    for (char r : out.removedAt) out.removed += r;
    for (char i : out.insertedAt) out.added += i;
    return out;
}

} // namespace pontavo
