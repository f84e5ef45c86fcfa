/*
 * Checks the DNS message codec against exact wire bytes, round trips, malformed input and expected
 * text. AllRecords supplies sample records, Response wraps them in a full message that ends in an
 * OPT record, and BigAnswer makes equal-sized answers so that truncation can be worked out by
 * hand. Bytes written as hex pin the format itself, while the round trips compare a value with
 * what Unpack gives back from Pack. The tests build their own messages and share no state, so they
 * can run in any order.
 */
#include "dns/message/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/exceptions/exceptions.h"

namespace velkor::dns::message {
namespace {

using common::netip::Addr;

Addr IP(std::string_view s) { return common::netip::ParseAddr(s).Value(); }

// Spaces may stand only between whole bytes: the loop skips one where a pair would begin, but
// takes the two characters of a pair unchecked. A lone last digit is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Setting bit 0x20 lowers a letter, so 'C' and 'c' both give 12.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// The type and the data form are taken independently, which lets MismatchedDataIsRefused build
// records whose two halves disagree. Rdlength stays 0 because packing computes its own.
RR Rec(std::string name, uint16_t type, uint32_t ttl, RData data) {
  return RR{RRHeader{std::move(name), type, ClassINET, ttl, 0}, std::move(data)};
}

// One record of every form the codec knows, plus opaque data.
std::vector<RR> AllRecords() {
  SVCB https{1, ".", {}};
  // The parameters stand in increasing key order, 0 to 6, as the wire form requires. Hint appears
  // twice because the address family decides between key 4 and key 6.
  https.Value = {SVCBKeyValue::Mandatory({SVCBAlpn}), SVCBKeyValue::Alpn({"h2", "h3"}), SVCBKeyValue::NoDefaultAlpn(),
                 SVCBKeyValue::Port(8443), SVCBKeyValue::Hint({IP("1.2.3.4"), IP("5.6.7.8")}),
                 SVCBKeyValue::ECHConfig({1, 2, 3, 4, 5}), SVCBKeyValue::Hint({IP("2001:db8::1")})};
  return {
      Rec("example.com.", TypeA, 300, A{IP("192.0.2.1")}),
      Rec("example.com.", TypeAAAA, 300, AAAA{IP("2001:db8::1")}),
      Rec("www.example.com.", TypeCNAME, 60, CNAME{"example.com."}),
      Rec("example.com.", TypeNS, 3600, NS{"ns1.example.com."}),
      Rec("1.2.0.192.in-addr.arpa.", TypePTR, 3600, PTR{"host.example.com."}),
      Rec("example.com.", TypeMX, 3600, MX{10, "mail.example.com."}),
      Rec("example.com.", TypeTXT, 3600, TXT{{"v=spf1 -all", "", "quote\" back\\slash \x01"}}),
      Rec("example.com.", TypeSOA, 900, SOA{"ns1.example.com.", "hostmaster.example.com.", 2024010101, 7200, 900, 1209600, 300}),
      Rec("_sip._udp.example.com.", TypeSRV, 60, SRV{10, 20, 5060, "sip.example.com."}),
      Rec("example.com.", TypeHTTPS, 300, https),
      Rec("_dns.example.com.", TypeSVCB, 300, SVCB{2, "dns.example.com.", {SVCBKeyValue::Alpn({"dot"})}}),
      Rec("example.com.", 257, 300, RFC3597{{0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}}),
      Rec("weird\\.label\\032x.example.com.", TypeA, 1, A{IP("10.0.0.1")}),
  };
}

Msg Response(bool compress) {
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  m.Hdr.Id = 0xBEEF;
  m.Hdr.Response = true;
  m.Hdr.RecursionAvailable = true;
  m.Compress = compress;
  m.Answer = AllRecords();
  m.Ns.push_back(Rec("example.com.", TypeNS, 3600, NS{"ns2.example.com."}));
  m.Extra.push_back(Rec("ns2.example.com.", TypeA, 3600, A{IP("192.0.2.53")}));
  // SetEdns0 comes after the other additional record so that Extra.back() is the OPT record. If
  // another record were pushed in between, the std::get below would throw.
  m.SetEdns0(1232, true);
  auto& opt = std::get<OPT>(m.Extra.back().Data);
  opt.Option.push_back(EDNS0Subnet{1, 24, 0, IP("198.51.100.0")});
  opt.Option.push_back(EDNS0Local{10, {1, 2, 3, 4, 5, 6, 7, 8}});
  return m;
}

// Unpacking fills Rdlength in, while records built by hand carry 0; this brings both to the same
// state.
void ClearLengths(Msg& m) {
  for (auto* s : {&m.Answer, &m.Ns, &m.Extra}) {
    for (auto& rr : *s) rr.Hdr.Rdlength = 0;
  }
}

TEST(Tables, NamesAndNumbers) {
  // Counting the calls and the distinct names separately shows up a name listed twice: n would
  // still be 88 while the set came out smaller.
  size_t n = 0;
  std::set<std::string_view> names;
  ForEachTypeName([&](uint16_t t, std::string_view name) {
    n++;
    names.insert(name);
    EXPECT_EQ(TypeByName(name), t);
  });
  EXPECT_EQ(n, 88u);
  EXPECT_EQ(names.size(), 88u);
  EXPECT_EQ(TypeName(65), "HTTPS");
  EXPECT_EQ(TypeName(23), "NSAP-PTR");
  EXPECT_EQ(TypeName(65535), "Reserved");
  EXPECT_EQ(TypeString(999), "TYPE999");
  // Type lookup is case-sensitive, so the lower-case form finds nothing.
  EXPECT_FALSE(TypeByName("aaaa"));
  EXPECT_EQ(TypeByName("AAAA"), 28);
  int rcodes = 0;
  // Covers the whole 12-bit rcode range, 0 to 4095, so a name given to an unexpected value changes
  // the count.
  for (int r = 0; r < 4096; r++) rcodes += !RcodeName(r).empty();
  EXPECT_EQ(rcodes, 20);
  EXPECT_EQ(RcodeName(4), "NOTIMP");
  EXPECT_EQ(RcodeName(23), "BADCOOKIE");
  EXPECT_EQ(RcodeName(99), "");
  EXPECT_FALSE(RcodeByName("NOTIMPL"));
  EXPECT_EQ(RcodeByName("NXDOMAIN"), 3);
  EXPECT_EQ(ClassString(1), "IN");
  EXPECT_EQ(ClassString(4096), "CLASS4096");
}

TEST(Wire, QueryBytesAreExact) {
  Msg q;
  // The ID is set before SetQuestion and must survive it, as the first two expected bytes show.
  q.Hdr.Id = 0x1234;
  q.SetQuestion("example.com", TypeA);
  q.SetEdns0(4096, true);
  auto got = q.Pack();
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  // The OPT record on the last line has the root name (00), type 41 (0029), the UDP size 4096 in
  // the class field (1000), the DO flag as 8000 in the low half of the TTL, and no data. The whole
  // query is 12 + 17 + 11 = 40 bytes.
  EXPECT_EQ(*got, Hex("1234 0100 0001 0000 0000 0001"
                      "07 6578616d706c65 03 636f6d 00 0001 0001"
                      "00 0029 1000 00008000 0000"));
  EXPECT_EQ(q.Len(), got->size());
}

TEST(Wire, CompressionPointsAtEarlierNames) {
  Msg m;
  m.Compress = true;
  m.SetQuestion("www.example.com.", TypeA);
  m.Hdr.Response = true;
  m.Answer.push_back(NewCNAME("www.example.com.", 60, "example.com."));
  m.Answer.push_back(NewA("example.com.", 60, IP("192.0.2.1")));
  auto got = m.Pack();
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  // A pointer is c000 plus an offset from the start of the message. The question name starts right
  // after the header at 12, hence c00c; skipping its "www" label of 4 bytes gives 16, hence c010
  // for "example.com.". The CNAME data is then just a pointer, so its length is 2.
  EXPECT_EQ(*got, Hex("0000 8100 0001 0002 0000 0000"
                      "03 777777 07 6578616d706c65 03 636f6d 00 0001 0001"
                      "c00c 0005 0001 0000003c 0002 c010"
                      "c010 0001 0001 0000003c 0004 c0000201"));
  EXPECT_EQ(m.Len(), got->size());
  Msg plain = m;
  plain.Compress = false;
  // Here the compressed form takes 63 bytes and the plain form 100.
  EXPECT_GT(plain.Len(), m.Len());
}

TEST(Wire, HeaderFlagsRoundTrip) {
  // Each of the first eight rounds sets one flag alone, so two flags swapped in the codec cannot
  // hide each other. The ninth sets none and tries opcode 8, the top bit of that field. The rcode
  // runs from 15 down to 7 and so never needs an OPT record.
  for (int bit = 0; bit < 9; bit++) {
    Msg m;
    m.Hdr.Id = uint16_t(bit * 1000);
    bool* flags[] = {&m.Hdr.Response, &m.Hdr.Authoritative, &m.Hdr.Truncated, &m.Hdr.RecursionDesired,
                     &m.Hdr.RecursionAvailable, &m.Hdr.Zero, &m.Hdr.AuthenticatedData, &m.Hdr.CheckingDisabled};
    if (bit < 8) *flags[bit] = true;
    m.Hdr.Opcode = bit;
    m.Hdr.Rcode = 15 - bit;
    auto wire = m.Pack();
    ASSERT_TRUE(wire.Ok());
    auto back = Unpack(*wire);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(back->Hdr, m.Hdr) << bit;
  }
}

TEST(Wire, EveryRecordRoundTrips) {
  for (bool compress : {false, true}) {
    Msg m = Response(compress);
    auto wire = m.Pack();
    ASSERT_TRUE(wire.Ok()) << wire.Err().Text();
    EXPECT_EQ(m.Len(), wire->size());
    auto back = Unpack(*wire);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(back->Compress, compress);
    EXPECT_EQ(back->CompressData, compress);
    // Unpacking records whether names inside the data were compressed, so the plain round gives
    // false while m keeps the default true. Without this line the comparison below would fail on
    // that setting alone.
    back->CompressData = m.CompressData;
    ClearLengths(*back);
    EXPECT_EQ(*back, m);
    // And the same bytes again.
    EXPECT_EQ(back->Pack().Value(), *wire);
  }
}

TEST(Wire, SingleRecordForm) {
  for (const RR& rr : AllRecords()) {
    std::vector<uint8_t> out(rr.Len());
    auto n = PackRR(rr, out);
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    out.push_back(0xFF);  // bytes after the record are not read
    auto back = UnpackRR(out);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    // Takes off the extra 0xFF byte, the 10 fixed bytes (type 2, class 2, TTL 4, length 2) and the
    // owner name. For the first record that is 28 - 1 - 10 - 13 = 4, the size of an IPv4 address.
    EXPECT_EQ(back->Hdr.Rdlength, out.size() - 1 - 10 - *NameWireLen(rr.Hdr.Name));
    EXPECT_EQ(*back, rr);
  }
  // Five bytes cannot hold even the 13-byte owner name, so the writer must report the short buffer
  // instead of writing past it.
  std::vector<uint8_t> small(5);
  EXPECT_TRUE(common::exceptions::Is(PackRR(AllRecords()[0], small).Err(), common::exceptions::ErrShortBuffer()));
}

TEST(Wire, EveryCutOfAMessageFailsCleanly) {
  auto wire = Response(true).Pack().Value();
  // Stops one short of the full size, since the whole message is valid. The header's counts
  // promise more than any shorter prefix holds, so each cut has to fail.
  for (size_t n = 0; n < wire.size(); n++) {
    std::vector<uint8_t> cut(wire.begin(), wire.begin() + ptrdiff_t(n));  // exact size: ASan sees any overread
    EXPECT_FALSE(Unpack(cut).Ok()) << n;
  }
  // The opposite case: one byte beyond the last counted record is refused too.
  wire.push_back(0);
  auto err = Unpack(wire).Err();
  EXPECT_NE(err.Text().find("trailing"), std::string::npos) << err.Text();
}

TEST(Wire, MalformedInputs) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;
  };
  // Names begin at offset 12, so c00c there points to itself and c00e to the byte just after the
  // pointer. An empty error text is found in any message, so the loop case only demands a failure.
  // In the key order case the length 000d is correct (2 + 1 + 6 + 4 = 13), leaving key 1 after key
  // 3 as the only fault.
  const Case cases[] = {
      {"short header", "0000 0100 0001", "short read"},
      {"pointer to itself", "0000 0000 0001 0000 0000 0000 c00c 0001 0001", "not backwards"},
      {"forward pointer", "0000 0000 0001 0000 0000 0000 c00e 0001 0001 00", "not backwards"},
      {"pointer loop", "0000 0000 0002 0000 0000 0000 01 61 c00c 0001 0001 c00c 0001 0001", ""},
      {"label type 01", "0000 0000 0001 0000 0000 0000 40 0001 0001", "bad label type"},
      {"label past end", "0000 0000 0001 0000 0000 0000 05 6162", "overflow"},
      {"A of 5 bytes", "0000 8000 0000 0001 0000 0000 00 0001 0001 00000000 0005 0102030405", "bad A record length"},
      {"rdlength past end", "0000 8000 0000 0001 0000 0000 00 0001 0001 00000000 0009 01020304", "overflows"},
      {"CNAME short of rdlength", "0000 8000 0000 0001 0000 0000 00 0005 0001 00000000 0003 00 0000",
       "shorter than its length"},
      {"svcb keys out of order", "0000 8000 0000 0001 0000 0000 00 0041 0001 00000000 000d 0001 00 0003 0002 01bb 0001 0000",
       "increasing order"},
      {"svcb port of 1 byte", "0000 8000 0000 0001 0000 0000 00 0041 0001 00000000 0008 0001 00 0003 0001 01", "port"},
      {"EDNS option past data", "0000 8000 0000 0000 0000 0001 00 0029 1000 00000000 0004 0008 0010", "EDNS option"},
  };
  for (const auto& c : cases) {
    auto got = Unpack(Hex(c.hex));
    ASSERT_FALSE(got.Ok()) << c.what;
    EXPECT_NE(got.Err().Text().find(c.error), std::string::npos) << c.what << ": " << got.Err().Text();
  }
  // The loop case must read its first (backward) pointer and stop there.
  auto fine = Unpack(Hex("0000 0000 0002 0000 0000 0000 01 61 00 0001 0001 c00c 0001 0001"));
  ASSERT_TRUE(fine.Ok()) << fine.Err().Text();
  EXPECT_EQ(fine->Question[1].Name, "a.");
}

