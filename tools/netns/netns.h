// Steps for tests and benchmarks that build network namespaces with `ip`.
// Commands are the test's own fixed text; nothing here takes outside input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velkor::tools::netns {

// Runs cmd through the shell with its output discarded; true on exit 0.
bool Sh(const std::string& cmd);

// Runs cmd through the shell and returns its standard output and error
// (redirections inside cmd apply first).
std::string Out(const std::string& cmd);

// Whether a program is on PATH.
bool Have(const std::string& tool);

// Asks done every 50 ms until it holds (true) or the limit passes (false).
bool Await(const std::function<bool()>& done, int seconds = 30);

// What a running program holds, read from /proc/PID: its threads, open
// descriptors and resident memory. All zero once it is gone.
struct ProcessCounts {
  long threads = 0;
  long descriptors = 0;
  long pipes = 0;  // of the descriptors
  long rss_kib = 0;
};
ProcessCounts CountsOf(pid_t pid);

// Moves the calling thread into the named namespace (/run/netns/NAME).
bool Enter(const std::string& ns);

// The calling thread in a namespace for a while (a test suite's set-up to
// its tear-down), then back in the one it left.
class Visit {
 public:
  Visit() = default;
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  ~Visit() { Return(); }
  // False when the namespace cannot be entered (the thread stays where it is).
  bool Enter(const std::string& ns);
  void Return();

 private:
  int home_ = -1;
};

// Runs fn on a new thread inside the named namespace and waits for it.
// False, without running fn, when the namespace cannot be entered.
bool InNetns(const std::string& ns, const std::function<void()>& fn);

// Two namespaces joined by two veth links: va1 10.1.0.1/24 to vb1 10.1.0.2 and
// va2 10.2.0.1/24 to vb2 10.2.0.2, with 10.9.0.1/32 on b's loopback reached
// from a over both links (first link metric 10, second 20) and both gateways
// resolved. IPv6 is off (its neighbour discovery would add packets to the
// links' counts), except on the first link when ipv6_first_link asks for
// fd01::1/64 to fd01::2.
bool TwoUplinks(const std::string& a, const std::string& b, bool ipv6_first_link = false);

// A namespace whose loopback is up and whose veth link (its peer named
// link + "p", both in the namespace) carries the given prefixes: addresses
// of this host that are not loopback, for sources and listeners.
bool LocalAddresses(const std::string& ns, const std::string& link, const std::vector<std::string>& prefixes);

// Transmitted packets of a link, read in the calling thread's namespace.
uint64_t TxPackets(const std::string& link);

// A counter of the kernel's header-and-values tables (/proc/net/snmp,
// /proc/net/netstat): the value under name on group's lines ("Udp",
// "TcpExt"), 0 when there is none. text is the table's whole content.
uint64_t ProcNetCounter(const std::string& text, const std::string& group, const std::string& name);

// Waits (bounded) until pid holds no more threads and descriptors than
// base, and at most rss_slack_kb more memory; the last counts read.
ProcessCounts AwaitCountsBack(pid_t pid, const ProcessCounts& base, long rss_slack_kib, int seconds = 30);

}  // namespace velkor::tools::netns
