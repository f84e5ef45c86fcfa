/*
 * Checks both outcomes of TimeFuncFromContext: a default context gives an empty function, and a
 * registered service gives its own clock, fixed at 42 seconds.
 */
#include "common/ntp/ntp.h"

#include <gtest/gtest.h>

#include "service/registry.h"

namespace velkor::common::ntp {
namespace {

struct Fixed : TimeService {
  ntp::TimeFunc TimeFunc() override {
    return [] { return runtime::WallTime(std::chrono::seconds(42)); };
  }
};

TEST(Ntp, TimeFuncFromRegistryOrNone) {
  EXPECT_FALSE(TimeFuncFromContext(runtime::Context()));
  auto ctx = service::ContextWith<TimeService>(runtime::Context(), std::make_shared<Fixed>());
  auto fn = TimeFuncFromContext(ctx);
  // Stops the test here, since calling an empty std::function throws.
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn(), runtime::WallTime(std::chrono::seconds(42)));
}

}  // namespace
}  // namespace velkor::common::ntp
