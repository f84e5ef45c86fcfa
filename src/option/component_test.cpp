// Component options records, section entries through the options
// registries, and the engine option sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "option/dns_server.h"
#include "option/endpoint.h"
#include "option/engine.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "option/registry_testing.h"
#include "option/service.h"
#include "service/registry.h"

namespace velkor::option {
namespace {

// Marshals a value and returns the text. The check is EXPECT because ASSERT cannot be used in a
// function that returns a value; after a failure the empty string makes the caller's comparison
// fail as well. The default context carries no registries.
template <class T>
std::string WriteWith(const T& v, const json::Context& ctx = json::Context()) {
  auto out = json::MarshalContext(ctx, v);
  EXPECT_TRUE(out.Ok()) << (out.Ok() ? "" : out.Err().Text());
  return out.Ok() ? *out : "";
}

// A context carrying test registries for every kind.
json::Context RegistryContext() {
  auto inbounds = std::make_shared<testing::MapOptionsRegistry<InboundOptionsRegistry>>();
  // The same type name may map to different records per kind: "vrn" is VrnInboundOptions here and
  // StubOptions among the outbounds. "socks" is left out of the outbounds because a test below
  // needs an unknown type.
  inbounds->Register<TunInboundOptions>("tun");
  inbounds->Register<VrnInboundOptions>("vrn");
  auto outbounds = std::make_shared<testing::MapOptionsRegistry<OutboundOptionsRegistry>>();
  outbounds->Register<DirectOutboundOptions>("direct");
  outbounds->Register<StubOptions>("vrn");
  auto transports = std::make_shared<testing::MapOptionsRegistry<DNSTransportOptionsRegistry>>();
  transports->Register<RemoteDNSServerOptions>("udp");
  transports->Register<HostsDNSServerOptions>("hosts");
  transports->Register<RemoteHTTPSDNSServerOptions>("https");
  auto services = std::make_shared<testing::MapOptionsRegistry<ServiceOptionsRegistry>>();
  services->Register<ResolvedServiceOptions>("resolved");
  // Each registry is stored under its interface type, not under MapOptionsRegistry, so the
  // explicit template argument matters. ContextWith makes the context first, and the later calls
  // add to that same context.
  json::Context ctx = service::ContextWith<InboundOptionsRegistry>(runtime::Background(), inbounds);
  service::MustRegister<OutboundOptionsRegistry>(ctx, outbounds);
  service::MustRegister<DNSTransportOptionsRegistry>(ctx, transports);
  service::MustRegister<ServiceOptionsRegistry>(ctx, services);
  return ctx;
}

// CreateOptions returns the options and a found flag. An unregistered type gives a false flag and
// empty options, not an error.
TEST(OptionsRegistry, CreatesRegisteredTypesOnly) {
  testing::MapOptionsRegistry<OutboundOptionsRegistry> registry;
  registry.Register<StubOptions>("vrn");
  auto [stub, found] = registry.CreateOptions("vrn");
  EXPECT_TRUE(found);
  EXPECT_NE(stub.Get<StubOptions>(), nullptr);
  auto [none, missing] = registry.CreateOptions("socks");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(none.Empty());
}

// The "type" key selects the record through the registry in the context, and the other keys fill
// that record. An Error tests true when it is set, so ASSERT_FALSE means the read succeeded.
TEST(Entry, ReadsTypedOptionsThroughTheContext) {
  json::Context ctx = RegistryContext();
  DNSServerOptions udp;
  ASSERT_FALSE(json::UnmarshalContext(ctx, R"({"type":"udp","tag":"g","server":"8.8.8.8","server_port":53})", &udp));
  auto* remote = udp.Options.Get<RemoteDNSServerOptions>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Build().String(), "8.8.8.8:53");
  EXPECT_FALSE(remote->ServerIsDomain());
  EXPECT_EQ(WriteWith(udp, ctx), R"({"type":"udp","tag":"g","server":"8.8.8.8","server_port":53})");

  DNSServerOptions named;
  ASSERT_FALSE(json::UnmarshalContext(ctx, R"({"type":"udp","server":"dns.example"})", &named));
  auto dest = named.Options.Get<RemoteDNSServerOptions>()->Build();
  EXPECT_TRUE(dest.IsFqdn());
  // No default port is filled in at this level: a server without server_port keeps port 0.
  EXPECT_EQ(dest.Port, 0);

