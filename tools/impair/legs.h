// The multi-leg tunnel topology of the tunnel and relay tests.
//
//   client C: one veth per leg, named like an adapter (eth0, wlan0, usb0)
//     -> leg namespace Lk: the impairment bridge with the leg's own delay
//     -> relay namespace R (one for all legs, or one per leg), IP forwarding on
//     -> game server G: UDP echo (socat) port 7, TCP echo (socat) port 7,
//        HTTP (python3) port 8080, on 10.79.0.1 and fd79::1
//
// Leg k: client 10.77.k.1/24 and fd77:k::1/64, relay 10.77.k.2 and fd77:k::2.
// Relay r to G: 10.78.r.1/24 (fd78:r::1/64) and 10.78.r.2 (fd78:r::2).
// The client reaches G directly too, over leg 0 through its relay.
// Per leg: loss (nftables numgen random on both ends' input hooks), link
// down/up, route removal, a blackhole (sends succeed, nothing returns) and
// TCP reset injection (reject with tcp reset at the relay end).
//
// Names carry the process id and a counter; the destructor stops the
// processes it started (by the ids of the namespace's processes) and removes
// every namespace, pass or fail. Commands are the test's own fixed text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "impair/bridge.h"

namespace velkor::tools::impair {

struct LegSpec {
  std::string name;  // the client's interface name: "eth0", "wlan0", "usb0"
  int delay_ms = 5;  // each direction
};

struct LegTopologyOptions {
  std::string prefix = "vkleg";  // at most 6 characters
  std::vector<LegSpec> legs = {{"eth0", 5}, {"wlan0", 20}};
  bool relay_per_leg = false;
  bool services = true;      // socat echoes and the HTTP server in G
  std::string http_dir;      // served by the HTTP server; empty: /tmp
};

// The tests' two uplinks: eth0 10 ms and wlan0 25 ms one way, no services.
inline LegTopologyOptions TwoUplinks(std::string prefix) {
  LegTopologyOptions o;
  o.prefix = std::move(prefix);
  o.legs = {{"eth0", 10}, {"wlan0", 25}};
  o.services = false;
  return o;
}

class LegTopology {
 public:
  static constexpr int kEchoPort = 7;
  static constexpr int kHTTPPort = 8080;

  static Result<std::unique_ptr<LegTopology>> Create(const LegTopologyOptions& options);
  ~LegTopology();
  LegTopology(const LegTopology&) = delete;
  LegTopology& operator=(const LegTopology&) = delete;

  size_t Legs() const { return legs_.size(); }
  const std::string& LegName(size_t k) const { return legs_[k].spec.name; }
  std::string ClientAddr(size_t k, bool v6) const;
  std::string RelayAddr(size_t k, bool v6) const;
  // The game server's service address.
  static std::string ServerAddr(bool v6) { return v6 ? "fd79::1" : "10.79.0.1"; }
  size_t RelayOf(size_t k) const { return relay_per_leg_ ? k : 0; }

  const std::string& ClientNs() const { return client_; }
  const std::string& RelayNs(size_t k) const { return relays_[RelayOf(k)]; }
  const std::string& ServerNs() const { return server_; }
  // The folder the HTTP server serves (with services).
  const std::string& HTTPDir() const { return http_dir_; }

  // Runs fn on a new thread inside the namespace and waits for it; sockets
  // made there stay in that namespace.
  void RunInClient(const std::function<void()>& fn) const { RunIn(client_, fn); }
  void RunInRelay(size_t k, const std::function<void()>& fn) const { RunIn(RelayNs(k), fn); }
  void RunInServer(const std::function<void()>& fn) const { RunIn(server_, fn); }

  // Impairments of leg k. Each replaces the leg's former setting of its kind.
  Error SetLoss(size_t k, int percent);
  Error SetLinkUp(size_t k, bool up);
  Error SetRoute(size_t k, bool present);
  Error SetBlackhole(size_t k, bool on);
  Error SetTCPReset(size_t k, bool on);
  // Frames leg k's bridge lost itself so far (Bridge::Dropped).
  uint64_t BridgeDrops(size_t k) const { return legs_[k].bridge ? legs_[k].bridge->Dropped() : 0; }

 private:
  struct Leg {
    LegSpec spec;
    std::string ns;
    std::unique_ptr<Bridge> bridge;
    int loss = 0;
    bool blackhole = false;
    bool reset = false;
  };
  LegTopology() = default;
  static void RunIn(const std::string& ns, const std::function<void()>& fn);
  Error Build(const LegTopologyOptions& options);
  Error StartServices(const std::string& dir);
  // Rewrites leg k's nftables tables on both ends from its settings.
  Error ApplyFilters(size_t k);
  Error AddClientRoutes(size_t k);

  std::string client_, server_;
  std::vector<std::string> relays_;
  std::vector<Leg> legs_;
  bool relay_per_leg_ = false;
  std::string http_dir_;
  std::vector<std::string> made_;  // namespaces, in creation order
};

}  // namespace velkor::tools::impair
