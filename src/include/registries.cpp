#include "include/registries.h"

#include "common/exceptions/exceptions.h"
#include "option/dns_server.h"
#include "option/endpoint.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "option/service.h"
#include "protocol/direct/inbound.h"
#include "protocol/direct/outbound.h"
#include "protocol/http/inbound.h"
#include "protocol/socks/inbound.h"
#include "protocol/socks/outbound.h"
#include "protocol/tun/inbound.h"

namespace velkor::include {

namespace ex = common::exceptions;
using adapter::LoggerPtr;
using adapter::Router;

namespace {

// Builds nothing yet: the component's package registers the real one.
template <class C>
auto Pending(std::string what) {
  return [what](auto&&...) -> Result<std::shared_ptr<C>> { return ex::New(what, " is not included in this build"); };
}

using DNSTable = adapter::TypeTable<adapter::DNSTransport, const runtime::Context&, LoggerPtr, std::string>;

class DNSTransports : public adapter::DNSTransportRegistry, public option::DNSTransportOptionsRegistry {
 public:
  DNSTransports() : table_("transport type not found: ") {}
  std::optional<adapter::OptionsValue> CreateOptions(std::string_view type) override {
    auto made = table_.NewOptions(type);
    if (!made) return std::nullopt;
    return adapter::OptionsValue(*made);
  }
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override {
    auto made = table_.NewOptions(type);
    if (!made) return {option::OptionsValue(), false};
    return {*made, true};
  }
  Result<std::shared_ptr<adapter::DNSTransport>> CreateDNSTransport(const runtime::Context& ctx, LoggerPtr logger,
                                                                    std::string tag, std::string type,
                                                                    adapter::OptionsValue options) override {
    return table_.Create(type, ctx, std::move(logger), std::move(tag), options);
  }
  DNSTable& table() { return table_; }

 private:
  DNSTable table_;
};

}  // namespace

std::shared_ptr<adapter::inbound::Registry> InboundRegistry() {
  using adapter::Inbound;
  auto r = adapter::inbound::NewRegistry();
  adapter::inbound::Register<option::TunInboundOptions>(
      *r, "tun",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::TunInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::tun::Inbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Inbound>(made.Value());
      });
  adapter::inbound::Register<option::DirectInboundOptions>(
      *r, "direct",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::DirectInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::direct::Inbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                   std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Inbound>(made.Value());
      });
  adapter::inbound::Register<option::SocksInboundOptions>(
      *r, "socks",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::SocksInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        return std::shared_ptr<Inbound>(protocol::socks::Inbound::New(ctx, std::move(router), std::move(logger),
                                                                      std::move(tag), std::move(options)));
      });
  adapter::inbound::Register<option::HTTPInboundOptions>(
      *r, "http",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::HTTPInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::http::Inbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                 std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Inbound>(made.Value());
      });
  adapter::inbound::Register<option::VrnInboundOptions>(*r, "vrn", Pending<Inbound>("vrn inbound"));
  adapter::inbound::Register<option::NDISInboundOptions>(*r, "ndis", Pending<Inbound>("ndis inbound"));
  return r;
}

std::shared_ptr<adapter::outbound::Registry> OutboundRegistry() {
  using adapter::Outbound;
  auto r = adapter::outbound::NewRegistry();
  adapter::outbound::Register<option::DirectOutboundOptions>(
      *r, "direct",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::DirectOutboundOptions options) -> Result<std::shared_ptr<Outbound>> {
        auto made = protocol::direct::Outbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                    std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Outbound>(made.Value());
      });
  adapter::outbound::Register<option::StubOptions>(*r, "vrn", Pending<Outbound>("vrn outbound"));
  adapter::outbound::Register<option::SOCKSOutboundOptions>(
      *r, "socks",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::SOCKSOutboundOptions options) -> Result<std::shared_ptr<Outbound>> {
        auto made = protocol::socks::Outbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                   std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Outbound>(made.Value());
      });
  return r;
}

std::shared_ptr<adapter::endpoint::Registry> EndpointRegistry() {
  auto r = adapter::endpoint::NewRegistry();
  adapter::endpoint::Register<option::WireGuardEndpointOptions>(
      *r, "wireguard", Pending<adapter::Endpoint>("wireguard endpoint"));
  return r;
}

std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() {
  using adapter::DNSTransport;
  auto r = std::make_shared<DNSTransports>();
  auto& t = r->table();
  adapter::RegisterTyped<option::RemoteDNSServerOptions>(t, "tcp", Pending<DNSTransport>("tcp DNS server"));
  adapter::RegisterTyped<option::RemoteDNSServerOptions>(t, "udp", Pending<DNSTransport>("udp DNS server"));
  adapter::RegisterTyped<option::RemoteTLSDNSServerOptions>(t, "tls", Pending<DNSTransport>("tls DNS server"));
  adapter::RegisterTyped<option::RemoteHTTPSDNSServerOptions>(t, "https",
                                                              Pending<DNSTransport>("https DNS server"));
  adapter::RegisterTyped<option::HostsDNSServerOptions>(t, "hosts", Pending<DNSTransport>("hosts DNS server"));
  adapter::RegisterTyped<option::LocalDNSServerOptions>(t, "local", Pending<DNSTransport>("local DNS server"));
  adapter::RegisterTyped<option::FakeIPDNSServerOptions>(t, "fakeip",
                                                         Pending<DNSTransport>("fakeip DNS server"));
  adapter::RegisterTyped<option::ResolvedDNSServerOptions>(
      t, "resolved", [](auto&&...) -> Result<std::shared_ptr<DNSTransport>> {
        return ex::New("resolved DNS server is only supported on Linux");
      });
  adapter::RegisterTyped<option::DHCPDNSServerOptions>(t, "dhcp", Pending<DNSTransport>("dhcp DNS server"));
  return r;
}

std::shared_ptr<adapter::service::Registry> ServiceRegistry() {
  auto r = adapter::service::NewRegistry();
  adapter::service::Register<option::ResolvedServiceOptions>(
      *r, "resolved", [](auto&&...) -> Result<std::shared_ptr<adapter::Service>> {
        return ex::New("resolved service is only supported on Linux");
      });
  return r;
}

}  // namespace velkor::include
