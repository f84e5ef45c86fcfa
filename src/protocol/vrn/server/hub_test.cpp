// The pipe hub through the inbound on loopback: the test client's pipe
// session over UDP legs and carriers, a router that echoes like the game
// server (or fails, or stalls), and a fake clock for the leg and ending
// rules.
#include "protocol/vrn/server/hub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/logger/logger_testing.h"
#include "runtime/timer.h"
#include "protocol/vrn/server/inbound.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/testing.h"
#include "service/registry.h"
#include "vrnclient/client.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
namespace socket = common::socket;
namespace netip = common::netip;
using tools::vrnclient::Client;

constexpr std::string_view kOtherUser = "7a1c2a3b-4d5e-4f60-8172-839405a6b7c9";
constexpr std::string_view kOtherConn = "1ee83a2c-7b5d-6e10-9a1b-2c3d4e5f6099";

runtime::MonoTime HubSoon(runtime::Duration d = 5s) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }

// Echoes streams and datagrams of pipe sessions, reporting each flow's end
// once, as the engine's router does. A datagram "end" ends its flow; a flow toward port 1111 first waits for `release` (at most 5 s);
// with `fail` set, packet routing fails at once; with `return_after_end`
// set, the routing call returns only once its flow has ended (at most 30 s).
class HubRouter final : public adapter::ConnectionRouterEx {
 public:
  ~HubRouter() override {
    stop = true;
    release.Fire();
    std::vector<std::thread> ts;
    std::vector<std::shared_ptr<adapter::PacketConn>> fs;
    {
      std::lock_guard lock(mu);
      ts.swap(threads);
      fs.swap(flows);
    }
    // The flows' read deadlines run on the fixture's fake clock, which no
    // longer moves: closing them is what ends their echo threads' reads.
    for (auto& f : fs) (void)f->Close();
    for (auto& t : ts) t.join();
  }
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext md,
                         adapter::CloseHandler on_close) override {
    record(md);
    (void)conn->SetDeadline(HubSoon(10s));
    std::vector<uint8_t> b(65536);
    for (int i = 0; i < 100000 && !stop; i++) {
      auto r = conn->Read(b);
      if (!r.Ok() || r.n == 0) break;
      if (!conn->Write(common::io::ConstBytes(b.data(), r.n)).Ok()) break;
    }
    (void)conn->Close();
    if (on_close) on_close({});
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn> flow,
                               adapter::InboundContext md, adapter::CloseHandler on_close) override {
    record(md);
    if (fail) {
      (void)flow->Close();
      on_close(common::exceptions::New("dial ", md.Destination.String(), ": connection refused"));
      return;
    }
    if (take_over) {
      // As the connection manager for a flow it takes over: the echo runs on
      // the pipe's read task and writes without waiting.
      auto* pushed = dynamic_cast<common::network::PacketReadTakeOver*>(flow.get());
      struct Echo final : common::network::UDPHandlerEx {
        std::weak_ptr<adapter::PacketConn> flow;
        void NewPacketEx(common::buf::BufferPtr b, const Socksaddr& from) override {
          if (auto f = flow.lock()) (void)f->WritePacket(std::move(b), from);
        }
      };
      auto echo = std::make_shared<Echo>();
      echo->flow = flow;
      {
        std::lock_guard lock(mu);
        flows.push_back(flow);
      }
      if (pushed == nullptr || !pushed->TakeOverReads(echo, [this, on_close] {
            taken_over_closed++;
            on_close({});
          })) {
        on_close(common::exceptions::New("not taken over"));
      }
      return;
    }
    if (md.Destination.Port == 1111) {
      stalled = true;
      auto limit = runtime::Timer::New(runtime::SystemClock(), 5s);
      std::optional<runtime::MonoTime> fired;
      runtime::SignalCase released(release);
      runtime::RecvCase timed_out(limit->C(), fired);
      (void)runtime::Select({&released, &timed_out});
      stalled = false;
    }
    {
      std::lock_guard lock(mu);
      flows.push_back(flow);
      threads.emplace_back([this, flow, md, on_close] {
        for (int i = 0; i < 100000 && !stop; i++) {
          (void)flow->SetReadDeadline(HubSoon(200ms));
          auto b = common::buf::NewSize(2048);
          if (!flow->ReadPacket(*b).Ok()) continue;
          std::string text(b->Bytes().begin(), b->Bytes().end());
          if (text == "end") break;
          (void)flow->WritePacket(std::move(b), md.Destination);
        }
        (void)flow->Close();
        on_close({});
        flow_ended.Fire();
      });
    }
    if (return_after_end) {
      auto limit = runtime::Timer::New(runtime::SystemClock(), 30s);
      std::optional<runtime::MonoTime> fired;
      runtime::SignalCase ended(flow_ended);
      runtime::RecvCase timed_out(limit->C(), fired);
      (void)runtime::Select({&ended, &timed_out});
    }
  }
  void record(const adapter::InboundContext& md) {
    std::lock_guard lock(mu);
    routed.push_back(md);
  }
  size_t Routed() {
    std::lock_guard lock(mu);
    return routed.size();
  }

  std::mutex mu;
  std::vector<adapter::InboundContext> routed;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<adapter::PacketConn>> flows;
  std::atomic<bool> stop{false}, fail{false}, stalled{false}, take_over{false}, return_after_end{false};
  std::atomic<int> taken_over_closed{0};
  runtime::Signal release, flow_ended;
};

