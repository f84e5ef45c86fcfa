// A relay session's leg repair against a live velkor-relay in the multi-leg
// topology, end to end: the readers, the carrier's sends, the keepalive,
// the refresh and the relay itself around the repair core. A TCP leg reset
// by the relay's side while the other leg carries an echoing TCP game; UDP
// stopping under a UDP game (moved to TCP); a slim UDP game upgraded to both
// legs; a blackholed leg swapped through another entry with the swap
// verified; a failover session moved to its backup when eth0 goes down and
// back home after the hold; a leg a refresh dials while the game closes,
// closed with the session. The repair's decisions themselves are the core's
// timed traces (repair_core_test.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
    // A second entry address on the relay's wlan0 link, for the swap.
    site_ = plan::testing::RelaySite::Make("repair", {{"eth0", 2}, {"wlan0", 3}}, kRepairRelayPort, error,
                                           [](LegTopology& t) -> std::string {
                                             if (!tools::netns::Sh("ip -n " + t.RelayNs(1) +
                                                                   " addr add 10.77.1.3/24 dev l1")) {
                                               return "extra relay address";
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
  static bool Delivered(vrnRelayConn& s, uint64_t leg) { return s.stamps.copy().delivered(leg); }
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
    const uint64_t requests = s->refreshes.refreshRequests.load();
    const uint64_t refreshes = s->refreshes.refreshesRun.load();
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
      EXPECT_TRUE(Within(3s, [&] { return s->refreshes.refreshRequests.load() > requests; }))
          << ::testing::PrintToString(log_->Lines());
      EXPECT_TRUE(Within(3s, [&] { return s->refreshes.refreshesRun.load() > refreshes; }));
    }
    for (int i = 0; i < 5; i++) EXPECT_TRUE(Echo(**c, "eth0 carries " + std::to_string(i)));
    (void)(*c)->Close();
  });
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
      const legStamps st = s->stamps.copy();
      return legs.size() == 2 && st.answeredSince(legs[0].id, joined) && st.answeredSince(legs[1].id, joined);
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
  auto events = coord_->selection->PathEvents();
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
      EXPECT_TRUE(Until(5s, [&] { return s->stamps.copy().answered(backup->id, clock_.Now()); }));
      int answered = 0;
      for (int i = 0; i < 10; i++) {
        Pass(500ms);
        answered += s->stamps.copy().answered(backup->id, clock_.Now());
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
      auto events = coord_->selection->PathEvents();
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
  for (const auto& e : coord_->selection->PathEvents()) {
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

}  // namespace
}  // namespace velkor::protocol::vrn::client
