// The DNS benchmarks' peers live in a namespace of the benchmark's own: a
// dnsmasq backend answering every name under "bench.test." and dnsperf
// reading a query file. Needs root.
#pragma once

#include <string>
#include <vector>

namespace velkor::bench {

// Runs a shell command with its output dropped; true when it exited 0.
bool Sh(const std::string& cmd);
// Runs a shell command and returns what it printed.
std::string Output(const std::string& cmd);
// The "Queries per second:" figure of dnsperf's output, 0 when missing.
double DnsperfQueriesPerSecond(const std::string& out);
// False, with the dnsperf figures reported as skipped, when not root.
bool CanRunDnsperf();

// The names the benchmarks ask for: "n<i>.bench.test.".
std::string BenchName(int i);
std::vector<std::string> BenchNames(int count);

class DnsNamespace {
 public:
  // Makes the namespace (loopback up) and its folder under /tmp, with the
  // query file "queries" asking type A of each name.
  DnsNamespace(const std::string& prefix, const std::vector<std::string>& names);
  // Leaves the namespace, stops every daemon started here and removes what
  // was made.
  ~DnsNamespace();
  DnsNamespace(const DnsNamespace&) = delete;
  DnsNamespace& operator=(const DnsNamespace&) = delete;

  const std::string& Name() const { return ns_; }
  const std::string& Dir() const { return dir_; }
  // The prefix that runs a command inside the namespace.
  std::string In() const { return "ip netns exec " + ns_ + " "; }

  // The backend on 127.0.0.1:5301: 192.0.2.1 for every name, with this TTL.
  bool StartBackend(int ttl);
  // Runs a daemon inside; it writes its pid to Dir()/pidfile, stopped at the end.
  bool StartDaemon(const std::string& cmd, const std::string& pidfile);
  // Moves the calling thread into the namespace until destruction.
  bool Enter();

 private:
  std::string ns_, dir_;
  std::vector<std::string> pidfiles_;
  int home_ = -1;
};

}  // namespace velkor::bench
