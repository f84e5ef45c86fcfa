// Relay entries behind the relay namespace of the multi-leg topology:
// velkor-relay listens on every address of the relay namespace (the relay's
// own address on its loopback), and entry k (from 1) is a namespace of its
// own hanging off the relay namespace, 10.75.k.1 there to 10.75.k.2 in the
// entry, running velkor-relay as an edge. Each entry's link runs through an
// impairment bridge in a namespace between the two, without delay until
// SetEntryDelay. The client reaches 10.75.0.0/16 and the relay's /24 over
// eth0 (metric 10) and wlan0 (metric 20). The namespaces go with this
// object, after the programs and bridges started here.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket/socket.h"
#include "impair/bridge.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "netns/netns.h"

namespace velkor::tools::impair {

class RelayEntries {
 public:
  static std::string EntryAddr(int k) { return "10.75." + std::to_string(k) + ".2"; }

  RelayEntries() = default;
  RelayEntries(const RelayEntries&) = delete;
  RelayEntries& operator=(const RelayEntries&) = delete;
  ~RelayEntries() {
    relays_.clear();
    bridges_.clear();
    for (const auto& ns : made_) netns::Sh("ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns);
  }

  // Empty when the namespaces are up and every velkor-relay listens; else
  // the command that failed. relay is the relay's address (a /24 the
  // client routes), id makes the namespace names unique, dir holds the
  // relay configuration and the programs' logs.
  std::string Build(const LegTopology& topo, const std::string& relay, int entries, const std::string& id,
                    const std::filesystem::path& dir, const std::string& relay_binary, uint16_t port,
                    std::string_view user_id, std::string_view session_id) {
    const std::string rns = topo.RelayNs(0);
    // Offloads off: the legs' bridges copy frames as they are.
    const std::string off = " tx off tso off gso off gro off";
    for (int k = 1; k <= entries; k++) {
      const std::string ks = std::to_string(k), ns = "vkre" + id + "x" + ks, br = "vkre" + id + "b" + ks,
                        dev = "x" + ks;
      for (const auto& n : {ns, br}) {
        if (!netns::Sh("ip netns add " + n)) return "ip netns add " + n;
        made_.push_back(n);
      }
      entries_.push_back(ns);
      const std::string cmds[] = {
          "ip link add " + dev + " netns " + rns + " type veth peer name tor netns " + br,
          "ip link add toe netns " + br + " type veth peer name r netns " + ns,
          "ip netns exec " + br + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
          "ip -n " + rns + " addr add 10.75." + ks + ".1/24 dev " + dev,
          "ip -n " + ns + " addr add " + EntryAddr(k) + "/24 dev r",
          "ip -n " + rns + " link set " + dev + " up",
          "ip -n " + br + " link set tor up",
          "ip -n " + br + " link set toe up",
          "ip -n " + ns + " link set r up",
          "ip -n " + ns + " link set lo up",
          "ip -n " + ns + " route add default via 10.75." + ks + ".1",
          "ip netns exec " + rns + " ethtool -K " + dev + off,
          "ip netns exec " + br + " ethtool -K tor" + off,
          "ip netns exec " + br + " ethtool -K toe" + off,
          "ip netns exec " + ns + " ethtool -K r" + off,
      };
      for (const auto& c : cmds) {
        if (!netns::Sh(c)) return c;
      }
      std::string err;
      if (!netns::InNetns(br, [&] {
            auto b = Bridge::Start("tor", "toe", 0);
            if (!b.Ok()) {
              err = b.Err().Text();
              return;
            }
            bridges_.push_back(std::move(b).Value());
          }) ||
          !err.empty()) {
        return "bridge of entry " + ks + ": " + err;
      }
    }
    const std::string client = "ip -n " + topo.ClientNs() + " route add ";
    const std::string subnet = relay.substr(0, relay.rfind('.')) + ".0/24";
    const std::string cmds[] = {
        "ip -n " + rns + " addr add " + relay + "/32 dev lo",
        client + "10.75.0.0/16 via " + topo.RelayAddr(0, false) + " dev eth0 metric 10",
        client + "10.75.0.0/16 via " + topo.RelayAddr(1, false) + " dev wlan0 metric 20",
        client + subnet + " via " + topo.RelayAddr(0, false) + " dev eth0 metric 10",
        client + subnet + " via " + topo.RelayAddr(1, false) + " dev wlan0 metric 20",
    };
    for (const auto& c : cmds) {
      if (!netns::Sh(c)) return c;
    }
    std::ofstream(dir / "relay.json") << RelayConfig(port, user_id, session_id, 4);
    const std::vector<std::string> argv = {relay_binary, "-c", (dir / "relay.json").string()};
    relays_.push_back(std::make_unique<NetnsProcess>(rns, argv, dir / "relay.log"));
    for (size_t k = 0; k < entries_.size(); k++) {
      relays_.push_back(
          std::make_unique<NetnsProcess>(entries_[k], argv, dir / ("entry" + std::to_string(k + 1) + ".log")));
    }
    // A sanitizer build of the relay can take seconds to start on a loaded host.
    std::vector<std::string> all = {rns};
    all.insert(all.end(), entries_.begin(), entries_.end());
    for (const auto& ns : all) {
      const std::string listening =
          "ip netns exec " + ns + " ss -Hlnu | grep -q ':" + std::to_string(port) + " '";
      bool up = false;
      for (int i = 0; i < 600 && !(up = netns::Sh(listening)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!up) return "velkor-relay in " + ns + " does not listen";
    }
    relay_ = relay;
    port_ = port;
    return "";
  }

  // Empty once the client's TCP connects reach the relay and every entry,
  // else the address that none reached within 30 s (a sanitizer build of
  // the relay can take seconds to start on a loaded host).
  std::string AwaitReachable(const LegTopology& topo) const {
    std::vector<std::string> addrs = {relay_};
    for (size_t k = 1; k <= entries_.size(); k++) addrs.push_back(EntryAddr(static_cast<int>(k)));
    for (const auto& addr : addrs) {
      bool up = false;
      for (int i = 0; i < 600 && !up; i++) {
        topo.RunInClient([&] {
          up = common::socket::DialTCP(common::socket::Address::Parse(addr, port_).Value(),
                                       runtime::MonoTime(runtime::SystemClock().Now() + std::chrono::seconds(1)))
                   .Ok();
        });
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up) return addr + " does not listen";
    }
    return "";
  }

  // Entry k's namespace (from 1).
  const std::string& EntryNs(int k) const { return entries_[k - 1]; }
  // Entry k's link waits ms each way from now on.
  void SetEntryDelay(int k, int ms) { bridges_[k - 1]->SetDelay(ms); }

 private:
  std::string relay_;
  uint16_t port_ = 0;
  std::vector<std::string> entries_, made_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::unique_ptr<NetnsProcess>> relays_;
};

}  // namespace velkor::tools::impair
