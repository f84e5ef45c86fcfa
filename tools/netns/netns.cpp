#include "netns/netns.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velkor::tools::netns {

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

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

bool Enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

bool InNetns(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    entered = Enter(ns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

uint64_t TxPackets(const std::string& link) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint64_t n = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && link == a->ifa_name && a->ifa_data) {
      n = static_cast<const rtnl_link_stats*>(a->ifa_data)->tx_packets;
    }
  }
  freeifaddrs(list);
  return n;
}

}  // namespace velkor::tools::netns