TEST(Wire, NameLimits) {
  std::string label63(63, 'a');
  // Three labels of 1 + 63 bytes, one of 1 + 61 and the closing zero byte: 192 + 62 + 1 = 255, the
  // longest name allowed.
  std::string ok = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";  // 255 wire bytes
  EXPECT_EQ(NameWireLen(ok).Value(), 255u);
  struct Bad {
    std::string name;
    const char* error;
  } bad[] = {
      {ok.substr(1) + "cc.", "too long"},
      {std::string(64, 'a') + ".", "longer than 63"},
      {"a..b.", "empty label"},
      {"example.com", "not fully qualified"},
      {"", "empty"},
      {"a\\2.", "bad escape"},
      {"a\\300.", "bad escape"},
  };
  for (const auto& b : bad) {
    auto got = NameWireLen(b.name);
    ASSERT_FALSE(got.Ok()) << b.name;
    EXPECT_NE(got.Err().Text().find(b.error), std::string::npos) << got.Err().Text();
  }
  // Escapes count as the byte they stand for: the label is "a.bA", so 1 + 4 + 1 = 6.
  EXPECT_EQ(NameWireLen("a\\.b\\065.").Value(), 6u);
  Msg m;
  m.SetQuestion("example.com", TypeA);
  EXPECT_EQ(m.Question[0].Name, "example.com.");
  // Writing the field directly bypasses the final dot that SetQuestion adds, so packing must
  // refuse the name and Len must report 0.
  m.Question[0].Name = "no-dot";
  EXPECT_FALSE(m.Pack().Ok());
  EXPECT_EQ(m.Len(), 0u);
  // The backslash before the dot is itself escaped here, so the dot ends the name; in the next
  // line the dot is escaped and belongs to the label.
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(CanonicalName("WWW.Example.COM"), "www.example.com.");
}

