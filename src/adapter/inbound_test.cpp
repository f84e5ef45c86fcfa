/*
 * Checks the metadata record that travels with a connection and the small value types around it.
 * The context tests put an InboundContext into a runtime context, derive copies with ExtendContext
 * and OverrideContext, and compare what the parent and the copies see after writes. The upstream
 * handler test collects the metadata that reaches two callbacks. The FakeIPMetadata tests run byte
 * strings built by Bytes through the encoder and decoder, covering round trips, malformed input
 * and what a failed decode leaves behind.
 */
#include "adapter/inbound.h"

#include <gtest/gtest.h>

namespace velkor::adapter {
namespace {

using common::metadata::Socksaddr;
using common::netip::Addr;
using common::netip::ParseAddr;
using common::netip::ParsePrefix;

// With no record in the parent, ExtendContext makes a new one that only the child context leads
// to, so a write through own must not make the parent return anything but null.
TEST(InboundContext, ExtendWithoutRecordIsInvisibleToParent) {
  runtime::Context parent;
  auto [child, own] = ExtendContext(parent);
  own->Outbound = "direct";
  EXPECT_EQ(ContextFrom(parent), nullptr);
  ASSERT_NE(ContextFrom(child), nullptr);
  EXPECT_EQ(ContextFrom(child)->Outbound, "direct");
}

// Fields held by value, the ExcludeRelays vector among them, must be separate in each copy, while
// a shared_ptr kept in SniffContext still points at the one int.
TEST(InboundContext, CopiesAreIndependentButShareReferences) {
  auto original = std::make_shared<InboundContext>();
  original->Inbound = "ndis";
  original->Destination = Socksaddr{Addr::V4(1, 2, 3, 4), 443, ""};
  original->ExcludeRelays = {"r1"};
  original->DidMatch = true;
  original->IgnoreDestinationIPCIDRMatch = true;
  auto route_ref = std::make_shared<int>(7);
  original->SniffContext = route_ref;
  runtime::Context parent = WithContext(runtime::Context(), original);

  auto [extended_ctx, extended] = ExtendContext(parent);
  runtime::Context overridden_ctx = OverrideContext(parent);
  auto overridden = ContextFrom(overridden_ctx);
  for (const auto& copy : {extended, overridden}) {
    ASSERT_NE(copy, original);
    EXPECT_EQ(copy->Inbound, "ndis");
    EXPECT_TRUE(copy->DidMatch);  // scratch is copied too
    copy->Outbound = "vrn";
    copy->Destination = Socksaddr{Addr::V4(9, 9, 9, 9), 53, ""};
    copy->ExcludeRelays.push_back("r2");
    // The reset clears the cached match result but must leave IgnoreDestinationIPCIDRMatch set.
    copy->ResetRuleCache();
    EXPECT_FALSE(copy->DidMatch);
    EXPECT_TRUE(copy->IgnoreDestinationIPCIDRMatch);
    // A reference held in the record is the same object in every copy.
    EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(copy->SniffContext).get(), route_ref.get());
  }
  // These run after both copies were changed, so a container or address shared with the original
  // would show up here as "r2" or port 53.
  EXPECT_EQ(original->Outbound, "");
  EXPECT_EQ(original->Destination.Port, 443);
  EXPECT_EQ(original->ExcludeRelays, std::vector<std::string>{"r1"});
  EXPECT_TRUE(original->DidMatch);
  EXPECT_EQ(ContextFrom(parent), original);
  EXPECT_NE(extended, overridden);
}

// There is nothing to copy here, so the very same context comes back instead of a child with an
// empty record.
TEST(InboundContext, OverrideWithoutRecordReturnsSameContext) {
  runtime::Context ctx;
  EXPECT_TRUE(OverrideContext(ctx).SameAs(ctx));
}

// An address passed to the call replaces the stored one only when it is valid; a default Socksaddr
// keeps the stored value. The first call keeps the source and the second keeps the destination.
TEST(InboundContext, UpstreamHandlerTakesValidAddressesOnly) {
  InboundContext stored;
  stored.Inbound = "socks-in";
  stored.Source = Socksaddr{Addr::V4(10, 0, 0, 1), 5000, ""};
  stored.Destination = Socksaddr{Addr::V4(10, 0, 0, 2), 80, ""};
  std::vector<InboundContext> seen;
  auto handler = NewUpstreamHandlerEx(
      stored,
      [&](const runtime::Context&, std::shared_ptr<Conn>, InboundContext m, common::network::CloseHandler) {
        seen.push_back(m);
      },
      [&](const runtime::Context&, std::shared_ptr<PacketConn>, InboundContext m, common::network::CloseHandler) {
        seen.push_back(m);
      });
  handler->NewConnectionEx({}, nullptr, Socksaddr{}, Socksaddr{Addr(), 443, "example.com"}, nullptr);
  handler->NewPacketConnectionEx({}, nullptr, Socksaddr{Addr::V4(10, 0, 0, 3), 1, ""}, Socksaddr{}, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Source, stored.Source);
  EXPECT_EQ(seen[0].Destination.Fqdn, "example.com");
  EXPECT_EQ(seen[0].Inbound, "socks-in");
  EXPECT_EQ(seen[1].Source.Addr, Addr::V4(10, 0, 0, 3));
  EXPECT_EQ(seen[1].Destination, stored.Destination);
}

TEST(RelayIssueAndStatus, Texts) {
  EXPECT_FALSE((RelayIssue{"", "detail"}).Rejected());
  EXPECT_TRUE((RelayIssue{"no_route", ""}).Rejected());
  // Values outside 0 to 2 read as "idle", negative ones included.
  const std::pair<int, const char*> cases[] = {
      {0, "disconnected"}, {1, "connected"}, {2, "reconnecting"}, {7, "idle"}, {-1, "idle"}};
  for (auto [v, text] : cases) EXPECT_EQ(ConnectionStatus{v}.String(), text);
}

TEST(NetworkInterface, EqualsIgnoresOwnFields) {
  NetworkInterface a;
  a.Index = 3;
  a.Name = "eth0";
  a.MTU = 1500;
  a.Addresses = {*ParsePrefix("10.0.0.2/24")};
  a.DNSServers = {"10.0.0.1"};
  NetworkInterface b = a;
  // DNSServers and Expensive differ from here on and Equals must still hold; only the later MTU
  // change from 1500 to 1400 breaks equality.
  b.DNSServers = {"1.1.1.1"};
  b.Expensive = true;
  EXPECT_TRUE(a.Equals(b));
  b.MTU = 1400;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.NetInterface().Name, "eth0");
}

