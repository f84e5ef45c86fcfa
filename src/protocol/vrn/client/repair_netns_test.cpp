// A relay session's leg repair against a live velkor-relay in the multi-leg
// topology: a TCP leg reset by the relay's side while the other leg carries
// an echoing TCP game; wlan0 losing UDP legs through four entries while eth0
// delivers (the process-wide flap hold), with the path events reaching the
// coordinator; a blackholed leg, a blackholed session that moves off and
// gives up, a quiet UDP game blackholed (the 12 s downlink check), and UDP
// stopping under a UDP game (moved to TCP); a slim UDP game upgraded to both legs, and a
// blackholed leg swapped through another entry with the swap verified; a
// failover session moved to its backup when eth0 goes down and back home
// after the hold, a leg a refresh dials while the game closes closed with
// the session, and a multipath session's dying leg handed to its
// interface's standby.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"  // before the dialer fakes, which use it
#include "dialer/testing_fakes.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "protocol/vrn/client/plan/iface_flaps.h"
#include "protocol/vrn/client/plan/leg_dial.h"
#include "protocol/vrn/client/plan/relay_site.h"
#include "protocol/vrn/client/plan/testing.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/testing.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using plan::RouteList;
using plan::RouteRef;
using tools::impair::LegTopology;

constexpr uint16_t kRepairRelayPort = 7443;

template <class F>
bool Within(runtime::Duration limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RepairNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // Three more entry addresses on the relay's wlan0 link: four entries in all.
    site_ = plan::testing::RelaySite::Make("repair", {{"eth0", 2}, {"wlan0", 3}}, kRepairRelayPort, error,
                                           [](LegTopology& t) -> std::string {
                                             // A second entry on eth0's link for a standby there.
                                             if (!tools::netns::Sh("ip -n " + t.RelayNs(0) +
                                                                   " addr add 10.77.0.3/24 dev l0")) {
                                               return "extra relay address";
                                             }
                                             for (int i = 3; i <= 5; i++) {
                                               if (!tools::netns::Sh("ip -n " + t.RelayNs(1) + " addr add 10.77.1." +
                                                                     std::to_string(i) + "/24 dev l1")) {
                                                 return "extra relay address";
                                               }
                                             }
                                             return {};
                                           })
                .release();
    if (!error.empty()) setupError_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (setupError_ != nullptr) FAIL() << *setupError_;
    if (site_ == nullptr) GTEST_SKIP() << "a tool of the topology is missing";
    plan::resetInterfaceRefreshForTesting();
    plan::processIfaceFlaps()->resetForTesting();
    (void)plan::clearSharedSilentEntries();
    auto nm = std::make_shared<dialer::testing::FakeNetworkManager>();
    nm->finder = common::control::NewDefaultInterfaceFinder();
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
    coord_->Script([](adapter::testing::FakeTable& t) {
      t.profile_interfaces["p1"] = {"eth0", "wlan0"};
      t.dead_filter = [](std::string_view, std::string_view iface, RouteList routes) {
        std::string prefix = iface == "eth0" ? "10.77.0." : "10.77.1.";
        std::erase_if(routes, [&](const RouteRef& r) { return r->hops()[0].ip().rfind(prefix, 0) != 0; });
        return routes;
      };
    });
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, coord_);
  }
  void TearDown() override {
    if (site_ != nullptr) {
      (void)site_->topo().SetLinkUp(0, true);
      (void)site_->topo().SetTCPReset(1, false);
      (void)site_->topo().SetBlackhole(0, false);
      (void)site_->topo().SetBlackhole(1, false);
      (void)tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(1) + " nft delete table inet vkflap");
    }
    plan::processIfaceFlaps()->resetForTesting();
    (void)plan::clearSharedSilentEntries();
    plan::resetInterfaceRefreshForTesting();
  }
  void Counts(uint32_t tcp, uint32_t udp) {
    coord_->Script([&](adapter::testing::FakeTable& t) {
      for (const char* n : {"eth0", "wlan0"}) {
        t.tcp_routes[n] = tcp;
        t.udp_routes[n] = udp;
      }
    });
  }
  std::shared_ptr<InboundContext> Meta(const std::string& wlanEntry) {
    auto m = std::make_shared<InboundContext>(wire::testing::Metadata());
    m->Network = "tcp";
    m->ConnectionID = common::uuid::NewV6();
    m->Destination =
        wire::testing::Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    m->ServerVersion = testing::Version(kRepairRelayPort);
    m->Profile = testing::Profile("p1", data::PROFILE_MULTIPATH);
    auto state = std::make_shared<data::ProfileState>();
    state->set_profileid("p1");
    m->ProfileState = state;
    m->Node = testing::Node("relayA");
    m->RelayRoute = plan::testing::Relay("relayA-ipv4-tcp", "10.77.0.2", {{"10.77.0.2"}, {wlanEntry}});
    return m;
  }
  // A UDP game to the echo through wlan0's entry 10.77.1.2; null (with a
  // failure) when the dial fails.
  std::shared_ptr<vrnPacketConn> DialUDPGame(const std::string& echo, uint32_t flags) {
    auto md = Meta("10.77.1.2");
    md->Network = "udp";
    md->Destination = wire::testing::Addr(echo);
    md->Profile = testing::Profile("p1", flags);
    md->RelayRoute = plan::testing::Relay("relayA-ipv4-udp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
    auto d = mp_->DialPacketConn(ctx_, md);
    EXPECT_TRUE(d.Ok()) << d.Err().String();
    if (!d.Ok()) return nullptr;
    auto pc = std::dynamic_pointer_cast<vrnPacketConn>(*d);
    EXPECT_NE(pc, nullptr);
    return pc;
  }
  // One echo round trip through the game connection.
  static bool Echo(network::Conn& c, const std::string& msg) { return testing::EchoBack(c, msg); }
  // The leg heard the relay.
  static bool Delivered(vrnRelayConn& s, uint64_t leg) {
    std::lock_guard lock(s.liveness.mu);
    return s.liveness.lastRecv.contains(leg) && !s.liveness.seeded.contains(leg);
  }
  // The session's rules run on clock_ from here on: the test moves time, so a
  // rule that is itself a time is met at its own value, not at the host's pace.
  void UseClock() {
    ctx_ = runtime::WithClock(ctx_, clock_);
    mp_ = std::make_shared<Multipath>(runtime::WithClock(runtime::Background(), clock_), log_, coord_);
  }
  // Moves clock_ by d in 100 ms steps at no more than five times the real pace,
  // so the relay's answers (real time) come within the session's own windows.
  void Pass(runtime::Duration d) {
    for (runtime::Duration t{}; t < d; t += 100ms) {
      clock_.Advance(std::min<runtime::Duration>(100ms, d - t));
      std::this_thread::sleep_for(20ms);
    }
  }
  // Moves the clock until done() holds or limit has passed on it.
  template <class F>
  bool Until(runtime::Duration limit, F done) {
    for (runtime::Duration t{}; t < limit && !done(); t += 100ms) Pass(100ms);
    return done();
  }
  static std::vector<std::string> Ifaces(vrnRelayConn& s) {
    std::vector<std::string> out;
    for (const auto& l : s.pathsCopy()) out.push_back(l.iface);
    std::sort(out.begin(), out.end());
    return out;
  }

  static plan::testing::RelaySite* site_;
  static std::string* setupError_;
  // Before the sessions' owners, which may hold it to their end.
  runtime::FakeClock clock_{runtime::SystemClock().Now()};
  runtime::Context ctx_;
  std::shared_ptr<adapter::testing::FakeCoordinator> coord_ = std::make_shared<adapter::testing::FakeCoordinator>();
  std::shared_ptr<testing::LogSink> log_ = std::make_shared<testing::LogSink>();
  std::shared_ptr<Multipath> mp_;
};

