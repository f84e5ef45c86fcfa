#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/ioloop/loop.h"
#include "common/ioloop/stream_pump.h"
#include "common/ioloop/udp_batch.h"
#include "common/ioloop/wheel.h"

namespace velkor::common::ioloop {
namespace {

using namespace std::chrono_literals;
using runtime::MonoTime;

const MonoTime kOrigin = MonoTime(std::chrono::hours(1));

// ---- the wheel ----

TEST(TimerWheel, RunsEachTimerOnceItsSlotEndedNeverEarlyAndInOrder) {
  TimerWheel w(kOrigin, 1ms);
  std::vector<int> ran;
  std::vector<MonoTime> at;
  MonoTime now = kOrigin;
  std::vector<std::unique_ptr<Timer>> timers;
  // Due times across the span, one beyond it, one in the past.
  const std::vector<runtime::Duration> dues = {5ms, 1500us, 3ms, 900ms, 2500ms, 0ms};
  for (size_t i = 0; i < dues.size(); i++) {
    timers.push_back(std::make_unique<Timer>([&, i] {
      ran.push_back(int(i));
      at.push_back(now);
    }));
    w.Arm(*timers.back(), kOrigin + dues[i]);
  }
  EXPECT_EQ(w.Size(), dues.size());
  for (int step = 0; step < 3000; step++) {
    now = kOrigin + std::chrono::microseconds(step * 1000 + 10);
    w.Expire(now);
  }
  EXPECT_EQ(ran, (std::vector<int>{5, 1, 2, 0, 3, 4}));
  for (size_t k = 0; k < ran.size(); k++) {
    const MonoTime due = kOrigin + dues[size_t(ran[k])];
    EXPECT_GE(at[k], due) << "timer " << ran[k];
    EXPECT_LE(at[k] - due, 2ms) << "timer " << ran[k];
  }
  EXPECT_EQ(w.Size(), 0u);
  EXPECT_FALSE(w.NextWake());
}

TEST(TimerWheel, CallbacksRearmAndDisarmOthersAndDestroyedTimersLeave) {
  TimerWheel w(kOrigin, 1ms);
  int a_runs = 0, b_runs = 0, c_runs = 0;
  Timer b([&] { b_runs++; });
  Timer c([&] { c_runs++; });
  Timer a;
  a.SetCallback([&] {
    // Re-arms itself for the next slot and takes b, due in the same slot, off.
    if (++a_runs < 3) w.Arm(a, kOrigin + std::chrono::milliseconds(2 + a_runs));
    w.Disarm(b);
  });
  w.Arm(a, kOrigin + 2ms);
  w.Arm(b, kOrigin + 2ms);
  {
    Timer gone([&] { c_runs += 100; });
    w.Arm(gone, kOrigin + 2ms);
  }
  w.Arm(c, kOrigin + 4ms);
  w.Arm(c, kOrigin + 10ms);  // re-armed: runs once, at the later time
  for (int ms = 0; ms <= 20; ms++) w.Expire(kOrigin + std::chrono::milliseconds(ms));
  EXPECT_EQ(a_runs, 3);
  EXPECT_EQ(b_runs, 0);
  EXPECT_EQ(c_runs, 1);
  EXPECT_FALSE(a.Armed());
  EXPECT_EQ(w.Size(), 0u);
}

TEST(TimerWheel, ALongSleepSkipsEmptySlotsAndNextWakeIsTheEarliestSlotEnd) {
  TimerWheel w(kOrigin, 1ms);
  int runs = 0;
  Timer t([&] { runs++; });
  w.Arm(t, kOrigin + 7300us);
  ASSERT_TRUE(w.NextWake());
  EXPECT_EQ(*w.NextWake(), kOrigin + 8ms);
  w.Expire(kOrigin + 7900us);
  EXPECT_EQ(runs, 0);
  // Ten thousand slots later (the wheel wrapped many times) it still runs once.
  w.Expire(kOrigin + 10s);
  EXPECT_EQ(runs, 1);
  // A past due time after the cursor moved runs at the next Expire.
  w.Arm(t, kOrigin + 1s);
  EXPECT_LE(*w.NextWake(), kOrigin + 10s);
  w.Expire(kOrigin + 10s);
  EXPECT_EQ(runs, 2);
}

// ---- the loop ----

// Waits for cond with a generous limit.
template <class F>
bool Await(F cond, runtime::Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs f on the loop and waits for it.
template <class F>
auto OnLoop(Loop& loop, F f) {
  std::promise<decltype(f())> p;
  auto fut = p.get_future();
  loop.Post([&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  });
  return fut.get();
}

TEST(Loop, WatchersRunOnTheLoopAndAnUnwatchedOneHearsNothingMore) {
  auto started = Loop::Start({.name = "test-loop"});
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Loop& loop = **started;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> heard{0};
  std::atomic<bool> on_loop{true};
  uint64_t id = 0;
  FnWatcher w([&](uint32_t) {
    if (!loop.InLoop()) on_loop = false;
    char b[16];
    while (recv(fds[0], b, sizeof b, 0) > 0) heard++;
  });
  ASSERT_FALSE(OnLoop(loop, [&] { return loop.Watch(fds[0], EPOLLIN, &w, &id); }));
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(fds[1], "x", 1, 0), 1);
  ASSERT_TRUE(Await([&] { return heard.load() == 5; }));
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(OnLoop(loop, [&] { return loop.Watched(); }), 1u);
  OnLoop(loop, [&] { loop.Unwatch(id, fds[0]); });
  ASSERT_EQ(send(fds[1], "y", 1, 0), 1);
  // A round after the datagram: still nothing for the watcher.
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  EXPECT_EQ(heard.load(), 5);
  EXPECT_EQ(OnLoop(loop, [&] { return loop.Watched(); }), 0u);
  close(fds[0]);
  close(fds[1]);
}

TEST(Loop, AWatcherUnwatchedByAnotherInTheSameRoundIsNotCalled) {
  auto loop = std::move(Loop::Start({}).Value());
  int a = eventfd(1, EFD_NONBLOCK), b = eventfd(1, EFD_NONBLOCK);
  uint64_t ida = 0, idb = 0;
  std::atomic<int> calls{0};
  // Both are ready in the first round; whichever runs first takes the other off.
  FnWatcher wa([&](uint32_t) {
    calls++;
    loop->Unwatch(ida, a);
    loop->Unwatch(idb, b);
  });
  FnWatcher wb([&](uint32_t) {
    calls++;
    loop->Unwatch(ida, a);
    loop->Unwatch(idb, b);
  });
  OnLoop(*loop, [&] {
    ASSERT_FALSE(loop->Watch(a, EPOLLIN, &wa, &ida));
    ASSERT_FALSE(loop->Watch(b, EPOLLIN, &wb, &idb));
  });
  ASSERT_TRUE(Await([&] { return calls.load() > 0; }));
  OnLoop(*loop, [] {});
  EXPECT_EQ(calls.load(), 1);
  close(a);
  close(b);
}

TEST(Loop, PostedWorkRunsInOrderAndHooksOncePerRound) {
  // Made before the loop, so they outlive its thread.
  std::mutex mu;
  std::vector<int> order;
  struct Hook final : RoundHook {
    std::atomic<int> runs{0};
    void OnRoundEnd() override { runs++; }
  } hook;
  auto loop = std::move(Loop::Start({}).Value());
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        loop->Post([&, t, i] {
          std::lock_guard lock(mu);
          order.push_back(t * 1000 + i);
          loop->AtRoundEnd(hook);
          loop->AtRoundEnd(hook);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // A round's hooks run after its posted work: the second call comes in a
  // later round than the last hook's queueing.
  OnLoop(*loop, [] {});
  OnLoop(*loop, [] {});
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 400u);
  // Each poster's work in its own order.
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[size_t(v / 1000)]);
    last[size_t(v / 1000)] = v % 1000;
  }
  EXPECT_GE(hook.runs.load(), 1);
  EXPECT_LE(hook.runs.load(), 400);
}

TEST(Loop, TimersRunOnTheInjectedClockAndStopEndsTheThread) {
  runtime::FakeClock clock;
  auto loop = std::move(Loop::Start({.clock = &clock}).Value());
  std::atomic<int> fired{0};
  std::atomic<long> tid{0};
  Timer t([&] {
    tid = long(gettid());
    fired++;
  });
  const MonoTime start = clock.Now();
  OnLoop(*loop, [&] { loop->Arm(t, start + 50ms); });
  clock.Advance(40ms);
  OnLoop(*loop, [] {});
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(20ms);
  ASSERT_TRUE(Await([&] { return fired.load() == 1; }));
  EXPECT_EQ(tid.load(), loop->ThreadId());
  const long loop_tid = loop->ThreadId();
  loop->Stop();
  EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(loop_tid)));
}

