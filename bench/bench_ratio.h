// Runs the registered benchmarks with their repetitions interleaved, keeps each one's fastest
// time per iteration and prints ratio lines between pairs, so that every ratio compares figures
// taken in one run on a machine whose speed drifts.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// A benchmark timed by hand in milliseconds, run the given iterations three times over.
#define CU_BENCH(fn, iterations)      \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseManualTime()               \
      ->Iterations(iterations)        \
      ->Repetitions(3)

namespace sarnol::bench {

class MinTimeReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the repetitions' times and shows only their summaries and their errors.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> summaries;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred) {  // errors are shown too
        summaries.push_back(run);
      } else if (!run.error_occurred && run.iterations > 0) {
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        const auto [it, added] = best_.try_emplace(run.run_name.function_name, seconds);
        if (!added) it->second = std::min(it->second, seconds);
      }
    }
    if (!summaries.empty()) ConsoleReporter::ReportRuns(summaries);
  }

  // The fastest time of one iteration of the named benchmark; 0 when it did not run.
  double Seconds(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

// Runs every benchmark (command-line flags still apply) with random interleaving switched on.
inline void RunInterleaved(int argc, char** argv, MinTimeReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

namespace detail {
// The two times, or false (after printing "not measured") when either is missing.
inline bool BothMeasured(const MinTimeReporter& reporter, const char* label, const char* baseline,
                         const char* subject, double& base, double& mine) {
  base = reporter.Seconds(baseline);
  mine = reporter.Seconds(subject);
  if (base > 0 && mine > 0) return true;
  std::printf("ratio %s: not measured\n", label);
  return false;
}
}  // namespace detail

// Prints "ratio <label>: R (goal G)" where R is the subject's throughput over the baseline's,
// i.e. the baseline's time over the subject's.
inline void PrintRatio(const MinTimeReporter& reporter, const char* label, const char* baseline,
                       const char* subject, double goal) {
  double base, mine;
  if (!detail::BothMeasured(reporter, label, baseline, subject, base, mine)) return;
  std::printf("ratio %s: %.2f (goal %.2f) %s\n", label, base / mine, goal,
              base / mine >= goal ? "met" : "NOT met");
}

// Prints "ratio <label>: R (goal at most G)" where R is the subject's time over the baseline's.
inline void PrintTimeRatio(const MinTimeReporter& reporter, const char* label, const char* baseline,
                           const char* subject, double goal) {
  double base, mine;
  if (!detail::BothMeasured(reporter, label, baseline, subject, base, mine)) return;
  std::printf("ratio %s: %.2f (%.3f s against %.3f s; goal at most %.2f) %s\n", label, mine / base,
              mine, base, goal, mine / base <= goal ? "met" : "NOT met");
}

}  // namespace sarnol::bench
