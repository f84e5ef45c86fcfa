/*
 * Exercises the UDP client over local sockets: answers with hop data, one socket per family, the
 * rules for keeping or replacing a socket, and a binding that cannot succeed. A Responder supplies
 * real answers, while the time-out test uses a bare thread that returns each datagram as it came.
 * LocalAddress serves as the probe into the client's state, showing which family's socket is open
 * and whether it is still the same one.
 */
#include "echo/udp/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/exceptions/exceptions.h"
#include "echo/analysis/breakdown.h"
#include "responder.h"

namespace velkor::echo::udp {
namespace {

using namespace std::chrono_literals;
using tools::echoresponder::Responder;
namespace exceptions = common::exceptions;

std::unique_ptr<Responder> StartResponder(const std::string& listen = "127.0.0.1") {
  tools::echoresponder::Options o;
  o.listen = listen;
  // Port 0 lets the system choose a free port, which the tests read with UDPPort().
  o.port = 0;
  o.tcp = false;
  auto r = Responder::Start(o);
  if (!r.Ok()) return nullptr;
  return std::move(*r);
}

TEST(UDPClient, AnswersWithHops) {
  auto r = StartResponder();
  ASSERT_NE(r, nullptr);
  Client c(1s);
  // Holds the address bytes that the chain entry views, so it must live as long as the chain is
  // used.
  std::array<uint8_t, 16> s1;
  std::vector<vrn::ChainInfo> chain = {vrn::ChainEntryFor(netip::Addr::V4(10, 0, 0, 2), s1)};
  const std::string data = "VRN-PING-TEST";
  // The packet id stays 77 and the socket is reused, so the sequence number alone tells the three
  // exchanges apart.
  for (uint32_t seq = 1; seq <= 3; seq++) {
    auto reply = c.Ping(netip::Addr::V4(127, 0, 0, 1), chain, 77, seq, common::io::AsBytes(data), r->UDPPort());
    ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
    auto b = analysis::ComputeHopBreakdown(reply->bytes, 0, {});
    ASSERT_TRUE(b.Ok());
    EXPECT_EQ(b->Header.PacketType, vrn::kTypeAnswer);
    EXPECT_EQ(b->Header.SeqNumber, seq);
    ASSERT_EQ(b->Hops.size(), 1u);
    EXPECT_EQ(b->Hops[0].IP, netip::Addr::V4(10, 0, 0, 2));
    EXPECT_TRUE(analysis::AllHopsOK(b->Hops));
    EXPECT_EQ(std::string(b->Payload.begin(), b->Payload.end()), data);
  }
}

TEST(UDPClient, IPv6UsesItsOwnSocket) {
  auto r = StartResponder("::1");
  ASSERT_NE(r, nullptr);
  Client c(1s);
  auto reply = c.Ping(netip::Addr::IPv6Loopback(), {}, 5, 1, {}, r->UDPPort());
  ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
  // false asks for the IPv6 socket. The IPv4 one was never opened, so its address is empty.
  EXPECT_TRUE(c.LocalAddress(false).Valid());
  EXPECT_FALSE(c.LocalAddress(true).Valid());
  // The brackets separate the colons of the address from the one before the port.
  EXPECT_EQ(probe::HostPort(netip::Addr::IPv6Loopback(), 9998), "[::1]:9998");
}

// A peer that sends the probe back unchanged (packet type 1) is no answer;
// the socket outlives the time-out, and another failure replaces it.
TEST(UDPClient, EchoedProbeTimesOutAndSocketRules) {
  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4());
  ASSERT_TRUE(peer.Ok());
  // The thread holds its own reference to the socket. It serves two datagrams because the third
  // probe goes to another address.
  std::thread echo([p = *peer] {
    uint8_t buf[2048];
    for (int i = 0; i < 2; i++) {
      common::socket::Address from;
      auto r = p->ReadFromAddress(common::io::Bytes(buf, sizeof buf), &from);
      if (r.err) return;
      (void)p->WriteToAddress(common::io::ConstBytes(buf, r.n), from);
    }
  });
  // Kept short, as the first two probes wait out the whole time.
  Client c(150ms);
  const uint16_t port = (*peer)->LocalAddress().Port();
  // The returned packet has the right id and sequence number; its type alone makes Ping skip it
  // and read on to the deadline.
  auto first = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, {}, port);
  ASSERT_FALSE(first.Ok());
  EXPECT_TRUE(exceptions::IsTimeout(first.Err()));
  const auto local = c.LocalAddress(true);
  ASSERT_TRUE(local.Valid());
  auto second = c.Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 2, {}, port);
  EXPECT_FALSE(second.Ok());
  // An unchanged local address, port included, shows that the time-outs left the socket in place.
  EXPECT_EQ(c.LocalAddress(true), local);
  // Sending to the broadcast address without permission fails at once.
  auto third = c.Ping(netip::Addr::V4(255, 255, 255, 255), {}, 1, 3, {}, port);
  ASSERT_FALSE(third.Ok());
  EXPECT_FALSE(exceptions::IsTimeout(third.Err()));
  // The failed write was no time-out, so the slot was emptied.
  EXPECT_FALSE(c.LocalAddress(true).Valid());
  (void)(*peer)->Close();
  echo.join();
}

TEST(UDPClient, BindingToNoInterfaceFails) {
  auto finder = common::control::NewDefaultInterfaceFinder();
  // An empty name and index -1 select no interface. Building the client still succeeds; the error
  // appears in the first Ping, when the socket is opened.
  auto c = NewClientWithInterface(100ms, finder, "", -1);
  auto r = c->Ping(netip::Addr::V4(127, 0, 0, 1), {}, 1, 1, {}, 9);
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Err().Text().find("interface not found"), std::string::npos) << r.Err().Text();
}

}  // namespace
}  // namespace velkor::echo::udp
