/*
 * Checks that FlowOf mirrors the metadata it is given and that RouteCount stays within 1 to 4,
 * with the flow carrying the same count.
 */
#include <gtest/gtest.h>

#include "data/records.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::flow {
namespace {

using adapter::InboundContext;
using namespace wire::testing;

// The flow is read from the metadata at each use: a change of the
// connection's record or state shows in the next one.
TEST(Flow, ReadsTheConnectionAsTheWireTakesIt) {
  auto m = Metadata();
  auto f = FlowOf(m);
  EXPECT_EQ(f.connection, m.ConnectionID);
  EXPECT_EQ(f.destination, m.Destination);
  EXPECT_EQ(f.network, "udp");
  EXPECT_EQ(f.routes, 1);
  EXPECT_FALSE(f.relay_route);
  ASSERT_TRUE(f.credentials);
  EXPECT_EQ(f.credentials->user_id, kUser);
  EXPECT_EQ(f.credentials->session_id, kSession);

  // The same object is changed and read again, so a flow that remembered earlier values would fail
  // here.
  m.Credentials = nullptr;
  m.RelayRoute = std::make_shared<const data::RelayRoute>();
  f = FlowOf(m);
  EXPECT_FALSE(f.credentials);
  EXPECT_TRUE(f.relay_route);
}

TEST(RouteCount, FromTheProfileStateWithinOneToFour) {
  struct Case {
    const char* name;
    std::optional<uint32_t> route, tcp, udp;
    uint32_t flags;
    uint8_t want;
  };
  // An empty optional leaves the field unset, which differs from 0: the first case has a count of
  // 0 and must still give 1. In the flags 64 is prevent-disconnect and 2 is multipath, so only 64
  // alone holds a count of 3 down to 1.
  std::vector<Case> cases = {
      {"route connections 0, no counts", 0, {}, {}, 0, 1},
      {"route connections 7", 7, {}, {}, 0, 4},
      {"route connections win over counts", 2, 3, 3, 0, 2},
      {"tcp plus udp", {}, 1, 2, 0, 3},
      {"only udp", {}, {}, 2, 0, 2},
      {"prevent-disconnect without multipath", 3, {}, {}, 64, 1},
      {"prevent-disconnect with multipath", 3, {}, {}, 64 | 2, 3},
  };
  for (const auto& c : cases) {
    InboundContext m;
    auto s = std::make_shared<data::ProfileState>();
    if (c.route) s->set_route_connections(*c.route);
    if (c.tcp) s->set_tcp_connections(*c.tcp);
    if (c.udp) s->set_udp_connections(*c.udp);
    m.ProfileState = s;
    auto p = std::make_shared<data::Profile>();
    p->set_flags(c.flags);
    m.Profile = p;
    EXPECT_EQ(RouteCount(m), c.want) << c.name;
    EXPECT_EQ(FlowOf(m).routes, c.want) << c.name;
    EXPECT_EQ(FlowOf(m).routes, c.want) << c.name;
  }
  // With no profile state the answer is 1 before any profile is looked at.
  InboundContext bare;
  EXPECT_EQ(RouteCount(bare), 1);
}


}  // namespace
}  // namespace velkor::protocol::vrn::flow
