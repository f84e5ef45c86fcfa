// Dialing one relay leg: the interface is resolved to an index (the system's
// interface list is re-read at most once per 250 ms across the process and
// trusted for 2 s before a dial forces a refresh), the entry is dialed on a
// dialer bound to it (TCP within 3 s, with no-delay), the connection is
// marked, counted and given a process-wide id from 1; a TCP leg gets its
// frame writer in front. The leg id counter and the refresh stamp are the
// only process-wide state; both are atomics.
#pragma once

#include <memory>
#include <string_view>

#include "common/control/finder.h"
#include "common/network/conn.h"
#include "common/upstream.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/wire/sync_writer.h"

namespace velkor::protocol::vrn::client::plan {

inline constexpr runtime::Duration kTCPLegConnectTimeout = std::chrono::seconds(3);
inline constexpr runtime::Duration kRelayDialTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration kInterfaceRefreshMin = std::chrono::milliseconds(250);
inline constexpr runtime::Duration kInterfaceListTrust = std::chrono::seconds(2);

// A TCP leg's connection: everything goes to the dialed stream except Close,
// which closes the leg's writer ("tcp carrier closed"), and through it the
// stream, once; Close always reports success.
class tcpLegConn final : public common::network::ExtendedConn, public common::WithUpstream {
 public:
  tcpLegConn(std::shared_ptr<common::network::ExtendedConn> conn, std::shared_ptr<wire::syncWriter> w)
      : conn_(std::move(conn)), w_(std::move(w)) {}

  common::io::IoResult Read(common::io::Bytes p) override { return conn_->Read(p); }
  common::io::IoResult Write(common::io::ConstBytes p) override { return conn_->Write(p); }
  Error ReadBuffer(common::network::Buffer& b) override { return conn_->ReadBuffer(b); }
  Error WriteBuffer(common::network::BufferPtr b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  common::Object* Upstream() const override { return conn_.get(); }

  const std::shared_ptr<wire::syncWriter>& writer() const { return w_; }

 private:
  const std::shared_ptr<common::network::ExtendedConn> conn_;
  const std::shared_ptr<wire::syncWriter> w_;
};

// Enables no-delay on the system TCP socket down the wrapper chain, if any.
void setTCPNoDelay(common::Object* conn);

struct bindLookup {
  int index = 0;
  bool ready = false;
  bool found = false;
};
// Exact name first; else the first running, non-loopback interface whose
// name matches ignoring case.
bindLookup bindIndexFrom(common::control::InterfaceFinder& finder, std::string_view name);

// Re-reads the finder's list unless that happened less than 250 ms ago
// (process-wide, by compare-and-swap); true when it did now.
bool updateInterfaceList(common::control::InterfaceFinder& finder, runtime::Clock& clock);

// Tests only: forget the last refresh.
void resetInterfaceRefreshForTesting();

}  // namespace velkor::protocol::vrn::client::plan
