// Where an edge forward may go. Not to this host: loopback, unspecified and
// link-local addresses, names (clients name hops by address, and a name
// could resolve here after the check) and the addresses of this host's
// interfaces on other ports are refused, unless the relay's configuration
// allows local hops. A hop that names one of this host's addresses with the
// relay's own port is no forward at all: the relay takes what follows the
// prefix as if it had arrived so (a one-hop route names its relay as its
// edge).
//
// The interface addresses are read again at most every kRefresh, by the
// caller that finds them stale. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/metadata/addr.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::server {

enum class hopVerdict { kForward, kSelf, kRefused };

class hopPolicy {
 public:
  static constexpr runtime::Duration kRefresh = std::chrono::seconds(5);
  using AddrSource = std::function<std::vector<common::netip::Addr>()>;

  // listen_port: the relay's own port (the same for TCP and UDP).
  // addrs: this host's addresses; the interfaces' when empty.
  hopPolicy(bool allow_local, uint16_t listen_port, runtime::Clock& clock, AddrSource addrs = nullptr);

  hopVerdict Check(const common::metadata::Socksaddr& hop);
  // The port the listener got, when it was given none.
  void SetPort(uint16_t port) { port_.store(port); }

 private:
  bool ownAddress(const common::netip::Addr& a);

  const bool allow_local_;
  std::atomic<uint16_t> port_;
  runtime::Clock& clock_;
  const AddrSource source_;
  std::mutex mu_;
  std::vector<common::netip::Addr> own_;  // under mu_
  runtime::MonoTime read_at_{};           // under mu_
  bool read_ = false;                     // under mu_
};

// The addresses of this host's interfaces, mapped ones unmapped.
std::vector<common::netip::Addr> interfaceAddrs();

}  // namespace velkor::protocol::vrn::server