struct HubFixture {
  std::shared_ptr<HubRouter> router = std::make_shared<HubRouter>();
  std::shared_ptr<common::logger::testing::RecordingLogger> logger =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<Inbound> in;
  socket::Address tcp_at, udp_at;
  std::vector<std::shared_ptr<Client>> clients;

  explicit HubFixture(runtime::Clock& clock = runtime::SystemClock(), uint32_t sessions_per_user = 0) {
    option::VrnInboundOptions o;
    o.MaxSessionsPerUser = sessions_per_user;
    o.Listen = json::badoption::Addr{*netip::ParseAddr("127.0.0.1")};
    o.UDPTimeout.ns = std::chrono::nanoseconds(300s).count();
    for (auto user : {kUser, kOtherUser}) {
      option::VelkorSession s;
      s.UserID = option::UUID{MustUUID(user)};
      s.SessionID = option::UUID{MustUUID(kSession)};
      s.Routes = 2;
      o.Sessions.push_back(s);
    }
    in = Inbound::New(service::ContextWithDefaultRegistry(runtime::Background()), router, logger, "vrn-in", o, clock)
             .Value();
    EXPECT_FALSE(in->Start(adapter::StartStateStart));
    tcp_at = in->Listener()->TCPListener()->LocalAddress();
    udp_at = in->Listener()->UDPConn()->LocalAddress();
  }
  ~HubFixture() {
    for (auto& c : clients) c->Close();
    (void)in->Close();
  }
  std::shared_ptr<Client> NewClient(std::string_view destination, std::string game = "udp",
                                    std::string_view user = kUser, std::string_view conn = kConn) {
    auto m = Metadata();
    m.Destination = Addr(destination);
    m.ConnectionID = MustUUID(conn);
    m.Credentials = Creds(user, kSession);
    auto c = Client::New(m, game);
    clients.push_back(c);
    return c;
  }
  size_t UDPLeg(Client& c) { return c.AddUDPLeg(socket::Address::Parse("127.0.0.1", 0).Value(), udp_at).Value(); }
  bool HasLog(const std::string& prefix) {
    for (const auto& m : logger->Messages(common::logger::Level::kInfo)) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// One message through the pipe and its echo; empty on time-out.
std::string EchoOnce(transport::vrn::UDPSession& pipe, const std::string& msg, runtime::Duration wait = 3s) {
  (void)pipe.SetReadDeadline(HubSoon(wait));
  if (!pipe.Write(Bytes(msg)).Ok()) return {};
  std::vector<uint8_t> b(4096);
  auto r = pipe.Read(b);
  if (!r.Ok()) return {};
  return std::string(b.begin(), b.begin() + r.n);
}

template <class F>
bool Eventually(F f, runtime::Duration wait = 30s) {  // room for a loaded host under a sanitizer
  auto until = runtime::SystemClock().Now() + wait;
  for (int i = 0; i < 1000000; i++) {
    if (f()) return true;
    if (runtime::SystemClock().Now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<uint8_t> Segment(const UUID& conn, std::string_view rest = "segment-of-24-bytes-xx") {
  std::vector<uint8_t> s(4);
  uint32_t conv = conversationOf(conn);
  for (int i = 0; i < 4; i++) s[i] = uint8_t(conv >> (8 * i));
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

TEST(VrnHub, ConversationNumberIsTheXorOfTheFourWords) {
  // 1ee83a2c ^ 7b5d6e10 ^ 9a1b2c3d ^ 4e5f6071
  EXPECT_EQ(conversationOf(MustUUID(kConn)), 0x1ee83a2cu ^ 0x7b5d6e10u ^ 0x9a1b2c3du ^ 0x4e5f6071u);
}

TEST(VrnHub, PacketSessionEchoesInOrderAndEverySegmentReachesEveryLeg) {
  HubFixture f;
  auto c = f.NewClient("127.0.0.1:27015");
  size_t a = f.UDPLeg(*c), b = f.UDPLeg(*c);
  size_t t = c->AddTCPLeg(f.tcp_at).Value();
  // The client's pipe answers the relay's challenges of its UDP legs, as
  // every client's pipe does: it echoes a ping.
  auto pipe = c->Pipe();
  // A leg list over each leg registers all three before the first segment.
  const std::vector<wire::legListEntry> legs = {{1, 0, 0}, {2, 0, 1}, {3, 0, 0}};
  for (size_t k : {a, b, t}) ASSERT_FALSE(c->SendOn(k, wire::encodeLegList(1, k + 1, legs)));
  ASSERT_TRUE(Eventually([&] { return c->Controls().size() == 3; }));
  auto rs = f.in->intake().session(MustUUID(kConn), false);
  ASSERT_NE(rs, nullptr);
  // Segments until both UDP legs answered (a challenge goes with a packet of theirs).
  for (int i = 0; i < 200 && rs->sourcesForTest().size() < 2; i++) {
    std::string msg = "p" + std::to_string(i);
    ASSERT_EQ(EchoOnce(*pipe, msg), msg) << i;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(rs->sourcesForTest().size(), 2u);
  // Settled: data and acks alike go to all three legs; duplicates are dropped.
  ASSERT_TRUE(Eventually([&] {
    const uint64_t was = c->Received(a);
    std::this_thread::sleep_for(100ms);
    return c->Received(a) == was;
  }));
  const uint64_t from[3] = {c->Received(a), c->Received(b), c->Received(t)};
  for (int i = 0; i < 20; i++) {
    std::string msg = "m" + std::to_string(i);
    ASSERT_EQ(EchoOnce(*pipe, msg), msg) << i;
  }
  auto grown = [&](size_t leg, int k) { return c->Received(leg) - from[k]; };
  EXPECT_TRUE(Eventually([&] { return grown(a, 0) == grown(b, 1) && grown(b, 1) == grown(t, 2); }))
      << grown(a, 0) << " " << grown(b, 1) << " " << grown(t, 2);
  EXPECT_GE(grown(a, 0), 20u);
  EXPECT_EQ(f.router->Routed(), 1u);
  EXPECT_TRUE(f.HasLog("relay mode=vrn session destination=127.0.0.1:27015 connUUID=" + std::string(kConn) +
                       " game=udp over_tcp="));
  {
    std::lock_guard lock(f.router->mu);
    EXPECT_EQ(f.router->routed[0].Network, "udp");
    EXPECT_EQ(f.router->routed[0].InboundType, "vrn");
  }
  EXPECT_GT(rs->usage()->relayDown.load(), 0u);
}

// The client's answers to its first two challenges lost, after one of them
// acknowledged its only message: the echo waited for a leg that nothing
// would prove. The relay asks again while it waits.
TEST(VrnHub, AnEchoReachesAClientWhoseFirstAnswersWereLost) {
  HubFixture f;
  auto c = f.NewClient("127.0.0.1:27015");
  auto dropped = std::make_shared<std::atomic<int>>(0);
  c->LoseUplinks([dropped](std::span<const uint8_t> d) {
    if (*dropped >= 2 || carriesPipeData(d)) return false;
    ++*dropped;
    return true;
  });
  (void)f.UDPLeg(*c);
  auto pipe = c->Pipe();
  EXPECT_EQ(EchoOnce(*pipe, "the one request", 60s), "the one request");
  EXPECT_EQ(dropped->load(), 2);
  auto rs = f.in->intake().session(MustUUID(kConn), false);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->sourcesForTest().size(), 1u);
}

TEST(VrnHub, StreamSessionOverACarrierAloneIsByteExact) {
  HubFixture f;
  auto c = f.NewClient("127.0.0.1:8080", "tcp");
  (void)c->AddTCPLeg(f.tcp_at).Value();
  auto pipe = c->Pipe();
  std::mt19937 rng(11);
  std::vector<uint8_t> data(200000);
  for (auto& x : data) x = uint8_t(rng());
  std::thread writer([&] { (void)pipe->Write(data); });
  std::vector<uint8_t> got;
  (void)pipe->SetReadDeadline(HubSoon(10s));
  std::vector<uint8_t> b(65536);
  for (int i = 0; i < 100000 && got.size() < data.size(); i++) {
    auto r = pipe->Read(b);
    if (!r.Ok()) break;
    got.insert(got.end(), b.begin(), b.begin() + r.n);
  }
  writer.join();
  EXPECT_TRUE(got == data) << got.size();
  // Carried by carriers only: the pipe takes the larger MTU.
  EXPECT_TRUE(f.HasLog("relay mode=vrn session destination=127.0.0.1:8080 connUUID=" + std::string(kConn) +
                       " game=tcp over_tcp=true vrn_mtu=1400"));
}

// A packet session taken over by the router echoes in order through the
// handler, its first segment included; the client's close notice, or the
// inbound's close, ends it and runs the close hook once.
TEST(VrnHub, TakenOverPacketSessionEchoesAndReportsItsEnd) {
  for (bool by_client : {true, false}) {
    SCOPED_TRACE(by_client ? "the client's notice" : "the inbound's close");
    HubFixture f;
    f.router->take_over = true;
    auto c = f.NewClient("127.0.0.1:27015");
    (void)f.UDPLeg(*c);
    auto pipe = c->Pipe();
    for (int i = 0; i < 20; i++) {
      std::string msg = "t" + std::to_string(i);
      ASSERT_EQ(EchoOnce(*pipe, msg), msg) << i;
    }
    EXPECT_EQ(f.router->Routed(), 1u);
    if (by_client) {
      f.in->hub().endByClient(MustUUID(kConn));
    } else {
      (void)f.in->Close();
    }
    ASSERT_TRUE(Eventually([&] { return f.router->taken_over_closed.load() == 1; }));
    EXPECT_FALSE(f.in->hub().hasActiveSession(MustUUID(kConn)));
  }
}

// A packet session whose routing fails ends at once: it no longer swallows
// segments, is remembered as ended and tells the client.
TEST(VrnHub, AFailedRouteEndsThePacketSessionAtOnce) {
  HubFixture f;
  f.router->fail = true;
  auto c = f.NewClient("127.0.0.1:27015");
  (void)f.UDPLeg(*c);
  auto pipe = c->Pipe();
  ASSERT_TRUE(pipe->Write(Bytes("hello")).Ok());
  ASSERT_GE(c->WaitControl("VELKOR-CLOSE", 0, 3s), 0);
  EXPECT_FALSE(f.in->hub().hasActiveSession(MustUUID(kConn)));
  EXPECT_EQ(f.in->hub().endedForTest(), 1u);
  // The segment that made the session was its own, never relayed plainly.
  EXPECT_EQ(f.router->Routed(), 1u);
}

// One user's route stalls in the router; another user's pipe still starts
// and echoes meanwhile.
TEST(VrnHub, AStalledRouteHoldsUpNoOtherSession) {
  HubFixture f;
  auto slow = f.NewClient("127.0.0.1:1111");
  (void)f.UDPLeg(*slow);
  ASSERT_TRUE(slow->Pipe()->Write(Bytes("wait")).Ok());
  ASSERT_TRUE(Eventually([&] { return f.router->stalled.load(); }));
  auto fast = f.NewClient("127.0.0.1:27015", "udp", kOtherUser, kOtherConn);
  (void)f.UDPLeg(*fast);
  EXPECT_EQ(EchoOnce(*fast->Pipe(), "flows", 3s), "flows");
  EXPECT_TRUE(f.router->stalled.load());
  f.router->release.Fire();
  // The stalled session's first segment was queued for it, not lost.
  EXPECT_EQ(EchoOnce(*slow->Pipe(), "after", 5s), "wait");
}

TEST(VrnHub, FeedPacketTakesWhatBelongsToThePipe) {
  HubFixture f;
  auto& hub = f.in->hub();
  const UUID conn = MustUUID(kConn), user = MustUUID(kUser);
  const Socksaddr dest = Addr("127.0.0.1:27015");
  // A close notice for an unknown connection is taken and does nothing else.
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Bytes("VELKOR-CLOSE")));
  EXPECT_EQ(hub.endedForTest(), 0u);
  // One byte more is data: without the conversation number it goes on.
  EXPECT_FALSE(hub.FeedPacket(dest, "udp", conn, user, Bytes("VELKOR-CLOSE!")));
  EXPECT_FALSE(hub.FeedPacket(dest, "udp", conn, user, Bytes("abc")));
  EXPECT_FALSE(hub.hasActiveSession(conn));
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Segment(conn)));
  EXPECT_TRUE(hub.hasActiveSession(conn));
  // With a session every payload is its.
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Bytes("abc")));
  EXPECT_TRUE(Eventually([&] { return f.router->Routed() == 1; }));
  // Another user's payloads, its close notice included, are taken and do nothing.
  const UUID other = MustUUID("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, other, Bytes("VELKOR-CLOSE")));
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, other, Segment(conn)));
  EXPECT_TRUE(hub.hasActiveSession(conn));
  EXPECT_EQ(hub.endedForTest(), 0u);
}

