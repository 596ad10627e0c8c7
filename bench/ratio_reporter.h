// A console reporter that also remembers each benchmark's wall time per
// iteration, so a benchmark can print how two runs compare.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.iterations > 0) seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints ours / baseline, and whether it meets the goal.
    void print_ratio(const std::string& label, const std::string& ours, const std::string& baseline, double goal) const {
        auto a = seconds_.find(ours), b = seconds_.find(baseline);
        if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
        double ratio = a->second / b->second;
        std::printf("ratio %-40s %.2fx (goal <= %.2fx: %s)\n", label.c_str(), ratio, goal, ratio <= goal ? "met" : "missed");
    }

    // Wall time per iteration, whatever unit the benchmark reports in.
    std::optional<double> real_seconds(const std::string& name) const {
        auto found = seconds_.find(name);
        if (found == seconds_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

// Runs the registered benchmarks with the reporter; then call print_ratio.
inline RatioReporter run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return reporter;
}
