// The base64 form of the DNS record option against records that libldns,
// the DNS codec's cross-check peer, packs from the same text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64/base64.h"
#include "json/json.h"
#include "option/types.h"

// Last: ldns's headers redefine bool for C. With stdbool.h seen first they
// leave bool, true and false alone, so sources merged after this one still
// compile.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace velkor::option {
namespace {

TEST(DNSRecordOptions, Base64AgainstLdns) {
  const char* lines[] = {
      "a.example. 60 IN A 192.0.2.1",
      "a.example. 60 IN AAAA 2001:db8::1",
      "a.example. 60 IN CNAME b.example.",
      "a.example. 60 IN MX 10 mx.example.",
      "a.example. 60 IN TXT \"hello\" \"world\"",
      "a.example. 60 IN SRV 1 2 443 t.example.",
      "a.example. 60 IN HTTPS 1 . alpn=h2 port=443",
  };
  for (const char* line : lines) {
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, line, 3600, nullptr, nullptr), LDNS_STATUS_OK) << line;
    uint8_t* wire = nullptr;
    size_t n = 0;
    ASSERT_EQ(ldns_rr2wire(&wire, rr, LDNS_SECTION_ANSWER, &n), LDNS_STATUS_OK);
    std::vector<uint8_t> theirs(wire, wire + n);
    std::free(wire);
    ldns_rr_free(rr);

    std::string b64 = "\"" + common::base64::Encode(theirs) + "\"";
    DNSRecordOptions from_wire, from_text;
    ASSERT_FALSE(json::Unmarshal(b64, &from_wire)) << line;
    ASSERT_FALSE(json::Unmarshal(*json::Marshal(std::string(line)), &from_text)) << line;
    EXPECT_TRUE(from_wire.FromBase64());
    EXPECT_EQ(*from_wire.Build(), *from_text.Build()) << line;
    EXPECT_EQ(*json::Marshal(from_wire), b64) << line;  // our packing is ldns's bytes
    DNSRecordOptions again;
    ASSERT_FALSE(json::Unmarshal(*json::Marshal(from_text), &again));
    EXPECT_EQ(again, from_text) << line;
  }
}

}  // namespace
}  // namespace velkor::option
