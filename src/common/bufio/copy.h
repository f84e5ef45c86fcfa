// Stream copies. CopyConn joins two connections in both directions; the
// one-direction copies first drain read-ahead data held by a source wrapper,
// peel counting wrappers off both ends (calling their counters themselves),
// and then splice when both ends are kernel TCP sockets (splice.h), else
// move pooled buffers from the source to the destination: read waiters when
// the source leads to a socket, else buffers of their own.
// After the growth threshold a direction switches to 65,535-byte buffers,
// and to batches of them per system call where the source can be read with
// one scatter read and the destination written with one gathered write.
//
// Buffers pass from reader to writer without copying; the writer owns each
// buffer from the write call on. Nothing outlives a call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bufio/stream_deadline.h"
#include "common/network/conn.h"
#include "common/network/upstream.h"
#include "runtime/context.h"

namespace velkor::common::bufio {

inline constexpr int64_t kCopyGrowThreshold = 512000;
inline constexpr int kCopyBatchSize = 8;

struct [[nodiscard]] CopyResult {
  int64_t n = 0;
  Error err;
};

// How long a two-way copy waits, once one direction has ended, for the other
// to move anything, unless its caller says otherwise.
inline constexpr runtime::Duration kDefaultHalfCloseTimeout = std::chrono::seconds(10);

// Copies both directions ("upload": source to destination, "download" back),
// half-closing (or closing) each destination as its direction ends, and
// closes both connections when both directions have ended, ctx ends or the
// stream outlives its time-outs (stream_deadline.h, on the context's clock).
// When the download task cannot start, both are closed and the start's error
// is returned.
Error CopyConn(const runtime::Context& ctx, std::shared_ptr<network::Conn> source,
               std::shared_ptr<network::Conn> destination,
               StreamTimeouts timeouts = {.half_close = kDefaultHalfCloseTimeout});

// End of stream ends a copy without error; any other error is returned as it
// came. The count covers the bytes moved after the cached data.
CopyResult CopyWithIncreateBuffer(io::Writer* destination, io::Reader* source, int64_t threshold, int batch_size);
CopyResult CopyWithCounters(io::Writer* destination, io::Reader* source, Object* origin_source,
                            std::vector<network::CountFunc> read_counters,
                            std::vector<network::CountFunc> write_counters, int64_t threshold, int batch_size);
CopyResult CopyExtended(Object* origin_source, network::ExtendedWriter* destination, network::ExtendedReader* source,
                        const std::vector<network::CountFunc>& read_counters,
                        const std::vector<network::CountFunc>& write_counters, int64_t threshold, int batch_size);
CopyResult CopyExtendedWithPool(Object* origin_source, network::ExtendedWriter* destination,
                                network::ExtendedReader* source, const std::vector<network::CountFunc>& read_counters,
                                const std::vector<network::CountFunc>& write_counters, int64_t threshold);

}  // namespace velkor::common::bufio
