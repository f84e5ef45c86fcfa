// Plain DNS over UDP: every query gets a socket of its own, so a fresh
// source port chosen at random by the kernel, and a random message ID; the
// socket is connected to the server, so only datagrams from the server's
// address and port reach it, and only an answer with that ID and the same
// question ends the query. A sender off the path must guess both the port
// and the ID while the query is open.
//
// Stages: an exchange dials its socket, registers it (so that Close can end
// it), sends one datagram and reads on its own task until a matching answer,
// its context's deadline or cancellation, or the transport's Close. The
// transport's mutex guards the set of open queries; nothing else is shared
// but counters. Without a detour the same exchange can also wait without a
// task (ExchangeAsync): its socket joins the one watch of every query in
// flight (udp_watch.h), and a truncated answer's retry over TCP takes its
// turn on the blocking pool.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "dns/transport/tcp.h"

namespace velkor::dns::transport {

class UDPTransport final : public adapter::DNSTransport,
                           public adapter::AsyncDNSTransport,
                           public DetourReporter,
                           public std::enable_shared_from_this<UDPTransport> {
 public:
  UDPTransport(adapter::LoggerPtr logger, TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
               common::metadata::Socksaddr server);
  ~UDPTransport() override;

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage stage) override;
  // Every exchange waiting now fails with the closed error and its socket
  // is closed; later exchanges go on as usual.
  Error Close() override;
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;
  // False with a detour (its dial may wait on another outbound), a dialer
  // that gives no socket of ours, or a transport not held by a shared
  // pointer.
  bool ExchangeAsync(const runtime::Context& ctx, const Msg& message, adapter::DNSAnswerFunc done) override;

  // Datagrams dropped: malformed, or not answering the query they reached.
  uint64_t Dropped() const;
  // The largest receive buffer asked for so far (at least 2048 bytes).
  size_t UDPSize() const;

  struct Pending;
  struct Waiting;

 private:
  size_t AnswerSize(const Msg& message);
  void FinishWaiting(Waiting& w, const Error& why);
  Result<Msg> ExchangeUDP(const runtime::Context& ctx, const Msg& message);

  adapter::LoggerPtr logger_;
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  common::metadata::Socksaddr server_;
  TCPTransport tcp_;
  std::atomic<size_t> udp_size_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex access_;
  std::unordered_set<std::shared_ptr<Pending>> pending_;
  std::unordered_set<uint64_t> waiting_;  // the watch ids of the exchanges without a task
};

// From parts already made (the DHCP transport builds its own).
std::shared_ptr<UDPTransport> NewUDPRaw(adapter::LoggerPtr logger, TransportAdapter adapter,
                                        std::shared_ptr<common::network::Dialer> dialer,
                                        common::metadata::Socksaddr server);

Result<std::shared_ptr<adapter::DNSTransport>> NewUDP(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteDNSServerOptions options);

}  // namespace velkor::dns::transport
