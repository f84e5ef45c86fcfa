// Benchmark helpers: every figure is printed as a "key: value" line; the
// comparison ratio (ours over the peer's, higher is better) comes last.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velkor::bench {

// Nanoseconds per iteration (real time) of a finished benchmark, by its full name.
double NsPerOp(const std::string& name);
// A counter of a finished benchmark, by its full name and the counter's name.
double Counter(const std::string& name, const std::string& counter);
void Report(const std::string& key, double value);
void Report(const std::string& key, const std::string& value);
// Runs after all benchmarks; prints derived figures and the ratio.
void SetSummary(std::function<void()> fn);
// The one-minute load average, printed beside figures taken on a shared host.
double HostLoad();
// The median of the samples (reordered in place); 0 for none.
double Median(std::vector<double>* samples);

}  // namespace velkor::bench
