#include "dns/transport/udp.h"

#include <random>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace velkor::dns::transport {

namespace {
constexpr size_t kInitialUDPSize = 2048;
}

// What the transport and its receive tasks share.
struct UDPTransport::Shared {
  std::atomic<size_t> udp_size{kInitialUDPSize};
  std::atomic<uint64_t> dropped{0};
};

struct UDPTransport::Callback {
  std::mutex access;
  std::optional<Msg> message;
  runtime::Signal done;
  const Msg* query = nullptr;  // the exchange's copy; lives while the callback is registered
  uint16_t id = 0;
};

struct UDPTransport::Connection {
  std::shared_ptr<common::network::Conn> conn;
  runtime::Signal done;
  std::mutex err_access;
  Error err;
  // Set while the socket's read deadline is moved to wake the receive task
  // for a larger buffer.
  std::atomic<bool> resize{false};

  std::shared_mutex access;
  std::unordered_map<uint16_t, std::shared_ptr<Callback>> callbacks;

  void End(const Error& cause) {
    {
      std::lock_guard lock(err_access);
      if (!done.Fired()) err = cause;
    }
    done.Fire();
    (void)conn->Close();
  }
  Error Err() {
    std::lock_guard lock(err_access);
    return err;
  }
};

UDPTransport::UDPTransport(adapter::LoggerPtr logger, TransportAdapter adapter,
                           std::shared_ptr<common::network::Dialer> dialer, common::metadata::Socksaddr server)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      dialer_(dialer),
      server_(server),
      tcp_(TransportAdapter(), dialer, server),
      shared_(std::make_shared<Shared>()),
      done_(std::make_shared<runtime::Signal>()) {}

UDPTransport::~UDPTransport() {
  if (conn_) conn_->End(common::exceptions::ErrFileClosed());
}

uint64_t UDPTransport::Dropped() const { return shared_->dropped.load(); }
size_t UDPTransport::UDPSize() const { return shared_->udp_size.load(); }

Error UDPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

Error UDPTransport::Close() {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<runtime::Signal> done;
  {
    std::lock_guard lock(access_);
    done = std::exchange(done_, std::make_shared<runtime::Signal>());
    conn = std::exchange(conn_, nullptr);
  }
  done->Fire();
  if (conn) conn->End(common::exceptions::ErrFileClosed());
  return {};
}

Result<std::shared_ptr<UDPTransport::Connection>> UDPTransport::Open(const runtime::Context& ctx) {
  std::lock_guard lock(access_);
  if (conn_ && !conn_->done.Fired()) return conn_;
  auto dialed = dialer_->DialContext(ctx, "udp", server_);
  if (!dialed.Ok()) return dialed.Err();
  auto c = std::make_shared<Connection>();
  c->conn = std::move(dialed).Value();
  conn_ = c;
  auto shared = shared_;
  runtime::Go(
      [c, shared] {
        while (!c->done.Fired()) {
          size_t size = shared->udp_size.load();
          auto buffer = common::buf::NewSize(size);
          auto r = c->conn->Read(buffer->FreeBytes().first(size));
          if (r.err) {
            if (c->resize.exchange(false) && common::exceptions::IsTimeout(r.err)) {
              (void)c->conn->SetReadDeadline(runtime::MonoTime{});
              continue;
            }
            c->End(r.err);
            return;
          }
          auto answer = message::Unpack(buffer->FreeBytes().first(r.n));
          buffer.Release();
          if (!answer.Ok()) {
            shared->dropped.fetch_add(1);
            continue;
          }
          std::shared_ptr<Callback> cb;
          {
            std::shared_lock l(c->access);
            if (auto it = c->callbacks.find(answer->Hdr.Id); it != c->callbacks.end()) cb = it->second;
          }
          bool delivered = false;
          if (cb) {
            std::lock_guard l(cb->access);
            // The query copy is read under the callback's lock: the exchange
            // takes its callback out under the same lock before it leaves.
            if (cb->query != nullptr && !cb->message && Answers(*answer, cb->id, *cb->query)) {
              cb->message = std::move(answer).Value();
              delivered = true;
            }
          }
          if (delivered) {
            cb->done.Fire();
          } else {
            shared->dropped.fetch_add(1);
          }
        }
      },
      runtime::TaskOptions{.name = "dns-udp", .stack_size = runtime::kSmallStack});
  return c;
}

Result<Msg> UDPTransport::ExchangeUDP(const runtime::Context& ctx, const Msg& message) {
  std::shared_ptr<runtime::Signal> done;
  bool raised = false;
  {
    std::lock_guard lock(access_);
    if (const auto* opt = message.IsEdns0()) {
      size_t want = message::OptUDPSize(*opt);
      size_t have = shared_->udp_size.load();
      while (want > have && !shared_->udp_size.compare_exchange_weak(have, want)) {
      }
      raised = want > have;
    }
    done = done_;
  }
  auto opened = Open(ctx);
  if (!opened.Ok()) return opened.Err();
  std::shared_ptr<Connection> c = std::move(opened).Value();
  if (raised) {
    // Wakes the receive task so that its next read uses the larger buffer;
    // nobody's exchange fails for it.
    c->resize.store(true);
    (void)c->conn->SetReadDeadline(runtime::MonoTime(std::chrono::nanoseconds(1)));
  }

  Msg copy = message;
  copy.Compress = true;
  auto cb = std::make_shared<Callback>();
  cb->query = &copy;
  {
    std::unique_lock lock(c->access);
    if (c->callbacks.size() >= 65536) return common::exceptions::New("too many DNS queries in flight");
    uint16_t id;
    do {
      id = RandomID();
    } while (c->callbacks.contains(id));
    cb->id = id;
    copy.Hdr.Id = id;
    c->callbacks.emplace(id, cb);
  }
  auto unregister = [&] {
    {
      std::unique_lock lock(c->access);
      c->callbacks.erase(cb->id);
    }
    std::lock_guard lock(cb->access);
    cb->query = nullptr;
  };

  auto buffer = common::buf::NewSize(message.Len() + 1);
  auto packed = copy.PackTo(buffer->FreeBytes());
  if (!packed.Ok()) {
    unregister();
    return packed.Err();
  }
  if (Error err = c->conn->Write(buffer->FreeBytes().first(packed.Value())).err) {
    unregister();
    c->End(err);
    return err;
  }
  buffer.Release();

  runtime::SignalCase answered(cb->done), ended(c->done), closed(*done), cancelled(ctx.Done());
  int which = runtime::Select({&answered, &ended, &closed, &cancelled});
  unregister();
  switch (which) {
    case 0: {
      std::lock_guard lock(cb->access);
      Msg answer = std::move(*cb->message);
      answer.Hdr.Id = message.Hdr.Id;
      return answer;
    }
    case 1:
      return c->Err();
    case 2:
      return common::exceptions::ErrFileClosed();
    default:
      return runtime::Cause(ctx);
  }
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
