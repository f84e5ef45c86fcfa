#include "protocol/vrn/server/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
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

const UUID kIntakePacket = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");

std::vector<uint8_t> Packet(const adapter::InboundContext& m, UUID id = kIntakePacket, std::string payload = "seg") {
  return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, id, Bytes(payload)).Value();
}

// A relay's intake with recording hooks, its wall clock at the stamp of
// kIntakePacket.
struct IntakeFixture {
  runtime::FakeClock clock{runtime::MonoTime(std::chrono::hours(1)), common::uuid::TimeOfV6(kIntakePacket)};
  usageMeter meter;
  userTable users{meter};
  std::vector<std::string> logs, piped, plain, closed;
  std::vector<Socksaddr> plain_sources;
  std::map<UUID, int> controls;  // payloads handed to leg control, by user
  // The challenges sent, as the client would get them.
  struct challenge {
    legKey key;
    ProofToken token;
  };
  std::vector<challenge> challenges;
  bool consume_control = false;
  bool consume_pipe = false;
  std::unique_ptr<relayIntake> intake;

  explicit IntakeFixture(runtime::Duration udp_timeout = 10s, size_t sessions_per_user = kRouteSessionsPerUser) {
    (void)users.CreateUser({MustUUID(kUser), MustUUID(kSession), 2});
    relayIntakeHooks h;
    h.legControl = [this](routeSession& s, const Socksaddr&, syncWriter*, const UUID&, const Socksaddr&,
                          std::span<uint8_t> p) {
      controls[s.userID()]++;
      // As the hub: a leg list is consumed.
      return consume_control || std::string_view(reinterpret_cast<const char*>(p.data()), p.size())
                                        .starts_with(wire::kLegListTag);
    };
    h.feedPipe = [this](const Socksaddr&, const std::string& net, const UUID&, const UUID&, const Socksaddr&,
                       std::span<uint8_t> p, std::weak_ptr<void>&) {
      piped.push_back(net + ":" + std::string(p.begin(), p.end()));
      return consume_pipe;
    };
    h.relayPlain = [this](std::span<uint8_t> p, const Socksaddr& first, const Socksaddr&, const UUID&) {
      plain.emplace_back(p.begin(), p.end());
      plain_sources.push_back(first);
    };
    h.closeSession = [this](const UUID& c) { closed.push_back(c.String()); };
    h.challenge = [this](routeSession& s, const legKey& key, const std::shared_ptr<syncWriter>&, const Socksaddr&,
                         const UUID&) {
      auto t = randomToken();
      s.issued(key, t);
      challenges.push_back({key, t});
    };
    h.log = [this](std::string_view level, const std::string& line) { logs.push_back(std::string(level) + " " + line); };
    intake = std::make_unique<relayIntake>(users, udp_timeout, h, clock, sessions_per_user);
  }
  uint64_t RelayUp() { return users.GetUser(MustUUID(kUser))->usage->relayUp; }
  // Fresh ids on the fixture's clock, strictly increasing.
  uint64_t ids = 0;
  UUID Id() { return V6At(clock.Wall(), ++ids); }
  size_t ChallengesTo(const Socksaddr& a) {
    return size_t(std::count_if(challenges.begin(), challenges.end(), [&](const challenge& c) { return c.key.source == a; }));
  }
  // The client answers the last challenge that went to `to`, over `over`.
  void Answer(const adapter::InboundContext& m, const Socksaddr& to, const Socksaddr& over) {
    for (auto it = challenges.rbegin(); it != challenges.rend(); ++it) {
      if (it->key.source != to) continue;
      auto answer = wire::proofAnswer(it->token);
      auto p = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, Id(), answer).Value();
      intake->handleRelayPacket(p, &over, nullptr);
      return;
    }
    ADD_FAILURE() << "no challenge went to " << to.String();
  }
};

