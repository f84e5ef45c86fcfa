/*
 * Checks how the flush result becomes an error, first with plain functions in place of the system
 * calls, then against a fake host bus.
 */
#include "common/windnsapi/windnsapi.h"

#include <gtest/gtest.h>

#include "common/sysbus/sysbus_testing.h"
#include "common/winerror/winerror.h"

namespace velkor::common::windnsapi {
namespace {

uint32_t g_last = 0;
int Fails() { return 0; }
int Works() { return 1; }
uint32_t Last() { return g_last; }

TEST(FlushResolverCache, ResultMapping) {
  EXPECT_FALSE(FlushResolverCache());
  EXPECT_FALSE(detail::FlushResolverCacheWith({Works, Last}));
  g_last = winerror::kErrorIoPending;  // pending is still a failure
  EXPECT_EQ(winerror::WinErrorCode(detail::FlushResolverCacheWith({Fails, Last})), 997u);
  // A failure whose code is 0 must still be an error, and is reported as 87.
  g_last = 0;
  EXPECT_EQ(winerror::WinErrorCode(detail::FlushResolverCacheWith({Fails, Last})), 87u);
}

TEST(FlushResolverCache, AsksTheHostsResolver) {
  {
    // Each block owns its bus, which is destroyed at the closing brace before the next one is set
    // up.
    sysbus::testing::FakeHostBus bus;
    ASSERT_TRUE(bus.Ready());
    EXPECT_FALSE(FlushResolverCache());
    auto calls = bus.AwaitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("FlushCaches"), std::string::npos);
  }
  {
    sysbus::testing::FakeHostBus bus({.resolver = true, .fail = true});
    ASSERT_TRUE(bus.Ready());
    // Whatever error the resolver gives, the caller sees the one general failure code.
    EXPECT_EQ(winerror::WinErrorCode(FlushResolverCache()), winerror::kErrorGenFailure);
  }
  {
    // No caching resolver on the host: nothing is cached, nothing to flush.
    sysbus::testing::FakeHostBus bus({.resolver = false});
    ASSERT_TRUE(bus.Ready());
    EXPECT_FALSE(FlushResolverCache());
  }
}

}  // namespace
}  // namespace velkor::common::windnsapi
