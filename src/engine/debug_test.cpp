/*
 * Applies debug options records and observes their effects from outside: through
 * CurrentRuntimeSettings, through newly spawned tasks, and through raw HTTP requests to the
 * listener. Settings and listener belong to the process, not to a test, so a test that opens a
 * listener or limits tasks undoes that with a later record. Port 0 lets the system choose a free
 * port, and DebugListenAddress tells which one it was. The profile test coordinates several
 * threads by polling CPUProfileRunning.
 */
#include "engine/debug.h"
#include "engine/debug_testing.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/socket/socket.h"
#include "engine/cpu_profile.h"
#include "engine/symbols.h"
#include "runtime/task.h"

namespace velkor::engine {
namespace {

using namespace std::chrono_literals;

TEST(Debug, RuntimeSettingsStayUntilChanged) {
  option::DebugOptions o;
  o.MemoryLimit = 3000000000;
  o.GCPercent = 50;
  ApplyDebugOptions(o);
  // The soft limit reads back as two thirds of the 3000000000 asked for, not as the figure itself.
  EXPECT_EQ(CurrentRuntimeSettings().SoftMemoryLimit, 2000000000u);
  // An empty record leaves both values in place: for these two fields, unset means keep, not
  // reset.
  ApplyDebugOptions({});
  EXPECT_EQ(CurrentRuntimeSettings().SoftMemoryLimit, 2000000000u);
  EXPECT_EQ(CurrentRuntimeSettings().GCPercent, 50);
}

TEST(Debug, ListenerRoutes) {
  option::DebugOptions o;
  o.Listen = "127.0.0.1:0";
  ApplyDebugOptions(o);
  const std::string address = DebugListenAddress();
  ASSERT_FALSE(address.empty());

  std::string gc = testing::Exchange(address, "GET /debug/gc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(gc.substr(0, 24), "HTTP/1.1 204 No Content\r");
  // Adding 4 steps over the blank line that ends the head. Were it missing, npos + 4 would wrap to
  // 3, the rest would not be empty, and the check would fail.
  EXPECT_EQ(gc.substr(gc.find("\r\n\r\n") + 4), "");

  std::string redirect = testing::Exchange(address, "GET /debug/pprof HTTP/1.1\r\n\r\n");
  EXPECT_EQ(redirect.substr(0, 30), "HTTP/1.1 301 Moved Permanently");
  EXPECT_NE(redirect.find("Location: /debug/pprof/\r\n"), std::string::npos);
  EXPECT_EQ(testing::Exchange(address, "GET /debug/pprof/ HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");

  std::string memory = testing::Exchange(address, "GET /debug/memory HTTP/1.1\r\n\r\n");
  std::string body = memory.substr(memory.find("\r\n\r\n") + 4);
  // Each pattern starts with the newline and indent, so it matches a key at the start of its line.
  // The rss pattern includes the closing brace, which makes rss the last member.
  size_t heap = body.find("\n  \"heap\": \""), stack = body.find("\n  \"stack\": \""),
         idle = body.find("\n  \"idle\": \""), threads = body.find("\n  \"threads\": "),
         rss = body.find("\n  \"rss\": -1\n}\n");
  EXPECT_EQ(body.substr(0, 1), "{");
  // A missing earlier key gives npos, the largest size_t, and breaks the chain by itself. A
  // missing rss would still satisfy threads < rss, hence its own check.
  EXPECT_TRUE(heap < stack && stack < idle && idle < threads && threads < rss && rss != std::string::npos) << body;

  // The refusals differ: a known path with the wrong method gives 405, an unknown path 404, and a
  // line that does not parse 400.
  EXPECT_EQ(testing::Exchange(address, "POST /debug/gc HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(testing::Exchange(address, "GET /other HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(testing::Exchange(address, "nonsense\r\n\r\n").substr(0, 12), "HTTP/1.1 400");

  // The next build without an address closes it.
  ApplyDebugOptions({});
  EXPECT_TRUE(DebugListenAddress().empty());
  // Exchange answers with "dial:" and the reason when it cannot connect, so the port no longer
  // accepts.
  EXPECT_EQ(testing::Exchange(address, "GET /debug/gc HTTP/1.1\r\n\r\n").substr(0, 5), "dial:");
}

// Memory figures and profiles are for the local user only.
TEST(Debug, ListenerRefusesNonLoopbackAddresses) {
  // Wildcard and empty hosts, a non-loopback literal and a host name are all refused. The refusal
  // shows as an empty listen address, since applying options returns no error.
  for (const char* listen : {"0.0.0.0:0", ":0", "[::]:0", "192.0.2.1:6060", "example.com:6060"}) {
    option::DebugOptions o;
    o.Listen = listen;
    ApplyDebugOptions(o);
    EXPECT_TRUE(DebugListenAddress().empty()) << listen;
  }
  option::DebugOptions o;
  o.Listen = "[::1]:0";
  ApplyDebugOptions(o);
  EXPECT_FALSE(DebugListenAddress().empty());
  // This also replaces the [::1] listener. The name ends up as the IPv4 loopback literal.
  o.Listen = "localhost:0";
  ApplyDebugOptions(o);
  EXPECT_EQ(DebugListenAddress().substr(0, 10), "127.0.0.1:");
  ApplyDebugOptions({});
}

// The stack and thread limits reach every new task; zero lifts them.
TEST(Debug, TaskLimitsTakeEffect) {
  option::DebugOptions o;
  o.MaxStack = 512 * 1024;
  ApplyDebugOptions(o);
  // Written by the task through a reference, so it may be read only after Join. The size is asked
  // from inside the task because it belongs to the thread running it.
  size_t stack = 0;
  runtime::Task::Spawn([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }).Join();
  EXPECT_EQ(stack, 512u * 1024);

  // Starting from a fresh record drops the stack limit, so a refusal can come from the thread
  // limit alone.
  o = {};
  o.MaxThreads = 1;
  ApplyDebugOptions(o);
  // A new thread, not a parked one.
  auto refused = runtime::Task::TrySpawn([] {}, {.name = "over-limit"});
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Text().find("create task: "), std::string::npos) << refused.Err().Text();

  // The limits hold for the whole process; left in place, they would refuse tasks to the tests
  // that follow.
  o.MaxThreads = 0;
  o.MaxStack = 0;
  ApplyDebugOptions(o);
  EXPECT_FALSE(runtime::Task::TrySpawn([] {}).Err());
}

// Burns CPU until told to stop: a profile taken meanwhile samples it.
__attribute__((noinline)) void BurnForTheProfile(std::atomic<bool>& stop) {
  // The volatile keeps the multiplication from being optimised away, and noinline keeps the
  // function a symbol of its own that can be looked up by address.
  volatile uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
}

TEST(Debug, ProfileSymbolsAndTrace) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the profiler's signal handler under ThreadSanitizer";
#endif
#endif
  option::DebugOptions o;
  o.Listen = "127.0.0.1:0";
  ApplyDebugOptions(o);
  const std::string address = DebugListenAddress();
  ASSERT_FALSE(address.empty());

  std::atomic<bool> stop{false};
  // The profiler samples CPU time in use, so something has to be busy while the profile is taken.
  std::thread burner([&] { BurnForTheProfile(stop); });
  std::string profile;
  // The request blocks for the length of the profile, so it needs its own thread. Its result may
  // be read only after taker is joined.
  std::thread taker([&] { profile = testing::Exchange(address, "GET /debug/pprof/profile?seconds=2 HTTP/1.1\r\n\r\n"); });
  // One profile at a time: a second one meanwhile is refused.
  auto busy = [] {
    // The profile starts some time after its thread does. Asking for the second one before that
    // could let it take the profiler first. The loop gives up after 100000 waits of 1 ms, at least
    // 100 seconds.
    for (int i = 0; i < 100000 && !CPUProfileRunning(); i++) std::this_thread::sleep_for(1ms);
    return CPUProfileRunning();
  };
  ASSERT_TRUE(busy());
  std::string second = testing::Exchange(address, "GET /debug/pprof/profile?seconds=1 HTTP/1.1\r\n\r\n");
  // The burner is stopped after the taker has finished, so that it is busy for the whole profile.
  taker.join();
  stop = true;
  burner.join();
  EXPECT_NE(second.find("HTTP/1.1 500"), std::string::npos) << second.substr(0, 200);
  ASSERT_EQ(profile.substr(0, 15), "HTTP/1.1 200 OK") << profile.substr(0, 200);
  std::string body = profile.substr(profile.find("\r\n\r\n") + 4);
  // The CPU profile format: a header of five words (0, 3, 0, the sampling
  // period in microseconds, 0), then the samples.
  ASSERT_GT(body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);

  // Symbols of this program's own functions, asked as pprof asks.
  char hex[32];
  // Four bytes past the entry: the lookup has to find the function that contains an address, not
  // just one that starts there.
  std::snprintf(hex, sizeof hex, "%#zx", reinterpret_cast<uintptr_t>(&BurnForTheProfile) + 4);
  EXPECT_NE(SymbolName(reinterpret_cast<uintptr_t>(&BurnForTheProfile)).find("BurnForTheProfile"), std::string::npos);
  std::string asked = std::string(hex) + "+0x1";
  std::string symbols = testing::Exchange(address, "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(asked.size()) + "\r\n\r\n" + asked);
  // The rfind at position 0 below is a prefix test: the line begins with the address as it was
  // sent, then a space and the demangled name.
  std::string lines = symbols.substr(symbols.find("\r\n\r\n") + 4);
  // One line: the unknown address is left out.
  EXPECT_EQ(lines.rfind(std::string(hex) + " velkor::engine::(anonymous namespace)::BurnForTheProfile(", 0), 0u)
      << symbols;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << symbols;
  std::string count = testing::Exchange(address, "GET /debug/pprof/symbol HTTP/1.1\r\n\r\n");
  EXPECT_EQ(count.substr(count.find("\r\n\r\n") + 4), "num_symbols: 1\n");

  EXPECT_EQ(testing::Exchange(address, "GET /debug/pprof/trace HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 501");
  EXPECT_EQ(testing::Exchange(address, "GET /debug/pprof/profile?seconds=x HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 400");

  // A profile still running when the next build closes the listener ends
  // with it.
  std::thread long_one([&] { (void)testing::Exchange(address, "GET /debug/pprof/profile?seconds=600 HTTP/1.1\r\n\r\n"); });
  // Without this wait the listener could close before the profile has begun, and its ending would
  // not be tested.
  ASSERT_TRUE(busy());
  ApplyDebugOptions({});
  long_one.join();
  // Its handler lets go of the profiler soon after: another profile starts.
  runtime::Signal now;
  // With the signal already fired, a CPUProfile call that gets the profiler need not run for its
  // 600 seconds. It serves as a probe, failing as long as the earlier profile holds on.
  now.Fire();
  bool again = false;
  for (int i = 0; i < 30000 && !again; i++) {
    again = CPUProfile(600s, now).Ok();
    if (!again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace velkor::engine
