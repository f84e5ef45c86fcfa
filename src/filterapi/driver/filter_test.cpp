/*
 * Tests the filter conversions on their own, then the StaticFilters list against the driver's
 * table. The conversion tests build a Filter or a record, convert it and compare fields or encoded
 * bytes; they need no driver. The tests on the Table fixture change rules through the list or
 * directly through the api, and compare what the list shows with what the driver returns, in
 * content and in order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <vector>

#include "filterapi/driver/filter.h"
#include "filterapi/driver/static_filters.h"
#include "lwf/control_test_fixture.h"

namespace velkor::filterapi::driver {
namespace {

using Bytes = std::vector<uint8_t>;

// Text that does not parse as IPv4 is read as IPv6. The mask is as long as the address, so the
// prefix must not exceed 32 or 128.
IPNet Net(const char* ip, int prefix) {
  IPNet n;
  uint8_t b[16];
  if (inet_pton(AF_INET, ip, b) == 1) {
    n.IP.assign(b, b + 4);
  } else {
    inet_pton(AF_INET6, ip, b);
    n.IP.assign(b, b + 16);
  }
  n.Mask.assign(n.IP.size(), 0);
  // Sets the leading bits one by one: prefix 20 fills bytes 0 and 1 and sets four bits of byte 2,
  // which gives 255.255.240.0.
  for (int i = 0; i < prefix; i++) n.Mask[i / 8] |= uint8_t(0x80 >> (i % 8));
  return n;
}

// Writes the low width bytes of v, lowest byte first, as the record has them: Put(b, 8, 3, 4)
// leaves 03 00 00 00 at offset 8.
void Put(Bytes& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[off + i] = uint8_t(v >> (8 * i));
}

// The ICMP pass rule of the NDIS inbound, byte for byte.
TEST(FilterConversion, IcmpPassRuleBytes) {
  Filter f;
  IPNet any{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, {0, 0, 0, 0}};
  f.SourceAddress = any;
  f.DestinationAddress = any;
  f.Protocol = 1;
  f.Direction = DirectionBoth;
  f.Action = kActionPass;
  auto s = ToStaticFilter(f);
  ASSERT_TRUE(s.has_value());
  std::array<uint8_t, 184> got;
  Encode(*s, got);
  // Starting from zeros also checks the rest of the record: a byte that is not set below has to be
  // zero.
  Bytes want(184, 0);
  Put(want, 8, 3, 4);    // both directions
  Put(want, 12, 1, 4);   // pass
  Put(want, 16, 2, 4);   // network part only
  Put(want, 80, 1, 4);   // IPv4
  Put(want, 84, 7, 4);   // source, destination, protocol
  Put(want, 88, 1, 4);   // source subnet 0.0.0.0/0.0.0.0
  Put(want, 100, 1, 4);  // destination subnet 0.0.0.0/0.0.0.0
  // The protocol takes a single byte; 1 is ICMP.
  want[112] = 1;
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

TEST(FilterConversion, Cases) {
  struct Case {
    const char* name;
    Filter f;
    bool ok;
    // Expected values as the record holds them, not as Filter does: action is one higher than in
    // the filter, valid is 2 for a network part and 4 for ports, and netSelector is 1 for IPv4 and
    // 2 for IPv6. Refused rows leave them out, since the loop stops before it reads them.
    uint32_t direction, action, valid, netSelector, netValid, protocol, transportValid;
  };
  auto filter = [](auto build) {
    Filter f;
    build(f);
    return f;
  };
  Case cases[] = {
      {"ports", filter([](Filter& f) {
         // Both ranges are set, so the transport bits are 1 + 2 = 3. Drop, 1 in the filter, is 2
         // in the record.
         f.SourcePort = {1000, 2000};
         f.DestinationPort = {53, 53};
         f.Direction = DirectionOutgoing;
         f.Action = kActionDrop;
       }),
       true, 1, 2, 4, 0, 0, 0, 3},
      {"destination only", filter([](Filter& f) { f.DestinationAddress = Net("10.0.0.0", 8); }), true, 2, 1, 2, 1, 2,
       0, 0},
      // A protocol with only a destination is recorded in its family.
      {"tcp to a network", filter([](Filter& f) {
         // The two sixes in this row mean different things: the first is the destination bit 2
         // plus the protocol bit 4, the second is TCP's protocol number.
         f.DestinationAddress = Net("10.0.0.0", 8);
         f.Protocol = 6;
       }),
       true, 2, 1, 2, 1, 6, 6, 0},
      {"tcp to an IPv6 network", filter([](Filter& f) {
         f.DestinationAddress = Net("fd00::", 8);
         f.Protocol = 6;
       }),
       true, 2, 1, 2, 2, 6, 6, 0},
      {"direction 7, action 5", filter([](Filter& f) {
         // Values out of range do not make the conversion fail; both end up as 0 in the record.
         f.Direction = PacketDirection(7);
         f.Action = 5;
       }),
       true, 0, 0, 0, 0, 0, 0, 0},
      {"action 4 is the driver's 5", filter([](Filter& f) { f.Action = 4; }), true, 2, 5, 0, 0, 0, 0, 0},
      {"short IPv4 mask", filter([](Filter& f) { f.SourceAddress = IPNet{{10, 0, 0, 0}, {255, 0}}; }), false},
      {"families differ", filter([](Filter& f) {
         // Each network converts by itself; it is the pair that cannot share one sub-filter.
         f.SourceAddress = Net("10.0.0.0", 8);
         f.DestinationAddress = Net("fd00::", 8);
       }),
       false},
      {"address of 5 bytes", filter([](Filter& f) { f.DestinationAddress = IPNet{{1, 2, 3, 4, 5}, {255}}; }), false},
  };
  for (const auto& c : cases) {
    auto s = ToStaticFilter(c.f);
    ASSERT_EQ(s.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(s->DirectionFlags, c.direction) << c.name;
    EXPECT_EQ(s->FilterAction, c.action) << c.name;
    EXPECT_EQ(s->ValidFields, c.valid) << c.name;
    EXPECT_EQ(s->NetworkFilter.Selector, c.netSelector) << c.name;
    if (auto v4 = s->NetworkFilter.GetIPv4()) {
      EXPECT_EQ(v4->ValidFields, c.netValid) << c.name;
      EXPECT_EQ(v4->Protocol, c.protocol) << c.name;
    }
    if (auto v6 = s->NetworkFilter.GetIPv6()) {
      EXPECT_EQ(v6->ValidFields, c.netValid) << c.name;
      EXPECT_EQ(v6->Protocol, c.protocol) << c.name;
    }
    uint32_t tv = s->TransportFilter.GetTCPUDP() ? s->TransportFilter.GetTCPUDP()->ValidFields : 0;
    EXPECT_EQ(tv, c.transportValid) << c.name;
    // Back again, the filter is the same rule.
    Filter back = FromStaticFilter(*s);
    // Only values in range survive the round trip. Direction 7 would come back as incoming and
    // action 5 as pass, so that row is not compared.
    if (c.f.Direction <= 2 && c.f.Action <= 4) EXPECT_TRUE(back.Equal(&c.f)) << c.name;
  }
  // cases[1] is the "destination only" row and cases[0] the "ports" row; a row added before them
  // would shift these checks.
  auto d = ToStaticFilter(cases[1].f)->NetworkFilter.GetIPv4()->DestinationAddress.GetSubnet();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->IP, (std::array<uint8_t, 4>{10, 0, 0, 0}));
  EXPECT_EQ(d->IPMask, (std::array<uint8_t, 4>{255, 0, 0, 0}));
  auto t = ToStaticFilter(cases[0].f)->TransportFilter.GetTCPUDP();
  EXPECT_EQ(t->SourcePort.StartRange, 1000);
  EXPECT_EQ(t->SourcePort.EndRange, 2000);
  EXPECT_EQ(t->DestinationPort.EndRange, 53);

  // A mapped address with its 16-byte mask takes the mask's IPv4 part.
  Filter mapped;
  mapped.DestinationAddress = IPNet{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 0, 0}, std::vector<uint8_t>(16, 0xFF)};
  // Leaves 14 full bytes, a /112 mask, whose last 4 bytes are 255.255.0.0.
  mapped.DestinationAddress->Mask[14] = mapped.DestinationAddress->Mask[15] = 0;
  auto m = ToStaticFilter(mapped)->NetworkFilter.GetIPv4()->DestinationAddress.GetSubnet();
  EXPECT_EQ(m->IPMask, (std::array<uint8_t, 4>{255, 255, 0, 0}));
}

TEST(FilterConversion, ReadBack) {
  // The record is filled by hand because ToStaticFilter writes neither address ranges nor ICMP
  // parts.
  StaticFilter s;
  s.DirectionFlags = 1;
  s.FilterAction = 2;
  s.ValidFields = kFilterNetwork | kFilterTransport;
  IPv4Filter v4;
  // Bits 1 and 2: source and destination are valid, the protocol is not.
  v4.ValidFields = 3;
  v4.SourceAddress.SetRange({{192, 168, 0, 10}, {192, 168, 0, 20}});
  v4.DestinationAddress.SetSubnet({{10, 0, 0, 0}, {255, 255, 0, 0}});
  s.NetworkFilter.SetIPv4(v4);
  s.TransportFilter.SetICMP({3, {8, 8}, {0, 0}});
  Filter f = FromStaticFilter(s);
  EXPECT_EQ(f.Direction, DirectionOutgoing);
  EXPECT_EQ(f.Action, kActionDrop);
  ASSERT_TRUE(f.SourceAddress && f.DestinationAddress);
  EXPECT_EQ(f.SourceAddress->String(), "192.168.0.10/32");
  EXPECT_EQ(f.DestinationAddress->String(), "10.0.0.0/16");
  EXPECT_EQ(f.SourcePort, (std::pair<uint16_t, uint16_t>{0, 0}));  // ICMP ranges are not read back
  ASSERT_TRUE(f.Static.has_value());

  IPv6Filter v6;
  v6.ValidFields = 1;
  IPv6Range r;
  // Only the first byte of the start is set, so the range begins at fd00:: and reads back as that
  // single address.
  r.StartIP[0] = 0xfd;
  v6.SourceAddress.SetRange(r);
  s.NetworkFilter.SetIPv6(v6);
  // No direction flag and an action above 5 are both out of range for the record; they read back
  // as incoming and 0.
  s.DirectionFlags = 0;
  s.FilterAction = 9;
  f = FromStaticFilter(s);
  EXPECT_EQ(f.SourceAddress->String(), "fd00::/128");
  EXPECT_EQ(f.Direction, DirectionIncoming);
  EXPECT_EQ(f.Action, 0u);
  EXPECT_EQ((IPNet{{10, 0, 0, 1}, {255, 0, 255, 0}}).String(), "10.0.0.1/ff00ff00");
}

// Each test gets its own api and a StaticFilters made over it. List and Driver name a rule by its
// destination alone, so the rules used with them must have one.
class Table : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    Load();
    auto a = FilterApi::NewFilterApi();
    ASSERT_TRUE(a.Ok());
    api_ = *a;
    auto s = StaticFilters::NewStaticFilters(api_, true, true);
    ASSERT_TRUE(s.Ok()) << s.Err().String();
    table_ = std::move(s).Value();
  }
  // Takes things down in the reverse order of SetUp: the table goes before the api it was made
  // over, and both go before the base fixture.
  void TearDown() override {
    table_.reset();
    api_.reset();
    Control::TearDown();
  }
  static Filter To(const char* net, uint8_t proto = 0) {
    Filter f;
    f.DestinationAddress = Net(net, 24);
    f.Protocol = proto;
    f.Action = kActionDrop;
    return f;
  }
  // Asks for the table's size, then reads that many rules straight from the api, past the list, so
  // that the two can be compared.
  std::vector<std::string> Driver() {
    auto t = api_->GetPacketFilterTable(api_->GetPacketFilterTableSize().first);
    std::vector<std::string> out;
    for (const auto& s : t->StaticFilters) out.push_back(FromStaticFilter(s).DestinationAddress->String());
    return out;
  }
  std::vector<std::string> List() {
    std::vector<std::string> out;
    for (const auto& f : table_->Filters) out.push_back(f.DestinationAddress->String());
    return out;
  }
  std::shared_ptr<FilterApi> api_;
  std::unique_ptr<StaticFilters> table_;
};

TEST_F(Table, ListFollowsTheDriver) {
  // An empty driver table loads as an empty list.
  auto empty = table_->LoadTable();
  ASSERT_TRUE(empty.Ok()) << empty.Err().String();
  EXPECT_EQ(empty->TableSize, 0u);
  // The list is still empty here, and storing an empty list fails.
  EXPECT_EQ(table_->StoreTable().Text(), "failed to store filter table: the parameter is incorrect");

  ASSERT_TRUE(table_->AddFilterBack(To("10.0.2.0")));
  ASSERT_TRUE(table_->AddFilterFront(To("10.0.1.0")));
  // With two rules in the list, index 2 is the end and is accepted below, while 3 lies past it.
  EXPECT_FALSE(table_->InsertFilter(To("10.0.9.0"), 3));
  ASSERT_TRUE(table_->InsertFilter(To("10.0.3.0"), 2));
  ASSERT_TRUE(table_->InsertFilter(To("10.0.0.0"), 0));
  Filter bad = To("10.0.4.0");
  // An IPv6 source with an IPv4 destination does not convert, so the rule is refused and must show
  // up in neither the list nor the driver.
  bad.SourceAddress = Net("fd00::", 8);
  EXPECT_FALSE(table_->AddFilterBack(bad));
  std::vector<std::string> want = {"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24"};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(Driver(), want);
  EXPECT_TRUE(table_->Contains(To("10.0.2.0")));
  // The same network with another protocol is a different rule.
  EXPECT_FALSE(table_->Contains(To("10.0.2.0", 17)));
  // Four rules have indexes 0 to 3, so 4 is refused.
  EXPECT_FALSE(table_->RemoveFilter(4));

  table_->RemoveFiltersIf([](const Filter& f) { return f.DestinationAddress->IP[2] % 2 == 1; });
  want = {"10.0.0.0/24", "10.0.2.0/24"};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(Driver(), want);

  // Changes made past the list show after a load.
  ASSERT_FALSE(api_->AddStaticFilterBack(*ToStaticFilter(To("10.0.7.0", 6))));
  auto t = table_->LoadTable();
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ(t->TableSize, 3u);
  EXPECT_EQ(table_->Filters[2].Protocol, 6);
  ASSERT_TRUE(table_->Filters[2].Static.has_value());

  table_->Filters.pop_back();
  // StoreTable returns an Error, so false means success here, unlike the Add and Insert calls,
  // which return true. Afterwards the driver has the shortened list.
  ASSERT_FALSE(table_->StoreTable());
  EXPECT_EQ(Driver(), want);
  table_->Close();
  EXPECT_EQ(api_->GetPacketFilterTableSize().first, 0u);
  // Close has emptied the driver's table but leaves the two filters in the list.
  EXPECT_EQ(table_->Filters.size(), 2u);
}

TEST_F(Table, NeedsALoadedDriver) {
  // Three failures in turn: no api at all, an api closed before the table is made, and an api
  // closed under a table that already exists.
  EXPECT_EQ(StaticFilters::NewStaticFilters(nullptr, true, true).Err().Text(), "packet filter driver is not available");
  // table_ was made over this same api in SetUp, so closing it here is also what makes the
  // LoadTable check at the end fail.
  api_->Close();
  auto s = StaticFilters::NewStaticFilters(api_, true, false);
  EXPECT_EQ(s.Err().Text(), "failed to set packet filter cache state: the handle is invalid");
  EXPECT_EQ(table_->LoadTable().Err().Text(), "failed to get packet filter table size: the handle is invalid");
}

}  // namespace
}  // namespace velkor::filterapi::driver
