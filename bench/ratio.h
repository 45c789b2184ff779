// SPDX-License-Identifier: ISC
// What every benchmark of the project shares: the runs are repeated in random
// order (so a noisy moment falls on the library and its baseline alike), the
// console table is printed as usual, and each benchmark's median time over
// the repetitions is kept, so that the program can end with ratios of the
// library against its baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

enum class Clock { cpu, real };

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpu_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
                real_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
            }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median time per iteration of the benchmark `name`; 0 if it did not run.
    double median(const std::string &name, Clock clock) const
    {
        const auto &times = clock == Clock::cpu ? cpu_ : real_;
        const auto found = times.find(name);
        if (found == times.end() || found->second.empty())
            return 0;
        std::vector<double> t = found->second;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }

    // time(name) / time(baseline); 0 when either did not run.
    double ratio(const std::string &name, const std::string &baseline, Clock clock) const
    {
        const double a = median(name, clock), b = median(baseline, clock);
        return a > 0 && b > 0 ? a / b : 0;
    }

private:
    std::map<std::string, std::vector<double>> cpu_, real_;
};

// Runs the registered benchmarks: five repetitions in random order unless the
// command line says otherwise (its flags win). false: a flag was not
// understood.
inline bool run(int argc, char **argv, RatioReporter &reporter)
{
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_repetitions=5"),
                             const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

// The ratio of op's time to baseline's, measured side by side in short
// blocks: `rounds` rounds, each timing one block of op and one of baseline
// with the same number of calls (one block about `block` long), the order
// alternating from round to round; the result is the median of the rounds'
// ratios. A noisy moment of a shared machine spoils a round or two, not the
// ratio, as it can the median times of separate runs.
template <typename Op, typename Baseline>
double paired_ratio(Op op, Baseline baseline, int rounds = 101,
                    std::chrono::duration<double> block = std::chrono::milliseconds(2))
{
    using Steady = std::chrono::steady_clock;
    const auto timed = [](auto &call, long calls) {
        const auto start = Steady::now();
        for (long i = 0; i < calls; ++i)
            call();
        return std::chrono::duration<double>(Steady::now() - start).count();
    };
    timed(op, 1);
    timed(baseline, 1);
    const long calls = std::max(1L, static_cast<long>(block.count() / std::max(timed(op, 1), 1e-9)));
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const bool op_first = round % 2 == 0;
        const double first = op_first ? timed(op, calls) : timed(baseline, calls);
        const double second = op_first ? timed(baseline, calls) : timed(op, calls);
        ratios.push_back(op_first ? first / second : second / first);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

// One line of the closing table. Lines start with "= " so that bench/run can
// gather the tables of all programs at the end.
inline void print_ratio(const std::string &label, double ratio, const std::string &goal = "")
{
    if (ratio <= 0)
        std::printf("= %-52s      -   (not run)\n", label.c_str());
    else
        std::printf("= %-52s %7.3f%s%s\n", label.c_str(), ratio, goal.empty() ? "" : "   ", goal.c_str());
}

}  // namespace bench