TEST(Wire, NamesKeepCaseAndEscapes) {
  // The first label holds a dot, a space, a backslash and ff as raw bytes. A literal dot must come
  // back escaped or it would split the label on packing; \032 and \255 are decimal.
  std::vector<uint8_t> wire = Hex("0000 0000 0001 0000 0000 0000 05 41 2e 20 5c ff 03 436f4d 00 0001 0001");
  auto m = Unpack(wire);
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m->Question[0].Name, "A\\.\\032\\\\\\255.CoM.");
  EXPECT_EQ(m->Pack().Value(), wire);
}

TEST(Wire, ExtendedRcodeTravelsInOPT) {
  Msg m;
  m.Hdr.Response = true;
  m.Hdr.Rcode = RcodeBadVers;
  EXPECT_NE(m.Pack().Err().Text().find("needs an OPT record"), std::string::npos);
  m.SetEdns0(1232, false);
  auto wire = m.Pack();
  ASSERT_TRUE(wire.Ok()) << wire.Err().Text();
  // The rcode is 16: its low 4 bits, 0, go in the header and 16 >> 4 = 1 goes in the OPT record.
  // Unpacking joins them again as 1 * 16 + 0.
  EXPECT_EQ((*wire)[3] & 0xF, 0);  // low bits in the header
  auto back = Unpack(*wire);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->Hdr.Rcode, RcodeBadVers);
  const RR* opt = back->IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(OptExtendedRcode(*opt), 1);
  EXPECT_EQ(OptUDPSize(*opt), 1232);
  EXPECT_FALSE(OptDo(*opt));
  RR o = NewOPT(4096, true);
  OptSetVersion(o, 1);
  EXPECT_EQ(OptVersion(o), 1);
  // Version and DO flag share the TTL field, so setting one must leave the other alone.
  EXPECT_TRUE(OptDo(o));
}

