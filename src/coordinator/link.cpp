/*
 * Opens connections to the coordination server and runs the WebSocket dial, the HTTP sync and
 * single HTTP requests over them. A stream is built in layers: Dial reaches the endpoint or its
 * proxy, ProxyConnect tunnels through the proxy when there is one, and Secure adds TLS unless
 * InClear exempts the endpoint. HTTPSync encodes its message once and walks the endpoint list
 * through HTTPSyncHost, whose response SyncAnswer turns into a result. The exchanges hold their
 * time limit twice, as a context and as a deadline on the dialer's clock. The functions here keep
 * no state between calls, so the caller carries the turn in SyncOrder.
 */
#include "coordinator/link.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "common/base64/base64.h"
#include "common/control/bind.h"
#include "common/exceptions/exceptions.h"
#include "common/http/client.h"
#include "common/metadata/addr.h"
#include "common/socket/socket.h"
#include "coordinator/coordhost/coordhost.h"
#include "data/records.h"
#include "tls/tls.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;
namespace metadata = common::metadata;
using common::network::Conn;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host and port of an endpoint; the port is empty when none is given.
void Split(std::string_view endpoint, std::string_view* host, std::string_view* port) {
  // A failed split is read as "no port given", so the whole text becomes the host. Callers that
  // must tell a malformed endpoint from a bare one use CheckEndpoint.
  if (!metadata::SplitHostPort(endpoint, host, port)) {
    *host = metadata::unwrapIPv6Address(endpoint);
    *port = {};
  }
}

// TLS over the stream unless the endpoint is reached in the clear.
Result<std::shared_ptr<Conn>> Secure(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint,
                                     std::shared_ptr<Conn> conn) {
  // The same stream comes back untouched here, so callers go on with the returned stream in both
  // cases.
  if (InClear(dialer, endpoint)) return conn;
  option::OutboundTLSOptions o;
  o.Enabled = true;
  // The server name carries no port, since certificates name hosts only.
  o.ServerName = EndpointHost(endpoint);
  o.MinVersion = "1.2";
  if (!dialer.roots.empty()) o.Certificate = dialer.roots;
  auto config = tls::NewSTDClient(ctx, o.ServerName, o);
  // On failure the stream is closed here, because the caller gets only the error back.
  if (!config.Ok()) {
    (void)conn->Close();
    return config.Err();
  }
  auto t = tls::ClientHandshake(ctx, conn, **config);
  if (!t.Ok()) {
    (void)conn->Close();
    return t.Err();
  }
  return std::shared_ptr<Conn>(*t);
}

Result<std::shared_ptr<Conn>> Dial(const runtime::Context& ctx, const LinkDialer& dialer, const std::string& address) {
  return dialer.dial ? dialer.dial(ctx, address) : SystemDial(ctx, address);
}

runtime::Clock& ClockOf(const LinkDialer& d) { return d.clock ? *d.clock : runtime::SystemClock(); }

// The stream to the endpoint, wrapped in TLS unless it is local. Through a
// proxy the proxy is dialled as any server address and a CONNECT tunnel
// (opened by deadline) then carries the TLS.
Result<std::shared_ptr<Conn>> Open(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint,
                                   const HTTPProxy* proxy = nullptr, runtime::MonoTime deadline = {}) {
  // With a proxy, only the proxy's address is dialled and the endpoint's name is first used in the
  // CONNECT below.
  auto conn = Dial(ctx, dialer, proxy ? proxy->address : EndpointAddress(endpoint, InClear(dialer, endpoint)));
  if (!conn.Ok()) return conn.Err();
  if (proxy) {
    Headers h;
    if (!proxy->authorization.empty()) h.emplace_back("Proxy-Authorization", proxy->authorization);
    // After CONNECT succeeds the bytes go to the endpoint, so the TLS that Secure adds is with the
    // endpoint and not with the proxy.
    if (Error err = common::http::ProxyConnect(ctx, ClockOf(dialer), *conn, EndpointAddress(endpoint), h, deadline)) {
      return ex::Cause(err, "proxy " + proxy->address);
    }
  }
  return Secure(ctx, dialer, endpoint, *conn);
}

}  // namespace

Result<std::shared_ptr<Conn>> SystemDial(const runtime::Context& ctx, const std::string& address) {
  return SystemDialBound(ctx, "", address);
}