// One user holds at most its quota of pipe sessions; a further connection
// gets none (its segments are taken, never relayed plainly) and is told so
// at once by a close notice, as an ended session's segments are answered;
// other users are not held up, and a session that ends gives its place back.
TEST(VrnHub, AUsersSessionsAreCappedAndAnEndedOneGivesItsPlaceBack) {
  HubFixture f(runtime::SystemClock(), 2);
  auto& hub = f.in->hub();
  // The later notices of an ending may come after the test: the record is theirs too.
  struct Told {
    std::mutex mu;
    std::vector<UUID> conns;
  };
  auto told = std::make_shared<Told>();
  hub.closeNoticeHook = [told](const UUID& c) {
    std::lock_guard lock(told->mu);
    told->conns.push_back(c);
  };
  auto notices = [told](const UUID& c) {
    std::lock_guard lock(told->mu);
    return std::count(told->conns.begin(), told->conns.end(), c);
  };
  const UUID user = MustUUID(kUser), other = MustUUID(kOtherUser);
  const Socksaddr dest = Addr("127.0.0.1:27015");
  std::vector<UUID> conns;
  for (int i = 0; i < 3; i++) conns.push_back(common::uuid::NewV6());
  for (int i = 0; i < 3; i++) EXPECT_TRUE(hub.FeedPacket(dest, "udp", conns[i], user, Segment(conns[i]))) << i;
  EXPECT_TRUE(hub.hasActiveSession(conns[0]));
  EXPECT_TRUE(hub.hasActiveSession(conns[1]));
  EXPECT_FALSE(hub.hasActiveSession(conns[2]));
  EXPECT_TRUE(f.HasLog("relay mode=vrn session refused: user " + user.String() + " holds 2 sessions"));
  EXPECT_TRUE(Eventually([&] { return notices(conns[2]) >= 1; })) << "the refused connection is told";
  EXPECT_EQ(notices(conns[0]) + notices(conns[1]), 0);
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conns[2], user, Segment(conns[2])));
  EXPECT_FALSE(hub.hasActiveSession(conns[2])) << "answered as ended, not made again";
  const UUID theirs = common::uuid::NewV6();
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", theirs, other, Segment(theirs)));
  EXPECT_TRUE(hub.hasActiveSession(theirs));
  hub.closeSession(conns[0]);
  EXPECT_TRUE(Eventually([&] {
    const UUID next = common::uuid::NewV6();
    (void)hub.FeedPacket(dest, "udp", next, user, Segment(next));
    return hub.hasActiveSession(next);
  }));
}

