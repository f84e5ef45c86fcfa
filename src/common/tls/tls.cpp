/*
 * Chooses the handshake route from the configuration's run-time type: a compat configuration does
 * everything itself, while others wrap the connection first and then run the handshake under the
 * context.
 */
#include "common/tls/tls.h"

namespace velkor::common::tls {

Result<std::shared_ptr<Conn>> ClientHandshake(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                                              Config& config) {
  // Tested first, since a compat configuration also has a Client method and would fit the general
  // route below.
  if (auto* compat = dynamic_cast<ConfigCompat*>(&config)) return compat->ClientHandshake(ctx, std::move(conn));
  auto tls_conn = config.Client(std::move(conn));
  if (!tls_conn.Ok()) return tls_conn.Err();
  if (Error err = (*tls_conn)->HandshakeContext(ctx)) return err;
  return tls_conn;
}

Result<std::shared_ptr<Conn>> ServerHandshake(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                                              ServerConfig& config) {
  if (auto* compat = dynamic_cast<ServerConfigCompat*>(&config)) {
    return compat->ServerHandshake(ctx, std::move(conn));
  }
  auto tls_conn = config.Server(std::move(conn));
  if (!tls_conn.Ok()) return tls_conn.Err();
  if (Error err = (*tls_conn)->HandshakeContext(ctx)) return err;
  return tls_conn;
}

}  // namespace velkor::common::tls
