// The process-wide registry of open connections: whether an address pair is
// one of our own sockets, closing everything at once (network reset), and a
// memory guard that does so when the process holds too much memory.
//
// A connection is registered as it was given, not as its wrapper, so that
// close-all (which closes under the registry's lock) never runs an
// unregistration on the same task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/netip/addr.h"
#include "common/network/conn.h"
#include "common/network/upstream.h"
#include "common/upstream.h"
#include "common/x/list/list.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::conntrack {

using netip::AddrPort;

// Runs an unregistration; the argument is ignored.
using CloseCallback = std::function<void(const Error&)>;

// The least the tracker needs of a packet connection.
using AbstractPacketConn = network::PacketConn;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual Result<std::shared_ptr<network::Conn>> NewConn(std::shared_ptr<network::Conn> conn) = 0;
  virtual Result<CloseCallback> NewConnEx(std::shared_ptr<network::Conn> conn) = 0;
  virtual Result<std::shared_ptr<network::PacketConn>> NewPacketConn(std::shared_ptr<network::PacketConn> conn) = 0;
  virtual Result<CloseCallback> NewPacketConnEx(std::shared_ptr<AbstractPacketConn> conn) = 0;
  virtual bool CheckConn(const AddrPort& local, const AddrPort& remote) = 0;
  virtual bool CheckPacketConn(const AddrPort& local) = 0;
  // The returned function removes exactly that entry; a second call does nothing.
  virtual std::function<void()> AddPendingDestination(const AddrPort& destination) = 0;
  virtual bool CheckDestination(const AddrPort& destination) = 0;
  // "out of memory" after closing everything when the guard fires.
  virtual Error KillerCheck() = 0;
  virtual int64_t Count() = 0;
  virtual void Close() = 0;
};

// Bytes the process holds from the system.
using MemoryReader = std::function<uint64_t()>;
// Resident memory from /proc/self/statm.
uint64_t ReadResidentMemory();

struct TrackerOptions {
  bool KillerEnabled = false;
  uint64_t MemoryLimit = 0;
  runtime::Clock* Clock = nullptr;  // the system clock when null
  MemoryReader ReadMemory;          // ReadResidentMemory when empty
  // Returns freed memory to the system, 1 s after the guard fired.
  std::function<void()> FreeMemory;
};

class DefaultTracker final : public Tracker, public std::enable_shared_from_this<DefaultTracker> {
 public:
  static std::shared_ptr<DefaultTracker> New(TrackerOptions options = {});

  Result<std::shared_ptr<network::Conn>> NewConn(std::shared_ptr<network::Conn> conn) override;
  Result<CloseCallback> NewConnEx(std::shared_ptr<network::Conn> conn) override;
  Result<std::shared_ptr<network::PacketConn>> NewPacketConn(std::shared_ptr<network::PacketConn> conn) override;
  Result<CloseCallback> NewPacketConnEx(std::shared_ptr<AbstractPacketConn> conn) override;
  bool CheckConn(const AddrPort& local, const AddrPort& remote) override;
  bool CheckPacketConn(const AddrPort& local) override;
  std::function<void()> AddPendingDestination(const AddrPort& destination) override;
  bool CheckDestination(const AddrPort& destination) override;
  Error KillerCheck() override;
  int64_t Count() override;
  void Close() override;

 private:
  explicit DefaultTracker(TrackerOptions options);
  std::function<void()> RegisterConn(const std::shared_ptr<network::Conn>& conn);
  std::function<void()> RegisterPacketConn(const std::shared_ptr<AbstractPacketConn>& conn);

  std::shared_mutex conn_access_;
  x::list::List<std::shared_ptr<network::Conn>> conn_list_;
  std::unordered_map<AddrPort, AddrPort> conn_address_;
  std::shared_mutex packet_conn_access_;
  x::list::List<std::shared_ptr<AbstractPacketConn>> packet_conn_list_;
  std::unordered_set<AddrPort> packet_conn_address_;
  std::shared_mutex pending_access_;
  x::list::List<AddrPort> pending_list_;

  const TrackerOptions options_;
  runtime::Clock& clock_;
  // Nanoseconds of the last measurement; INT64_MIN before the first.
  std::atomic<int64_t> killer_last_check_;
};

// A registered stream: Close unregisters once, then closes the stream.
class Conn final : public network::Conn,
                   public WithUpstream,
                   public network::ReaderWithUpstream,
                   public network::WriterWithUpstream {
 public:
  Conn(std::shared_ptr<network::Conn> conn, std::function<void()> unregister);
  Error Close() override;
  io::IoResult Read(io::Bytes p) override { return conn_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<network::Conn> conn_;
  std::function<void()> unregister_;
  std::once_flag once_;
};

class PacketConn final : public network::PacketConn,
                         public WithUpstream,
                         public network::ReaderWithUpstream,
                         public network::WriterWithUpstream {
 public:
  PacketConn(std::shared_ptr<network::PacketConn> conn, std::function<void()> unregister);
  Error Close() override;
  Result<network::Socksaddr> ReadPacket(buf::Buffer& buffer) override { return conn_->ReadPacket(buffer); }
  Error WritePacket(buf::BufferPtr buffer, const network::Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<network::PacketConn> conn_;
  std::function<void()> unregister_;
  std::once_flag once_;
};

// Registers a new DefaultTracker as the Tracker unless the context's
// registry already holds one.
runtime::Context ContextWithDefaultTracker(const runtime::Context& ctx, bool killer_enabled, uint64_t memory_limit);

}  // namespace velkor::common::conntrack
