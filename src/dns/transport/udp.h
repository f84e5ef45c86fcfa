// Plain DNS over UDP: every query of the transport goes through one shared
// connected socket; answers find their query by message ID and question.
//
// Stages: an exchange registers a callback under a random ID that no other
// waiting query holds, sends one datagram and waits for its callback, the
// connection's end, the transport's Close or its own context. The receive
// task (one per socket) unpacks each datagram into a pooled buffer it
// releases at once, and hands a matching answer to its callback; malformed
// datagrams and answers that match no waiting query are counted and dropped.
// Locks: the transport's mutex guards the current connection and the close
// signal (held across the dial, so concurrent exchanges wait for one dial);
// each connection's read-write lock guards its callbacks; each callback's
// mutex guards its answer. No lock is held while another is taken.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "dns/transport/tcp.h"
#include "runtime/signal.h"

namespace velkor::dns::transport {

class UDPTransport final : public adapter::DNSTransport, public DetourReporter {
 public:
  UDPTransport(adapter::LoggerPtr logger, TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
               common::metadata::Socksaddr server);
  ~UDPTransport() override;

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage stage) override;
  // Every exchange waiting now fails with the closed error and the socket
  // is closed; later exchanges open a new one.
  Error Close() override;
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

  // Datagrams dropped: malformed, or matching no waiting query.
  uint64_t Dropped() const;
  size_t UDPSize() const;

  struct Connection;
  struct Shared;
  struct Callback;

 private:
  Result<Msg> ExchangeUDP(const runtime::Context& ctx, const Msg& message);
  Result<std::shared_ptr<Connection>> Open(const runtime::Context& ctx);

  adapter::LoggerPtr logger_;
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  common::metadata::Socksaddr server_;
  TCPTransport tcp_;
  std::shared_ptr<Shared> shared_;

  std::mutex access_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<runtime::Signal> done_;
};

// From parts already made (the DHCP transport builds its own).
std::shared_ptr<UDPTransport> NewUDPRaw(adapter::LoggerPtr logger, TransportAdapter adapter,
                                        std::shared_ptr<common::network::Dialer> dialer,
                                        common::metadata::Socksaddr server);

Result<std::shared_ptr<adapter::DNSTransport>> NewUDP(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteDNSServerOptions options);

}  // namespace velkor::dns::transport
