// Cross-checks against Debian's libldns: our wire form is read by ldns and
// ldns's wire form by us, records in text are read by both to the same
// bytes, and ldns prints our records as we do.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

#include "dns/message/message.h"

namespace velkor::dns::message {
namespace {

using common::netip::Addr;

Addr PeerIP(std::string_view s) { return common::netip::ParseAddr(s).Value(); }

// ldns hands out raw pointers that the caller must free. Freeing a packet also frees its record
// lists, so a list taken from it must not be freed separately.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RRFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using LRR = std::unique_ptr<ldns_rr, RRFree>;

// Takes over a string allocated by ldns and frees it. Null gives an empty string. ldns ends a
// printed record with a newline, which our text form lacks, so trailing newlines are cut.
std::string Str(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Records both sides give a structured text form to.
const char* kLines[] = {
    "example.com.\t300\tIN\tA\t192.0.2.1",
    "example.com.\t300\tIN\tAAAA\t2001:db8::1",
    "example.com.\t300\tIN\tAAAA\t::ffff:1.2.3.4",
    "www.example.com.\t60\tIN\tCNAME\texample.com.",
    "example.com.\t3600\tIN\tNS\tns1.example.com.",
    "1.2.0.192.in-addr.arpa.\t3600\tIN\tPTR\thost.example.com.",
    "example.com.\t3600\tIN\tMX\t10 mail.example.com.",
    "example.com.\t3600\tIN\tTXT\t\"v=spf1 -all\" \"\" \"quote\\\" back\\\\slash \\001\"",
    "example.com.\t900\tIN\tSOA\tns1.example.com. hostmaster.example.com. 2024010101 7200 900 1209600 300",
    "_sip._udp.example.com.\t60\tIN\tSRV\t10 20 5060 sip.example.com.",
    "example.com.\t300\tIN\tHTTPS\t1 . alpn=h2,h3 port=8443 ipv4hint=1.2.3.4,5.6.7.8 ipv6hint=2001:db8::1",
    "example.com.\t300\tIN\tHTTPS\t1 . mandatory=alpn,port alpn=h3 no-default-alpn port=443 ech=AQIDBAU=",
    "_dns.example.com.\t300\tIN\tSVCB\t0 svc.example.com.",
    "weird\\.label.example.com.\t1\tIN\tA\t10.0.0.1",
};

TEST(Ldns, RecordsAgreeInTextAndWire) {
  for (const char* line : kLines) {
    auto ours = NewRR(line);
    // Text may parse without holding a record, so success and presence are checked separately.
    ASSERT_TRUE(ours.Ok() && ours->has_value()) << line;
    ldns_rr* raw = nullptr;
    // The 3600 is a default TTL that goes unused, as the lines carry their own. No origin is
    // given, so the names must be absolute.
    ASSERT_EQ(ldns_rr_new_frm_str(&raw, line, 3600, nullptr, nullptr), LDNS_STATUS_OK) << line;
    LRR theirs(raw);
    // ldns's wire form of its own reading is what we read from the text.
    ldns_buffer* b = ldns_buffer_new(512);
    ASSERT_EQ(ldns_rr2buffer_wire(b, theirs.get(), LDNS_SECTION_ANSWER), LDNS_STATUS_OK);
    // Copied out because the buffer is freed on the next line.
    std::vector<uint8_t> their_wire(ldns_buffer_begin(b), ldns_buffer_begin(b) + ldns_buffer_position(b));
    ldns_buffer_free(b);
    // Sized by Len() exactly, so the comparison below also checks that Len() agrees with what ldns
    // writes.
    std::vector<uint8_t> our_wire((*ours)->Len());
    ASSERT_TRUE(PackRR(**ours, our_wire).Ok()) << line;
    EXPECT_EQ(our_wire, their_wire) << line;
    // ldns reads our bytes and prints them as we do.
    ldns_rr* back = nullptr;
    size_t pos = 0;
    ASSERT_EQ(ldns_wire2rr(&back, our_wire.data(), our_wire.size(), &pos, LDNS_SECTION_ANSWER), LDNS_STATUS_OK);
    LRR back_rr(back);
    EXPECT_EQ(Str(ldns_rr2str(back_rr.get())), (*ours)->String()) << line;
  }
}

// The truncated message must stay last: the test at the end picks it with back().
std::vector<Msg> Messages() {
  std::vector<Msg> out;
  Msg q;
  q.Hdr.Id = 4242;
  q.SetQuestion("example.com.", TypeHTTPS);
  q.SetEdns0(1232, true);
  // IsEdns0 points into q's own OPT record, so SetEdns0 has to come first.
  std::get<OPT>(q.IsEdns0()->Data).Option.push_back(EDNS0Subnet{1, 24, 0, PeerIP("198.51.100.0")});
  out.push_back(q);

  Msg r;
  r.SetReply(q);
  r.Hdr.RecursionAvailable = true;
  r.Hdr.AuthenticatedData = true;
  r.Compress = true;
  for (const char* line : kLines) r.Answer.push_back(**NewRR(line));
  r.Ns.push_back(**NewRR("example.com. 3600 NS ns2.example.com."));
  r.Extra.push_back(**NewRR("ns2.example.com. 3600 A 192.0.2.53"));
  r.Extra.push_back(NewOPT(4096, false));
  out.push_back(r);
  // The same reply goes in twice, with and without name compression, so ldns reads both forms.
  r.Compress = false;
  out.push_back(r);

  Msg nx;
  nx.SetRcode(q, RcodeNameError);
  nx.Question[0].Qtype = TypeA;
  nx.Hdr.Authoritative = true;
  nx.Ns.push_back(**NewRR("example.com. 900 SOA ns. host. 1 2 3 4 5"));
  out.push_back(nx);

  Msg big;
  big.Compress = true;
  big.SetQuestion("many.example.com.", TypeA);
  big.Hdr.Response = true;
  // Sixty records take at least 16 bytes each, 960 in all, so Truncate(512) has to drop some.
  for (int i = 0; i < 60; i++) big.Answer.push_back(NewA("many.example.com.", 60, Addr::V4(10, 0, 0, uint8_t(i))));
  // Added before truncating, so that the OPT record is counted within the 512 bytes.
  big.SetEdns0(512, true);
  big.Truncate(512);
  out.push_back(big);
  return out;
}

// Unpacking fills in the data length, while the records built here hold 0. Without clearing it,
// equal messages would compare as different.
void ClearPeerLengths(Msg& m) {
  for (auto* s : {&m.Answer, &m.Ns, &m.Extra}) {
    for (auto& rr : *s) rr.Hdr.Rdlength = 0;
  }
}

TEST(Ldns, MessagesCrossBothWays) {
  for (const Msg& m : Messages()) {
    auto wire = m.Pack();
    ASSERT_TRUE(wire.Ok()) << wire.Err().Text();
    ldns_pkt* raw = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&raw, wire->data(), wire->size()), LDNS_STATUS_OK);
    Pkt pkt(raw);
    EXPECT_EQ(ldns_pkt_id(pkt.get()), m.Hdr.Id);
    EXPECT_EQ(ldns_pkt_qr(pkt.get()), m.Hdr.Response);
    EXPECT_EQ(ldns_pkt_aa(pkt.get()), m.Hdr.Authoritative);
    EXPECT_EQ(ldns_pkt_tc(pkt.get()), m.Hdr.Truncated);
    EXPECT_EQ(ldns_pkt_rd(pkt.get()), m.Hdr.RecursionDesired);
    EXPECT_EQ(ldns_pkt_ra(pkt.get()), m.Hdr.RecursionAvailable);
    EXPECT_EQ(ldns_pkt_ad(pkt.get()), m.Hdr.AuthenticatedData);
    EXPECT_EQ(int(ldns_pkt_get_rcode(pkt.get())), m.Hdr.Rcode);
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), m.Answer.size());
    EXPECT_EQ(ldns_pkt_nscount(pkt.get()), m.Ns.size());
    if (const RR* opt = m.IsEdns0()) {
      EXPECT_TRUE(ldns_pkt_edns(pkt.get()));
      EXPECT_EQ(ldns_pkt_edns_udp_size(pkt.get()), OptUDPSize(*opt));
      EXPECT_EQ(ldns_pkt_edns_do(pkt.get()), OptDo(*opt));
    }
    ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
    // The list belongs to the packet and is valid as long as pkt is.
    for (size_t i = 0; i < m.Answer.size(); i++) {
      EXPECT_EQ(Str(ldns_rr2str(ldns_rr_list_rr(answer, i))), m.Answer[i].String());
    }
    // And the other way: ldns's packing of what it read gives us our message.
    uint8_t* out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(ldns_pkt2wire(&out, pkt.get(), &out_len), LDNS_STATUS_OK);
    auto back = Unpack({out, out_len});
    // Freed before the result is checked, because a failing ASSERT leaves the function at once and
    // would leak the buffer.
    std::free(out);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    ClearPeerLengths(*back);
    // How a message is to be packed is not part of its wire form, so these settings are copied
    // over before the comparison.
    back->Compress = m.Compress;
    back->CompressData = m.CompressData;
    EXPECT_EQ(*back, m);
  }
}

TEST(Ldns, TruncatedAnswerFitsAndSaysSo) {
  Msg big = Messages().back();
  auto wire = big.Pack().Value();
  EXPECT_LE(wire.size(), 512u);
  ldns_pkt* raw = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&raw, wire.data(), wire.size()), LDNS_STATUS_OK);
  Pkt pkt(raw);
  EXPECT_TRUE(ldns_pkt_tc(pkt.get()));
  EXPECT_TRUE(ldns_pkt_edns(pkt.get()));
  EXPECT_EQ(ldns_pkt_ancount(pkt.get()), big.Answer.size());
  // Shows that records really were dropped, so the truncation flag is not set on a complete
  // answer.
  EXPECT_LT(big.Answer.size(), 60u);
}

}  // namespace
}  // namespace velkor::dns::message