// Turns the address into a list of candidates, one for a literal or the resolver's results for a
// name, and tries them in order until one connects. An empty iface leaves the sockets unbound.
Result<std::shared_ptr<Conn>> SystemDialBound(const runtime::Context& ctx, const std::string& iface,
                                              const std::string& address) {
  std::string_view host, port;
  if (!metadata::SplitHostPort(address, &host, &port)) return ex::New("dial ", address, ": missing port");
  // One deadline is taken before the lookup and shared by the candidates, so a slow lookup or a
  // silent first address leaves less time for the rest.
  auto deadline = runtime::SystemClock().Now() + kDialTimeout;
  std::vector<common::socket::Address> candidates;
  auto ip = metadata::ParseAddr(host);
  // The fixed host only completes the argument list; just the parsed port is used.
  auto port_number = metadata::ParseSocksaddrHostPortStr("0.0.0.0", port).Port;
  if (ip.IsValid()) {
    auto a = common::socket::Address::Parse(ip.String(), port_number);
    if (!a.Ok()) return a.Err();
    candidates.push_back(*a);
  } else {
    addrinfo hints{};
    // Asking for stream sockets avoids a repeat of each address per socket type. The family stays
    // unspecified, so IPv4 and IPv6 results both come back.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h(host);
    if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
      return ex::New("lookup ", h, ": ", gai_strerror(rc));
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      char text[64] = {};
      // The result is turned into numeric text so that Parse can join it with the port, which
      // getaddrinfo was not given. A result that cannot be converted is skipped and the others are
      // still tried.
      if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      auto a = common::socket::Address::Parse(text, port_number);
      if (a.Ok()) candidates.push_back(*a);
    }
    freeaddrinfo(res);
  }
  // Returned as it is when the lookup leaves no usable candidate; otherwise each failed dial
  // replaces it, so the last failure is reported.
  Error last = ex::New("dial ", address, ": no address");
  common::socket::Setup setup;
  setup.context = &ctx;
  if (!iface.empty()) {
    // iface is captured by reference, so setup must not outlive this call.
    setup.control = [&iface](common::network::RawConn& raw) -> Error {
      if (Error err = common::control::BindToDeviceName(raw, iface)) return ex::Cause(err, "bind to interface ", iface);
      return {};
    };
  }
  for (const auto& a : candidates) {
    // Checked before each candidate, so a cancelled caller gets the context's error and no further
    // dial starts.
    if (ctx.Err()) return ctx.Err();
    auto c = common::socket::DialTCPWith(a, deadline, setup);
    if (c.Ok()) return std::shared_ptr<Conn>(*c);
    last = c.Err();
  }
  return last;
}

bool IsLocalEndpoint(std::string_view endpoint) { return coordhost::Local(endpoint); }

