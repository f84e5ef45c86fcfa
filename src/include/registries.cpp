/*
 * Ties the type words of a configuration to the code that builds them. Each registry entry joins
 * an options type, a word and a constructor: the registry can make an empty record for the word,
 * and on creation the constructor receives the filled one. The constructor builds the concrete
 * adapter and returns it as an interface pointer, or passes the error on. Words are separate per
 * registry, so "direct" or "socks" can name an inbound and an outbound with different options.
 */
#include "include/registries.h"

#include "common/exceptions/exceptions.h"
#include "dialer/default.h"
#include "dialer/detour.h"
#include "common/netip/addr.h"
#include "dns/include/registry.h"
#include "option/endpoint.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "option/service.h"
#include "protocol/direct/inbound.h"
#include "protocol/direct/outbound.h"
#include "protocol/http/inbound.h"
#include "protocol/ndis/inbound.h"
#include "protocol/socks/inbound.h"
#include "protocol/socks/outbound.h"
#include "protocol/tun/inbound.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/server/inbound.h"
#include "protocol/wireguard/endpoint.h"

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

}  // namespace

std::shared_ptr<adapter::inbound::Registry> InboundRegistry() {
  using adapter::Inbound;
  auto r = adapter::inbound::NewRegistry();
  // The template argument and the lambda's last parameter must name the same record type: the
  // first decides what is made for the word, the second what the constructor accepts.
  adapter::inbound::Register<option::TunInboundOptions>(
      *r, "tun",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::TunInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::tun::Inbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                std::move(options));
        // A failure leaves with its own text; on success the concrete pointer is converted to the
        // interface. Other entries whose New returns a Result end in the same way.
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
        // This New hands back the pointer itself, not a Result, so there is no error to check
        // here.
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
  // The inbound side of this word has an options record of its own; the outbound of the same name
  // takes StubOptions.
  adapter::inbound::Register<option::VrnInboundOptions>(
      *r, "vrn",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::VrnInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::vrn::server::Inbound::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                        std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Inbound>(made.Value());
      });
  adapter::inbound::Register<option::NDISInboundOptions>(
      *r, "ndis",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::NDISInboundOptions options) -> Result<std::shared_ptr<Inbound>> {
        auto made = protocol::ndis::Inbound::NewInbound(ctx, std::move(router), std::move(logger), std::move(tag),
                                                        std::move(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Inbound>(made.Value());
      });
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
  // The options parameter is left unnamed: the client is built from the context, router, logger
  // and tag alone, and no value from the record reaches it.
  adapter::outbound::Register<option::StubOptions>(
      *r, "vrn",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::StubOptions) -> Result<std::shared_ptr<Outbound>> {
        return std::shared_ptr<Outbound>(
            protocol::vrn::client::Outbound::NewOutbound(ctx, std::move(router), std::move(logger), std::move(tag)));
      });
  adapter::outbound::Register<option::SOCKSOutboundOptions>(
      *r, "socks",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::SOCKSOutboundOptions options) -> Result<std::shared_ptr<Outbound>> {
        // New can refuse the options: a Version of "5x" gives "unknown socks version: 5x", and no
        // outbound is made.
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
      *r, "wireguard",
      [](const runtime::Context& ctx, std::shared_ptr<Router> router, LoggerPtr logger, std::string tag,
         option::WireGuardEndpointOptions options) -> Result<std::shared_ptr<adapter::Endpoint>> {
        // Peers named by domain need a dialer that resolves, also through a detour.
        bool named_peer = false;
        for (const auto& peer : options.Peers) named_peer = named_peer || !common::netip::ParseAddr(peer.Address).Ok();
        // listen_port: the bind's UDP socket takes that local port.
        auto dialer_options = options.TakeDialerOptions();
        // The endpoint's ListenPort overwrites whatever bind port the dialer options held. It must
        // be set before the dialer is made from them.
        dialer_options.UDPBindPort = options.ListenPort;
        auto dialer = dialer::NewWithOptions({.Context = ctx,
                                                      .Options = dialer_options,
                                                      .ResolveDestination = named_peer,
                                                      .ResolveThroughDetour = true});
        // Without a default dialer the creation ends here, before an endpoint exists.
        if (!dialer.Ok()) return dialer.Err();
        protocol::wireguard::EndpointDeps deps;
        deps.DefaultDialer = std::move(dialer).Value();
        // Makes a dialer tied to one network interface. It starts from fresh DialerOptions, so the
        // endpoint's listen port and its other dialer settings do not carry over. ctx is captured
        // by value, since the endpoint may call this after the surrounding constructor has
        // returned and its reference parameter is gone.
        deps.CreateDialer = [ctx](const std::string& name) -> std::shared_ptr<common::network::Dialer> {
          option::DialerOptions bound;
          bound.BindInterface = name;
          auto made = dialer::NewDefault(ctx, bound);
          // The return type has no place for an error, so a failure becomes a null pointer and its
          // text is lost; the caller has to check for null.
          if (!made.Ok()) return nullptr;
          return std::move(made).Value();
        };
        auto made = protocol::wireguard::Endpoint::New(ctx, std::move(router), std::move(logger), std::move(tag),
                                                       options, std::move(deps));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<adapter::Endpoint>(made.Value());
      });
  return r;
}

// The qualified name matters: DNSTransportRegistry() alone would name this very function and call
// itself without end.
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry() { return dns::include::DNSTransportRegistry(); }

std::shared_ptr<adapter::service::Registry> ServiceRegistry() {
  auto r = adapter::service::NewRegistry();
  // The word is registered although it cannot be built here, so its options are still recognized
  // and creation fails with the platform message; a word that is not registered fails with "type
  // not found" instead. The constructor takes arguments of any kind and ignores them.
  adapter::service::Register<option::ResolvedServiceOptions>(
      *r, "resolved", [](auto&&...) -> Result<std::shared_ptr<adapter::Service>> {
        return ex::New("resolved service is only supported on Linux");
      });
  return r;
}

}  // namespace velkor::include
