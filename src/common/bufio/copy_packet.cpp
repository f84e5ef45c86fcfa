// Stage order: cached datagrams (each brought to the destination's headroom,
// copied only when it lacks it), then the waiter loop when the source leads
// to a socket, else the pool loop. Each datagram's buffer belongs to the
// loop until WritePacket and to the writer from then on.
#include "common/bufio/copy_packet.h"

#include "common/bufio/counter.h"
#include "common/bufio/read_waiter.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/network/read_wait.h"

namespace velkor::common::bufio {

using network::BufferPtr;
using network::CountFunc;

namespace {

// Runs after a datagram has been written, so a datagram whose write failed is counted on neither
// side.
void CountPacketBoth(const std::vector<CountFunc>& r, const std::vector<CountFunc>& w, int64_t n) {
  Count(r, n);
  Count(w, n);
}

// Ends only by returning an error, from the waiter or from the writer. The count returned with it
// covers the datagrams written before that.
CopyResult WaitLoop(Object* origin, network::PacketWriter* destination, network::PacketReadWaiter& waiter,
                    const std::vector<CountFunc>& read_counters, const std::vector<CountFunc>& write_counters,
                    bool not_first) {
  int64_t count = 0;
  for (;;) {
    Result<network::WaitPacket> p = waiter.WaitReadPacket();
    if (!p.Ok()) return {count, p.Err()};
    // The length is read before the write because moving the buffer into WritePacket leaves
    // p->buffer empty.
    int64_t n = static_cast<int64_t>(p->buffer->Len());
    if (Error err = destination->WritePacket(std::move(p->buffer), p->source)) {
      // Until one write has succeeded, a failure goes through ReportHandshakeFailure, so that the
      // origin can be told that the destination never took anything. Later failures are returned
      // as they are.
      if (!not_first) return {count, network::ReportHandshakeFailure(origin, err)};
      return {count, err};
    }
    CountPacketBoth(read_counters, write_counters, n);
    count += n;
    not_first = true;
  }
}

}  // namespace

CopyResult CopyPacketWithPool(Object* origin, network::PacketWriter* destination, network::PacketReader* source,
                              const std::vector<CountFunc>& read_counters,
                              const std::vector<CountFunc>& write_counters, bool not_first) {
  // Both ends shape the options, since one buffer serves the read and the write without a copy
  // between them.
  network::ReadWaitOptions options = network::NewReadWaitOptions(source, destination);
  int64_t count = 0;
  for (;;) {
    BufferPtr b = options.NewPacketBuffer();
    Result<metadata::Socksaddr> from = source->ReadPacket(*b);
    if (!from.Ok()) return {count, from.Err()};
    int64_t n = static_cast<int64_t>(b->Len());
    // Must stay between the read and the write: it works on the filled buffer, which belongs to
    // the writer after the next call.
    options.PostReturn(*b);
    if (Error err = destination->WritePacket(std::move(b), *from)) {
      if (!not_first) return {count, network::ReportHandshakeFailure(origin, err)};
      return {count, err};
    }
    CountPacketBoth(read_counters, write_counters, n);
    count += n;
    not_first = true;
  }
}

CopyResult WritePacketWithPool(Object* origin, network::PacketWriter* destination,
                               std::vector<network::PacketBufferPtr> packets,
                               const std::vector<CountFunc>& read_counters,
                               const std::vector<CountFunc>& write_counters) {
  // The datagrams are already in memory, so there is no source to ask and the destination alone
  // shapes the options.
  network::ReadWaitOptions options = network::NewReadWaitOptions(nullptr, destination);
  int64_t count = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    network::PacketBufferPtr& p = packets[i];
    // A record without a buffer is still sent, as an empty datagram that adds 0 to the count.
    BufferPtr b = p->Buffer ? options.Copy(std::move(p->Buffer)) : buf::NewSize(0);
    int64_t n = static_cast<int64_t>(b->Len());
    // The address is copied out first, because the record is handed back on the next line and p is
    // empty after that.
    metadata::Socksaddr to = p->Destination;
    network::PutPacketBuffer(std::move(p));
    if (Error err = destination->WritePacket(std::move(b), to)) {
      // The packets after the failed one go unwritten; their records and
      // buffers are released with the list.
      if (i == 0) return {count, network::ReportHandshakeFailure(origin, err)};
      // With packets of 100, 200 and 300 bytes and a failure on the third, this returns a count of
      // 300 and the plain error.
      return {count, err};
    }
    CountPacketBoth(read_counters, write_counters, n);
    count += n;
  }
  return {count, Error()};
}

CopyResult CopyPacketWithCounters(network::PacketWriter* destination, network::PacketReader* source, Object* origin,
                                  const std::vector<CountFunc>& read_counters,
                                  const std::vector<CountFunc>& write_counters) {
  if (auto waiter = CreatePacketReadWaiter(source)) {
    // A true result from InitializeReadWaiter means the waiter is not used. Control then falls
    // through to the pool loop, as it does when the source offers no waiter.
    if (!waiter->InitializeReadWaiter(network::NewReadWaitOptions(source, destination))) {
      return WaitLoop(origin, destination, *waiter, read_counters, write_counters, false);
    }
  }
  return CopyPacketWithPool(origin, destination, source, read_counters, write_counters, false);
}

CopyResult CopyPacket(network::PacketWriter* destination, network::PacketReader* source) {
  if (source == nullptr) return {0, exceptions::New("nil reader")};
  if (destination == nullptr) return {0, exceptions::New("nil writer")};
  // Kept before the loop below replaces source, so that a handshake failure is reported to the
  // object the caller passed in and not to something inside it.
  Object* origin = source;
  std::vector<CountFunc> read_counters, write_counters;
  std::vector<network::PacketBufferPtr> cached;
  // Each round peels counters and takes at most one cached datagram. The counter lists are moved
  // in and handed back, so they grow from round to round. Nothing is written until the loop ends,
  // when both ends and both lists are final.
  for (;;) {
    auto r = network::UnwrapCountPacketReader(source, std::move(read_counters));
    source = r.inner;
    read_counters = std::move(r.counters);
    auto w = network::UnwrapCountPacketWriter(destination, std::move(write_counters));
    destination = w.inner;
    write_counters = std::move(w.counters);
    auto* cache = dynamic_cast<network::CachedPacketReader*>(source);
    if (cache == nullptr) break;
    network::PacketBufferPtr p = cache->ReadCachedPacket();
    if (!p || !p->Buffer) break;
    cached.push_back(std::move(p));
  }
  int64_t cached_count = 0;
  if (!cached.empty()) {
    CopyResult c = WritePacketWithPool(origin, destination, std::move(cached), read_counters, write_counters);
    // A failed cached write ends the copy before the live source is read.
    if (c.err) return c;
    cached_count = c.n;
  }
  CopyResult c = CopyPacketWithCounters(destination, source, origin, read_counters, write_counters);
  // With 50 cached bytes and 200 live ones the count is 250, returned with the error that ended
  // the live loop.
  return {cached_count + c.n, c.err};
}

}  // namespace velkor::common::bufio
