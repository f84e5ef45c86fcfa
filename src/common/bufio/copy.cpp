// Stage order of one direction: drain cached read-ahead data (plain writes),
// then either the waiter loop (the source fills its own buffers, after a
// readiness wait) or the pool loop (this loop takes the buffers), each
// switching to 65,535-byte buffers once the threshold is reached; the waiter
// loop may then go vectorised. The buffer of each piece belongs to this loop
// until WriteBuffer, and to the writer from then on.
#include "common/bufio/copy.h"

#include <atomic>
#include <mutex>

#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/bufio/read_waiter.h"
#include "common/bufio/splice.h"
#include "common/bufio/vectorised.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/network/read_wait.h"
#include "common/upstream.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace velkor::common::bufio {

using exceptions::ErrEOF;
using network::BufferPtr;
using network::CountFunc;
using network::ReadWaitOptions;

namespace {

void CountBoth(const std::vector<CountFunc>& read_counters, const std::vector<CountFunc>& write_counters,
               int64_t n) {
  Count(read_counters, n);
  Count(write_counters, n);
}

CopyResult VectorisedLoop(network::VectorisedWriter& destination, network::VectorisedReadWaiter& waiter,
                          const std::vector<CountFunc>& read_counters, int64_t count,
                          const std::vector<CountFunc>& write_counters) {
  for (;;) {
    Result<std::vector<BufferPtr>> batch = waiter.WaitReadBuffers();
    if (!batch.Ok()) {
      if (exceptions::Is(batch.Err(), ErrEOF())) return {count, Error()};
      return {count, batch.Err()};
    }
    int64_t n = static_cast<int64_t>(buf::LenMulti(*batch));
    // The writer releases the list, also on failure.
    if (Error err = destination.WriteVectorised(std::move(*batch))) return {count, err};
    CountBoth(read_counters, write_counters, n);
    count += n;
  }
}

CopyResult WaitLoop(Object* origin, network::ExtendedWriter* destination, network::ExtendedReader* source,
                    std::shared_ptr<network::ReadWaiter> waiter, int64_t threshold, ReadWaitOptions options,
                    const std::vector<CountFunc>& read_counters, const std::vector<CountFunc>& write_counters) {
  int64_t count = 0;
  bool first = true;
  for (;;) {
    Result<BufferPtr> b = waiter->WaitReadBuffer();
    if (!b.Ok()) {
      if (exceptions::Is(b.Err(), ErrEOF())) return {count, Error()};
      return {count, b.Err()};
    }
    int64_t n = static_cast<int64_t>((*b)->Len());
    if (Error err = destination->WriteBuffer(std::move(*b))) {
      if (first) return {count, network::ReportHandshakeFailure(origin, err)};
      return {count, err};
    }
    first = false;
    CountBoth(read_counters, write_counters, n);
    count += n;
    if (!options.IncreaseBuffer && threshold > 0 && count >= threshold) {
      options.IncreaseBuffer = true;
      auto* source_object = dynamic_cast<Object*>(source);
      auto vectorised_waiter = CreateVectorisedReadWaiter(source_object);
      auto vectorised_writer = CreateVectorisedWriter(dynamic_cast<Object*>(destination));
      if (vectorised_waiter && vectorised_writer) {
        // The check of the answer is kept symmetrical with the plain waiter:
        // a waiter that cannot serve the options is not used.
        if (!vectorised_waiter->InitializeReadWaiter(options)) {
          return VectorisedLoop(*vectorised_writer, *vectorised_waiter, read_counters, count, write_counters);
        }
      }
      (void)waiter->InitializeReadWaiter(options);
    }
  }
}

}  // namespace

