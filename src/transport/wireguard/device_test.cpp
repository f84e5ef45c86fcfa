// Two devices joined by an in-memory bind and in-memory TUN devices, on a
// fake clock: packets both ways (IPv4 and IPv6), the source check, the
// text configuration, keepalives, re-keying after the protocol's timers,
// retransmission and giving up. Waits for the devices' tasks are bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "runtime/clock.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/test_peers.h"

namespace velkor::transport::wireguard {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;
using namespace fakes;

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    bindA_ = std::make_shared<MemBind>(RemoteEndpoint{*netip::ParseAddr("192.0.2.1"), 51820});
    bindB_ = std::make_shared<MemBind>(RemoteEndpoint{*netip::ParseAddr("192.0.2.2"), 51821});
    bindA_->other = bindB_.get();
    bindB_->other = bindA_.get();
    tunA_ = std::make_shared<MemTun>();
    tunB_ = std::make_shared<MemTun>();
    keyA_ = NewPrivateKey();
    keyB_ = NewPrivateKey();
    WireGuardDeviceOptions o;
    o.clock = &clock_;
    a_ = WireGuardDevice::New(tunA_, bindA_, o);
    b_ = WireGuardDevice::New(tunB_, bindB_, o);
  }
  void TearDown() override {
    a_->Close();
    b_->Close();
  }
  void Configure(const std::string& extraA = "", const std::string& extraB = "") {
    ASSERT_FALSE(a_->IpcSet("private_key=" + HexKey(keyA_) + "\nlisten_port=51820\npublic_key=" +
                            HexKey(PublicKey(keyB_)) + "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n" +
                            "allowed_ip=fd00::2/128\n" + extraA));
    ASSERT_FALSE(b_->IpcSet("private_key=" + HexKey(keyB_) + "\nlisten_port=51821\npublic_key=" +
                            HexKey(PublicKey(keyA_)) + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n" +
                            extraB));
    ASSERT_FALSE(b_->Up());
    ASSERT_FALSE(a_->Up());
  }
  // Sends from a's TUN side and expects the packet on b's, unchanged.
  void Deliver(MemTun& from, MemTun& to, const std::vector<uint8_t>& pkt) {
    ASSERT_TRUE(from.toDevice.Send(pkt));
    std::vector<uint8_t> got;
    ASSERT_TRUE(Eventually([&] {
      auto p = to.fromDevice.TryRecv();
      if (p) got = *p;
      return p.has_value();
    }));
    EXPECT_EQ(got, pkt);
  }

  runtime::FakeClock clock_;
  std::shared_ptr<MemBind> bindA_, bindB_;
  std::shared_ptr<MemTun> tunA_, tunB_;
  Key keyA_, keyB_;
  std::shared_ptr<WireGuardDevice> a_, b_;
};

TEST_F(Devices, PacketsBothWaysBothFamilies) {
  Configure();
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));  // staged until the handshake completes
  Deliver(*tunB_, *tunA_, Packet("10.0.0.2", "10.0.0.1", 1300));
  Deliver(*tunA_, *tunB_, Packet("fd00::1", "fd00::2", 0));
  Deliver(*tunB_, *tunA_, Packet("fd00::2", "fd00::1"));
  EXPECT_EQ(a_->counters.handshakesCompleted + b_->counters.handshakesCompleted, 2u);
  auto got = b_->IpcGet();
  ASSERT_TRUE(got.Ok());
  EXPECT_NE(got.Value().find("endpoint=192.0.2.1:51820\n"), std::string::npos) << got.Value();  // learnt
  EXPECT_EQ(got.Value().find("last_handshake_time_sec=0\n"), std::string::npos);
}

TEST_F(Devices, DropsPacketsFromOutsideThePeersAllowedIPs) {
  Configure();
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  // a sends with a source b does not allow for a: dropped after decryption.
  ASSERT_TRUE(tunA_->toDevice.Send(Packet("10.0.0.99", "10.0.0.2")));
  EXPECT_TRUE(Eventually([&] { return b_->counters.droppedSource.load() == 1; }));
  // A destination no peer holds is dropped before any encryption.
  ASSERT_TRUE(tunA_->toDevice.Send(Packet("10.0.0.1", "10.7.7.7")));
  // A packet shorter than its IP header is dropped before any field is read.
  ASSERT_TRUE(tunA_->toDevice.Send(std::vector<uint8_t>{0x45, 0, 0}));
  EXPECT_TRUE(Eventually([&] { return a_->counters.droppedNoPeer.load() == 1 && a_->counters.droppedShort.load() == 1; }));
  EXPECT_FALSE(tunB_->fromDevice.TryRecv().has_value());
}

TEST_F(Devices, KeepaliveAfterReceivingWithoutReply) {
  Configure();
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  ASSERT_TRUE(Eventually([&] { return a_->counters.handshakesCompleted.load() == 1; }));
  uint64_t before = 0;
  auto rx = [&] {
    auto g = a_->IpcGet();
    auto pos = g.Value().find("rx_bytes=");
    return std::stoull(g.Value().substr(pos + 9));
  };
  ASSERT_TRUE(Eventually([&] { return (before = rx()) > 0; }));
  // b got data and sends nothing back: after 10 s it sends a keepalive (32 bytes).
  clock_.Advance(11s);
  EXPECT_TRUE(Eventually([&] { return rx() == before + 32; })) << rx() - before;
}

