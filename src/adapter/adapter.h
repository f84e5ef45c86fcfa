// Component contracts: the lifecycle of every component, the four component
// kinds with their managers and registries, the handlers through which packet
// stacks and protocol libraries hand connections to an inbound, the
// connection manager and trackers through which the router dials and copies,
// the certificate store, the packet-filter service and the server.
//
// Components meet only through these contracts, found in the context's
// service registry or through their managers. Optional capabilities are
// separate small interfaces that callers look for with common::Cast.
//
// A connection handed to a handler with a close callback belongs to the
// handler: it closes the connection and calls the callback exactly once with
// the error that ended it (none for a normal end).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound.h"
#include "adapter/lifecycle.h"
#include "common/buf/buffer.h"
#include "common/logger/logger.h"
#include "common/netip/addr.h"
#include "common/network/dialer.h"
#include "runtime/context.h"

struct x509_store_st;  // OpenSSL's X509_STORE: a set of trusted roots

namespace velkor::log {
class Factory;
}
namespace velkor::filterapi {
class FilterApi;
namespace driver {
class StaticFilters;
}
}  // namespace velkor::filterapi
namespace velkor::common::netipx {
class IPSet;
}
namespace re2 {
class RE2;
}

namespace velkor::adapter {

using common::buf::BufferPtr;
using common::network::CloseHandler;
using LoggerPtr = std::shared_ptr<common::logger::ContextLogger>;
// A component's typed options record, as the options registry made it.
using OptionsValue = std::any;

class Router;
class DNSTransport;
class Rule;

// Components

class Inbound : public Lifecycle {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
};

class Outbound : public common::network::Dialer {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  // "tcp" and/or "udp". The router sends no stream to an outbound without
  // "tcp" ("TCP is not supported by outbound: " and the tag).
  virtual std::vector<std::string> Network() const = 0;
  // Tags that must be started before this one.
  virtual std::vector<std::string> Dependencies() const = 0;
};

// Accepts flows and dials them (the WireGuard endpoint).
class Endpoint : public Outbound, public Lifecycle {};

class Service : public Lifecycle {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
};

// An optional internal service built by NewServer; this build has none.
class Server : public LifecycleService {};

// Managers (tag-keyed tables; each guards its own).

class InboundManager : public Lifecycle {
 public:
  virtual Error Create(const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger,
                       std::string tag, std::string type, OptionsValue options) = 0;
  virtual Error Remove(std::string_view tag) = 0;
  virtual std::shared_ptr<Inbound> Get(std::string_view tag) = 0;  // null when unknown
  virtual std::vector<std::shared_ptr<Inbound>> Inbounds() = 0;
};

class OutboundManager : public Lifecycle {
 public:
  virtual Error Create(const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger,
                       std::string tag, std::string type, OptionsValue options) = 0;
  virtual Error Remove(std::string_view tag) = 0;
  virtual std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() = 0;
  virtual std::shared_ptr<adapter::Outbound> Default() = 0;
};

class EndpointManager : public Lifecycle {
 public:
  virtual Error Create(const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger,
                       std::string tag, std::string type, OptionsValue options) = 0;
  virtual Error Remove(std::string_view tag) = 0;
  virtual std::shared_ptr<Endpoint> Get(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<Endpoint>> Endpoints() = 0;
};

class ServiceManager : public Lifecycle {
 public:
  virtual Error Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag, std::string type,
                       OptionsValue options) = 0;
  virtual Error Remove(std::string_view tag) = 0;
  virtual std::shared_ptr<adapter::Service> Get(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<adapter::Service>> Services() = 0;
};

// Registries: a new empty options value per type word, and the constructor.

class OptionsCreator {
 public:
  virtual ~OptionsCreator() = default;
  virtual std::optional<OptionsValue> CreateOptions(std::string_view type) = 0;
};

class InboundRegistry : public OptionsCreator {
 public:
  virtual Result<std::shared_ptr<Inbound>> Create(const runtime::Context& ctx, std::shared_ptr<Router> router,
                                                  LoggerPtr logger, std::string tag, std::string type,
                                                  OptionsValue options) = 0;
};

class OutboundRegistry : public OptionsCreator {
 public:
  virtual Result<std::shared_ptr<Outbound>> CreateOutbound(const runtime::Context& ctx,
                                                           std::shared_ptr<Router> router, LoggerPtr logger,
                                                           std::string tag, std::string type,
                                                           OptionsValue options) = 0;
};

class EndpointRegistry : public OptionsCreator {
 public:
  virtual Result<std::shared_ptr<Endpoint>> Create(const runtime::Context& ctx, std::shared_ptr<Router> router,
                                                   LoggerPtr logger, std::string tag, std::string type,
                                                   OptionsValue options) = 0;
};

class ServiceRegistry : public OptionsCreator {
 public:
  virtual Result<std::shared_ptr<Service>> Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                  std::string type, OptionsValue options) = 0;
};

class DNSTransportRegistry : public OptionsCreator {
 public:
  virtual Result<std::shared_ptr<DNSTransport>> CreateDNSTransport(const runtime::Context& ctx, LoggerPtr logger,
                                                                   std::string tag, std::string type,
                                                                   OptionsValue options) = 0;
};

// Handlers. None returns an error: failures end the connection and reach the
// close callback.

class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  virtual void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<Conn> conn, InboundContext metadata,
                               CloseHandler on_close) = 0;
};