CopyResult CopyExtendedWithPool(Object* origin, network::ExtendedWriter* destination, network::ExtendedReader* source,
                                const std::vector<CountFunc>& read_counters,
                                const std::vector<CountFunc>& write_counters, int64_t threshold) {
  ReadWaitOptions options =
      network::NewReadWaitOptions(dynamic_cast<Object*>(source), dynamic_cast<Object*>(destination));
  int64_t count = 0;
  bool first = true;
  for (;;) {
    BufferPtr b = options.NewBuffer();
    if (Error err = source->ReadBuffer(*b)) {
      b.Release();
      if (exceptions::Is(err, ErrEOF())) return {count, Error()};
      return {count, err};
    }
    int64_t n = static_cast<int64_t>(b->Len());
    options.PostReturn(*b);
    if (Error err = destination->WriteBuffer(std::move(b))) {
      if (first) return {count, network::ReportHandshakeFailure(origin, err)};
      return {count, err};
    }
    first = false;
    CountBoth(read_counters, write_counters, n);
    count += n;
    if (!options.IncreaseBuffer && threshold > 0 && count >= threshold) options.IncreaseBuffer = true;
  }
}

CopyResult CopyExtended(Object* origin, network::ExtendedWriter* destination, network::ExtendedReader* source,
                        const std::vector<CountFunc>& read_counters, const std::vector<CountFunc>& write_counters,
                        int64_t threshold, int batch_size) {
  ReadWaitOptions options =
      network::NewReadWaitOptions(dynamic_cast<Object*>(source), dynamic_cast<Object*>(destination));
  options.BatchSize = batch_size;
  if (auto waiter = CreateReadWaiter(dynamic_cast<Object*>(source))) {
    if (!waiter->InitializeReadWaiter(options)) {
      return WaitLoop(origin, destination, source, std::move(waiter), threshold, options, read_counters,
                      write_counters);
    }
  }
  return CopyExtendedWithPool(origin, destination, source, read_counters, write_counters, threshold);
}

CopyResult CopyWithCounters(io::Writer* destination, io::Reader* source, Object* origin,
                            std::vector<CountFunc> read_counters, std::vector<CountFunc> write_counters,
                            int64_t threshold, int batch_size) {
  // Two kernel TCP sockets: splice between them, no buffers.
  bool spliced = false;
  CopyResult r = CopySplice(destination, source, origin, read_counters, write_counters, &spliced);
  if (spliced) return r;
  // Else through buffers. Plain ends are lifted for the length of this call
  // (the wrappers borrow them).
  std::shared_ptr<network::ExtendedWriter> ew;
  auto* extended_writer = dynamic_cast<network::ExtendedWriter*>(destination);
  if (extended_writer == nullptr) {
    ew = std::make_shared<ExtendedWriterWrapper>(Borrowed(destination));
    extended_writer = ew.get();
  }
  std::shared_ptr<network::ExtendedReader> er;
  auto* extended_reader = dynamic_cast<network::ExtendedReader*>(source);
  if (extended_reader == nullptr) {
    er = std::make_shared<ExtendedReaderWrapper>(Borrowed(source));
    extended_reader = er.get();
  }
  return CopyExtended(origin, extended_writer, extended_reader, read_counters, write_counters, threshold,
                      batch_size);
}

namespace {

// CopyWithIncreateBuffer with counters of the caller's own before those of
// the layers it peels.
CopyResult CopyCounted(io::Writer* destination, io::Reader* source, int64_t threshold, int batch_size,
                       std::vector<CountFunc> read_counters) {
  if (source == nullptr) return {0, exceptions::New("nil reader")};
  if (destination == nullptr) return {0, exceptions::New("nil writer")};
  Object* origin = source;
  std::vector<CountFunc> write_counters;
  for (;;) {
    auto r = network::UnwrapCountReader(source, std::move(read_counters));
    source = r.inner;
    read_counters = std::move(r.counters);
    auto w = network::UnwrapCountWriter(destination, std::move(write_counters));
    destination = w.inner;
    write_counters = std::move(w.counters);
    auto* cached = dynamic_cast<network::CachedReader*>(source);
    if (cached == nullptr) break;
    BufferPtr b = cached->ReadCached();
    if (!b) break;
    io::IoResult wr = destination->Write(b->Bytes());
    int64_t n = static_cast<int64_t>(b->Len());
    b.Release();
    if (wr.err) return {0, wr.err};
    CountBoth(read_counters, write_counters, n);
  }
  return CopyWithCounters(destination, source, origin, std::move(read_counters), std::move(write_counters),
                          threshold, batch_size);
}

}  // namespace

