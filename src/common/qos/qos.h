// The system's quality-of-service flow interface, in the shape the tunnel
// expects: one process-wide handle (created on first use, its creation
// failure kept for the life of the process), sockets added to flows, a
// flow's outgoing DSCP set, sockets taken out again. On Linux a flow is the
// socket's IP_TOS (and IPV6_TCLASS for IPv6 sockets); taking the socket out
// restores the values it had when it was added.
//
// MarkSocketDSCP and QosConn are the connection-level use of it: the first
// socket down a connection's chain is added to a voice flow with the given
// DSCP, and the wrapper takes it out again once, on Close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "common/upstream.h"

namespace velkor::common::qos {

struct Version {
  uint16_t major = 1;
  uint16_t minor = 0;
};

using FlowID = uint32_t;

inline constexpr int kTrafficTypeVoice = 4;
inline constexpr uint32_t kNonAdaptiveFlow = 2;
inline constexpr int kSetOutgoingDSCPValue = 2;
// Expedited Forwarding.
inline constexpr uint32_t kDSCPExpedited = 46;

class Handle {
 public:
  // A new flow holding the socket; the socket's current marks are kept for
  // the removal. traffic_type 0..4, flags 0 or kNonAdaptiveFlow.
  Result<FlowID> AddSocketToFlow(int fd, int traffic_type, uint32_t flags);
  // operation kSetOutgoingDSCPValue with a DSCP value of 0..63, size 4.
  Error SetFlow(FlowID flow, int operation, uint32_t size, const uint32_t* value, uint32_t flags);
  // Restores the socket's marks and forgets the flow; fd must be the flow's.
  Error RemoveSocketFromFlow(int fd, FlowID flow, uint32_t flags);
  size_t Flows() const;

 private:
  struct Flow {
    int fd = -1;
    int family = 0;
    int old_tos = -1;     // -1: not read
    int old_tclass = -1;  // -1: not an IPv6 socket or not read
  };
  mutable std::mutex mu_;
  std::map<FlowID, Flow> flows_;
  FlowID next_ = 1;
};

// The process-wide handle, created on first use with version {1, 0}.
Result<Handle*> Subsystem();

// For tests: a failure of the next creation (the handle is dropped and the
// next Subsystem() call creates it again, failing with err when it is set),
// a failure of every SetFlow while set, and how many creations ran.
void FailLoadForTesting(Error err);
void FailSetForTesting(Error err);
uint64_t LoadsForTesting();

// The socket under the connection added to a voice flow with the DSCP set.
// Errors: the handle's lasting error; "no socket under the leg"; the raw
// access error; "QOSAddSocketToFlow: <cause>"; "QOSSetFlow DSCP: <cause>",
// which comes with the release (the socket is in its flow without the mark).
struct Marked {
  std::function<void()> release;
  Error err;
};
Marked MarkSocketDSCP(Object* conn, uint32_t dscp);

// A marked leg: Close takes the socket out of its flow once, then closes the
// wrapped connection. Reads and writes go straight to it.
class QosConn final : public network::ExtendedConn, public WithUpstream {
 public:
  QosConn(std::shared_ptr<network::Conn> conn, std::function<void()> release);

  io::IoResult Read(io::Bytes p) override { return conn_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  Error ReadBuffer(network::Buffer& buffer) override;
  Error WriteBuffer(network::BufferPtr buffer) override;
  Error Close() override;
  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<network::Conn> conn_;
  std::once_flag once_;
  std::function<void()> release_;
};

}  // namespace velkor::common::qos
