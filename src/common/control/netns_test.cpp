// Two veth links from one namespace to a peer namespace, both able to reach
// the peer's 10.9.0.1 (the route over the first link preferred). A socket
// bound to the second link must send through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "common/control/bind.h"
#include "common/control/finder.h"
#include "netns/netns.h"

namespace velkor::common::control {
namespace {

namespace netns = tools::netns;

// Lends a bare descriptor to the bind hooks. It does not own it: the tests close the descriptor
// themselves.
class NetnsFdConn final : public network::RawConn {
 public:
  explicit NetnsFdConn(int fd) : fd_(fd) {}
  Error Control(const std::function<void(int)>& fn) override {
    fn(fd_);
    return {};
  }
  // The callback runs exactly once and its bool is dropped, so there is no waiting for readiness.
  Error Read(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }
  Error Write(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }

 private:
  int fd_;
};

sockaddr_in Dest(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
  return sa;
}

class TwoLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves both names empty, which TearDown takes to mean there is nothing to
    // delete.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // The process id keeps namespaces of concurrent runs apart.
    std::string id = std::to_string(getpid());
    // Both names are set before the set-up runs, so TearDown also removes what a failed set-up
    // left behind.
    a_ = "vkctl" + id + "a";
    b_ = "vkctl" + id + "b";
    ASSERT_TRUE(netns::TwoUplinks(a_, b_)) << "namespace set-up failed";
  }
  void TearDown() override {
    if (!a_.empty()) netns::Sh("ip netns del " + a_);
    if (!b_.empty()) netns::Sh("ip netns del " + b_);
  }
  std::string a_, b_;
};

TEST_F(TwoLinks, BoundUdpLeavesThroughTheChosenLink) {
  ASSERT_TRUE(netns::InNetns(a_, [&] {
    DefaultInterfaceFinder finder;
    auto send = [&](bool bind) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      NetnsFdConn conn(fd);
      if (bind) {
        EXPECT_FALSE(BindToInterface0(&finder, conn, "udp4", "10.9.0.1:9", "va2", -1, false));
      }
      sockaddr_in to = Dest(9);
      for (int i = 0; i < 20; i++) {
        EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      }
      close(fd);
    };
    // Only differences of these counters are compared, so earlier traffic on the links does not
    // matter.
    uint64_t v1 = netns::TxPackets("va1"), v2 = netns::TxPackets("va2");
    send(false);  // the routing table's choice: the first link
    EXPECT_GE(netns::TxPackets("va1") - v1, 20u);
    // The small allowance tolerates a few unrelated packets; the 20 datagrams would far exceed it.
    EXPECT_LT(netns::TxPackets("va2") - v2, 3u);
    // Read again so that the packets of the unbound run do not count towards the bound one.
    v1 = netns::TxPackets("va1"), v2 = netns::TxPackets("va2");
    send(true);
    EXPECT_GE(netns::TxPackets("va2") - v2, 20u);
    EXPECT_LT(netns::TxPackets("va1") - v1, 3u);
  }));
}

TEST_F(TwoLinks, BoundTcpConnectsThroughTheChosenLink) {
  int listener = -1;
  ASSERT_TRUE(netns::InNetns(b_, [&] {
    // A socket stays in the namespace it was created in, so this one keeps listening inside b_
    // after the callback returns.
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = Dest(7000);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Nobody calls accept: the kernel completes handshakes into the backlog, which is enough for
    // connect and write to succeed.
    ASSERT_EQ(listen(listener, 4), 0);
  }));
  ASSERT_TRUE(netns::InNetns(a_, [&] {
    DefaultInterfaceFinder finder;
    // Must run inside a_, because the enumeration sees the calling thread's namespace.
    ASSERT_FALSE(finder.Update());
    auto va2 = finder.ByName("va2");
    ASSERT_TRUE(va2.Ok());
    EXPECT_EQ(va2->Addresses.size(), 1u);
    uint64_t v1 = netns::TxPackets("va1"), v2 = netns::TxPackets("va2");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    NetnsFdConn conn(fd);
    Func hook = BindToInterface(nullptr, "", va2->Index);
    // Applied before connect, so that the SYN already leaves through the second link.
    EXPECT_FALSE(hook("tcp4", "10.9.0.1:7000", conn));
    sockaddr_in to = Dest(7000);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
    EXPECT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    EXPECT_GE(netns::TxPackets("va2") - v2, 3u);  // SYN, ACK, data
    EXPECT_LT(netns::TxPackets("va1") - v1, 2u);
  }));
  if (listener >= 0) close(listener);
}

}  // namespace
}  // namespace velkor::common::control
