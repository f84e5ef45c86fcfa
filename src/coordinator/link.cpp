#include "coordinator/link.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "common/http/client.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;
namespace metadata = common::metadata;
using common::network::Conn;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host and port of an endpoint; the port is empty when none is given.
void Split(std::string_view endpoint, std::string_view* host, std::string_view* port) {
  if (!metadata::SplitHostPort(endpoint, host, port)) {
    *host = metadata::unwrapIPv6Address(endpoint);
    *port = {};
  }
}

// The stream to the endpoint, wrapped in TLS unless it is local.
Result<std::shared_ptr<Conn>> Open(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint) {
  auto conn = dialer.dial(ctx, EndpointAddress(endpoint));
  if (!conn.Ok()) return conn.Err();
  if (IsLocalEndpoint(endpoint)) return *conn;
  option::OutboundTLSOptions o;
  o.Enabled = true;
  o.ServerName = EndpointHost(endpoint);
  o.MinVersion = "1.2";
  if (!dialer.roots.empty()) o.Certificate = dialer.roots;
  auto config = tls::NewSTDClient(ctx, o.ServerName, o);
  if (!config.Ok()) {
    (void)(*conn)->Close();
    return config.Err();
  }
  auto t = tls::ClientHandshake(ctx, *conn, **config);
  if (!t.Ok()) {
    (void)(*conn)->Close();
    return t.Err();
  }
  return std::shared_ptr<Conn>(*t);
}

runtime::Clock& ClockOf(const LinkDialer& d) { return d.clock ? *d.clock : runtime::SystemClock(); }

}  // namespace

Result<std::shared_ptr<Conn>> SystemDial(const runtime::Context& ctx, const std::string& address) {
  std::string_view host, port;
  if (!metadata::SplitHostPort(address, &host, &port)) return ex::New("dial ", address, ": missing port");
  auto deadline = runtime::SystemClock().Now() + kDialTimeout;
  std::vector<common::socket::Address> candidates;
  auto ip = metadata::ParseAddr(host);
  auto port_number = metadata::ParseSocksaddrHostPortStr("0.0.0.0", port).Port;
  if (ip.IsValid()) {
    auto a = common::socket::Address::Parse(ip.String(), port_number);
    if (!a.Ok()) return a.Err();
    candidates.push_back(*a);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h(host);
    if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
      return ex::New("lookup ", h, ": ", gai_strerror(rc));
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      char text[64] = {};
      if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      auto a = common::socket::Address::Parse(text, port_number);
      if (a.Ok()) candidates.push_back(*a);
    }
    freeaddrinfo(res);
  }
  Error last = ex::New("dial ", address, ": no address");
  for (const auto& a : candidates) {
    if (ctx.Err()) return ctx.Err();
    auto c = common::socket::DialTCP(a, deadline);
    if (c.Ok()) return std::shared_ptr<Conn>(*c);
    last = c.Err();
  }
  return last;
}

bool IsLocalEndpoint(std::string_view endpoint) {
  std::string_view host, port;
  Split(endpoint, &host, &port);
  if (Lower(host) == "localhost") return true;
  auto ip = metadata::ParseAddr(host);
  return ip.IsValid() && ip.IsLoopback();
}

std::string EndpointHost(std::string_view endpoint) {
  std::string_view host, port;
  Split(endpoint, &host, &port);
  return std::string(host);
}

std::string EndpointAddress(std::string_view endpoint) {
  std::string_view host, port;
  Split(endpoint, &host, &port);
  if (port.empty()) port = IsLocalEndpoint(endpoint) ? "80" : "443";
  return metadata::JoinHostPort(host, port);
}

Result<std::shared_ptr<common::http::WebSocketConn>> DialWebSocket(const runtime::Context& ctx,
                                                                   const LinkDialer& dialer,
                                                                   std::string_view endpoint, const Headers& headers,
                                                                   runtime::Duration timeout) {
  runtime::Clock& clock = ClockOf(dialer);
  auto [dial_ctx, cancel] = runtime::WithTimeout(ctx, timeout, &clock);
  auto deadline = clock.Now() + timeout;
  auto stream = Open(dial_ctx, dialer, endpoint);
  if (!stream.Ok()) {
    cancel();
    return stream.Err();
  }
  common::http::WebSocketDialOptions o;
  o.host = std::string(endpoint);
  o.path = std::string(kWebSocketPath);
  o.headers = headers;
  auto ws = common::http::NewWebSocketClient(dial_ctx, clock, *stream, o, deadline);
  cancel();
  return ws;
}

Result<Answer> HTTPSyncHost(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint,
                            const std::string& encoded, const Headers& headers) {
  runtime::Clock& clock = ClockOf(dialer);
  auto [sync_ctx, cancel] = runtime::WithTimeout(ctx, kSyncTimeout, &clock);
  auto deadline = clock.Now() + kSyncTimeout;
  auto stream = Open(sync_ctx, dialer, endpoint);
  if (!stream.Ok()) {
    cancel();
    return stream.Err();
  }
  common::http::Request req;
  req.method = "POST";
  req.host = std::string(endpoint);
  req.target = std::string(kSyncPath);
  req.headers = headers;
  req.headers.emplace_back("Content-Type", "application/x-protobuf");
  req.body = encoded;
  auto res = common::http::RoundTrip(sync_ctx, clock, *stream, req, deadline);
  cancel();
  if (!res.Ok()) return res.Err();
  if (res->status == 204) return Answer{};
  if (res->status != 200) return ex::New("http sync status ", res->status, " from ", endpoint);
  auto answer = std::make_shared<data::SMCMessage>();
  if (!answer->ParseFromString(res->body)) {
    return ex::Cause(ex::New("cannot parse invalid wire-format data"), "unmarshal smc message");
  }
  return Answer(std::move(answer));
}

Result<SyncResult> HTTPSync(const runtime::Context& ctx, const LinkDialer& dialer, const SyncOrder& order,
                            const data::CMSMessage& message, const Headers& headers) {
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return ex::Cause(ex::New("serialise failed"), "marshal cms message");
  size_t n = order.endpoints.size();
  if (n == 0) return ex::New("no coordinator hostnames configured for http sync");
  size_t first = order.next % n;
  size_t count = order.pinned ? 1 : n;
  Error last;
  for (size_t k = 0; k < count; ++k) {
    if (ctx.Err()) return ex::Cause(ctx.Err(), "connection canceled");
    size_t i = (first + k) % n;
    auto r = HTTPSyncHost(ctx, dialer, order.endpoints[i], encoded, headers);
    if (r.Ok()) return SyncResult{*r, i};
    if (dialer.logger) dialer.logger->Debug("http sync failed (", order.endpoints[i], "): ", r.Err().Text());
    last = r.Err();
  }
  return ex::Cause(last, "http sync failed");
}

}  // namespace velkor::coordinator