// Work on the loop shares a reading of the clock only within one unit of
// work (here a posted function, then a timer) and among a few callers.
TEST(Loop, ARecentReadingServesOneUnitOfWorkAndAFewCallersThere) {
  runtime::FakeClock clock;
  auto loop = std::move(Loop::Start({.clock = &clock}).Value());
  OnLoop(*loop, [&] {
    const MonoTime first = loop->RecentNow();
    clock.Advance(1ms);
    for (uint32_t i = 1; i < Loop::kReadingShare; i++) EXPECT_EQ(loop->RecentNow(), first);
    EXPECT_EQ(loop->RecentNow(), first + 1ms);
  });
  std::atomic<bool> fired{false};
  MonoTime posted{}, in_timer{};
  Timer t([&] {
    in_timer = loop->RecentNow();
    fired = true;
  });
  OnLoop(*loop, [&] {
    posted = loop->RecentNow();
    loop->Arm(t, MonoTime{});  // due: runs in this round, after the posted work
    clock.Advance(1ms);
  });
  ASSERT_TRUE(Await([&] { return fired.load(); }));
  EXPECT_EQ(posted, clock.Now() - 1ms);
  EXPECT_EQ(in_timer, clock.Now());
  loop->Stop();
}

// The gauge of a pace: pacing pays while at least a descriptor a pace turns
// ready on average, also when arrivals come in bursts with idle between.
TEST(PaceGauge, PaysWhileADescriptorAPaceTurnsReadyOnAverage) {
  constexpr runtime::Duration kPace = 200us;
  struct Rounds {
    int count;
    size_t ready;
    runtime::Duration gap;
  };
  struct Case {
    const char* what;
    int repeat;  // of the pattern
    std::vector<Rounds> pattern;
    bool pays;
  };
  const Case cases[] = {
      {"a fresh loop is idle", 0, {}, false},
      {"several ready each pace", 1, {{30, 4, kPace}}, true},
      {"one ready each half pace", 1, {{30, 1, kPace / 2}}, true},
      {"one ready each two paces", 1, {{30, 1, 2 * kPace}}, false},
      {"a datagram, its answer and an ack close together, then idle",
       20,
       {{1, 1, 4 * kPace}, {1, 1, kPace / 4}, {1, 1, kPace / 4}},
       false},
      {"bursts of ten close together", 20, {{1, 1, 4 * kPace}, {9, 1, kPace / 4}}, true},
      {"load after a long idle", 1, {{1, 1, 100s}, {30, 4, kPace}}, true},
      {"load, then sparse arrivals", 1, {{30, 8, kPace}, {30, 1, 4 * kPace}}, false},
  };
  for (const Case& c : cases) {
    PaceGauge g(kPace);
    for (int i = 0; i < c.repeat; i++) {
      for (const Rounds& r : c.pattern) {
        for (int j = 0; j < r.count; j++) g.Round(r.ready, r.gap);
      }
    }
    EXPECT_EQ(g.Pays(), c.pays) << c.what;
  }
}