plan::testing::RelaySite* RepairNetns::site_ = nullptr;
std::string* RepairNetns::setupError_ = nullptr;

TEST_F(RepairNetns, AResetTCPLegIsRetiredAndReplacedWhileTheOtherCarries) {
  Counts(1, 0);
  site_->topo().RunInClient([&] {
    auto c = mp_->DialEarlyConn(ctx_, Meta("10.77.1.2"));
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto stream = std::dynamic_pointer_cast<vrnStreamConn>(*c);
    ASSERT_NE(stream, nullptr);
    auto s = stream->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 30s);
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; })) << "both TCP legs";
    ASSERT_TRUE(Echo(**c, "before the reset"));
    // The relay takes a leg with its first packet of its own; only then has
    // wlan0 heard the relay, which makes its death a delivered leg's.
    ASSERT_TRUE(Within(15s, [&] {
      for (const auto& l : s->pathsCopy())
        if (l.iface == "wlan0") return Delivered(*s, l.id);
      return false;
    }));
    const uint64_t requests = s->refreshRequests.load();
    const uint64_t refreshes = s->refreshesRun.load();
    // The relay's side answers wlan0's next segment with a reset.
    ASSERT_FALSE(site_->topo().SetTCPReset(1, true));
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s) == std::vector<std::string>{"eth0"}; }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(Within(3s, [&] { return log_->Has("relay tcp leg ended "); }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("after it was dialed (delivered=true); leaving entry=10.77.1.2:7443 iface=wlan0 alone for 15s"))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("debug: relay tcp path read ended entry=10.77.1.2:7443 iface=wlan0 err="));
    // A spread request within a second, the coalesced refresh half a second
    // on. When the writer met the reset first, the write failure retired the
    // leg beside a working one, which asks for nothing.
    const bool writeFirst = log_->Has("relay tcp path write failed entry=10.77.1.2:7443 iface=wlan0");
    if (!writeFirst) {
      EXPECT_TRUE(Within(3s, [&] { return s->refreshRequests.load() > requests; }))
          << ::testing::PrintToString(log_->Lines());
      EXPECT_TRUE(Within(3s, [&] { return s->refreshesRun.load() > refreshes; }));
    }
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(**c, "eth0 carries " + std::to_string(i)));
    (void)(*c)->Close();
  });
}

