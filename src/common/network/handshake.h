// Inbound connections whose accept completes only once the outbound side is
// known (a proxy reply, a userspace TCP accept), and the half-close and
// handshake reports that find these contracts down a chain with Cast.
#pragma once

#include <functional>
#include <memory>

#include "common/network/conn.h"

namespace velkor::common::network {

// Called once with the error that ended a connection (none for a normal end).
using CloseHandler = std::function<void(const Error& err)>;

class WithHandshakeSuccess {
 public:
  virtual ~WithHandshakeSuccess() = default;
  virtual Error HandshakeSuccess() = 0;
};

class WithHandshakeFailure {
 public:
  virtual ~WithHandshakeFailure() = default;
  // Answers the failure to the client (a refusal, a reset).
  virtual Error HandshakeFailure(const Error& err) = 0;
};

class WithConnHandshakeSuccess {
 public:
  virtual ~WithConnHandshakeSuccess() = default;
  virtual Error ConnHandshakeSuccess(Conn* outbound) = 0;
};

class WithPacketConnHandshakeSuccess {
 public:
  virtual ~WithPacketConnHandshakeSuccess() = default;
  virtual Error PacketConnHandshakeSuccess(DatagramConn* outbound) = 0;
};

// Half-closes unless a CloseGuard down the chain says no; none when the
// chain has no WriteCloser.
Error CloseWrite(Object* value);

// Reports a failed handshake when the chain takes reports; returns err joined
// with the report's own failure ("write handshake failure: ...").
Error ReportHandshakeFailure(Object* value, const Error& err);

// With an error: reports it (or sets linger 0 on a plain TCP socket so the
// close resets), closes the value and joins every failure to err. Without
// one: nothing is reported or closed. The close handler, when given, is
// called with the result either way.
Error CloseOnHandshakeFailure(Object* value, const CloseHandler& on_close, const Error& err);

Error ReportConnHandshakeSuccess(Object* value, Conn* outbound);
Error ReportPacketConnHandshakeSuccess(Object* value, DatagramConn* outbound);

// The component's own handler (required) followed by the given one.
CloseHandler AppendClose(CloseHandler own, CloseHandler given);
// A handler that passes only its first call on; safe from several tasks.
CloseHandler OnceClose(CloseHandler handler);

}  // namespace velkor::common::network