// A paced loop under load holds the round after a busy one for the rest of
// its pace, so what arrives meanwhile is taken in one round; an idle one
// takes each arrival at once (no second round is waited for).
TEST(Loop, APacedLoopUnderLoadTakesWhatCameAfterABusyRoundInOneRound) {
  auto loop = std::move(Loop::Start({.pace = 500ms}).Value());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> rounds{0}, heard{0};
  FnWatcher w([&](uint32_t) {
    rounds++;
    char b[16];
    while (recv(fds[0], b, sizeof b, 0) > 0) heard++;
  });
  uint64_t id = 0;
  ASSERT_FALSE(OnLoop(*loop, [&] { return loop->Watch(fds[0], EPOLLIN, &w, &id); }));
  EXPECT_FALSE(OnLoop(*loop, [&] { return loop->Paces(); }));
  ASSERT_EQ(send(fds[1], "a", 1, 0), 1);
  ASSERT_TRUE(Await([&] { return heard.load() == 1; }));
  // Work posted round after round, each found waiting well within the
  // pace: a loaded loop.
  bool paces = false;
  for (int i = 0; i < 100 && !paces; i++) paces = OnLoop(*loop, [&] { return loop->Paces(); });
  ASSERT_TRUE(paces);
  const int before = rounds.load();
  for (const char* m : {"b", "c", "d"}) ASSERT_EQ(send(fds[1], m, 1, 0), 1);
  ASSERT_TRUE(Await([&] { return heard.load() == 4; }));
  EXPECT_EQ(rounds.load() - before, 1);
  OnLoop(*loop, [&] { loop->Unwatch(id, fds[0]); });
  close(fds[0]);
  close(fds[1]);
}

