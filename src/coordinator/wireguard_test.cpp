// The dedicated-IP carrier as the coordinator runs it: the engine's
// endpoint manager and outbound manager are fakes in the coordinator's
// context, the relay tunnel outbound "vrn" a stand-in that hands out one end
// of a local stream pair. The test plays the WireGuard endpoint: it dials
// through the upstream dialer the tunnel's endpoint options carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "adapter/adapter_testing.h"
#include "adapter/handshake.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/relaychoice_testing.h"
#include "coordinator/testing.h"
#include "coordinator/trackers/apptraffic.h"
#include "coordinator/trackers/tracker.h"
#include "data/records.h"
#include "option/endpoint.h"
#include "process/searcher.h"
#include "service/registry.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
using namespace std::chrono_literals;
namespace ex = common::exceptions;

std::string CarrierConfig(const std::string& endpoint) {
  return "[Interface]\nPrivateKey = MBopqR849WzVtXU7h8ut0PLB/ZXZmMNxfyoM9Jj5w24=\nAddress = 10.66.66.2/32\n"
         "[Peer]\nPublicKey = UbMco2T25/78US665CNNQCmzBldZ9kOUcHh6XzHLpDY=\nEndpoint = " +
         endpoint + "\nAllowedIPs = 0.0.0.0/0\n";
}

// A tunnel's endpoint: it reports no handshake until told it has one (then
// always a fresh one), counts its interface notices and records where the
// probes dial through it.
class CarrierTunnelEndpoint final : public adapter::Endpoint,
                                 public adapter::HandshakeReporter,
                                 public adapter::InterfaceUpdateListener {
 public:
  CarrierTunnelEndpoint(std::string tag, runtime::Clock* clock) : tag_(std::move(tag)), clock_(clock) {}
  std::string Type() const override { return "wireguard"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context&, std::string_view,
                                                              const common::metadata::Socksaddr& to) override {
    std::lock_guard lock(mu_);
    dialed_.push_back(to.String());
    return ex::New("no tunnel in this test");
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr&) override {
    return ex::New("no tunnel in this test");
  }
  runtime::WallTime LastHandshake() override { return shook && clock_ ? clock_->Wall() : runtime::WallTime{}; }
  void InterfaceUpdated() override { ++moves; }

  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }
  std::atomic<int> moves{0};
  std::atomic<bool> shook{false};

 private:
  std::string tag_;
  runtime::Clock* clock_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

class CarrierEndpoints final : public adapter::EndpointManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string tag,
               std::string type, adapter::OptionsValue options) override {
    std::lock_guard lock(mu_);
    if (type != "wireguard") return ex::New("unknown type ", type);
    options_[tag] = std::any_cast<option::WireGuardEndpointOptions>(options);
    endpoints_[tag] = std::make_shared<CarrierTunnelEndpoint>(tag, clock);
    return {};
  }
  Error Remove(std::string_view tag) override {
    std::lock_guard lock(mu_);
    endpoints_.erase(std::string(tag));
    return {};
  }
  std::shared_ptr<adapter::Endpoint> Get(std::string_view tag) override { return Fake(tag); }
  std::vector<std::shared_ptr<adapter::Endpoint>> Endpoints() override { return {}; }

  std::shared_ptr<CarrierTunnelEndpoint> Fake(std::string_view tag) {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(std::string(tag));
    return it == endpoints_.end() ? nullptr : it->second;
  }
  runtime::Clock* clock = nullptr;
  std::optional<option::WireGuardEndpointOptions> Options(const std::string& tag) {
    std::lock_guard lock(mu_);
    auto it = options_.find(tag);
    if (it == options_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CarrierTunnelEndpoint>> endpoints_;
  std::map<std::string, option::WireGuardEndpointOptions> options_;
};

// The relay tunnel outbound's stand-in: keeps the metadata each dial came
// with and hands out one end of a local stream pair, keeping the other.
class CarrierRelayOutbound final : public adapter::testing::FakeOutbound {
 public:
  CarrierRelayOutbound() : FakeOutbound("vrn", "vrn") {}
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& to) override {
    auto pair = common::socket::StreamPair();
    if (!pair.Ok()) return pair.Err();
    std::lock_guard lock(mu);
    auto md = adapter::ContextFrom(ctx);
    dials.push_back({md ? *md : adapter::InboundContext(), std::string(network) + " " + to.String(), pair->second});
    return std::shared_ptr<common::network::Conn>(pair->first);
  }
  struct Dial {
    adapter::InboundContext md;
    std::string to;
    std::shared_ptr<common::socket::StreamConn> far;
  };
  std::mutex mu;
  std::vector<Dial> dials;
};

