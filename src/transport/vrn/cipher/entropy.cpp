/*
 * Produces random bytes from two user-space generators, both seeded by SystemRandom. RngAES
 * encrypts its own last output again and again, while RngChacha8 reads from a ChaCha8 stream. Each
 * locks a mutex, counts its reads and draws fresh key material once the count has passed its
 * limit. NewEntropy picks one by CPU features, Entropy keeps a single instance for the process,
 * and FillRand loops over it because a read may be short.
 */
#include "transport/vrn/cipher/entropy.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions/error.h"

namespace velkor::transport::vrn::cipher {

void SystemRandom(Bytes p) {
  size_t at = 0;
  while (at < p.size()) {
    // getrandom may return fewer bytes than asked, so the loop carries on from at.
    ssize_t n = getrandom(p.data() + at, p.size() - at, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Panic("entropy: system random source failed");
    }
    at += static_cast<size_t>(n);
  }
}

// AES ----------------------------------------------------------------------

RngAES::RngAES(uint64_t rekey_after) : rekey_after_(rekey_after) {
  std::array<uint8_t, 16> key;
  SystemRandom(key);
  SystemRandom(seed_);
  SetKey(key.data());
}

RngAES::RngAES(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& seed, uint64_t rekey_after)
    : seed_(seed), rekey_after_(rekey_after) {
  SetKey(key.data());
}

RngAES::~RngAES() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Takes no lock itself: it runs in a constructor or from Read, which already holds mu_. The
// context is made once and reused for later keys.
void RngAES::SetKey(const uint8_t* key) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    Panic("entropy: cannot make the AES cipher");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
}

size_t RngAES::Read(Bytes p) {
  if (p.empty()) return 0;
  std::lock_guard lock(mu_);
  // With a limit of 2, three reads bring the count to 3 and the fourth changes the key and sets it
  // to 0. Empty reads return earlier and are not counted.
  if (count_ > rekey_after_) {
    std::array<uint8_t, 16> key;
    SystemRandom(key);
    SystemRandom(seed_);
    SetKey(key.data());
    count_ = 0;
  } else {
    count_++;
  }
  int n = 0;
  // The result overwrites seed_, so it is both this read's output and the next read's input.
  if (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), seed_.data(), &n, seed_.data(), 16) != 1 || n != 16) {
    Panic("entropy: AES failed");
  }
  // What a short read leaves of the block is discarded: after 5 bytes the next read starts a new
  // block.
  const size_t k = std::min<size_t>(p.size(), 16);
  std::memcpy(p.data(), seed_.data(), k);
  return k;
}

uint64_t RngAES::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

// ChaCha8 ------------------------------------------------------------------

namespace {

// n must lie between 1 and 31, as a shift by 32 would be undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void QR(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = Rotl(d ^ a, 16);
  c += d;
  b = Rotl(b ^ c, 12);
  a += b;
  d = Rotl(d ^ a, 8);
  c += d;
  b = Rotl(b ^ c, 7);
}

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Four blocks with counters counter .. counter+3; buf holds them
// interleaved: word w of block b at 32-bit index w * 4 + b.
void Block(const std::array<uint64_t, 4>& seed, std::array<uint64_t, 32>& buf, uint32_t counter) {
  uint32_t words[64];
  for (int b = 0; b < 4; b++) {
    uint32_t in[16];
    for (int i = 0; i < 4; i++) in[i] = kSigma[i];
    for (int i = 0; i < 4; i++) {
      // Each 64-bit seed word fills two key words, low half first, in state words 4 to 11.
      in[4 + 2 * i] = static_cast<uint32_t>(seed[i]);
      in[5 + 2 * i] = static_cast<uint32_t>(seed[i] >> 32);
    }
    in[12] = counter + static_cast<uint32_t>(b);
    in[13] = in[14] = in[15] = 0;
    uint32_t out[16];
    ChaChaPermute(in, out, 8);
    // Only the key words carry secret input: adding back the others would
    // change nothing an observer could not undo.
    for (int w = 4; w < 12; w++) out[w] += in[w];
    // Word 5 of block 2 lands at index 22, which becomes the low half of buf[11].
    for (int w = 0; w < 16; w++) words[w * 4 + b] = out[w];
  }
  for (int i = 0; i < 32; i++) {
    buf[i] = static_cast<uint64_t>(words[2 * i]) | (static_cast<uint64_t>(words[2 * i + 1]) << 32);
  }
}

// A fill makes 4 blocks, or 32 words of 64 bits. One key serves the counters 0, 4, 8 and 12, and
// the last 4 words of the fourth fill are held back as the next key.
constexpr uint32_t kCtrInc = 4;
constexpr uint32_t kCtrMax = 16;
constexpr uint32_t kReseedWords = 4;

}  // namespace

