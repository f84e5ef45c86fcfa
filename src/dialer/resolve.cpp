/*
 * Turns domain destinations into addresses before they reach an inner dialer, and keeps UDP
 * callers unaware of the swap. Each dial or listen call first runs Init, which fills in the DNS
 * transport once, then looks the name up through the router and passes the addresses to a parallel
 * or serial helper. Packet sockets come back wrapped, so that the chosen address and the domain
 * are exchanged on reads and writes. The factory at the end picks the variant that also carries
 * interface strategies when the inner dialer supports them. The query options are shared between
 * calls and guarded by a mutex.
 */
#include "dialer/resolve.h"

#include "dialer/datagram_wrapper.h"
#include "common/exceptions/exceptions.h"
#include "listener/listener.h"
#include "log/id.h"
#include "option/shared.h"
#include "service/registry.h"

namespace velkor::dialer {

namespace {

constexpr uint8_t kPreferIPv6 = 2;

// Datagrams to the domain (any port) go to the chosen address at that port;
// datagrams from the chosen address are reported as from the domain.
class NATDatagramConn final : public DatagramWrapper {
 public:
  NATDatagramConn(std::shared_ptr<DatagramConn> conn, common::netip::Addr origin, std::string domain)
      : DatagramWrapper(std::move(conn)), origin_(origin), domain_(std::move(domain)) {}
  common::network::ReadFromResult ReadFrom(common::io::Bytes p) override {
    common::network::ReadFromResult r = conn_->ReadFrom(p);
    // Failed reads and datagrams from other senders pass through unchanged; only the address
    // picked at listen time stands for the domain.
    if (!r.err && r.addr.IsIP() && r.addr.Addr == origin_) {
      // Built afresh, so it holds the name and port but no address. A reply to it then takes the
      // domain branch of WriteTo: a datagram from origin_ port 3478 is reported as the domain at
      // 3478, and the answer goes back to origin_ at 3478.
      Socksaddr from;
      from.Fqdn = domain_;
      from.Port = r.addr.Port;
      r.addr = from;
    }
    return r;
  }
  common::io::IoResult WriteTo(common::io::ConstBytes p, const Socksaddr& to) override {
    if (!to.IsIP() && to.Fqdn == domain_) return conn_->WriteTo(p, common::metadata::SocksaddrFrom(origin_, to.Port));
    // Addresses and other domains go to the inner connection untouched; this class resolves
    // nothing itself.
    return conn_->WriteTo(p, to);
  }

 private:
  const common::netip::Addr origin_;
  const std::string domain_;
};

// The resolving dialer for an inner dialer without interface strategies, and the shared base of
// the one with them. The subclass reuses Init, Lookup and Wrap, so the order Init, IsDomain,
// Lookup has to stay the same in both.
class BaseResolveDialer : public ResolveDialer {
 public:
  // Takes the DNS services from the context but does not look up the server tag yet. Init does
  // that on first use, so the transport may be registered after this dialer is built.
  BaseResolveDialer(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer, bool parallel,
                    std::string server, adapter::DNSQueryOptions query_options, runtime::Duration fallback_delay)
      : transports_(service::FromContext<adapter::DNSTransportManager>(ctx)),
        router_(service::FromContext<adapter::DNSRouter>(ctx)),
        dialer_(std::move(dialer)),
        parallel_(parallel),
        server_(std::move(server)),
        query_options_(std::move(query_options)),
        fallback_delay_(fallback_delay) {}

  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                            const Socksaddr& destination) override {
    // Comes before the domain check, so an unknown server tag fails calls to plain addresses too.
    if (Error e = Init()) return e;
    if (!IsDomain(destination)) return dialer_->DialContext(ctx, network, destination);
    auto addresses = Lookup(ctx, destination);
    if (!addresses.Ok()) return addresses.Err();
    if (parallel_) {
      return common::network::DialParallel(ctx, dialer_, network, destination, *addresses, PreferIPv6(), fallback_delay_);
    }
    return common::network::DialSerial(ctx, dialer_, network, destination, *addresses);
  }