TEST(LoopGroup, ALoopPerKeyAndHereOnlyOnItsOwnThreads) {
  auto g = std::move(LoopGroup::Start(3, "grp").Value());
  ASSERT_EQ(g->Size(), 3u);
  EXPECT_EQ(&g->For(4), &g->At(1));
  EXPECT_EQ(g->Here(), nullptr);
  Loop* here = OnLoop(g->At(2), [&] { return g->Here(); });
  EXPECT_EQ(here, &g->At(2));
  EXPECT_EQ(g->At(0).Name(), "grp-0");
  g->Stop();
}

// ---- batched datagrams ----

struct Udp {
  int fd = -1;
  sockaddr_in addr{};
  explicit Udp(bool pktinfo = false) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int one = 1;
    if (pktinfo) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  ~Udp() { close(fd); }
};

// Reads everything waiting (bounded).
std::vector<std::vector<uint8_t>> Drain(int fd, size_t want) {
  std::vector<std::vector<uint8_t>> got;
  BatchReader r(16, 2048, false);
  Await([&] {
    int n = r.Read(fd);
    for (int i = 0; i < n; i++) got.emplace_back(r.Data(size_t(i)).begin(), r.Data(size_t(i)).end());
    return got.size() >= want;
  });
  return got;
}

TEST(BatchIO, RunsToOnePeerAndMixedPeersArriveWholeAndInOrder) {
  Udp a, b, c;
  BatchWriter w(64, 2048, true);
  std::vector<std::vector<uint8_t>> to_b, to_c;
  // Three runs: equal sizes to b (segmentable, a shorter last one), then c,
  // then b again with a size change in the middle.
  auto add = [&](Udp& to, size_t len, uint8_t tag, std::vector<std::vector<uint8_t>>& log) {
    std::vector<uint8_t> d(len, tag);
    d[0] = uint8_t(log.size());
    ASSERT_TRUE(w.Add(d, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr));
    log.push_back(d);
  };
  for (int i = 0; i < 5; i++) add(b, 120, 0xb0, to_b);
  add(b, 40, 0xb1, to_b);
  for (int i = 0; i < 3; i++) add(c, 300, 0xc0, to_c);
  add(b, 80, 0xb2, to_b);
  add(b, 90, 0xb3, to_b);
  EXPECT_EQ(w.Pending(), 11u);
  EXPECT_EQ(w.Flush(a.fd), 11u);
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_EQ(Drain(b.fd, to_b.size()), to_b);
  EXPECT_EQ(Drain(c.fd, to_c.size()), to_c);
}

