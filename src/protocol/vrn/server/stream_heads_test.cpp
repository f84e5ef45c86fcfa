/*
 * Tests the head reader over real loopback sockets, and the hop policy and session quota by direct
 * calls. Time-outs run on a fake clock that moves only by Advance, while the waits for the
 * reader's task and for the sockets use real time. Heads gathers what the reader's callbacks
 * deliver under its own mutex, and Eventually polls that state.
 */
#include "protocol/vrn/server/stream_heads.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/server/hops.h"
#include "protocol/vrn/server/users.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace std::chrono_literals;
using namespace wire::testing;
namespace socket = common::socket;
namespace exceptions = common::exceptions;

// A head reader on a fake clock whose finished heads and refusals are kept.
struct Heads {
  runtime::FakeClock clock;
  std::mutex mu;
  std::vector<streamHead> done;
  std::vector<Error> refused;
  std::shared_ptr<headReader> reader;
  std::shared_ptr<socket::TCPListener> ln = socket::ListenTCP(socket::Address::Loopback4(0)).Value();

  explicit Heads(headLimits limits) {
    reader = headReader::New(
        limits,
        [this](streamHead h) {
          std::lock_guard lock(mu);
          done.push_back(std::move(h));
        },
        clock);
  }
  // Close waits for the reader's task, so no callback touches the members, which it reaches
  // through this, while they are destroyed.
  ~Heads() { reader->Close(); }
  // A client and the relay's end, handed to the reader as from source.
  std::shared_ptr<socket::StreamConn> Open(const std::string& source) {
    // The kernel completes the connection from the listen queue, so one thread can dial first and
    // accept afterwards.
    auto client = socket::DialTCP(ln->LocalAddress()).Value();
    auto server = ln->Accept().Value();
    streamHead h;
    h.conn = server;
    h.metadata.Source = Addr(source);
    h.on_close = [this](const Error& err) {
      std::lock_guard lock(mu);
      refused.push_back(err);
    };
    // Add returns true for a refused stream as well; false would mean only that it is no socket.
    EXPECT_TRUE(reader->Add(std::move(h)));
    return client;
  }
  // Polls for up to 2000 x 5 ms, about 10 s. The predicate runs with mu held and may call Pending,
  // which locks the reader's mutex; this cannot deadlock because the reader runs its callbacks
  // with that mutex released.
  template <class F>
  bool Eventually(F f) {
    for (int i = 0; i < 2000; i++) {
      {
        std::lock_guard lock(mu);
        if (f()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// The deadline is on the system clock, as the socket knows nothing of the fake one; it keeps a
// stream left open from hanging the test.
bool Closed(socket::StreamConn& c) {
  (void)c.SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 20s));
  uint8_t b[16];
  auto r = c.Read(b);
  return r.n == 0 && r.err;
}

TEST(HeadReader, AWholeHeadIsHandedOnWithEverythingRead) {
  Heads h({.timeout = 5s, .per_source = 4, .max_pending = 16});
  auto c = h.Open("198.51.100.1:1000");
  auto m = Metadata();
  auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  std::vector<uint8_t> sent(block->Bytes().begin(), block->Bytes().end());
  // In two pieces: the first is not yet a head.
  ASSERT_TRUE(c->Write(std::span(sent).first(20)).Ok());
  ASSERT_TRUE(h.Eventually([&] { return h.reader->Pending() == 1; }));
  ASSERT_TRUE(c->Write(Cat({std::vector<uint8_t>(sent.begin() + 20, sent.end()), Bytes("more")})).Ok());
  ASSERT_TRUE(h.Eventually([&] { return !h.done.empty(); }));
  // The only stream is done, so nothing else writes to this list now. Just the head is compared;
  // how much of the trailing text came with it is left open.
  auto got = h.done[0].bytes;
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + sent.size()), sent);
  EXPECT_EQ(h.reader->Pending(), 0u);
  EXPECT_TRUE(h.refused.empty());
}

// Idle streams: closed at the time-out on the reader's clock; one source
// holds at most per_source heads; a full table gives up its oldest.
TEST(HeadReader, BoundsCloseIdleAndSurplusStreams) {
  // The fake clock stands still while the streams open, so they all share one deadline, and the
  // multimap keeps equal keys in insertion order: a1 is still the first to go.
  Heads h({.timeout = 5s, .per_source = 2, .max_pending = 3});
  auto a1 = h.Open("198.51.100.1:1");
  auto a2 = h.Open("198.51.100.1:2");
  auto a3 = h.Open("198.51.100.1:3");  // over the source's two
  EXPECT_TRUE(Closed(*a3));
  // An IPv6 /64 is one source.
  auto v1 = h.Open("[2001:db8:1:2::10]:1");
  auto v2 = h.Open("[2001:db8:1:2::20]:1");  // the table is full: a1, the oldest, goes
  EXPECT_TRUE(Closed(*a1));
  // The first 8 bytes equal those of v1 and v2. The source limit is checked before the table's, so
  // this stream evicts nobody: a2, v1 and v2 stay.
  auto v3 = h.Open("[2001:db8:1:2:ffff::1]:1");  // over the /64's two
  EXPECT_TRUE(Closed(*v3));
  // Three so far: a3 and v3 over their source's limit, and a1 evicted.
  ASSERT_TRUE(h.Eventually([&] { return h.refused.size() == 3; }));
  EXPECT_EQ(h.reader->Pending(), 3u);
  // 4 s is short of the 5 s limit; one more second reaches the deadline exactly, which already
  // counts as expired.
  h.clock.Advance(4s);
  EXPECT_EQ(h.reader->Pending(), 3u);
  h.clock.Advance(1s);
  for (auto* c : {a2.get(), v1.get(), v2.get()}) EXPECT_TRUE(Closed(*c));
  ASSERT_TRUE(h.Eventually([&] { return h.refused.size() == 6; }));
  EXPECT_TRUE(exceptions::IsTimeout(h.refused.back()));
  EXPECT_EQ(h.reader->Pending(), 0u);
  EXPECT_TRUE(h.done.empty());
  // The three refused by the bounds and the three timed out.
  EXPECT_EQ(h.reader->Refused(), 6u);
}

TEST(HeadReader, CloseEndsEveryWaitingStream) {
  Heads h({});
  auto c = h.Open("198.51.100.1:1");
  ASSERT_TRUE(h.Eventually([&] { return h.reader->Pending() == 1; }));
  h.reader->Close();
  EXPECT_TRUE(Closed(*c));
  // A stream added after Close is still taken and then closed at once, so the caller need not know
  // that the reader has ended.
  auto late = h.Open("198.51.100.1:2");
  EXPECT_TRUE(Closed(*late));
}

TEST(HopPolicy, HopsOnThisHostAreRefusedAndTheRelayItselfIsSelf) {
  runtime::FakeClock clock;
  int reads = 0;
  auto own = [&] {
    reads++;
    return std::vector<common::netip::Addr>{*common::netip::ParseAddr("192.0.2.10"),
                                            *common::netip::ParseAddr("2001:db8::10")};
  };
  // Both policies share the address source and its counter. They differ only in the first
  // argument: with true, every case below is forwarded, loopback included.
  hopPolicy strict(false, 7443, clock, own), open(true, 7443, clock, own);
  // The host's own addresses give kSelf only with port 7443; with port 22 they are refused.
  // Loopback is refused even with 7443, and an IPv4 address mapped into IPv6 is judged like the
  // plain one.
  struct Case {
    const char* hop;
    hopVerdict want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9:7443", hopVerdict::kForward},  {"10.0.0.1:22", hopVerdict::kForward},
      {"127.0.0.1:7443", hopVerdict::kRefused},    {"127.1.2.3:2222", hopVerdict::kRefused},
      {"[::1]:7", hopVerdict::kRefused},           {"[::ffff:127.0.0.1]:7", hopVerdict::kRefused},
      {"0.0.0.0:7", hopVerdict::kRefused},         {"[::]:7", hopVerdict::kRefused},
      {"169.254.1.1:7", hopVerdict::kRefused},     {"[fe80::1]:7", hopVerdict::kRefused},
      {"example.com:7443", hopVerdict::kRefused},  {"localhost:7443", hopVerdict::kRefused},
      {"192.0.2.10:22", hopVerdict::kRefused},     {"[2001:db8::10]:22", hopVerdict::kRefused},
      {"192.0.2.10:7443", hopVerdict::kSelf},      {"[2001:db8::10]:7443", hopVerdict::kSelf},
      {"[::ffff:192.0.2.10]:7443", hopVerdict::kSelf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict.Check(Addr(c.hop)), c.want) << c.hop;
    EXPECT_EQ(open.Check(Addr(c.hop)), hopVerdict::kForward) << c.hop;
  }
  // The host's addresses are read again only after the refresh interval.
  const int after_cases = reads;
  (void)strict.Check(Addr("192.0.2.10:22"));
  EXPECT_EQ(reads, after_cases);
  // An advance of exactly kRefresh is enough for one new read.
  clock.Advance(hopPolicy::kRefresh);
  (void)strict.Check(Addr("192.0.2.10:22"));
  EXPECT_EQ(reads, after_cases + 1);
}

TEST(SessionQuota, PlacesAreHeldByTicketsAndGivenBack) {
  sessionQuota q(2);
  // The session id serves here just as a second, different user.
  const common::uuid::UUID a = MustUUID(kUser), b = MustUUID(kSession);
  auto t1 = q.admit(a);
  auto t2 = q.admit(a);
  ASSERT_TRUE(t1 && t2);
  // Both of the user's two places are held by t1 and t2.
  EXPECT_FALSE(q.admit(a));
  EXPECT_TRUE(q.admit(b)) << "another user's places are its own";
  auto copy = t1;
  t1.reset();
  EXPECT_FALSE(q.admit(a)) << "a copy still holds the place";
  copy.reset();
  // Only t2 is left, so the next admit fits within the two.
  EXPECT_EQ(q.held(a), 1u);
  EXPECT_TRUE(q.admit(a));
  // A limit of 0 selects the default instead of refusing everyone.
  EXPECT_EQ(sessionQuota(0).perUser(), sessionQuota::kDefaultPerUser);
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
