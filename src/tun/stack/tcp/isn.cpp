/*
 * Mixes a keyed hash of a flow's addresses and ports with a clock that ticks every 4000 ns to pick
 * its first sequence number. The key is drawn once per source and stays fixed, so one flow's
 * numbers differ just by elapsed ticks.
 */
#include "tun/stack/tcp/isn.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <random>

namespace velkor::tun::stack::tcp {

namespace {

EVP_MAC* SipHashMac() {
  // Fetched on the first call and kept for the life of the process. A failed fetch is kept too, as
  // null, and SipHash then aborts.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

}  // namespace

IsnSource::IsnSource() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // No OpenSSL randomness: the kernel's pool through random_device.
    std::random_device rd;
    for (auto& b : key_) b = static_cast<uint8_t>(rd());
  }
}

uint64_t IsnSource::SipHash(const Key& key, std::span<const uint8_t> msg) {
  EVP_MAC* mac = SipHashMac();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx) std::abort();  // the default provider always has SipHash
  // OpenSSL's SipHash gives 16 bytes by default, so the 8-byte size has to be set.
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  uint8_t out[8] = {};
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 && EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
            EVP_MAC_final(ctx, out, &len, sizeof(out)) == 1 && len == sizeof(out);
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];  // little-endian, as the reference prints it
  return h;
}

Seq IsnSource::Next(const FlowId& id, std::chrono::nanoseconds now) const {
  // Room for two 16-byte addresses and two 2-byte ports; an IPv4 flow fills 12 bytes.
  uint8_t msg[36];
  size_t n = 0;
  auto put = [&](std::span<const uint8_t> b) {
    for (uint8_t x : b) msg[n++] = x;
  };
  put(id.local.Span());
  msg[n++] = static_cast<uint8_t>(id.local_port >> 8);
  msg[n++] = static_cast<uint8_t>(id.local_port);
  put(id.remote.Span());
  msg[n++] = static_cast<uint8_t>(id.remote_port >> 8);
  msg[n++] = static_cast<uint8_t>(id.remote_port);
  uint64_t f = SipHash(key_, std::span<const uint8_t>(msg, n));
  // The sum wraps. At 3999 ns the clock adds 0, at 4,000,000 ns it adds 1000.
  return static_cast<Seq>(f) + static_cast<Seq>(now.count() / 4000);
}

}  // namespace velkor::tun::stack::tcp