TEST_F(Devices, PersistentKeepaliveFromConfiguration) {
  Configure("persistent_keepalive_interval=25\n");
  // Set while up: a keepalive goes at once, which needs (and so starts) a handshake.
  EXPECT_TRUE(Eventually([&] { return b_->counters.handshakesCompleted.load() == 1; }));
  auto g = a_->IpcGet();
  EXPECT_NE(g.Value().find("persistent_keepalive_interval=25\n"), std::string::npos);
}

TEST_F(Devices, RekeysAfterRekeyAfterTime) {
  Configure();
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  Deliver(*tunB_, *tunA_, Packet("10.0.0.2", "10.0.0.1"));
  ASSERT_EQ(a_->counters.handshakesCompleted.load(), 1u);
  // Sessions still carry traffic at 119 s without a new handshake. Time
  // moves in steps with traffic both ways, so that no idle timer fires.
  for (int i = 0; i < 119; i++) {
    clock_.Advance(1s);
    Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
    Deliver(*tunB_, *tunA_, Packet("10.0.0.2", "10.0.0.1"));
  }
  EXPECT_EQ(a_->counters.handshakesCompleted.load(), 1u);
  // After 120 s the initiator's next send starts a new handshake, and the
  // data keeps flowing over the new session in both directions.
  clock_.Advance(2s);
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(Eventually([&] { return a_->counters.handshakesCompleted.load() == 2; }));
  Deliver(*tunB_, *tunA_, Packet("10.0.0.2", "10.0.0.1"));
  Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  // Past 180 s the first session is rejected; the new one is younger.
  for (int i = 0; i < 61; i++) {
    clock_.Advance(1s);
    Deliver(*tunB_, *tunA_, Packet("10.0.0.2", "10.0.0.1"));
    Deliver(*tunA_, *tunB_, Packet("10.0.0.1", "10.0.0.2"));
  }
  EXPECT_EQ(a_->counters.handshakesCompleted.load(), 2u);
}

TEST_F(Devices, RetransmitsInitiationsThenGivesUp) {
  Configure();
  bindA_->blackhole = true;
  ASSERT_TRUE(tunA_->toDevice.Send(Packet("10.0.0.1", "10.0.0.2")));
  ASSERT_TRUE(Eventually([&] { return bindA_->initiationsSent.load() == 1; }));
  // One retry per REKEY_TIMEOUT (plus up to 333 ms of jitter).
  for (int i = 2; i <= 4; i++) {
    clock_.Advance(5400ms);
    ASSERT_TRUE(Eventually([&] { return bindA_->initiationsSent.load() == i; })) << i;
  }
  // 20 attempts in all (the first and 19 retries), then nothing more. Each
  // step waits for its send: the timer thread re-arms after the count moves.
  for (int i = 0; i < 30; i++) {
    clock_.Advance(5400ms);
    Eventually([&] { return bindA_->initiationsSent.load() >= std::min(5 + i, 20); });
  }
  EXPECT_EQ(bindA_->initiationsSent.load(), 20);
  // The link comes back: new traffic starts a fresh attempt that succeeds.
  bindA_->blackhole = false;
  // The timer thread may still be giving up (which drops staged packets)
  // when the first packet arrives, so the link is tried a bounded few times.
  bool delivered = false;
  for (int attempt = 0; attempt < 3 && !delivered; attempt++) {
    ASSERT_TRUE(tunA_->toDevice.Send(Packet("10.0.0.1", "10.0.0.2")));
    delivered = Eventually([&] { return tunB_->fromDevice.TryRecv().has_value(); });
    if (!delivered) clock_.Advance(5400ms);
  }
  EXPECT_TRUE(delivered);
  EXPECT_GT(bindA_->initiationsSent.load(), 20);
}

TEST_F(Devices, ConfigurationTextErrorsAndRemoval) {
  Configure();
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"listen_port=70000\n", "uapi: listen_port: invalid value"},
      {"private_key=zz\n", "uapi: private_key: invalid value"},
      {"bogus=1\n", "uapi: bogus: unknown device key"},
      {"no equals sign\n", "uapi: line without '='"},
      {"public_key=0101010101010101010101010101010101010101010101010101010101010101\nallowed_ip=10.0.0.0/33\n",
       "uapi: allowed_ip: invalid value"},
      {"public_key=0101010101010101010101010101010101010101010101010101010101010101\nprotocol_version=2\n",
       "uapi: protocol_version: unsupported protocol version"},
  };
  for (auto& c : cases) {
    Error err = a_->IpcSet(c.text);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.text;
  }
  // The secret never appears in an error.
  Error err = a_->IpcSet("private_key=" + HexKey(keyA_).substr(0, 63) + "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(HexKey(keyA_).substr(0, 20)), std::string::npos);

  std::string pub = HexKey(PublicKey(keyB_));
  ASSERT_FALSE(a_->IpcSet("public_key=" + pub + "\nreplace_allowed_ips=true\nallowed_ip=10.5.0.0/16\n"));
  auto g = a_->IpcGet().Value();
  EXPECT_NE(g.find("allowed_ip=10.5.0.0/16\n"), std::string::npos) << g;
  EXPECT_EQ(g.find("allowed_ip=10.0.0.2/32\n"), std::string::npos) << g;
  // update_only leaves unknown peers alone; remove deletes a known one.
  ASSERT_FALSE(a_->IpcSet("public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
                          "update_only=true\nallowed_ip=10.6.0.0/16\n"));
  EXPECT_EQ(a_->IpcGet().Value().find("0202020202"), std::string::npos);
  ASSERT_FALSE(a_->IpcSet("public_key=" + pub + "\nremove=true\n"));
  EXPECT_EQ(a_->IpcGet().Value().find("public_key=" + pub), std::string::npos);
}

}  // namespace
}  // namespace velkor::transport::wireguard
