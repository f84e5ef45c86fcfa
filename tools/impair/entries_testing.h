// Entries behind the relay side of the two-uplink test topology: addresses
// of one subnet on the first relay's loopback, reached from the client over
// eth0 (metric 10) and wlan0 (metric 20), each answered by an echo
// responder with its own added delay.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "impair/legs.h"
#include "netns/netns.h"
#include "responder.h"

namespace velkor::tools::impair {

struct Entry {
  std::string addr;
  int delay_ms = 0;
};

// Empty when every entry answers; else the command or start that failed.
inline std::string StartEntries(const LegTopology& topo, const std::string& subnet, const std::vector<Entry>& entries,
                                std::vector<std::unique_ptr<echoresponder::Responder>>& out) {
  const std::string relay = "ip netns exec " + topo.RelayNs(0) + " ";
  const std::string client = "ip netns exec " + topo.ClientNs() + " ";
  std::vector<std::string> cmds;
  for (const auto& e : entries) cmds.push_back(relay + "ip addr add " + e.addr + "/32 dev lo");
  cmds.push_back(client + "ip route add " + subnet + " via " + topo.RelayAddr(0, false) + " dev eth0 metric 10");
  cmds.push_back(client + "ip route add " + subnet + " via " + topo.RelayAddr(1, false) + " dev wlan0 metric 20");
  for (const auto& c : cmds) {
    if (!netns::Sh(c)) return c;
  }
  std::string failed;
  topo.RunInRelay(0, [&] {
    for (const auto& e : entries) {
      echoresponder::Options ro;
      ro.listen = e.addr;
      ro.delay_ms = e.delay_ms;
      auto r = echoresponder::Responder::Start(ro);
      if (!r.Ok()) {
        failed = e.addr + ": " + r.Err().Text();
        return;
      }
      out.push_back(std::move(*r));
    }
  });
  return failed;
}

}  // namespace velkor::tools::impair