// Builds the string byte by byte because the encodings contain zeros, at which construction from a
// C string would stop.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FakeIPMetadata, BinaryForm) {
  FakeIPMetadata empty;
  auto encoded = empty.MarshalBinary();
  ASSERT_TRUE(encoded.Ok());
  // Each of the four fields is a two-byte big-endian length and a body. An unset prefix has the
  // single body byte 0xff and an unset address has length 0, which gives 3 + 3 + 2 + 2 = 10 bytes.
  EXPECT_EQ(*encoded, Bytes({0, 1, 0xff, 0, 1, 0xff, 0, 0, 0, 0}));
  FakeIPMetadata back;
  // Set beforehand to show that decoding an unset address clears an old value rather than keeping
  // it.
  back.Inet4Current = Addr::V4(1, 1, 1, 1);
  ASSERT_FALSE(back.UnmarshalBinary(*encoded));
  EXPECT_EQ(back, empty);

  FakeIPMetadata full;
  full.Inet4Range = *ParsePrefix("198.18.0.0/24");
  full.Inet6Range = *ParsePrefix("fc00::/64");
  full.Inet4Current = Addr::V4(198, 18, 0, 9);
  full.Inet6Current = *ParseAddr("fc00::9");
  auto full_bytes = full.MarshalBinary();
  ASSERT_TRUE(full_bytes.Ok());
  // The prefixes take 2 + 5 and 2 + 17 bytes, the addresses 2 + 4 and 2 + 16, together 50.
  EXPECT_EQ(full_bytes->size(), 50u);
  FakeIPMetadata decoded;
  // Bytes after the fourth field are ignored, not reported as an error.
  ASSERT_FALSE(decoded.UnmarshalBinary(*full_bytes + "trailing"));
  EXPECT_EQ(decoded, full);

  FakeIPMetadata zoned;
  zoned.Inet6Current = *ParseAddr("fe80::1%eth0");
  FakeIPMetadata zoned_back;
  ASSERT_FALSE(zoned_back.UnmarshalBinary(*zoned.MarshalBinary()));
  EXPECT_EQ(zoned_back.Inet6Current.Zone(), "eth0");
}

TEST(FakeIPMetadata, DecodeErrors) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {Bytes({0, 1, 0xff}), false},                             // 3 bytes: ends inside the next length
      {"", false},                                              // truncated length
      {Bytes({0, 5, 1, 2}), false},                             // truncated body
      {Bytes({0, 0, 0, 1, 0xff, 0, 0, 0, 0}), false},           // empty prefix body
      {Bytes({0, 3, 1, 2, 8, 0, 1, 0xff, 0, 0, 0, 0}), false},  // 2-byte address part
      {Bytes({0, 1, 0xff, 0, 1, 0xff, 0, 2, 1, 2, 0, 0}), false},
      {Bytes({0, 5, 10, 0, 0, 0, 40, 0, 1, 0xff, 0, 0, 0, 0}), true},  // length 40 > 32: unset prefix
      {Bytes({0, 1, 0xff, 0, 1, 0xff, 0, 0, 0, 33, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
              'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'}),
       false},  // zone longer than an address can hold
  };
  for (const auto& c : cases) {
    FakeIPMetadata m;
    EXPECT_EQ(!m.UnmarshalBinary(c.in), c.ok) << testing::PrintToString(c.in);
  }
  // The first prefix is complete and the second has an empty body, so decoding fails after
  // Inet4Range was already stored.
  FakeIPMetadata partial;
  ASSERT_TRUE(partial.UnmarshalBinary(Bytes({0, 5, 10, 0, 0, 0, 8, 0, 0})));
  EXPECT_EQ(partial.Inet4Range.String(), "10.0.0.0/8");  // kept up to the failure
  FakeIPMetadata unset_len;
  ASSERT_FALSE(unset_len.UnmarshalBinary(Bytes({0, 5, 10, 0, 0, 0, 40, 0, 1, 0xff, 0, 0, 0, 0})));
  EXPECT_FALSE(unset_len.Inet4Range.IsValid());
}

}  // namespace
}  // namespace velkor::adapter
