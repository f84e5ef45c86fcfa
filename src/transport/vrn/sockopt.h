// Socket options of a pipe's packet connection, shared by the session and
// the listener: both reach the socket through WithSyscallConn.
#pragma once

#include "common/exceptions/error.h"
#include "common/network/conn.h"

namespace velkor::transport::vrn {

// IPv4 type-of-service and IPv6 traffic class to dscp << 2; success when
// either took. "invalid operation" without a socket underneath.
Error SetConnDSCP(common::network::PacketConn* conn, int dscp);
// SO_RCVBUF or SO_SNDBUF; "invalid operation" without a socket underneath.
Error SetConnBuffer(common::network::PacketConn* conn, int option, int bytes);

}  // namespace velkor::transport::vrn