// Copies the value, since a later change to the environment may invalidate the pointer. A variable
// set to nothing gives an empty string, not nullopt.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Applies the exemptions first (no environment, local endpoint, no proxy set, NO_PROXY) and parses
// the proxy text only afterwards, so an unusable proxy is no error for an exempt endpoint.
Result<std::optional<HTTPProxy>> ProxyForEndpoint(std::string_view endpoint, const GetEnvFunc& getenv) {
  if (!getenv) return std::optional<HTTPProxy>();
  auto get = [&](const char* upper, const char* lower) -> std::string {
    auto v = getenv(upper);
    // An upper-case variable that is set but empty counts as unset, and the lower-case one is
    // tried.
    if (!v || v->empty()) v = getenv(lower);
    return v ? *v : std::string();
  };
  // Loopback never goes through a proxy, and only local endpoints are
  // plain "http": HTTP_PROXY never applies to the sync.
  if (IsLocalEndpoint(endpoint)) return std::optional<HTTPProxy>();
  std::string host = Lower(EndpointHost(endpoint));
  std::string text = get("HTTPS_PROXY", "https_proxy");
  if (text.empty()) return std::optional<HTTPProxy>();
  std::string no_proxy = get("NO_PROXY", "no_proxy");
  // With "a,b" the starts are 0 and 2, then 4, which is past the size of 3 and ends the loop.
  // Empty entries are skipped below.
  for (size_t start = 0; start <= no_proxy.size();) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry(no_proxy.substr(start, end - start));
    start = end + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return std::optional<HTTPProxy>();
    // "host:port" entries name one port of a host.
    std::string_view eh, ep;
    std::string entry_host = entry;
    // The port is compared with the one that would be dialled: "example.com:443" matches the
    // endpoint "example.com", whose default is 443, while "example.com:8443" does not.
    if (metadata::SplitHostPort(entry, &eh, &ep)) {
      std::string_view h, p;
      std::string address = EndpointAddress(endpoint);
      Split(address, &h, &p);
      if (p != ep) continue;
      entry_host = std::string(eh);
    }
    // Without its leading dot ".example.com" acts just like "example.com" and also covers the
    // domain itself.
    if (!entry_host.empty() && entry_host.front() == '.') entry_host.erase(entry_host.begin());
    if (entry_host.empty()) continue;
    // A suffix counts only after a dot. For the entry "example.com", "api.example.com" has '.' at
    // index 15 - 11 - 1 = 3 and matches; "badexample.com" has 'd' at index 2 and does not.
    if (host == entry_host ||
        (host.size() > entry_host.size() && host.ends_with(entry_host) && host[host.size() - entry_host.size() - 1] == '.')) {
      return std::optional<HTTPProxy>();
    }
  }
  // Messages name the proxy without its user name and password.
  std::string shown = text;
  if (size_t at = shown.rfind('@'); at != std::string::npos) {
    size_t sep = shown.find("://");
    size_t from = sep == std::string::npos || sep > at ? 0 : sep + 3;
    shown.erase(from, at + 1 - from);
  }
  std::string_view rest = text;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    // A text without a scheme, such as "proxy:3128", is accepted as an HTTP proxy; any other
    // scheme is refused.
    if (Lower(rest.substr(0, sep)) != "http") return ex::New("proxy ", shown, ": only http:// proxies are supported");
    rest.remove_prefix(sep + 3);
  }
  // Drops path, query and fragment. When there are none, find_first_of gives npos and substr keeps
  // the whole text.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  HTTPProxy proxy;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string user(rest.substr(0, at));
    proxy.authorization = "Basic " + common::base64::Encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
    rest.remove_prefix(at + 1);
  }
  std::string_view h, p;
  if (!metadata::SplitHostPort(rest, &h, &p)) {
    h = metadata::unwrapIPv6Address(rest);
    p = "80";
  }
  if (h.empty()) return ex::New("proxy ", shown, ": no host");
  proxy.address = metadata::JoinHostPort(h, p);
  return std::optional<HTTPProxy>(std::move(proxy));
}

std::optional<common::netip::Addr> FirstPublicIPv4(const std::vector<common::netip::Addr>& addresses) {
  for (const auto& raw : addresses) {
    auto a = raw.Unmap();
    if (!a.IsValid() || !a.Is4() || a.IsPrivate() || a.IsLoopback() || a.IsUnspecified()) continue;
    return a;
  }
  return std::nullopt;
}

Result<ConnPtr> DialVia(const runtime::Context& ctx, const ServerDialing& dialing, const std::string& iface,
                        const std::string& address) {
  std::string_view host, port;
  if (!metadata::SplitHostPort(address, &host, &port)) return ex::New("dial ", address, ": missing port");
  // Tested before the interface is considered, because a socket bound to another device cannot
  // reach loopback.
  if (IsLocalEndpoint(host)) return SystemDial(ctx, address);
  if (iface.empty() || !dialing.dialer_for) return SystemDial(ctx, address);
  auto dial = dialing.dialer_for(iface);
  if (!dial.Ok()) return dial.Err();
  if (metadata::ParseAddr(host).IsValid()) return (*dial)(ctx, address);
  std::string name(host);
  // Starts as an error so that a missing lookup_ipv4 takes the same fallback as a failed lookup.
  Result<std::vector<common::netip::Addr>> answer = ex::New("no DNS router");
  if (dialing.lookup_ipv4) answer = dialing.lookup_ipv4(ctx, name);
  if (!answer.Ok() || answer->empty()) {
    return dialing.os_dial ? dialing.os_dial(ctx, iface, address) : SystemDialBound(ctx, iface, address);
  }
  auto pick = FirstPublicIPv4(*answer);
  // The fallback above is for no answer at all. An answer holding only unusable addresses ends
  // here with an error.
  if (!pick) return ex::New("no valid IP addresses found for ", name);
  // The dialer gets the chosen address in place of the name, so the name is not resolved a second
  // time.
  return (*dial)(ctx, metadata::JoinHostPort(pick->String(), port));
}