CopyResult CopyWithIncreateBuffer(io::Writer* destination, io::Reader* source, int64_t threshold, int batch_size) {
  return CopyCounted(destination, source, threshold, batch_size, {});
}

namespace {

// One direction of CopyConn: copy, then half-close the destination (or close
// it when it cannot be half-closed, or when the copy failed). The end is
// ranked before the close, which may end the other direction at once.
Error CopyDirection(network::Conn* source, network::Conn* destination, std::atomic<int>& ended, int& rank,
                    StreamDeadline* deadline) {
  bool half_close = common::Cast<network::WriteCloser>(destination) != nullptr;
  std::vector<CountFunc> counters;
  if (deadline) counters.push_back(deadline->Counter());
  CopyResult r = CopyCounted(destination, source, kCopyGrowThreshold, kCopyBatchSize, std::move(counters));
  rank = ended.fetch_add(1);
  if (deadline) deadline->DirectionEnded();
  if (half_close && !r.err) {
    (void)network::CloseWrite(destination);
  } else {
    (void)common::Close(destination);
  }
  return r.err;
}

}  // namespace

Error CopyConn(const runtime::Context& ctx, std::shared_ptr<network::Conn> source,
               std::shared_ptr<network::Conn> destination, StreamTimeouts timeouts) {
  // Upload runs on the caller's thread and download on one task: a second
  // task per connection would be pure start-up cost.
  struct Shared {
    std::mutex mu;
    Error download;
    int download_rank = 0;
    std::atomic<int> ended{0};  // the result lists errors in the order the directions ended
    runtime::Signal done;
  };
  auto shared = std::make_shared<Shared>();
  auto close_both = [source, destination] { (void)common::Close(source, destination); };
  // The caller's cancellation closes both ends, which ends both directions.
  auto stop = runtime::AfterFunc(ctx, close_both);
  // A silent stream, or one whose other direction never ends, is closed too.
  std::shared_ptr<StreamDeadline> deadline;
  if (timeouts.Any()) deadline = StreamDeadline::Start(runtime::ClockFrom(ctx), timeouts, close_both);
  if (Error err = runtime::TryGo(
          [shared, source, destination, deadline] {
            int rank = 0;
            Error copied = CopyDirection(destination.get(), source.get(), shared->ended, rank, deadline.get());
            {
              std::lock_guard lock(shared->mu);
              if (copied) shared->download = exceptions::Cause(copied, "download");
              shared->download_rank = rank;
            }
            shared->done.Fire();
          },
          runtime::TaskOptions{.name = "download", .stack_size = runtime::kSmallStack})) {
    // No second task: this connection ends here, the process goes on.
    stop();
    if (deadline) deadline->Stop();
    close_both();
    return err;
  }
  int upload_rank = 0;
  Error upload = CopyDirection(source.get(), destination.get(), shared->ended, upload_rank, deadline.get());
  if (upload) upload = exceptions::Cause(upload, "upload");
  shared->done.Wait();
  stop();
  if (deadline) deadline->Stop();
  close_both();
  if (ctx.Err()) return ctx.Err();
  if (deadline && deadline->Expired()) {
    return exceptions::Cause(exceptions::ErrIOTimeout(), "stream closed: nothing moved within its time-out");
  }
  std::lock_guard lock(shared->mu);
  if (shared->download_rank < upload_rank) return exceptions::Errors(shared->download, upload);
  return exceptions::Errors(upload, shared->download);
}

}  // namespace velkor::common::bufio