TEST_F(RepairNetns, AnInterfaceLosingLegsThroughFourEntriesIsHeld) {
  Counts(0, 1);
  // wlan0's UDP legs are refused at the relay's side: each dies young.
  ASSERT_TRUE(tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(1) +
                               " nft 'add table inet vkflap; add chain inet vkflap in { type filter hook input "
                               "priority 0; }; add rule inet vkflap in iifname \"l1\" meta l4proto udp reject'"));
  coord_->Script([](adapter::testing::FakeTable& t) { t.internet_fault = {"usb0"}; });
  site_->topo().RunInClient([&] {
    std::vector<std::shared_ptr<network::Conn>> conns;
    for (int i = 2; i <= 5; i++) {
      auto md = Meta("10.77.1." + std::to_string(i));
      if (i == 2) md->ConnectionID = UUID{};  // the all-zero id
      auto c = mp_->DialEarlyConn(ctx_, md);
      ASSERT_TRUE(c.Ok()) << c.Err().String();
      (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 30s);
      auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
      ASSERT_TRUE(Echo(**c, "eth0 delivers " + std::to_string(i)));
      if (i == 2) {
        // An interface judged at fault: the hold's events reach the coordinator.
        coord_->Script([](adapter::testing::FakeTable& t) { t.internet_fault = {"wlan0"}; });
        relayPath wlan;
        wlan.iface = "wlan0";
        wlan.entry = wire::testing::Addr("10.77.1.2:7443");
        auto legs = s->pathsCopy();
        legs.push_back(wlan);
        (void)s->splitByInternetFault(legs, {wlan}, {}, runtime::SystemClock().Now());
        coord_->Script([](adapter::testing::FakeTable& t) { t.internet_fault.clear(); });
      }
      ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s) == std::vector<std::string>{"eth0"}; }))
          << i << " " << ::testing::PrintToString(log_->Lines());
      conns.push_back(*c);
    }
    EXPECT_TRUE(Within(3s, [&] {
      return log_->Has("internet wlan0 keeps dropping legs; no new legs on it for 5s while another internet delivers");
    })) << ::testing::PrintToString(log_->Lines());
    const auto flaps = plan::processIfaceFlaps();
    EXPECT_TRUE(flaps->ifaceCoolingOff("wlan0", runtime::SystemClock().Now()));
    EXPECT_FALSE(flaps->ifaceCoolingOff("eth0", runtime::SystemClock().Now()));
    EXPECT_TRUE(Within(8s, [&] { return !flaps->ifaceCoolingOff("wlan0", runtime::SystemClock().Now()); }))
        << "held for 5 s";
    for (auto& c : conns) (void)c->Close();
  });
  auto events = coord_->PathEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Kind, "internet-fault-hold");
  EXPECT_EQ(events[0].Iface, "wlan0");
  EXPECT_EQ(events[0].ConnUUID, "") << "the all-zero id";
  EXPECT_EQ(events[0].ProfileID, "p1");
  EXPECT_FALSE(events[0].RouteTag.empty());
  EXPECT_EQ(events[0].Destination, LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
  EXPECT_TRUE(log_->Has("relay internet wlan0 is at fault (its own internet ping is down or lagging)"));
}


// The whole-session repairs against the relay: a blackholed leg, a blackholed
// session, UDP stopping under a UDP game, and the give-up.
TEST_F(RepairNetns, ABlackholedLegIsMarkedWhileTheOtherCarries) {
  Counts(0, 1);
  // Blackholed before the dial, the leg never delivers: dead after 8 s;
  // blackholed later, after 20 s. Each variant through an entry of its own.
  // Both on the session's clock, which the test moves: the first is told
  // from the second by ending before 18 s.
  struct Variant {
    bool before;
    std::string entry;
    runtime::Duration least, most;
  } variants[] = {{true, "10.77.1.3", 7s, 18s}, {false, "10.77.1.2", 18s, 50s}};
  UseClock();
  for (const auto& v : variants) {
    if (v.before) ASSERT_FALSE(site_->topo().SetBlackhole(1, true));
    site_->topo().RunInClient([&] {
      auto c = mp_->DialEarlyConn(ctx_, Meta(v.entry));
      ASSERT_TRUE(c.Ok()) << c.Err().String();
      auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
      (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 90s);
      ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; }));
      const auto start = clock_.Now();
      uint64_t wlan = 0;
      for (const auto& l : s->pathsCopy())
        if (l.iface == "wlan0") wlan = l.id;
      ASSERT_TRUE(Echo(**c, "both legs"));
      // A leg gets the relay's downlink from its first packet of its own on.
      if (!v.before) ASSERT_TRUE(Until(15s, [&] { return Delivered(*s, wlan); }));
      if (!v.before) ASSERT_FALSE(site_->topo().SetBlackhole(1, true));
      bool marked = false;
      for (int i = 0; i < 600 && !marked && clock_.Now() - start < v.most; i++) {
        EXPECT_TRUE(Echo(**c, "eth0 carries " + std::to_string(i)));
        auto bh = s->blackholedLegs();
        marked = bh && bh->contains(wlan);
        if (!marked) Pass(100ms);
      }
      const auto took = clock_.Now() - start;
      EXPECT_TRUE(marked) << ::testing::PrintToString(log_->Lines());
      EXPECT_LT(took, v.most) << v.entry;
      EXPECT_GT(took, v.least) << v.entry;
      EXPECT_TRUE(log_->Has("relay leg receives nothing while others do; replacing entry=" + v.entry +
                            ":7443 iface=wlan0"));
      EXPECT_TRUE(s->carrier->cooldowns->shouldSkipEntry("wlan0", wire::testing::Addr(v.entry + ":7443"), false))
          << "its entry is blamed";
      EXPECT_FALSE(s->ended());
      (void)(*c)->Close();
    });
    ASSERT_FALSE(site_->topo().SetBlackhole(1, false));
  }
  auto events = coord_->PathEvents();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.Kind == "dead-leg-redial" && e.Iface == "wlan0"; }),
            2);
}

