/*
 * Checks the DHCPv4 reader and writer on bytes laid out by hand, so a mistake made alike in Pack
 * and Parse still shows. Replies are built from a zeroed header, the cookie and the options a case
 * gives, with file and sname filled in afterwards where overload is tested. The last test runs the
 * fuzz entry on fixed seeds and so covers the round trip in an ordinary test run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/transport/dhcp/dhcpv4.h"

// Declared by hand because the entry has no header; the test program has to be linked with the
// file that defines it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::dns::transport::dhcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A reply's fixed part and cookie, then the given option bytes.
Bytes Reply(uint32_t xid, const Bytes& options) {
  // Left at zero, file and sname read as pads when a case overloads them without filling them.
  Bytes b(kHeaderSize, 0);
  b[0] = kOpReply;
  b[1] = 1;
  b[2] = 6;
  // Highest byte first: for xid 7 the four bytes are 0, 0, 0, 7.
  for (int i = 0; i < 4; i++) b[4 + i] = uint8_t(xid >> (24 - 8 * i));
  b.insert(b.end(), {99, 130, 83, 99});
  b.insert(b.end(), options.begin(), options.end());
  return b;
}

std::vector<std::string> Texts(const std::vector<common::netip::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(DHCPv4, DiscoverOnTheWire) {
  const Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  Bytes b = NewDiscover(mac, 0xa1b2c3d4).Pack();
  ASSERT_EQ(b.size(), 300u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{1, 1, 6, 0, 0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0x80, 0}));
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 28), Bytes(16, 0));  // no addresses yet
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 34), mac);
  EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 236), Bytes(202, 0));
  // The cookie and ten option bytes, 14 in all, so 300 - 236 - 14 = 50 pads must follow.
  Bytes options = {99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 15, 6, 255};
  EXPECT_EQ(Bytes(b.begin() + 236, b.begin() + 236 + options.size()), options);
  EXPECT_EQ(Bytes(b.begin() + 236 + options.size(), b.end()), Bytes(300 - 236 - options.size(), 0));

  auto back = Parse(b);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(back->Type(), kTypeDiscover);
  EXPECT_EQ(back->xid, 0xa1b2c3d4u);
  EXPECT_EQ(back->flags, kFlagBroadcast);

  // A longer hardware address is cut to the field; a long option is split and joined again.
  Message long_one = NewDiscover(Bytes(20, 7), 1);
  EXPECT_EQ(long_one.hlen, 16);
  // Too long for one length byte, so it is written as 255 and 45 bytes and must come back as one
  // entry.
  long_one.options.push_back({200, Bytes(300, 9)});
  auto packed = long_one.Pack();
  auto joined = Parse(packed);
  ASSERT_TRUE(joined.Ok()) << joined.Err().Text();
  ASSERT_NE(joined->Find(200), nullptr);
  EXPECT_EQ(joined->Find(200)->data, Bytes(300, 9));
}

TEST(DHCPv4, OfferOptions) {
  // Pads, option 6 split over two entries, no end mark.
  Bytes options = {0, 53, 1, 2, 6, 4, 10, 0, 0, 1, 0, 6, 6, 10, 0, 0, 2, 10, 0};
  auto m = Parse(Reply(7, options));
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m->Type(), kTypeOffer);
  EXPECT_EQ(m->xid, 7u);
  // The trailing half address is no server.
  EXPECT_EQ(Texts(m->DomainNameServers()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // Overloaded: options carried on in the file field, then the sname field.
  Bytes reply = Reply(8, {52, 1, 3, 53, 1, 5, 255});
  Bytes file = {6, 4, 192, 0, 2, 53, 255};
  Bytes sname = {15, 4, 't', 'e', 's', 't', 6, 4, 192, 0, 2, 54, 255};
  // Offsets within the whole message: file starts at 108 and sname at 44.
  std::copy(file.begin(), file.end(), reply.begin() + 108);
  std::copy(sname.begin(), sname.end(), reply.begin() + 44);
  auto over = Parse(reply);
  ASSERT_TRUE(over.Ok()) << over.Err().Text();
  EXPECT_EQ(over->Type(), kTypeAck);
  // File's address comes before sname's although sname lies earlier in the message.
  EXPECT_EQ(Texts(over->DomainNameServers()), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  ASSERT_NE(over->Find(kOptionDomainName), nullptr);
  // Parse uses the overload option up and does not keep it.
  EXPECT_EQ(over->Find(kOptionOverload), nullptr);

  // A type option of the wrong size is no type.
  EXPECT_EQ(Parse(Reply(9, {53, 2, 2, 2}))->Type(), std::nullopt);
  EXPECT_TRUE(Parse(Reply(9, {}))->DomainNameServers().empty());
}

TEST(DHCPv4, Refused) {
  Bytes bad_cookie = Reply(1, {255});
  bad_cookie[236] = 98;
  struct Case {
    Bytes data;
    std::string error;
  } cases[] = {
      {{}, "dhcp: message too short: 0 bytes"},
      {Bytes(239, 0), "dhcp: message too short: 239 bytes"},
      {bad_cookie, "dhcp: bad magic cookie"},
      {Reply(1, {6, 8, 10, 0, 0, 1}), "dhcp: option 6 in options: length 8 past the end"},
      {Reply(1, {53}), "dhcp: option 53 in options: missing length"},
      {Reply(1, {52, 1, 4}), "dhcp: bad option overload"},
      {Reply(1, {52, 1, 1}) /* file of zeros is pads: fine */, ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(r.Ok()) << r.Err().Text();
    } else {
      EXPECT_EQ(r.Ok() ? std::string("parsed") : r.Err().Text(), c.error);
    }
  }
  Bytes cut_file = Reply(1, {52, 1, 1});
  // The zeros before it are skipped as pads, so the reader reaches byte 127, takes the code and
  // finds no room for a length. The error names the file field, not options.
  cut_file[108 + 127] = 6;  // an option code at the field's last byte
  EXPECT_EQ(Parse(cut_file).Err().Text(), "dhcp: option 6 in file: missing length");
}

TEST(DHCPv4, Names) {
  EXPECT_EQ(MessageTypeName(kTypeOffer), "OFFER");
  EXPECT_EQ(MessageTypeName(kTypeAck), "ACK");
  EXPECT_EQ(MessageTypeName(kTypeInform), "INFORM");
  EXPECT_EQ(MessageTypeName(9), "UNKNOWN (9)");
  EXPECT_EQ(MessageTypeName(std::nullopt), "NONE");
  EXPECT_EQ(TransactionIDText(0x00ab00cd), "0x00ab00cd");
}

TEST(DHCPv4, FuzzSeeds) {
  Bytes over = Reply(8, {52, 1, 2, 53, 1, 2});
  over[44] = 6, over[45] = 4, over[46] = 10;
  for (const Bytes& seed : {Bytes{}, NewDiscover(Bytes{1, 2, 3, 4, 5, 6}, 5).Pack(),
                            Reply(3, {0, 53, 1, 2, 6, 4, 10, 0, 0, 1, 6, 2, 10, 0, 200, 0}), over,
                            Reply(4, {61, 255}), Reply(4, {52, 1, 1, 6})}) {
    // There is nothing to expect here: a round trip that differs aborts the whole program. Seeds
    // that do not parse, such as the empty one or an option cut short, must return quietly.
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
  }
}

}  // namespace
}  // namespace velkor::dns::transport::dhcp