  // The https record keeps "method" although queries always go by POST.
  DNSServerOptions https;
  // The stray "unknown" key is accepted here, whereas the resolved service record rejects such
  // keys.
  ASSERT_FALSE(json::UnmarshalContext(
      ctx, R"({"type":"https","server":"1.1.1.1","tls":{"server_name":"one"},"method":"GET","unknown":1})", &https));
  EXPECT_EQ(https.Options.Get<RemoteHTTPSDNSServerOptions>()->Method, "GET");
  EXPECT_EQ(https.Options.Get<RemoteHTTPSDNSServerOptions>()->TLS->ServerName, "one");

  // The names and the addresses are both in descending order, so any sorting on the way through
  // would show up in the comparison. "::1" stands as a bare string and must be written back as
  // one, not as a list.
  const char* hosts_doc =
      R"({"type":"hosts","predefined":{"z.example":["10.0.0.4","10.0.0.3","10.0.0.2","10.0.0.1"],"a.example":"::1"}})";
  DNSServerOptions hosts;
  ASSERT_FALSE(json::UnmarshalContext(ctx, hosts_doc, &hosts));
  auto& predefined = *hosts.Options.Get<HostsDNSServerOptions>()->Predefined;
  EXPECT_EQ(predefined.Keys(), (std::vector<std::string>{"z.example", "a.example"}));
  EXPECT_EQ(WriteWith(hosts, ctx), hosts_doc);

  Outbound out;
  // Two different failures: with a registry present the type is not known to it, while without a
  // registry even "direct", which RegistryContext does register, cannot be resolved.
  EXPECT_EQ(json::UnmarshalContext(ctx, R"({"type":"socks"})", &out).Text(), "unknown outbound type: socks");
  EXPECT_EQ(json::Unmarshal(R"({"type":"direct"})", &out).Text(), "missing outbound options registry in context");
  // Writing needs no registry. An entry with a type but no options gives just the type, and one
  // without a type gives an empty object.
  Outbound stub;
  stub.Type = "vrn";
  EXPECT_EQ(WriteWith(stub), R"({"type":"vrn"})");
  InboundEntry untyped;
  EXPECT_EQ(WriteWith(untyped), "{}");
}

TEST(Inbound, RecordsReadLenientlyAndWriteTheirKeys) {
  json::Context ctx = RegistryContext();
  InboundEntry tun;
  ASSERT_FALSE(json::UnmarshalContext(
      ctx, R"({"type":"tun","interface_name":"velkor0","address":["172.19.0.1/30","fdfe::1/126"],)"
           R"("auto_route":true,"stack":"userspace","no_such_key":true})",
      &tun));
  auto* t = tun.Options.Get<TunInboundOptions>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Address.size(), 2u);
  // Clears, on a copy, exactly the four fields the document set. The rest must then write as "{}",
  // which shows that no other field was touched and that no_such_key left nothing behind.
  TunInboundOptions rest = *t;
  rest.InterfaceName.clear();
  rest.Address = {};
  rest.AutoRoute = false;
  rest.Stack.clear();
  EXPECT_EQ(WriteWith(rest), "{}");

  VrnInboundOptions vrn;
  EXPECT_EQ(WriteWith(vrn), R"({"users":[]})");  // never without the key
  VelkorSession session;
  session.UserID = *UUID::Parse("0187a3c2-5b6e-6d4f-8a9b-0c1d2e3f4a5b");
  session.Routes = 2;
  // Sessions are written under the key "users", not under the member's name.
  vrn.Sessions.push_back(session);
  std::string doc = WriteWith(vrn);
  // SessionID was never set, yet it is written as a full all-zero UUID, while other unset session
  // fields are left out.
  EXPECT_EQ(doc, R"({"users":[{"user_id":"0187a3c2-5b6e-6d4f-8a9b-0c1d2e3f4a5b",)"
                 R"("session_id":"00000000-0000-0000-0000-000000000000","routes":2}]})");
  VrnInboundOptions back;
  ASSERT_FALSE(json::Unmarshal(doc, &back));
  EXPECT_EQ(back.Sessions.at(0).UserID, session.UserID);
  // The error from UUID::Parse must travel up through the list and the record to the outer read.
  EXPECT_TRUE(json::Unmarshal(R"({"users":[{"user_id":"not-a-uuid"}]})", &back));

  SocksInboundOptions socks;
  socks.Users.push_back({"u", "p"});
  // These user records use the capitalised keys Username and Password, unlike the lower-case keys
  // around them.
  EXPECT_EQ(WriteWith(socks), R"({"users":[{"Username":"u","Password":"p"}]})");
}

