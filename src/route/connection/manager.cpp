// One routed connection: open the outbound side, report the outcome to the
// inbound side, list the connection, then run its two copy tasks. The tasks
// share a finished flag: an atomic exchange tells each whether it is the
// first or the second to end, and so which of them calls the close handler.
#include "route/connection/manager.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/bufio/bind.h"
#include "common/bufio/cached.h"
#include "common/bufio/copy.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/bufio/nat.h"
#include "common/bufio/stream_deadline.h"
#include "common/canceler/packet_conn.h"
#include "dialer/default.h"
#include "dialer/network.h"
#include "common/exceptions/exceptions.h"
#include "common/ioloop/stream_pump.h"
#include "common/network/handshake.h"
#include "common/network/multi/multi.h"
#include "common/network/take_over.h"
#include "common/network/upstream.h"
#include "common/network/write_round.h"
#include "common/udpnat2/conn.h"
#include "common/upstream.h"
#include "common/socket/socket.h"
#include "constant/network.h"
#include "route/connection/download_poller.h"
#include "runtime/task.h"

namespace velkor::route::connection {

namespace exceptions = common::exceptions;
namespace network = common::network;
namespace bufio = common::bufio;
namespace io = common::io;
using adapter::Socksaddr;
using common::Object;

namespace {

using Element = common::x::list::ElementRef<std::shared_ptr<common::Closer>>;

// Closes each value unless a guard down its chain holds it open.
template <class... V>
void GuardedClose(V*... values) {
  auto one = [](Object* v) {
    if (v == nullptr) return;
    if (auto* guard = common::Cast<network::CloseGuard>(v); guard != nullptr && guard->GuardClose()) return;
    (void)common::Close(v);
  };
  (one(values), ...);
}

// "[a,b]" for resolved addresses, else the destination's text.
std::string TargetText(const InboundContext& md) {
  if (md.DestinationAddresses.empty()) return md.Destination.String();
  std::string out = "[";
  for (size_t i = 0; i < md.DestinationAddresses.size(); i++) {
    if (i > 0) out += ",";
    out += md.DestinationAddresses[i].String();
  }
  return out + "]";
}

// " using outbound/type[tag]" when the dialer is an outbound.
std::string OutboundSuffix(network::Dialer* dialer) {
  auto* outbound = dynamic_cast<adapter::Outbound*>(dialer);
  if (outbound == nullptr) return "";
  return " using outbound/" + outbound->Type() + "[" + outbound->Tag() + "]";
}

Error ErrMissingDialer() {
  static const Error err = exceptions::New("missing dialer");
  return err;
}

// Removes the list entry (while it is still listed), then tells the caller.
CloseHandler CombinedClose(std::shared_ptr<ConnectionManager::Connections> connections, Element element,
                           CloseHandler on_close) {
  return [connections = std::move(connections), element = std::move(element),
          on_close = std::move(on_close)](const Error& err) {
    {
      std::lock_guard lock(connections->access);
      connections->list.Remove(element.get());
    }
    if (on_close) on_close(err);
  };
}

// One error line of a connection, unless the period's few passed already.
template <class... A>
void ConnectionError(ConnectionManager::Connections& connections, const adapter::LoggerPtr& logger,
                     const runtime::Context& ctx, const A&... parts) {
  uint64_t held = 0;
  if (connections.error_log.Allow(&held)) logger->ErrorContext(ctx, parts..., common::logger::HeldBackNote(held));
}

struct StreamCopy {
  runtime::Context ctx;
  adapter::LoggerPtr logger;
  std::shared_ptr<ConnectionManager::Connections> connections;
  std::shared_ptr<std::atomic<bool>> finished;
  CloseHandler on_close;
  // The stream's idle and half-close limits; none without them.
  std::shared_ptr<bufio::StreamDeadline> deadline;
};

void ConnectionCopy(const StreamCopy& s, const std::shared_ptr<adapter::Conn>& source,
                    const std::shared_ptr<adapter::Conn>& destination, bool upload) {
  const char* direction = upload ? "upload" : "download";
  bool ended = false;
  // Told before the far side hears of the end, so the other direction's
  // time counts from no later than that.
  auto note_end = [&] {
    if (s.deadline && !ended) s.deadline->DirectionEnded();
    ended = true;
  };
  auto finish = [&](const Error& result) {
    note_end();
    if (s.finished->exchange(true)) {
      s.on_close(result);
      GuardedClose(source.get(), destination.get());
    }
  };

  io::Reader* src = source.get();
  io::Writer* dst = destination.get();
  std::vector<network::CountFunc> read_counters, write_counters;
  if (s.deadline) read_counters.push_back(s.deadline->Counter());
  for (;;) {
    auto r = network::UnwrapCountReader(src, std::move(read_counters));
    src = r.inner;
    read_counters = std::move(r.counters);
    auto w = network::UnwrapCountWriter(dst, std::move(write_counters));
    dst = w.inner;
    write_counters = std::move(w.counters);
    auto* cached = dynamic_cast<network::CachedReader*>(src);
    if (cached == nullptr) break;
    // Bytes read while sniffing go out first; an emptied cache lets the
    // next unwrapping step walk past its wrapper.
    network::BufferPtr b = cached->ReadCached();
    if (!b) break;
    int64_t n = static_cast<int64_t>(b->Len());
    io::IoResult wr = dst->Write(b->Bytes());
    b.Release();
    if (wr.err) {
      finish(wr.err);
      GuardedClose(source.get(), destination.get());
      ConnectionError(*s.connections, s.logger, s.ctx, "connection ", direction, " payload: ", wr.err);
      return;
    }
    bufio::Count(read_counters, n);
    bufio::Count(write_counters, n);
  }

  if (auto* early = common::Cast<network::EarlyConn>(dst); early != nullptr && early->NeedHandshake()) {
    io::IoResult wr = dst->Write(io::ConstBytes{});
    if (wr.err) {
      finish(wr.err);
      GuardedClose(source.get(), destination.get());
      ConnectionError(*s.connections, s.logger, s.ctx, "connection ", direction, " handshake: ", wr.err);
      return;
    }
  }

  bufio::CopyResult copied =
      bufio::CopyWithCounters(dst, src, source.get(), std::move(read_counters), std::move(write_counters),
                              bufio::kCopyGrowThreshold, bufio::kCopyBatchSize);
  note_end();
  Error result;
  if (copied.err) {
    if (exceptions::Is(copied.err, exceptions::ErrEOF()) && !network::CloseWrite(dst)) {
      if (upload) {
        s.logger->DebugContext(s.ctx, "connection upload finished");
      } else {
        s.logger->TraceContext(s.ctx, "connection download half-closed");
      }
      finish(copied.err);
      return;
    }
    GuardedClose(destination.get());
    result = copied.err;
  } else if (common::Cast<network::WriteCloser>(dst) != nullptr) {
    if (Error err = network::CloseWrite(dst)) {
      GuardedClose(source.get(), destination.get());
      result = err;
    }
  } else {
    GuardedClose(destination.get());
  }
  finish(result);

  if (!result) {
    s.logger->DebugContext(s.ctx, "connection ", direction, " finished");
  } else if (exceptions::IsClosedOrCanceled(result)) {
    s.logger->TraceContext(s.ctx, "connection ", direction, " closed");
  } else {
    ConnectionError(*s.connections, s.logger, s.ctx, "connection ", direction, " closed: ", result);
  }
}

struct PacketCopy {
  runtime::Context ctx;
  adapter::LoggerPtr logger;
  std::shared_ptr<std::atomic<bool>> finished;
  CloseHandler on_close;
};

void PacketConnectionCopy(const PacketCopy& s, const std::shared_ptr<network::PacketConn>& source,
                          const std::shared_ptr<network::PacketConn>& destination, bool upload) {
  const char* direction = upload ? "upload" : "download";
  bufio::CopyResult copied = bufio::CopyPacket(destination.get(), source.get());
  if (exceptions::IsClosedOrCanceled(copied.err)) {
    s.logger->TraceContext(s.ctx, "packet ", direction, " closed");
  } else {
    s.logger->DebugContext(s.ctx, "packet ", direction, " closed: ", copied.err);
  }
  if (!s.finished->exchange(true)) s.on_close(copied.err);
  // The first to end closes both, which ends the other direction too.
  (void)common::Close(source, destination);
}

// The socket under an outbound side that only lifts it to packets, through
// at most kFilters layers that drop by destination alone (the loopback
// guard), and those layers: a datagram then takes one check per layer and
// the socket's send, not a virtual hop per layer. No socket for any other
// chain (a counting or address-mapping layer), which is written through.
struct PlainWrite {
  static constexpr size_t kFilters = 2;
  common::socket::UDPConn* socket = nullptr;
  std::array<const network::WriteFilter*, kFilters> filters{};
  size_t count = 0;
};

PlainWrite PlainWriteOf(network::PacketConn* conn) {
  Object* at = nullptr;
  if (auto* lifted = dynamic_cast<bufio::ExtendedUDPConn*>(conn)) {
    at = lifted->Upstream();
  } else if (auto* lifted_any = dynamic_cast<bufio::ExtendedPacketConn*>(conn)) {
    at = lifted_any->Upstream();
  }
  PlainWrite out;
  for (size_t depth = 0; at != nullptr && depth <= PlainWrite::kFilters; depth++) {
    if (auto* socket = dynamic_cast<common::socket::UDPConn*>(at)) {
      out.socket = socket;
      return out;
    }
    auto* filter = dynamic_cast<network::WriteFilter*>(at);
    auto* layer = dynamic_cast<common::WithUpstream*>(at);
    if (filter == nullptr || layer == nullptr || !filter->DecidesByDestination() || out.count == PlainWrite::kFilters) break;
    out.filters[out.count++] = filter;
    at = layer->Upstream();
  }
  return {};
}

// The upload of a flow of the NAT table, run by the task that feeds the
// table: each datagram is written to the outbound side as it arrives, so no
// task per flow waits for it and no hand-off sits in its way. A failed write
// ends the flow as the upload task's would.
// Over a socket that does not wait for room (SetWriteWait), a full send
// buffer drops the datagram, counted, and the flow goes on: the feeding
// thread serves every flow and must not wait on one.
class DirectUpload final : public network::UDPHandlerEx,
                           public Object,
                           public common::WithUpstream,
                           public std::enable_shared_from_this<DirectUpload> {
 public:
  DirectUpload(std::weak_ptr<PacketCopy> copy, std::shared_ptr<network::PacketConn> source,
               std::shared_ptr<network::PacketConn> destination,
               std::shared_ptr<ConnectionManager::Connections> counters,
               std::vector<network::CountFunc> read_counters)
      : copy_(std::move(copy)),
        source_(std::move(source)),
        destination_(std::move(destination)),
        counters_(std::move(counters)),
        read_counters_(std::move(read_counters)),
        plain_(PlainWriteOf(destination_.get())) {}

  void NewPacketEx(network::BufferPtr buffer, const Socksaddr& to) override {
    if (ended_.load(std::memory_order_acquire)) return;  // released here
    // The datagram was read from the source: the layers stepped past count it.
    if (!read_counters_.empty() && buffer) bufio::Count(read_counters_, static_cast<int64_t>(buffer->Len()));
    // Within a write round (the relay's read batch) the datagrams leave
    // together at its end, in order: a server woken by the first finds the
    // next ones queued, not one wake-up each.
    if (network::WriteRound* round = network::WriteRound::Open()) {
      std::vector<Held>& held = HeldHere();
      if (held.empty()) {
        round->AtEnd([] {
          std::vector<Held> out;
          out.swap(HeldHere());
          for (Held& h : out) h.upload->Send(std::move(h.buffer), h.to);
          // The list's room goes back for the next round: no growth per batch.
          out.clear();
          if (HeldHere().empty()) out.swap(HeldHere());
        });
      }
      held.push_back({shared_from_this(), std::move(buffer), to});
      return;
    }
    Send(std::move(buffer), to);
  }
  // The outbound side's headroom applies to the buffers the table fills.
  Object* Upstream() const override { return destination_.get(); }

 private:
  struct Held {
    std::shared_ptr<DirectUpload> upload;
    network::BufferPtr buffer;
    Socksaddr to;
  };
  static std::vector<Held>& HeldHere() {
    thread_local std::vector<Held> held;
    return held;
  }

  void Send(network::BufferPtr buffer, const Socksaddr& to) {
    if (ended_.load(std::memory_order_acquire)) return;
    Error err;
    if (plain_.socket != nullptr) {
      // What the chain's WritePacket does, without its hops: a datagram a
      // filter drops is a successful write.
      bool passes = true;
      for (size_t i = 0; i < plain_.count && passes; i++) passes = plain_.filters[i]->Passes(to);
      if (passes) err = plain_.socket->WriteTo(buffer->Bytes(), to).err;
      buffer.Release();
    } else {
      err = destination_->WritePacket(std::move(buffer), to);
    }
    if (!err) return;
    if (exceptions::Is(err, exceptions::Errno(EAGAIN)) || exceptions::Is(err, exceptions::Errno(ENOBUFS))) {
      Dropped(err);
      return;
    }
    if (ended_.exchange(true)) return;
    // The copy's state lives as long as the download (task or watch); once
    // that ended, the flow was closed and reported already.
    if (auto s = copy_.lock()) {
      s->logger->DebugContext(s->ctx, "packet upload closed: ", err);
      if (!s->finished->exchange(true)) s->on_close(err);
    }
    auto source = source_.lock();
    (void)common::Close(source, destination_);
  }

  void Dropped(const Error& err) {
    counters_->upload_drops.fetch_add(1, std::memory_order_relaxed);
    uint64_t held_back = 0;
    if (!counters_->upload_drop_log.Allow(&held_back)) return;
    auto s = copy_.lock();
    if (!s) return;
    if (held_back > 0) {
      s->logger->WarnContext(s->ctx, "packet upload dropped a datagram: ", err, " (and ", held_back,
                             " more since the last report)");
    } else {
      s->logger->WarnContext(s->ctx, "packet upload dropped a datagram: ", err);
    }
  }

  const std::weak_ptr<PacketCopy> copy_;
  // Weak: the flow holds this handler until it ends.
  const std::weak_ptr<network::PacketConn> source_;
  const std::shared_ptr<network::PacketConn> destination_;
  const std::shared_ptr<ConnectionManager::Connections> counters_;
  const std::vector<network::CountFunc> read_counters_;
  // Into destination_'s chain, which it keeps alive.
  const PlainWrite plain_;
  std::atomic<bool> ended_{false};
};

// Steps from conn past sniffed-datagram caches (gathered, outermost first),
// counting layers (their read counters gathered) and replaceable layers (a
// connection tracker), to the layer that yields the datagrams.
Object* PeelFlow(network::PacketConn* conn, std::vector<bufio::CachedPacketConn*>& caches,
                 std::vector<network::CountFunc>& counters) {
  Object* at = conn;
  for (int depth = 0; at != nullptr && depth < 32; depth++) {
    if (auto* cache = dynamic_cast<bufio::CachedPacketConn*>(at)) {
      caches.push_back(cache);
      at = cache->Upstream();
      continue;
    }
    if (auto* counting = dynamic_cast<network::PacketReadCounter*>(at)) {
      network::Unwrapped<network::PacketReader> inner = counting->UnwrapPacketReader();
      if (inner.inner == nullptr || static_cast<Object*>(inner.inner) == at) break;
      counters.insert(counters.end(), inner.counters.begin(), inner.counters.end());
      at = inner.inner;
      continue;
    }
    auto* layer = dynamic_cast<network::ReaderWithUpstream*>(at);
    if (layer == nullptr || !layer->ReaderReplaceable()) break;
    Object* next = network::NextReader(at);
    if (next == nullptr || next == at) break;
    at = next;
  }
  return at;
}

void TakeCached(const std::vector<bufio::CachedPacketConn*>& caches, std::vector<network::PacketBufferPtr>& cached) {
  for (auto* c : caches) {
    network::PacketBufferPtr p = c->ReadCachedPacket();
    if (p && p->Buffer) cached.push_back(std::move(p));
  }
}

// The NAT-table flow under sniffed-datagram caches and counting layers only
// (any other layer needs the upload task, which reads through it), with the
// cached datagrams taken out, outermost first, and the counters the upload
// calls for each datagram; nullptr when the chain has another layer.
common::udpnat2::Conn* DirectFlow(network::PacketConn* conn, std::vector<network::PacketBufferPtr>& cached,
                                  std::vector<network::CountFunc>& counters) {
  std::vector<bufio::CachedPacketConn*> caches;
  std::vector<network::CountFunc> found;
  auto* flow = dynamic_cast<common::udpnat2::Conn*>(PeelFlow(conn, caches, found));
  if (flow == nullptr) return nullptr;
  TakeCached(caches, cached);
  counters = std::move(found);
  return flow;
}

// As DirectFlow, for a connection that hands its datagrams over itself (a
// pipe session's packet view).
network::PacketReadTakeOver* PushedSource(network::PacketConn* conn, std::vector<network::PacketBufferPtr>& cached,
                                          std::vector<network::CountFunc>& counters) {
  std::vector<bufio::CachedPacketConn*> caches;
  std::vector<network::CountFunc> found;
  auto* pushed = dynamic_cast<network::PacketReadTakeOver*>(PeelFlow(conn, caches, found));
  if (pushed == nullptr) return nullptr;
  TakeCached(caches, cached);
  counters = std::move(found);
  return pushed;
}

// The plain socket a flow's replies can be read from: the connection
// itself, or the one under layers that filter writes only (the loopback
// guard of a client on another host), so the poller serves those flows too.
std::shared_ptr<common::socket::UDPConn> ReadSocket(const std::shared_ptr<network::DatagramConn>& conn) {
  if (auto socket = std::dynamic_pointer_cast<common::socket::UDPConn>(conn)) return socket;
  Object* at = conn.get();
  for (int depth = 0; at != nullptr && depth < 8 && dynamic_cast<network::WriteFilter*>(at) != nullptr; depth++) {
    auto* layer = dynamic_cast<common::WithUpstream*>(at);
    at = layer ? layer->Upstream() : nullptr;
    // The layers own the socket: the pointer shares their ownership.
    if (auto* socket = dynamic_cast<common::socket::UDPConn*>(at)) return {conn, socket};
  }
  return nullptr;
}

// A stream's plain end: the kernel socket it is read from and written to
// under counting layers, the bytes read-ahead layers held (taken out of
// them, and counted as read by the layers above them) and the counters of
// both directions.
struct PlainEnd {
  std::shared_ptr<common::socket::StreamConn> socket;
  std::vector<uint8_t> cached;
  std::vector<network::CountFunc> read_counters, write_counters;
};

// False under any other layer (a cipher, a multiplexer), which its reads
// and writes must go through.
bool PeelStream(const std::shared_ptr<adapter::Conn>& conn, PlainEnd& out) {
  io::Reader* src = conn.get();
  for (;;) {
    auto r = network::UnwrapCountReader(src, std::move(out.read_counters));
    src = r.inner;
    out.read_counters = std::move(r.counters);
    auto* cached = dynamic_cast<network::CachedReader*>(src);
    if (cached == nullptr) break;
    network::BufferPtr b = cached->ReadCached();
    if (!b) break;
    auto bytes = b->Bytes();
    out.cached.insert(out.cached.end(), bytes.begin(), bytes.end());
    bufio::Count(out.read_counters, static_cast<int64_t>(bytes.size()));
    b.Release();
  }
  auto w = network::UnwrapCountWriter(conn.get(), {});
  out.write_counters = std::move(w.counters);
  auto* reader = dynamic_cast<common::socket::StreamConn*>(src);
  auto* writer = dynamic_cast<common::socket::StreamConn*>(w.inner);
  if (reader == nullptr || reader != writer) return false;
  if (auto* early = common::Cast<network::EarlyConn>(conn.get()); early != nullptr && early->NeedHandshake()) return false;
  // Shares the outer end's ownership: what holds the connection (a slot of
  // its listener, a place of its user) lasts as long.
  out.socket = std::shared_ptr<common::socket::StreamConn>(conn, reader);
  return true;
}

// What a peel took out of read-ahead layers goes back in front of the
// connection for the copy tasks, counted already.
void PutBack(std::shared_ptr<adapter::Conn>& conn, std::vector<uint8_t>& cached) {
  if (cached.empty()) return;
  auto b = common::buf::NewSize(cached.size());
  (void)b->Write(cached);
  conn = bufio::NewCachedConn(std::move(conn), std::move(b));
  cached.clear();
}

}  // namespace

ConnectionManager::ConnectionManager(adapter::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : common::logger::NOP()),
      connections_(std::make_shared<Connections>()),
      start_failure_log_(std::chrono::seconds(10)) {}

Error ConnectionManager::Start(adapter::StartStage) { return Error(); }

Error ConnectionManager::Close() {
  std::lock_guard lock(connections_->access);
  for (auto* e = connections_->list.Front(); e != nullptr; e = e->Next()) (void)common::Close(e->Value);
  connections_->list.Init();
  return Error();
}

int64_t ConnectionManager::Count() const {
  std::lock_guard lock(connections_->access);
  return connections_->list.Len();
}

void ConnectionManager::NewConnection(const runtime::Context& ctx, std::shared_ptr<network::Dialer> dialer,
                                      std::shared_ptr<adapter::Conn> conn, InboundContext metadata,
                                      CloseHandler on_close) {
  auto md = std::make_shared<InboundContext>(std::move(metadata));
  runtime::Context c = adapter::WithContext(ctx, md);

  Result<std::shared_ptr<adapter::Conn>> remote = ErrMissingDialer();
  if (dialer == nullptr) {
    // stays the missing-dialer error
  } else if (!md->DestinationAddresses.empty() || md->Destination.IsIP()) {
    remote = dialer::DialSerialNetwork(c, dialer, "tcp", md->Destination, md->DestinationAddresses,
                                               md->NetworkStrategy, md->NetworkType, md->FallbackNetworkType,
                                               md->FallbackDelay);
  } else {
    remote = dialer->DialContext(c, "tcp", md->Destination);
  }
  if (!remote.Ok()) {
    Error err = exceptions::Cause(remote.Err(), "open connection to ", TargetText(*md), OutboundSuffix(dialer.get()));
    (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
    ConnectionError(*connections_, logger_, c, err);
    return;
  }
  std::shared_ptr<adapter::Conn> outbound = std::move(remote).Value();
  if (md->UpstreamConnWrapper) outbound = md->UpstreamConnWrapper(std::move(outbound));

  if (Error report = network::ReportConnHandshakeSuccess(conn.get(), outbound.get())) {
    Error err = exceptions::Cause(report, "report handshake success");
    (void)common::Close(outbound);
    (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
    ConnectionError(*connections_, logger_, c, err);
    return;
  }

  Element element;
  {
    std::lock_guard lock(connections_->access);
    element = connections_->list.PushBack(conn);
  }
  auto shared = std::make_shared<StreamCopy>(
      StreamCopy{c, logger_, connections_, std::make_shared<std::atomic<bool>>(false),
                 CombinedClose(connections_, std::move(element), std::move(on_close)), nullptr});
  bufio::StreamTimeouts limits{md->StreamIdleTimeout, md->StreamHalfCloseTimeout};
  if (common::ioloop::Loop* loop = common::ioloop::LoopOf(c)) {
    // A connection of a loop's whose both ends are plain sockets is a record
    // of that loop: no copy task at all.
    PlainEnd in, out;
    const bool peeled = PeelStream(conn, in) && PeelStream(outbound, out);
    if (peeled) {
      common::ioloop::PumpOptions o{.timeouts = limits};
      o.up = {std::move(in.cached), std::move(in.read_counters), std::move(out.write_counters)};
      o.down = {std::move(out.cached), std::move(out.read_counters), std::move(in.write_counters)};
      common::ioloop::StartPump(*loop, std::move(in.socket), std::move(out.socket), std::move(o),
                                [shared, conn, outbound](common::ioloop::PumpResult r) {
                                  GuardedClose(conn.get(), outbound.get());
                                  shared->on_close(r.err);
                                  if (!r.err) {
                                    shared->logger->DebugContext(shared->ctx, "connection finished");
                                  } else if (r.expired || exceptions::IsClosedOrCanceled(r.err)) {
                                    // As the copies' report when the deadline closed them.
                                    shared->logger->TraceContext(shared->ctx, "connection closed: ", r.err);
                                  } else {
                                    ConnectionError(*shared->connections, shared->logger, shared->ctx,
                                                    "connection closed: ", r.err);
                                  }
                                });
      return;
    }
    PutBack(conn, in.cached);
    PutBack(outbound, out.cached);
  }
  if (limits.Any()) {
    // A stream left silent, or half-closed toward a far end that never
    // answers, is closed: both copies then end and report.
    shared->deadline = bufio::StreamDeadline::Start(runtime::ClockFrom(c), limits, [conn, outbound] {
      GuardedClose(conn.get(), outbound.get());
    });
  }
  if (Error err = runtime::TryGo([shared, conn, outbound] { ConnectionCopy(*shared, conn, outbound, true); },
                                 {"upload", runtime::kSmallStack})) {
    if (shared->deadline) shared->deadline->Stop();
    (void)common::Close(conn, outbound);
    shared->on_close(err);
    StartFailed(c, err);
    return;
  }
  if (Error err = runtime::TryGo([shared, conn, outbound] { ConnectionCopy(*shared, outbound, conn, false); },
                                 {"download", runtime::kSmallStack})) {
    // Closing ends the upload, and whichever of the two ends second reports:
    // the report names the failed start either way. The handler is replaced
    // before the exchange that publishes it to the upload task.
    shared->on_close = [report = std::move(shared->on_close), err](const Error&) { report(err); };
    bool second = shared->finished->exchange(true);
    if (shared->deadline) shared->deadline->Stop();
    (void)common::Close(conn, outbound);
    if (second) shared->on_close(err);
    StartFailed(c, err);
  }
}

void ConnectionManager::StartFailed(const runtime::Context& ctx, const Error& err) {
  start_failures_.fetch_add(1);
  uint64_t held_back = 0;
  if (!start_failure_log_.Allow(&held_back)) return;
  if (held_back > 0) {
    logger_->ErrorContext(ctx, "connection closed: ", err, " (and ", held_back, " more since the last report)");
  } else {
    logger_->ErrorContext(ctx, "connection closed: ", err);
  }
}

runtime::Duration PacketIdleTimeout(const InboundContext& md) {
  if (md.UDPTimeout > runtime::Duration::zero()) return md.UDPTimeout;
  std::string protocol = md.Protocol;
  if (protocol.empty()) {
    const auto& ports = constant::PortProtocolTable();
    if (auto it = ports.find(md.Destination.Port); it != ports.end()) protocol = it->second;
  }
  if (protocol.empty()) return runtime::Duration::zero();
  const auto& timeouts = constant::ProtocolTimeoutTable();
  if (auto it = timeouts.find(protocol); it != timeouts.end()) return it->second;
  return runtime::Duration::zero();
}

void ConnectionManager::NewPacketConnection(const runtime::Context& ctx, std::shared_ptr<network::Dialer> dialer,
                                            std::shared_ptr<adapter::PacketConn> conn, InboundContext metadata,
                                            CloseHandler on_close) {
  auto md = std::make_shared<InboundContext>(std::move(metadata));
  runtime::Context c = adapter::WithContext(ctx, md);

  std::shared_ptr<network::NetPacketConn> outbound;
  common::netip::Addr resolved;
  // The plain socket under the outbound side, which the shared download
  // poller can read for the flow; none once a layer changes what is read.
  std::shared_ptr<common::socket::UDPConn> socket;
  // The socket the outbound side writes to, under any layer.
  std::shared_ptr<common::socket::UDPConn> write_socket;
  std::optional<Socksaddr> peer;
  if (md->UDPConnect) {
    // Dialers that apply the network strategy themselves, by interface or
    // by address (the direct outbound), get it passed on.
    bool parallel = dynamic_cast<dialer::ParallelInterfaceDialer*>(dialer.get()) != nullptr ||
                    dynamic_cast<dialer::ParallelNetworkDialer*>(dialer.get()) != nullptr;
    Result<std::shared_ptr<adapter::Conn>> remote = ErrMissingDialer();
    if (dialer == nullptr) {
      // stays the missing-dialer error
    } else if (!md->DestinationAddresses.empty()) {
      if (parallel) {
        remote = dialer::DialSerialNetwork(c, dialer, "udp", md->Destination, md->DestinationAddresses,
                                                   md->NetworkStrategy, md->NetworkType, md->FallbackNetworkType,
                                                   md->FallbackDelay);
      } else {
        remote = network::DialSerial(c, dialer, "udp", md->Destination, md->DestinationAddresses);
      }
    } else if (md->Destination.IsIP() && parallel) {
      remote = dialer::DialSerialNetwork(c, dialer, "udp", md->Destination, {}, md->NetworkStrategy,
                                                 md->NetworkType, md->FallbackNetworkType, md->FallbackDelay);
    } else {
      remote = dialer->DialContext(c, "udp", md->Destination);
    }
    if (!remote.Ok()) {
      Error err = exceptions::Cause(remote.Err(), "open packet connection to ", TargetText(*md),
                                    OutboundSuffix(dialer.get()));
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
      ConnectionError(*connections_, logger_, c, err);
      return;
    }
    std::shared_ptr<adapter::Conn> connected = std::move(remote).Value();
    common::netip::Addr remote_addr = connected->RemoteAddr().Addr;
    if (remote_addr.IsValid() && remote_addr != md->Destination.Addr) resolved = remote_addr;
    socket = std::dynamic_pointer_cast<common::socket::UDPConn>(connected);
    write_socket = socket;
    if (socket) peer = connected->RemoteAddr();
    outbound = bufio::NewUnbindPacketConn(std::move(connected));
  } else {
    Result<std::shared_ptr<network::DatagramConn>> listened = ErrMissingDialer();
    if (dialer == nullptr) {
      // A flow with nothing to open its outbound side fails like a listen
      // failure, so that the inbound side is closed and told why.
    } else if (!md->DestinationAddresses.empty()) {
      auto r = dialer::ListenSerialNetworkPacket(c, dialer, md->Destination, md->DestinationAddresses,
                                                         md->NetworkStrategy, md->NetworkType,
                                                         md->FallbackNetworkType, md->FallbackDelay);
      if (r.Ok()) {
        resolved = r->addr;
        listened = r->conn;
      } else {
        listened = r.Err();
      }
    } else {
      listened = dialer->ListenPacket(c, md->Destination);
    }
    if (!listened.Ok()) {
      Error err = exceptions::Cause(listened.Err(), "listen packet connection to ", TargetText(*md),
                                    OutboundSuffix(dialer.get()));
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
      ConnectionError(*connections_, logger_, c, "listen outbound packet connection: ", err);
      return;
    }
    socket = ReadSocket(listened.Value());
    write_socket = socket;
    outbound = bufio::NewPacketConn(std::move(listened).Value());
  }

  if (Error report = network::ReportPacketConnHandshakeSuccess(conn.get(), outbound.get())) {
    // As for streams: the inbound side is told and closed, and the caller
    // learns that its flow ended.
    Error err = exceptions::Cause(report, "report handshake success");
    (void)common::Close(outbound);
    (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
    ConnectionError(*connections_, logger_, c, err);
    return;
  }

  if (resolved.IsValid()) {
    const Socksaddr& original = md->RouteOriginalDestination;
    Socksaddr client_side = original.IsValid() ? original : md->Destination;
    Socksaddr resolved_at = common::metadata::SocksaddrFrom(resolved, md->Destination.Port);
    if (md->Destination != resolved_at) {
      socket.reset();  // the NAT layer maps the addresses of what is read
      outbound = md->UDPDisableDomainUnmapping
                     ? bufio::NewUnidirectionalNATPacketConn(std::move(outbound), resolved_at, client_side)
                     : bufio::NewNATPacketConn(std::move(outbound), resolved_at, client_side);
    }
    if (auto* nat = common::Cast<bufio::NATPacketConn>(conn.get())) nat->UpdateDestination(resolved);
  }

  if (runtime::Duration timeout = PacketIdleTimeout(*md); timeout > runtime::Duration::zero()) {
    auto [idle_ctx, idle_conn] = common::canceler::NewPacketConn(c, conn, timeout);
    if (!idle_ctx.SameAs(c)) {
      // The idle canceller only ends the context; a flow blocked in a read
      // ends when both sides are closed. Closing the flow ends the context
      // too, so this never outlives the flow.
      (void)runtime::AfterFunc(idle_ctx, [idle_conn = idle_conn, outbound] {
        (void)common::Close(idle_conn, outbound);
      });
    }
    c = idle_ctx;
    conn = idle_conn;
  }

  Element element;
  {
    std::lock_guard lock(connections_->access);
    element = connections_->list.PushBack(conn);
  }
  auto shared = std::make_shared<PacketCopy>(
      PacketCopy{c, logger_, std::make_shared<std::atomic<bool>>(false),
                 CombinedClose(connections_, std::move(element), std::move(on_close))});
  std::shared_ptr<network::PacketConn> outbound_side = outbound;
  std::vector<network::PacketBufferPtr> cached;
  std::vector<network::CountFunc> upload_counters;  // of the layers the direct upload steps past
  // A flow of the NAT table is uploaded on the table's feeding thread, which
  // serves every flow: only to a plain socket that is told not to wait. An
  // outbound side that may wait (a relay pipe with a full window, once its
  // relay answers nothing) gets the upload task, or one stuck flow would
  // stall every datagram of the table until its idle time-out.
  common::udpnat2::Conn* flow = write_socket != nullptr ? DirectFlow(conn.get(), cached, upload_counters) : nullptr;
  // A connection that hands its datagrams over is taken over only with the
  // poller reading its replies (its writes then never wait).
  network::PacketReadTakeOver* pushed =
      flow == nullptr && socket != nullptr ? PushedSource(conn.get(), cached, upload_counters) : nullptr;
  // A flow taken over has its replies read by the shared poller too, so it
  // runs no task at all.
  DownloadPoller* poller =
      (flow != nullptr || pushed != nullptr) && socket != nullptr ? DownloadPoller::For(c) : nullptr;
  uint64_t watch = 0;
  if (poller != nullptr) {
    watch = poller->Watch(
        socket, peer, network::NewReadWaitOptions(outbound_side.get(), conn.get()),
        [conn](network::BufferPtr b, const Socksaddr& from) { return conn->WritePacket(std::move(b), from); },
        [shared, conn, outbound_side](const Error& err) {
          if (exceptions::IsClosedOrCanceled(err)) {
            shared->logger->TraceContext(shared->ctx, "packet download closed");
          } else {
            shared->logger->DebugContext(shared->ctx, "packet download closed: ", err);
          }
          if (!shared->finished->exchange(true)) shared->on_close(err);
          (void)common::Close(conn, outbound_side);
        });
  }
  if (pushed != nullptr && watch == 0) {
    // No poller: the copy tasks after all, the cached datagrams first.
    pushed = nullptr;
    for (auto& record : cached) {
      network::BufferPtr b = std::move(record->Buffer);
      Socksaddr to = record->Destination;
      network::PutPacketBuffer(std::move(record));
      (void)outbound_side->WritePacket(std::move(b), to);
    }
    cached.clear();
  }
  const bool direct_upload = flow != nullptr || pushed != nullptr;
  for (bool upload : {true, false}) {
    if (upload && direct_upload) continue;  // taken over below
    if (!upload && watch != 0) continue;      // read by the poller
    auto copy = upload ? std::function<void()>([shared, conn, outbound_side] {
      PacketConnectionCopy(*shared, conn, outbound_side, true);
    })
                       : std::function<void()>([shared, conn, outbound_side] {
                           PacketConnectionCopy(*shared, outbound_side, conn, false);
                         });
    if (Error err = runtime::TryGo(std::move(copy), {upload ? "packet-upload" : "packet-download", runtime::kSmallStack})) {
      // The first to end reports and closes both, as a copy task would.
      if (!shared->finished->exchange(true)) shared->on_close(err);
      (void)common::Close(conn, outbound_side);
      network::ReleaseMultiPacketBuffer(cached);
      StartFailed(c, err);
      return;
    }
  }
  if (!direct_upload) return;
  if (write_socket) write_socket->SetWriteWait(false);
  auto direct = std::make_shared<DirectUpload>(shared, conn, outbound_side, connections_, std::move(upload_counters));
  for (auto& record : cached) {
    network::BufferPtr b = std::move(record->Buffer);
    Socksaddr to = record->Destination;
    network::PutPacketBuffer(std::move(record));
    direct->NewPacketEx(std::move(b), to);
  }
  // The flow's end (time-out, eviction, a failed write) closes the outbound
  // side, which ends the download, and that one reports.
  auto ended = [outbound_side, poller, watch] {
    (void)common::Close(outbound_side);
    if (watch != 0) poller->Unwatch(watch, exceptions::ErrClosedPipe());
  };
  if (flow != nullptr) {
    flow->TakeOver(direct, std::move(ended));
  } else if (!pushed->TakeOverReads(direct, ended)) {
    ended();
  }
}

std::shared_ptr<adapter::ConnectionManager> NewConnectionManager(adapter::LoggerPtr logger) {
  return std::make_shared<ConnectionManager>(std::move(logger));
}

}  // namespace velkor::route::connection
