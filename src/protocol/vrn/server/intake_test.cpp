#include "protocol/vrn/server/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;

class IntakeNull final : public common::io::Writer {
 public:
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), Error()}; }
};

// A relay's intake with recording hooks.
struct IntakeFixture {
  runtime::FakeClock clock;
  usageMeter meter;
  userTable users{meter};
  std::vector<std::string> logs, piped, plain, closed;
  std::vector<Socksaddr> plain_sources;
  bool consume_control = false;
  bool consume_pipe = false;
  std::unique_ptr<relayIntake> intake;

  explicit IntakeFixture(runtime::Duration udp_timeout = 10s, size_t sessions_per_user = kRouteSessionsPerUser) {
    users.CreateUser({MustUUID(kUser), MustUUID(kSession), 2});
    relayIntakeHooks h;
    h.legControl = [this](routeSession&, const Socksaddr&, syncWriter*, const UUID&, const Socksaddr&,
                          std::span<uint8_t>) {
      return consume_control;
    };
    h.feedPipe = [this](const Socksaddr&, const std::string& net, const UUID&, const UUID&, const Socksaddr&,
                       std::span<uint8_t> p) {
      piped.push_back(net + ":" + std::string(p.begin(), p.end()));
      return consume_pipe;
    };
    h.relayPlain = [this](std::span<uint8_t> p, const Socksaddr& first, const Socksaddr&) {
      plain.emplace_back(p.begin(), p.end());
      plain_sources.push_back(first);
    };
    h.closeSession = [this](const UUID& c) { closed.push_back(c.String()); };
    h.log = [this](std::string_view level, const std::string& line) { logs.push_back(std::string(level) + " " + line); };
    intake = std::make_unique<relayIntake>(users, udp_timeout, h, clock, sessions_per_user);
  }
  uint64_t RelayUp() { return users.GetUser(MustUUID(kUser))->usage->relayUp; }
};

const UUID kIntakePacket = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");

std::vector<uint8_t> Packet(const adapter::InboundContext& m, UUID id = kIntakePacket, std::string payload = "seg") {
  return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, id, Bytes(payload)).Value();
}

TEST(RelayIntake, OneCopyOfThreeLegsPassesAndOnlyAFreshPacketMakesALeg) {
  IntakeFixture f;
  auto m = Metadata();
  auto pkt = Packet(m);
  std::vector<Socksaddr> legs = {Addr("10.77.0.1:5000"), Addr("10.77.1.1:5001"), Addr("[fd77:2::1]:5002")};
  for (const auto& src : legs) {
    auto copy = pkt;
    f.intake->handleRelayPacket(copy, &src, nullptr);
  }
  EXPECT_EQ(f.piped, std::vector<std::string>{"udp:seg"});
  EXPECT_EQ(f.plain, std::vector<std::string>{"seg"});
  EXPECT_EQ(f.plain_sources, std::vector<Socksaddr>{legs[0]}) << "the flow is keyed by the first source";
  auto s = f.intake->session(m.ConnectionID, false);
  ASSERT_TRUE(s);
  // A copy proves nothing of where it came from: the later legs are no legs yet.
  EXPECT_EQ(s->sourcesForTest(), std::vector<Socksaddr>{legs[0]});
  EXPECT_EQ(f.RelayUp(), pkt.size()) << "copies from addresses that are no legs are not counted";
  EXPECT_FALSE(f.intake->connectionOf(legs[1]));
  // A fresh packet of its own makes each a leg; then their copies refresh them.
  uint64_t up = pkt.size();
  for (int i = 1; i <= 2; i++) {
    auto own = Packet(m, common::uuid::NewV6(), "own");
    up += own.size();
    f.intake->handleRelayPacket(own, &legs[i], nullptr);
  }
  EXPECT_EQ(s->sourcesForTest(), legs);
  EXPECT_EQ(f.intake->connectionOf(legs[1]), m.ConnectionID);
  auto again = pkt;
  f.intake->handleRelayPacket(again, &legs[0], nullptr);
  EXPECT_EQ(s->sourcesForTest(), (std::vector<Socksaddr>{legs[1], legs[2], legs[0]})) << "the copy refreshed its leg";
  EXPECT_EQ(f.piped.size(), 3u);
  EXPECT_EQ(f.RelayUp(), up + pkt.size()) << "a copy over a leg counts";
}

