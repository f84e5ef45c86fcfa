// Two veth links from a client namespace to a server namespace, both able to
// reach the server's 10.78.9.1 (the route over the first link preferred).
// The responder answers there after 5 ms; probes bound to the second link
// must leave through it and measure the delay. A firewall there refuses
// 10.78.9.2: probes to it must end with the refusal, not at their time-out.
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "echo/analysis/breakdown.h"
#include "common/exceptions/exceptions.h"
#include "echo/icmp/client.h"
#include "echo/tcp/client.h"
#include "echo/udp/client.h"
#include "responder.h"
#include "netns/netns.h"

namespace velkor::echo {
namespace {

namespace netns = tools::netns;

using namespace std::chrono_literals;
namespace netip = common::netip;

class EchoNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string id = std::to_string(getpid());
    client_ = "vkec" + id;
    server_ = "vkes" + id;
    const std::string c = "ip netns exec " + client_ + " ", s = "ip netns exec " + server_ + " ";
    const std::string cmds[] = {
        "ip netns add " + client_,
        "ip netns add " + server_,
        "ip link add ea1 netns " + client_ + " type veth peer name eb1 netns " + server_,
        "ip link add ea2 netns " + client_ + " type veth peer name eb2 netns " + server_,
        // No IPv6 chatter (solicitations) on the links whose packets are counted.
        c + "sysctl -w net.ipv6.conf.all.disable_ipv6=1",
        c + "sysctl -w net.ipv6.conf.ea1.disable_ipv6=1",
        c + "sysctl -w net.ipv6.conf.ea2.disable_ipv6=1",
        c + "ip addr add 10.78.1.1/24 dev ea1",
        c + "ip addr add 10.78.2.1/24 dev ea2",
        s + "ip addr add 10.78.1.2/24 dev eb1",
        s + "ip addr add 10.78.2.2/24 dev eb2",
        s + "ip addr add 10.78.9.1/32 dev lo",
        c + "ip link set ea1 up", c + "ip link set ea2 up", c + "ip link set lo up",
        s + "ip link set eb1 up", s + "ip link set eb2 up", s + "ip link set lo up",
        c + "ip route add 10.78.9.1 via 10.78.1.2 dev ea1 metric 10",
        c + "ip route add 10.78.9.1 via 10.78.2.2 dev ea2 metric 20",
        // The responder answers ICMP echo itself, after its delay.
        s + "sysctl -w net.ipv4.icmp_echo_ignore_all=1",
    };
    for (const auto& cmd : cmds) ASSERT_TRUE(netns::Sh(cmd)) << cmd;
    ASSERT_TRUE(netns::InNetns(server_, [&] {
      tools::echoresponder::Options o;
      o.listen = "0.0.0.0";
      o.port = 9998;
      o.delay_ms = 5;
      o.icmp = true;
      auto r = tools::echoresponder::Responder::Start(o);
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      responder_ = std::move(*r);
    }));
  }
  void TearDown() override {
    if (responder_) responder_->Stop();
    netns::Sh("ip netns del " + client_);
    netns::Sh("ip netns del " + server_);
  }

  std::string client_, server_;
  std::unique_ptr<tools::echoresponder::Responder> responder_;
};

TEST_F(EchoNetns, BoundProbesMeasureTheDelayThroughTheChosenLink) {
  ASSERT_NE(responder_, nullptr);
  ASSERT_TRUE(netns::InNetns(client_, [&] {
    auto finder = common::control::NewDefaultInterfaceFinder();
    ASSERT_FALSE(finder->Update());
    std::vector<std::unique_ptr<probe::Pinger>> clients;
    clients.push_back(icmp::NewClientWithInterface(1s, finder, "ea2", -1));
    clients.push_back(udp::NewClientWithInterface(1s, finder, "ea2", -1));
    clients.push_back(tcp::NewClientWithInterface(2s, finder, "ea2", -1));
    const char* names[] = {"icmp", "udp", "tcp"};
    const netip::Addr relay = netip::Addr::V4(10, 78, 9, 1);
    std::array<uint8_t, 16> hop;
    std::vector<vrn::ChainInfo> chain = {vrn::ChainEntryFor(netip::Addr::V4(10, 78, 9, 7), hop)};
    const std::string data = "VRN-PING-TEST";
    for (size_t i = 0; i < clients.size(); i++) {
      const uint64_t tx1 = netns::TxPackets("ea1"), tx2 = netns::TxPackets("ea2");
      const uint32_t id = vrn::GenerateUniquePacketID();
      for (uint32_t seq = 1; seq <= 3; seq++) {
        auto r = clients[i]->Ping(relay, chain, id, seq, common::io::AsBytes(data), 9998);
        ASSERT_TRUE(r.Ok()) << names[i] << ": " << r.Err().Text();
        EXPECT_GE(r->rtt, 5ms) << names[i];
        auto b = analysis::ComputeHopBreakdown(
            r->bytes, std::chrono::duration_cast<std::chrono::milliseconds>(r->rtt).count(), {});
        ASSERT_TRUE(b.Ok()) << names[i];
        EXPECT_EQ(b->Header.UniquePacketID, id);
        EXPECT_EQ(b->Header.SeqNumber, seq);
        ASSERT_EQ(b->Hops.size(), 1u) << names[i];
        EXPECT_TRUE(analysis::AllHopsOK(b->Hops));
      }
      EXPECT_GE(netns::TxPackets("ea2") - tx2, 3u) << names[i];
      EXPECT_LT(netns::TxPackets("ea1") - tx1, 3u) << names[i];  // none of the probes, at most stray neighbour traffic
      EXPECT_FALSE(clients[i]->Close());
    }
    // Unbound, the preferred route over the first link is taken.
    udp::Client plain(1s);
    const uint64_t tx1 = netns::TxPackets("ea1");
    auto r = plain.Ping(relay, {}, 1, 1, {}, 0);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_GT(netns::TxPackets("ea1"), tx1);
  }));
}

