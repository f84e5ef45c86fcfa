// StreamPump: two connected stream sockets joined in both directions on an
// I/O loop, as a record of that loop, not a pair of copy threads. What one
// side has to read goes out of the other when that can take it: each read
// lands in the loop's one scratch buffer and is sent at once, and only what
// the destination could not take yet is kept (the source is then not read
// until it is gone), so an idle stream holds no buffer.
//
// A direction ends at its source's end of stream, once all it read went out:
// its destination is half-closed. The pump ends when both directions have
// ended, when a read or a send fails, when either socket is closed by its
// owner (a watched descriptor is shut down by Close, which the loop hears),
// or when nothing moved for the idle time-out, or, once one direction has
// ended, for the half-close one, or when its loop stops (also before the
// pump began there). Then done runs on the loop; closing the sockets is the
// caller's, and the pump lets go of them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/bufio/stream_timeouts.h"
#include "common/exceptions/error.h"
#include "common/ioloop/loop.h"
#include "common/network/upstream.h"
#include "common/socket/socket.h"

namespace velkor::common::ioloop {

struct PumpDirection {
  std::vector<uint8_t> head;  // read ahead by a layer (and counted as read there): sent first
  // Told of every piece sent: the source's reading layers (not of the head),
  // the destination's writing ones.
  std::vector<network::CountFunc> read_counters, write_counters;
};

struct PumpOptions {
  // Zero: no limit of that kind. half_close zero: the idle limit holds after
  // one direction ended too.
  bufio::StreamTimeouts timeouts;
  PumpDirection up;    // a to b
  PumpDirection down;  // b to a
};

struct PumpResult {
  Error err;             // the first failure, named "upload" or "download"
  bool expired = false;  // ended by a time-out
};

// From any thread. done runs once, on the loop, also when a socket was
// closed before the pump could hold it; given to a loop that has ended,
// at once on the caller's thread.
void StartPump(Loop& loop, std::shared_ptr<socket::StreamConn> a, std::shared_ptr<socket::StreamConn> b,
               PumpOptions options, std::function<void(PumpResult)> done);

// Pumps running in this process (tests and diagnostics).
size_t PumpsRunning();

}  // namespace velkor::common::ioloop