class CarrierOutbounds final : public adapter::OutboundManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return ex::New("not in this test");
  }
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override {
    return tag == "vrn" && present ? vrn : nullptr;
  }
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return {vrn}; }
  std::shared_ptr<adapter::Outbound> Default() override { return nullptr; }
  std::shared_ptr<CarrierRelayOutbound> vrn = std::make_shared<CarrierRelayOutbound>();
  std::atomic<bool> present{true};
};

class CarrierRouter final : public adapter::testing::NopRouter {
 public:
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return reader; }
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn>, adapter::InboundContext,
                         adapter::CloseHandler) override {}
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn>,
                               adapter::InboundContext, adapter::CloseHandler) override {}
  std::shared_ptr<testing::FixedReader> reader = std::make_shared<testing::FixedReader>();
};

// A meter whose tunnel limits want every chunk to wait 5 s.
struct TunnelLimitMeter : trackers::TrafficMeter {
  adapter::AppTrafficSnapshot Snapshot(bool) override { return {}; }
  std::vector<adapter::TrafficConnection> Connections() override { return {}; }
  void SetGaming(bool) override {}
  void SetRules(const std::vector<adapter::AppLimitRule>&) override {}
  int64_t ProfileDelay(const std::string&, int64_t) override { return 0; }
  bool Gaming() override { return false; }
  int64_t TunnelDelay(std::string_view path, int64_t n) override {
    std::lock_guard lock(mu);
    asked.push_back(std::string(path) + " " + std::to_string(n));
    if (clock) asked_at = clock->Now();
    return std::chrono::nanoseconds(5s).count();
  }
  std::mutex mu;
  std::vector<std::string> asked;
  runtime::FakeClock* clock = nullptr;
  runtime::MonoTime asked_at{};
};

struct CarrierCoord {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<CarrierEndpoints> endpoints = std::make_shared<CarrierEndpoints>();
  std::shared_ptr<CarrierOutbounds> outbounds = std::make_shared<CarrierOutbounds>();
  std::shared_ptr<CarrierRouter> router = std::make_shared<CarrierRouter>();
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> rules;  // under mu
  // Events may arrive after the coordinator has closed: the listener
  // holds its record itself.
  struct Statuses {
    std::mutex mu;
    std::vector<adapter::WireGuardStatus> list;
  };
  std::shared_ptr<Statuses> statuses = std::make_shared<Statuses>();
  std::string path;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;

