// Data path of NewPacket: look the pair up (creating the flow under the cache
// lock), size one pooled buffer from the datagram and the flow's read-wait
// options, copy the ranges in, then hand the buffer to the flow's packet
// handler or its queue. The buffer belongs to whoever took it; a full queue
// releases it.
#include "common/udpnat2/service.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/exceptions/exceptions.h"
#include "common/fixedlru/sharded.h"
#include "common/fixedlru/synced.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::common::udpnat2 {

Service::Service(std::shared_ptr<network::UDPConnectionHandlerEx> handler, PrepareFunc prepare, runtime::Duration timeout,
                 bool shared, runtime::Clock& clock, std::shared_ptr<logger::Logger> logger, uint32_t capacity,
                 bool own_sweep)
    : handler_(std::move(handler)),
      prepare_(std::move(prepare)),
      timeout_(timeout),
      clock_(clock),
      logger_(std::move(logger)),
      drop_log_(kDropLogInterval, &clock) {
  if (timeout == runtime::Duration::zero()) Panic("invalid timeout");
  auto hash = keyhash::NewHasher<AddrPair>().Hash32Func();
  using V = std::shared_ptr<NATConn>;
  if (shared) {
    auto c = fixedlru::ShardedLRU<AddrPair, V>::NewSharded(capacity, hash, clock);
    if (!c.Ok()) Panic(c.Err().Text());
    cache_ = std::make_shared<fixedlru::ShardedLRU<AddrPair, V>>(std::move(c).Value());
  } else {
    auto c = fixedlru::SyncedLRU<AddrPair, V>::NewSyncedWithSize(capacity, capacity, hash, clock);
    if (!c.Ok()) Panic(c.Err().Text());
    cache_ = std::make_shared<fixedlru::SyncedLRU<AddrPair, V>>(std::move(c).Value());
  }
  cache_->SetLifetime(timeout);
  cache_->SetHealthCheck([](const AddrPair&, const V& flow) { return !flow->Closed(); });
  cache_->SetOnEvict([](const AddrPair&, const V& flow) { (void)flow->Close(); });
  if (!own_sweep) return;
  // One ticker for the table: idle flows end at their time-out (within a
  // tick of at most a second), not at the next datagram of another flow.
  auto period = std::clamp<runtime::Duration>(timeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
  auto ticker = runtime::Ticker::New(clock_, period);
  sweep_ = runtime::Task::Spawn(
      [cache = cache_, ticker, stop = stop_] {
        for (;;) {
          std::optional<runtime::MonoTime> tick;
          runtime::RecvCase ticked(ticker->C(), tick);
          runtime::SignalCase stopped(*stop);
          if (runtime::Select({&ticked, &stopped}) == 1) break;
          cache->PurgeExpired();
        }
        ticker->Stop();
      },
      {"udpnat-expire", runtime::kSmallStack});
}

Service::~Service() {
  stop_->Fire();
  if (sweep_.Joinable()) sweep_.Join();
}

void Service::NewPacket(std::span<const io::ConstBytes> data, const Socksaddr& source,
                        const Socksaddr& destination, const std::any& user) {
  AddrPair key = AddrPair::From(source, destination);
  auto ctor = [&]() -> std::pair<std::shared_ptr<NATConn>, bool> {
    Prepared p = prepare_(source, destination, user);
    if (!p.accept) return {nullptr, false};
    auto flow = std::make_shared<NATConn>(cache_, p.writer, source, destination, clock_);
    runtime::Go(
        [handler = handler_, ctx = p.ctx, flow, source, destination, on_close = p.on_close] {
          handler->NewPacketConnectionEx(ctx, flow, source, destination, on_close);
        },
        {"udpnat-flow", runtime::kSmallStack});
    return {flow, true};
  };
  auto r = cache_->GetAndRefreshOrAdd(key, ctor);
  if (!r.ok) return;
  std::shared_ptr<NATConn> flow = std::move(r.value);

  const NATConn::HandlerState& state = flow->CurrentHandler();
  network::UDPHandlerEx* handler = state.handler.get();
  const ReadWaitOptions& opts = state.options;
  size_t total = 0;
  for (const auto& part : data) total += part.size();
  BufferPtr b;
  // A queued datagram holds a buffer of its own size (the queue is bounded
  // in buffer bytes); a datagram above the default room gets one too, never
  // cut to it.
  if (handler) b = opts.NewPacketBuffer();
  if (!b || total > b->FreeLen()) {
    size_t front = static_cast<size_t>(std::max(opts.FrontHeadroom, 0));
    size_t rear = static_cast<size_t>(std::max(opts.RearHeadroom, 0));
    b = buf::NewSize(front + total + rear);
    b->Resize(front, 0);
    if (rear > 0) b->Reserve(rear);
  }
  for (const auto& part : data) {
    if (part.empty()) continue;
    std::memcpy(b->Extend(part.size()).data(), part.data(), part.size());
  }
  // The reserved rear room goes back before the buffer reaches the writer.
  opts.PostReturn(*b);
  if (handler) {
    handler->NewPacketEx(std::move(b), destination);
    return;
  }
  if (flow->Deliver(std::move(b), destination)) return;
  queue_drops_.fetch_add(1, std::memory_order_relaxed);
  uint64_t held_back = 0;
  if (!logger_ || !drop_log_.Allow(&held_back)) return;
  if (held_back > 0) {
    logger_->Warn("udp flow queue full: dropped a datagram from ", source, " to ", destination, " (and ", held_back,
                  " more since the last report)");
  } else {
    logger_->Warn("udp flow queue full: dropped a datagram from ", source, " to ", destination);
  }
}

void Service::Purge() { cache_->Purge(); }
void Service::PurgeExpired() { cache_->PurgeExpired(); }
bool Service::Remove(const Socksaddr& source, const Socksaddr& destination) {
  return cache_->Remove(AddrPair::From(source, destination));
}

}  // namespace velkor::common::udpnat2
