// DNS hijack. Readers never wait for an answer: each query is decoded and
// handed to a task at once. Each answering task owns its request and its
// copy of the metadata; the tasks of one connection share the connection
// and their Answers, which counts the answers under way (its write lock
// keeps a stream's frames whole against each other). A task lets go of the
// connection before it counts itself out, so once the count is zero nothing
// here holds it. UDP replies are packed behind 1,024 bytes of headroom so
// lower layers can add headers without a copy.
#include "route/dns_hijack.h"

#include <condition_variable>
#include <mutex>

#include "common/bufio/read_waiter.h"
#include "common/canceler/instance.h"
#include "common/exceptions/exceptions.h"
#include "common/network/read_wait.h"
#include "common/network/upstream.h"
#include "common/task/group.h"
#include "common/udpnat2/conn.h"
#include "dns/message_util.h"
#include "route/router.h"
#include "runtime/task.h"

namespace velkor::route {

namespace exceptions = common::exceptions;
namespace network = common::network;
using adapter::InboundContext;
using common::buf::BufferPtr;

namespace {

constexpr runtime::Duration kStreamReadTimeout = std::chrono::seconds(10);
constexpr runtime::Duration kPacketIdleTimeout = std::chrono::seconds(10);
constexpr size_t kReadBufferSize = 16384;
constexpr size_t kPacketHeadroom = 1024;
constexpr size_t kMaxStreamMessage = 65535;

runtime::Context QueryContext(const runtime::Context& ctx, const InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<InboundContext>(metadata));
}

Error exchangeDNSPacket(const runtime::Context& ctx, adapter::DNSRouter& router, adapter::PacketConn& conn,
                        BufferPtr buffer, InboundContext metadata, const adapter::Socksaddr& query_address) {
  auto request = dns::message::Unpack(buffer->Bytes());
  buffer.Release();
  if (!request.Ok()) return exceptions::Cause(request.Err(), "unpack request");
  auto response = router.Exchange(QueryContext(ctx, metadata), *request, {});
  if (!response.Ok()) return response.Err();
  auto reply = dns::TruncateDNSMessage(*request, *response, kPacketHeadroom);
  if (!reply.Ok()) return reply.Err();
  return conn.WritePacket(std::move(*reply), query_address);
}

}  // namespace

class Answers {
 public:
  void Begin() {
    std::lock_guard lock(mu_);
    pending_++;
  }
  void End() {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) idle_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }
  std::mutex write_mu;  // held for one whole frame

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int pending_ = 0;  // guarded by mu_
};

namespace {

struct StreamJob {
  runtime::Context ctx;
  std::shared_ptr<adapter::DNSRouter> router;
  std::shared_ptr<adapter::Conn> conn;
  InboundContext metadata;
  dns::message::Msg request;
};

// One stream answer: a failed exchange closes the stream; an answer that
// cannot be packed or framed is dropped.
void AnswerStream(StreamJob& job, std::mutex& write_mu) {
  auto response = job.router->Exchange(QueryContext(job.ctx, job.metadata), job.request, {});
  if (!response.Ok()) {
    (void)job.conn->Close();
    return;
  }
  // Sized from the packed form: a stream answer may take all of the 65,535
  // bytes a length prefix can name.
  auto packed = response->Pack();
  if (!packed.Ok() || packed->size() > kMaxStreamMessage) return;
  auto frame = common::buf::NewSize(packed->size() + 2);
  auto out = frame->Extend(packed->size() + 2);
  out[0] = uint8_t(packed->size() >> 8);
  out[1] = uint8_t(packed->size());
  std::copy(packed->begin(), packed->end(), out.begin() + 2);
  std::lock_guard lock(write_mu);
  (void)common::io::WriteAll(*job.conn, frame->Bytes());
}

}  // namespace

std::shared_ptr<Answers> NewAnswers() { return std::make_shared<Answers>(); }
void WaitAnswers(Answers& answers) { answers.Wait(); }

Error HandleStreamDNSRequest(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::Conn> conn, const InboundContext& metadata,
                             const std::shared_ptr<Answers>& given) {
  uint8_t prefix[2];
  auto read = common::io::ReadFull(*conn, prefix);
  if (read.err) return read.err;
  size_t length = size_t(prefix[0]) << 8 | prefix[1];
  if (length == 0) return dns::RcodeError(1);
  auto buffer = common::buf::NewSize(length);
  if (auto body = buffer->ReadFullFrom(*conn, length); body.err) return body.err;
  auto request = dns::message::Unpack(buffer->Bytes());
  buffer.Release();
  if (!request.Ok()) return request.Err();

  auto answers = given ? given : NewAnswers();
  answers->Begin();
  // What the task uses goes before it reports its end, so that once the
  // answers are all in nothing of the stream is held here any more.
  auto job = std::make_shared<std::unique_ptr<StreamJob>>(
      std::make_unique<StreamJob>(StreamJob{ctx, std::move(router), std::move(conn), metadata, std::move(*request)}));
  runtime::Go(
      [job, answers] {
        AnswerStream(**job, answers->write_mu);
        job->reset();
        answers->End();
      },
      runtime::TaskOptions{.name = "dns-stream", .stack_size = runtime::kSmallStack});
  return {};
}