class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<PacketConn> conn,
                                     InboundContext metadata, CloseHandler on_close) = 0;
};

// Owns the buffer it is given.
class PacketHandlerEx {
 public:
  virtual ~PacketHandlerEx() = default;
  virtual void NewPacketEx(BufferPtr buffer, const Socksaddr& source) = 0;
};

class OOBPacketHandlerEx {
 public:
  virtual ~OOBPacketHandlerEx() = default;
  virtual void NewPacketEx(BufferPtr buffer, std::vector<uint8_t> oob, const Socksaddr& source) = 0;
};

// The part of the router that inbounds use; the UDP-over-stream router
// offers it too.
class ConnectionRouterEx {
 public:
  virtual ~ConnectionRouterEx() = default;
  virtual void RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<Conn> conn, InboundContext metadata,
                                 CloseHandler on_close) = 0;
  virtual void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<PacketConn> conn,
                                       InboundContext metadata, CloseHandler on_close) = 0;
};

// Optional: told by the network manager after the default interface changed.
class InterfaceUpdateListener {
 public:
  virtual ~InterfaceUpdateListener() = default;
  virtual void InterfaceUpdated() = 0;
};

// Dials and copies for the router; closes every connection it copies at Close.
class ConnectionManager : public Lifecycle {
 public:
  virtual void NewConnection(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                             std::shared_ptr<Conn> conn, InboundContext metadata, CloseHandler on_close) = 0;
  virtual void NewPacketConnection(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                                   std::shared_ptr<PacketConn> conn, InboundContext metadata,
                                   CloseHandler on_close) = 0;
};

// Called by the router, in the order appended, each on what the previous
// returned; a tracker with nothing to wrap returns its argument.
class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  virtual std::shared_ptr<Conn> RoutedConnection(const runtime::Context& ctx, std::shared_ptr<Conn> conn,
                                                 const InboundContext& metadata, std::shared_ptr<Rule> matched_rule,
                                                 std::shared_ptr<Outbound> outbound) = 0;
  virtual std::shared_ptr<PacketConn> RoutedPacketConnection(const runtime::Context& ctx,
                                                             std::shared_ptr<PacketConn> conn,
                                                             const InboundContext& metadata,
                                                             std::shared_ptr<Rule> matched_rule,
                                                             std::shared_ptr<Outbound> outbound) = 0;
};

class CertificateStore : public LifecycleService {
 public:
  virtual x509_store_st* Pool() = 0;
};

// The store's pool when the context's registry has a certificate store,
// else null (the TLS set-up then uses the system's roots).
x509_store_st* RootPoolFromContext(const runtime::Context& ctx);

// A hook of the packet filter, called with the fresh list of bound adapters
// (a filterapi::TcpAdapterList).
using AdapterChangeHook = std::function<void(const std::any& adapters)>;
// Given by registration; names exactly that hook for its removal.
using AdapterChangeHookHandle = uint64_t;

// The rule values are shared, immutable and compiled by their maker; the
// service keeps and tests them. Lists handed out are snapshots: a rebuild
// makes new ones.
using IPSetPtr = std::shared_ptr<const common::netipx::IPSet>;
using RegexPtr = std::shared_ptr<const re2::RE2>;

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  virtual std::shared_ptr<filterapi::FilterApi> FilterApi() = 0;
  virtual std::shared_ptr<filterapi::driver::StaticFilters> StaticFilters() = 0;
  virtual void SetProfileRule(std::string profile_id, std::vector<std::string> process_names,
                              std::vector<std::string> process_paths, std::vector<RegexPtr> process_path_regex,
                              std::vector<IPSetPtr> ip_sets, bool hijack_dns) = 0;
  virtual void RemoveProfileRule(std::string_view profile_id) = 0;
  virtual void ReloadRules() = 0;
  // An invalid destination stands for none: it is in no IP set.
  virtual bool Match(std::string_view process_path, const common::netip::Addr& destination) = 0;
  virtual bool ShouldHijackDNS(std::string_view process_path) = 0;
  virtual std::shared_ptr<const std::vector<std::string>> GetProcessName() = 0;
  virtual std::shared_ptr<const std::vector<std::string>> GetProcessPath() = 0;
  virtual std::shared_ptr<const std::vector<RegexPtr>> GetProcessPathRegex() = 0;
  virtual std::shared_ptr<const std::vector<IPSetPtr>> GetIPSet() = 0;
  virtual void SetProxyDNSRequests(bool on) = 0;
  virtual bool ProxyDNSRequests() = 0;
  virtual AdapterChangeHookHandle RegisterAdapterChangeHook(AdapterChangeHook hook) = 0;
  // Removes the hook registration gave this handle for; an unknown handle
  // removes nothing.
  virtual void UnregisterAdapterChangeHook(AdapterChangeHookHandle handle) = 0;
  virtual void ClearAdapterChangeHooks() = 0;
};

using ServerConstructor =
    std::function<Result<std::shared_ptr<Server>>(const runtime::Context& ctx, std::shared_ptr<log::Factory>)>;
// Process-wide; this build registers one that always fails.
void RegisterServerConstructor(ServerConstructor constructor);
// An invalid-argument error when no constructor is registered.
Result<std::shared_ptr<Server>> NewServer(const runtime::Context& ctx, std::shared_ptr<log::Factory> log_factory);

}  // namespace velkor::adapter