// What a captured packet does in an attacker's hands: nothing, whenever it
// comes back and from wherever.
TEST(RelayIntake, EachSourceKeepsItsOwnFirstConnection) {
  // Sources that differ only in port, zone or family are apart, as their
  // text forms are.
  IntakeFixture f;
  std::vector<Socksaddr> sources = {Addr("10.77.0.1:5000"),        Addr("10.77.0.1:5001"),
                                    Addr("[fe80::1%eth0]:5000"),   Addr("[fe80::1%eth1]:5000"),
                                    Addr("[::ffff:10.77.0.1]:5000"), Addr("[fd77::1]:5000")};
  std::vector<UUID> connections;
  for (const auto& src : sources) {
    auto m = Metadata();
    m.ConnectionID = common::uuid::NewV4();
    connections.push_back(m.ConnectionID);
    auto pkt = Packet(m, common::uuid::NewV6());
    f.intake->handleRelayPacket(pkt, &src, nullptr);
  }
  for (size_t i = 0; i < sources.size(); i++) {
    EXPECT_EQ(f.intake->connectionOf(sources[i]), connections[i]) << sources[i].String();
  }
  EXPECT_FALSE(f.intake->connectionOf(Addr("10.77.0.1:5002")));
}

TEST(RelayIntake, ReplaysReachNobodyWhileTheSessionLivesAndAfterItEnded) {
  IntakeFixture f(10s);
  auto m = Metadata();
  const Socksaddr user = Addr("10.77.0.1:5000"), attacker = Addr("10.99.0.9:4000");
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 3; i++) sent.push_back(Packet(m, common::uuid::NewV6(), "seg " + std::to_string(i)));
  uint64_t users_bytes = 0;
  for (auto p : sent) {
    users_bytes += p.size();
    f.intake->handleRelayPacket(p, &user, nullptr);
  }
  ASSERT_EQ(f.piped.size(), 3u);
  struct When {
    const char* name;
    runtime::Duration after;
  } whens[] = {{"at once", 0s}, {"after the duplicate memory of old", 11s}};
  for (const auto& w : whens) {
    f.clock.Advance(w.after);
    // The user keeps the session alive.
    auto live = Packet(m, common::uuid::NewV6(), "live");
    users_bytes += live.size();
    f.intake->handleRelayPacket(live, &user, nullptr);
    for (auto p : sent) f.intake->handleRelayPacket(p, &attacker, nullptr);
    auto s = f.intake->session(m.ConnectionID, false);
    ASSERT_TRUE(s) << w.name;
    EXPECT_EQ(s->sourcesForTest(), std::vector<Socksaddr>{user}) << w.name;
    EXPECT_FALSE(f.intake->connectionOf(attacker)) << w.name;
  }
  EXPECT_EQ(f.piped, (std::vector<std::string>{"udp:seg 0", "udp:seg 1", "udp:seg 2", "udp:live", "udp:live"}));
  // The session ends; a replay soon after starts no new one, nor later on.
  f.clock.Advance(30s);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, true));
  for (auto p : sent) f.intake->handleRelayPacket(p, &attacker, nullptr);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, false));
  EXPECT_EQ(f.piped.size(), 5u);
  EXPECT_EQ(f.plain.size(), 5u);
  // Nor are the replays counted as the user's traffic.
  EXPECT_EQ(f.RelayUp(), users_bytes);
  // The user's own new packet brings the connection back.
  auto next = Packet(m, common::uuid::NewV6(), "back");
  f.intake->handleRelayPacket(next, &user, nullptr);
  EXPECT_EQ(f.piped.back(), "udp:back");
}