Error Router::HijackDNSStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                              InboundContext metadata) {
  if (!dns_) return exceptions::New("missing DNS router");
  metadata.Destination = {};
  auto answers = NewAnswers();
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  Error err;
  while (true) {
    (void)conn->SetReadDeadline(clock.Now() + kStreamReadTimeout);
    err = HandleStreamDNSRequest(ctx, dns_, conn, metadata, answers);
    if (err) break;
  }
  // Answers under way still go out before the caller closes the stream.
  answers->Wait();
  if (exceptions::IsClosedOrCanceled(err)) return {};
  return err;
}

void ExchangeDNSPacket(const runtime::Context& ctx, const std::shared_ptr<adapter::DNSRouter>& router,
                       const adapter::LoggerPtr& logger, const std::shared_ptr<adapter::PacketConn>& conn,
                       BufferPtr buffer, InboundContext metadata, const adapter::Socksaddr& query_address) {
  Error err = exchangeDNSPacket(ctx, *router, *conn, std::move(buffer), std::move(metadata), query_address);
  if (err && !exceptions::IsClosedOrCanceled(err) && logger) {
    logger->ErrorContext(ctx, exceptions::Cause(err, "process DNS packet"));
  }
}

namespace {

struct PacketJob {
  runtime::Context ctx;
  std::shared_ptr<adapter::DNSRouter> router;
  adapter::LoggerPtr logger;
  std::shared_ptr<adapter::PacketConn> conn;
  BufferPtr buffer;
  InboundContext metadata;
  adapter::Socksaddr query_address;
};

// Answers one datagram on a task of its own, counted in `pending`; the task
// lets go of the flow before it counts itself out.
void GoExchange(const std::shared_ptr<Answers>& pending, PacketJob job) {
  pending->Begin();
  auto cell = std::make_shared<std::unique_ptr<PacketJob>>(std::make_unique<PacketJob>(std::move(job)));
  runtime::Go(
      [cell, pending] {
        PacketJob& j = **cell;
        ExchangeDNSPacket(j.ctx, j.router, j.logger, j.conn, std::move(j.buffer), j.metadata, j.query_address);
        cell->reset();
        pending->End();
      },
      runtime::TaskOptions{.name = "dns-packet", .stack_size = runtime::kSmallStack});
}

}  // namespace

DNSHijacker::DNSHijacker(std::shared_ptr<adapter::DNSRouter> router, adapter::LoggerPtr logger,
                         std::shared_ptr<adapter::PacketConn> conn, runtime::Context ctx, InboundContext metadata,
                         network::CloseHandler on_close)
    : router_(std::move(router)),
      logger_(std::move(logger)),
      conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      metadata_(std::move(metadata)),
      on_close_(std::move(on_close)) {}

void DNSHijacker::NewPacketEx(BufferPtr buffer, const adapter::Socksaddr& query_address) {
  auto conn = conn_.lock();
  if (!conn) return;  // the flow is gone: nobody to answer
  GoExchange(pending_, {ctx_, router_, logger_, std::move(conn), std::move(buffer), metadata_, query_address});
}

Error DNSHijacker::Close() {
  if (closed_.exchange(true)) return {};
  pending_->Wait();
  if (on_close_) on_close_(Error());
  return {};
}

