/*
 * Sets up a network namespace and a scratch folder through shell commands, starts daemons inside,
 * and takes it all down again. StartDaemon records pid files and Enter keeps a descriptor of the
 * starting namespace; the destructor uses both to undo the work. Enter and destruction belong on
 * the same thread, because setns moves only its caller.
 */
#include "common/dns_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/bench.h"

namespace velkor::bench {

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool CanRunDnsperf() {
  if (geteuid() == 0) return true;
  Report("dnsperf", "skipped (needs root)");
  Report("ratio", 0);
  return false;
}

std::string BenchName(int i) { return "n" + std::to_string(i) + ".bench.test."; }

std::vector<std::string> BenchNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) names.push_back(BenchName(i));
  return names;
}

// Collects standard output until the command closes it; the exit status is dropped, and a failed
// popen gives an empty string.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

double DnsperfQueriesPerSecond(const std::string& out) {
  auto pos = out.find("Queries per second:");
  if (pos == std::string::npos) return 0;
  // atof skips the blanks after the label and stops at the unit, so "  81234.5 qps" gives 81234.5.
  return std::atof(out.c_str() + pos + std::strlen("Queries per second:"));
}

// The process id in the name keeps simultaneous runs apart. dir_ is built from ns_, so ns_ must
// stay declared first.
DnsNamespace::DnsNamespace(const std::string& prefix, const std::vector<std::string>& names)
    : ns_(prefix + std::to_string(getpid())), dir_("/tmp/" + ns_) {
  Sh("ip netns add " + ns_);
  Sh("ip -n " + ns_ + " link set lo up");
  // Has to come before the stream below, which doesn't create folders.
  Sh("mkdir -p " + dir_);
  std::ofstream queries(dir_ + "/queries");
  for (const auto& n : names) queries << n << " A\n";
}

DnsNamespace::~DnsNamespace() {
  if (home_ >= 0) {
    (void)setns(home_, CLONE_NEWNET);
    close(home_);
  }
  for (const auto& pidfile : pidfiles_) {
    std::ifstream f(dir_ + "/" + pidfile);
    long pid = 0;
    // Skips a missing or unreadable pid file. The lower bound matters because kill treats 0 and
    // negative numbers as groups of processes, and 1 is init.
    if (!(f >> pid) || pid <= 1) continue;
    kill(pid_t(pid), SIGTERM);
    // Signal 0 only tests whether the process still exists; the wait ends after 40 rounds of 50
    // ms, about 2 seconds.
    for (int i = 0; i < 40 && kill(pid_t(pid), 0) == 0; i++) usleep(50 * 1000);
  }
  Sh("ip netns del " + ns_);
  Sh("rm -rf " + dir_);
}

bool DnsNamespace::StartDaemon(const std::string& cmd, const std::string& pidfile) {
  // Recorded before the start, so the destructor looks for the pid file even if the command
  // reports failure.
  pidfiles_.push_back(pidfile);
  // Sh waits for the command to finish, so the daemon must put itself in the background.
  return Sh(In() + cmd);
}

bool DnsNamespace::StartBackend(int ttl) {
  return StartDaemon(
      "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1"
      " --port=5301 --user=root --local-ttl=" + std::to_string(ttl) + " --pid-file=" + dir_ +
          "/backend.pid --address=/bench.test/192.0.2.1",
      "backend.pid");
}

bool DnsNamespace::Enter() {
  if (home_ >= 0) return true;
  // Opened before the switch, so that the destructor has a namespace to return to.
  home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return entered;
}

}  // namespace velkor::bench