TEST(VrnHub, InjectQueueDropsTheOldestAndNeverWaits) {
  injectPacketConn c([](std::span<const uint8_t>) { return Error(); });
  for (int i = 0; i < int(kInjectQueue) + 5; i++) ASSERT_TRUE(c.deliver(Bytes(std::to_string(i))));
  EXPECT_EQ(c.queued(), kInjectQueue);
  auto b = common::buf::NewSize(64);
  ASSERT_TRUE(c.ReadPacket(*b).Ok());
  EXPECT_EQ(std::string(b->Bytes().begin(), b->Bytes().end()), "5");
  (void)c.Close();
  EXPECT_FALSE(c.deliver(Bytes("late")));
  auto after = c.ReadPacket(*b);
  ASSERT_FALSE(after.Ok());
  EXPECT_EQ(after.Err().Text(), "io: read/write on closed pipe");
}

// Endings on a fake clock: three notices when the game server ends, none
// when the client does, then at most one answer a second for 120 s.
TEST(VrnHub, EndedSessionsAnswerWithCloseNotices) {
  runtime::FakeClock clock(runtime::MonoTime(1h), runtime::SystemClock().Wall());
  std::atomic<int> notices{0};
  HubFixture f(clock);
  f.in->hub().closeNoticeHook = [&](const UUID&) { notices++; };
  const UUID conn = MustUUID(kConn), user = MustUUID(kUser);
  const Socksaddr dest = Addr("127.0.0.1:27015");
  auto c = f.NewClient("127.0.0.1:27015");
  (void)f.UDPLeg(*c);
  ASSERT_EQ(EchoOnce(*c->Pipe(), "a"), "a");
  ASSERT_TRUE(c->Pipe()->Write(Bytes("end")).Ok());
  ASSERT_TRUE(Eventually([&] { return notices.load() == 1; }));
  EXPECT_FALSE(f.in->hub().hasActiveSession(conn));
  clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return notices.load() == 2; }));
  clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return notices.load() == 3; }));
  c->Close();

  auto& hub = f.in->hub();
  struct Step {
    runtime::Duration after;  // since the last step
    bool consumed;
    int notices;  // in all, afterwards
  };
  // Ended at 0, the last notice at 0.6 s.
  for (const Step& s : {Step{0ms, true, 3}, Step{400ms, true, 4}, Step{500ms, true, 4}, Step{600ms, true, 5}}) {
    clock.Advance(s.after);
    EXPECT_EQ(hub.FeedPacket(dest, "udp", conn, user, Segment(conn)), s.consumed);
    EXPECT_EQ(notices.load(), s.notices);
  }
  EXPECT_FALSE(hub.hasActiveSession(conn));
  // 121 s after the ending the memory is gone: a new session starts.
  clock.Advance(120s);
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Segment(conn)));
  EXPECT_TRUE(hub.hasActiveSession(conn));

  // The client's notice ends it without a notice in return.
  int before = notices.load();
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Bytes("VELKOR-CLOSE")));
  EXPECT_FALSE(hub.hasActiveSession(conn));
  EXPECT_TRUE(f.HasLog("relay mode=vrn session closed by the client connUUID=" + std::string(kConn) +
                       " destination=127.0.0.1:27015"));
  clock.Advance(1500ms);
  EXPECT_TRUE(hub.FeedPacket(dest, "udp", conn, user, Segment(conn)));
  EXPECT_EQ(notices.load(), before + 1);
}

