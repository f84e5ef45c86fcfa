// DNS hijack. Readers never wait for an answer: each query is decoded and
// handed on at once. A UDP query goes to the DNS router's ExchangeAsync,
// which holds no task while the upstream answers (a plain UDP upstream's
// socket waits in one shared watch; other upstreams take their turn on a
// few shared tasks), and its reply is written where the answer came; a
// stream's query is answered on a task of its own. Each answer owns its
// request and its copy of the metadata; those of one connection share the
// connection and their Answers, which counts the answers under way (its
// write lock keeps a stream's frames whole against each other). An answer
// lets go of the connection before it counts itself out, so once the count
// is zero nothing here holds it. UDP replies are packed behind 1,024 bytes
// of headroom so lower layers can add headers without a copy. Each answer
// under way holds a slot of the router's DNSHijackLimits, given back when
// it is written; a query that gets no slot is answered SERVFAIL on the
// reader's task.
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
#include "dns/blocking.h"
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

// One query's exchange slot, given back when the last copy goes (with the
// answering task, or at once when no task starts).
class Slot {
 public:
  Slot(std::shared_ptr<DNSHijackLimits> limits, common::netip::Addr source)
      : limits_(std::move(limits)), source_(source) {}
  ~Slot() {
    if (limits_) limits_->Release(source_);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  const std::shared_ptr<DNSHijackLimits> limits_;
  const common::netip::Addr source_;
};

// A slot for the source, or null when the bounds are full; without bounds
// every query gets one.
std::shared_ptr<Slot> TakeSlot(const std::shared_ptr<DNSHijackLimits>& limits, const common::netip::Addr& source) {
  if (!limits) return std::make_shared<Slot>(nullptr, source);
  if (!limits->Acquire(source)) return nullptr;
  return std::make_shared<Slot>(limits, source);
}

// Starts one answering task. One that cannot start (a task cap, memory)
// does not stop the process: the caller refuses that query, and the
// failure is logged at the limits' rate. False then.
// A query refused for want of a task: counted, and logged at the limits'
// rate ("DNS query refused: …").
void CountRefusal(const runtime::Context& ctx, const std::shared_ptr<DNSHijackLimits>& limits, const Error& refusal) {
  if (!limits) return;
  limits->CountRefused();
  const auto& logger = limits->Logger();
  uint64_t held = 0;
  if (logger && limits->AllowLog(runtime::ClockFrom(ctx).Now(), held)) {
    if (held > 0) logger->ErrorContext(ctx, "process DNS packet: ", held, " more failures not logged");
    logger->ErrorContext(ctx, refusal);
  }
}

bool StartQueryTask(std::function<void()> fn, const char* name, const runtime::Context& ctx,
                    const std::shared_ptr<DNSHijackLimits>& limits) {
  Error err = runtime::TryGo(std::move(fn), runtime::TaskOptions{.name = name, .stack_size = runtime::kSmallStack});
  if (!err) return true;
  CountRefusal(ctx, limits, exceptions::Cause(err, "DNS query refused"));
  return false;
}

// The router could not give the query's exchange a task: refused as a query
// whose own task could not start is.
bool NoExchangeTask(const Error& err) { return err && exceptions::Is(err, dns::ErrNoExchangeTask()); }

// The answer to a query that gets no exchange.
dns::message::Msg ServerFailure(const dns::message::Msg& request) {
  dns::message::Msg reply;
  reply.SetReply(request);
  reply.Hdr.Rcode = dns::message::RcodeServerFailure;
  return reply;
}

// The UDP answer size the flow's listener allows the source.
size_t MaxUDPAnswer(const std::shared_ptr<dns::AnswerLimit>& limit, const common::netip::Addr& source) {
  return limit ? dns::AnswerLimit::MaxUDPSize(source) : kMaxStreamMessage;
}

Error WriteUDPAnswer(adapter::PacketConn& conn, const dns::message::Msg& request, const dns::message::Msg& response,
                     const adapter::Socksaddr& query_address, size_t max_size) {
  auto reply = dns::TruncateDNSMessage(request, response, kPacketHeadroom, max_size);
  if (!reply.Ok()) return reply.Err();
  return conn.WritePacket(std::move(*reply), query_address);
}

Error answerDNSPacket(const runtime::Context& ctx, adapter::DNSRouter& router, adapter::PacketConn& conn,
                      const dns::message::Msg& request, InboundContext metadata,
                      const adapter::Socksaddr& query_address, size_t max_size) {
  auto response = router.Exchange(QueryContext(ctx, metadata), request, {});
  if (!response.Ok()) return response.Err();
  return WriteUDPAnswer(conn, request, *response, query_address, max_size);
}

Error exchangeDNSPacket(const runtime::Context& ctx, adapter::DNSRouter& router, adapter::PacketConn& conn,
                        BufferPtr buffer, InboundContext metadata, const adapter::Socksaddr& query_address) {
  auto request = dns::message::Unpack(buffer->Bytes());
  buffer.Release();
  if (!request.Ok()) return exceptions::Cause(request.Err(), "unpack request");
  return answerDNSPacket(ctx, router, conn, *request, std::move(metadata), query_address, kMaxStreamMessage);
}

// "process DNS packet: ..." at error level; with bounds, at their rate, and
// the lines held back are counted in the next one written.
void LogPacketError(const runtime::Context& ctx, const adapter::LoggerPtr& logger,
                    const std::shared_ptr<DNSHijackLimits>& limits, const Error& err) {
  if (!err || exceptions::IsClosedOrCanceled(err) || !logger) return;
  uint64_t held = 0;
  if (limits && !limits->AllowLog(runtime::ClockFrom(ctx).Now(), held)) return;
  if (held > 0) logger->ErrorContext(ctx, "process DNS packet: ", held, " more failures not logged");
  logger->ErrorContext(ctx, exceptions::Cause(err, "process DNS packet"));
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

DNSHijackLimits::DNSHijackLimits(size_t in_flight, size_t per_source, adapter::LoggerPtr logger)
    : in_flight_(in_flight == 0 ? kDefaultInFlight : in_flight),
      per_source_(per_source == 0 ? kDefaultInFlightPerSource : per_source),
      logger_(std::move(logger)) {}

bool DNSHijackLimits::Acquire(const common::netip::Addr& source) {
  {
    std::lock_guard lock(mu_);
    if (total_ < in_flight_) {
      size_t& count = sources_[source];
      if (count < per_source_) {
        count++;
        total_++;
        return true;
      }
    }
  }
  refused_.fetch_add(1);
  return false;
}

void DNSHijackLimits::Release(const common::netip::Addr& source) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  total_--;
  if (--it->second == 0) sources_.erase(it);
}

size_t DNSHijackLimits::InFlight() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool DNSHijackLimits::AllowLog(runtime::MonoTime now, uint64_t& held) {
  std::lock_guard lock(mu_);
  if (!window_started_ || now - window_ >= kLogWindow) {
    window_started_ = true;
    window_ = now;
    window_lines_ = 0;
  }
  if (window_lines_ >= kLogBurst) {
    held_++;
    return false;
  }
  window_lines_++;
  held = std::exchange(held_, 0);
  return true;
}

namespace {

struct StreamJob {
  runtime::Context ctx;
  std::shared_ptr<adapter::DNSRouter> router;
  std::shared_ptr<adapter::Conn> conn;
  InboundContext metadata;
  dns::message::Msg request;
};

void WriteStreamAnswer(StreamJob& job, const dns::message::Msg& response, std::mutex& write_mu);

// One stream answer: a failed exchange closes the stream; an answer that
// cannot be packed or framed is dropped.
void AnswerStream(StreamJob& job, std::mutex& write_mu) {
  auto response = job.router->Exchange(QueryContext(job.ctx, job.metadata), job.request, {});
  if (!response.Ok()) {
    (void)job.conn->Close();
    return;
  }
  WriteStreamAnswer(job, *response, write_mu);
}

void WriteStreamAnswer(StreamJob& job, const dns::message::Msg& response, std::mutex& write_mu) {
  // Sized from the packed form: a stream answer may take all of the 65,535
  // bytes a length prefix can name.
  auto packed = response.Pack();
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
                             const std::shared_ptr<Answers>& given, const std::shared_ptr<DNSHijackLimits>& limits) {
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
  auto refuse = [&] {
    StreamJob job{ctx, router, conn, metadata, {}};
    WriteStreamAnswer(job, ServerFailure(*request), answers->write_mu);
    return Error();
  };
  auto slot = TakeSlot(limits, metadata.Source.Addr);
  if (!slot) return refuse();
  answers->Begin();
  // What the task uses goes before it reports its end, so that once the
  // answers are all in nothing of the stream is held here any more.
  auto job = std::make_shared<std::unique_ptr<StreamJob>>(
      std::make_unique<StreamJob>(StreamJob{ctx, router, conn, metadata, *request}));
  bool started = StartQueryTask(
      [job, answers, slot]() mutable {
        AnswerStream(**job, answers->write_mu);
        job->reset();
        slot.reset();
        answers->End();
      },
      "dns-stream", ctx, limits);
  if (started) return {};
  answers->End();
  return refuse();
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
    err = HandleStreamDNSRequest(ctx, dns_, conn, metadata, answers, dns_limits_);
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
  LogPacketError(ctx, logger, nullptr, err);
}

namespace {

struct PacketJob {
  runtime::Context ctx;
  std::shared_ptr<adapter::DNSRouter> router;
  adapter::LoggerPtr logger;
  std::shared_ptr<DNSHijackLimits> limits;
  std::shared_ptr<adapter::PacketConn> conn;
  dns::message::Msg request;
  InboundContext metadata;
  adapter::Socksaddr query_address;
  size_t max_size;
};

// Answers one query without a task of its own, counted in `pending`; the
// answer lets go of the flow before it counts itself out.
void AnswerPacket(const std::shared_ptr<Answers>& pending, std::shared_ptr<Slot> slot, PacketJob job) {
  pending->Begin();
  const auto router = job.router;
  const runtime::Context ctx = QueryContext(job.ctx, job.metadata);
  const dns::message::Msg request = job.request;
  auto cell = std::make_shared<PacketJob>(std::move(job));
  router->ExchangeAsync(ctx, request, {}, [router, cell, pending, slot](Result<dns::message::Msg> response) mutable {
    PacketJob& j = *cell;
    Error err;
    if (response.Ok()) {
      err = WriteUDPAnswer(*j.conn, j.request, *response, j.query_address, j.max_size);
    } else if (NoExchangeTask(response.Err())) {
      CountRefusal(j.ctx, j.limits, response.Err());
      err = WriteUDPAnswer(*j.conn, j.request, ServerFailure(j.request), j.query_address, j.max_size);
    } else {
      err = response.Err();
    }
    LogPacketError(j.ctx, j.logger, j.limits, err);
    cell.reset();
    slot.reset();
    pending->End();
  });
}

}  // namespace

DNSHijacker::DNSHijacker(std::shared_ptr<adapter::DNSRouter> router, adapter::LoggerPtr logger,
                         std::shared_ptr<adapter::PacketConn> conn, runtime::Context ctx, InboundContext metadata,
                         network::CloseHandler on_close, std::shared_ptr<DNSHijackLimits> limits)
    : router_(std::move(router)),
      logger_(std::move(logger)),
      conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      metadata_(std::move(metadata)),
      on_close_(std::move(on_close)),
      limits_(std::move(limits)),
      answer_limit_(dns::AnswerLimitFrom(ctx_)) {}

void DNSHijacker::NewPacketEx(BufferPtr buffer, const adapter::Socksaddr& query_address) {
  auto conn = conn_.lock();
  if (!conn) return;  // the flow is gone: nobody to answer
  // Over the listener's rate for this source: no answer at all.
  if (answer_limit_ && !answer_limit_->Allow(metadata_.Source.Addr)) return;
  auto request = dns::message::Unpack(buffer->Bytes());
  buffer.Release();
  if (!request.Ok()) {
    LogPacketError(ctx_, logger_, limits_, exceptions::Cause(request.Err(), "unpack request"));
    return;
  }
  size_t max_size = MaxUDPAnswer(answer_limit_, metadata_.Source.Addr);
  auto slot = TakeSlot(limits_, metadata_.Source.Addr);
  if (slot) {
    AnswerPacket(pending_, slot, {ctx_, router_, logger_, limits_, conn, *request, metadata_, query_address, max_size});
    return;
  }
  (void)WriteUDPAnswer(*conn, *request, ServerFailure(*request), query_address, max_size);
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
    auto hijacker =
        std::make_shared<DNSHijacker>(dns_, logger_, conn, ctx, metadata, std::move(on_close), dns_limits_);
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
    bool started = StartQueryTask(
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
        "dns-flow", ctx, dns_limits_);
    if (!started) {
      // Nobody would see the flow's end: it ends here, reported once.
      (void)conn->Close();
      (void)hijacker->Close();
    }
    return {};
  }
  Error result = NewDNSPacketConnection(ctx, dns_, conn, std::move(buffers), metadata, dns_limits_);
  (void)network::CloseOnHandshakeFailure(conn.get(), on_close, result);
  if (result && !exceptions::IsClosedOrCanceled(result)) return exceptions::Cause(result, "process DNS packet");
  return {};
}

Error NewDNSPacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::DNSRouter> router,
                             std::shared_ptr<adapter::PacketConn> conn, std::vector<PacketBufferPtr> buffers,
                             const InboundContext& metadata, const std::shared_ptr<DNSHijackLimits>& limits) {
  InboundContext query_metadata = metadata;
  query_metadata.Destination = {};
  const auto answer_limit = dns::AnswerLimitFrom(ctx);
  const size_t max_size = MaxUDPAnswer(answer_limit, metadata.Source.Addr);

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
      if (answer_limit && !answer_limit->Allow(metadata.Source.Addr)) continue;
      auto slot = TakeSlot(limits, metadata.Source.Addr);
      if (!slot) {
        Error err = WriteUDPAnswer(*conn, *request, ServerFailure(*request), destination, max_size);
        if (err) {
          cancel(err);
          return err;
        }
        continue;
      }
      pending->Begin();
      router->ExchangeAsync(
          QueryContext(flow_ctx, query_metadata), *request, {},
          [router, flow_ctx, cancel, conn, idle, pending, slot, limits, max_size, request = *request,
           destination](Result<dns::message::Msg> response) mutable {
            Error err = response.Err();
            if (NoExchangeTask(err)) {
              CountRefusal(flow_ctx, limits, err);
              err = WriteUDPAnswer(*conn, request, ServerFailure(request), destination, max_size);
            } else if (!err) {
              idle->Update();
              err = WriteUDPAnswer(*conn, request, *response, destination, max_size);
            }
            if (err) cancel(err);
            // Let go of the flow before counting out: the caller waits for this.
            conn.reset();
            idle.reset();
            flow_ctx = runtime::Context();
            cancel = nullptr;
            slot.reset();
            pending->End();
          });
    }
  });
  group.Cleanup([conn] { (void)conn->Close(); });
  Error err = group.Run(flow_ctx);
  pending->Wait();  // every query task has let go of the flow
  (void)idle->Close();
  return err;
}

}  // namespace velkor::route
