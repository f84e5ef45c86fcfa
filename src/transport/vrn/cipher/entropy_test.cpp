/*
 * Tests both generators with fixed seeds, for which the output is known, and the process-wide
 * source for basic behaviour only. The ChaCha tests build up in steps: the bare permutation
 * against OpenSSL, the first words of the stream, then its independence from read sizes. The two
 * generator classes get a limit of 2, so that the switch to fresh key material is reached within
 * four reads.
 */
#include "transport/vrn/cipher/entropy.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <vector>

namespace velkor::transport::vrn::cipher {
namespace {

std::array<uint8_t, 16> Seq16(uint8_t start, uint8_t step) {
  std::array<uint8_t, 16> a;
  // Seq16(0, 0x11) gives 00, 11, 22 up to ff, and Seq16(0, 1) gives 00 to 0f.
  for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(start + i * step);
  return a;
}

// FIPS-197 appendix C.1: the first read is the encryption of the seed.
TEST(RngAES, PublishedVectorAndFeedback) {
  RngAES r(Seq16(0, 1), Seq16(0, 0x11));
  std::array<uint8_t, 16> a, b;
  EXPECT_EQ(r.Read(a), 16u);
  const std::array<uint8_t, 16> want = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                        0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(a, want);
  EXPECT_EQ(r.Read(b), 16u);
  RngAES again(Seq16(0, 1), a);  // the second output is the encryption of the first
  std::array<uint8_t, 16> c;
  (void)again.Read(c);
  EXPECT_EQ(b, c);
  EXPECT_NE(a, b);
}

TEST(RngAES, ShortReadsAndRekey) {
  RngAES r(Seq16(0, 1), Seq16(0, 0x11), /*rekey_after=*/2);
  std::vector<uint8_t> buf(40);
  EXPECT_EQ(r.Read(buf), 16u);
  EXPECT_EQ(r.Read({}), 0u);
  // The empty read left the count alone.
  EXPECT_EQ(r.Count(), 1u);
  size_t at = 0, reads = 0;
  // A second generator does the filling, so the count of r stays at 1 for the checks below.
  RngAES fill(Seq16(0, 1), Seq16(0, 0x11));
  while (at < buf.size()) {
    at += fill.Read(Bytes(buf).subspan(at));
    reads++;
  }
  // The 40 bytes come as 16, 16 and 8.
  EXPECT_EQ(reads, 3u);
  (void)r.Read(buf);
  (void)r.Read(buf);
  // A count of 3 is already above the limit, but the key changes only when the next read starts.
  EXPECT_EQ(r.Count(), 3u);
  (void)r.Read(buf);  // count above the limit: new key and seed, count restarts
  EXPECT_EQ(r.Count(), 0u);
}

// The permutation at 20 rounds with the full add-back is ChaCha20: compare
// with OpenSSL's keystream.
TEST(ChaCha, PermutationMatchesChaCha20) {
  // The first four bytes of iv are the block counter, 1 in little-endian order; the other twelve
  // are the nonce.
  uint8_t key[32], iv[16] = {1, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  // Encrypting zeros yields the bare keystream.
  uint8_t zeros[64] = {}, stream[64];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, stream, &n, zeros, 64), 1);
  EVP_CIPHER_CTX_free(ctx);
  // RFC 8439 section 2.3.2 begins so.
  const uint8_t rfc[8] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15};
  EXPECT_EQ(std::vector<uint8_t>(stream, stream + 8), std::vector<uint8_t>(rfc, rfc + 8));

  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) in[4 + i] = static_cast<uint32_t>(key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | key[4 * i + 3] << 24);
  for (int i = 0; i < 4; i++) in[12 + i] = static_cast<uint32_t>(iv[4 * i] | iv[4 * i + 1] << 8 | iv[4 * i + 2] << 16 | iv[4 * i + 3] << 24);
  uint32_t out[16];
  ChaChaPermute(in, out, 20);
  uint8_t ours[64];
  for (int w = 0; w < 16; w++) {
    // ChaChaPermute leaves out the final addition of the input, so it is done here for all 16
    // words.
    uint32_t v = out[w] + in[w];
    for (int k = 0; k < 4; k++) ours[4 * w + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  EXPECT_EQ(std::vector<uint8_t>(ours, ours + 64), std::vector<uint8_t>(stream, stream + 64));
}

// The published chacha8rand sample: seed "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456".
TEST(ChaCha8, PublishedVector) {
  std::array<uint8_t, 32> seed;
  const char* text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456";
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(text[i]);
  ChaCha8 c(seed);
  // These two values hold word 0 of blocks 0 and 1, then of blocks 2 and 3, so they cover the
  // counter and the interleaving. Word 0 is no key word and gets no add-back.
  EXPECT_EQ(c.Next(), 0xb773b6063d4616a5ull);
  EXPECT_EQ(c.Next(), 0x1160af22a66abc3cull);
}

TEST(ChaCha8, StreamIsIndependentOfReadSizes) {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>('A' + i);
  ChaCha8 whole(seed), parts(seed);
  // 5000 bytes go past the fifth change of key, at 5 * 992 = 4960.
  std::vector<uint8_t> a(5000), b(5000);
  whole.Read(a);
  size_t at = 0;
  // The sizes run 1, 4, 7 up to 37, then 3, 6 and on; most are no multiple of 8, so the spare
  // bytes are used at many offsets.
  for (size_t step = 1; at < b.size(); step = step % 37 + 3) {
    size_t n = std::min(step, b.size() - at);
    parts.Read(Bytes(b).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(a, b);
  // The words come out little-endian, and past the re-key every 992 bytes
  // the stream goes on without repeating.
  ChaCha8 words(seed);
  uint64_t first = words.Next();
  uint64_t from_bytes = 0;
  for (int k = 7; k >= 0; k--) from_bytes = (from_bytes << 8) | a[k];
  EXPECT_EQ(first, from_bytes);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 992), std::vector<uint8_t>(a.begin() + 992, a.begin() + 1984));
}

TEST(RngChacha8, ReadsAndReseed) {
  std::array<uint8_t, 32> seed{};
  RngChacha8 r(seed, /*reseed_after=*/2);
  std::vector<uint8_t> buf(40);
  EXPECT_EQ(r.Read(buf), 40u);
  EXPECT_EQ(r.Read({}), 0u);
  EXPECT_EQ(r.Count(), 1u);
  (void)r.Read(buf);
  (void)r.Read(buf);
  EXPECT_EQ(r.Count(), 3u);
  ChaCha8 plain(seed);
  // Three reads of 40 bytes use up 120 of these 200, so a fourth read without a reseed would still
  // be found in them.
  std::vector<uint8_t> stream(200);
  plain.Read(stream);
  (void)r.Read(buf);  // fresh seed: leaves the fixed seed's stream
  EXPECT_EQ(r.Count(), 0u);
  EXPECT_EQ(std::search(stream.begin(), stream.end(), buf.begin(), buf.end()), stream.end());
}

TEST(Entropy, FillRand) {
  std::vector<uint8_t> a(40, 0), b(40, 0);
  FillRand(a);
  FillRand(b);
  EXPECT_NE(a, b);
  // An empty span ends the loop before any read.
  FillRand({});
  EXPECT_EQ(NewEntropy() != nullptr, true);
}

}  // namespace
}  // namespace velkor::transport::vrn::cipher
