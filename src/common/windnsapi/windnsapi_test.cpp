#include "common/windnsapi/windnsapi.h"

#include <gtest/gtest.h>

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
  g_last = 0;
  EXPECT_EQ(winerror::WinErrorCode(detail::FlushResolverCacheWith({Fails, Last})), 87u);
}

}  // namespace
}  // namespace velkor::common::windnsapi
