// TLS client and server set-up on OpenSSL: configurations built from the TLS
// option records, TLS connections over any of our stream connections (a BIO
// that reads and writes the wrapped network::Conn, so TLS runs as well over a
// detour or an in-memory pipe as over a socket), handshakes with a fixed time
// bound, and self-made certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger/logger.h"
#include "common/ntp/ntp.h"
#include "common/tls/tls.h"
#include "option/tls.h"
#include "runtime/clock.h"
#include "runtime/context.h"

struct x509_st;      // OpenSSL's X509
struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace velkor::tls {

using common::tls::Config;
using common::tls::ServerConfig;

// Every handshake ends within this time, or sooner with its context.
inline constexpr runtime::Duration kHandshakeTimeout = std::chrono::seconds(15);

// The configuration's handshake (Config::Client or Server and the
// connection's HandshakeContext) under a context ending kHandshakeTimeout
// after the call. On failure the stream is left open for the caller.
Result<std::shared_ptr<common::tls::Conn>> ClientHandshake(const runtime::Context& ctx,
                                                           std::shared_ptr<common::network::Conn> conn, Config& config);
Result<std::shared_ptr<common::tls::Conn>> ServerHandshake(const runtime::Context& ctx,
                                                           std::shared_ptr<common::network::Conn> conn,
                                                           ServerConfig& config);

// "1.0" .. "1.3" to 0x0301 .. 0x0304.
Result<uint16_t> ParseTLSVersion(std::string_view text);

// A parsed certificate chain (leaf first) with its private key.
class KeyPair {
 public:
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
  // Borrowed; they live as long as the pair.
  x509_st* Leaf() const;
  evp_pkey_st* Key() const;

 private:
  friend Result<std::shared_ptr<const KeyPair>> ParseKeyPair(std::string_view, std::string_view);
  KeyPair() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Certificates in PEM from certificate_pem (leaf first) and the PEM key,
// which must belong to the leaf.
Result<std::shared_ptr<const KeyPair>> ParseKeyPair(std::string_view certificate_pem, std::string_view key_pem);

struct CertificatePEM {
  std::string certificate;  // "CERTIFICATE"
  std::string key;          // "PRIVATE KEY" (PKCS #8)
};

// A server certificate for server_name on a new 2,048-bit RSA key, valid from
// an hour before now to expire; signed by parent (certificate and key) when
// given, else by itself. An empty time source means the system clock.
Result<CertificatePEM> GenerateCertificate(x509_st* parent, evp_pkey_st* parent_key, const common::ntp::TimeFunc& time,
                                           std::string_view server_name, runtime::WallTime expire);
// GenerateCertificate valid for one hour, parsed.
Result<std::shared_ptr<const KeyPair>> GenerateKeyPair(x509_st* parent, evp_pkey_st* parent_key,
                                                       const common::ntp::TimeFunc& time, std::string_view server_name);

// A client configuration from the outbound TLS options; server_address
// stands in for an empty server_name.
Result<std::shared_ptr<Config>> NewSTDClient(const runtime::Context& ctx, std::string_view server_address,
                                             const option::OutboundTLSOptions& options);

// A server configuration from the inbound TLS options; none (and no error)
// when TLS is not enabled. Start watches the certificate and key files and
// reloads them on change; Close stops that.
Result<std::shared_ptr<ServerConfig>> NewSTDServer(const runtime::Context& ctx,
                                                   std::shared_ptr<common::logger::Logger> logger,
                                                   const option::InboundTLSOptions& options);

}  // namespace velkor::tls
