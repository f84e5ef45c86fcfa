// One task that waits for the answers of every plain DNS query in flight
// over UDP: each query's socket is watched (epoll) until its answer came or
// its exchange ended, so a query in flight costs a socket, not a task.
// Callbacks run on that task and must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "common/exceptions/error.h"

namespace velkor::dns::transport {

class DatagramWatch {
 public:
  // read: reads what the socket holds; true when the exchange is over
  // (stop watching). finish: called once, after the socket is no longer
  // watched (so it may close it): with no error after read said so, else
  // with the reason End was given.
  struct Watched {
    int fd = -1;
    std::function<bool()> read;
    std::function<void(Error why)> finish;
  };

  // The process's watch; its task starts with the first use.
  static DatagramWatch& Shared();

  // Starts watching; an error when the socket cannot be watched (finish is
  // not called then).
  Result<uint64_t> Add(Watched w);
  // Ends the watch of id with why, from any task (nothing when it is over).
  void End(uint64_t id, Error why);
  // Sockets watched now (for tests).
  size_t Watching();

 private:
  DatagramWatch();
  struct State;
  State* state_;
};

}  // namespace velkor::dns::transport
