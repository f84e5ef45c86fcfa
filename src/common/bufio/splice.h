// Copies between two kernel TCP sockets with splice(2) through a pipe: the
// bytes move from one socket's receive queue to the other's send queue as
// page references and never enter userspace. A copy holds a pipe (from a
// small shared pool) only while bytes are moving.
#pragma once

#include <vector>

#include "common/bufio/copy.h"

namespace velkor::common::bufio {

// Splices source to destination when both are kernel TCP sockets
// (socket::StreamConn of an IP family), calling the counters as the buffer
// copies do. *handled is false when nothing was moved and the caller is to
// copy through buffers (other ends, no pipe, a socket splice refuses).
CopyResult CopySplice(io::Writer* destination, io::Reader* source, Object* origin,
                      const std::vector<network::CountFunc>& read_counters,
                      const std::vector<network::CountFunc>& write_counters, bool* handled);

}  // namespace velkor::common::bufio
