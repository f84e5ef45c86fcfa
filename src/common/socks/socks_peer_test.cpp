// Our SOCKS client against Debian's dante-server (TCP and UDP ASSOCIATE) and
// microsocks (TCP, with and without a user), both on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/socks/association.h"
#include "common/socks/client.h"
#include "harness.h"
#include "process.h"

namespace velkor::common::socks {
namespace {

using tools::proxyharness::ChildProcess;
using tools::proxyharness::DanteServer;
using tools::proxyharness::DirectDialer;
using tools::proxyharness::FreePort;
using tools::proxyharness::OriginServer;
using tools::proxyharness::WaitForPort;

// Sends one HTTP request and returns the body. HTTP/1.0 lets the end of the connection mark the
// end of the answer, so reading goes on until Read reports an error.
std::string Get(network::Conn& conn, uint16_t origin_port) {
  std::string req = "GET /peer HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (conn.Write(io::AsBytes(req)).err) return "write failed";
  std::string out;
  uint8_t b[4096];
  // The count bounds the loop, and the deadline is renewed for each read, so a silent peer fails
  // the test instead of hanging it.
  for (int i = 0; i < 100; ++i) {
    (void)conn.SetReadDeadline(runtime::SystemClock().Now() + std::chrono::seconds(5));
    auto r = conn.Read(b);
    // Appended before the error check, so bytes that arrive together with an error are kept.
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  size_t body = out.find("\r\n\r\n");
  // Without a blank line the raw text is returned, which then shows up in the failed comparison.
  return body == std::string::npos ? out : out.substr(body + 4);
}

TEST(SocksPeers, Dante) {
  if (!tools::proxyharness::HaveProgram("danted")) GTEST_SKIP() << "dante-server is missing";
  if (geteuid() != 0) GTEST_SKIP() << "danted needs root to change to its unprivileged user";
  DanteServer dante({"-N", "1"});
  ASSERT_TRUE(dante.Running()) << "danted did not start";
  OriginServer origin;
  auto server = metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(dante.Port()));
  // One server handles all three versions. The target is an IPv4 address, which even plain SOCKS 4
  // can carry.
  for (Version v : {Version::kSocks4, Version::kSocks4A, Version::kSocks5}) {
    SCOPED_TRACE(VersionString(v));
    auto client = NewClient(std::make_shared<DirectDialer>(), server, v, "", "");
    auto conn = client->DialContext(runtime::Background(), "tcp",
                                    metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(origin.Port())));
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(Get(**conn, origin.Port()), "origin:/peer");
    (void)(*conn)->Close();
  }

  // UDP ASSOCIATE: datagrams to a loopback echo and back.
  auto echo = *socket::ListenUDP(*socket::Address::Parse("127.0.0.1", 0));
  // The thread holds its own reference to the socket. Eight rounds are more than the two datagrams
  // sent below, so it normally ends when the socket is closed.
  std::thread echoer([echo] {
    uint8_t b[2048];
    for (int i = 0; i < 8; ++i) {
      socket::Address from;
      auto r = echo->ReadFromAddress(b, &from);
      if (r.err) return;
      (void)echo->WriteToAddress(io::ConstBytes(b, r.n), from);
    }
  });
  // Also cleans up when an ASSERT leaves the test early; destroying a thread that is still
  // joinable would end the process. Closing comes first, because join would otherwise wait on a
  // blocked read.
  struct Joiner {
    std::shared_ptr<socket::UDPConn> echo;
    std::thread& t;
    ~Joiner() {
      (void)echo->Close();
      t.join();
    }
  } joiner{echo, echoer};
  auto client = NewClient(std::make_shared<DirectDialer>(), server, Version::kSocks5, "", "");
  auto echo_addr = metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(echo->LocalAddress().Port()));
  auto packet = client->ListenPacket(runtime::Background(), echo_addr);
  ASSERT_TRUE(packet.Ok()) << packet.Err().String();
  // WritePacket and ReadPacket are called through this interface; the cast gives null if the
  // returned object lacks it.
  auto pc = std::dynamic_pointer_cast<network::PacketConn>(*packet);
  ASSERT_TRUE(pc);
  // The second payload shows that the association still works after a full round trip.
  for (const std::string payload : {"one", "two"}) {
    auto b = buf::NewSize(kAssociateHeadroom + payload.size());
    // Leaves room in front of the payload for the SOCKS datagram header.
    b->Resize(kAssociateHeadroom, 0);
    (void)b->WriteString(payload);
    ASSERT_FALSE(pc->WritePacket(std::move(b), echo_addr));
    (void)pc->SetReadDeadline(runtime::SystemClock().Now() + std::chrono::seconds(5));
    auto got = buf::NewPacket();
    auto from = pc->ReadPacket(*got);
    ASSERT_TRUE(from.Ok()) << from.Err().String();
    // The sender must be the echo socket, not the relay that passed the datagram on.
    EXPECT_EQ(*from, echo_addr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->Bytes().data()), got->Len()), payload);
  }
  (void)pc->Close();
}

TEST(SocksPeers, Microsocks) {
  if (!tools::proxyharness::HaveProgram("microsocks")) GTEST_SKIP() << "microsocks is missing";
  OriginServer origin;
  auto target = metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(origin.Port()));
  for (bool with_user : {false, true}) {
    SCOPED_TRACE(with_user);
    // Each pass starts its own server on a new port, since the login settings are fixed on its
    // command line.
    uint16_t port = FreePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_user) argv.insert(argv.end(), {"-u", "alice", "-P", "secret"});
    ChildProcess ms(argv);
    // Started alone is not enough: the client may dial once the port accepts connections.
    ASSERT_TRUE(ms.Started() && WaitForPort(port));
    auto server = metadata::ParseSocksaddr("127.0.0.1:" + std::to_string(port));
    auto client = NewClient(std::make_shared<DirectDialer>(), server, Version::kSocks5, with_user ? "alice" : "",
                            with_user ? "secret" : "");
    auto conn = client->DialContext(runtime::Background(), "tcp", target);
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    EXPECT_EQ(Get(**conn, origin.Port()), "origin:/peer");
    (void)(*conn)->Close();
    // A wrong password can be refused only by the server that was given a user.
    if (with_user) {
      auto bad = NewClient(std::make_shared<DirectDialer>(), server, Version::kSocks5, "alice", "wrong");
      EXPECT_EQ(bad->DialContext(runtime::Background(), "tcp", target).Err().Text(),
                "socks5: incorrect user name or password");
    }
  }
}

}  // namespace
}  // namespace velkor::common::socks
