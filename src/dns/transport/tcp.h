// Plain DNS over TCP: one connection per query, messages framed with a
// 2-byte big-endian length (the framing is shared with DNS over TLS).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "adapter/router.h"
#include "common/io/io.h"
#include "common/network/dialer.h"
#include "dns/transport_adapter.h"

namespace velkor::dns::transport {

using message::Msg;

// Writes message with the given ID, compressed, behind its length, in one write.
Error WriteMessage(common::io::Writer& writer, uint16_t id, const Msg& message);
// Reads one framed message; a length below 10 is the short-read error.
Result<Msg> ReadMessage(common::io::Reader& reader);

// Bytes from the kernel's cryptographic generator, for ids an off-path
// sender must not guess.
void RandomBytes(std::span<uint8_t> out);
// A random query ID (never a fixed or counted one, so answers are hard to forge).
uint16_t RandomID();
// Whether answer answers query: the same ID and the same question (name in
// any letter case, type, class).
bool Answers(const Msg& answer, uint16_t id, const Msg& query);

// Sends message over conn with a fresh random ID and reads framed messages
// until one answers it; the answer keeps the server's ID. Bounded by the
// context's deadline and cancellation.
Result<Msg> ExchangeStream(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                           const Msg& message);

class TCPTransport final : public adapter::DNSTransport, public DetourReporter {
 public:
  TCPTransport(TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
               common::metadata::Socksaddr server);

  std::string Type() const override { return adapter_.AdapterType(); }
  std::string Tag() const override { return adapter_.AdapterTag(); }
  std::vector<std::string> Dependencies() const override { return adapter_.AdapterDependencies(); }
  std::string Detour() const override { return adapter_.AdapterDetour(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override;

 private:
  TransportAdapter adapter_;
  std::shared_ptr<common::network::Dialer> dialer_;
  common::metadata::Socksaddr server_;
};

// The server address of the options ("invalid server address: " when there is none).
Result<common::metadata::Socksaddr> ServerAddress(const option::RemoteDNSServerOptions& options, uint16_t port);

Result<std::shared_ptr<adapter::DNSTransport>> NewTCP(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteDNSServerOptions options);

}  // namespace velkor::dns::transport