void ChaChaPermute(const uint32_t in[16], uint32_t out[16], int rounds) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass does two rounds, first columns and then diagonals, so rounds should be even. The
  // input is not added back; callers do that themselves.
  for (int r = 0; r < rounds; r += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
  std::memcpy(out, x, sizeof x);
}

void ChaCha8::Init(const std::array<uint8_t, 32>& seed) {
  for (int i = 0; i < 4; i++) {
    uint64_t v = 0;
    // Reads the seed little-endian: bytes 1, 2 and then zeros give 0x0201.
    for (int k = 7; k >= 0; k--) v = (v << 8) | seed[static_cast<size_t>(i * 8 + k)];
    seed_[i] = v;
  }
  Block(seed_, buf_, 0);
  c_ = 0;
  i_ = 0;
  n_ = 32;
  // Drops leftover bytes of the old stream, which would otherwise come out first.
  spare_len_ = 0;
}

void ChaCha8::Refill() {
  c_ += kCtrInc;
  if (c_ == kCtrMax) {
    // Must run before Block overwrites buf_.
    for (uint32_t k = 0; k < kReseedWords; k++) seed_[k] = buf_[32 - kReseedWords + k];
    c_ = 0;
  }
  Block(seed_, buf_, c_);
  i_ = 0;
  n_ = 32;
  // The fourth fill hands out 28 words, so one key yields 3 * 32 + 28 = 124 words, or 992 bytes.
  if (c_ == kCtrMax - kCtrInc) n_ = 32 - kReseedWords;
}

uint64_t ChaCha8::Next() {
  for (;;) {
    if (i_ < n_) return buf_[i_++];
    Refill();
  }
}

void ChaCha8::Read(Bytes p) {
  size_t at = 0;
  // After a 3-byte read 5 bytes are spare, and the next read starts at spare_[3]. This keeps the
  // stream the same however reads are split.
  while (spare_len_ > 0 && at < p.size()) {
    p[at++] = spare_[8 - spare_len_];
    spare_len_--;
  }
  auto put = [](uint8_t* d, uint64_t v, size_t n) {
    for (size_t k = 0; k < n; k++) d[k] = static_cast<uint8_t>(v >> (8 * k));
  };
  for (; p.size() - at >= 8; at += 8) put(p.data() + at, Next(), 8);
  if (at < p.size()) {
    put(spare_.data(), Next(), 8);
    const size_t left = p.size() - at;
    std::memcpy(p.data() + at, spare_.data(), left);
    spare_len_ = static_cast<uint32_t>(8 - left);
  }
}

namespace {
std::array<uint8_t, 32> FreshSeed() {
  std::array<uint8_t, 32> s;
  SystemRandom(s);
  return s;
}
}  // namespace

RngChacha8::RngChacha8(uint64_t reseed_after) : rand_(FreshSeed()), reseed_after_(reseed_after) {}

RngChacha8::RngChacha8(const std::array<uint8_t, 32>& seed, uint64_t reseed_after)
    : rand_(seed), reseed_after_(reseed_after) {}

size_t RngChacha8::Read(Bytes p) {
  if (p.empty()) return 0;
  std::lock_guard lock(mu_);
  if (count_ <= reseed_after_) {
    count_++;
  } else {
    rand_.Init(FreshSeed());
    count_ = 0;
  }
  // Fills all of p in one call, unlike RngAES.
  rand_.Read(p);
  return p.size();
}

uint64_t RngChacha8::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

// Selection ----------------------------------------------------------------

bool HasHardwareAESGCM() { return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul"); }

std::unique_ptr<RandomReader> NewEntropyAES() { return std::make_unique<RngAES>(); }
std::unique_ptr<RandomReader> NewEntropyChacha8() { return std::make_unique<RngChacha8>(); }
std::unique_ptr<RandomReader> NewEntropy() { return HasHardwareAESGCM() ? NewEntropyAES() : NewEntropyChacha8(); }

RandomReader& Entropy() {
  // Never destroyed: detached send tasks may still seal while the process exits.
  static RandomReader* const source = NewEntropy().release();
  return *source;
}

void FillRand(Bytes p) {
  // Each Read locks by itself, so concurrent callers may interleave. Filling 40 bytes takes three
  // reads with AES and one with ChaCha8.
  RandomReader& r = Entropy();
  size_t at = 0;
  while (at < p.size()) at += r.Read(p.subspan(at));
}

}  // namespace velkor::transport::vrn::cipher