TEST(BatchIO, TheReaderTellsEachDatagramsSourceAndLocalAddress) {
  Udp server(true), client;
  for (int i = 0; i < 5; i++) {
    uint8_t d[3] = {uint8_t(i), 1, 2};
    ASSERT_EQ(sendto(client.fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&server.addr), sizeof server.addr), 3);
  }
  BatchReader r(8, 64, true);
  int n = 0;
  ASSERT_TRUE(Await([&] { return (n = r.Read(server.fd)) == 5; }));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(r.Data(size_t(i)).size(), 3u);
    EXPECT_EQ(r.Data(size_t(i))[0], uint8_t(i));
    const auto* from = reinterpret_cast<const sockaddr_in*>(r.From(size_t(i)));
    EXPECT_EQ(from->sin_port, client.addr.sin_port);
    auto local = r.To(size_t(i));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->v4);
    EXPECT_EQ(local->addr[0], 127);
  }
  EXPECT_EQ(r.Read(server.fd), -EAGAIN);
  // A reply from that local address reaches the client.
  BatchWriter w;
  auto local = r.To(0);
  uint8_t reply[4] = {9, 9, 9, 9};
  ASSERT_TRUE(w.Add(reply, r.From(0), r.FromLen(0), &*local));
  EXPECT_EQ(w.Flush(server.fd), 1u);
  auto got = Drain(client.fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<uint8_t>(reply, reply + 4));
}


// ---- the stream pump ----

// Two pairs of connected sockets, client-a and b-server, a pump to join the
// inner ends: what the outer ends write and read is what its peers see.
struct PumpEnds {
  std::shared_ptr<socket::StreamConn> client, a, b, server;
  PumpEnds() {
    auto one = socket::StreamPair();
    auto two = socket::StreamPair();
    client = one->first;
    a = one->second;
    b = two->first;
    server = two->second;
  }
};

struct PumpFixture : PumpEnds {
  std::promise<PumpResult> ended;
  std::future<PumpResult> result = ended.get_future();
  std::atomic<int64_t> up{0}, down{0}, up_read{0};
  void Start(Loop& loop, PumpOptions o) {
    o.up.write_counters.push_back([this](int64_t n) { up += n; });
    o.up.read_counters.push_back([this](int64_t n) { up_read += n; });
    o.down.write_counters.push_back([this](int64_t n) { down += n; });
    StartPump(loop, a, b, std::move(o), [this](PumpResult r) { ended.set_value(std::move(r)); });
  }
  bool Ended(runtime::Duration limit = 10s) { return result.wait_for(limit) == std::future_status::ready; }
};

std::string ReadSome(socket::StreamConn& c) {
  (void)c.SetReadDeadline(runtime::SystemClock().Now() + 10s);
  uint8_t b[4096];
  auto r = c.Read(b);
  return std::string(reinterpret_cast<char*>(b), r.n);
}

