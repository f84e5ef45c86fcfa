// The pipe's entropy source for nonces and random prefixes: a user-space
// generator seeded from the system's random source, re-keyed after
// 16,777,216 reads. AES-128 in output-feedback steps where the CPU has AES
// instructions, a ChaCha8 stream (the chacha8rand construction) otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/io/io.h"

namespace velkor::transport::vrn::cipher {

using common::io::Bytes;

class RandomReader {
 public:
  virtual ~RandomReader() = default;
  // Fills a prefix of p and returns its length (never an error).
  virtual size_t Read(Bytes p) = 0;
};

constexpr uint64_t kReadsPerKey = 16777215;

class RngAES final : public RandomReader {
 public:
  // From the system's random source; rekey_after is the read count above
  // which the next read first draws a new key and seed.
  explicit RngAES(uint64_t rekey_after = kReadsPerKey);
  // A fixed key and seed (for tests).
  RngAES(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& seed, uint64_t rekey_after = kReadsPerKey);
  ~RngAES() override;
  // At most 16 bytes per read.
  size_t Read(Bytes p) override;
  uint64_t Count();

 private:
  void SetKey(const uint8_t* key);
  std::mutex mu_;
  void* ctx_ = nullptr;                // EVP_CIPHER_CTX, guarded by mu_
  std::array<uint8_t, 16> seed_{};     // guarded by mu_
  uint64_t count_ = 0;                 // guarded by mu_
  const uint64_t rekey_after_;
};

// The chacha8rand generator: ChaCha8 blocks four at a time, interleaved by
// word, only the key words added back; 992 of every 1,024 bytes are output
// and the last 32 become the next key.
class ChaCha8 {
 public:
  explicit ChaCha8(const std::array<uint8_t, 32>& seed) { Init(seed); }
  void Init(const std::array<uint8_t, 32>& seed);
  void Read(Bytes p);
  uint64_t Next();

 private:
  void Refill();
  std::array<uint64_t, 4> seed_{};
  std::array<uint64_t, 32> buf_{};
  uint32_t i_ = 0;
  uint32_t n_ = 0;
  uint32_t c_ = 0;
  std::array<uint8_t, 8> spare_{};  // bytes of a word not yet handed out
  uint32_t spare_len_ = 0;
};

// The ChaCha permutation (rounds / 2 double rounds) of a 16-word state.
void ChaChaPermute(const uint32_t in[16], uint32_t out[16], int rounds);

class RngChacha8 final : public RandomReader {
 public:
  explicit RngChacha8(uint64_t reseed_after = kReadsPerKey);
  RngChacha8(const std::array<uint8_t, 32>& seed, uint64_t reseed_after = kReadsPerKey);
  size_t Read(Bytes p) override;
  uint64_t Count();

 private:
  std::mutex mu_;
  ChaCha8 rand_;         // guarded by mu_
  uint64_t count_ = 0;   // guarded by mu_
  const uint64_t reseed_after_;
};

std::unique_ptr<RandomReader> NewEntropy();
std::unique_ptr<RandomReader> NewEntropyAES();
std::unique_ptr<RandomReader> NewEntropyChacha8();
// Whether NewEntropy picks AES (AES and carry-less multiply instructions).
bool HasHardwareAESGCM();

// The package's source, made on first use.
RandomReader& Entropy();
// Fills all of p from Entropy().
void FillRand(Bytes p);

// The system's cryptographic random source; a failure stops the program.
void SystemRandom(Bytes p);

}  // namespace velkor::transport::vrn::cipher
