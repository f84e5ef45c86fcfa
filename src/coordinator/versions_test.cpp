// The held relay service version: the age test of a copy of the same
// service, switches, the log lines, racing offers; and the GeoIP override
// list handed to the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "coordinator/versions.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

// Name and version are fixed here, so two records from this helper can differ just in id, port,
// update time and retire time. A retire of 0 stands for no retirement: the cases below that leave
// it out expect no retire line.
Ref<data::ServerVersion> Version(uint32_t id, int32_t port, std::string updated_at, int64_t retire = 0) {
  auto v = std::make_shared<data::ServerVersion>();
  v->set_id(id);
  v->set_name("relay");
  v->set_version("1.4");
  v->set_port(port);
  v->set_updated_at(std::move(updated_at));
  v->set_retire_at(retire);
  return v;
}

// The times come in as epoch seconds and go out in UTC: 1714557600 prints as 10:00 and 1714600800,
// twelve hours later, as 22:00 of the same day.
TEST(ServerVersion, LabelAndDetail) {
  auto v = Version(7, 443, "2024-05-01T10:00:00Z", 1714600800);
  EXPECT_EQ(ServiceLabel(*v), "relay 1.4 (id 7, port 443)");
  auto d = std::make_shared<data::ServerVersion>(*v);
  d->set_revision("abc");
  d->set_deployed_at(1714557600);
  EXPECT_EQ(ServiceDetail(d.get()),
            "relay 1.4 (id 7, port 443) rev=abc deployed=2024-05-01T10:00:00Z retires=2024-05-01T22:00:00Z "
            "updated=2024-05-01T10:00:00Z");
  EXPECT_EQ(ServiceDetail(nullptr), "none");
  // With the version unset its word and its space drop out of the label, while an unset id and
  // port still print as 0.
  data::ServerVersion bare;
  bare.set_name("relay");
  EXPECT_EQ(ServiceLabel(bare), "relay (id 0, port 0)");
}

