// Pieces the configurations share with the connection and certificate code.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "common/tls/tls.h"

namespace velkor::tls::internal {

// Takes ownership of ssl, already set up as a client or server; no I/O yet.
std::shared_ptr<common::tls::Conn> NewConn(SSL* ssl, std::shared_ptr<common::network::Conn> conn);

// The OpenSSL error queue (emptied) as one error, prefixed with what failed.
Error SSLError(std::string_view what);

}  // namespace velkor::tls::internal