// Downlinks of the session's connection id as anyone can send them, to one
// leg's socket from its entry's address and port: raw IPv4 datagrams over the
// client namespace's loopback, so a blackholed link does not stop them. The
// old form (no tag), bounded to a minute at 50 a second.
class downlinkForger {
 public:
  downlinkForger(const Socksaddr& entry, const Socksaddr& leg, const UUID& connection) {
    fd_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd_ < 0) return;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(leg.Port);
    ::inet_pton(AF_INET, leg.AddrString().c_str(), &to_.sin_addr);
    ::inet_pton(AF_INET, entry.AddrString().c_str(), &from_);
    from_port_ = entry.Port;
    connection_ = connection;
    thread_ = std::thread([this] { run(); });
  }
  ~downlinkForger() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int sent() const { return sent_.load(); }

 private:
  void run() {
    for (int i = 0; i < 60 * 50 && !stop_.load(); i++) {
      // "VRN", a source (10.79.0.1:7), the connection and a fresh packet id, a payload.
      std::vector<uint8_t> body = {'V', 'R', 'N', 1, 10, 79, 0, 1, 0, 7};
      UUID id = common::uuid::NewV6();
      body.insert(body.end(), connection_.bytes.begin(), connection_.bytes.end());
      body.insert(body.end(), id.bytes.begin(), id.bytes.end());
      body.resize(body.size() + 64, 0x5a);
      std::vector<uint8_t> pkt(28 + body.size());
      const uint16_t total = uint16_t(pkt.size()), udp = uint16_t(8 + body.size());
      pkt[0] = 0x45;
      pkt[2] = uint8_t(total >> 8);
      pkt[3] = uint8_t(total);
      pkt[8] = 64;
      pkt[9] = IPPROTO_UDP;
      std::memcpy(&pkt[12], &from_, 4);
      std::memcpy(&pkt[16], &to_.sin_addr, 4);
      pkt[20] = uint8_t(from_port_ >> 8);
      pkt[21] = uint8_t(from_port_);
      std::memcpy(&pkt[22], &to_.sin_port, 2);
      pkt[24] = uint8_t(udp >> 8);
      pkt[25] = uint8_t(udp);
      std::memcpy(&pkt[28], body.data(), body.size());
      if (::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) > 0) {
        sent_.fetch_add(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  int fd_ = -1;
  sockaddr_in to_{};
  in_addr from_{};
  uint16_t from_port_ = 0;
  UUID connection_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The attack: with the path gone, forged downlinks of the right
// connection id must not keep the leg in use. The leg is judged dead and
// replaced as if the path were simply dropped.
TEST_F(RepairNetns, ForgedDownlinksDoNotKeepABlackholedLegAlive) {
  Counts(0, 1);
  const std::string entry = "10.77.1.4";
  UseClock();
  site_->topo().RunInClient([&] {
    auto c = mp_->DialEarlyConn(ctx_, Meta(entry));
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 90s);
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; }));
    std::optional<relayPath> wlan;
    for (const auto& l : s->pathsCopy())
      if (l.iface == "wlan0") wlan = l;
    ASSERT_TRUE(wlan && wlan->conn);
    ASSERT_TRUE(Echo(**c, "both legs"));
    // The relay took the leg as one of the connection's (with its first
    // packet of its own) and its downlinks come.
    ASSERT_TRUE(Until(15s, [&] { return Delivered(*s, wlan->id); }));
    const auto start = clock_.Now();
    downlinkForger forger(wlan->entry, wlan->conn->LocalAddr(), s->carrier->metadata()->ConnectionID);
    ASSERT_TRUE(forger.ok()) << "raw socket";
    ASSERT_FALSE(site_->topo().SetBlackhole(1, true));
    bool marked = false;
    // A generous limit: simply dropped, the path is judged in 18 to 23 s.
    for (int i = 0; i < 400 && !marked && clock_.Now() - start < 40s; i++) {
      EXPECT_TRUE(Echo(**c, "eth0 carries " + std::to_string(i)));
      auto bh = s->blackholedLegs();
      marked = bh && bh->contains(wlan->id);
      if (!marked) Pass(100ms);
    }
    const auto took = clock_.Now() - start;
    std::cout << "figure: forged downlinks sent " << forger.sent() << ", blackholed leg judged dead "
              << (marked ? "yes" : "no") << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_GT(forger.sent(), 100);
    EXPECT_TRUE(marked) << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("relay leg receives nothing while others do; replacing entry=" + entry + ":7443 iface=wlan0"));
    EXPECT_FALSE(s->ended());
    (void)(*c)->Close();
  });
  ASSERT_FALSE(site_->topo().SetBlackhole(1, false));
}

TEST_F(RepairNetns, ABlackholedSessionMovesOffAndGivesUp) {
  Counts(0, 1);
  UseClock();
  site_->topo().RunInClient([&] {
    auto c = mp_->DialEarlyConn(ctx_, Meta("10.77.1.2"));
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 150s);
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; }));
    // A busy downlink: a few seconds of echoes.
    for (int i = 0; i < 40; i++) {
      ASSERT_TRUE(Echo(**c, "busy " + std::to_string(i)));
      Pass(100ms);
    }
    ASSERT_FALSE(site_->topo().SetBlackhole(0, true));
    ASSERT_FALSE(site_->topo().SetBlackhole(1, true));
    const auto start = clock_.Now();
    // The game keeps sending; nothing comes back.
    std::thread writer([&] {
      for (int i = 0; i < 600 && !s->ended(); i++) {
        (void)(*c)->Write(io::AsBytes(std::string("lost")));
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_TRUE(
        Until(20s, [&] { return log_->Has("relay sending but nothing received on any active path for "); }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("; moving off entries=eth0/10.77.0.2:7443,wlan0/10.77.1.2:7443"))
        << ::testing::PrintToString(log_->Lines());
    // A busy downlink stopped: the fast check's silence, about 3 s; below
    // 12 s it is not the quiet downlink's rule.
    bool fast = false;
    for (const auto& l : log_->Lines()) {
      auto at = l.find("nothing received on any active path for ");
      if (at == std::string::npos) continue;
      const double secs = std::atof(l.c_str() + at + std::strlen("nothing received on any active path for "));
      fast = secs >= 3 && secs < 12;
      break;
    }
    EXPECT_TRUE(fast) << ::testing::PrintToString(log_->Lines());
    // It gives up 30 s after the last sign of life.
    EXPECT_TRUE(Until(90s, [&] { return s->ended(); }));
    const auto took = clock_.Now() - start;
    writer.join();
    EXPECT_GT(took, 27s) << "30 s after the last sign of life";
    EXPECT_TRUE(log_->Has("through every repair; closing so the game can reconnect"));
    // The game's connection ends with the session: a read fails as closed.
    // Under a read deadline, a read that waited for it ends as a time-out.
    (void)(*c)->SetReadDeadline(runtime::SystemClock().Now() + 120s);
    uint8_t b[64];
    Error readErr = (*c)->Read(b).err;
    EXPECT_TRUE(readErr) << "the game connection is closed";
    EXPECT_FALSE(common::exceptions::IsTimeout(readErr)) << "closed, not timed out: " << readErr.Text();
  });
  auto events = coord_->PathEvents();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.Kind == "blackhole-redial"; }));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.Kind == "session-gave-up"; }));
}