std::string ReadN(socket::StreamConn& c, size_t n) {
  std::string got;
  while (got.size() < n) {
    std::string more = ReadSome(c);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

bool AtEnd(socket::StreamConn& c) {
  (void)c.SetReadDeadline(runtime::SystemClock().Now() + 10s);
  uint8_t b[16];
  return exceptions::Is(c.Read(b).err, exceptions::ErrEOF());
}

// Both directions, the read-ahead bytes first, each end half-closed in
// turn: the other direction goes on until it ends too; every byte counted
// once. Then a stream far larger than the sockets hold, read slowly, comes
// whole and in order.
TEST(StreamPump, CarriesBothWaysThroughHalfClosesAndABacklog) {
  auto loop = std::move(Loop::Start({}).Value());
  PumpFixture f;
  PumpOptions o;
  o.up.head = {'h', 'e', 'a', 'd', ':'};
  f.Start(*loop, std::move(o));
  ASSERT_FALSE(f.client->Write(io::AsBytes(std::string_view("hello"))).err);
  EXPECT_EQ(ReadN(*f.server, 10), "head:hello");
  ASSERT_FALSE(f.server->Write(io::AsBytes(std::string_view("back"))).err);
  EXPECT_EQ(ReadN(*f.client, 4), "back");
  ASSERT_FALSE(f.client->CloseWrite());
  EXPECT_TRUE(AtEnd(*f.server));
  ASSERT_FALSE(f.server->Write(io::AsBytes(std::string_view("late"))).err);
  EXPECT_EQ(ReadN(*f.client, 4), "late");
  EXPECT_FALSE(f.Ended(50ms)) << "one direction is still open";
  ASSERT_FALSE(f.server->CloseWrite());
  EXPECT_TRUE(AtEnd(*f.client));
  ASSERT_TRUE(f.Ended());
  EXPECT_FALSE(f.result.get().err);
  EXPECT_EQ(f.up.load(), 10);
  EXPECT_EQ(f.up_read.load(), 5) << "the head was counted as read where it was read ahead";
  EXPECT_EQ(f.down.load(), 8);

  PumpFixture big;
  big.Start(*loop, {});
  std::string sent(8 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 2654435761u >> 24);
  std::thread writer([&] {
    EXPECT_FALSE(big.client->Write(io::AsBytes(std::string_view(sent))).err);
    (void)big.client->CloseWrite();
  });
  std::string got;
  for (int i = 0; i < 100000 && got.size() < sent.size(); i++) {
    std::string more = ReadSome(*big.server);
    if (more.empty()) break;
    got += more;
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(AtEnd(*big.server));
  (void)big.server->CloseWrite();
  ASSERT_TRUE(big.Ended());
  EXPECT_FALSE(big.result.get().err);
  EXPECT_EQ(big.up.load(), int64_t(sent.size()));
  ASSERT_TRUE(Await([] { return PumpsRunning() == 0; }));
}

// The time-outs on the loop's clock: a silent stream ends after the idle
// one, a half-closed one after the half-close one counted from its end,
// and traffic keeps a stream; an owner's Close from another thread ends a
// pump at once.
TEST(StreamPump, EndsByItsTimeOutsOrItsOwnersClose) {
  runtime::FakeClock clock;
  auto loop = std::move(Loop::Start({.clock = &clock}).Value());
  PumpFixture idle, half, closed;
  idle.Start(*loop, {.timeouts = {.idle = 60s, .half_close = 5s}});
  half.Start(*loop, {.timeouts = {.idle = 60s, .half_close = 5s}});
  closed.Start(*loop, {});
  OnLoop(*loop, [] {});
  ASSERT_FALSE(half.client->Write(io::AsBytes(std::string_view("x"))).err);
  EXPECT_EQ(ReadN(*half.server, 1), "x");
  ASSERT_FALSE(half.client->CloseWrite());
  EXPECT_TRUE(AtEnd(*half.server));
  OnLoop(*loop, [] {});
  clock.Advance(4s);
  OnLoop(*loop, [] {});
  EXPECT_FALSE(half.Ended(20ms));
  clock.Advance(2s);
  ASSERT_TRUE(half.Ended());
  EXPECT_TRUE(half.result.get().expired);
  // Talk within the idle limit keeps a stream.
  for (int i = 0; i < 3; i++) {
    clock.Advance(50s);
    ASSERT_FALSE(idle.client->Write(io::AsBytes(std::string_view("k"))).err);
    EXPECT_EQ(ReadN(*idle.server, 1), "k");
    OnLoop(*loop, [] {});
  }
  EXPECT_FALSE(idle.Ended(20ms));
  clock.Advance(61s);
  ASSERT_TRUE(idle.Ended());
  auto r = idle.result.get();
  EXPECT_TRUE(r.expired);
  EXPECT_TRUE(exceptions::Is(r.err, exceptions::ErrIOTimeout())) << r.err.Text();

  (void)closed.b->Close();
  ASSERT_TRUE(closed.Ended());
  EXPECT_TRUE(exceptions::Is(closed.result.get().err, exceptions::ErrNetClosed()));
  ASSERT_TRUE(Await([] { return PumpsRunning() == 0; }));
}

// ---- pumps on a loop that stops ----

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The descriptors body left open, run on a thread of its own: a thread that
// waited on a socket keeps a wake descriptor until it ends.
template <class F>
long FdsLeftBy(F body) {
  const size_t before = OpenFds();
  std::thread(body).join();
  return long(OpenFds()) - long(before);
}

// A pump whose inner ends only it and its close report hold (as the
// connection manager's), the report closing them: the sockets live exactly
// as long as the pump keeps them.
struct HeldPump {
  std::shared_ptr<socket::StreamConn> client, server;
  std::weak_ptr<socket::StreamConn> a, b;
  std::atomic<int64_t> up{0};
  std::atomic<int> reports{0};
  Error err;
  explicit HeldPump(Loop& loop, PumpOptions o = {}) {
    PumpEnds e;
    client = e.client;
    server = e.server;
    a = e.a;
    b = e.b;
    o.up.write_counters.push_back([this](int64_t n) { up += n; });
    StartPump(loop, e.a, e.b, std::move(o), [this, inner_a = e.a, inner_b = e.b](PumpResult r) {
      (void)inner_a->Close();
      (void)inner_b->Close();
      if (reports.fetch_add(1) == 0) err = r.err;
    });
  }
  // Told once, of a closed stream, and nothing of it held any more.
  void ExpectEnded(const char* what) {
    EXPECT_EQ(reports.load(), 1) << what;
    EXPECT_TRUE(exceptions::Is(err, exceptions::ErrNetClosed())) << what << ": " << err.Text();
    EXPECT_TRUE(a.expired() && b.expired()) << what;
  }
};

// A pump handed to a loop that stops before it runs it (queued behind
// other work, or after the loop has stopped) still ends: its report comes
// once, by the time Stop returns, and its sockets are closed.
TEST(StreamPump, OneHandedToALoopThatStopsFirstIsReportedOnceAndLetGo) {
  const long left = FdsLeftBy([] {
    auto loop = std::move(Loop::Start({}).Value());
    std::promise<void> running, go;
    auto go_f = go.get_future();
    loop->Post([&] {
      running.set_value();
      go_f.wait();
      Loop::Current()->Stop();
    });
    running.get_future().wait();
    const long tid = loop->ThreadId();
    HeldPump queued(*loop);
    go.set_value();
    loop->Stop();
    queued.ExpectEnded("queued when its loop stopped");
    HeldPump late(*loop);
    late.ExpectEnded("started on a stopped loop");
    EXPECT_EQ(PumpsRunning(), 0u);
    EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid)));
  });
  EXPECT_EQ(left, 0) << "descriptors left open";
}