// A flow that ends before its routing call returns still ends the session.
TEST(VrnHub, FlowEndedDuringItsRoutingCallEndsTheSession) {
  runtime::FakeClock clock(runtime::MonoTime(1h), runtime::SystemClock().Wall());
  std::atomic<int> notices{0};
  HubFixture f(clock);
  f.router->return_after_end = true;
  f.in->hub().closeNoticeHook = [&](const UUID&) { notices++; };
  auto c = f.NewClient("127.0.0.1:27015");
  (void)f.UDPLeg(*c);
  ASSERT_EQ(EchoOnce(*c->Pipe(), "a"), "a");
  ASSERT_TRUE(c->Pipe()->Write(Bytes("end")).Ok());
  ASSERT_TRUE(Eventually([&] { return notices.load() == 1; }));
  EXPECT_FALSE(f.in->hub().hasActiveSession(MustUUID(kConn)));
}

TEST(VrnHub, EndedSessionsArePrunedAtMostEvery30Seconds) {
  runtime::FakeClock clock;
  HubFixture f(clock);
  auto& hub = f.in->hub();
  hub.closeNoticeHook = [](const UUID&) {};
  hub.rememberEnded(Addr("127.0.0.1:1"), MustUUID(kConn));  // the first prune runs here
  clock.Advance(121s);
  hub.rememberEnded(Addr("127.0.0.1:1"), MustUUID(kOtherConn));  // prunes the first
  EXPECT_EQ(hub.endedForTest(), 1u);
  clock.Advance(121s - 1s);
  hub.rememberEnded(Addr("127.0.0.1:1"), common::uuid::NewV6());
  EXPECT_EQ(hub.endedForTest(), 2u);  // 120 s old: kept
}