TEST(Wire, ClientSubnet) {
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  m.SetEdns0(0, false);
  // The whole address is held; only the prefix goes out.
  std::get<OPT>(m.IsEdns0()->Data).Option.push_back(EDNS0Subnet{1, 20, 0, IP("198.51.100.77")});
  auto wire = m.Pack().Value();
  // The subnet option ends the message and takes 2 + 2 + 2 + 1 + 1 + 3 = 11 bytes. A /20 prefix
  // needs 3 address bytes, and in the third only the top 4 bits count: 100 (0x64) becomes 96
  // (0x60).
  std::vector<uint8_t> tail(wire.end() - 11, wire.end());
  EXPECT_EQ(tail, Hex("0008 0007 0001 1400 c63360"));
  auto back = Unpack(wire).Value();
  const auto& s = std::get<EDNS0Subnet>(std::get<OPT>(back.IsEdns0()->Data).Option[0]);
  EXPECT_EQ(s.Address, IP("198.51.96.0"));
  EXPECT_EQ(s.SourceNetmask, 20);
  // Shapes RFC 7871 does not allow stay opaque and go back out unchanged.
  for (const char* option : {"0008 0008 0001 1800 c6336401", "0008 0005 0003 0800 01", "0008 0005 0001 0400 ff"}) {
    std::vector<uint8_t> data = Hex(option);
    std::vector<uint8_t> raw = Hex("0000 0000 0000 0000 0000 0001 00 0029 0000 00000000");
    raw.push_back(0);
    // One byte is enough for the length, as these options are 12 or 9 bytes long; the high byte
    // was pushed just before.
    raw.push_back(uint8_t(data.size()));
    raw.insert(raw.end(), data.begin(), data.end());
    auto got = Unpack(raw);
    ASSERT_TRUE(got.Ok()) << option << ": " << got.Err().Text();
    EXPECT_TRUE(std::holds_alternative<EDNS0Local>(std::get<OPT>(got->Extra[0].Data).Option[0])) << option;
    EXPECT_EQ(got->Pack().Value(), raw) << option;
  }
}