// A source became a leg with its first fresh packet, and then got every
// downlink of the connection: one datagram from a forged address made the
// relay send a user's download there too. A leg whose copies always came
// second never became one. Now any source becomes a leg by answering its
// challenge, and only then.
TEST(RelayIntake, ASourceIsALegOnceItAnswersItsChallengeWhetherItsCopiesComeFirstOrNot) {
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
  // Nothing proves yet where anyone receives: each source got a challenge, and nothing else.
  EXPECT_TRUE(s->sourcesForTest().empty());
  for (const auto& src : legs) EXPECT_EQ(f.ChallengesTo(src), 1u) << src.String();
  // A copy from elsewhere (a replayer's, in a race with the client's next
  // packet) never takes them.
  EXPECT_EQ(s->snapshot().unproven, legs[0]) << "a plain flow's replies go alone to where its newest packet came from";
  EXPECT_EQ(f.RelayUp(), pkt.size()) << "copies from addresses that are no legs are not counted";
  EXPECT_FALSE(f.intake->connectionOf(legs[1]));
  // More copies within the gap bring no more challenges.
  auto again = pkt;
  f.intake->handleRelayPacket(again, &legs[1], nullptr);
  EXPECT_EQ(f.ChallengesTo(legs[1]), 1u);

  // The client answers over any leg: the slow leg, whose copy came second,
  // and the third, are legs now; their copies refresh them and count.
  f.Answer(m, legs[1], legs[0]);
  f.Answer(m, legs[2], legs[0]);
  EXPECT_EQ(s->sourcesForTest(), (std::vector<Socksaddr>{legs[1], legs[2]}));
  EXPECT_EQ(f.piped.size(), 1u) << "answers are the relay's";
  EXPECT_FALSE(s->snapshot().unproven);
  const uint64_t up = f.RelayUp();
  auto copy = pkt;
  f.intake->handleRelayPacket(copy, &legs[1], nullptr);
  EXPECT_EQ(s->sourcesForTest(), (std::vector<Socksaddr>{legs[2], legs[1]})) << "the copy refreshed its leg";
  EXPECT_EQ(f.RelayUp(), up + pkt.size()) << "a copy over a leg counts";
  // An answer counts once, and a made-up one for nothing.
  f.Answer(m, legs[1], legs[0]);
  auto forged = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, f.Id(),
                                       wire::proofAnswer(randomToken())).Value();
  f.intake->handleRelayPacket(forged, &legs[0], nullptr);
  EXPECT_EQ(s->sourcesForTest().size(), 2u);
  EXPECT_EQ(f.piped.size(), 1u);
}

// Every leg list was decoded and applied on the one datagram read task: a
// user sending 2,000 a second held it from everyone else. Lists pass a gate
// per session and one per user now, before they are decoded; other users'
// lists, and the user's other payloads, go on.
TEST(RelayIntake, LegListsPassAGatePerSessionAndPerUser) {
  IntakeFixture f;
  const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
  (void)f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  const Socksaddr src = Addr("10.77.0.1:5000"), other_src = Addr("10.78.0.1:5000");
  auto list = [](uint32_t g) {
    auto l = wire::encodeLegList(g, 1, std::vector<wire::legListEntry>{{1, 0, 0}});
    return std::string(l.begin(), l.end());
  };
  auto m = Metadata();
  auto other = Metadata();
  other.ConnectionID = common::uuid::NewV4();
  other.Credentials = Creds(kOther, kOtherSession);
  // Two seconds of 2,000 lists a second on one session, its data beside them.
  uint32_t g = 0;
  for (int tick = 0; tick < 200; tick++) {
    for (int i = 0; i < 20; i++) {
      auto p = Packet(m, f.Id(), list(++g));
      f.intake->handleRelayPacket(p, &src, nullptr);
    }
    auto data = Packet(m, f.Id(), "data " + std::to_string(tick));
    f.intake->handleRelayPacket(data, &src, nullptr);
    if (tick % 20 == 0) {
      auto theirs = Packet(other, f.Id(), list(tick + 1));
      f.intake->handleRelayPacket(theirs, &other_src, nullptr);
    }
    f.clock.Advance(10ms);
  }
  const int most = int(kLegListsSessionBurst + 2 * kLegListsSessionPerSecond) + 1;
  EXPECT_LE(f.controls[MustUUID(kUser)] - 200, most) << "lists of 4,000 handled";
  EXPECT_GE(f.controls[MustUUID(kUser)] - 200, int(kLegListsSessionBurst));
  EXPECT_EQ(f.controls[MustUUID(kOther)], 10) << "another user's lists all pass";
  EXPECT_EQ(std::count_if(f.plain.begin(), f.plain.end(), [](const std::string& p) { return p.rfind("data", 0) == 0; }),
            200);
  EXPECT_EQ(f.plain.size(), 200u) << "a list held back is dropped, never relayed";

  // Spread over many sessions, the user's gate holds.
  f.clock.Advance(10s);
  const int before = f.controls[MustUUID(kUser)];
  for (int i = 0; i < 2000; i++) {
    auto conn = m;
    conn.ConnectionID = common::uuid::NewV4();
    auto p = Packet(conn, f.Id(), list(1));
    f.intake->handleRelayPacket(p, &src, nullptr);
  }
  EXPECT_LE(f.controls[MustUUID(kUser)] - before, int(kLegListsUserBurst) + 1);
}

