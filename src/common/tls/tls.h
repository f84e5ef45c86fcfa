// TLS contracts: the configurations the engine's TLS client and server set-up
// implement, and the two handshake functions every TLS user goes through.
// OpenSSL types stay out of this header; STDConfig hands out the SSL_CTX.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/network/conn.h"
#include "common/upstream.h"
#include "runtime/context.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace velkor::common::tls {

// What a handshake negotiated.
struct ConnState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;      // e.g. 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;  // ALPN
  std::string ServerName;          // SNI
  std::vector<std::vector<uint8_t>> PeerCertificates;  // DER, leaf first
};

// A TLS stream over another connection, which NetConn exposes.
class Conn : public network::Conn, public WithUpstreamNetConn {
 public:
  virtual ConnState ConnectionState() = 0;
  // Runs the handshake, bounded by the context.
  virtual Error HandshakeContext(const runtime::Context& ctx) = 0;
};

class Config {
 public:
  virtual ~Config() = default;
  // Wraps conn as the client side without handshaking.
  virtual Result<std::shared_ptr<Conn>> Client(std::shared_ptr<network::Conn> conn) = 0;
  virtual std::shared_ptr<Config> Clone() = 0;
  virtual std::vector<std::string> NextProtos() = 0;
  virtual Result<ssl_ctx_st*> STDConfig() = 0;
  virtual std::string ServerName() = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
};

// A configuration that performs the whole client handshake itself.
class ConfigCompat : public Config {
 public:
  virtual Result<std::shared_ptr<Conn>> ClientHandshake(const runtime::Context& ctx,
                                                       std::shared_ptr<network::Conn> conn) = 0;
};

class ServerConfig : public Config {
 public:
  virtual Error Close() = 0;
  virtual Result<std::shared_ptr<Conn>> Server(std::shared_ptr<network::Conn> conn) = 0;
  virtual Error Start() = 0;
};

class ServerConfigCompat : public ServerConfig {
 public:
  virtual Result<std::shared_ptr<Conn>> ServerHandshake(const runtime::Context& ctx,
                                                       std::shared_ptr<network::Conn> conn) = 0;
};

// The configuration's own handshake when it has one, else Client (or Server)
// and HandshakeContext. Errors come back unwrapped; a failed handshake leaves
// the underlying connection open for the caller to close.
Result<std::shared_ptr<Conn>> ClientHandshake(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                                              Config& config);
Result<std::shared_ptr<Conn>> ServerHandshake(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                                              ServerConfig& config);

}  // namespace velkor::common::tls