TEST(Wire, PackBufferLeavesHeadroom) {
  Msg m = Response(true);
  auto b = m.PackBuffer(1024);
  ASSERT_TRUE(b.Ok()) << b.Err().Text();
  EXPECT_EQ((*b)->Start(), 1024u);
  EXPECT_EQ((*b)->Len(), m.Len());
  auto bytes = (*b)->Bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), m.Pack().Value());
  // One byte too few is the tightest size that must fail.
  std::vector<uint8_t> small(m.Len() - 1);
  EXPECT_TRUE(common::exceptions::Is(m.PackTo(small).Err(), common::exceptions::ErrShortBuffer()));
}

TEST(Wire, MismatchedDataIsRefused) {
  Msg m;
  m.Answer.push_back(Rec("a.", TypeMX, 1, A{IP("1.2.3.4")}));
  EXPECT_NE(m.Pack().Err().Text().find("does not match"), std::string::npos);
  m.Answer[0] = Rec("a.", TypeA, 1, A{IP("::1")});
  EXPECT_NE(m.Pack().Err().Text().find("IPv4"), std::string::npos);
  m.Answer[0] = Rec("a.", TypeAAAA, 1, AAAA{IP("1.2.3.4")});
  EXPECT_NE(m.Pack().Err().Text().find("IPv6"), std::string::npos);
  // A character-string has a single length byte, so 256 bytes cannot be expressed.
  m.Answer[0] = Rec("a.", TypeTXT, 1, TXT{{std::string(256, 'x')}});
  EXPECT_NE(m.Pack().Err().Text().find("255"), std::string::npos);
}

