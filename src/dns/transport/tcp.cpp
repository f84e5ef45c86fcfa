/*
 * Asks a DNS server over a byte stream, one connection per query. Exchange dials the server and
 * hands the connection to ExchangeStream, which sends the query under a fresh random id, reads
 * until Answers accepts a reply, and closes the connection. WriteMessage and ReadMessage frame
 * each message with a two-byte length, high byte first. NewTCP checks the dialer and the server
 * address before it builds a transport, and Start prepares the dialer's detour in a single stage.
 */
#include "dns/transport/tcp.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "common/exceptions/exceptions.h"
#include "option/excerpt.h"

namespace velkor::dns::transport {

void RandomBytes(std::span<uint8_t> out) {
  // The kernel's generator: a seeded engine's ids can be predicted from the
  // ones seen on the wire, and a forked process would repeat its parent's.
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
  // until the span is full; an empty span makes no call.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::exceptions::Panic("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
}

uint16_t RandomID() {
  uint8_t b[2];
  RandomBytes(b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Accepts only a reply with the id sent and the same questions in the same order; names are
// compared in canonical form. A reply without the question section fails whenever the query had
// one.
bool Answers(const Msg& answer, uint16_t id, const Msg& query) {
  if (answer.Hdr.Id != id || !answer.Hdr.Response) return false;
  if (answer.Question.size() != query.Question.size()) return false;
  for (size_t i = 0; i < query.Question.size(); i++) {
    const auto& a = answer.Question[i];
    const auto& q = query.Question[i];
    if (a.Qtype != q.Qtype || a.Qclass != q.Qclass) return false;
    if (message::CanonicalName(a.Name) != message::CanonicalName(q.Name)) return false;
  }
  return true;
}

Error WriteMessage(common::io::Writer& writer, uint16_t id, const Msg& message) {
  // A copy, so the caller's message keeps its own id.
  Msg copy = message;
  copy.Hdr.Id = id;
  copy.Compress = true;
  auto buffer = common::buf::NewSize(message.Len() + 3);
  // Packed two bytes in, leaving room for the length: a message of 300 bytes gets the prefix 1,
  // 44.
  auto packed = copy.PackTo(buffer->FreeBytes().subspan(2));
  if (!packed.Ok()) return packed.Err();
  size_t n = packed.Value();
  auto head = buffer->FreeBytes();
  head[0] = static_cast<uint8_t>(n >> 8);
  head[1] = static_cast<uint8_t>(n);
  return writer.Write(head.first(n + 2)).err;
}

Result<Msg> ReadMessage(common::io::Reader& reader) {
  uint8_t head[2];
  if (Error err = common::io::ReadFull(reader, head).err) return err;
  size_t length = (size_t{head[0]} << 8) | head[1];
  if (length < 10) return message::ErrShortRead();
  auto buffer = common::buf::NewSize(length);
  auto data = buffer->FreeBytes().first(length);
  if (Error err = common::io::ReadFull(reader, data).err) return err;
  return message::Unpack(data);
}

Result<Msg> ExchangeStream(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                           const Msg& message) {
  if (auto deadline = ctx.Deadline()) (void)conn->SetDeadline(*deadline);
  // Cancellation closes the connection, which ends a blocked read or write.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  uint16_t id = RandomID();
  // A lambda, so that every way out of the exchange passes the stop and the close below.
  Result<Msg> result = [&]() -> Result<Msg> {
    if (Error err = WriteMessage(*conn, id, message)) return err;
    // A bounded number of stray answers is skipped; the deadline bounds the wait.
    for (int i = 0; i < 16; i++) {
      auto answer = ReadMessage(*conn);
      if (!answer.Ok()) return answer.Err();
      if (Answers(*answer, id, message)) return answer;
    }
    return common::exceptions::New("no matching DNS answer");
  }();
  bool stopped = stop();
  (void)conn->Close();
  // When the cancellation callback closed the connection, the read or write error is only its
  // effect, so the context's own error is returned instead. An answer already received is kept.
  if (!result.Ok() && !stopped && ctx.Err()) return ctx.Err();
  return result;
}

TCPTransport::TCPTransport(TransportAdapter adapter, std::shared_ptr<common::network::Dialer> dialer,
                           common::metadata::Socksaddr server)
    : adapter_(std::move(adapter)), dialer_(std::move(dialer)), server_(std::move(server)) {}

Error TCPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

Result<Msg> TCPTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  auto conn = dialer_->DialContext(ctx, "tcp", server_);
  if (!conn.Ok()) return conn.Err();
  return ExchangeStream(ctx, std::move(conn).Value(), message);
}

Result<common::metadata::Socksaddr> ServerAddress(const option::RemoteDNSServerOptions& options, uint16_t port) {
  auto address = options.Build();
  // Port 0 means none was configured; NewTCP passes 53 for that case.
  if (address.Port == 0) address.Port = port;
  // Neither an address nor a host name: no query could ever reach it.
  if (!address.IsValid() || (!address.IsIP() && !option::IsDomainName(address.Fqdn))) {
    return common::exceptions::New("invalid server address: ", option::Excerpt(address.String()));
  }
  return address;
}

Result<std::shared_ptr<adapter::DNSTransport>> NewTCP(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteDNSServerOptions options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  auto server = ServerAddress(options, 53);
  if (!server.Ok()) return server.Err();
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<TCPTransport>(
      NewTransportAdapterWithRemoteOptions("tcp", std::move(tag), options), std::move(dialer).Value(),
      std::move(server).Value()));
}

}  // namespace velkor::dns::transport
