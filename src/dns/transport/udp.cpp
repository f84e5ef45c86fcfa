#include "dns/transport/udp.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"

namespace velkor::dns::transport {

namespace {
constexpr size_t kInitialUDPSize = 2048;
}

// One query's socket, open while the exchange waits for its answer.
struct UDPTransport::Pending {
  std::shared_ptr<common::network::Conn> conn;
  std::atomic<bool> closed{false};  // set by the transport's Close
};

UDPTransport::UDPTransport(adapter::LoggerPtr logger, TransportAdapter adapter,
                           std::shared_ptr<common::network::Dialer> dialer, common::metadata::Socksaddr server)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      dialer_(dialer),
      server_(server),
      tcp_(TransportAdapter(), dialer, server),
      udp_size_(kInitialUDPSize) {}

UDPTransport::~UDPTransport() { (void)Close(); }

uint64_t UDPTransport::Dropped() const { return dropped_.load(); }
size_t UDPTransport::UDPSize() const { return udp_size_.load(); }

Error UDPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

Error UDPTransport::Close() {
  std::unordered_set<std::shared_ptr<Pending>> open;
  {
    std::lock_guard lock(access_);
    open.swap(pending_);
  }
  for (const auto& p : open) {
    p->closed.store(true);
    (void)p->conn->Close();
  }
  return {};
}

Result<Msg> UDPTransport::ExchangeUDP(const runtime::Context& ctx, const Msg& message) {
  size_t size = udp_size_.load();
  if (const auto* opt = message.IsEdns0()) {
    size_t want = message::OptUDPSize(*opt);
    while (want > size && !udp_size_.compare_exchange_weak(size, want)) {
    }
    size = std::max(size, want);
  }
  // A socket per query: the kernel picks a random free source port for it.
  auto dialed = dialer_->DialContext(ctx, "udp", server_);
  if (!dialed.Ok()) return dialed.Err();
  auto pending = std::make_shared<Pending>();
  pending->conn = std::move(dialed).Value();
  const auto& conn = pending->conn;
  {
    std::lock_guard lock(access_);
    pending_.insert(pending);
  }
  if (auto deadline = ctx.Deadline()) (void)conn->SetReadDeadline(*deadline);
  // Cancellation closes the socket, which ends a blocked read.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });

  Msg copy = message;
  copy.Compress = true;
  copy.Hdr.Id = RandomID();
  Result<Msg> result = [&]() -> Result<Msg> {
    auto out = common::buf::NewSize(message.Len() + 1);
    auto packed = copy.PackTo(out->FreeBytes());
    if (!packed.Ok()) return packed.Err();
    if (Error err = conn->Write(out->FreeBytes().first(packed.Value())).err) return err;
    out.Release();
    auto buffer = common::buf::NewSize(size);
    // Stray datagrams are dropped; the deadline, cancellation or Close end the wait.
    while (true) {
      auto r = conn->Read(buffer->FreeBytes().first(size));
      if (r.err) return r.err;
      auto answer = message::Unpack(buffer->FreeBytes().first(r.n));
      if (answer.Ok() && Answers(*answer, copy.Hdr.Id, copy)) return answer;
      dropped_.fetch_add(1);
    }
  }();
  (void)stop();
  {
    std::lock_guard lock(access_);
    pending_.erase(pending);
  }
  (void)conn->Close();
  if (result.Ok()) {
    result->Hdr.Id = message.Hdr.Id;
    return result;
  }
  if (pending->closed.load()) return common::exceptions::ErrFileClosed();
  if (ctx.Err()) return runtime::Cause(ctx);
  return result;
}

Result<Msg> UDPTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  auto answer = ExchangeUDP(ctx, message);
  if (!answer.Ok()) return answer;
  if (!answer->Hdr.Truncated) return answer;
  if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
  return tcp_.Exchange(ctx, message);
}

std::shared_ptr<UDPTransport> NewUDPRaw(adapter::LoggerPtr logger, TransportAdapter adapter,
                                        std::shared_ptr<common::network::Dialer> dialer,
                                        common::metadata::Socksaddr server) {
  return std::make_shared<UDPTransport>(std::move(logger), std::move(adapter), std::move(dialer), std::move(server));
}

Result<std::shared_ptr<adapter::DNSTransport>> NewUDP(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteDNSServerOptions options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  auto server = ServerAddress(options, 53);
  if (!server.Ok()) return server.Err();
  return std::shared_ptr<adapter::DNSTransport>(
      NewUDPRaw(std::move(logger), NewTransportAdapterWithRemoteOptions("udp", std::move(tag), options),
                std::move(dialer).Value(), std::move(server).Value()));
}

}  // namespace velkor::dns::transport