Msg BigAnswer(size_t records) {
  Msg m;
  m.Compress = true;
  m.SetQuestion("many.example.com.", TypeA);
  m.Hdr.Response = true;
  // With compression each answer takes 2 + 10 + 4 = 16 bytes, as its name is a pointer to the
  // question. The index goes into the last two address bytes, so the records differ and a wrong
  // cut would show.
  for (size_t i = 0; i < records; i++) m.Answer.push_back(NewA("many.example.com.", 60, Addr::V4(10, 0, uint8_t(i >> 8), uint8_t(i))));
  return m;
}

TEST(Truncate, CutsToTheLimitAndKeepsOPT) {
  Msg m = BigAnswer(44);  // 34 + 44 * 16 = 738 bytes
  m.Extra.push_back(NewA("other.example.com.", 60, IP("10.9.9.9")));
  m.SetEdns0(512, true);
  size_t full = m.Len();
  ASSERT_GT(full, 700u);
  Msg cut = m;
  cut.Truncate(512);
  EXPECT_LE(cut.Len(), 512u);
  // Less than one answer's worth of room may be left. With 11 bytes kept for the OPT record, 29
  // answers fit: 34 + 29 * 16 + 11 = 509.
  EXPECT_GT(cut.Len(), 512u - 16);
  EXPECT_TRUE(cut.Hdr.Truncated);
  // The ordinary additional record is gone because filling stopped at an answer before it; the OPT
  // record stays regardless.
  ASSERT_EQ(cut.Extra.size(), 1u);
  EXPECT_EQ(cut.Extra[0].Hdr.Rrtype, TypeOPT);
  EXPECT_FALSE(m.Hdr.Truncated);  // the copy was cut, not the original
  Msg whole = m;
  whole.Truncate(1232);
  EXPECT_EQ(whole, m);
}

TEST(Truncate, AdditionalGoesFirstAndCompressionComesOn) {
  // The header, question and 20 answers take 34 + 320 = 354 bytes, so the cut falls among the
  // additional records, where 7 of 22 bytes each still fit.
  Msg m = BigAnswer(20);
  for (int i = 0; i < 20; i++) m.Extra.push_back(NewA("glue" + std::to_string(i) + ".example.com.", 60, IP("10.1.1.1")));
  m.Truncate(512);
  EXPECT_LE(m.Len(), 512u);
  EXPECT_EQ(m.Answer.size(), 20u);
  EXPECT_LT(m.Extra.size(), 20u);
  EXPECT_TRUE(m.Hdr.Truncated);
  // Uncompressed too long, compressed it fits: nothing is dropped.
  Msg plain = BigAnswer(25);
  plain.Compress = false;
  // Uncompressed this is 34 + 25 * 32 = 834 bytes, compressed 34 + 25 * 16 = 434.
  ASSERT_GT(plain.Len(), 512u);
  plain.Truncate(512);
  EXPECT_TRUE(plain.Compress);
  EXPECT_EQ(plain.Answer.size(), 25u);
  EXPECT_FALSE(plain.Hdr.Truncated);
}

