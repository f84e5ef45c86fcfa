#include "common/qos/qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"

namespace velkor::common::qos {
namespace {

int Opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(fd, level, name, &v, &len);
  return v;
}

int FdOf(const std::shared_ptr<socket::UDPConn>& c) {
  int fd = -1;
  auto raw = c->SyscallConn();
  EXPECT_TRUE(raw.Ok());
  EXPECT_FALSE(raw.Value()->Control([&](int s) { fd = s; }));
  return fd;
}

// A layer over a socket that exposes it only through Upstream.
class Layer : public network::Conn, public WithUpstream {
 public:
  explicit Layer(std::shared_ptr<network::Conn> c) : c_(std::move(c)) {}
  io::IoResult Read(io::Bytes p) override { return c_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  metadata::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  metadata::Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(network::MonoTime t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return c_->SetWriteDeadline(t); }
  Object* Upstream() const override { return c_.get(); }

 private:
  std::shared_ptr<network::Conn> c_;
};

class Qos : public ::testing::Test {
 protected:
  void TearDown() override {
    FailSetForTesting(Error());
    FailLoadForTesting(Error());
  }
};

TEST_F(Qos, MarkSetsExpeditedForwardingAndReleaseRestoresOldMarks) {
  struct Case {
    bool v6;
    int level, name;
  };
  for (auto c : {Case{false, IPPROTO_IP, IP_TOS}, Case{true, IPPROTO_IPV6, IPV6_TCLASS}}) {
    SCOPED_TRACE(c.v6 ? "ipv6" : "ipv4");
    auto conn = socket::DialUDP(c.v6 ? socket::Address::Loopback6(9) : socket::Address::Loopback4(9));
    ASSERT_TRUE(conn.Ok()) << conn.Err().String();
    int fd = FdOf(conn.Value());
    int old = 0x20;
    ASSERT_EQ(setsockopt(fd, c.level, c.name, &old, sizeof(old)), 0);

    auto layered = std::make_shared<Layer>(conn.Value());
    Marked m = MarkSocketDSCP(layered.get(), kDSCPExpedited);
    ASSERT_FALSE(m.err) << m.err.String();
    ASSERT_TRUE(m.release);
    EXPECT_EQ(Opt(fd, c.level, c.name), 0xb8);

    QosConn q(layered, m.release);
    EXPECT_EQ(Subsystem().Value()->Flows(), 1u);
    // The first close releases; the second only closes again.
    (void)q.Close();
    EXPECT_EQ(Subsystem().Value()->Flows(), 0u);
    (void)q.Close();
    EXPECT_EQ(Subsystem().Value()->Flows(), 0u);
  }
}

TEST_F(Qos, ReleaseRestoresBeforeClose) {
  auto conn = socket::DialUDP(socket::Address::Loopback4(9));
  ASSERT_TRUE(conn.Ok());
  int fd = FdOf(conn.Value());
  int old = 0x28;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &old, sizeof(old)), 0);
  Marked m = MarkSocketDSCP(conn.Value().get(), kDSCPExpedited);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(Opt(fd, IPPROTO_IP, IP_TOS), 0xb8);
  m.release();
  EXPECT_EQ(Opt(fd, IPPROTO_IP, IP_TOS), 0x28);
}

TEST_F(Qos, Failures) {
  // No socket anywhere down the chain.
  Layer mem(nullptr);
  Marked none = MarkSocketDSCP(&mem, kDSCPExpedited);
  EXPECT_EQ(none.err.String(), "no socket under the leg");
  EXPECT_FALSE(none.release);

  // A set failure keeps the socket in its flow and hands back the release.
  auto conn = socket::DialUDP(socket::Address::Loopback4(9));
  ASSERT_TRUE(conn.Ok());
  FailSetForTesting(exceptions::New("access denied"));
  Marked half = MarkSocketDSCP(conn.Value().get(), kDSCPExpedited);
  EXPECT_EQ(half.err.String(), "QOSSetFlow DSCP: access denied");
  ASSERT_TRUE(half.release);
  EXPECT_EQ(Opt(FdOf(conn.Value()), IPPROTO_IP, IP_TOS), 0);
  half.release();
  FailSetForTesting(Error());

  // A load failure is lasting: every later mark fails at once, without a
  // second load.
  FailLoadForTesting(exceptions::New("the QoS service is not available"));
  uint64_t loads = LoadsForTesting();
  for (int i = 0; i < 3; i++) {
    Marked m = MarkSocketDSCP(conn.Value().get(), kDSCPExpedited);
    EXPECT_EQ(m.err.String(), "the QoS service is not available");
    EXPECT_FALSE(m.release);
  }
  EXPECT_EQ(LoadsForTesting(), loads + 1);
  EXPECT_EQ(Opt(FdOf(conn.Value()), IPPROTO_IP, IP_TOS), 0);
}

TEST_F(Qos, HandleRefusesWrongArguments) {
  auto h = Subsystem();
  ASSERT_TRUE(h.Ok());
  EXPECT_FALSE(h.Value()->AddSocketToFlow(-1, kTrafficTypeVoice, kNonAdaptiveFlow).Ok());
  EXPECT_FALSE(h.Value()->AddSocketToFlow(0, 9, 0).Ok());
  uint32_t big = 64;
  EXPECT_TRUE(h.Value()->SetFlow(12345, kSetOutgoingDSCPValue, 4, &big, 0));
  uint32_t ef = kDSCPExpedited;
  EXPECT_TRUE(h.Value()->SetFlow(12345, kSetOutgoingDSCPValue, 4, &ef, 0));  // unknown flow
  EXPECT_TRUE(h.Value()->RemoveSocketFromFlow(0, 12345, 0));
}

}  // namespace
}  // namespace velkor::common::qos
