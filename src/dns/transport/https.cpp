/*
 * Resolves DNS queries by posting the packed message over HTTPS and unpacking the reply. NewHTTPS
 * turns the options into a dialer, a TLS configuration, an authority, a path and headers; Exchange
 * then runs each query through the current http::Client. transport_access_ guards the client
 * pointer and the reset counters and is held only for the swap or the copy, not during a request.
 * A replaced client lives on until the last query using it returns, and its destructor then closes
 * what is left.
 */
#include "dns/transport/https.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "common/httpproxy/message.h"
#include "dns/transport/tls.h"
#include "tls/tls.h"

namespace velkor::dns::transport {

namespace exceptions = common::exceptions;

HTTPSTransport::HTTPSTransport(adapter::LoggerPtr logger, TransportAdapter adapter,
                               std::shared_ptr<common::network::Dialer> dialer, common::metadata::Socksaddr server,
                               std::shared_ptr<common::tls::Config> config, std::string authority, std::string path,
                               std::vector<std::pair<std::string, std::string>> headers)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      config_(std::move(config)),
      authority_(std::move(authority)),
      path_(std::move(path)),
      headers_(std::move(headers)) {
  // Made in the body because NewClient reads dialer_, server_ and config_, which must be set
  // first.
  transport_ = NewClient();
}

// The dial function captures copies instead of this, so a client does not depend on the
// transport's lifetime.
std::shared_ptr<http::Client> HTTPSTransport::NewClient() const {
  auto dialer = dialer_;
  auto server = server_;
  auto config = config_;
  return std::make_shared<http::Client>(
      [dialer, server, config](const runtime::Context& ctx) -> Result<std::shared_ptr<common::tls::Conn>> {
        auto tcp = dialer->DialContext(ctx, "tcp", server);
        if (!tcp.Ok()) return tcp.Err();
        auto conn = tls::ClientHandshake(ctx, *tcp, *config);
        // A failed handshake leaves no TLS connection to close the socket through, so the socket
        // is closed here.
        if (!conn.Ok()) (void)(*tcp)->Close();
        return conn;
      },
      kMaxDNSBody);
}

Error HTTPSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

// Requests under way on the old client go on. The generation stays the same, so Resets() counts
// time-outs only.
Error HTTPSTransport::Close() {
  std::shared_ptr<http::Client> old;
  {
    std::lock_guard lock(transport_access_);
    old = std::exchange(transport_, NewClient());
  }
  old->CloseIdleConnections();
  return {};
}

uint64_t HTTPSTransport::Resets() {
  std::lock_guard lock(transport_access_);
  return resets_;
}

uint64_t HTTPSTransport::Dials() {
  std::lock_guard lock(transport_access_);
  return transport_->Dials();
}

Result<Msg> HTTPSTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  uint64_t began;
  {
    std::lock_guard lock(transport_access_);
    began = generation_;
  }
  auto answer = ExchangeHTTPS(ctx, message);
  if (answer.Ok()) return answer;
  const Error& err = answer.Err();
  // Only time-outs replace the client; after other errors it stays. The failed query is not
  // repeated either way.
  if (exceptions::Is(err, exceptions::ErrIOTimeout()) || exceptions::Is(err, exceptions::ErrDeadlineExceeded())) {
    std::shared_ptr<http::Client> old;
    {
      std::lock_guard lock(transport_access_);
      // Another query that began after this one already reset the client.
      if (generation_ == began) {
        old = std::exchange(transport_, NewClient());
        generation_++;
        resets_++;
      }
    }
    if (old) old->CloseIdleConnections();
  }
  return answer;
}

Result<Msg> HTTPSTransport::ExchangeHTTPS(const runtime::Context& ctx, const Msg& message) {
  Msg copy = message;
  // A fixed ID makes equal queries equal byte for byte, which helps HTTP caches; HTTP itself pairs
  // the answer with the request.
  copy.Hdr.Id = 0;
  copy.Compress = true;
  http::Request request;
  request.authority = authority_;
  request.path = path_;
  request.body.resize(copy.Len() + 1);
  auto packed = copy.PackTo(request.body);
  if (!packed.Ok()) return packed.Err();
  request.body.resize(packed.Value());
  request.headers = headers_;
  // Configured values for these two are dropped, so the DNS media type is sent exactly once. The
  // exact comparison relies on canonical names.
  std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type" || h.first == "Accept"; });
  request.headers.emplace_back("Content-Type", "application/dns-message");
  request.headers.emplace_back("Accept", "application/dns-message");
  std::shared_ptr<http::Client> client;
  {
    // The copy keeps this client alive if a reset or Close swaps it out during the request.
    std::lock_guard lock(transport_access_);
    client = transport_;
  }
  auto response = client->RoundTrip(ctx, request);
  if (!response.Ok()) return response.Err();
  if (response->status != 200) return exceptions::New("unexpected status: ", response->status_text);
  return message::Unpack(response->body);
}

namespace {

// Rejects control characters, spaces, DEL and '#', so the path cannot break the HTTP/1.1 request
// line or start a fragment. The unsigned cast lets bytes from 0x80 up pass.
bool ValidURLPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '#';
  });
}

}  // namespace

Result<std::shared_ptr<adapter::DNSTransport>> NewHTTPS(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                        std::string tag, option::RemoteHTTPSDNSServerOptions options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  auto config = NewClientConfig(ctx, options);
  if (!config.Ok()) return config.Err();
  auto protos = (*config)->NextProtos();
  // The client speaks both protocols, so both are offered; configured entries keep their place and
  // missing ones go to the end.
  for (const char* want : {"h2", "http/1.1"}) {
    if (std::find(protos.begin(), protos.end(), want) == protos.end()) protos.emplace_back(want);
  }
  (*config)->SetNextProtos(protos);

  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;
  for (const auto& [name, values] : json::badoption::BuildHeader(options.Headers)) {
    std::string key = common::httpproxy::CanonicalHeaderKey(name);
    if (key == "Host") {
      if (!values.empty()) host = values.front();
      continue;
    }
    for (const auto& v : values) headers.emplace_back(key, v);
  }
  // The authority comes from a Host header if set, then from the TLS server name, then from the
  // server address.
  if (host.empty() && options.TLS) host = options.TLS->ServerName;
  if (host.empty()) host = options.Server;
  if (options.ServerPort != 0 && options.ServerPort != 443) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(options.ServerPort);
  }
  std::string path = options.Path.empty() ? "/dns-query" : options.Path;
  // The default above keeps path from being empty, so front() is valid; "dns" becomes "/dns".
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (!ValidURLPath(path)) return exceptions::New("parse URL path ", path, ": invalid character in path");

  auto server = ServerAddress(options, 443);
  if (!server.Ok()) return server.Err();
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<HTTPSTransport>(
      std::move(logger), NewTransportAdapterWithRemoteOptions("https", std::move(tag), options),
      std::move(dialer).Value(), std::move(server).Value(), std::move(config).Value(), std::move(host),
      std::move(path), std::move(headers)));
}

}  // namespace velkor::dns::transport