  explicit CarrierCoord(std::shared_ptr<trackers::TrafficMeter> meter = nullptr) {
    static std::atomic<int> made{0};
    path = (std::filesystem::temp_directory_path() /
            ("velkor-carrier-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".json"))
               .string();
    CoordinatorOptions o;
    o.clock = &clock;
    endpoints->clock = &clock;
    o.logger = log;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.api_exchange = fakes::NoJSONInterface();
    o.wireguard_path = path;
    o.doh_resolvers = {};
    o.app_traffic = std::move(meter);
    fakes::SinkRulesInto(o.profile_sinks, mu, rules);
    auto [base, stop] = runtime::WithCancel(runtime::Background());
    cancel = stop;
    auto ctx = service::ContextWith<adapter::EndpointManager>(base, endpoints);
    ctx = service::ContextWith<adapter::OutboundManager>(ctx, outbounds);
    ctx = service::ContextWith<adapter::Router>(ctx, router);
    c = Coordinator::New(ctx, o);
    c->Messages().Listen([statuses = statuses](std::string_view event, const std::any& value) {
      if (event != "wireguard-status") return;
      std::lock_guard lock(statuses->mu);
      statuses->list.push_back(std::any_cast<adapter::WireGuardStatus>(value));
    });
  }
  ~CarrierCoord() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
    std::filesystem::remove(path);
  }
  template <class Record>
  void Push(Error (Catalog::*handle)(const data::SMCMessage&), const Record& r) {
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(r.SerializeAsString());
    ASSERT_FALSE(((*c->Parts().catalog).*handle)(m));
  }
  bool SawStatus(const std::function<bool(const adapter::WireGuardStatus&)>& pred) {
    std::lock_guard lock(statuses->mu);
    return std::any_of(statuses->list.begin(), statuses->list.end(), pred);
  }
  std::vector<CarrierRelayOutbound::Dial> Dials() {
    std::lock_guard lock(outbounds->vrn->mu);
    return outbounds->vrn->dials;
  }
  // The relays (Amsterdam in the user's country, the fastest; Frankfurt
  // abroad), their routes and the relay service's version.
  void ServeRelays() {
    auto nl = testing::MakeNode("r-nl", "NL", 52.37, 4.9);
    nl->set_ipv4("192.0.2.10");
    auto de = testing::MakeNode("r-de", "DE", 50.11, 8.68);
    de->set_ipv4("192.0.2.20");
    Push(&Catalog::HandleNodeUpdate, *nl);
    Push(&Catalog::HandleNodeUpdate, *de);
    c->Parts().relay_routes.Store("r-nl-ipv4-udp", testing::MakeRoute("r-nl", {{0, 10}}));
    c->Parts().relay_routes.Store("r-de-ipv4-udp", testing::MakeRoute("r-de", {{0, 40}}));
    ServeVersion();
  }
  void ServeVersion() {
    auto version = std::make_shared<data::ServerVersion>();
    version->set_id(7);
    version->set_port(443);
    ASSERT_TRUE(c->Parts().versions->ApplyServerVersion(version, "push"));
  }
  // Title t1 and its route profile p1, active, for a user in the Netherlands.
  void ServeProfile() {
    data::Title title;
    title.set_id("t1");
    title.set_enabled(true);
    Push(&Catalog::HandleTitleUpdate, title);
    data::Profile profile;
    profile.set_id("p1");
    profile.set_title_id("t1");
    profile.set_route_action("route");
    profile.set_rule(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
    Push(&Catalog::HandleProfileUpdate, profile);
  }
  // The user's data without its state maps (map fields do not parse under
  // ThreadSanitizer here): the states come as the server's single pushes.
  void ServeUser() {
    data::UserData d;
    auto* info = d.mutable_client_info();
    info->set_country("NL");
    info->set_latitude(52.37f);
    info->set_longitude(4.9f);
    data::TitleState ts;
    ts.set_titleid("t1");
    ts.set_active(true);
    data::ProfileState ps;
    ps.set_profileid("p1");
    ps.set_titleid("t1");
    ps.set_active(true);
    Push(&UserData::HandleUserData, d.SerializeAsString());
    Push(&UserData::HandleUserTitleState, ts.SerializeAsString());
    Push(&UserData::HandleUserProfileState, ps.SerializeAsString());
  }
  // The handlers of user data are the user data's, not the catalogue's.
  void Push(Error (UserData::*handle)(const data::SMCMessage&), const std::string& payload) {
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(payload);
    ASSERT_FALSE(((*c->Parts().user_data).*handle)(m));
  }
  // What the tunnel's endpoint does: dial its peer through the upstream.
  Result<std::shared_ptr<common::network::Conn>> DialPeer(const std::string& tag) {
    auto o = endpoints->Options(tag);
    if (!o || !o->UpstreamDialer) return ex::New("no endpoint ", tag);
    return o->UpstreamDialer->DialContext(runtime::Background(), "udp",
                                          common::metadata::ParseSocksaddr(o->Peers.at(0).Address + ":" +
                                                                           std::to_string(o->Peers.at(0).Port)));
  }
  // The endpoint's dial fails with `text`, and the tunnel's status shows it.
  void ExpectDialFails(const std::string& tag, const std::string& id, const std::string& text) {
    auto failed = DialPeer(tag);
    ASSERT_FALSE(failed.Ok());
    EXPECT_EQ(failed.Err().Text(), text);
    EXPECT_TRUE(Eventually([&] {
      return SawStatus([&](const adapter::WireGuardStatus& s) {
        return s.ConfigID == id && s.State == "failed" && s.Error == text;
      });
    }));
  }
  std::optional<trackers::TrackerMetadata> Tracked(std::string_view inbound_type) {
    std::optional<trackers::TrackerMetadata> out;
    c->Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto m = t->Metadata();
      if (m.Metadata.InboundType != inbound_type) return true;
      out = m;
      return false;
    });
    return out;
  }
};