Error Router::HijackDNSPacket(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                              std::vector<PacketBufferPtr> buffers, CloseHandler on_close, InboundContext metadata) {
  if (!dns_) {
    network::ReleaseMultiPacketBuffer(buffers);
    Error err = exceptions::New("missing DNS router");
    (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
    return err;
  }
  if (auto flow = std::dynamic_pointer_cast<common::udpnat2::Conn>(conn)) {
    metadata.Destination = {};
    auto hijacker = std::make_shared<DNSHijacker>(dns_, logger_, conn, ctx, metadata, std::move(on_close));
    for (auto& record : buffers) {
      BufferPtr buffer = std::move(record->Buffer);
      adapter::Socksaddr query_address = record->Destination;
      network::PutPacketBuffer(std::move(record));
      hijacker->NewPacketEx(std::move(buffer), query_address);
    }
    flow->SetHandler(hijacker);
    // The table hands later datagrams to the hijacker. Those it queued
    // before are read here, and the end of the read is the end of the flow
    // (the table closes flows it drops), which reaches the close handler.
    runtime::Go(
        [conn, hijacker] {
          while (true) {
            auto buffer = common::buf::NewSize(kReadBufferSize);
            auto query_address = conn->ReadPacket(*buffer);
            if (!query_address.Ok() && exceptions::Is(query_address.Err(), exceptions::ErrShortBuffer())) continue;
            if (!query_address.Ok()) break;
            hijacker->NewPacketEx(std::move(buffer), *query_address);
          }
          (void)hijacker->Close();
        },
        runtime::TaskOptions{.name = "dns-flow", .stack_size = runtime::kSmallStack});
    return {};
  }
  Error result = NewDNSPacketConnection(ctx, dns_, conn, std::move(buffers), metadata);
  (void)network::CloseOnHandshakeFailure(conn.get(), on_close, result);
  if (result && !exceptions::IsClosedOrCanceled(result)) return exceptions::Cause(result, "process DNS packet");
  return {};
}

Error NewDNSPacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::PacketConn> conn, std::vector<PacketBufferPtr> buffers,
                             const InboundContext& metadata) {
  InboundContext query_metadata = metadata;
  query_metadata.Destination = {};

  // Answered first, in order: what the routing read, then the flow's cache.
  struct Collected {
    BufferPtr buffer;
    adapter::Socksaddr destination;
    bool count;  // the routing's reads went through the counters already
  };
  std::vector<Collected> collected;
  for (auto& record : buffers) {
    collected.push_back({std::move(record->Buffer), record->Destination, false});
    network::PutPacketBuffer(std::move(record));
  }
  buffers.clear();
  auto stripped = network::UnwrapCountPacketReader(conn.get());
  network::PacketReader* reader = stripped.inner ? stripped.inner : conn.get();
  if (auto* cached = dynamic_cast<network::CachedPacketReader*>(reader)) {
    for (size_t i = 0; i < 1024; i++) {  // a cache holds a handful at most
      auto record = cached->ReadCachedPacket();
      if (!record || !record->Buffer) break;
      collected.push_back({std::move(record->Buffer), record->Destination, true});
      network::PutPacketBuffer(std::move(record));
    }
  }
  std::shared_ptr<network::PacketReadWaiter> waiter = common::bufio::CreatePacketReadWaiter(reader);
  if (waiter && waiter->InitializeReadWaiter(network::ReadWaitOptions{})) waiter = nullptr;

  auto cancellable = runtime::WithCancelCause(ctx);
  runtime::Context flow_ctx = cancellable.first;
  runtime::CancelCauseFunc cancel = cancellable.second;
  auto idle = common::canceler::Instance::New(flow_ctx, cancel, kPacketIdleTimeout);
  auto counters = std::move(stripped.counters);
  auto pending = NewAnswers();

  common::task::Group group;
  group.Append0([&](const runtime::Context&) -> Error {
    size_t next = 0;
    while (true) {
      BufferPtr buffer;
      adapter::Socksaddr destination;
      bool count = true;
      if (next < collected.size()) {
        buffer = std::move(collected[next].buffer);
        destination = collected[next].destination;
        count = collected[next].count;
        next++;
      } else if (waiter) {
        auto packet = waiter->WaitReadPacket();
        if (!packet.Ok()) {
          cancel(packet.Err());
          return packet.Err();
        }
        buffer = std::move(packet->buffer);
        destination = packet->source;
        idle->Update();
      } else {
        buffer = common::buf::NewSize(kReadBufferSize);
        auto from = reader->ReadPacket(*buffer);
        if (!from.Ok()) {
          cancel(from.Err());
          return from.Err();
        }
        destination = *from;
        idle->Update();
      }
      if (count) {
        for (const auto& counter : counters) counter(int64_t(buffer->Len()));
      }
      auto request = dns::message::Unpack(buffer->Bytes());
      buffer.Release();
      if (!request.Ok()) {
        cancel(request.Err());
        return request.Err();
      }
      pending->Begin();
      runtime::Go(
          [flow_ctx, cancel, router, conn, idle, query_metadata, pending, request = std::move(*request),
           destination]() mutable {
            auto response = router->Exchange(QueryContext(flow_ctx, query_metadata), request, {});
            Error err = response.Err();
            if (!err) {
              idle->Update();
              auto reply = dns::TruncateDNSMessage(request, *response, kPacketHeadroom);
              err = reply.Ok() ? conn->WritePacket(std::move(*reply), destination) : reply.Err();
            }
            if (err) cancel(err);
            // Let go of the flow before counting out: the caller waits for this.
            conn.reset();
            idle.reset();
            router.reset();
            flow_ctx = runtime::Context();
            cancel = nullptr;
            pending->End();
          },
          runtime::TaskOptions{.name = "dns-packet", .stack_size = runtime::kSmallStack});
    }
  });
  group.Cleanup([conn] { (void)conn->Close(); });
  Error err = group.Run(flow_ctx);
  pending->Wait();  // every query task has let go of the flow
  (void)idle->Close();
  return err;
}

}  // namespace velkor::route