TEST_F(RepairNetns, AQuietDownlinkIsJudgedAfterTwelveSeconds) {
  Counts(0, 1);
  UseClock();
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  site_->topo().RunInClient([&] {
    auto pc = DialUDPGame(echo, data::PROFILE_GAME_PACKET);
    ASSERT_NE(pc, nullptr);
    auto s = pc->session();
    // A quiet game, one datagram every 6 s, echoed, until the session is
    // past the silent pass's first 30 s: too little downlink for the fast
    // check, and inside the relay's 10 s idle time for the flow (real time).
    uint8_t b[512];
    for (int i = 0; i < 6; i++) {
      ASSERT_FALSE(pc->WriteTo(io::AsBytes("quiet " + std::to_string(i)), wire::testing::Addr(echo)).err);
      auto read = std::async(std::launch::async, [&] { return pc->ReadFrom(b).err; });
      if (read.wait_for(30s) != std::future_status::ready) (void)pc->Close();  // ends the read
      ASSERT_FALSE(read.get()) << i;
      Pass(6s);
    }
    ASSERT_FALSE(site_->topo().SetBlackhole(0, true));
    ASSERT_FALSE(site_->topo().SetBlackhole(1, true));
    // The game goes on sending once a second; the rule falls due 12 s after
    // the last downlink.
    for (int i = 0; i < 25 && !log_->Has("nothing received on any active path for "); i++) {
      (void)pc->WriteTo(io::AsBytes(std::string("lost")), wire::testing::Addr(echo));
      Pass(1s);
    }
    // The downlink check's line, not the fast check's.
    EXPECT_TRUE(log_->Has("relay sending but nothing received on any active path for 12s; moving off "
                          "entries=eth0/10.77.0.2:7443"))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_FALSE(s->ended());
    (void)pc->Close();
  });
  auto events = coord_->PathEvents();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.Kind == "blackhole-redial"; }));
}

