/*
 * Asks a DNS server with one datagram and hands back the first answer that matches, in two forms
 * that share the buffer sizing, the matching and the drop counter. Exchange blocks its caller,
 * with its socket kept in pending_. ExchangeAsync leaves callbacks with the shared datagram watch,
 * keeps the watch id in waiting_, and FinishWaiting later delivers the result. Both send a copy of
 * the query under a random ID, put the asker's ID back on the UDP answer, and ask again over TCP
 * when that answer is truncated. Close empties both sets, so what was in flight fails while the
 * transport stays usable.
 */
#include "dns/transport/udp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "dns/blocking.h"
#include "dns/transport/udp_watch.h"
#include "runtime/signal.h"

namespace velkor::dns::transport {

namespace {
constexpr size_t kInitialUDPSize = 2048;
}

// One query's socket, open while the exchange waits for its answer.
struct UDPTransport::Pending {
  std::shared_ptr<common::network::Conn> conn;
  std::atomic<bool> closed{false};  // set by the transport's Close
};

// dialer and server are copied, not moved, because tcp_ is built from the same two for the retry
// of truncated answers.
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
  // Later and earlier stages need nothing here; the dialer's outbound is looked up once, at the
  // start stage.
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

Error UDPTransport::Close() {
  std::unordered_set<std::shared_ptr<Pending>> open;
  std::unordered_set<uint64_t> waiting;
  {
    // The sets are swapped out under the lock and worked on after it. An exchange that ends
    // meanwhile finds its entry gone, and erasing a missing entry does nothing.
    std::lock_guard lock(access_);
    open.swap(pending_);
    waiting.swap(waiting_);
  }
  for (const auto& p : open) {
    // Set before the socket closes, so the reader woken by that close finds the flag and reports
    // the closed error instead of a plain read error.
    p->closed.store(true);
    (void)p->conn->Close();
  }
  for (uint64_t id : waiting) DatagramWatch::Shared().End(id, common::exceptions::ErrFileClosed());
  return {};
}

// The size only grows and is shared by later queries. With 2048 stored, a query offering 1232
// still gets 2048; one offering 4096 raises the stored size, and later queries without EDNS0 get
// 4096 too.
size_t UDPTransport::AnswerSize(const Msg& message) {
  size_t size = udp_size_.load();
  if (const auto* opt = message.IsEdns0()) {
    size_t want = message::OptUDPSize(*opt);
    // A failed exchange reloads size with the stored value. If another query has stored 8192 while
    // this one wants 4096, the loop stops there and the larger size is kept.
    while (want > size && !udp_size_.compare_exchange_weak(size, want)) {
    }
    size = std::max(size, want);
  }
  return size;
}

Result<Msg> UDPTransport::ExchangeUDP(const runtime::Context& ctx, const Msg& message) {
  const size_t size = AnswerSize(message);
  // A socket per query: the kernel picks a random free source port for it.
  auto dialed = dialer_->DialContext(ctx, "udp", server_);
  if (!dialed.Ok()) return dialed.Err();
  auto pending = std::make_shared<Pending>();
  pending->conn = std::move(dialed).Value();
  const auto& conn = pending->conn;
  {
    std::lock_guard lock(access_);
    // From here on Close can reach the socket; it has to be entered before the blocking read
    // below.
    pending_.insert(pending);
  }
  if (auto deadline = ctx.Deadline()) (void)conn->SetReadDeadline(*deadline);
  // Cancellation closes the socket, which ends a blocked read.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });

  // The caller's message stays untouched, since its ID is needed for the answer and for a TCP
  // retry.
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
      // Both the random ID and the query as sent are checked. A mismatch counts as dropped and the
      // read goes on, so a wrong datagram cannot end the wait.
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
  // An answer already read wins, even if Close or cancellation came just after it.
  if (result.Ok()) {
    result->Hdr.Id = message.Hdr.Id;
    return result;
  }
  // Close, cancellation and a passed deadline each show up as a read error, so the cause is picked
  // here: the transport's close first, then the context's, and the socket's own error last.
  if (pending->closed.load()) return common::exceptions::ErrFileClosed();
  if (ctx.Err()) return runtime::Cause(ctx);
  return result;
}

Result<Msg> UDPTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  auto answer = ExchangeUDP(ctx, message);
  if (!answer.Ok()) return answer;
  if (!answer->Hdr.Truncated) return answer;
  if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
  // The query goes out again as the caller gave it; the truncated answer is discarded, and a TCP
  // failure is returned as the result.
  return tcp_.Exchange(ctx, message);
}

namespace {
// The reason a watch ends when the exchange's context did.
const Error& ContextEnded() {
  // One static object, so that FinishWaiting can recognise this reason with SameAs.
  static const Error err = common::exceptions::New("dns exchange context ended");
  return err;
}
}  // namespace

// One exchange waiting without a task: its socket, the query sent, and
// where its answer goes.
struct UDPTransport::Waiting {
  runtime::Context ctx;
  std::shared_ptr<common::socket::UDPConn> conn;
  Msg message;  // as asked (the answer keeps its ID)
  Msg sent;     // with the random ID
  size_t size = 0;
  adapter::DNSAnswerFunc done;
  // Set by the read callback before it returns true, and read by FinishWaiting when the watch
  // ended without a reason.
  Result<Msg> result = common::exceptions::ErrFileClosed();
  uint64_t id = 0;
  // Zero while no callback is registered on the context.
  runtime::Signal::CallbackId on_end = 0;
};