TEST(RelayIntake, AConnectionBelongsToTheUserWhosePacketMadeIt) {
  IntakeFixture f;
  const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
  f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  auto m = Metadata();
  const Socksaddr user = Addr("10.77.0.1:5000"), other = Addr("10.99.0.9:4000");
  auto first = Packet(m, common::uuid::NewV6(), "mine");
  f.intake->handleRelayPacket(first, &user, nullptr);
  // The other user's packets are good ones of its own, naming this connection.
  auto theirs = m;
  theirs.Credentials = Creds(kOther, kOtherSession);
  auto carrier = syncWriter::New(std::make_shared<IntakeNull>());
  for (int i = 0; i < 8; i++) {
    auto p = Packet(theirs, common::uuid::NewV6(), i == 0 ? "VELKOR-CLOSE" : "theirs");
    if (i % 2 == 0) {
      f.intake->handleRelayPacket(p, &other, nullptr);
    } else {
      f.intake->handleRelayPacket(p, nullptr, carrier);
    }
  }
  auto s = f.intake->session(m.ConnectionID, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->userID(), MustUUID(kUser));
  EXPECT_EQ(s->sourcesForTest(), std::vector<Socksaddr>{user});
  EXPECT_EQ(s->carriersForTest(), 0u);
  EXPECT_EQ(s->key(), MustUUID(kSession)) << "downlinks keep the owner's key";
  EXPECT_EQ(f.piped, std::vector<std::string>{"udp:mine"});
  EXPECT_EQ(f.plain, std::vector<std::string>{"mine"});
  // As a carrier's start asks: the owner may use the connection, the other user may not.
  const auto track = [&](std::string_view id, const Socksaddr& from) {
    return f.intake->trackRelaySource(*f.users.GetUser(MustUUID(id)), from, m.ConnectionID, nullptr, "udp");
  };
  EXPECT_EQ(track(kUser, user), user);
  EXPECT_FALSE(track(kOther, other));
  // Logged, at most five times per ten seconds.
  const std::string line = "info relay packet dropped: connUUID=" + m.ConnectionID.String() + " is not of userID: " + kOther;
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), line), 5);
  // Ended, the connection stays the owner's for a while.
  f.clock.Advance(30s);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, true));
  EXPECT_FALSE(track(kOther, other));
  auto late = Packet(theirs, common::uuid::NewV6(), "late");
  f.intake->handleRelayPacket(late, &other, nullptr);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, false));
  carrier->close(wire::ErrTCPCarrierClosed());
}

// Every fresh packet naming a new connection UUID made a route session,
// without bound: one user's stream of made-up connections held as much of
// the relay's memory as it sent in a time-out. Now a user holds so many at
// once; its live sessions and other users go on.
TEST(RelayIntake, AUsersRouteSessionsAreCappedAndTimedOutOnesGiveTheirPlacesBack) {
  IntakeFixture f(10s, 3);
  const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
  f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  const Socksaddr src = Addr("10.77.0.1:5000");
  auto send = [&](const adapter::InboundContext& m, const std::string& payload) {
    auto p = Packet(m, common::uuid::NewV6(), payload);
    f.intake->handleRelayPacket(p, &src, nullptr);
  };
  std::vector<adapter::InboundContext> conns(4, Metadata());
  for (size_t i = 0; i < conns.size(); i++) {
    conns[i].ConnectionID = common::uuid::NewV6();
    send(conns[i], "c" + std::to_string(i));
  }
  EXPECT_EQ(f.plain, (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_FALSE(f.intake->session(conns[3].ConnectionID, false));
  EXPECT_EQ(f.logs, std::vector<std::string>{"info relay packet dropped: connUUID=" +
                                             conns[3].ConnectionID.String() + ": userID: " + std::string(kUser) +
                                             " holds 3 connections"});
  send(conns[0], "more");
  auto theirs = Metadata();
  theirs.ConnectionID = common::uuid::NewV6();
  theirs.Credentials = Creds(kOther, kOtherSession);
  send(theirs, "theirs");
  EXPECT_EQ(f.plain, (std::vector<std::string>{"c0", "c1", "c2", "more", "theirs"}));
  // Timed out, the sessions give their places back.
  f.clock.Advance(11s);
  send(conns[3], "late");
  EXPECT_EQ(f.plain.back(), "late");
  EXPECT_TRUE(f.intake->session(conns[3].ConnectionID, false));
}

TEST(RelayIntake, JunkIsLoggedFiveTimesPerKindAndTenSecondsWithTheCountHeldBack) {
  IntakeFixture f;
  auto m = Metadata();
  auto src = Addr("10.77.0.1:5000");
  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  auto wrong = m;
  wrong.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  for (int i = 0; i < 100; i++) {
    auto unknown = Packet(stranger, common::uuid::NewV6());
    f.intake->handleRelayPacket(unknown, &src, nullptr);
    auto bad = Packet(wrong, common::uuid::NewV6());
    f.intake->handleRelayPacket(bad, &src, nullptr);
  }
  const std::string unknown_line = "error user session not found for userID: 6f1c2a3b-4d5e-4f60-8172-839405a6b7c9";
  const std::string bad_line = "info HMAC verification failed: " + std::string(kUser);
  EXPECT_EQ(f.logs.size(), 10u);
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), unknown_line), 5);
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), bad_line), 5);
  // Ten seconds on, the next line says how many were held back.
  f.clock.Advance(10s);
  auto unknown = Packet(stranger, common::uuid::NewV6());
  f.intake->handleRelayPacket(unknown, &src, nullptr);
  EXPECT_EQ(f.logs.back(), unknown_line + " (95 more like it not logged)");
  auto more = Packet(stranger, common::uuid::NewV6());
  f.intake->handleRelayPacket(more, &src, nullptr);
  EXPECT_EQ(f.logs.back(), unknown_line);
}

