// Read waiters: the source, not the caller, takes the buffer from the pool
// and fills it. The Create functions find the waiter of any reader, walking
// through layers that declare themselves replaceable; the system waiters
// read a plain socket straight into a pooled buffer.
//
// A system waiter first waits until the socket is readable and only then
// takes a buffer, so an idle connection holds none. Would-block reads are
// retried after the next readiness wait and never surface. A waiter serves
// one reading task at a time; Close from another task wakes a blocked wait
// with the socket's error.
#pragma once

#include <memory>

#include "common/io/io.h"
#include "common/network/conn.h"
#include "common/network/read_wait.h"

namespace velkor::common::bufio {

// The shared pointers returned for a reader that is itself a waiter do not
// own it: the caller keeps the reader alive while it uses the waiter.
std::shared_ptr<network::ReadWaiter> CreateReadWaiter(Object* reader);
std::shared_ptr<network::VectorisedReadWaiter> CreateVectorisedReadWaiter(Object* reader);
std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter(Object* reader);

// The system waiters over a raw connection (which must outlive them).
std::shared_ptr<network::ReadWaiter> NewSyscallReadWaiter(network::RawConn* raw);
std::shared_ptr<network::VectorisedReadWaiter> NewVectorisedSyscallReadWaiter(network::RawConn* raw);
std::shared_ptr<network::PacketReadWaiter> NewSyscallPacketReadWaiter(network::RawConn* raw);

// A shared pointer that does not own its object.
template <class T>
std::shared_ptr<T> Borrowed(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

}  // namespace velkor::common::bufio