// Time-outs far above a round trip: a probe that waits for one fails on its
// error's kind, not on a clock.
TEST_F(EchoNetns, RefusedProbesEndWithTheRefusal) {
  ASSERT_NE(responder_, nullptr);
  const std::string c = "ip netns exec " + client_ + " ", s = "ip netns exec " + server_ + " ";
  const std::string cmds[] = {
      s + "ip addr add 10.78.9.2/32 dev lo",
      // The kernel limits ICMP errors to one a second per peer by default.
      s + "sysctl -w net.ipv4.icmp_ratelimit=0",
      c + "ip route add 10.78.9.2 via 10.78.1.2 dev ea1",
      s + "nft add table inet vkec_fw",
      s + "nft add chain inet vkec_fw in '{ type filter hook input priority 0; }'",
      s + "nft add rule inet vkec_fw in ip daddr 10.78.9.2 meta l4proto tcp reject with tcp reset",
      s + "nft add rule inet vkec_fw in ip daddr 10.78.9.2 reject with icmp type admin-prohibited",
  };
  for (const auto& cmd : cmds) ASSERT_TRUE(netns::Sh(cmd)) << cmd;
  ASSERT_TRUE(netns::InNetns(client_, [&] {
    const netip::Addr open = netip::Addr::V4(10, 78, 9, 1), refused = netip::Addr::V4(10, 78, 9, 2);
    const std::string data = "VRN-PING-TEST";
    auto ping = [&](probe::Pinger& p, const netip::Addr& to, uint32_t id) {
      return p.Ping(to, {}, id, 1, common::io::AsBytes(data), 9998);
    };
    struct Case {
      const char* name;
      std::unique_ptr<probe::Pinger> client;
      int want;
    };
    Case cases[] = {{"icmp", icmp::NewClient(10s), EHOSTUNREACH},
                    {"udp", udp::NewClient(10s), EHOSTUNREACH},
                    {"tcp", tcp::NewClient(10s), ECONNREFUSED}};
    for (auto& k : cases) {
      auto r = ping(*k.client, refused, vrn::GenerateUniquePacketID());
      ASSERT_FALSE(r.Ok()) << k.name;
      EXPECT_FALSE(common::exceptions::IsTimeout(r.Err())) << k.name << ": " << r.Err().Text();
      EXPECT_TRUE(common::exceptions::Is(r.Err(), common::exceptions::Errno(k.want))) << k.name << ": " << r.Err().Text();
      // The same client still measures an open destination afterwards.
      auto ok = ping(*k.client, open, vrn::GenerateUniquePacketID());
      EXPECT_TRUE(ok.Ok()) << k.name << ": " << ok.Err().Text();
    }

    // A raw ICMP socket sees every ICMP error: another probe's refusal,
    // queued while this client is idle, is no answer to its next probe.
    icmp::Client other(10s), self(10s);
    ASSERT_TRUE(ping(self, open, 1).Ok());
    ASSERT_FALSE(ping(other, refused, 2).Ok());
    EXPECT_TRUE(ping(self, open, 3).Ok());

    // Reports are told apart by the destination (and port) they are about.
    auto conn = probe::OpenDatagram(AF_INET, SOCK_DGRAM, 0, "udp4", {}, true);
    ASSERT_TRUE(conn.Ok());
    ASSERT_FALSE(probe::ReportICMPErrors(**conn));
    auto to = probe::SocketAddress(refused, 9998);
    uint8_t buf[64];
    for (const auto& [dest, port, want] : {std::tuple{open, 0, 0}, std::tuple{refused, 9999, 0},
                                           std::tuple{refused, 9998, EHOSTUNREACH}, std::tuple{refused, 0, EHOSTUNREACH}}) {
      ASSERT_FALSE((*conn)->WriteToAddress(common::io::AsBytes(data), *to).err);
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      auto r = (*conn)->ReadFromAddress(common::io::Bytes(buf, sizeof buf), nullptr);
      ASSERT_TRUE(r.err);
      ASSERT_FALSE(common::exceptions::IsTimeout(r.err));
      auto q = probe::TakeQueuedErrors(**conn, dest, port);
      EXPECT_EQ(q.seen, 1) << dest.String() << ":" << port;
      EXPECT_EQ(q.refused, want) << dest.String() << ":" << port;
    }
  }));

  // Without the right to raw sockets ICMP probes go over a datagram ICMP
  // socket, which hears of the refusal as a queued error report.
  ASSERT_TRUE(netns::Sh(c + "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"));
  ASSERT_TRUE(netns::InNetns(client_, [&] {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
    d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    ASSERT_EQ(syscall(SYS_capset, &h, d), 0);  // this thread only
    ASSERT_LT(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), 0);
    icmp::Client dgram(10s);
    const std::string data = "VRN-PING-TEST";
    auto r = dgram.Ping(netip::Addr::V4(10, 78, 9, 2), {}, 5, 1, common::io::AsBytes(data), 0);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(common::exceptions::Is(r.Err(), common::exceptions::Errno(EHOSTUNREACH))) << r.Err().Text();
    auto ok = dgram.Ping(netip::Addr::V4(10, 78, 9, 1), {}, 6, 1, common::io::AsBytes(data), 0);
    EXPECT_TRUE(ok.Ok()) << ok.Err().Text();
  }));
}

}  // namespace
}  // namespace velkor::echo
