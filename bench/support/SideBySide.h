#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// Two figures taken in the same iteration, so that a busy machine slows both alike: a
// benchmark times its own work next to an anchor (a raw read, a cold pass, a bare SQL loop)
// and reports the ratio of their medians.
class SideBySide {
public:
    // Runs `work` and keeps its wall time under `anchor` (true) or the benchmark's own figure.
    template <class F>
    void time(bool anchor, F&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        (anchor ? m_anchor : m_own).push_back(elapsed.count());
    }

    // Median anchor time over median own time: above 1 the work is faster than its anchor.
    double anchorOverOwn() const { return median(m_anchor) / median(m_own); }
    double ownOverAnchor() const { return median(m_own) / median(m_anchor); }

private:
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        return *mid;
    }

    std::vector<double> m_anchor;
    std::vector<double> m_own;
};
