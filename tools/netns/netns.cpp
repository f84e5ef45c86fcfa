/*
 * Builds and inspects network namespaces by running ip, sysctl and ping through the shell and by
 * reading the kernel's tables. The set-up functions chain their commands with &&, so the first
 * failure ends the work, and what was made before it stays. Entering a namespace moves only the
 * calling thread, so there is both a visit that can go back and a helper that spends a new thread
 * on it. The packet counter reads the namespace its caller is in, so entering comes first.
 */
#include "netns/netns.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkor::tools::netns {

// Grouped, so a redirection of the command's own last step is not overridden
// by the silencing one ("head ... > file" would leave the file empty).
bool Sh(const std::string& cmd) { return std::system(("{ " + cmd + "\n} >/dev/null 2>&1").c_str()) == 0; }

// The exit status is dropped: a failing command shows only in its text, and an empty result can
// also mean that popen failed.
std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen(("{ " + cmd + "\n} 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

bool Have(const std::string& tool) { return Sh("command -v " + tool); }

// done is asked before the clock is read, so a condition that already holds succeeds even with a
// limit of 0. The limit is checked between calls and does not cut short a slow done.
bool Await(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

ProcessCounts CountsOf(pid_t pid) {
  ProcessCounts c;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // atoi starts right after the 8 characters of "Threads:" and skips the blanks; "VmRSS:" has 6,
    // so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("Threads:", 0) == 0) c.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) c.rss_kib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  // With error codes instead of exceptions, a process that exits during the walk just ends the
  // loop. A program counting itself also counts the status file and the directory opened here.
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    c.descriptors++;
    std::error_code link_ec;
    // A descriptor closed since it was listed gives an empty link text, so it counts as a
    // descriptor but not as a pipe.
    if (std::filesystem::read_symlink(it->path(), link_ec).string().rfind("pipe:", 0) == 0) c.pipes++;
  }
  return c;
}

bool Enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool Visit::Enter(const std::string& ns) {
  // Ends an earlier visit first; otherwise its descriptor in home_ would be overwritten and left
  // open.
  Return();
  home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // The qualifier is needed: plain Enter would name this member and recurse.
  if (home_ >= 0 && netns::Enter(ns)) return true;
  Return();
  return false;
}

void Visit::Return() {
  // -1 means no visit is under way, so a second call, or the destructor after a call, does
  // nothing. Call it on the thread that entered, since setns moves only its caller.
  if (home_ < 0) return;
  (void)setns(home_, CLONE_NEWNET);
  close(home_);
  home_ = -1;
}

bool InNetns(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  // The thread ends inside the namespace, so the caller's own thread needs no way back. fn must
  // not throw, as an exception leaving a thread ends the program.
  std::thread t([&] {
    entered = Enter(ns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool LocalAddresses(const std::string& ns, const std::string& link, const std::vector<std::string>& prefixes) {
  const std::string N = "ip -n " + ns + " ";
  if (!Sh("ip netns add " + ns) || !Sh(N + "link set lo up") ||
      !Sh(N + "link add " + link + " type veth peer name " + link + "p")) {
    return false;
  }
  for (const auto& p : prefixes) {
    if (!Sh(N + "addr add " + p + " dev " + link)) return false;
  }
  // The peer comes up too, because a veth end has carrier only while both ends are up.
  return Sh(N + "link set " + link + " up") && Sh(N + "link set " + link + "p up");
}

bool TwoUplinks(const std::string& a, const std::string& b, bool ipv6_first_link) {
  const std::string A = "ip -n " + a + " ", B = "ip -n " + b + " ";
  const std::string off_a = ipv6_first_link ? "va2" : "all", off_b = ipv6_first_link ? "vb2" : "all";
  bool ok = Sh("ip netns add " + a) && Sh("ip netns add " + b) &&
            Sh("ip link add va1 netns " + a + " type veth peer name vb1 netns " + b) &&
            Sh("ip link add va2 netns " + a + " type veth peer name vb2 netns " + b) &&
            // Before the links come up, so no discovery packet is sent.
            Sh("ip netns exec " + a + " sysctl -q -w net.ipv6.conf." + off_a + ".disable_ipv6=1") &&
            Sh("ip netns exec " + b + " sysctl -q -w net.ipv6.conf." + off_b + ".disable_ipv6=1") &&
            Sh(A + "addr add 10.1.0.1/24 dev va1") && Sh(A + "addr add 10.2.0.1/24 dev va2") &&
            Sh(B + "addr add 10.1.0.2/24 dev vb1") && Sh(B + "addr add 10.2.0.2/24 dev vb2") &&
            (!ipv6_first_link ||
             (Sh(A + "addr add fd01::1/64 dev va1 nodad") && Sh(B + "addr add fd01::2/64 dev vb1 nodad"))) &&
            Sh(B + "addr add 10.9.0.1/32 dev lo") && Sh(A + "link set lo up") && Sh(A + "link set va1 up") &&
            Sh(A + "link set va2 up") && Sh(B + "link set lo up") && Sh(B + "link set vb1 up") &&
            Sh(B + "link set vb2 up") && Sh(A + "route add 10.9.0.0/24 via 10.1.0.2 metric 10") &&
            Sh(A + "route add 10.9.0.0/24 via 10.2.0.2 metric 20") &&
            // Resolve the gateways now, so later counts hold only the test's traffic.
            Sh("ip netns exec " + a + " ping -c1 -W2 10.1.0.2") && Sh("ip netns exec " + a + " ping -c1 -W2 10.2.0.2");
  return ok && (!ipv6_first_link || Sh("ip netns exec " + a + " ping -6 -c1 -W2 fd01::2"));
}

uint64_t ProcNetCounter(const std::string& text, const std::string& group, const std::string& name) {
  std::istringstream in(text);
  const std::string prefix = group + ":";
  std::string header, values;
  // Lines are taken in pairs, names then values. With "Udp: InDatagrams NoPorts" above "Udp: 7 2",
  // NoPorts gives 2. The colon in prefix keeps "Udp" from matching "UdpLite:".
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind(prefix, 0) != 0) continue;
    std::istringstream h(header.substr(prefix.size())), v(values.substr(prefix.size()));
    std::string key, value;
    while (h >> key && v >> value) {
      if (key == name) return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

uint64_t TxPackets(const std::string& link) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint64_t n = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // A link is listed once for each of its addresses, and only the AF_PACKET entry carries link
    // statistics. That counter has 32 bits, so it wraps.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && link == a->ifa_name && a->ifa_data) {
      n = static_cast<const rtnl_link_stats*>(a->ifa_data)->tx_packets;
    }
  }
  freeifaddrs(list);
  return n;
}

ProcessCounts AwaitCountsBack(pid_t pid, const ProcessCounts& base, long rss_slack_kib, int seconds) {
  ProcessCounts now;
  // The outcome of the wait is dropped, so the caller has to compare the counts itself. A process
  // that is gone reads as all zeros, which normally meets the condition at once.
  Await(
      [&] {
        now = CountsOf(pid);
        return now.threads <= base.threads && now.descriptors <= base.descriptors &&
               now.rss_kib <= base.rss_kib + rss_slack_kib;
      },
      seconds);
  return now;
}

}  // namespace velkor::tools::netns
