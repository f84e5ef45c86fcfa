// Sessions with forward error correction, packet ciphers and out-of-band
// frames, over the in-memory packet pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "transport/vrn/cipher/crypt.h"
#include "transport/vrn/fec/frame.h"
#include "transport/vrn/mem_conn_test.h"
#include "transport/vrn/session.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {
namespace {

using testing::Addr;
using testing::Eventually;
using testing::In;
using testing::MemConn;
using Bytes = std::vector<uint8_t>;

const Socksaddr kA = Addr("10.0.0.1", 1000), kB = Addr("10.0.0.2", 2000);

std::vector<Bytes> Messages(uint32_t seed, int count, size_t max) {
  std::mt19937 r(seed);
  std::vector<Bytes> out(count);
  for (auto& m : out) {
    m.resize(1 + r() % max);
    for (auto& c : m) c = uint8_t(r());
  }
  return out;
}

// Writes want on from and reads them back, in order and byte-exact, on to.
void Carry(UDPSession& from, UDPSession& to, const std::vector<Bytes>& want) {
  std::thread writer([&] {
    for (auto& m : want) ASSERT_TRUE(from.Write(m).Ok());
  });
  (void)to.SetReadDeadline(In(20000));
  Bytes buf(4096);
  for (size_t i = 0; i < want.size(); i++) {
    auto r = to.Read(buf);
    ASSERT_TRUE(r.Ok()) << "message " << i << ": " << r.err.String();
    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + r.n), want[i]) << "message " << i;
  }
  writer.join();
}

struct Pair {
  Pair(int d, int p, std::shared_ptr<cipher::BlockCrypt> ca_block = nullptr,
       std::shared_ptr<cipher::BlockCrypt> cb_block = nullptr, int bd = -1, int bp = -1) {
    auto [x, y] = MemConn::Pair(kA, kB);
    ca = x;
    cb = y;
    a = NewUDPSession(9, d, p, ca, true, kB, ca_block);
    b = NewUDPSession(9, bd < 0 ? d : bd, bp < 0 ? p : bp, cb, true, kA, cb_block);
    for (auto* s : {a.get(), b.get()}) {
      s->SetNoDelay(0, 10, 0, 1);  // no fast resend; RTO at least 100 ms
      s->SetWindowSize(1024, 1024);
      s->SetACKNoDelay(true);
    }
  }
  ~Pair() {
    (void)a->Close();
    (void)b->Close();
  }
  std::shared_ptr<MemConn> ca, cb;
  std::shared_ptr<UDPSession> a, b;
};

struct LossCase {
  int d, p;
  bool receiver_fec;  // false: the receiver finds D and P by auto-tuning
  uint32_t seed;
};

// Seeded losses of at most P frames per group, a to b only, in every group
// but the warm-up ones (the auto-tuning receiver's) and the last three. The
// lost data frames are a group's last ones, so no later segment overtakes a
// lost one and no skipping acknowledgement can trigger a resend: any resend
// would be the ARQ recovering what FEC failed to.
TEST(PipeFec, RecoversSeededLossesWithoutRetransmission) {
  for (LossCase c : {LossCase{3, 2, true, 1}, LossCase{4, 1, true, 2}, LossCase{10, 3, true, 3},
                     LossCase{4, 1, false, 4}}) {
    SCOPED_TRACE(std::to_string(c.d) + "+" + std::to_string(c.p) + (c.receiver_fec ? "" : " auto-tuned"));
    const int shards = c.d + c.p;
    const int count = 40 * c.d;
    const int first_group = c.receiver_fec ? 1 : 4;
    auto lost = std::make_shared<std::set<uint32_t>>();
    int planned_data = 0;
    std::mt19937 rng(c.seed);
    for (int g = first_group; g < count / c.d - 3; g++) {
      const int k = static_cast<int>(rng() % (c.p + 1));
      for (int i = 0; i < k; i++) lost->insert(g * shards + c.d - 1 - i);
      planned_data += k;
      std::vector<int> parity(c.p);
      for (int i = 0; i < c.p; i++) parity[i] = c.d + i;
      std::shuffle(parity.begin(), parity.end(), rng);
      const int extra = static_cast<int>(rng() % (c.p - k + 1));
      for (int i = 0; i < extra; i++) lost->insert(g * shards + parity[i]);
    }
    ASSERT_GT(planned_data, 10);
    Pair pair(c.d, c.p, nullptr, nullptr, c.receiver_fec ? c.d : 0, c.receiver_fec ? c.p : 0);
    // One message first, so that a knows b's window (32 segments until b
    // speaks) and sends one datagram per write.
    Carry(*pair.a, *pair.b, {Bytes{1}});
    ASSERT_TRUE(Eventually([&] { return pair.a->WithVrn([](Vrn& v) { return v.snd_una == 1 && v.rmt_wnd > 1000; }); }));
    // A loaded machine must not pass for a lost datagram: time-outs of 1 s
    // at least, far beyond a rebuild.
    pair.a->WithVrn([](Vrn& v) {
      v.rx_minrto = 1000;
      v.rx_rto = std::max(v.rx_rto, 1000u);
      return 0;
    });
    auto lost_data = std::make_shared<std::atomic<uint64_t>>(0);
    pair.ca->SetDrop([lost, lost_data](const Bytes& dg) {
      if (dg.size() < 8) return false;
      const uint16_t type = fec::LoadU16(dg.data() + 4);
      if (type != fec::kTypeData && type != fec::kTypeParity) return false;
      if (lost->count(fec::LoadU32(dg.data())) == 0) return false;
      if (type == fec::kTypeData) lost_data->fetch_add(1);
      return true;
    });
    Snmp& snmp = DefaultSnmp();
    const uint64_t recovered = snmp.FECRecovered.load();
    auto want = Messages(c.seed, count, 1200);
    Carry(*pair.a, *pair.b, want);
    auto [sent, resent, timed_out] = pair.a->GetSendCounts();
    EXPECT_EQ(sent, static_cast<uint64_t>(count) + 1);
    EXPECT_EQ(resent, 0u);
    EXPECT_EQ(timed_out, 0u);
    EXPECT_EQ(lost_data->load(), static_cast<uint64_t>(planned_data));
    EXPECT_EQ(snmp.FECRecovered.load() - recovered, lost_data->load());
  }
}

