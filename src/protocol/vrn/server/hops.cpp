#include "protocol/vrn/server/hops.h"

#include <algorithm>

#include "common/control/platform.h"

namespace velkor::protocol::vrn::server {

namespace netip = common::netip;

std::vector<netip::Addr> interfaceAddrs() {
  std::vector<netip::Addr> out;
  auto ifs = common::control::platform::Interfaces();
  if (!ifs.Ok()) return out;
  for (const auto& i : *ifs) {
    auto addrs = common::control::platform::InterfaceAddrs(i);
    if (!addrs.Ok()) continue;
    for (const auto& a : *addrs) {
      auto ip = common::metadata::AddrFromNet(a);
      if (ip.IsValid()) out.push_back(ip.Unmap());
    }
  }
  return out;
}

hopPolicy::hopPolicy(bool allow_local, uint16_t listen_port, runtime::Clock& clock, AddrSource addrs)
    : allow_local_(allow_local), port_(listen_port), clock_(clock), source_(addrs ? std::move(addrs) : interfaceAddrs) {}

bool hopPolicy::ownAddress(const netip::Addr& a) {
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  // read_ forces the first read whatever the clock says; an empty list is kept for kRefresh too.
  if (!read_ || now - read_at_ >= kRefresh) {
    // Runs under mu_, so other callers wait for it and a source must not call Check.
    own_ = source_();
    read_at_ = now;
    read_ = true;
  }
  return std::find(own_.begin(), own_.end(), a) != own_.end();
}

hopVerdict hopPolicy::Check(const common::metadata::Socksaddr& hop) {
  if (allow_local_) return hopVerdict::kForward;
  // Clients name their hops by address; a name could resolve to this host
  // after the check.
  if (!hop.IsIP()) return hopVerdict::kRefused;
  const netip::Addr a = hop.Addr.Unmap();
  if (a.IsLoopback() || a.IsUnspecified() || a.IsLinkLocalUnicast()) return hopVerdict::kRefused;
  if (!ownAddress(a)) return hopVerdict::kForward;
  // With port_ 4000, an own address on 4000 gives kSelf, on 22 kRefused.
  return hop.Port == port_.load() ? hopVerdict::kSelf : hopVerdict::kRefused;
}

}  // namespace velkor::protocol::vrn::server
