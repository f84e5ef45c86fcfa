/*
 * Drives the fake-IP transport through its public calls and pins the exact order in which
 * addresses are handed out. Make builds and starts a transport, and Ask sends one question and
 * returns the first address of the answer. The cases cover wrapping, refused questions and
 * parallel callers.
 */
#include "dns/transport/fakeip/fakeip.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dns/dns_testing.h"
#include "dns/message_util.h"

namespace velkor::dns::transport::fakeip {
namespace {

using namespace dns::testing;

// A null range is left out of the options, which is how a test gets a transport with one family.
std::shared_ptr<Transport> Make(const char* v4, const char* v6) {
  option::FakeIPDNSServerOptions o;
  if (v4) o.Inet4Range = json::badoption::Prefix{common::netip::ParsePrefix(v4).Value()};
  if (v6) o.Inet6Range = json::badoption::Prefix{common::netip::ParsePrefix(v6).Value()};
  auto t = std::dynamic_pointer_cast<Transport>(NewTransport(runtime::Background(), nullptr, "fakeip", o).Value());
  EXPECT_FALSE(t->Start(adapter::StartStateStart));
  return t;
}

// Type A is asked unless told otherwise. A failed or empty answer yields the invalid address, so
// the caller's comparison fails too.
Addr Ask(Transport& t, std::string_view name, uint16_t type = message::TypeA) {
  auto r = t.Exchange(runtime::Background(), Query(name, type));
  EXPECT_TRUE(r.Ok()) << r.Err().Text();
  if (!r.Ok() || r->Answer.empty()) return {};
  EXPECT_EQ(r->Answer[0].Hdr.Ttl, 600u);
  EXPECT_EQ(r->Answer[0].Hdr.Name, r->Question[0].Name);
  return MessageToAddresses(*r).at(0);
}

TEST(FakeIP, AllocatesInOrderAndWraps) {
  auto t = Make("172.18.1.0/24", "fd4c:5a7a:9d3e:f::/64");
  EXPECT_EQ(Ask(*t, "game.example."), IP("172.18.1.3"));
  EXPECT_EQ(Ask(*t, "next.example"), IP("172.18.1.4"));
  EXPECT_EQ(Ask(*t, "game.example"), IP("172.18.1.3"));
  // Names are matched by exact letters, so another spelling counts as a new name and takes the
  // next address.
  EXPECT_EQ(Ask(*t, "Game.Example"), IP("172.18.1.5"));
  EXPECT_EQ(Ask(*t, "game.example", message::TypeAAAA), IP("fd4c:5a7a:9d3e:f::3"));
  EXPECT_EQ(t->Store()->Lookup(IP("172.18.1.3")), "game.example");
  EXPECT_FALSE(t->Store()->Lookup(IP("172.18.1.200")));
  EXPECT_TRUE(t->Store()->Contains(IP("172.18.1.0")));
  EXPECT_TRUE(t->Store()->Contains(IP("172.18.1.255")));
  EXPECT_FALSE(t->Store()->Contains(IP("172.18.2.0")));
  // The addresses .3 to .5 are taken by now, so names n6 to n255 use up the rest of the /24 and
  // leave the cursor at its end.
  for (int i = 6; i <= 255; i++) EXPECT_EQ(Ask(*t, "n" + std::to_string(i)), Addr::V4(172, 18, 1, uint8_t(i)));
  // The first round began at .3, so .2 is handed out here for the first time.
  EXPECT_EQ(Ask(*t, "wrap1"), IP("172.18.1.2"));
  EXPECT_EQ(Ask(*t, "wrap2"), IP("172.18.1.3"));
  // game.example lost 172.18.1.3 to wrap2 and gets a new address.
  EXPECT_EQ(Ask(*t, "game.example"), IP("172.18.1.4"));
  EXPECT_EQ(t->Store()->Lookup(IP("172.18.1.4")), "game.example");
  ASSERT_FALSE(t->Close());
  // Closing keeps the pairs, so the name still finds its address.
  EXPECT_EQ(Ask(*t, "game.example"), IP("172.18.1.4"));
}

TEST(FakeIP, Errors) {
  auto t = Make("172.18.1.0/24", nullptr);
  EXPECT_EQ(t->Exchange(runtime::Background(), Query("a.example", message::TypeMX)).Err().Text(),
            "only IP queries are supported by fakeip");
  EXPECT_EQ(t->Exchange(runtime::Background(), Query("a.example", message::TypeAAAA)).Err().Text(),
            "missing IPv6 fakeip address range");
  auto tiny = Make("10.0.0.0/31", nullptr);
  EXPECT_FALSE(tiny->Exchange(runtime::Background(), Query("a.example", message::TypeA)).Ok());
}

TEST(FakeIP, ConcurrentCreatesGetDistinctAddresses) {
  auto t = Make("10.0.0.0/16", nullptr);
  std::vector<std::thread> threads;
  std::vector<std::vector<Addr>> got(4);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      // The number n * 4 + i differs for every thread and round, giving 800 names from n0 to n799.
      // Each thread appends to its own vector, so the results need no lock.
      for (int n = 0; n < 200; n++) got[i].push_back(t->Store()->Create("n" + std::to_string(n * 4 + i), false).Value());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Addr> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // The /16 has far more than 800 addresses, so no wrap can cause a repeat here.
  EXPECT_EQ(all.size(), 800u);
}

}  // namespace
}  // namespace velkor::dns::transport::fakeip
