// A packet connection whose datagrams can be handed to a handler as they
// arrive instead of being read, so no task per flow waits on its reads.
#pragma once

#include <functional>
#include <memory>

#include "common/network/dialer.h"

namespace velkor::common::network {

class PacketReadTakeOver {
 public:
  virtual ~PacketReadTakeOver() = default;
  // Hands the connection's datagrams to handler for good, in arrival order,
  // from the task that feeds the connection, those already received first;
  // its writes never wait from then on (a datagram that finds no room is
  // dropped). on_closed runs once when the connection closes (at once when
  // it has), with none of the connection's locks held. False: reads stay
  // as they were.
  virtual bool TakeOverReads(std::shared_ptr<UDPHandlerEx> handler, std::function<void()> on_closed) = 0;
};

}  // namespace velkor::common::network