TEST_F(RepairNetns, UDPStoppingUnderAUDPGameMovesItToTCP) {
  Counts(1, 1);
  coord_->Script([](adapter::testing::FakeTable& t) { t.transport_fallback = true; });
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  site_->topo().RunInClient([&] {
    auto pc = DialUDPGame(echo, data::PROFILE_GAME_PACKET);
    ASSERT_NE(pc, nullptr);
    auto s = pc->session();
    (void)pc->SetDeadline(runtime::SystemClock().Now() + 60s);
    // A steady game: 20 datagrams a second, echoed.
    uint8_t b[512];
    for (int i = 0; i < 40; i++) {
      ASSERT_FALSE(pc->WriteTo(io::AsBytes("tick " + std::to_string(i)), wire::testing::Addr(echo)).err);
      (void)pc->ReadFrom(b);
    }
    // UDP to the relay stops; TCP would still pass, and so does the relay's
    // own UDP with the game server.
    ASSERT_TRUE(tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(0) +
                                 " nft 'add table inet vkudp; add chain inet vkudp in { type filter hook input "
                                 "priority 0; }; add rule inet vkudp in udp dport " +
                                 std::to_string(kRepairRelayPort) + " drop'"));
    // Either the switch, or the refresh the silence asks for brings a TCP
    // leg first (the profile allows one per interface).
    const auto onTCP = [&] {
      auto legs = s->pathsCopy();
      return s->carrier->tcpOnly.load() ||
             std::any_of(legs.begin(), legs.end(), [](const relayPath& l) { return l.isTCP; });
    };
    std::thread writer([&] {
      for (int i = 0; i < 200 && !onTCP(); i++) {
        (void)pc->WriteTo(io::AsBytes(std::string("lost")), wire::testing::Addr(echo));
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_TRUE(Within(10s, onTCP)) << ::testing::PrintToString(log_->Lines());
    writer.join();
    if (s->carrier->tcpOnly.load()) {
      EXPECT_TRUE(log_->Has("relay UDP silent on every path; switching this session to TCP"));
    }
    // The game goes on over TCP: its datagrams come back again.
    const auto echoed = [&] {
      (void)pc->WriteTo(io::AsBytes(std::string("after")), wire::testing::Addr(echo));
      (void)pc->SetReadDeadline(runtime::SystemClock().Now() + 500ms);
      for (int i = 0; i < 8; i++) {
        auto r = pc->ReadFrom(b);
        if (r.err) return false;
        if (std::string_view(reinterpret_cast<const char*>(b), r.n) == "after") return true;
      }
      return false;
    };
    EXPECT_TRUE(Within(15s, echoed)) << ::testing::PrintToString(log_->Lines());
    (void)pc->Close();
  });
  (void)tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(0) + " nft delete table inet vkudp");
}

// A UDP game that starts slim: one leg, then the upgrade's refresh dials the
// other interface's leg, and both legs deliver. A route change that keeps
// the entries afterwards dials and closes nothing.
TEST_F(RepairNetns, AUDPGameUpgradesToBothLegsAndARouteChangeDialsNothing) {
  Counts(0, 1);
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  site_->topo().RunInClient([&] {
    auto pc = DialUDPGame(echo, data::PROFILE_MULTIPATH);
    ASSERT_NE(pc, nullptr);
    auto s = pc->session();
    EXPECT_EQ(Ifaces(*s), std::vector<std::string>{"eth0"}) << "a slim start";
    std::atomic<bool> stop{false};
    std::atomic<int> echoed{0};
    std::thread game([&] {
      uint8_t b[512];
      for (int i = 0; i < 64 * 40 && !stop.load(); i++) {
        (void)pc->WriteTo(io::AsBytes("tick " + std::to_string(i)), wire::testing::Addr(echo));
        (void)pc->SetReadDeadline(runtime::SystemClock().Now() + 15ms);
        if (!pc->ReadFrom(b).err) echoed++;
      }
    });
    EXPECT_TRUE(Within(15s, [&] { return log_->Has("relay flow upgraded to full multipath"); }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(Within(5s, [&] { return Ifaces(*s) == std::vector<std::string>{"eth0", "wlan0"}; }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("relay path added proto=udp entry=10.77.1.2:7443 iface=wlan0"));
    const auto joined = runtime::SystemClock().Now();
    EXPECT_TRUE(Within(5s, [&] {
      auto legs = s->pathsCopy();
      return legs.size() == 2 && s->answeredSince(legs[0], joined) && s->answeredSince(legs[1], joined);
    })) << "both legs deliver";

    const auto count = [&](std::string_view part) {
      const auto lines = log_->Lines();
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    std::set<uint64_t> before;
    for (const auto& l : s->pathsCopy()) before.insert(l.id);
    const auto added = count("relay path added");
    auto route = plan::testing::Relay("relayA-ipv4-udp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}});
    s->refresh(route);
    EXPECT_EQ(s->carrier->metadata()->RelayRoute, route);
    std::set<uint64_t> after;
    for (const auto& l : s->pathsCopy()) after.insert(l.id);
    EXPECT_EQ(after, before) << "no leg dialed, closed or restarted";
    EXPECT_EQ(count("relay path added"), added);
    const int echoes = echoed.load();
    EXPECT_TRUE(Within(3s, [&] { return echoed.load() > echoes + 20; })) << "the game goes on";
    stop.store(true);
    game.join();
    EXPECT_FALSE(s->ended());
    (void)pc->Close();
  });
}

// wlan0's entry stops answering while eth0 carries a TCP game: the dead leg
// is swapped for one through wlan0's other entry, the verdict keeps the new
// leg, closes the blackholed one and tells the coordinator.
TEST_F(RepairNetns, ABlackholedLegIsReplacedThroughAnotherEntryAndTheSwapVerified) {
  Counts(0, 1);
  site_->topo().RunInClient([&] {
    auto md = Meta("10.77.1.2");
    md->RelayRoute = plan::testing::Relay("relayA-ipv4-tcp", "10.77.0.2", {{"10.77.0.2"}, {"10.77.1.2"}, {"10.77.1.3"}});
    auto c = mp_->DialEarlyConn(ctx_, md);
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 90s);
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; }));
    ASSERT_TRUE(Echo(**c, "both legs"));
    std::string entry;
    uint64_t old = 0;
    for (const auto& l : s->pathsCopy()) {
      if (l.iface != "wlan0") continue;
      entry = l.entry.AddrString();
      old = l.id;
    }
    ASSERT_FALSE(entry.empty());
    const std::string other = entry == "10.77.1.2" ? "10.77.1.3" : "10.77.1.2";
    // The client's datagrams to this one entry vanish at the relay (the
    // relay's own hop from another entry to it still passes).
    ASSERT_TRUE(tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(1) +
                                 " nft 'add table inet vkflap; add chain inet vkflap in { type filter hook input "
                                 "priority 0; }; add rule inet vkflap in iifname \"l1\" ip daddr " +
                                 entry + " meta l4proto udp drop'"));
    bool swapped = false;
    for (int i = 0; i < 600 && !swapped; i++) {
      EXPECT_TRUE(Echo(**c, "eth0 carries " + std::to_string(i)));
      auto legs = s->pathsCopy();
      swapped = std::none_of(legs.begin(), legs.end(), [&](const relayPath& l) { return l.id == old; }) &&
                std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) {
                  return l.iface == "wlan0" && l.entry.AddrString() == other;
                });
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(swapped) << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(log_->Has("relay leg receives nothing while others do; replacing entry=" + entry + ":7443 iface=wlan0"))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_FALSE(log_->Has("relay swap rolled back"));
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(**c, "after the swap " + std::to_string(i)));
    EXPECT_FALSE(s->ended());
    (void)(*c)->Close();
  });
  auto events = coord_->PathEvents();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.Kind == "route-swapped" && e.Iface == "wlan0"; }))
      << events.size();
}