TEST(RelayIntake, DropsAndTheirLogLines) {
  IntakeFixture f;
  auto m = Metadata();
  auto src = Addr("10.77.0.1:5000");
  UUID v4 = kIntakePacket;
  v4.bytes[6] = (v4.bytes[6] & 0x0f) | 0x40;
  auto bad4 = Packet(m, v4);
  f.intake->handleRelayPacket(bad4, &src, nullptr);
  EXPECT_EQ(f.RelayUp(), bad4.size()) << "counted, then dropped";
  EXPECT_TRUE(f.piped.empty());

  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  auto unknown = Packet(stranger);
  f.intake->handleRelayPacket(unknown, &src, nullptr);
  auto wrong = m;
  wrong.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  auto badcode = Packet(wrong);
  f.intake->handleRelayPacket(badcode, &src, nullptr);
  std::vector<uint8_t> short72(72, 'V');
  f.intake->handleRelayPacket(short72, &src, nullptr);
  EXPECT_EQ(f.logs, (std::vector<std::string>{
                        "error user session not found for userID: 6f1c2a3b-4d5e-4f60-8172-839405a6b7c9",
                        "info HMAC verification failed: " + std::string(kUser),
                    }));
  EXPECT_TRUE(f.piped.empty());
  EXPECT_TRUE(f.plain.empty());
  EXPECT_EQ(f.RelayUp(), bad4.size());
}

TEST(RelayIntake, CarrierFramesAreNeverRelayedPlainly) {
  IntakeFixture f;
  auto m = Metadata();
  auto carrier = syncWriter::New(std::make_shared<IntakeNull>());
  auto frame = Packet(m);
  f.intake->handleRelayPacket(frame, nullptr, carrier);
  EXPECT_EQ(f.piped.size(), 1u);
  EXPECT_TRUE(f.plain.empty());
  EXPECT_EQ(f.RelayUp(), frame.size() + 2) << "a frame counts with its length field";
  EXPECT_EQ(f.intake->session(m.ConnectionID, false)->carriersForTest(), 1u);
  f.intake->removeTCPCarrier(m.ConnectionID, carrier.get());
  EXPECT_EQ(f.intake->session(m.ConnectionID, false)->carriersForTest(), 0u);

  // Leg control and the pipe take what they consume.
  f.consume_control = true;
  auto src = Addr("10.77.0.1:5000");
  auto ctl = Packet(m, MustUUID("1ee83a2c-7b5d-6e11-8000-000000000002"));
  f.intake->handleRelayPacket(ctl, &src, nullptr);
  EXPECT_EQ(f.piped.size(), 1u);
  f.consume_control = false;
  f.consume_pipe = true;
  auto seg = Packet(m, MustUUID("1ee83a2c-7b5d-6e11-8000-000000000003"));
  f.intake->handleRelayPacket(seg, &src, nullptr);
  EXPECT_EQ(f.piped.size(), 2u);
  EXPECT_TRUE(f.plain.empty());
  carrier->close(wire::ErrTCPCarrierClosed());
}

