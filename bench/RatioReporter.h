#pragma once
// A google-benchmark reporter for benchmarks named "<what>/<who>/<size>": it prints the usual
// table, then the speed of every other "<who>" relative to one peer's (the peer's time / its own;
// above 1 means faster than the peer).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string peer) : m_peer(std::move(peer)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nSpeed relative to %s (its time / the other's):\n", m_peer.c_str());
        for (const auto& [name, time] : m_times) {
            const auto first = name.find('/'), second = name.find('/', first + 1);
            if (name.compare(first + 1, second - first - 1, m_peer) == 0)
                continue;
            const auto peer = m_times.find(name.substr(0, first) + "/" + m_peer + name.substr(second));
            if (peer != m_times.end())
                std::printf("  %-60s %.2fx\n", name.c_str(), peer->second / time);
        }
    }

private:
    std::string m_peer;
    std::map<std::string, double> m_times;
};