  // The lookup yields several addresses but the socket serves one: ListenSerial reports which
  // address it settled on, and Wrap ties the domain to it.
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                     const Socksaddr& destination) override {
    if (Error e = Init()) return e;
    if (!IsDomain(destination)) return dialer_->ListenPacket(ctx, destination);
    auto addresses = Lookup(ctx, destination);
    if (!addresses.Ok()) return addresses.Err();
    auto listened = common::network::ListenSerial(ctx, dialer_, destination, *addresses);
    if (!listened.Ok()) return listened.Err();
    return Wrap(*listened, destination);
  }

  // Returns a copy under the lock, because Init may be writing the transport from another task.
  adapter::DNSQueryOptions QueryOptions() override {
    std::lock_guard lock(access_);
    return query_options_;
  }
  std::shared_ptr<common::network::Dialer> Upstream() const override { return dialer_; }

 protected:
  // The server tag's transport, looked up once; its failure is kept.
  Error Init() {
    // Concurrent first callers wait here until one of them has finished. The outcome is final:
    // after a failure the tag is not looked up again, even if a transport with that name appears
    // later.
    std::call_once(init_once_, [this] {
      // No tag leaves the query options as the constructor got them, including a transport already
      // set there.
      if (server_.empty()) return;
      auto transports = transports_.lock();
      // A manager that is already gone is reported in the same way as an unknown tag.
      std::shared_ptr<adapter::DNSTransport> transport = transports ? transports->Transport(server_) : nullptr;
      if (!transport) {
        init_err_ = common::exceptions::New("domain resolver not found: ", server_);
        return;
      }
      // call_once orders the callers of Init, but QueryOptions can be called without Init, so the
      // write needs the lock as well.
      std::lock_guard lock(access_);
      query_options_.Transport = transport;
    });
    return init_err_;
  }

  // A destination that is neither an address nor a name accepted by IsDomainName counts as not a
  // domain, and goes to the inner dialer without a lookup.
  static bool IsDomain(const Socksaddr& destination) {
    return !destination.IsIP() && option::IsDomainName(destination.Fqdn);
  }

  // Tells the parallel helpers which family to favour. The serial helpers are not given it.
  bool PreferIPv6() { return QueryOptions().Strategy == kPreferIPv6; }

  // Holds the router only for the length of the lookup. Once the engine has dropped it, domain
  // dials fail with an error here while address dials still work.
  Result<std::vector<common::netip::Addr>> Lookup(const runtime::Context& ctx, const Socksaddr& destination) {
    auto router = router_.lock();
    if (!router) return common::exceptions::New("missing DNS router");
    // The resolver's own queries may go to a server on loopback; the
    // addresses it returns are checked when they are dialed.
    runtime::Context quiet =
        log::ContextWithOverrideLevel(listener::WithLoopbackRefused(ctx, false), common::logger::Level::kDebug);
    return router->Lookup(quiet, destination.Fqdn, QueryOptions());
  }

  static std::shared_ptr<DatagramConn> Wrap(const common::network::ListenSerialResult& listened, const Socksaddr& destination) {
    return std::make_shared<NATDatagramConn>(listened.conn, listened.addr, destination.Fqdn);
  }

  // Weak: a DNS transport's own dialer is one of these, and the manager and
  // router hold that transport, so strong references would keep the whole
  // engine alive after its close.
  std::weak_ptr<adapter::DNSTransportManager> transports_;
  std::weak_ptr<adapter::DNSRouter> router_;
  std::shared_ptr<common::network::Dialer> dialer_;
  const bool parallel_;
  const std::string server_;
  std::mutex access_;
  adapter::DNSQueryOptions query_options_;  // guarded by access_
  const runtime::Duration fallback_delay_;
  std::once_flag init_once_;
  // Written only inside call_once and read after it, which orders the two, so it needs no lock.
  Error init_err_;
};