// A tunnel owned by an application rule, then joined by a profile: the
// carrier's relay choice, its session in the status and in the tunnel's
// routed connections, its tracked connection, the owner following, and the
// profile's tunnel forgotten when the server deletes the profile.
TEST(WireGuardCarrier, DialsThroughTheRelayItsOwnerPicks) {
  CarrierCoord f;
  f.ServeProfile();
  auto added = f.c->WireGuard().AddProfileWireGuard("p1", "home", CarrierConfig("198.51.100.7:51820"));
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  const std::string id = added->Configs.at(0).ID, tag = "wg-" + id;
  ASSERT_FALSE(f.c->WireGuard().SetProfileWireGuardEnabled("p1", false));
  f.c->Apps().SetAppTunnels({{"r1", "pc", "", id, true}});
  f.c->WireGuard().WireGuardReady();
  ASSERT_TRUE(Eventually([&] { return f.endpoints->Fake(tag) != nullptr; }));
  auto endpoint = f.endpoints->Fake(tag);
  auto options = f.endpoints->Options(tag);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Peers.at(0).Address, "198.51.100.7");
  ASSERT_NE(options->UpstreamDialer, nullptr);
  auto listen = options->UpstreamDialer->ListenPacket(runtime::Background(), {});
  ASSERT_FALSE(listen.Ok());
  EXPECT_EQ(listen.Err().Text(), "a WireGuard config with one peer only");

  // No relay known yet: the dial fails and the tunnel shows why.
  f.ExpectDialFails(tag, id, "no Velkor relay reaches the WireGuard server");

  // The application rule's choice: a relay outside the user's country,
  // though the one at home is faster.
  f.ServeRelays();
  f.ServeUser();
  auto conn = f.DialPeer(tag);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  auto dials = f.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].to, "udp 198.51.100.7:51820");
  EXPECT_EQ(dials[0].md.Inbound, "wireguard");
  ASSERT_NE(dials[0].md.Node, nullptr);
  EXPECT_EQ(dials[0].md.Node->id(), "r-de");
  EXPECT_EQ(dials[0].md.Profile, nullptr);
  ASSERT_NE(dials[0].md.RelayRoute.load(), nullptr);
  EXPECT_EQ(dials[0].md.RelayRoute.load()->tag(), "r-de");
  auto status = f.c->WireGuard().WireGuardStatus("p1");  // p1 is no user yet
  EXPECT_EQ(status.State, "off");

  // The carrier's connection shows like routed traffic: no profile, the
  // peer's host as its domain, counted.
  auto tracked = f.Tracked("wireguard");
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->Metadata.Domain, "198.51.100.7");
  EXPECT_EQ(tracked->Metadata.Profile, nullptr);
  EXPECT_EQ(tracked->Outbound, "vrn");
  EXPECT_EQ(tracked->LogID, 0u);
  ASSERT_NE(tracked->Metadata.Node, nullptr);
  EXPECT_EQ(tracked->Metadata.Node->id(), "r-de");
  ASSERT_FALSE(dials[0].far->Write(common::io::AsBytes(std::string(148, 'w'))).err);
  std::string got(148, '\0');
  size_t have = 0;
  for (int i = 0; i < 100 && have < got.size(); i++) {
    auto r = (*conn)->Read(common::io::Bytes(reinterpret_cast<uint8_t*>(got.data()) + have, got.size() - have));
    if (r.err) break;
    have += r.n;
  }
  EXPECT_EQ(have, got.size());
  EXPECT_EQ(f.Tracked("wireguard")->Download(), 148);
  EXPECT_EQ(f.Tracked("wireguard")->Upload(), 0);

  // The health probe echoes off the carrier's relay.
  f.clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] {
    auto d = endpoint->Dialed();
    return std::find(d.begin(), d.end(), "192.0.2.20:9998") != d.end();
  }));

  // p1 turns its configuration on: it joins the tunnel, becomes its owner,
  // and the carrier follows p1's choice (the fastest relay) once, though
  // the join and the claim both ask.
  ASSERT_FALSE(f.c->WireGuard().SetProfileWireGuardEnabled("p1", true));
  ASSERT_TRUE(Eventually([&] { return f.c->WireGuard().WireGuardStatus("p1").Owner == "p1"; }));
  ASSERT_TRUE(Eventually([&] { return endpoint->moves.load() == 1 && f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.log->Containing(Level::kInfo, "dedicated IP: tunnel moves to the relay its profile picks now").size(), 1u);
  auto again = f.DialPeer(tag);
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  dials = f.Dials();
  ASSERT_EQ(dials.size(), 2u);
  ASSERT_NE(dials[1].md.Node, nullptr);
  EXPECT_EQ(dials[1].md.Node->id(), "r-nl");
  ASSERT_NE(dials[1].md.Profile, nullptr);
  EXPECT_EQ(dials[1].md.Profile->id(), "p1");
  status = f.c->WireGuard().WireGuardStatus("p1");
  EXPECT_EQ(status.Relay, "r-nl");
  EXPECT_FALSE(status.Direct);
  EXPECT_EQ(status.Session, dials[1].md.ConnectionID.String());
  adapter::InboundContext routed;
  f.c->Selection().TunnelSession(tag, routed);
  ASSERT_NE(routed.Node, nullptr);
  EXPECT_EQ(routed.Node->id(), "r-nl");
  EXPECT_EQ(routed.ConnectionID, dials[1].md.ConnectionID);

  // A claim whose choice is the same relay moves nothing.
  ASSERT_FALSE(f.c->WireGuard().SelectProfileWireGuard("p1", id));
  ASSERT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(endpoint->moves.load(), 1);

  // Without the relay tunnel outbound the dial fails and the status stays.
  f.outbounds->present = false;
  auto missing = f.DialPeer(tag);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text(), "Velkor outbound missing");
  f.outbounds->present = true;

  // The server deletes p1: it leaves the tunnel, which the application rule
  // owns again (and follows back abroad), and its choice is forgotten.
  data::SMCMessage del;
  del.set_type(data::BROADCAST_PROFILE_DELETE);
  del.set_success(true);
  del.set_payload("p1");
  ASSERT_FALSE(f.c->Parts().catalog->HandleDelete(del));
  ASSERT_TRUE(Eventually([&] { return endpoint->moves.load() == 2 && f.c->RunningTasks() == 0; }));
  EXPECT_TRUE(f.c->WireGuard().ProfileWireGuard("p1").Selected.empty());
  EXPECT_TRUE(f.SawStatus([&](const adapter::WireGuardStatus& s) { return s.Owner == "app:r1"; }));
  f.c->Apps().SetAppTunnels({});
  EXPECT_TRUE(Eventually([&] { return f.endpoints->Fake(tag) == nullptr; }));
  (void)(*conn)->Close();
  (void)(*again)->Close();
}

