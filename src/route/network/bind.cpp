// The socket-control functions the manager hands to dialers. Each runs on
// the dialing task before the socket connects, reads only atomic state and
// the finder's shared list, and its error fails that one dial.
#include "common/metadata/addr.h"
#include "route/network/manager.h"

namespace velkor::route::network {

namespace netip = common::netip;

namespace {

// The IP of a destination text ("1.2.3.4:80", "[::1]:53", a bare address);
// absent for names and empty texts.
netip::Addr DestinationIP(std::string_view address) {
  auto dest = common::metadata::ParseSocksaddr(address);
  return dest.IsIP() ? dest.Addr : netip::Addr();
}

uint32_t V4Bits(const netip::Addr& a) {
  auto b = a.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

}  // namespace

bool IsLocalDestination(const netip::Addr& addr, const std::vector<control::Interface>& interfaces) {
  netip::Addr a = addr.Unmap();
  if (!a.IsValid()) return false;
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified()) return true;
  if (!a.Is4()) return false;
  uint32_t v = V4Bits(a);
  if (v == 0xFFFFFFFFu) return true;
  // A x.y.z.255 address is a broadcast only on a subnet that has it as its
  // top address; elsewhere it is an ordinary unicast host.
  for (const auto& iface : interfaces) {
    for (const auto& p : iface.Addresses) {
      if (!p.IsValid() || !p.GetAddr().Unmap().Is4()) continue;
      int bits = p.Bits();
      if (bits < 1 || bits > 30) continue;  // /31 and /32 have no broadcast address
      uint32_t host_mask = 0xFFFFFFFFu >> bits;
      if ((V4Bits(p.GetAddr().Unmap()) | host_mask) == v) return true;
    }
  }
  return false;
}

control::Func Manager::AutoDetectInterfaceFunc() {
  if (!interface_monitor_) return nullptr;
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak](std::string_view network, std::string_view address, common::network::RawConn& conn) -> Error {
    auto self = weak.lock();
    if (!self) return {};
    std::shared_ptr<const control::Interface> target;
    if (netip::Addr ip = DestinationIP(address); ip.IsValid()) {
      if (auto iface = self->finder_->ByAddr(ip); iface.Ok()) {
        target = std::make_shared<const control::Interface>(std::move(*iface));
      }
    }
    if (!target) target = self->interface_monitor_->DefaultInterface();
    if (!target) return monitor::ErrNoInternetRoute();
    return control::BindToInterface0(self->finder_.get(), conn, network, address, target->Name, target->Index,
                                     false);
  };
}

control::Func Manager::OverrideInterfaceFunc() {
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak](std::string_view network, std::string_view address, common::network::RawConn& conn) -> Error {
    auto self = weak.lock();
    if (!self) return {};
    std::string name = self->default_override_.Load();
    bool capture = self->tun_capture_.load() && self->interface_monitor_;
    if (name.empty() && capture) {
      if (auto iface = self->interface_monitor_->DefaultInterface()) name = iface->Name;
    }
    if (name.empty() && !capture) return {};
    if (netip::Addr ip = DestinationIP(address); ip.IsValid()) {
      auto list = self->finder_->Interfaces();
      static const std::vector<control::Interface> kNone;
      if (IsLocalDestination(ip, list ? *list : kNone)) return {};
      if (self->finder_->ByAddr(ip).Ok()) return {};
    }
    // While the TUN holds the default route, an unbound socket would go
    // into it and come back to the engine as a new connection, again and
    // again: without an interface to leave by, the dial fails.
    if (name.empty()) return monitor::ErrNoInternetRoute();
    auto target = self->finder_->ByName(name);
    if (!target.Ok()) return capture ? monitor::ErrNoInternetRoute() : Error();
    return control::BindToInterface0(self->finder_.get(), conn, network, address, target->Name, target->Index,
                                     false);
  };
}

control::Func Manager::AutoRedirectOutputMarkFunc() {
  // No routing marks on this platform: a registered mark changes nothing on
  // the socket.
  return [](std::string_view, std::string_view, common::network::RawConn&) -> Error { return {}; };
}

}  // namespace velkor::route::network
