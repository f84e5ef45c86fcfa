// The server side of an HTTP/1.x forward proxy for one client stream:
// CONNECT tunnels, upgrade requests relayed raw, and absolute-form requests
// forwarded over streams that the handler routes. Basic proxy credentials
// are checked when users are configured (the scheme name in any letter case).
#pragma once

#include <functional>
#include <memory>

#include "common/auth/auth.h"
#include "common/bufio/buffered_reader.h"
#include "common/network/dialer.h"
#include "common/httpproxy/message.h"
#include "runtime/clock.h"

namespace velkor::common::httpproxy {

struct HandshakeOptions {
  // For reading one request head (and a request body); also bounds how long
  // a kept-alive connection may stay idle.
  runtime::Duration read_timeout = std::chrono::seconds(60);
  // For the destination's answer to a forwarded request, and for each read
  // of its body.
  runtime::Duration exchange_timeout = std::chrono::seconds(60);
  // For reading the connection's first request head, in place of
  // read_timeout; zero: read_timeout.
  runtime::Duration handshake_timeout{};
  // When set and true for a destination, a request to it gets 403 and ends
  // the connection.
  std::function<bool(const metadata::Socksaddr&)> refuse_destination;
};

// Serves the connection until it ends: none after handing a CONNECT tunnel
// to the handler, the copy's result after an upgrade, else the error that
// ended the request loop.
//
// Forwarded requests and upgrades reach the handler from tasks of their own,
// which may still be starting when this returns: they share the handler.
Error HandleConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                         bufio::BufferedReader& reader, const std::shared_ptr<auth::Authenticator>& authenticator,
                         std::shared_ptr<network::TCPConnectionHandlerEx> handler, const metadata::Socksaddr& source,
                         network::CloseHandler on_close, const HandshakeOptions& options = {});

// The pieces of the loop, exposed for tests.
void RemoveHopByHopHeaders(Header& header);
void RemoveExtraHTTPHostPort(Request& request);
// Status line, the fields, "Content-Length: 0" and the empty line.
std::string ResponseWith(const Request& request, int status,
                         const std::vector<std::pair<std::string, std::string>>& fields);
// The bytes of complete base64 groups before the first fault.
std::string DecodeBasicLenient(std::string_view text);

}  // namespace velkor::common::httpproxy
