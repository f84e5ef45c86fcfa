/*
 * Checks password lookup when a user name has several entries, and the user name's trip through a
 * context.
 */
#include "common/auth/auth.h"

#include <gtest/gtest.h>

namespace velkor::common::auth {
namespace {

TEST(Authenticator, Verify) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // "alice" is listed twice, so both passwords land under one key and either is accepted.
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", "pw"}, {"alice", "two"}});
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {"alice", "one", true}, {"alice", "two", true}, {"bob", "pw", true},
      {"Alice", "one", false}, {"alice", "ONE", false}, {"alice", "on", false},
      {"carol", "pw", false}, {"bob", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
  auto empty_pass = NewAuthenticator({{"guest", ""}});
  // An empty stored password matches an empty guess, while "bob" above fails with one because the
  // lengths differ.
  EXPECT_TRUE(empty_pass->Verify("guest", ""));
}

TEST(Authenticator, UserInContext) {
  runtime::Context ctx;
  EXPECT_FALSE(UserFromContext(ctx));
  EXPECT_EQ(*UserFromContext(ContextWithUser(ctx, "alice")), "alice");
}

}  // namespace
}  // namespace velkor::common::auth