std::vector<uint8_t> LegList(uint32_t gen, uint64_t carrying, std::vector<wire::legListEntry> entries) {
  return wire::encodeLegList(gen, carrying, entries);
}

uint32_t AckGeneration(const std::string& payload) {
  auto g = wire::decodeLegListAck(Bytes(payload));
  return g ? *g : 0;
}

TEST(VrnHub, LegListsStandbysAndLeftCarriers) {
  // The relay's clock, with the wall time of the client's packet ids.
  runtime::FakeClock clock(runtime::MonoTime(1h), runtime::SystemClock().Wall());
  HubFixture f(clock);
  auto c = f.NewClient("127.0.0.1:27015");
  size_t data = f.UDPLeg(*c), standby = f.UDPLeg(*c);
  size_t carrier = c->AddTCPLeg(f.tcp_at).Value();
  // Its pipe answers the relay's challenges of the UDP legs.
  (void)c->Pipe();
  const std::vector<wire::legListEntry> all = {{1, 0, 0}, {2, 1, 1}, {3, 0, 0}};
  ASSERT_FALSE(c->SendOn(data, LegList(5, 1, all)));
  int at = c->WaitControl("VELKOR-LEGSOK", 0, 3s);
  ASSERT_GE(at, 0);
  EXPECT_EQ(AckGeneration(c->Controls()[at].payload), 5u);
  // An older list changes no leg and is answered with the newer generation.
  ASSERT_FALSE(c->SendOn(standby, LegList(4, 2, {{2, 0, 0}})));
  at = c->WaitControl("VELKOR-LEGSOK", at + 1, 3s);
  ASSERT_GE(at, 0);
  EXPECT_EQ(AckGeneration(c->Controls()[at].payload), 5u);
  EXPECT_EQ(c->Controls()[at].leg, standby);
  // A malformed list (one byte too many) is taken without answer; the next good one is answered.
  auto longer = LegList(9, 3, all);
  longer.push_back(0);
  ASSERT_FALSE(c->SendOn(carrier, longer));
  ASSERT_FALSE(c->SendOn(carrier, LegList(6, 3, all)));
  at = c->WaitControl("VELKOR-LEGSOK", at + 1, 3s);
  ASSERT_GE(at, 0);
  EXPECT_EQ(AckGeneration(c->Controls()[at].payload), 6u);
  EXPECT_EQ(c->Controls()[at].leg, carrier);

  auto rs = f.in->intake().session(MustUUID(kConn), false);
  ASSERT_NE(rs, nullptr);
  // The standby gets no downlink and hears its probe echoed until data comes over it.
  ASSERT_TRUE(Eventually([&] { return rs->sourcesForTest().size() == 2; })) << "both answered";
  EXPECT_EQ(rs->snapshot().sources.size(), 1u);
  size_t seen = c->Controls().size();
  ASSERT_FALSE(c->SendOn(standby, std::vector<uint8_t>(24, 0)));
  at = c->WaitControl(std::string(24, '\0'), seen, 3s);
  ASSERT_GE(at, 0);
  EXPECT_EQ(c->Controls()[at].leg, standby);
  ASSERT_FALSE(c->SendOn(standby, "data"));
  ASSERT_TRUE(Eventually([&] { return rs->snapshot().sources.size() == 2; }));

  // The carrier's leg leaves the list: it keeps the downlink for 4 s, then is closed.
  auto carriers = rs->snapshot().carriers;
  ASSERT_EQ(carriers.size(), 1u);
  ASSERT_FALSE(c->SendOn(data, LegList(7, 1, {{1, 0, 0}, {2, 1, 1}})));
  ASSERT_GE(c->WaitControl("VELKOR-LEGSOK", at + 1, 3s), 0);
  clock.Advance(3900ms);
  EXPECT_EQ(rs->snapshot().carriers.size(), 1u);
  clock.Advance(100ms);
  EXPECT_TRUE(rs->snapshot().carriers.empty());
  EXPECT_EQ(carriers[0]->err().Text(), "tcp carrier closed: the client left this leg");
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