// A profile's tunnel to a server that no relay serves (a private address)
// goes direct; a server added by name gets the country of its address.
TEST(WireGuardCarrier, PrivateServerGoesDirectAndTheCountryComesAtAdd) {
  CarrierCoord f;
  f.router->reader->Place("198.51.100.9", "de", 50.1f, 8.7f);
  f.ServeProfile();
  f.ServeRelays();
  auto placed = f.c->WireGuard().AddProfileWireGuard("p1", "abroad", CarrierConfig("198.51.100.9:51820"));
  ASSERT_TRUE(placed.Ok()) << placed.Err().Text();
  EXPECT_EQ(placed->Configs.at(0).Country, "DE");

  auto added = f.c->WireGuard().AddProfileWireGuard("p1", "lan", CarrierConfig("10.1.2.3:51820"));
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  const std::string id = added->Configs.at(1).ID, tag = "wg-" + id;
  EXPECT_EQ(added->Configs.at(1).Country, "");
  f.ServeUser();
  f.c->WireGuard().WireGuardReady();
  ASSERT_TRUE(Eventually([&] { return f.endpoints->Fake(tag) != nullptr; }));
  auto conn = f.DialPeer(tag);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  auto status = f.c->WireGuard().WireGuardStatus("p1");
  EXPECT_EQ(status.ConfigID, id);
  EXPECT_TRUE(status.Direct);
  EXPECT_EQ(status.Relay, "");
  EXPECT_FALSE(status.Session.empty());
  auto dials = f.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].md.Node, nullptr);

  // A direct carrier has no relay to echo off: the probe takes the relay
  // chosen without a profile.
  auto endpoint = f.endpoints->Fake(tag);
  f.clock.Advance(5s);
  EXPECT_TRUE(Eventually([&] {
    auto d = endpoint->Dialed();
    return std::find(d.begin(), d.end(), "192.0.2.20:9998") != d.end();
  }));
  (void)(*conn)->Close();
}