// The same losses without FEC are resent by the ARQ: what the test above
// rules out does happen when FEC is off.
TEST(PipeFec, WithoutFecTheSameLossesAreResent) {
  Pair pair(0, 0);
  auto n = std::make_shared<std::atomic<int>>(0);  // the send task may call the hook after the body
  pair.ca->SetDrop([n](const Bytes&) { return n->fetch_add(1) % 3 == 2; });
  Carry(*pair.a, *pair.b, Messages(5, 60, 1200));
  EXPECT_GT(std::get<1>(pair.a->GetSendCounts()), 0u);
}

struct CipherCase {
  const char* name;
  std::function<std::shared_ptr<cipher::BlockCrypt>()> make;
  size_t header, trailer;
};

std::vector<CipherCase> Ciphers() {
  return {
      {"none", [] { return nullptr; }, 0, 0},
      {"aes-128-gcm",
       [] { return std::shared_ptr<cipher::BlockCrypt>(*cipher::AEADCrypt::NewAES128GCM(Bytes(16, 3))); }, 12, 16},
      {"chacha20-poly1305",
       [] { return std::shared_ptr<cipher::BlockCrypt>(*cipher::AEADCrypt::NewChaCha20Poly1305(Bytes(32, 4))); }, 12,
       16},
      {"aes-cfb", [] { return std::shared_ptr<cipher::BlockCrypt>(*cipher::NewAESBlockCrypt(Bytes(16, 5))); }, 20, 0},
  };
}

// Every framing with FEC off and on: the MTU leaves room for the headers,
// messages cross both ways, the plain bytes never show on the wire, and
// altered datagrams are refused and counted while short ones are dropped
// uncounted.
TEST(PipeCipher, FramingsCarryAndRefuseAlteredDatagrams) {
  Snmp& snmp = DefaultSnmp();
  for (const CipherCase& c : Ciphers()) {
    for (int fec_on : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (fec_on ? " fec" : ""));
      Pair pair(fec_on ? 3 : 0, fec_on ? 2 : 0, c.make(), c.make());
      const size_t header = c.header + (fec_on ? 8 : 0);
      EXPECT_EQ(pair.a->HeaderSize(), static_cast<int>(header));
      EXPECT_EQ(pair.a->WithVrn([](Vrn& v) { return v.mtu; }), 1400 - header - c.trailer);
      ASSERT_TRUE(pair.a->SetMtu(1500));
      const size_t mss = pair.a->WithVrn([](Vrn& v) { return v.mss; });
      auto want = Messages(7, 30, 1000);
      want.push_back(Bytes(mss, 0x5A));  // a full segment: the datagram fills 1,500 bytes
      const std::string marker = "plain-text-marker";
      want.push_back(Bytes(marker.begin(), marker.end()));
      Carry(*pair.a, *pair.b, want);
      Carry(*pair.b, *pair.a, Messages(8, 10, 1000));
      auto written = pair.ca->Written();
      bool seen_plain = false;
      size_t largest = 0;
      for (auto& w : written) {
        largest = std::max(largest, w.size());
        seen_plain |= std::search(w.begin(), w.end(), marker.begin(), marker.end()) != w.end();
      }
      EXPECT_EQ(largest, 1500u);
      EXPECT_EQ(seen_plain, c.header == 0);
      if (c.header == 0) continue;

      const uint64_t csum = snmp.InCsumErrors.load(), vrn_errs = snmp.VrnInErrors.load();
      pair.cb->Inject(Bytes(c.trailer ? c.header + c.trailer - 1 : 19, 1), kA);  // too short: dropped uncounted
      Bytes altered = written.front();
      altered[altered.size() / 2] ^= 0x40;
      pair.cb->Inject(altered, kA);
      EXPECT_TRUE(Eventually([&] { return snmp.InCsumErrors.load() == csum + 1; }));
      EXPECT_EQ(snmp.VrnInErrors.load(), vrn_errs);
      // The session goes on after both.
      Carry(*pair.a, *pair.b, Messages(9, 3, 100));
    }
  }
}

