/*
 * Checks the ClientHello parser against recorded hellos and against small records built by hand.
 * Hello wraps a list of extension bytes in valid outer layers with matching lengths, so a test can
 * break one thing and see which numbered check reports it. ErrText reduces a result to a string
 * for those comparisons. The last test covers Equals on its own, without parsing.
 */
#include "sniff/ja3/ja3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velkor::sniff::ja3 {
namespace {

std::vector<uint8_t> Fixture(const std::string& name) {
  // A file that cannot be opened yields an empty vector, which Compute refuses with length check
  // 1.
  std::ifstream f(std::string(VELKOR_SNIFF_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A minimal ClientHello record: one suite, no compression, the given extensions.
std::vector<uint8_t> Hello(const std::vector<uint8_t>& exts, bool with_block = true) {
  std::vector<uint8_t> body = {0x03, 0x03};
  // Fills the 32 random bytes after the version with a fixed value.
  body.resize(2 + 32, 0xaa);
  body.push_back(0);  // session id
  // Suite list length 2, suite 0x1301, then one compression method, 0.
  body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
  if (with_block) {
    body.push_back(static_cast<uint8_t>(exts.size() >> 8));
    body.push_back(static_cast<uint8_t>(exts.size()));
    body.insert(body.end(), exts.begin(), exts.end());
  }
  // Lengths are taken from the finished inner part. Without an extension block the body is 41
  // bytes, the handshake 45 and the record 50. The top length byte is fixed at 0, so a body must
  // stay below 65536 bytes.
  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {22, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

std::string ErrText(const std::vector<uint8_t>& b) {
  auto r = Compute(b);
  return r.Ok() ? "ok" : r.Err().Text();
}

TEST(Ja3, RealClientHellos) {
  struct Case {
    const char* file;
    const char* sni;
  };
  for (const Case& c : {Case{"tls_openssl.bin", "example.com"}, Case{"tls_curl.bin", "localhost"},
                        Case{"tls_nosni.bin", ""}}) {
    auto ch = Compute(Fixture(c.file));
    ASSERT_TRUE(ch.Ok()) << c.file << ": " << ch.Err().Text();
    EXPECT_EQ(ch->ServerName, c.sni) << c.file;
    EXPECT_EQ(ch->Version, 0x0303);
    EXPECT_FALSE(ch->CipherSuites.empty());
    EXPECT_FALSE(ch->SignatureAlgorithms.empty());
    // The version field still says 0x0303 while 0x0304 is offered through extension 43, so the two
    // are checked apart.
    EXPECT_EQ(ch->Versions.front(), 0x0304) << c.file;
    EXPECT_FALSE(ch->EllipticCurves.empty());
  }
}

TEST(Ja3, FixedAndLengthErrors) {
  auto ok = Hello({0, 0, 0, 16, 0, 14, 0, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'});
  EXPECT_EQ(ErrText(ok), "ok");
  EXPECT_EQ(Compute(ok)->ServerName, "example.com");
  EXPECT_EQ(ErrText(Hello({}, false)), "ok");

  auto bad_hs_len = ok;
  // Index 8 is the low byte of the handshake length, after the 5-byte record header, the type and
  // two higher length bytes. It now claims 64 where 63 bytes follow.
  bad_hs_len[8] += 1;
  EXPECT_EQ(ErrText(bad_hs_len), "length check 4 failed");
  auto bad_type = ok;
  bad_type[0] = 23;
  EXPECT_EQ(ErrText(bad_type), "content type not matching");
  auto bad_ver = ok;
  // Makes the record version 0x0305, just above the accepted range.
  bad_ver[2] = 5;
  EXPECT_EQ(ErrText(bad_ver), "version check 1 failed");
  EXPECT_EQ(ErrText({22, 3, 1}), "length check 1 failed");
  EXPECT_EQ(ErrText(Hello({0, 0, 0, 16, 0, 14, 1, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'})),
            "SNI type not supported");
  // An extension longer than what is left.
  EXPECT_EQ(ErrText(Hello({0, 13, 0, 9, 0, 2})), "length check 12 failed");
  // Signature algorithms and supported versions whose list claims more than the extension holds.
  EXPECT_EQ(ErrText(Hello({0, 13, 0, 4, 0, 40, 4, 3})), "length check 21 failed");
  // The list length 3 agrees with the extension length 5, so it is the odd size that fails.
  EXPECT_EQ(ErrText(Hello({0, 13, 0, 5, 0, 3, 4, 3, 1})), "length check 21 failed");
  EXPECT_EQ(ErrText(Hello({0, 43, 0, 3, 200, 3, 4})), "length check 22 failed");
  // An empty body has no count byte to read.
  EXPECT_EQ(ErrText(Hello({0, 43, 0, 0})), "length check 19 failed");
  // Two extensions in a row also prove that the walk steps over the first by its 4-byte header
  // plus 5 bytes of body.
  auto fine = Compute(Hello({0, 43, 0, 5, 4, 0x0a, 0x0a, 3, 4, 0, 13, 0, 4, 0, 2, 4, 3}));
  ASSERT_TRUE(fine.Ok());
  EXPECT_EQ(fine->Versions, (std::vector<uint16_t>{0x0a0a, 0x0304}));
  EXPECT_EQ(fine->SignatureAlgorithms, (std::vector<uint16_t>{0x0403}));
  EXPECT_EQ(fine->Extensions, (std::vector<uint16_t>{43, 13}));
}

TEST(Ja3, Truncations) {
  // Every prefix of a real ClientHello fails cleanly (and ASan sees no overread).
  auto full = Fixture("tls_curl.bin");
  // The fixture has to end with its record; with bytes left over, a shorter prefix would still
  // parse.
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    EXPECT_FALSE(Compute(cut).Ok()) << n;
  }
}

TEST(Ja3, EqualsIgnoringOrder) {
  // The extension types are listed in ascending order, as the receiver of an order-ignoring
  // comparison needs.
  ClientHello ref{0x0303, {0x1301, 0x1302}, {0, 10, 13}, {29}, {}, {}, {0x0403}, ""};
  ClientHello other = ref;
  other.Extensions = {13, 0, 10};
  other.ServerName = "x";
  other.Versions = {0x0304};
  EXPECT_TRUE(ref.Equals(other, true));
  EXPECT_FALSE(ref.Equals(other, false));
  other.CipherSuites = {0x1301, 0x1303};
  EXPECT_FALSE(ref.Equals(other, true));
}

}  // namespace
}  // namespace velkor::sniff::ja3
