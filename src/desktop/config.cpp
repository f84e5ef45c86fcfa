/*
 * Builds the option values the engine starts with, and the smaller ones that capture.cpp uses to
 * create an inbound or replace a DNS server while the engine runs. Hosts, addresses and the
 * resolver come from the Deployment; the rest is fixed here. Servers, rules, outbounds and detours
 * refer to each other by tag text alone, so a tag must be changed everywhere at once, in
 * capture.cpp too.
 */
#include "desktop/config.h"

#include "common/exceptions/exceptions.h"
#include "json/badjson/typed_map.h"
#include "option/dns_server.h"
#include "option/inbound.h"

namespace velkor::desktop {

namespace {

using json::badoption::Listable;

// The literals are fixed; a bad one is a programming error.
json::badoption::Addr Address(const std::string& text) {
  auto a = common::netip::ParseAddr(text);
  if (!a.Ok()) velkor::Panic("bad fixed address " + text);
  return json::badoption::Addr{a.Value()};
}

json::badoption::Prefix Prefix(const std::string& text) {
  auto p = common::netip::ParsePrefix(text);
  if (!p.Ok()) velkor::Panic("bad fixed prefix " + text);
  return json::badoption::Prefix{p.Value()};
}

// The deployment's address texts pass through here, so they must parse just as the literals must;
// a bad one ends in Panic.
Listable<json::badoption::Addr> Addresses(const std::vector<std::string>& texts) {
  std::vector<json::badoption::Addr> out;
  for (const auto& t : texts) out.push_back(Address(t));
  return out;
}

option::DNSServerOptions Server(std::string type, std::string tag, option::OptionsValue options) {
  option::DNSServerOptions s;
  s.Type = std::move(type);
  s.Tag = std::move(tag);
  s.Options = std::move(options);
  return s;
}

// detour is the tag of an outbound; an empty text names none.
option::OptionsValue RemoteUDP(const Deployment& d, const std::string& detour) {
  auto o = std::make_shared<option::RemoteDNSServerOptions>();
  o->Server = d.resolver_server;
  o->ServerPort = d.resolver_port;
  o->Detour = detour;
  return option::OptionsValue::Of(o);
}

option::DNSRule RouteDNS(std::string tag, uint32_t order, std::string server) {
  option::DNSRule r;
  r.Tag = std::move(tag);
  r.Order = order;
  r.Type = "default";
  r.DefaultOptions.Action = "route";
  r.DefaultOptions.RouteOptions.Server = std::move(server);
  return r;
}

// UnmarshalJSON takes JSON text, so the bare name is put in quotes first.
option::DNSQueryType QueryType(std::string_view name) {
  option::DNSQueryType t;
  if (Error err = t.UnmarshalJSON("\"" + std::string(name) + "\"")) velkor::Panic(err.Text());
  return t;
}

}  // namespace

// Used both for the starting configuration and by applyProxyDNSConfig, so a switch on the running
// engine gives the same server as a fresh start with that setting.
option::OptionsValue RemoteVelkorDNSOptions(bool proxy_dns_requests, const Deployment& deployment) {
  return RemoteUDP(deployment, proxy_dns_requests ? "vrn" : "");
}

option::EngineOptions GenerateConfig(bool proxy_dns_requests, const Deployment& d) {
  option::EngineOptions o;

  auto log = std::make_shared<option::LogOptions>();
  log->Level = "error";
  log->DNS = false;
  o.Log = log;

  // Insertion order is kept: the resolver, the development host, the
  // resolver's second name.
  auto predefined = std::make_shared<json::badjson::TypedMap<std::string, Listable<json::badoption::Addr>>>();
  predefined->Put(d.resolver_host, Addresses(d.resolver_addresses));
  predefined->Put(d.dev_api_host, Addresses(d.dev_api_addresses));
  predefined->Put(d.resolver_host2, Addresses(d.resolver_addresses));
  auto hosts = std::make_shared<option::HostsDNSServerOptions>();
  hosts->Predefined = predefined;

  auto fakeip = std::make_shared<option::FakeIPDNSServerOptions>();
  fakeip->Inet4Range = Prefix("172.18.1.0/24");
  fakeip->Inet6Range = Prefix("fd4c:5a7a:9d3e:f::/64");

  auto dns = std::make_shared<option::DNSOptions>();
  dns->Servers.push_back(Server("local", "local", {}));
  dns->Servers.push_back(Server("hosts", "predefined", option::OptionsValue::Of(hosts)));
  dns->Servers.push_back(Server("fakeip", "fakeip", option::OptionsValue::Of(fakeip)));
  // The bootstrap server never has a detour, whatever the switch says.
  dns->Servers.push_back(Server("udp", "bootstrap", RemoteUDP(d, "")));
  dns->Servers.push_back(Server("udp", "remote-velkor", RemoteVelkorDNSOptions(proxy_dns_requests, d)));
  // Goes through "vrn" in both settings, while "remote-velkor" does so only when DNS requests are
  // proxied.
  dns->Servers.push_back(Server("udp", "remote-velkor-proxied", RemoteUDP(d, "vrn")));

  auto bootstrap = RouteDNS("bootstrap", 0, "bootstrap");
  bootstrap.DefaultOptions.Domain = std::vector<std::string>{d.connectivity_host, d.connectivity_host_www};
  bootstrap.DefaultOptions.DomainSuffix = d.own_suffixes;
  auto google = RouteDNS("dns_google", 0, "predefined");
  // The same three names that were put in the predefined map; a name added to one list needs
  // adding to the other.
  google.DefaultOptions.Domain = std::vector<std::string>{d.resolver_host, d.dev_api_host, d.resolver_host2};
  // This rule names no domain, so A and AAAA queries for the hosts above fit it as well; it stands
  // last and has the highest order number.
  auto fake = RouteDNS("fakeip", 10000, "fakeip");
  fake.DefaultOptions.QueryType = std::vector<option::DNSQueryType>{QueryType("A"), QueryType("AAAA")};
  dns->Rules = {bootstrap, google, fake};
  // The same choice that applyProxyDNSConfig makes with SetDefault; the two must agree.
  dns->Final = proxy_dns_requests ? "remote-velkor" : "local";
  o.DNS = dns;

  option::Outbound direct;
  direct.Type = "direct";
  direct.Tag = "direct";
  option::Outbound vrn;
  // The tag that the detours above refer to.
  vrn.Type = "vrn";
  vrn.Tag = "vrn";
  o.Outbounds = {direct, vrn};

  auto route = std::make_shared<option::RouteOptions>();
  route->GeoIP = true;
  route->FindProcess = true;
  option::Rule sniff;
  sniff.Tag = "sniff";
  sniff.Order = 1;
  sniff.Type = "default";
  // The tags under which StartProxy creates its inbounds. No inbound is listed in these options,
  // since capture is started and stopped separately.
  sniff.DefaultOptions.Inbound = std::vector<std::string>{"ndis", "tun"};
  sniff.DefaultOptions.Action = "sniff";
  option::Rule hijack;
  hijack.Tag = "hijack-dns";
  hijack.Order = 2;
  hijack.Type = "logical";
  // Either match is enough: traffic recognised as DNS on another port, or anything to port 53. The
  // two inner rules carry only conditions; the action belongs to the outer one.
  hijack.LogicalOptions.Mode = "or";
  option::Rule by_protocol;
  by_protocol.Type = "default";
  by_protocol.DefaultOptions.Protocol = std::vector<std::string>{"dns"};
  option::Rule by_port;
  by_port.Type = "default";
  by_port.DefaultOptions.Port = std::vector<uint16_t>{53};
  hijack.LogicalOptions.Rules = {by_protocol, by_port};
  hijack.LogicalOptions.Action = "hijack-dns";
  route->Rules = {sniff, hijack};
  o.Route = route;

  auto switches = std::make_shared<option::VelkorOptions>();
  switches->EnableNdis = true;
  switches->Service = true;
  o.Switches = switches;
  return o;
}

option::OptionsValue TunCaptureOptions() {
  auto o = std::make_shared<option::TunInboundOptions>();
  o->InterfaceName = kTunInterfaceName;
  o->Address = std::vector<json::badoption::Prefix>{Prefix("172.18.0.1/30"), Prefix("fd4c:5a7a:9d3e::1/126")};
  o->AutoRoute = true;
  o->Stack = "userspace";
  return option::OptionsValue::Of(o);
}

// No field is set, so the packet filter inbound runs on the defaults of its options type.
option::OptionsValue NDISCaptureOptions() { return option::OptionsValue::Of(std::make_shared<option::NDISInboundOptions>()); }

}  // namespace velkor::desktop