// Adds the two calls that carry an interface strategy. They resolve like the base, then pass the
// strategy and type lists on to the network helpers, so the interface choice is made per address
// by the inner dialer.
class ResolveParallelNetworkDialer final : public BaseResolveDialer, public ParallelInterfaceDialer {
 public:
  ResolveParallelNetworkDialer(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer, bool parallel,
                               std::string server, adapter::DNSQueryOptions query_options,
                               runtime::Duration fallback_delay)
      : BaseResolveDialer(ctx, dialer, parallel, std::move(server), std::move(query_options), fallback_delay),
        interfaces_(std::dynamic_pointer_cast<ParallelInterfaceDialer>(dialer)) {}

  // A plain dial has no strategy to pass on, so it takes the base path with its own helpers.
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                            const Socksaddr& destination) override {
    return BaseResolveDialer::DialContext(ctx, network, destination);
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                     const Socksaddr& destination) override {
    return BaseResolveDialer::ListenPacket(ctx, destination);
  }

  Result<std::shared_ptr<Conn>> DialParallelInterface(const runtime::Context& ctx, std::string_view network,
                                                      const Socksaddr& destination, Strategy strategy,
                                                      const InterfaceTypes& network_type,
                                                      const InterfaceTypes& fallback_network_type,
                                                      runtime::Duration fallback_delay) override {
    if (Error e = Init()) return e;
    if (!IsDomain(destination)) return dialer_->DialContext(ctx, network, destination);
    auto addresses = Lookup(ctx, destination);
    if (!addresses.Ok()) return addresses.Err();
    // Zero means the caller gave no delay, and the one from the constructor steps in. The serial
    // branch gets it as well, since each single address may still be raced over interfaces.
    if (fallback_delay == runtime::Duration{}) fallback_delay = fallback_delay_;
    if (parallel_) {
      return dialer::DialParallelNetwork(ctx, dialer_, network, destination, *addresses, PreferIPv6(), strategy,
                                         network_type, fallback_network_type, fallback_delay);
    }
    return dialer::DialSerialNetwork(ctx, dialer_, network, destination, *addresses, strategy, network_type,
                                     fallback_network_type, fallback_delay);
  }

  Result<std::shared_ptr<DatagramConn>> ListenSerialInterfacePacket(const runtime::Context& ctx,
                                                                    const Socksaddr& destination, Strategy strategy,
                                                                    const InterfaceTypes& network_type,
                                                                    const InterfaceTypes& fallback_network_type,
                                                                    runtime::Duration fallback_delay) override {
    if (Error e = Init()) return e;
    if (!IsDomain(destination)) return dialer_->ListenPacket(ctx, destination);
    auto addresses = Lookup(ctx, destination);
    if (!addresses.Ok()) return addresses.Err();
    if (fallback_delay == runtime::Duration{}) fallback_delay = fallback_delay_;
    // Serial whatever parallel_ says: a packet socket opening gives no sign that the peer answers,
    // so there is nothing to race.
    auto listened = dialer::ListenSerialNetworkPacket(ctx, dialer_, destination, *addresses, strategy, network_type,
                                                      fallback_network_type, fallback_delay);
    if (!listened.Ok()) return listened.Err();
    return Wrap(*listened, destination);
  }

 private:
  std::shared_ptr<ParallelInterfaceDialer> interfaces_;
};

}  // namespace

// Chooses by the inner dialer's run-time type, so callers that probe the result with a cast find
// interface support exactly when the inner dialer has it.
std::shared_ptr<ResolveDialer> NewResolveDialer(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                                                bool parallel, std::string server,
                                                adapter::DNSQueryOptions query_options,
                                                runtime::Duration fallback_delay) {
  if (std::dynamic_pointer_cast<ParallelInterfaceDialer>(dialer)) {
    return std::make_shared<ResolveParallelNetworkDialer>(ctx, std::move(dialer), parallel, std::move(server),
                                                          std::move(query_options), fallback_delay);
  }
  return std::make_shared<BaseResolveDialer>(ctx, std::move(dialer), parallel, std::move(server),
                                             std::move(query_options), fallback_delay);
}

}  // namespace velkor::dialer
