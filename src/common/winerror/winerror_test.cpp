/*
 * Checks that a Windows error keeps its code, text and identity, also when wrapped.
 */
#include "common/winerror/winerror.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::common::winerror {
namespace {

TEST(WinError, CodesTextsAndIdentity) {
  Error e = WinError(kErrorInsufficientBuffer);
  EXPECT_EQ(e.Text(), "the data area passed to a system call is too small");
  // The added context must not hide the code from the search through the chain.
  EXPECT_EQ(WinErrorCode(exceptions::Cause(e, "GetExtendedTcpTable")), 122u);
  EXPECT_TRUE(exceptions::Is(e, WinError(122)));
  EXPECT_FALSE(exceptions::Is(e, WinError(87)));
  // Equal numbers from different error families must not match.
  EXPECT_FALSE(exceptions::Is(WinError(22), exceptions::Errno(22)));
  EXPECT_EQ(exceptions::Cast<exceptions::SysError>(WinError(1168))->Code(), 1168);
  EXPECT_EQ(WinError(4242).Text(), "winapi error #4242");
  EXPECT_EQ(WinErrorCode(exceptions::Errno(5)), 0u);
}

}  // namespace
}  // namespace velkor::common::winerror
