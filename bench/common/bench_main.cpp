/*
 * Runs the registered benchmarks and keeps their figures for a closing summary. The reporter
 * prints each run and stores it in Results under its full name; main then calls the summary, whose
 * lookups go through Find. The summary therefore has to run after the benchmarks, or it would read
 * zeros.
 */
#include <fstream>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/bench.h"

namespace velkor::bench {
namespace {

struct Figures {
  double ns_per_op = 0;
  std::map<std::string, double> counters;
};
std::map<std::string, Figures>& Results() {
  static std::map<std::string, Figures> r;
  return r;
}
// A function-local static is built on first use, so SetSummary can be called from another file's
// static initialiser whatever the order of initialisation.
std::function<void()>& Summary() {
  static std::function<void()> fn;
  return fn;
}

class KeyValueReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // A failed run is printed but not stored, so looking it up later gives 0.
      if (run.error_occurred) {
        std::printf("%s_error: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        continue;
      }
      std::string name = run.benchmark_name();
      Figures& f = Results()[name];
      f.ns_per_op = run.GetAdjustedRealTime();  // time unit is ns unless a benchmark asks otherwise
      if (run.time_unit != benchmark::kNanosecond) {
        // Brings the time back to nanoseconds: 2.5 in microseconds becomes 2500.
        double mult = run.time_unit == benchmark::kMicrosecond ? 1e3
                      : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                 : 1e9;
        f.ns_per_op *= mult;
      }
      std::printf("%s_ns_per_op: %.2f\n", name.c_str(), f.ns_per_op);
      // Also reachable by the plain function name when the run adds suffixes.
      if (run.run_name.function_name != name && !Results().count(run.run_name.function_name)) {
        aliases_[run.run_name.function_name] = name;
      }
      for (const auto& [key, counter] : run.counters) {
        f.counters[key] = counter.value;
        std::printf("%s_%s: %.4g\n", name.c_str(), key.c_str(), counter.value);
      }
    }
    std::fflush(stdout);
  }
  static std::map<std::string, std::string> aliases_;
};
std::map<std::string, std::string> KeyValueReporter::aliases_;

// Tries the exact name, then the alias. An unknown name gets a new zeroed entry, so a misspelt
// name shows up as a figure of 0 and not as an error.
Figures& Find(const std::string& name) {
  auto it = Results().find(name);
  if (it != Results().end()) return it->second;
  auto alias = KeyValueReporter::aliases_.find(name);
  if (alias != KeyValueReporter::aliases_.end()) return Results()[alias->second];
  return Results()[name];
}

}  // namespace

double NsPerOp(const std::string& name) { return Find(name).ns_per_op; }
double Counter(const std::string& name, const std::string& counter) {
  return Find(name).counters[counter];
}
void Report(const std::string& key, double value) { std::printf("%s: %.4g\n", key.c_str(), value); }
void Report(const std::string& key, const std::string& value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
}
// Holds a single summary; a second call replaces the first.
void SetSummary(std::function<void()> fn) { Summary() = std::move(fn); }
double HostLoad() {
  std::ifstream in("/proc/loadavg");
  // Stays 0 if the file can't be opened.
  double load = 0;
  in >> load;
  return load;
}
double Median(std::vector<double>* samples) {
  if (samples->empty()) return 0;
  auto mid = samples->begin() + static_cast<std::ptrdiff_t>(samples->size() / 2);
  // Only a partial sort: it puts the right value at mid. With an even count that is the upper of
  // the two middle ones, so 1, 2, 3, 4 gives 3.
  std::nth_element(samples->begin(), mid, samples->end());
  return *mid;
}

}  // namespace velkor::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velkor::bench::KeyValueReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Calling an empty std::function would throw, so a program without a summary skips this.
  if (velkor::bench::Summary()) velkor::bench::Summary()();
  benchmark::Shutdown();
  return 0;
}
