// Figures of the benchmarks that time whole runs of a namespace lab: no
// benchmark library, a printed line per figure.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor::bench {

// The p-th fraction (0..1) of the samples, rounded up to a sample; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.999999);
  return v[std::min(i, v.size() - 1)];
}

// The three load averages and the core count, for beside the figures.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f on %u cores", a, b, c, std::thread::hardware_concurrency());
  return buf;
}

}  // namespace velkor::bench