TEST(PipeOOB, SentAndReceivedUnderEveryFraming) {
  for (const CipherCase& c : Ciphers()) {
    SCOPED_TRACE(c.name);
    Pair pair(3, 2, c.make(), c.make());
    std::mutex mu;
    std::vector<Bytes> got;
    ASSERT_TRUE(pair.b->SetOOBHandler([&](common::io::ConstBytes p) {
                  std::lock_guard lock(mu);
                  got.emplace_back(p.begin(), p.end());
                }).IsNil());
    const int max = pair.a->GetOOBMaxSize();
    EXPECT_EQ(max, static_cast<int>(pair.a->WithVrn([](Vrn& v) { return v.mtu; })) - 4);
    Bytes big(static_cast<size_t>(max), 0xC3);
    EXPECT_TRUE(pair.a->SendOOB(Bytes{1, 2, 3}).IsNil());
    EXPECT_TRUE(pair.a->SendOOB(big).IsNil());
    Bytes too_big(big.size() + 1);
    Error err = pair.a->SendOOB(too_big);
    EXPECT_TRUE(err.SameAs(ErrOOBTooLarge()));
    EXPECT_EQ(err.Text(), "OOB payload too large");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return got.size() == 2;
    }));
    EXPECT_EQ(got[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(got[1], big);
    // Out-of-band frames take no FEC ids and never reach the ARQ.
    EXPECT_EQ(pair.b->WithVrn([](Vrn& v) { return v.rcv_nxt; }), 0u);
    Carry(*pair.a, *pair.b, Messages(3, 10, 500));
  }
}

TEST(PipeOOB, NeedsFecAndAnOpenSession) {
  Pair plain(0, 0);
  EXPECT_TRUE(plain.a->SetOOBHandler([](common::io::ConstBytes) {}).SameAs(ErrOOBRequiresFEC()));
  Error err = plain.a->SendOOB(Bytes{1});
  EXPECT_TRUE(err.SameAs(ErrOOBRequiresFEC()));
  EXPECT_EQ(err.Text(), "OOB requires FEC to be enabled");
  EXPECT_EQ(plain.a->GetOOBMaxSize(), 0);

  // Without a handler, a frame only counts.
  Pair pair(3, 2);
  Snmp& snmp = DefaultSnmp();
  const uint64_t oob = snmp.OOBPackets.load(), vrn_errs = snmp.VrnInErrors.load();
  ASSERT_TRUE(pair.a->SendOOB(Bytes{7, 7}).IsNil());
  EXPECT_TRUE(Eventually([&] { return snmp.OOBPackets.load() == oob + 1; }));
  EXPECT_EQ(snmp.VrnInErrors.load(), vrn_errs);
  EXPECT_EQ(pair.b->WithVrn([](Vrn& v) { return v.PeekSize(); }), -1);
  // A null handler stores one that ignores payloads.
  EXPECT_TRUE(pair.b->SetOOBHandler(nullptr).IsNil());
  ASSERT_TRUE(pair.a->SendOOB(Bytes{8}).IsNil());
  EXPECT_TRUE(Eventually([&] { return snmp.OOBPackets.load() == oob + 2; }));

  (void)pair.a->Close();
  EXPECT_TRUE(pair.a->SendOOB(Bytes{1}).SameAs(common::exceptions::ErrClosedPipe()));
}

// The wire form of an out-of-band frame: FEC header with id 0xFFFFFFFF and
// type 0xF3, size 2 + 4 + payload, then the conversation id.
TEST(PipeOOB, WireForm) {
  Pair pair(3, 2);
  pair.ca->SetDrop([](const Bytes&) { return true; });
  ASSERT_TRUE(pair.a->SendOOB(Bytes{0xAB, 0xCD}).IsNil());
  ASSERT_TRUE(Eventually([&] { return !pair.ca->Written().empty(); }));
  EXPECT_EQ(pair.ca->Written().front(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xF3, 0, 8, 0, 9, 0, 0, 0, 0xAB, 0xCD}));
}

}  // namespace
}  // namespace velkor::transport::vrn
