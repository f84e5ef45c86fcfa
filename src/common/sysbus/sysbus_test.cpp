/*
 * Runs the bus functions against a FakeHostBus, which records resolver calls as JSON and sends
 * sleep signals on request. Each test creates its fake bus and checks that it is ready before
 * making a call.
 */
#include "common/sysbus/sysbus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sysbus/sysbus_testing.h"

namespace velkor::common::sysbus {
namespace {

using testing::FakeHostBus;

TEST(SysBus, ResolverCallsReachTheResolver) {
  FakeHostBus bus;
  ASSERT_TRUE(bus.Ready());
  EXPECT_TRUE(ResolverRunning());
  EXPECT_FALSE(FlushResolverCaches());
  // On Linux, AF_INET is 2 and AF_INET6 is 10, and 0xfd is 253, which are the numbers expected in
  // calls[1].
  EXPECT_FALSE(SetLinkDNS(7, {{AF_INET, {10, 0, 0, 2}}, {AF_INET6, std::vector<uint8_t>(16, 0xfd)}}));
  EXPECT_FALSE(SetLinkDomains(7, {{"lan", false}, {".", true}}));
  EXPECT_FALSE(RevertLink(7));
  auto calls = bus.AwaitCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], R"({"method": "FlushCaches", "args": []})");
  EXPECT_EQ(calls[1],
            R"({"method": "SetLinkDNS", "args": [7, [[2, [10, 0, 0, 2]], [10, [253, 253, 253, 253, 253, 253, )"
            R"(253, 253, 253, 253, 253, 253, 253, 253, 253, 253]]]]})");
  EXPECT_EQ(calls[2], R"({"method": "SetLinkDomains", "args": [7, [["lan", false], [".", true]]]})");
  EXPECT_EQ(calls[3], R"({"method": "RevertLink", "args": [7]})");
}

TEST(SysBus, ResolverFailuresAndAbsenceAreErrors) {
  {
    FakeHostBus bus({.resolver = true, .fail = true});
    ASSERT_TRUE(bus.Ready());
    Error err = FlushResolverCaches();
    ASSERT_TRUE(err);
    // The error's name on the bus must survive into the text, not just an errno.
    EXPECT_NE(err.Text().find("AccessDenied"), std::string::npos) << err.Text();
  }
  {
    FakeHostBus bus({.resolver = false});
    ASSERT_TRUE(bus.Ready());
    EXPECT_FALSE(ResolverRunning());
    // Without a resolver a call fails too; it isn't quietly ignored.
    EXPECT_TRUE(FlushResolverCaches());
  }
}

TEST(SysBus, SleepNoticesArriveInOrderUntilTheWatchEnds) {
  FakeHostBus bus;
  ASSERT_TRUE(bus.Ready());
  // Guards `seen`, because the handler runs on the watch's thread.
  std::mutex mu;
  std::vector<bool> seen;
  auto watch = WatchSleep([&](bool sleeping) {
    std::lock_guard lock(mu);
    seen.push_back(sleeping);
  });
  ASSERT_TRUE(watch.Ok()) << watch.Err().Text();
  // The match is in place once WatchSleep returns.
  ASSERT_TRUE(bus.EmitSleep(true));
  ASSERT_TRUE(bus.EmitSleep(false));
  (void)testing::WaitUnder(mu, [&] { return seen.size() >= 2; });
  // The wait above comes first, since ending the watch could drop notices not yet delivered. The
  // reset joins the thread, so the handler can't run after it.
  watch.Value().reset();
  ASSERT_TRUE(bus.EmitSleep(true));
  std::lock_guard lock(mu);
  // The third signal, sent after the watch ended, must not show up.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velkor::common::sysbus
