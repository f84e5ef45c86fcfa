#include "protocol/vrn/wire/mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "common/exceptions/exceptions.h"

namespace velkor::protocol::vrn::wire {

namespace {

namespace exceptions = common::exceptions;

struct ThreadMac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  common::uuid::UUID keyed;
  bool has_key = false;
  ~ThreadMac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

const Error& macError() {
  static const Error e = exceptions::New("relay tag: HMAC-SHA256 unavailable");
  return e;
}

}  // namespace

Result<std::array<uint8_t, 32>> sessionMac(const common::uuid::UUID& session_id,
                                           std::initializer_list<std::span<const uint8_t>> parts) {
  thread_local ThreadMac t;
  if (t.ctx == nullptr) {
    t.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (t.mac == nullptr) return macError();
    t.ctx = EVP_MAC_CTX_new(t.mac);
    if (t.ctx == nullptr) return macError();
  }
  int ok;
  if (!t.has_key || t.keyed != session_id) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    t.has_key = false;
    ok = EVP_MAC_init(t.ctx, session_id.bytes.data(), session_id.bytes.size(), params);
    if (ok != 1) return macError();
    t.keyed = session_id;
    t.has_key = true;
  } else {
    // A null key restarts with the key already set.
    ok = EVP_MAC_init(t.ctx, nullptr, 0, nullptr);
    if (ok != 1) {
      t.has_key = false;
      return macError();
    }
  }
  for (auto part : parts) {
    if (part.empty()) continue;
    if (EVP_MAC_update(t.ctx, part.data(), part.size()) != 1) {
      t.has_key = false;
      return macError();
    }
  }
  std::array<uint8_t, 32> out{};
  size_t n = 0;
  if (EVP_MAC_final(t.ctx, out.data(), &n, out.size()) != 1 || n != out.size()) {
    t.has_key = false;
    return macError();
  }
  return out;
}

}  // namespace velkor::protocol::vrn::wire
