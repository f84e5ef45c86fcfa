/*
 * Turns dialer options and the network manager's policy into ready socket settings, then opens
 * sockets with them. NewDefault does the deciding once: it builds a dial chain and a listen chain
 * of control steps, copies the shared settings into four dialers (stream and UDP, for each address
 * family) and sets the listen addresses. Later calls only choose among these: DialContext picks a
 * dialer by family and network, and ListenPacket picks a listen address through Listen. Both enter
 * the configured network namespace first. GuardLoopback sets plain flags that dials and listens
 * read, so it belongs before the dialer is shared between threads.
 */
#include "dialer/default.h"

#include <sys/socket.h>

#include <algorithm>

#include "dialer/datagram_wrapper.h"
#include "dialer/tfo.h"
#include "common/exceptions/exceptions.h"
#include "listener/control.h"
#include "listener/host_addresses.h"
#include "listener/listener.h"
#include "common/network/network.h"
#include "service/registry.h"

namespace velkor::dialer {

namespace {

using listener::Append;

// The control as the socket layer takes it: bound to the network and address.
std::function<Error(common::network::RawConn&)> Bound(const common::control::Func& chain, std::string_view network,
                                              std::string address) {
  // An empty chain stays an empty function; wrapping it would produce a control that looks set but
  // has nothing to call.
  if (!chain) return nullptr;
  // The network is copied into a string because the closure can outlive the view it was given.
  return [chain, net = std::string(network), address = std::move(address)](common::network::RawConn& conn) {
    return chain(net, address, conn);
  };
}

common::socket::Setup SetupOf(const PlatformDialer& d, const runtime::Context& ctx, std::string_view network,
                      const Socksaddr& destination) {
  common::socket::Setup setup;
  setup.control = Bound(d.control, listener::ControlNetwork(network, destination.Addr.Is6()), destination.String());
  setup.local = d.local;
  setup.keep_alive_idle = d.keep_alive_idle;
  // Only a pointer is stored, so the context must outlive the setup. The dials here use the setup
  // within the call that received the context.
  setup.context = &ctx;
  return setup;
}

runtime::MonoTime DeadlineOf(const PlatformDialer& d, const runtime::Context& ctx) {
  // The earlier limit wins: with a 5 second timeout, a context ending in 2 seconds gives 2, and
  // one ending in 30 gives 5.
  runtime::MonoTime deadline = runtime::SystemClock().Now() + d.timeout;
  if (auto at = ctx.Deadline()) deadline = std::min(deadline, *at);
  return deadline;
}

// Datagrams the client may not send to this host (its loopback or its own
// addresses) are dropped, whatever name they were addressed to before it
// was resolved. Reads pass: the flow's replies may be read from the socket
// below.
class LoopbackGuardConn final : public DatagramWrapper, public common::network::WriteFilter {
 public:
  LoopbackGuardConn(std::shared_ptr<DatagramConn> conn, std::vector<uint16_t> open)
      : DatagramWrapper(std::move(conn)), open_(std::move(open)) {}
  common::io::IoResult WriteTo(common::io::ConstBytes p, const Socksaddr& to) override {
    // A dropped datagram is reported as fully sent, so the sender sees neither an error nor a
    // short write.
    if (!Passes(to)) return {p.size(), {}};
    return conn_->WriteTo(p, to);
  }
  bool DecidesByDestination() const override { return true; }
  // The verdict rests on the destination alone, never the payload. With port 53 open, the host's
  // own LAN address passes at 53 and is dropped at 80, while loopback is dropped at both.
  bool Passes(const Socksaddr& to) const override { return !to.IsIP() || !listener::IsThisHost(to.Addr) || Open(to); }