std::string EndpointHost(std::string_view endpoint) {
  std::string_view host, port;
  Split(endpoint, &host, &port);
  return std::string(host);
}

std::string EndpointAddress(std::string_view endpoint) { return EndpointAddress(endpoint, IsLocalEndpoint(endpoint)); }

std::string EndpointAddress(std::string_view endpoint, bool in_clear) {
  std::string_view host, port;
  Split(endpoint, &host, &port);
  // A given port is kept. Otherwise "example.com" becomes "example.com:443", and "localhost" in
  // the clear becomes "localhost:80".
  if (port.empty()) port = in_clear ? "80" : "443";
  return metadata::JoinHostPort(host, port);
}

// Decides TLS and the default port only. ProxyForEndpoint asks IsLocalEndpoint itself, so a local
// endpoint over TLS still bypasses the proxy.
bool InClear(const LinkDialer& dialer, std::string_view endpoint) {
  return dialer.local_in_clear && IsLocalEndpoint(endpoint);
}

Error CheckEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return ex::New("empty endpoint");
  for (unsigned char c : endpoint) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return ex::New("endpoint ", endpoint, ": not a host with an optional port");
    }
  }
  std::string_view host, port;
  // Noted now because host no longer has its brackets after the split.
  bool bracketed = endpoint.front() == '[';
  if (!metadata::SplitHostPort(endpoint, &host, &port)) {
    // No port: a bare name or literal (an IPv6 one with or without brackets).
    host = metadata::unwrapIPv6Address(endpoint);
    port = {};
  }
  if (host.empty()) return ex::New("endpoint ", endpoint, ": no host");
  if (!port.empty() || endpoint.back() == ':') {
    uint32_t n = 0;
    // At most five digits keeps n within 99999, far from overflow, and leaves the range to the
    // check below: "65536" passes here and fails there. The empty port of "example.com:" also
    // leaves digits false.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) for (char c : port) n = n * 10 + static_cast<uint32_t>(c - '0');
    if (!digits || n == 0 || n > 65535) return ex::New("endpoint ", endpoint, ": port must be 1 to 65535");
  }
  // Literals are done here, since the colons of an IPv6 address would fail the label rules below.
  if (metadata::ParseAddr(host).IsValid()) return {};
  // Brackets may hold only an address, so "[example.com]" is refused.
  if (bracketed) return ex::New("endpoint ", endpoint, ": not an IPv6 address in brackets");
  // A DNS name: labels of letters, digits and hyphens, none empty or longer
  // than 63, and not starting or ending with a hyphen.
  if (host.size() > 253) return ex::New("endpoint ", endpoint, ": host name too long");
  std::string_view rest = host;
  // One final dot, as in "example.com.", is allowed. A host of "." leaves nothing, and the loop
  // then refuses its single empty label.
  if (rest.back() == '.') rest.remove_suffix(1);
  // The <= gives a dot at the end one more, empty label: "a.." is cut to "a." and fails on the
  // label after "a".
  for (size_t start = 0; start <= rest.size();) {
    size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    std::string_view label = rest.substr(start, dot - start);
    bool ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
    // Underscores are accepted as well.
    for (unsigned char c : label) ok = ok && (std::isalnum(c) || c == '-' || c == '_');
    if (!ok) return ex::New("endpoint ", endpoint, ": not a host name or IP address");
    start = dot + 1;
  }
  return {};
}

Result<std::shared_ptr<common::http::WebSocketConn>> DialWebSocket(const runtime::Context& ctx,
                                                                   const LinkDialer& dialer,
                                                                   std::string_view endpoint, const Headers& headers,
                                                                   runtime::Duration timeout) {
  runtime::Clock& clock = ClockOf(dialer);
  auto [dial_ctx, cancel] = runtime::WithTimeout(ctx, timeout, &clock);
  auto deadline = clock.Now() + timeout;
  // No proxy is passed, so this dial goes straight to the endpoint even when proxy_env is set.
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
  // dial_ctx covers only the setup, so it is cancelled here after success as well as failure.
  cancel();
  return ws;
}