// A prevent-disconnect profile: the UDP game's leg on eth0, its backup on
// wlan0 through the other entry, probed every second (the relay echoes the
// probes of a standby-only leg). eth0 going down moves the game to wlan0 at
// once; once eth0 is back, the session returns home after the hold and 10 s
// of a good home leg.
TEST_F(RepairNetns, AFailoverSessionMovesToItsBackupAndReturnsHome) {
  Counts(0, 1);
  // The session's probes, hold and home rule run on the fake clock; the
  // game's datagrams and the echo in real time.
  UseClock();
  // A plain echo of our own: the forking echo loses a datagram whenever the
  // relay's flow to it starts over, which is not what is measured here.
  constexpr uint16_t kPlainEcho = 7007;
  const std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(kPlainEcho);
  std::atomic<bool> echoStop{false}, echoUp{false};
  std::thread echoer([&] {
    site_->topo().RunInServer([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kPlainEcho);
      ::inet_pton(AF_INET, LegTopology::ServerAddr(false).c_str(), &at.sin_addr);
      timeval tv{0, 100000};
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      echoUp.store(true);
      char b[2048];
      for (int i = 0; i < 10 * 60 * 20 && !echoStop.load(); i++) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) (void)::sendto(fd, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      ::close(fd);
    });
  });
  struct stopper {
    std::atomic<bool>& stop;
    std::thread& t;
    ~stopper() {
      stop.store(true);
      t.join();
    }
  } stopEcho{echoStop, echoer};
  ASSERT_TRUE(Within(5s, [&] { return echoUp.load(); })) << "the plain echo";
  site_->topo().RunInClient([&] {
    auto pc = DialUDPGame(echo, data::PROFILE_PREVENT_DISCONNECT);
    ASSERT_NE(pc, nullptr);
    auto s = pc->session();
    using steady = std::chrono::steady_clock;
    std::atomic<bool> stopWrites{false}, stopReads{false};
    std::atomic<int> sent{0};
    std::mutex mu;
    std::set<int> got;                     // guarded by mu
    std::vector<steady::time_point> seen;  // guarded by mu
    std::thread writer([&] {
      for (int i = 0; i < 20 * 200 && !stopWrites.load(); i++) {
        (void)pc->WriteTo(io::AsBytes("seq " + std::to_string(i)), wire::testing::Addr(echo));
        sent.store(i + 1);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::thread reader([&] {
      uint8_t b[512];
      for (int i = 0; i < 20 * 400 && !stopReads.load(); i++) {
        (void)pc->SetReadDeadline(runtime::SystemClock().Now() + 100ms);
        auto r = pc->ReadFrom(b);
        if (r.err) continue;
        std::string text(reinterpret_cast<char*>(b), r.n);
        if (text.rfind("seq ", 0) != 0) continue;
        std::lock_guard lock(mu);
        got.insert(std::atoi(text.c_str() + 4));
        seen.push_back(steady::now());
      }
    });
    const auto legOn = [&](const std::string& iface, bool backup) -> std::optional<relayPath> {
      for (const auto& l : s->pathsCopy())
        if (l.iface == iface && l.backup == backup) return l;
      return std::nullopt;
    };
    // The slim start upgrades with the steady game and dials the backup.
    EXPECT_TRUE(Until(30s, [&] { return legOn("eth0", false) && legOn("wlan0", true); }))
        << ::testing::PrintToString(log_->Lines());
    auto backup = legOn("wlan0", true);
    auto primary = legOn("eth0", false);
    if (backup && primary) {
      EXPECT_NE(backup->entry.AddrString(), primary->entry.AddrString());
      // Probes cross it every second and come back.
      EXPECT_TRUE(Until(5s, [&] { return s->legAnswered(backup->id, clock_.Now()); }));
      int answered = 0;
      for (int i = 0; i < 10; i++) {
        Pass(500ms);
        answered += s->legAnswered(backup->id, clock_.Now());
      }
      EXPECT_EQ(answered, 10);
    }

    const int sentBeforeDown = sent.load();
    ASSERT_FALSE(site_->topo().SetLinkUp(0, false));
    const auto down = clock_.Now();
    // The promotion comes within about 2 s of the leg's loss.
    EXPECT_TRUE(Until(30s, [&] { return legOn("wlan0", false).has_value(); }))
        << ::testing::PrintToString(log_->Lines());
    std::printf("the switch took %lld ms of the session's clock\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - down).count()));
    Pass(3s);
    ASSERT_FALSE(site_->topo().SetLinkUp(0, true));
    const auto failback = [&] {
      auto events = coord_->PathEvents();
      return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.Kind == "failover-failback"; });
    };
    EXPECT_TRUE(Until(100s, failback)) << ::testing::PrintToString(log_->Lines());
    const auto back = clock_.Now();
    const int sentAtReturn = sent.load();
    EXPECT_GT(back - down, 45s) << "the hold since the promotion";
    EXPECT_TRUE(legOn("eth0", false).has_value());
    EXPECT_TRUE(log_->Has("relay failover returned to primary entry=10.77.0.2:7443 iface=eth0"))
        << ::testing::PrintToString(log_->Lines());
    // A few messages on the way home, then every one sent must come back.
    const int homeAgain = sent.load();
    (void)Within(10s, [&] { return sent.load() >= homeAgain + 40; });
    stopWrites.store(true);
    writer.join();
    const auto missing = [&] {
      std::lock_guard lock(mu);
      std::string out;
      for (int i = 0; i < sent.load(); i++)
        if (!got.contains(i)) out += " " + std::to_string(i);
      return out;
    };
    (void)Within(30s, [&] { return missing().empty(); });
    stopReads.store(true);
    reader.join();
    {
      EXPECT_EQ(missing(), "") << "no message lost of " << sent.load() << " (eth0 down at " << sentBeforeDown
                               << ", home again at " << sentAtReturn << ")";
      // The longest pause is a figure of the host's load as much as the
      // switch's: printed, not checked.
      std::lock_guard lock(mu);
      runtime::Duration gap{};
      for (size_t i = 1; i < seen.size(); i++) gap = std::max<runtime::Duration>(gap, seen[i] - seen[i - 1]);
      std::printf("the longest pause in delivery: %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    }
    EXPECT_TRUE(log_->Has("relay failover promoted backup entry=10.77.1.2:7443 iface=wlan0"))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_FALSE(s->ended());
    (void)pc->Close();
  });
  std::vector<std::string> kinds;
  for (const auto& e : coord_->PathEvents()) {
    if (e.Kind.rfind("failover-", 0) == 0) kinds.push_back(e.Kind + " " + e.Iface);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"failover-promote wlan0", "failover-drop eth0", "failover-failback eth0"}));
}

// A refresh still dialling when the game closes its connection: the leg it
// dials is closed with the session, not left open to the relay with no
// session to end it.
TEST_F(RepairNetns, ALegDialledWhileTheSessionClosesIsClosed) {
  Counts(1, 0);
  const std::string relayNs = "ip netns exec " + site_->topo().RelayNs(1) + " nft ";
  const std::string clientNs = "ip netns exec " + site_->topo().ClientNs() + " ";
  const auto wlanLegs = [&](const char* state) {
    return tools::netns::Out(clientNs + "ss -Htn state " + state + " '( dst 10.77.1.2 and dport = :7443 )'");
  };
  site_->topo().RunInClient([&] {
    auto c = mp_->DialEarlyConn(ctx_, Meta("10.77.1.2"));
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto stream = std::dynamic_pointer_cast<vrnStreamConn>(*c);
    ASSERT_NE(stream, nullptr);
    auto s = stream->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 30s);
    ASSERT_TRUE(Within(5s, [&] { return Ifaces(*s).size() == 2; })) << "both TCP legs";
    ASSERT_TRUE(Echo(**c, "before the close"));
    // wlan0's entry leaves the next connection's first SYN unanswered, so
    // the refresh that replaces wlan0's leg is still dialling at the close.
    ASSERT_TRUE(tools::netns::Sh(relayNs + "add table inet vkdial && " + relayNs +
                                 "'add chain inet vkdial in { type filter hook input priority -10; }' && " +
                                 relayNs +
                                 "add rule inet vkdial in ip daddr 10.77.1.2 tcp dport 7443 "
                                 "'tcp flags & (syn | ack) == syn' drop"));
    for (const auto& l : s->pathsCopy())
      if (l.iface == "wlan0") s->retirePath(l);
    ASSERT_TRUE(Within(5s, [&] { return wlanLegs("established").empty(); }));
    std::thread refresh([&] { s->refresh(nullptr); });
    const bool dialling = Within(5s, [&] { return !wlanLegs("syn-sent").empty(); });
    (void)(*c)->Close();
    EXPECT_TRUE(s->ended());
    // The retried SYN gets through: the dial succeeds after the close.
    (void)tools::netns::Sh(relayNs + "delete table inet vkdial");
    refresh.join();
    ASSERT_TRUE(dialling) << ::testing::PrintToString(log_->Lines());
    ASSERT_TRUE(log_->Has("relay path added proto=tcp entry=10.77.1.2:7443 iface=wlan0"))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(Within(10s, [&] { return wlanLegs("established").empty(); }))
        << "a leg to wlan0's entry stays open after the session closed: " << wlanLegs("established");
    for (const auto& l : s->pathsCopy()) EXPECT_NE(l.iface, "wlan0") << "a leg joined the closed session";
  });
  (void)tools::netns::Sh(relayNs + "delete table inet vkdial");
}