TEST(RelayIntake, SessionsAgeWithTheUDPTimeOutOfAtLeastOneSecond) {
  EXPECT_EQ(relayCacheAgeSeconds(500ms), 1);
  EXPECT_EQ(relayCacheAgeSeconds(0s), 10);
  EXPECT_EQ(relayCacheAgeSeconds(30s), 30);
  IntakeFixture f(200ms);
  auto m = Metadata();
  auto src = Addr("10.77.0.1:5000");
  auto pkt = Packet(m);
  f.intake->handleRelayPacket(pkt, &src, nullptr);
  ASSERT_TRUE(f.intake->session(m.ConnectionID, false));
  f.clock.Advance(3s);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, true));
  EXPECT_EQ(f.closed, std::vector<std::string>{m.ConnectionID.String()}) << "its pipe session ends";
  EXPECT_EQ(f.intake->resolveGameNetwork(Addr("1.2.3.4:27015"), "tcp", m.ConnectionID), "udp");
}

TEST(Replies, FanOutToTheNewestSourcesAsDownlinkPacketsTheClientAccepts) {
  routeSnapshot snap;
  for (int i = 10; i >= 1; i--) snap.sources.push_back(Addr("10.77.0.1:" + std::to_string(5000 + i)));
  snap.routes = 2;
  snap.key = MustUUID(kSession);
  auto conn = MustUUID(kConn);
  auto id = common::uuid::NewV6();
  auto replies = buildReplies(snap, Addr("10.79.0.1:7"), conn, id, Bytes("pong"));
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies.front().first, snap.sources.front());
  auto dedup = wire::newRelayPacketDedupCache();
  for (size_t i = 0; i < replies.size(); i++) {
    auto b = common::buf::As(replies[i].second);
    auto got = wire::parseDownlinkRelayPacket(*b, *dedup, conn, MustUUID(kSession));
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(got->duplicate, i > 0);
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "pong");
  }
  snap.routes = 0;
  EXPECT_EQ(buildReplies(snap, Addr("10.79.0.1:7"), conn, id, Bytes("pong")).size(), 10u);
}

}  // namespace
}  // namespace velkor::protocol::vrn::server

namespace velkor::protocol::vrn::server {
namespace {

// Carriers and datagrams of one connection at once: every id passes once.
TEST(RelayIntake, ConcurrentCarriersAndDatagramsOfOneConnection) {
  IntakeFixture f;
  std::mutex mu;
  std::vector<std::string> fed;
  relayIntakeHooks h;
  h.feedPipe = [&](const Socksaddr&, const std::string&, const UUID&, const UUID&, const Socksaddr&,
                   std::span<uint8_t> p) {
    std::lock_guard lock(mu);
    fed.emplace_back(p.begin(), p.end());
    return true;
  };
  relayIntake intake(f.users, 10s, h);
  auto m = Metadata();
  constexpr int kPackets = 300;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kPackets; i++) packets.push_back(Packet(m, common::uuid::NewV6(), std::to_string(i)));
  std::vector<std::shared_ptr<syncWriter>> carriers = {syncWriter::New(std::make_shared<IntakeNull>()),
                                                       syncWriter::New(std::make_shared<IntakeNull>())};
  std::vector<std::thread> legs;
  for (int leg = 0; leg < 4; leg++) {
    legs.emplace_back([&, leg] {
      Socksaddr src = Addr("10.77.0.1:" + std::to_string(6000 + leg));
      for (auto p : packets) {
        if (leg < 2) {
          intake.handleRelayPacket(p, &src, nullptr);
        } else {
          intake.handleRelayPacket(p, nullptr, carriers[leg - 2]);
        }
      }
    });
  }
  for (auto& t : legs) t.join();
  EXPECT_EQ(fed.size(), size_t(kPackets));
  std::sort(fed.begin(), fed.end());
  EXPECT_EQ(std::unique(fed.begin(), fed.end()), fed.end());
  for (auto& c : carriers) c->close(wire::ErrTCPCarrierClosed());
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