// Pumps watched when their loop stops end with it, each in its own state
// (idle, half-closed under a time-out, backed up with data held), their
// reports closing their sockets during the stop: one report each, the
// sockets closed, nothing of theirs left.
TEST(StreamPump, PumpsWatchedWhenTheirLoopStopsEndWithIt) {
  const long left = FdsLeftBy([] {
    auto loop = std::move(Loop::Start({}).Value());
    HeldPump idle(*loop);
    HeldPump half(*loop, {.timeouts = {.idle = 60s, .half_close = 60s}});
    HeldPump full(*loop);
    ASSERT_FALSE(half.client->Write(io::AsBytes(std::string_view("x"))).err);
    EXPECT_EQ(ReadN(*half.server, 1), "x");
    ASSERT_FALSE(half.client->CloseWrite());
    EXPECT_TRUE(AtEnd(*half.server));
    // The server reads nothing: filled until the client's socket takes no
    // more and the pump has stopped moving, holding what the server's
    // could not take.
    const std::string chunk(65536, 'f');
    int64_t moved = -1;
    ASSERT_TRUE(Await([&] {
      for (int i = 0; i < 1000; i++) {
        if (::send(full.client->RawFd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
      }
      const int64_t now = full.up.load();
      return std::exchange(moved, now) == now && now > 0;
    }));
    ASSERT_EQ(PumpsRunning(), 3u);
    loop->Stop();
    idle.ExpectEnded("idle");
    half.ExpectEnded("half-closed");
    full.ExpectEnded("backed up");
    EXPECT_EQ(PumpsRunning(), 0u);
  });
  EXPECT_EQ(left, 0) << "descriptors left open";
}

}  // namespace
}  // namespace velkor::common::ioloop
