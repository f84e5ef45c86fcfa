// DNS over HTTPS: each query is one POST of the packed message (ID 0) to the
// configured URL, over HTTP/2 when the server offers it by ALPN, else
// HTTP/1.1. Connections are dialed through the transport's dialer to the
// server address whatever host the URL names.
//
// An answer other than 200 fails with "unexpected status: " and the status
// text; a body above 65,535 bytes (the largest DNS message) fails the query
// without being read on. A query that times out drops the HTTP client for a
// fresh one, once for all the queries that began before that reset.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/tls/tls.h"
#include "dns/transport/http_client.h"
#include "dns/transport/tcp.h"

namespace velkor::dns::transport {

inline constexpr size_t kMaxDNSBody = 65535;

class HTTPSTransport final : public adapter::DNSTransport, public DetourReporter {
 public:
  // authority and path make the URL ("https://" authority path); headers are
  // sent with every request (canonical names, no "Host").
  HTTPSTransport(adapter::LoggerPtr logger, TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
                 common::metadata::Socksaddr server, std::shared_ptr<common::tls::Config> config,
                 std::string authority, std::string path, std::vector<std::pair<std::string, std::string>> headers);

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage stage) override;
  // Drops the idle connections and starts with a fresh client; stays usable.
  Error Close() override;
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  std::string URL() const { return "https://" + authority_ + path_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // Times the client was replaced after a time-out (for tests).
  uint64_t Resets();
  // Connections the current client dialed (for tests).
  uint64_t Dials();

 private:
  std::shared_ptr<http::Client> NewClient() const;
  Result<Msg> ExchangeHTTPS(const runtime::Context& ctx, const Msg& message);

  adapter::LoggerPtr logger_;
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  common::metadata::Socksaddr server_;
  std::shared_ptr<common::tls::Config> config_;
  std::string authority_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;

  std::mutex transport_access_;
  std::shared_ptr<http::Client> transport_;
  uint64_t generation_ = 0;  // advanced by every reset
  uint64_t resets_ = 0;
};

Result<std::shared_ptr<adapter::DNSTransport>> NewHTTPS(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                        std::string tag, option::RemoteHTTPSDNSServerOptions options);

}  // namespace velkor::dns::transport