// Challenges of forged sources: one per packet from there at most, fewer
// as each source's gap grows, and the forger's sources never push out a leg.
TEST(RelayIntake, AForgedSourceGetsNoMoreChallengesThanPacketsAndTakesNoLegsPlace) {
  IntakeFixture f;
  auto m = Metadata();
  const Socksaddr user = Addr("10.77.0.1:5000");
  auto first = Packet(m, f.Id(), "first");
  f.intake->handleRelayPacket(first, &user, nullptr);
  f.Answer(m, user, user);
  auto s = f.intake->session(m.ConnectionID, false);
  ASSERT_EQ(s->sourcesForTest(), std::vector<Socksaddr>{user});
  struct Case {
    int victims;
    size_t most;  // challenges for 50 rounds, a packet from each victim every 100 ms
  } cases[] = {{10, 10 * 6}, {40, 40 * 50}};
  for (const auto& c : cases) {
    const size_t before = f.challenges.size();
    for (int round = 0; round < 50; round++) {
      for (int i = 0; i < c.victims; i++) {
        const Socksaddr victim = Addr("10.99." + std::to_string(c.victims) + "." + std::to_string(i + 1) + ":4000");
        auto p = Packet(m, f.Id(), "from a forged address");
        f.intake->handleRelayPacket(p, &victim, nullptr);
      }
      f.clock.Advance(100ms);
    }
    EXPECT_LE(f.challenges.size() - before, c.most) << c.victims;
    auto snap = s->snapshot();
    EXPECT_EQ(snap.sources, std::vector<Socksaddr>{user}) << c.victims;
    EXPECT_FALSE(snap.unproven) << "with a leg, nothing goes to an unproven source";
  }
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
    auto pkt = Packet(m, f.Id());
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
  for (int i = 0; i < 3; i++) sent.push_back(Packet(m, f.Id(), "seg " + std::to_string(i)));
  for (auto p : sent) f.intake->handleRelayPacket(p, &user, nullptr);
  ASSERT_EQ(f.piped.size(), 3u);
  struct When {
    const char* name;
    runtime::Duration after;
  } whens[] = {{"at once", 0s}, {"after the duplicate memory of old", 11s}};
  for (const auto& w : whens) {
    f.clock.Advance(w.after);
    // The user keeps the session alive, answering what the relay asks.
    const size_t asked = f.challenges.size();
    auto live = Packet(m, f.Id(), "live");
    f.intake->handleRelayPacket(live, &user, nullptr);
    if (f.challenges.size() > asked || w.after == 0s) f.Answer(m, user, user);
    const uint64_t users_bytes = f.RelayUp();
    for (auto p : sent) f.intake->handleRelayPacket(p, &attacker, nullptr);
    auto s = f.intake->session(m.ConnectionID, false);
    ASSERT_TRUE(s) << w.name;
    EXPECT_EQ(s->sourcesForTest(), std::vector<Socksaddr>{user}) << w.name;
    EXPECT_FALSE(f.intake->connectionOf(attacker)) << w.name;
    EXPECT_EQ(f.RelayUp(), users_bytes) << w.name << ": replays are not the user's traffic";
  }
  EXPECT_EQ(f.piped, (std::vector<std::string>{"udp:seg 0", "udp:seg 1", "udp:seg 2", "udp:live", "udp:live"}));
  // The session ends; a replay soon after starts no new one, nor later on.
  f.clock.Advance(30s);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, true));
  const uint64_t users_bytes = f.RelayUp();
  for (auto p : sent) f.intake->handleRelayPacket(p, &attacker, nullptr);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, false));
  EXPECT_EQ(f.piped.size(), 5u);
  EXPECT_EQ(f.plain.size(), 5u);
  EXPECT_EQ(f.RelayUp(), users_bytes);
  // The user's own new packet brings the connection back.
  auto next = Packet(m, f.Id(), "back");
  f.intake->handleRelayPacket(next, &user, nullptr);
  EXPECT_EQ(f.piped.back(), "udp:back");
}