TEST(ServerVersion, OffersAgainstTheHeldOne) {
  const std::string switched = "switched (new connections use it, live ones stay on their port)";
  struct Case {
    const char* name;
    Ref<data::ServerVersion> offered;
    bool taken;
    std::string verdict;
    size_t info_lines;  // switch and retire lines
  };
  // Each offer meets a held copy of id 7, port 443, updated at 10:00:00. One second less is enough
  // to be refused, an empty time cannot be parsed and so skips the age test, and a copy from 2020
  // still wins on port 8443, because ages are compared within one service alone.
  const Case cases[] = {
      {"equal time refreshes", Version(7, 443, "2024-05-01T10:00:00Z"), true, "same service, refreshed", 0},
      {"a second older is ignored", Version(7, 443, "2024-05-01T09:59:59Z"), false,
       "same service but older (out of order), ignored", 0},
      {"empty time is taken", Version(7, 443, ""), true, "same service, refreshed", 0},
      {"another port switches though older", Version(7, 8443, "2020-01-01T00:00:00Z"), true, switched, 1},
      {"another id switches", Version(8, 443, "2024-05-01T10:00:00Z"), true, switched, 1},
      {"a refresh with a retire time", Version(7, 443, "2024-05-01T11:00:00Z", 1714600800), true,
       "same service, refreshed", 1},
      {"none offered", nullptr, false, "no service in the reply, kept current", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh slot per case keeps a taken offer from becoming what the next case is compared with.
    ServerVersionSlot slot;
    auto first = slot.Offer(Version(7, 443, "2024-05-01T10:00:00Z"));
    ASSERT_TRUE(first.taken);
    ASSERT_EQ(first.info.size(), 1u);
    EXPECT_EQ(first.info[0], "relay service: none -> relay 1.4 (id 7, port 443) (new connections; live ones stay on "
                             "their port)");
    // Read before the second offer, since c.held must be the record from before it even when the
    // offer is taken. The comparisons are of pointers, so an equal copy would not pass.
    auto held = slot.Get();
    auto c = slot.Offer(tc.offered);
    EXPECT_EQ(c.taken, tc.taken);
    EXPECT_EQ(c.held, held);
    EXPECT_EQ(slot.Get(), tc.taken ? tc.offered : held);
    EXPECT_EQ(c.info.size(), tc.info_lines);
    // The line's parts are split by " | "; the first and the last are checked. The empty client
    // version has to print as "unknown".
    std::string line = ServerVersionChoiceLine("push", "", "2.0", c.held.get(), tc.offered.get(), c.taken);
    EXPECT_EQ(line.substr(0, line.find(" | ")), "relay service push: client_version=unknown app_version=2.0");
    EXPECT_EQ(line.substr(line.rfind(" | ") + 3), tc.verdict);
  }
  ServerVersionSlot slot;
  (void)slot.Offer(Version(7, 443, "2024-05-01T10:00:00Z"));
  // A switch to a service with a retire time yields two info lines, the switch first and the
  // retirement of the new service second.
  auto c = slot.Offer(Version(7, 8443, "2024-05-01T10:00:00Z", 1714600800));
  ASSERT_EQ(c.info.size(), 2u);
  EXPECT_EQ(c.info[0], "relay service: relay 1.4 (id 7, port 443) -> relay 1.4 (id 7, port 8443) (new connections; "
                       "live ones stay on their port)");
  EXPECT_EQ(c.info[1], "relay service relay 1.4 (id 7, port 8443) retires at 2024-05-01T22:00:00Z");
}

// Copies of one service offered at once in any order: the newest stays.
TEST(ServerVersion, RacingOffersKeepTheNewest) {
  for (int round = 0; round < 20; ++round) {
    ServerVersionSlot slot;
    std::vector<Ref<data::ServerVersion>> offers;
    for (int s = 0; s < 32; ++s) {
      char t[32];
      std::snprintf(t, sizeof t, "2024-05-01T10:00:%02dZ", s);
      offers.push_back(Version(7, 443, t));
    }
    // Seeding with the round number gives a different order per round that a rerun repeats.
    std::shuffle(offers.begin(), offers.end(), std::mt19937(round));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      // k is captured by value because the loop changes it while the threads run. With a stride of
      // 4, thread 1 offers entries 1, 5, 9 and so on, so the 32 offers are split without overlap.
      threads.emplace_back([&, k] {
        for (size_t i = k; i < offers.size(); i += 4) (void)slot.Offer(offers[i]);
      });
    }
    for (auto& t : threads) t.join();
    // Seconds run from 00 to 31, so 31 must remain wherever the shuffle put it.
    EXPECT_EQ(slot.Get()->updated_at(), "2024-05-01T10:00:31Z");
  }
}

TEST(GeoipOverrides, ReaderListKeepsHostBitsAndSkipsBadPrefixes) {
  auto o = [](std::string id, std::string cidr, std::string country) {
    auto r = std::make_shared<data::GeoipOverride>();
    r->set_id(std::move(id));
    r->set_cidr(std::move(cidr));
    r->set_country(std::move(country));
    r->set_latitude(52.5f);
    return Ref<data::GeoipOverride>(r);
  };
  std::vector<std::string> warnings;
  // A /33 is longer than the 32 bits of an IPv4 address, so "a" is dropped as "d" is, and the two
  // good entries keep their order.
  auto list = ReaderOverrides({o("a", "10.0.0.0/33", "XX"), o("b", "10.1.2.3/8", "DE"), o("c", "fd00::/8", "NL"),
                               o("d", "not a prefix", "XX")},
                              [&](std::string w) { warnings.push_back(std::move(w)); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[0].Country, "DE");
  EXPECT_FLOAT_EQ(list[0].Latitude, 52.5f);
  EXPECT_EQ(list[0].Prefix.Bits(), 8);
  EXPECT_EQ(list[0].Prefix.GetAddr().String(), "10.1.2.3");
  EXPECT_TRUE(list[0].Prefix.Contains(*common::netip::ParseAddr("10.200.0.1")));
  EXPECT_FALSE(list[0].Prefix.Contains(*common::netip::ParseAddr("11.0.0.1")));
  ASSERT_EQ(warnings.size(), 2u);
  // rfind from position 0 tests for a prefix, which leaves the reason after the cidr open.
  EXPECT_EQ(warnings[0].rfind("invalid geoip override cidr: 10.0.0.0/33 ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("invalid geoip override cidr: not a prefix ", 0), 0u) << warnings[1];
}

}  // namespace
}  // namespace velkor::coordinator