// A profile that owns its tunnel but whose title or title state is gone
// fails the carrier's dial; the tunnel shows why and nothing is dialled.
TEST(WireGuardCarrier, ProfileNotReadyFailsTheDial) {
  struct Case {
    const char* name;
    std::function<void(CarrierCoord&)> break_profile;
  };
  const Case cases[] = {
      {"the server deletes the profile's title",
       [](CarrierCoord& f) {
         data::SMCMessage del;
         del.set_type(data::BROADCAST_TITLE_DELETE);
         del.set_success(true);
         del.set_payload("t1");
         ASSERT_FALSE(f.c->Parts().catalog->HandleDelete(del));
       }},
      {"the profile moves to a title the user has no state for",
       [](CarrierCoord& f) {
         data::Title title;
         title.set_id("t2");
         title.set_enabled(true);
         f.Push(&Catalog::HandleTitleUpdate, title);
         data::Profile profile;
         profile.set_id("p1");
         profile.set_title_id("t2");
         profile.set_route_action("route");
         profile.set_rule(R"({"version":1,"rules":[{"process_name":["game.exe"]}]})");
         f.Push(&Catalog::HandleProfileUpdate, profile);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CarrierCoord f;
    f.ServeProfile();
    f.ServeRelays();
    f.ServeUser();
    auto added = f.c->WireGuard().AddProfileWireGuard("p1", "home", CarrierConfig("198.51.100.7:51820"));
    ASSERT_TRUE(added.Ok()) << added.Err().Text();
    const std::string id = added->Configs.at(0).ID, tag = "wg-" + id;
    f.c->WireGuard().WireGuardReady();
    ASSERT_TRUE(Eventually([&] { return f.endpoints->Fake(tag) != nullptr; }));
    ASSERT_TRUE(Eventually([&] { return f.c->WireGuard().WireGuardStatus("p1").Owner == "p1"; }));
    tc.break_profile(f);
    ASSERT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));

    f.ExpectDialFails(tag, id, "profile not ready");
    EXPECT_TRUE(f.Dials().empty());
    EXPECT_EQ(f.c->WireGuard().WireGuardStatus("p1").Session, "");
  }
}