// A captured uplink replayed from another address once the memory of its
// connection had ended started the connection anew for the replayer: the
// game server got the payload again, the replies went to the replayer and
// the bytes were charged to the user. Ids stamped further from the relay's
// clock than its memory reaches are refused now, and so are ones stamped
// ahead of it; the user's own traffic beside goes on.
TEST(RelayIntake, PacketIdsStampedBeyondTheReplayMemoryOrAheadOfTheClockAreRefused) {
  IntakeFixture f(10s);
  auto m = Metadata();
  const Socksaddr user = Addr("10.77.0.1:5000"), replayer = Addr("10.99.0.9:4000");
  auto captured = Packet(m, f.Id(), "captured");
  f.intake->handleRelayPacket(captured, &user, nullptr);
  ASSERT_EQ(f.plain, std::vector<std::string>{"captured"});
  f.clock.Advance(10s + std::chrono::seconds(kRetiredMemorySeconds) + 5s);
  EXPECT_FALSE(f.intake->session(m.ConnectionID, true)) << "the session and its memory are gone";
  const uint64_t before = f.RelayUp();
  auto replay = captured;
  f.intake->handleRelayPacket(replay, &replayer, nullptr);
  EXPECT_EQ(f.plain, std::vector<std::string>{"captured"}) << "the game server gets nothing again";
  EXPECT_FALSE(f.intake->session(m.ConnectionID, false));
  EXPECT_EQ(f.RelayUp(), before) << "nothing is charged to the user";
  EXPECT_EQ(f.logs.back(), "info relay packet dropped: its id is stamped 255 s behind this relay's clock, userID: " +
                               std::string(kUser));

  // The edges: ids of clients whose clocks are off by so much.
  struct Case {
    runtime::Duration offset;  // of the id's stamp from the relay's clock
    bool passes;
  } cases[] = {{-kPacketMaxAge + 1s, true}, {-kPacketMaxAge - 1s, false}, {kPacketMaxAhead - 1s, true},
               {kPacketMaxAhead + 1s, false}, {-24h, false}, {365 * 24h, false}};
  for (const auto& c : cases) {
    // Each in a connection of its own: a refused stamp must not hide behind a replay window.
    m.ConnectionID = common::uuid::NewV4();
    const size_t relayed = f.plain.size();
    auto p = Packet(m, V6At(f.clock.Wall() + c.offset), "edge");
    f.intake->handleRelayPacket(p, &user, nullptr);
    EXPECT_EQ(f.plain.size() > relayed, c.passes) << std::chrono::duration_cast<std::chrono::seconds>(c.offset).count();
  }
  // The user's live connection beside: every fresh packet passes.
  for (int i = 0; i < 10; i++) {
    auto p = Packet(m, f.Id(), "live");
    f.intake->handleRelayPacket(p, &user, nullptr);
  }
  EXPECT_EQ(std::count(f.plain.begin(), f.plain.end(), "live"), 10);
}

TEST(RelayIntake, AConnectionBelongsToTheUserWhosePacketMadeIt) {
  IntakeFixture f;
  const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
  (void)f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  auto m = Metadata();
  const Socksaddr user = Addr("10.77.0.1:5000"), other = Addr("10.99.0.9:4000");
  auto first = Packet(m, f.Id(), "mine");
  f.intake->handleRelayPacket(first, &user, nullptr);
  f.Answer(m, user, user);
  // The other user's packets are good ones of its own, naming this connection.
  auto theirs = m;
  theirs.Credentials = Creds(kOther, kOtherSession);
  auto carrier = syncWriter::New(std::make_shared<IntakeNull>());
  for (int i = 0; i < 8; i++) {
    auto p = Packet(theirs, f.Id(), i == 0 ? "VELKOR-CLOSE" : "theirs");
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
  auto late = Packet(theirs, f.Id(), "late");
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
  (void)f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  const Socksaddr src = Addr("10.77.0.1:5000");
  auto send = [&](const adapter::InboundContext& m, const std::string& payload) {
    auto p = Packet(m, f.Id(), payload);
    f.intake->handleRelayPacket(p, &src, nullptr);
  };
  std::vector<adapter::InboundContext> conns(4, Metadata());
  for (size_t i = 0; i < conns.size(); i++) {
    conns[i].ConnectionID = f.Id();
    send(conns[i], "c" + std::to_string(i));
  }
  EXPECT_EQ(f.plain, (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_FALSE(f.intake->session(conns[3].ConnectionID, false));
  EXPECT_EQ(f.logs, std::vector<std::string>{"info relay packet dropped: connUUID=" +
                                             conns[3].ConnectionID.String() + ": userID: " + std::string(kUser) +
                                             " holds 3 connections"});
  send(conns[0], "more");
  auto theirs = Metadata();
  theirs.ConnectionID = f.Id();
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
    auto unknown = Packet(stranger, f.Id());
    f.intake->handleRelayPacket(unknown, &src, nullptr);
    auto bad = Packet(wrong, f.Id());
    f.intake->handleRelayPacket(bad, &src, nullptr);
  }
  const std::string unknown_line = "error user session not found for userID: 6f1c2a3b-4d5e-4f60-8172-839405a6b7c9";
  const std::string bad_line = "info HMAC verification failed: " + std::string(kUser);
  EXPECT_EQ(f.logs.size(), 10u);
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), unknown_line), 5);
  EXPECT_EQ(std::count(f.logs.begin(), f.logs.end(), bad_line), 5);
  // Ten seconds on, the next line says how many were held back.
  f.clock.Advance(10s);
  auto unknown = Packet(stranger, f.Id());
  f.intake->handleRelayPacket(unknown, &src, nullptr);
  EXPECT_EQ(f.logs.back(), unknown_line + " (95 more like it not logged)");
  auto more = Packet(stranger, f.Id());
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