Result<Answer> HTTPSyncHost(const runtime::Context& ctx, const LinkDialer& dialer, std::string_view endpoint,
                            const std::string& encoded, const Headers& headers) {
  runtime::Clock& clock = ClockOf(dialer);
  auto [sync_ctx, cancel] = runtime::WithTimeout(ctx, kSyncTimeout, &clock);
  auto deadline = clock.Now() + kSyncTimeout;
  auto proxy = ProxyForEndpoint(endpoint, dialer.proxy_env);
  if (!proxy.Ok()) {
    cancel();
    return proxy.Err();
  }
  // The pointer refers into proxy, which must therefore stay alive until Open returns.
  auto stream = Open(sync_ctx, dialer, endpoint, *proxy ? &**proxy : nullptr, deadline);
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
  return SyncAnswer(*res, endpoint);
}

Result<Answer> SyncAnswer(const common::http::Response& response, std::string_view endpoint) {
  // An empty Answer is still a success, so HTTPSync stops at this endpoint and does not try the
  // next.
  if (response.status == 204) return Answer{};
  if (response.status != 200) return ex::New("http sync status ", response.status, " from ", endpoint);
  auto answer = std::make_shared<data::SMCMessage>();
  if (!answer->ParseFromString(response.body)) {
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
  // Must follow the check for an empty list, or the modulo would divide by zero. With three
  // endpoints and next 5, first is 2 and the order is 2, 0, 1; when pinned, only 2 is tried.
  size_t first = order.next % n;
  size_t count = order.pinned ? 1 : n;
  Error last;
  for (size_t k = 0; k < count; ++k) {
    if (ctx.Err()) return ex::Cause(ctx.Err(), "connection canceled");
    size_t i = (first + k) % n;
    auto r = HTTPSyncHost(ctx, dialer, order.endpoints[i], encoded, headers);
    // i is the position in order.endpoints, not the number of the try: in that example a success
    // on the second try returns 0.
    if (r.Ok()) return SyncResult{*r, i};
    if (dialer.logger) dialer.logger->Debug("http sync failed (", order.endpoints[i], "): ", r.Err().Text());
    last = r.Err();
  }
  // count is at least 1 here, so last holds the error of a real attempt.
  return ex::Cause(last, "http sync failed");
}

Result<common::http::Response> HTTPRequestHost(const runtime::Context& ctx, const LinkDialer& dialer,
                                               std::string_view endpoint, common::http::Request request,
                                               runtime::Duration timeout, bool* dial_failed) {
  // Cleared first, so an unusable proxy setting, which fails before any dial, reports false.
  if (dial_failed) *dial_failed = false;
  runtime::Clock& clock = ClockOf(dialer);
  auto [req_ctx, cancel] = runtime::WithTimeout(ctx, timeout, &clock);
  auto deadline = clock.Now() + timeout;
  auto proxy = ProxyForEndpoint(endpoint, dialer.proxy_env);
  if (!proxy.Ok()) {
    cancel();
    return proxy.Err();
  }
  // The steps of Open are spelled out below because its single error could not tell a failed dial
  // from a failed tunnel or handshake.
  const HTTPProxy* via = *proxy ? &**proxy : nullptr;
  // Only the dial itself counts as not reaching the endpoint: once a
  // connection exists, a failure is the endpoint's answer to this request.
  auto conn = Dial(req_ctx, dialer, via ? via->address : EndpointAddress(endpoint, InClear(dialer, endpoint)));
  if (!conn.Ok()) {
    cancel();
    if (dial_failed) *dial_failed = true;
    return conn.Err();
  }
  if (via) {
    Headers h;
    if (!via->authorization.empty()) h.emplace_back("Proxy-Authorization", via->authorization);
    if (Error err = common::http::ProxyConnect(req_ctx, clock, *conn, EndpointAddress(endpoint), h, deadline)) {
      cancel();
      return ex::Cause(err, "proxy " + via->address);
    }
  }
  auto stream = Secure(req_ctx, dialer, endpoint, *conn);
  if (!stream.Ok()) {
    cancel();
    return stream.Err();
  }
  request.host = std::string(endpoint);
  auto res = common::http::RoundTrip(req_ctx, clock, *stream, request, deadline);
  cancel();
  // The response is handed back without a look at its status, unlike in SyncAnswer, so the caller
  // must check it.
  return res;
}

}  // namespace velkor::coordinator