TEST(Text, RecordForms) {
  auto all = AllRecords();
  const char* want[] = {
      "example.com.\t300\tIN\tA\t192.0.2.1",
      "example.com.\t300\tIN\tAAAA\t2001:db8::1",
      "www.example.com.\t60\tIN\tCNAME\texample.com.",
      "example.com.\t3600\tIN\tNS\tns1.example.com.",
      "1.2.0.192.in-addr.arpa.\t3600\tIN\tPTR\thost.example.com.",
      "example.com.\t3600\tIN\tMX\t10 mail.example.com.",
      "example.com.\t3600\tIN\tTXT\t\"v=spf1 -all\" \"\" \"quote\\\" back\\\\slash \\001\"",
      "example.com.\t900\tIN\tSOA\tns1.example.com. hostmaster.example.com. 2024010101 7200 900 1209600 300",
      "_sip._udp.example.com.\t60\tIN\tSRV\t10 20 5060 sip.example.com.",
      "example.com.\t300\tIN\tHTTPS\t1 . mandatory=alpn alpn=h2,h3 no-default-alpn port=8443 "
      "ipv4hint=1.2.3.4,5.6.7.8 ech=AQIDBAU= ipv6hint=2001:db8::1",
      "_dns.example.com.\t300\tIN\tSVCB\t2 dns.example.com. alpn=dot",
      "example.com.\t300\tIN\tCAA\t\\# 9 000569737375656361",
      "weird\\.label\\032x.example.com.\t1\tIN\tA\t10.0.0.1",
  };
  // Must stop the test on a mismatch, since the loop below indexes want by the position in all.
  ASSERT_EQ(all.size(), std::size(want));
  for (size_t i = 0; i < all.size(); i++) {
    std::string g = all[i].String();
    EXPECT_EQ(g, want[i]);
    EXPECT_EQ(all[i].Hdr.String() + all[i].DataString(), g);
  }
  EXPECT_EQ(Rec("m.", TypeAAAA, 1, AAAA{IP("::ffff:1.2.3.4")}).DataString(), "::ffff:1.2.3.4");
  Question q{"example.com.", TypeAAAA, ClassINET};
  EXPECT_EQ(q.String(), ";example.com.\tIN\tAAAA");
  RR opt = NewOPT(1232, true);
  std::get<OPT>(opt.Data).Option.push_back(EDNS0Subnet{1, 24, 0, IP("198.51.100.0")});
  EXPECT_EQ(opt.String(), ";; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 1232\n; SUBNET: 198.51.100.0/24/0");
  auto alpn = SVCBKeyValue::Alpn({"a,b", "c\\d"});
  // Two layers of escaping: the list escapes the comma and backslash inside an ID, then the text
  // form doubles every backslash. In the output, "a,b" becomes a\\,b and the plain comma after it
  // separates the IDs.
  EXPECT_EQ(alpn.String(), "alpn=a\\\\,b,c\\\\\\\\d");
  auto hint = SVCBKeyValue::Hint({IP("2001:db8::1"), IP("::2")});
  EXPECT_EQ(hint.Addresses(), (std::vector<Addr>{IP("2001:db8::1"), IP("::2")}));
  EXPECT_EQ(hint.ValueString(), "2001:db8::1,::2");
  // Eleven bytes is one less than the header.
  EXPECT_TRUE(common::exceptions::Is(Unpack(std::vector<uint8_t>(11)).Err(), ErrShortRead()));
}

TEST(Msg, ReplyAndCopy) {
  Msg q;
  q.Hdr.Id = 7;
  q.Hdr.CheckingDisabled = true;
  q.SetQuestion("a.example.", TypeTXT);
  Msg r;
  // Called on an empty message, so the ID, the flags and the question checked below can only have
  // come from q.
  r.SetRcode(q, RcodeNameError);
  EXPECT_EQ(r.Hdr.Id, 7);
  EXPECT_TRUE(r.Hdr.Response && r.Hdr.RecursionDesired && r.Hdr.CheckingDisabled);
  EXPECT_EQ(r.Hdr.Rcode, RcodeNameError);
  EXPECT_EQ(r.Question, q.Question);
  Msg c = Response(true).Copy();
  Msg d = c;
  // Changes both the data and the owner name of d, to show that neither is shared with c.
  std::get<A>(d.Answer[0].Data).Addr = IP("10.0.0.2");
  d.Answer[0].Hdr.Name = "changed.";
  EXPECT_EQ(std::get<A>(c.Answer[0].Data).Addr, IP("192.0.2.1"));
  EXPECT_EQ(c.Answer[0].Hdr.Name, "example.com.");
}

}  // namespace
}  // namespace velkor::dns::message