// A loop remembers the session its datagrams met and passes the caches by
// while they would renew nothing. Steady datagrams still keep the session
// and its source's entry alive, a removed user's or another user's packet
// still gets nothing, and an evicted session is neither held by that memory
// nor fed: the next datagram makes a new one, as without it.
TEST(RelayIntake, ALoopsMemoryOfASessionRenewsItAndNeverOutlivesItsEviction) {
  IntakeFixture f(2s);
  auto loops = std::move(common::ioloop::LoopGroup::Start(1, "intake-loop").Value());
  f.intake->setLoops(loops.get());
  auto on_loop = [&](const std::function<void()>& fn) {
    std::promise<void> done;
    loops->At(0).Post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  };
  const char* kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* kOtherSession = "ffeeddcc-bbaa-9988-7766-554433221100";
  (void)f.users.CreateUser({MustUUID(kOther), MustUUID(kOtherSession), 2});
  auto m = Metadata();
  auto theirs = m;
  theirs.Credentials = Creds(kOther, kOtherSession);
  const Socksaddr src = Addr("10.77.0.1:5000");
  auto send = [&](const adapter::InboundContext& md, const std::string& payload) {
    auto p = Packet(md, f.Id(), payload);
    on_loop([&] { f.intake->handleRelayPacket(p, &src, nullptr); });
  };

  // Half a second apart for three time-outs: one session all along.
  send(m, "0");
  std::weak_ptr<routeSession> first = f.intake->session(m.ConnectionID, false);
  ASSERT_FALSE(first.expired());
  for (int i = 1; i <= 12; i++) {
    f.clock.Advance(500ms);
    send(m, std::to_string(i));
    f.intake->expireSessions();
  }
  EXPECT_TRUE(f.closed.empty());
  EXPECT_EQ(f.intake->session(m.ConnectionID, false), first.lock());
  EXPECT_EQ(f.intake->connectionOf(src), m.ConnectionID) << "the source's entry is renewed too";
  EXPECT_EQ(f.piped.size(), 13u);

  // In the same second: another user's packet, then one of the owner removed.
  send(theirs, "theirs");
  const UUID user = MustUUID(kUser);
  f.users.DeleteUser(user);
  send(m, "removed");
  EXPECT_EQ(f.piped.size(), 13u);
  (void)f.users.CreateUser({user, MustUUID(kSession), 2});
  send(m, "back");
  EXPECT_EQ(f.piped.back(), "udp:back");
  EXPECT_EQ(f.intake->session(m.ConnectionID, false), first.lock()) << "still cached, so still the same";

  // Evicted: nothing holds it, and the next datagram makes a new one.
  f.clock.Advance(3s);
  f.intake->expireSessions();
  EXPECT_EQ(f.closed, std::vector<std::string>{m.ConnectionID.String()});
  EXPECT_TRUE(first.expired()) << "the loop's memory held the evicted session";
  send(m, "anew");
  EXPECT_EQ(f.piped.back(), "udp:anew");
  EXPECT_TRUE(f.intake->session(m.ConnectionID, false));
  loops->Stop();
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
                   std::span<uint8_t> p, std::weak_ptr<void>&) {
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
