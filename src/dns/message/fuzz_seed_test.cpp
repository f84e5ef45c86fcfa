// Replays the fuzz target's seeds so CI covers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The fuzz target is defined in another source under libFuzzer's entry name. C linkage keeps the
// name unmangled, so both sides link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Turns hex digits into bytes: "12 34" gives 0x12 0x34. Spaces may stand between pairs but not
// inside one, and a single digit left at the end is dropped.
std::string SeedBytes(std::string_view h) {
  std::string out;
  // Setting bit 0x20 folds upper case into lower, so 'A' and 'a' both give 10. Other characters
  // are not checked and would give wrong values.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(char(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

TEST(FuzzSeeds, Replay) {
  // Binary messages and record text share one list, since the target takes plain bytes.
  std::vector<std::string> seeds = {
      "",
      SeedBytes("1234 0100 0001 0000 0000 0001 07 6578616d706c65 03 636f6d 00 0001 0001 00 0029 1000 00008000 0000"),
      SeedBytes("0000 8100 0001 0002 0000 0000 03 777777 07 6578616d706c65 03 636f6d 00 0001 0001"
          "c00c 0005 0001 0000003c 0002 c010 c010 0001 0001 0000003c 0004 c0000201"),
      SeedBytes("0000 0000 0002 0000 0000 0000 01 61 c00c 0001 0001 c00c 0001 0001"),
      SeedBytes("0000 0000 0001 0000 0000 0000 c00c 0001 0001"),
      SeedBytes("0000 8000 0000 0001 0000 0000 00 0041 0001 00000000 000d 0001 00 0001 0003 026832 0003 0002 01bb"),
      SeedBytes("0000 8000 0000 0000 0000 0001 00 0029 1000 01000000 000b 0008 0007 0001 1400 c63360"),
      SeedBytes("0000 0000 0001 0000 0000 0000 05 41 2e 20 5c ff 03 436f4d 00 0001 0001"),
      SeedBytes("00 0010 0001 00000e10 000c 05 68656c6c6f 00 04 2c3b2228"),
      "example.com. 60 IN A 1.2.3.4",
      "x. HTTPS 1 . alpn=h2,h3 no-default-alpn port=443 ipv4hint=1.2.3.4 ech=AQID ipv6hint=::1 mandatory=alpn",
      "x. HTTPS 1 . alpn=a\\\\,b,c\\\\\\\\d key999=\"x y\"",
      "$ORIGIN example.\n$TTL 5m\n@ SOA ns hm ( 1 2 3 4 5 )\n  TXT \"a\\\"b\" c\\032d\nw CNAME @\n",
      "x. TYPE77 \\# 2 ffee\nx. A \\# 4 01020304\nx. TXT \\# 3 02 6869",
      "weird\\.name\\000. PTR a\\@b.",
      SeedBytes("00e5 4101 0000 0000 0001 0000 00 0010 1700 2a2e463a 0000"),  // a TXT record without strings
      SeedBytes("220d524e220040019a204e5320000000ae3b00410a204e53444918"),  // a quoted owner with raw bytes
      // several OPT records: only the first carries the upper rcode bits
      SeedBytes("00001f0100000000000000070000290041000000000000005d000043414105000000000000000000070000000000002900402000"
          "001b00000000000000000000000000000000007e00fc0000001b7dd2c1fd7f0000000000000000003b49070764202830000000"
          "000000000000205a7500ff0000"),
      // an HTTPS record whose ech value is empty
      SeedBytes("04001f0100000007000000000000410100008005000009004101000000050000090005000000290041000000000000005d0000002900400000001b00003100000000000000000000000000"
          "000000fc0000001b7dd3c2077f003b05000000c0001f0000000000000000000000000000401b000000000000000001000000000000013f0000892830008700000000000000fadf5a7500ff0000"),
  };
  for (const std::string& s : seeds) {
    // The size is passed along because seeds contain zero bytes. Nothing is compared and the
    // result is ignored: a seed fails the test by crashing or aborting inside the target.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