// An application rule's tunnel when every relay is in the user's country:
// it still takes one of them. Its probe echoes off that relay, or, when the
// relay has no address to echo off, sends nothing and names no relay.
TEST(WireGuardCarrier, ApplicationTunnelWithOnlyHomeRelays) {
  struct Case {
    const char* name;
    const char* address;  // the relay's IPv4 address, empty for none
    std::set<std::string> echoes;
    const char* probed_relay;
  };
  const Case cases[] = {
      {"relay with an address", "192.0.2.10", {"192.0.2.10:9998"}, "r-nl"},
      {"relay without an address", "", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CarrierCoord f;
    f.ServeProfile();
    auto added = f.c->WireGuard().AddProfileWireGuard("p1", "home", CarrierConfig("198.51.100.7:51820"));
    ASSERT_TRUE(added.Ok()) << added.Err().Text();
    const std::string id = added->Configs.at(0).ID, tag = "wg-" + id;
    ASSERT_FALSE(f.c->WireGuard().SetProfileWireGuardEnabled("p1", false));
    auto nl = testing::MakeNode("r-nl", "NL", 52.37, 4.9);
    if (*tc.address) nl->set_ipv4(tc.address);
    f.Push(&Catalog::HandleNodeUpdate, *nl);
    f.c->Parts().relay_routes.Store("r-nl-ipv4-udp", testing::MakeRoute("r-nl", {{0, 10}}));
    f.ServeVersion();
    f.ServeUser();
    f.c->Apps().SetAppTunnels({{"r1", "pc", "", id, true}});
    f.c->WireGuard().WireGuardReady();
    ASSERT_TRUE(Eventually([&] { return f.endpoints->Fake(tag) != nullptr; }));
    auto endpoint = f.endpoints->Fake(tag);

    auto conn = f.DialPeer(tag);
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    auto dials = f.Dials();
    ASSERT_EQ(dials.size(), 1u);
    ASSERT_NE(dials[0].md.Node, nullptr);
    EXPECT_EQ(dials[0].md.Node->id(), "r-nl");
    ASSERT_NE(dials[0].md.RelayRoute.load(), nullptr);
    EXPECT_EQ(dials[0].md.RelayRoute.load()->tag(), "r-nl");

    // With a fresh handshake a probe that gets no echo back shows
    // "no_internet"; its relay tells which target it used.
    endpoint->shook = true;
    EXPECT_TRUE(Eventually([&] {
      f.clock.Advance(1s);
      return f.SawStatus([&](const adapter::WireGuardStatus& s) {
        return s.ConfigID == id && s.State == "no_internet" && s.Relay == tc.probed_relay;
      });
    }));
    auto dialed = endpoint->Dialed();
    EXPECT_EQ(std::set<std::string>(dialed.begin(), dialed.end()), tc.echoes);
    (void)(*conn)->Close();
  }
}

// Downloads through a dedicated-IP tunnel wait for the program's tunnel
// limits, at most 2 s a chunk; others do not ask.
TEST(WireGuardCarrier, TunnelDownloadsArePacedAtMostTwoSeconds) {
  auto meter = std::make_shared<TunnelLimitMeter>();
  CarrierCoord f(meter);
  meter->clock = &f.clock;
  auto process = std::make_shared<process::Info>();
  process->ProcessPath = "/opt/game/game";
  auto timed_write = [&](const std::string& outbound) {
    auto pair = common::socket::StreamPair();
    EXPECT_TRUE(pair.Ok());
    adapter::InboundContext m;
    m.Network = "tcp";
    m.ProcessInfo = process;
    auto out = std::make_shared<adapter::testing::FakeOutbound>("wireguard", outbound);
    auto tracked = f.c->RoutedConnection(runtime::Background(), pair->first, m, nullptr, out);
    std::atomic<bool> done{false};
    runtime::Duration took{};
    std::thread writer([&] {
      runtime::MonoTime start = f.clock.Now();
      EXPECT_FALSE(tracked->Write(common::io::AsBytes(std::string(1000, 'd'))).err);
      std::lock_guard lock(meter->mu);
      // From the meter's answer: the clock may move on before the write begins.
      took = f.clock.Now() - std::max(start, meter->asked_at);
      done = true;
    });
    EXPECT_TRUE(Eventually([&] {
      if (!done) f.clock.Advance(100ms);
      return done.load();
    }));
    writer.join();
    (void)tracked->Close();
    return took;
  };
  runtime::Duration paced = timed_write("wg-c1");
  EXPECT_GE(paced, 2s);
  EXPECT_LT(paced, 5s);
  EXPECT_LT(timed_write("vrn"), 2s);
  std::lock_guard lock(meter->mu);
  EXPECT_EQ(meter->asked, std::vector<std::string>{"/opt/game/game 1000"});
}

}  // namespace
}  // namespace velkor::coordinator