// The bytes 1, 2, 3 split into the 6-bit groups 0, 16, 8, 3, which base64 writes as "AQID" instead
// of a list of numbers. The endpoint's address and private_key are written even when empty, as
// null and "".
TEST(Endpoint, WireGuardPeerReservedIsBase64) {
  WireGuardEndpointOptions wg;
  WireGuardPeer peer;
  peer.Reserved = {1, 2, 3};
  wg.Peers.push_back(peer);
  wg.Detour = "direct";
  EXPECT_EQ(WriteWith(wg), R"({"address":null,"private_key":"","peers":[{"reserved":"AQID"}],"detour":"direct"})");
}

TEST(Service, ResolvedDefaultsAndStrictKeys) {
  json::Context ctx = RegistryContext();
  ServiceEntry entry;
  ASSERT_FALSE(json::UnmarshalContext(ctx, R"({"type":"resolved","tag":"r"})", &entry));
  auto* resolved = entry.Options.Get<ResolvedServiceOptions>();
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->Listen->addr.String(), "127.0.0.53");
  EXPECT_EQ(resolved->ListenPort, 53);
  EXPECT_EQ(WriteWith(*resolved), "{}");
  EXPECT_EQ(WriteWith(entry, ctx), R"({"type":"resolved","tag":"r"})");
  // The strict check of the inner record must surface through the entry, with the offending key
  // named in the text.
  EXPECT_THAT(json::UnmarshalContext(ctx, R"({"type":"resolved","server":"x"})", &entry).Text(),
              ::testing::HasSubstr("unknown field \"server\""));
  // The concrete record reads without any registry. Both values differ from the defaults, so both
  // are kept on writing.
  ResolvedServiceOptions moved;
  ASSERT_FALSE(json::Unmarshal(R"({"listen":"127.0.0.1","listen_port":5353})", &moved));
  EXPECT_EQ(WriteWith(moved), R"({"listen":"127.0.0.1","listen_port":5353})");
}

TEST(Engine, SectionsWriteFlat) {
  json::Context ctx = RegistryContext();
  DNSOptions dns;
  dns.Final = "remote";
  dns.ReverseMapping = true;
  EXPECT_EQ(WriteWith(dns), R"({"final":"remote","reverse_mapping":true})");
  // Full round trip with a typed server entry nested in the section, so the context has to reach
  // the inner entries for reading and for writing.
  const char* doc =
      R"({"servers":[{"type":"udp","tag":"remote","server":"1.1.1.1"}],"rules":[{"tag":"r","order":1,)"
      R"("domain":"a.example","server":"remote"}],"final":"remote","strategy":"prefer_ipv4","cache_capacity":4096})";
  DNSOptions read;
  ASSERT_FALSE(json::UnmarshalContext(ctx, doc, &read));
  EXPECT_EQ(read.Servers.at(0).Options.Get<RemoteDNSServerOptions>()->Server, "1.1.1.1");
  EXPECT_EQ(read.CacheCapacity, 4096u);
  EXPECT_EQ(WriteWith(read, ctx), doc);

  RouteOptions route;
  // An explicit default_mark of 0 is read but not written back. A bare "wifi" becomes a list of
  // one and is written as a bare string again.
  ASSERT_FALSE(json::Unmarshal(
      R"({"final":"vrn","default_mark":0,"default_domain_resolver":"local","default_network_type":"wifi"})", &route));
  EXPECT_EQ(route.DefaultNetworkType.size(), 1u);
  EXPECT_EQ(WriteWith(route), R"({"final":"vrn","default_domain_resolver":"local","default_network_type":"wifi"})");

  VelkorOptions switches;
  // The "ndis" key fills EnableNdis. The memory limit is 100 * 1024 * 1024 bytes.
  ASSERT_FALSE(json::Unmarshal(R"({"ndis":true,"debug":{"memory_limit":104857600,"oom_killer":true}})", &switches));
  EXPECT_TRUE(switches.EnableNdis);
  EXPECT_EQ(switches.Debug->MemoryLimit, 104857600u);

  VelkorProtocol protocol;
  // An explicit false for nodelay survives the round trip, unlike the zero mark above, and Window,
  // which was not given, stays unset and is not written.
  ASSERT_FALSE(json::Unmarshal(R"({"interval_ms":10,"nodelay":false})", &protocol));
  EXPECT_EQ(protocol.IntervalMs, 10u);
  EXPECT_EQ(protocol.NoDelay, false);
  EXPECT_FALSE(protocol.Window.has_value());
  EXPECT_EQ(WriteWith(protocol), R"({"interval_ms":10,"nodelay":false})");

  EngineOptions engine;  // filled in code; absent sections read as zero records
  EXPECT_EQ(engine.Log, nullptr);
  EXPECT_TRUE(engine.Outbounds.empty());
}

}  // namespace
}  // namespace velkor::option
