// Dialers and the handlers through which inbounds hand over connections.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/netip/addr.h"
#include "common/network/conn.h"
#include "common/network/handshake.h"
#include "runtime/context.h"

namespace velkor::common::network {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The network text is only a view: an implementation that needs it after the call returns must
  // copy it, as the racing DialParallel function does.
  virtual Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                    const Socksaddr& destination) = 0;
  virtual Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                             const Socksaddr& destination) = 0;
};

// A dialer that races the given addresses itself.
class ParallelDialer : public Dialer {
 public:
  // DialSerial finds this type by dynamic_cast before it looks at the list, so an implementation
  // can be handed an empty list and must deal with it itself.
  virtual Result<std::shared_ptr<Conn>> DialParallel(const runtime::Context& ctx, std::string_view network,
                                                     const Socksaddr& destination,
                                                     const std::vector<netip::Addr>& addresses) = 0;
};

class TCPConnectionHandlerEx {
 public:
  virtual ~TCPConnectionHandlerEx() = default;
  // Nothing is returned, so the outcome can reach the caller only through on_close. The context
  // and both addresses are references: a handler that works on after returning must copy them.
  virtual void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<Conn> conn, const Socksaddr& source,
                               const Socksaddr& destination, CloseHandler on_close) = 0;
};

class UDPConnectionHandlerEx {
 public:
  virtual ~UDPConnectionHandlerEx() = default;
  // As for streams, on_close is the only way back for the result, and what is passed by reference
  // must be copied to outlive the call.
  virtual void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<PacketConn> conn,
                                     const Socksaddr& source, const Socksaddr& destination,
                                     CloseHandler on_close) = 0;
};

// One datagram handed over; the handler owns the buffer.
class UDPHandlerEx {
 public:
  virtual ~UDPHandlerEx() = default;
  virtual void NewPacketEx(BufferPtr buffer, const Socksaddr& source) = 0;
};

}  // namespace velkor::common::network
