// DNS over TLS: the 2-byte length framing of DNS over TCP inside a TLS
// connection, with a pool of idle connections that later queries reuse.
//
// A connection belongs to one exchange from the moment it leaves the pool
// until it goes back to the back of it; the mutex guards the pool only. An
// exchange takes the oldest idle connection; when that one has failed (the
// server closed it meanwhile) it is dropped and the exchange goes on over a
// new connection, once. Write and read are bounded by the context's
// deadline and cancellation; a connection that timed out, was cancelled or
// carried an answer to another query is closed, never pooled.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "common/tls/tls.h"
#include "dns/transport/tcp.h"

namespace velkor::dns::transport {

class TLSTransport final : public adapter::DNSTransport, public DetourReporter {
 public:
  TLSTransport(adapter::LoggerPtr logger, TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
               common::metadata::Socksaddr server, std::shared_ptr<common::tls::Config> config);
  ~TLSTransport() override;

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage stage) override;
  // Closes the idle connections; those in use go back to the pool later.
  // The transport stays usable.
  Error Close() override;
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  // Idle connections in the pool.
  size_t Idle();

  struct PooledConn;

 private:
  Result<Msg> ExchangeOn(const runtime::Context& ctx, const std::shared_ptr<PooledConn>& conn, const Msg& message,
                         bool* mismatch);

  adapter::LoggerPtr logger_;
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  common::metadata::Socksaddr server_;
  std::shared_ptr<common::tls::Config> config_;

  std::mutex access_;
  std::deque<std::shared_ptr<PooledConn>> connections_;  // oldest first
};

// The outbound TLS record of the options, switched on, as a client
// configuration for server (the options' server text stands in for an
// empty server name).
Result<std::shared_ptr<common::tls::Config>> NewClientConfig(const runtime::Context& ctx,
                                                             const option::RemoteTLSDNSServerOptions& options);

Result<std::shared_ptr<adapter::DNSTransport>> NewTLS(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteTLSDNSServerOptions options);

}  // namespace velkor::dns::transport
