// The multipath carrier's send side. A pipe datagram is built once (packet
// id, MAC, shared head); each UDP leg sends its prefixes, the head and the
// payload as one gathered datagram from the calling task without waiting for
// room, and each TCP leg gets one frame of its final size on its write
// queue. The close notice is the last packet the relay gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "common/socket/socket.h"
#include "common/uuid/uuid.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client {

class multipathCarrier;

// How one leg took one datagram.
enum class legSendOutcome { kTaken, kBlocked, kFailed };

// One datagram as every leg sends it: the shared head and the payload, and
// both joined once in one span when they fit the sender's room (else empty).
struct outgoingDatagram {
  const wire::UplinkHead& head;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> whole;
  size_t size() const { return head.len + payload.size(); }
};

// A UDP leg's socket under its counting layers and its edge prefixes, found
// once per leg list.
struct legSocket {
  common::socket::UDPConn* sock = nullptr;  // lives as long as the leg's connection
  std::vector<common::network::CountFunc> counters;
  std::vector<uint8_t> prefix;  // "EDG" and each hop; empty without hops
  Error prefixErr;              // the hops do not encode: each send reports it
};
legSocket findLegSocket(const plan::relayPath& leg);

// One leg list with the sockets found in it, replaced whole.
struct carrierPaths {
  std::vector<plan::relayPath> legs;
  std::vector<legSocket> socks;  // one per leg
};

class carrierSender {
 public:
  carrierSender(multipathCarrier& carrier, runtime::Clock& clock) : c_(carrier), clock_(clock) {}

  // A pipe datagram on the legs: a second, quiet pass when no leg took it;
  // then the closed-pipe error once closed, else onNoPath and success.
  common::io::IoResult write(common::io::ConstBytes p, const common::metadata::Socksaddr& addr);
  // One pass over the legs: whether some leg took the datagram, and the first
  // error met.
  std::pair<bool, Error> writeToPaths(const common::metadata::Socksaddr& destination, bool quiet,
                                      const common::uuid::UUID& packet, std::span<const uint8_t> payload);
  // One uplink packet on one leg (the close notice and the leg-list sender).
  std::pair<bool, Error> writeOnePath(const common::metadata::Socksaddr& destination, bool quiet,
                                      const plan::relayPath& leg, const common::uuid::UUID& packet,
                                      std::span<const uint8_t> payload);
  // The close notice on every leg, twice under two packet ids; a TCP leg is
  // half-closed once both its notices are written. No pipe datagram follows.
  // Waits for the sends until deadline (250 ms from now without one).
  void sendClientCloseNotice();
  void sendClientCloseNotice(runtime::MonoTime deadline);

  // Copies a leg dropped because its socket or queue had no room.
  uint64_t blockedDrops() const { return blocked_.load(std::memory_order_relaxed); }

 private:
  // Sends one prepared datagram on a leg.
  legSendOutcome sendOn(const plan::relayPath& leg, const legSocket* found, const outgoingDatagram& d, bool quiet,
                        Error& err);
  std::pair<bool, Error> passOver(const carrierPaths& set, bool quiet, const outgoingDatagram& d, bool& blocked);
  void reportFailed(const plan::relayPath& leg, const Error& err, size_t bytes);
  void sendCloseNoticeOn(const common::metadata::Socksaddr& destination, const plan::relayPath& leg,
                         const common::uuid::UUID& packet);

  multipathCarrier& c_;
  runtime::Clock& clock_;
  std::atomic<uint64_t> blocked_{0};
  std::atomic<bool> noticeSent_{false};
};

}  // namespace velkor::protocol::vrn::client