// Both multipath and prevent-disconnect: one standby per interface, and a
// leg whose entry starts refusing hands over to its interface's standby.
TEST_F(RepairNetns, AMultipathSessionsDyingLegHandsOverToItsInterfacesStandby) {
  Counts(0, 1);
  site_->topo().RunInClient([&] {
    auto md = Meta("10.77.1.2");
    md->Profile = testing::Profile("p1", data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT);
    md->RelayRoute = plan::testing::Relay("relayA-ipv4-tcp", "10.77.0.2",
                                          {{"10.77.0.2"}, {"10.77.0.3"}, {"10.77.1.2"}, {"10.77.1.3"}});
    auto c = mp_->DialEarlyConn(ctx_, md);
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    auto s = std::dynamic_pointer_cast<vrnStreamConn>(*c)->session();
    (void)(*c)->SetDeadline(runtime::SystemClock().Now() + 60s);
    const auto standbys = [&] {
      std::vector<std::string> out;
      for (const auto& l : s->pathsCopy())
        if (l.backup) out.push_back(l.iface);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_TRUE(Within(10s, [&] {
      return standbys() == std::vector<std::string>{"eth0", "wlan0"} && s->pathsCopy().size() == 4;
    }))
        << ::testing::PrintToString(log_->Lines());
    ASSERT_TRUE(Echo(**c, "four legs"));
    std::optional<relayPath> active, standby;
    for (const auto& l : s->pathsCopy()) {
      if (l.iface != "wlan0") continue;
      (l.backup ? standby : active) = l;
    }
    ASSERT_TRUE(active && standby);
    ASSERT_NE(active->entry.AddrString(), standby->entry.AddrString());
    EXPECT_TRUE(Within(5s, [&] { return s->legAnswered(standby->id, runtime::SystemClock().Now()); }))
        << "its probes are echoed";
    // The active leg's entry refuses the client's datagrams.
    ASSERT_TRUE(tools::netns::Sh("ip netns exec " + site_->topo().RelayNs(1) +
                                 " nft 'add table inet vkflap; add chain inet vkflap in { type filter hook input "
                                 "priority 0; }; add rule inet vkflap in iifname \"l1\" ip daddr " +
                                 active->entry.AddrString() + " meta l4proto udp reject'"));
    const std::string line = "relay standby on the same internet took over entry=" + standby->entry.String() +
                             " iface=wlan0 was=" + active->entry.String();
    bool handed = false;
    for (int i = 0; i < 100 && !handed; i++) {
      EXPECT_TRUE(Echo(**c, "carried " + std::to_string(i)));
      handed = log_->Has(line);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(handed) << ::testing::PrintToString(log_->Lines());
    bool found = false;
    for (const auto& l : s->pathsCopy()) found = found || (l.id == standby->id && !l.backup);
    EXPECT_TRUE(found) << "the standby carries";
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(**c, "after the hand-over " + std::to_string(i)));
    EXPECT_FALSE(s->ended());
    (void)(*c)->Close();
  });
  auto events = coord_->PathEvents();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.Kind == "failover-promote" && e.Iface == "wlan0"; }));
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
