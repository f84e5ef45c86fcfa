// Two pipe sessions over real UDP between two namespaces, through the
// impairment bridge (delay) with nftables random loss in both directions:
// a seeded message stream must arrive byte-exact and in order.
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/bufio/extended.h"
#include "common/socket/socket.h"
#include "impair/path.h"
#include "transport/vrn/game.h"
#include "transport/vrn/session.h"

namespace velkor::transport::vrn {
namespace {

using common::socket::Address;
using tools::impair::Path;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<common::socket::UDPConn> Listen(const char* ip) {
  auto addr = Address::Parse(ip, 0);
  auto conn = common::socket::ListenUDP(*addr);
  EXPECT_TRUE(conn.Ok()) << conn.Err().String();
  return conn.Ok() ? *conn : nullptr;
}

std::vector<Bytes> Messages(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out(count);
  for (auto& m : out) {
    m.resize(1 + rng() % 1200);
    for (auto& c : m) c = uint8_t(rng());
  }
  return out;
}

TEST(PipeNetns, SeededStreamOverLossyDelayedPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto path = Path::Create("vkpt", 20);
  ASSERT_TRUE(path.Ok()) << path.Err().String();
  for (int loss : {1, 5, 10}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    ASSERT_TRUE((*path)->SetLoss(loss).IsNil());
    std::shared_ptr<common::socket::UDPConn> ua, ub;
    (*path)->RunInA([&] { ua = Listen(Path::kAddrA); });
    (*path)->RunInB([&] { ub = Listen(Path::kAddrB); });
    ASSERT_TRUE(ua && ub);
    const uint32_t conv = 0x5000 + loss;
    auto a = NewUDPSession(conv, std::make_shared<common::bufio::ExtendedUDPConn>(ua), true, ub->LocalAddr());
    auto b = NewUDPSession(conv, std::make_shared<common::bufio::ExtendedUDPConn>(ub), true, ua->LocalAddr());
    for (auto* s : {a.get(), b.get()}) {
      Apply(PipeTuning{}, *s);
      s->SetDeadLink(0);
    }
    auto want = Messages(loss, 600);
    std::thread writer([&] {
      for (const Bytes& m : want) {
        auto w = a->Write(m);
        if (!w.Ok()) return;
      }
    });
    (void)b->SetReadDeadline(runtime::SystemClock().Now() + runtime::seconds(120));
    Bytes buf(2048);
    size_t matched = 0;
    for (const Bytes& m : want) {
      auto r = b->Read(buf);
      if (!r.Ok()) {
        ADD_FAILURE() << r.err.String() << " after " << matched << " messages";
        break;
      }
      if (Bytes(buf.begin(), buf.begin() + r.n) != m) {
        ADD_FAILURE() << "message " << matched << " differs";
        break;
      }
      matched++;
    }
    EXPECT_EQ(matched, want.size());
    auto [sent, resent, timedout] = a->GetSendCounts();
    // The loss was real: at 1 % a run whose few hundred datagrams all got
    // through is likely enough (a few in a hundred) to prove nothing.
    if (loss >= 5) EXPECT_GT(resent, 0u);
    (void)a->Close();
    (void)b->Close();
    writer.join();
  }
}

}  // namespace
}  // namespace velkor::transport::vrn
