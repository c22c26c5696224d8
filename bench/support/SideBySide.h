#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

// Two figures taken in the same iteration, so that a busy machine slows both alike: a
// benchmark times its own work next to an anchor (a raw read, a cold pass, a bare SQL loop)
// and reports the ratio of their medians. Wall time is the figure; the CPU time of every thread
// of the process is kept as well, for work that waits on a disk other programs keep busy.
class SideBySide {
public:
    // Runs `work` and keeps its times under `anchor` (true) or the benchmark's own figure.
    template <class F>
    void time(bool anchor, F&& work) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        Series& series = anchor ? m_anchor : m_own;
        series.wall.push_back(elapsed.count());
        series.cpu.push_back(cpuSeconds() - cpuStart);
    }

    // Median anchor time over median own time: above 1 the work is faster than its anchor.
    double anchorOverOwn() const { return median(m_anchor.wall) / median(m_own.wall); }
    double ownOverAnchor() const { return median(m_own.wall) / median(m_anchor.wall); }
    double anchorOverOwnCpu() const { return median(m_anchor.cpu) / median(m_own.cpu); }

private:
    struct Series {
        std::vector<double> wall;
        std::vector<double> cpu;
    };

    static double cpuSeconds() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        return *mid;
    }

    Series m_anchor;
    Series m_own;
};