// False means done was neither called nor taken, so the caller can still use Exchange. True means
// done gets the outcome, possibly before this returns, as when the dial fails.
bool UDPTransport::ExchangeAsync(const runtime::Context& ctx, const Msg& message, adapter::DNSAnswerFunc done) {
  auto self = weak_from_this().lock();
  if (!self || !adapter_.AdapterDetour().empty()) return false;
  auto dialed = dialer_->DialContext(ctx, "udp", server_);
  if (!dialed.Ok()) {
    done(dialed.Err());
    return true;
  }
  auto conn = std::dynamic_pointer_cast<common::socket::UDPConn>(std::move(dialed).Value());
  if (!conn) return false;
  auto w = std::make_shared<Waiting>();
  w->ctx = ctx;
  w->conn = conn;
  w->message = message;
  w->sent = message;
  w->sent.Compress = true;
  w->sent.Hdr.Id = RandomID();
  w->size = AnswerSize(message);
  w->done = std::move(done);
  auto out = common::buf::NewSize(message.Len() + 1);
  auto packed = w->sent.PackTo(out->FreeBytes());
  Error err = packed.Ok() ? conn->Write(out->FreeBytes().first(packed.Value())).err : packed.Err();
  out.Release();
  if (err) {
    (void)conn->Close();
    w->done(err);
    return true;
  }
  DatagramWatch::Watched watched;
  (void)conn->Control([&watched](int fd) { watched.fd = fd; });
  // Both callbacks hold self and w, so the transport and the socket outlive the watch even if
  // their other owners let go.
  watched.read = [self, w] {
    auto buffer = common::buf::NewSize(w->size);
    for (;;) {
      ssize_t n = -1;
      int error = 0;
      (void)w->conn->Control([&](int fd) {
        // The read must not wait: it runs on the one task that serves the other queries too.
        n = ::recv(fd, buffer->FreeBytes().data(), w->size, MSG_DONTWAIT);
        error = errno;
      });
      if (n < 0 && error == EINTR) continue;
      // The socket is drained; false keeps it watched for the next datagram.
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
      if (n < 0) {
        // Other errors end the exchange. A connected UDP socket, for instance, reports an
        // unreachable port as ECONNREFUSED.
        w->result = common::exceptions::Errno(error);
        return true;
      }
      // Stray datagrams are dropped, as the waiting form drops them.
      auto answer = message::Unpack(buffer->FreeBytes().first(size_t(n)));
      if (answer.Ok() && Answers(*answer, w->sent.Hdr.Id, w->sent)) {
        w->result = std::move(answer);
        return true;
      }
      self->dropped_.fetch_add(1);
    }
  };
  watched.finish = [self, w](Error why) { self->FinishWaiting(*w, why); };
  {
    // Held until the exchange is fully entered: its finish waits for it.
    std::lock_guard lock(access_);
    // The lock order is access_, then the watch's own mutex, which Add and End take inside it.
    auto added = DatagramWatch::Shared().Add(std::move(watched));
    if (added.Ok()) {
      w->id = *added;
      waiting_.insert(w->id);
      // The context's end ends the watch (at once when it has ended already).
      w->on_end = ctx.Done().OnFire([id = w->id] { DatagramWatch::Shared().End(id, ContextEnded()); });
      return true;
    }
    err = added.Err();
  }
  (void)conn->Close();
  // Add failed, so finish will not run and done is called here, after access_ is released.
  w->done(err);
  return true;
}

// Runs on the watch's task once the socket is unwatched. Taking access_ first makes it wait until
// ExchangeAsync has stored id and on_end.
void UDPTransport::FinishWaiting(Waiting& w, const Error& why) {
  {
    std::lock_guard lock(access_);
    waiting_.erase(w.id);
  }
  if (w.on_end) (void)w.ctx.Done().RemoveCallback(w.on_end);
  (void)w.conn->Close();
  auto done = std::move(w.done);
  if (why) {
    // The internal marker is swapped for the context's own cause; other reasons, such as the
    // closed error, pass through.
    done(why.SameAs(ContextEnded()) && w.ctx.Err() ? runtime::Cause(w.ctx) : why);
    return;
  }
  if (!w.result.Ok()) {
    done(w.result.Err());
    return;
  }
  Msg answer = std::move(w.result).Value();
  answer.Hdr.Id = w.message.Hdr.Id;
  if (!answer.Hdr.Truncated) {
    done(std::move(answer));
    return;
  }
  if (logger_) logger_->InfoContext(w.ctx, "response truncated, retrying with TCP");
  auto self = shared_from_this();
  // Shared because both the pool's task and the failure path below need the callback.
  auto shared = std::make_shared<adapter::DNSAnswerFunc>(std::move(done));
  // A TCP exchange blocks, which would hold up the watch's task. The context and message are
  // copied, as w may be gone when the pool gets to it.
  Error err = RunBlocking([self, ctx = w.ctx, message = w.message, shared] { (*shared)(self->tcp_.Exchange(ctx, message)); });
  if (err) (*shared)(err);
}

std::shared_ptr<UDPTransport> NewUDPRaw(adapter::LoggerPtr logger, TransportAdapter adapter,
                                        std::shared_ptr<common::network::Dialer> dialer,
                                        common::metadata::Socksaddr server) {
  // Shared ownership is what lets ExchangeAsync lock weak_from_this; without it that call returns
  // false.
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