 private:
  // One of the host's own addresses (not loopback) at a port left open.
  bool Open(const Socksaddr& to) const {
    // Unmapping first lets an IPv4 address in its IPv6-mapped form be judged as the IPv4 address
    // it carries.
    const auto a = to.Addr.Unmap();
    return !a.IsLoopback() && !a.IsUnspecified() && std::find(open_.begin(), open_.end(), to.Port) != open_.end();
  }
  const std::vector<uint16_t> open_;
};

Error RoutingMarkConflict() { return common::exceptions::New("`route.default_mark` is conflict with `tun.auto_redirect`"); }

}  // namespace

Result<std::shared_ptr<Conn>> PlatformDialer::Dial(const runtime::Context& ctx, std::string_view network,
                                                   const Socksaddr& destination) const {
  std::string_view name = common::network::NetworkName(network);
  if (name != "tcp" && name != "udp") return common::exceptions::Cause(common::network::ErrUnknownNetwork(), network);
  if (!destination.IsIP()) return common::exceptions::New("domain not resolved");
  // The check runs before any socket exists, so a refused address causes no traffic.
  if (guard_loopback) {
    if (Error err = listener::CheckDialAddress(ctx, destination)) return err;
  }
  auto remote = common::socket::FromSocksaddr(destination);
  if (!remote.Ok()) return remote.Err();
  common::socket::Setup setup = SetupOf(*this, ctx, network, destination);
  if (name == "udp") {
    // The UDP dial is given no deadline, unlike the stream dial below, so a context that has
    // already ended is caught here.
    if (ctx.Err()) return ctx.Err();
    auto conn = common::socket::DialUDPWith(*remote, setup);
    if (!conn.Ok()) return conn.Err();
    return std::shared_ptr<Conn>(*conn);
  }
  auto conn = common::socket::DialTCPWith(*remote, DeadlineOf(*this, ctx), setup);
  if (!conn.Ok()) return conn.Err();
  return std::shared_ptr<Conn>(*conn);
}

Result<std::shared_ptr<Conn>> PlatformDialer::DialFastOpen(const runtime::Context& ctx, std::string_view network,
                                                           const Socksaddr& destination,
                                                           common::io::ConstBytes opening) const {
  if (!destination.IsIP()) return common::exceptions::New("domain not resolved");
  // This path doesn't go through Dial, so it has to repeat the address and guard checks. A change
  // to the guard in one belongs in both.
  if (guard_loopback) {
    if (Error err = listener::CheckDialAddress(ctx, destination)) return err;
  }
  auto remote = common::socket::FromSocksaddr(destination);
  if (!remote.Ok()) return remote.Err();
  // The connect shares the deadline rule of Dial; what differs is the opening bytes handed over
  // with it.
  auto conn = common::socket::DialTCPWith(*remote, DeadlineOf(*this, ctx), SetupOf(*this, ctx, network, destination),
                                  opening, true);
  if (!conn.Ok()) return conn.Err();
  return std::shared_ptr<Conn>(*conn);
}

Result<std::shared_ptr<DatagramConn>> PlatformListener::Listen(std::string_view network,
                                                               std::string_view address) const {
  common::socket::Setup setup;
  common::socket::Address local;
  if (!address.empty()) {
    Socksaddr at = common::metadata::ParseSocksaddr(address);
    auto a = common::socket::FromSocksaddr(at);
    if (!a.Ok()) return a.Err();
    local = *a;
  }
  // A given address decides the family. Without one, "udp4" opens an IPv4 socket and any other
  // network an IPv6 one, so Listen("udp", "") yields AF_INET6.
  int family = local.Valid() ? local.Family() : network == "udp4" ? AF_INET : AF_INET6;
  setup.control = Bound(control, listener::ControlNetwork(network, family == AF_INET6), std::string(address));
  auto conn = common::socket::ListenUDPWith(local, family, setup);
  if (!conn.Ok()) return conn.Err();
  return std::shared_ptr<DatagramConn>(*conn);
}

Result<std::shared_ptr<DefaultDialer>> NewDefault(const runtime::Context& ctx, const option::DialerOptions& options) {
  auto network_manager = service::FromContext<adapter::NetworkManager>(ctx);
  // Without a network manager in the context the dialer still works: it gets a default finder and
  // skips the whole policy block below.
  std::shared_ptr<common::control::InterfaceFinder> finder =
      network_manager ? network_manager->InterfaceFinder() : common::control::NewDefaultInterfaceFinder();
  common::control::Func dial_chain, listen_chain;
  // Steps added through this helper apply to dialed and listening sockets alike. Those appended to
  // a single chain further down concern that kind only.
  auto both = [&](const common::control::Func& step) {
    dial_chain = Append(dial_chain, step);
    listen_chain = Append(listen_chain, step);
  };
  if (!options.BindInterface.empty() || options.BindInterfaceIndex > 0) {
    // An index of -1 stands for none given, leaving the name to identify the interface.
    int index = options.BindInterfaceIndex > 0 ? options.BindInterfaceIndex : -1;
    both(common::control::BindToInterface(finder, options.BindInterface, index));
  }
  if (options.RoutingMark.value != 0) return common::exceptions::New("`routing_mark` is only supported on Linux");
  // True when the options themselves fix an interface or a source address. It keeps automatic
  // interface selection below from competing with that choice.
  bool own_bind = !options.BindInterface.empty() || options.BindInterfaceIndex > 0 || options.Inet4BindAddress ||
                  options.Inet6BindAddress;
  // Conflicting options fail here, while the dialer is being built, and not at the first
  // connection.
  if (own_bind || options.TCPFastOpen) {
    bool strategy = options.NetworkStrategy.has_value() ||
                    (!options.NetworkType.Empty() && options.FallbackNetworkType.Empty() &&
                     options.FallbackDelay.ns == 0);
    if (strategy) {
      return common::exceptions::New(
          "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
          "`tcp_fast_open`");
    }
  }
  if (network_manager) {
    adapter::NetworkOptions defaults = network_manager->DefaultOptions();
    // At most one of these three sources adds a step: the default interface, then automatic
    // detection, then the overrider. Only the last two give way to own_bind, and with detection on
    // the overrider isn't consulted even if own_bind suppresses the detection step.
    if (!defaults.BindInterface.empty()) {
      both(common::control::BindToInterface(network_manager->InterfaceFinder(), defaults.BindInterface, -1));
    } else if (network_manager->AutoDetectInterface()) {
      if (!own_bind) {
        if (common::control::Func f = network_manager->AutoDetectInterfaceFunc()) both(f);
      }
    } else if (!own_bind) {
      // Overriding is an optional ability of the manager, found by the cast. The function it
      // returns may be empty and is added only when set.
      if (auto* overrider = dynamic_cast<InterfaceOverrider*>(network_manager.get())) {
        if (common::control::Func f = overrider->OverrideInterfaceFunc()) both(f);
      }
    }
    if (defaults.RoutingMark != 0) {
      // No routing-mark option here; only the conflict is checked.
      std::weak_ptr<adapter::NetworkManager> weak = network_manager;
      both([weak](std::string_view, std::string_view, common::network::RawConn&) -> Error {
        // The mark is read for each new socket, not once at construction, so a value set later is
        // noticed. If the manager is gone the step passes.
        auto nm = weak.lock();
        if (nm && nm->AutoRedirectOutputMark() != 0) return RoutingMarkConflict();
        return {};
      });
    }
    if (common::control::Func f = network_manager->AutoRedirectOutputMarkFunc()) both(f);
  }
  if (options.ReuseAddr) listen_chain = Append(listen_chain, listener::ReuseAddr());
  // protect_path has no effect on this platform.
  if (!options.UDPFragment.value_or(options.UDPFragmentDefault)) {
    dial_chain = Append(dial_chain, listener::DisableUDPFragment());
    listen_chain = Append(listen_chain, listener::DisableUDPFragment());
  }

  // Settings common to all four dialers are gathered first and then copied, so whatever is to be
  // shared must be set before the copy. Changes after it reach only the dialers they name.
  PlatformDialer base;
  // Zero means the timeout was not configured and selects the default of 5 seconds.
  base.timeout = options.ConnectTimeout.ns != 0 ? options.ConnectTimeout.Build() : kDefaultConnectTimeout;
  base.control = dial_chain;
  // The constructor is private and open to this friend function, which make_shared could not use.
  auto d = std::shared_ptr<DefaultDialer>(new DefaultDialer());
  d->dialer4_ = d->udp_dialer4_ = d->dialer6_ = d->udp_dialer6_ = base;
  // Only the stream dialers get keep-alive; the UDP ones retain the -1 from their defaults.
  d->dialer4_.keep_alive_idle = d->dialer6_.keep_alive_idle = kKeepAlivePeriodSeconds;
  if (options.Inet4BindAddress) {
    auto local = common::socket::Address::Parse(options.Inet4BindAddress->addr.String(), 0);
    if (!local.Ok()) return local.Err();
    // Port 0 leaves the port to the system. The same address is kept as text below because the UDP
    // listener takes its address in that form.
    d->dialer4_.local = d->udp_dialer4_.local = *local;
    d->udp_addr4_ = common::metadata::SocksaddrFrom(options.Inet4BindAddress->addr, 0).String();
  }
  if (options.Inet6BindAddress) {
    auto local = common::socket::Address::Parse(options.Inet6BindAddress->addr.String(), 0);
    if (!local.Ok()) return local.Err();
    d->dialer6_.local = d->udp_dialer6_.local = *local;
    d->udp_addr6_ = common::metadata::SocksaddrFrom(options.Inet6BindAddress->addr, 0).String();
  }
  // A fixed local UDP port for dials and listens alike (a WireGuard
  // listen_port); a taken port fails the dial or listen.
  if (options.UDPBindPort != 0) {
    // This block must follow the two above, because it replaces their port 0 UDP addresses with
    // the fixed port. With port 5000 and no bind address, both families use their unspecified
    // address at 5000; stream dialers are untouched.
    auto a4 = options.Inet4BindAddress ? options.Inet4BindAddress->addr : common::netip::Addr::IPv4Unspecified();
    auto a6 = options.Inet6BindAddress ? options.Inet6BindAddress->addr : common::netip::Addr::IPv6Unspecified();
    auto local4 = common::socket::Address::Parse(a4.String(), options.UDPBindPort);
    if (!local4.Ok()) return local4.Err();
    auto local6 = common::socket::Address::Parse(a6.String(), options.UDPBindPort);
    if (!local6.Ok()) return local6.Err();
    d->udp_dialer4_.local = *local4;
    d->udp_dialer6_.local = *local6;
    d->udp_addr4_ = common::metadata::SocksaddrFrom(a4, options.UDPBindPort).String();
    d->udp_addr6_ = common::metadata::SocksaddrFrom(a6, options.UDPBindPort).String();
    // Without a bind address an unspecified listen stays dual-stack.
    if (!options.Inet4BindAddress) d->udp_addr_any_ = common::metadata::SocksaddrFrom(a6, options.UDPBindPort).String();
  }
  // tcp_multi_path: the platform stream dialer here offers no multipath TCP.
  d->dialer4_.fast_open = d->dialer6_.fast_open = options.TCPFastOpen;
  // The listener gets its own chain; the dialers already received theirs through base.
  d->udp_listener_.control = listen_chain;
  d->netns_ = options.NetNs;
  d->network_manager_ = network_manager;
  return d;
}

runtime::MonoTime DefaultDialer::LastFallback() const {
  // The atomic holds bare nanoseconds, so this read needs no lock.
  return runtime::MonoTime(std::chrono::nanoseconds(network_last_fallback_.load()));
}

Result<std::shared_ptr<Conn>> DefaultDialer::DialContext(const runtime::Context& ctx, std::string_view network,
                                                         const Socksaddr& destination) {
  if (!destination.IsValid()) return common::exceptions::New("invalid address");
  // Names are resolved before this dialer (the resolving dialer); a name
  // never reaches the system resolver from here.
  if (!destination.IsIP()) return common::exceptions::New("domain not resolved");
  // The socket must be created inside the callback, since a socket belongs to the network
  // namespace it was opened in.
  return listener::ListenNetworkNamespace<std::shared_ptr<Conn>>(
      netns_, [&]() -> Result<std::shared_ptr<Conn>> {
        bool ipv6 = destination.Addr.Is6();
        if (common::network::NetworkName(network) == "udp") {
          return (ipv6 ? udp_dialer6_ : udp_dialer4_).Dial(ctx, network, destination);
        }
        // Streams take this extra step with the whole dialer for the family, including its
        // fast_open flag, whereas UDP above dials directly.
        return DialSlowContext(ipv6 ? dialer6_ : dialer4_, ctx, network, destination);
      });
}

void DefaultDialer::GuardLoopback() {
  // The host's addresses are watched from now on, in this namespace.
  listener::WatchHostAddresses();
  guard_loopback_ = true;
  // Both flags are needed: the member governs ListenPacket, while each dialer checks its own copy
  // when dialing.
  for (PlatformDialer* d : {&dialer4_, &dialer6_, &udp_dialer4_, &udp_dialer6_}) d->guard_loopback = true;
}

Result<std::shared_ptr<DatagramConn>> DefaultDialer::ListenPacket(const runtime::Context& ctx,
                                                                  const Socksaddr& destination) {
  auto made = Listen(destination);
  // A failed listen is returned as it is, before made is dereferenced. The wrapper is added only
  // if the guard is on and this context refuses loopback; its open ports are then fixed for the
  // life of the connection.
  if (!made.Ok() || !guard_loopback_ || !listener::LoopbackRefused(ctx)) return made;
  return std::shared_ptr<DatagramConn>(std::make_shared<LoopbackGuardConn>(*made, listener::HostPortsAllowed(ctx)));
}

Result<std::shared_ptr<DatagramConn>> DefaultDialer::Listen(const Socksaddr& destination) {
  return listener::ListenNetworkNamespace<std::shared_ptr<DatagramConn>>(
      netns_, [&]() -> Result<std::shared_ptr<DatagramConn>> {
        // An unspecified IPv6 destination also lands here; only an unspecified IPv4 one goes on to
        // the last case.
        if (destination.IsIP() && destination.Addr.Is6()) {
          return udp_listener_.Listen("udp", udp_addr6_);
        }
        if (destination.IsIP() && destination.Addr.Is4() && !destination.Addr.IsUnspecified()) {
          // Naming "udp4" matters when udp_addr4_ is empty: the listener then has no address to
          // take the family from and would open an IPv6 socket.
          return udp_listener_.Listen("udp4", udp_addr4_);
        }
        // Reached for an unspecified IPv4 address or a destination that is no IP. With a fixed
        // port of 5000 and no bind addresses, this listens on the IPv6 unspecified address at
        // 5000; with no fixed port it uses the IPv4 bind address, if there is one.
        return udp_listener_.Listen("udp", udp_addr_any_.empty() ? udp_addr4_ : udp_addr_any_);
      });
}

}  // namespace velkor::dialer
