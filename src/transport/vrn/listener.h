// Listener: the accepting side of the pipe. One packet connection shared by
// many sessions, one per remote address, handed out through Accept.
//
// Stage order in: the read task reads conn, opens the cipher, finds the
// session of the source (by its text form) and feeds it; an unknown source
// whose first datagram names its conversation gets a new session (the
// listener's cipher and FEC settings), offered on the accept queue. Sessions
// send on conn themselves and leave the table when they close. Locks:
// sessionLock guards the table; the accept deadline and the read error are
// atomics, so deadlines move while another task waits in AcceptVrn.
//
// Bounds: a peer's source address is whatever a datagram claims, so the
// table holds at most maxSessions (datagrams of further new peers are dropped
// and counted), and a sweep task on one ticker for the whole table closes
// the sessions that received nothing for idleTimeout.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "transport/vrn/cipher/crypt.h"
#include "transport/vrn/session.h"

namespace velkor::runtime {
class Ticker;
}

namespace velkor::transport::vrn {

struct ListenerSettings {
  // A session that received nothing for this long is closed; zero: never.
  runtime::Duration idleTimeout = std::chrono::seconds(60);
  // Sessions held at once, accepted or waiting; zero: no bound.
  size_t maxSessions = 1024;
  runtime::Clock* clock = nullptr;  // the system clock when null
};

struct ListenerStats {
  size_t sessions = 0;   // in the table now
  uint64_t refused = 0;  // datagrams of new peers dropped at the bound
  uint64_t expired = 0;  // sessions closed for idleness
};

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // New sessions wait here for Accept; beyond it new peers are ignored
  // until Accept takes one.
  static constexpr size_t kAcceptBacklog = 128;

  // Starts the read task on conn. block may be null; dataShards and
  // parityShards are the accepted sessions' FEC (0 for none). conn is
  // closed by Close only when ownConn.
  static std::shared_ptr<Listener> ServeConn(std::shared_ptr<cipher::BlockCrypt> block, int dataShards,
                                             int parityShards, std::shared_ptr<common::network::PacketConn> conn,
                                             bool ownConn, ListenerSettings settings = {});
  ~Listener();

  // AcceptVrn, as a stream connection.
  Result<std::shared_ptr<common::network::Conn>> Accept();
  // The next new session; the read error that ended reading; "timeout" once
  // the accept deadline passes; the closed-pipe error after Close.
  Result<std::shared_ptr<UDPSession>> AcceptVrn();

  // Both store the accept deadline for the next AcceptVrn calls.
  Error SetDeadline(runtime::MonoTime t);
  Error SetReadDeadline(runtime::MonoTime t);
  // "invalid operation": a listener has no write side of its own.
  Error SetWriteDeadline(runtime::MonoTime t);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  Error SetDSCP(int dscp);
  // Only the first call acts; accepted sessions stay open.
  Error Close();
  // Runs f on conn while holding sessionLock for writing.
  Error Control(const std::function<Error(common::network::PacketConn&)>& f);
  // Forgets the session of remote; false when there was none.
  bool CloseSession(const Socksaddr& remote);
  // As above, only while the entry is still session (a closing session must
  // not take its successor from the same address with it).
  bool CloseSession(const Socksaddr& remote, const UDPSession* session);
  Socksaddr Addr() const { return conn_->LocalAddr(); }
  ListenerStats Stats();

 private:
  struct Entry {
    std::shared_ptr<UDPSession> session;
    std::atomic<int64_t> lastInput{0};  // clock nanoseconds
  };

  Listener(std::shared_ptr<cipher::BlockCrypt> block, int dataShards, int parityShards,
           std::shared_ptr<common::network::PacketConn> conn, bool ownConn, ListenerSettings settings);
  void Monitor();
  void Sweep(runtime::Ticker& ticker);
  void ExpireIdle();
  void PacketInput(common::io::Bytes data, const Socksaddr& from);
  void NotifyReadError(Error err);

  const std::shared_ptr<cipher::BlockCrypt> block_;
  const int dataShards_;
  const int parityShards_;
  const std::shared_ptr<common::network::PacketConn> conn_;
  const bool ownConn_;
  const ListenerSettings settings_;
  runtime::Clock& clock_;

  std::shared_mutex sessionLock_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> sessions_;  // guarded by sessionLock_
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> expired_{0};

  runtime::Chan<std::shared_ptr<UDPSession>> chAccepts_{kAcceptBacklog};
  runtime::Signal die_;
  std::atomic<bool> dieOnce_{false};
  std::once_flag socketReadErrorOnce_;
  Error socketReadError_;  // written once, before chSocketReadError_ fires
  runtime::Signal chSocketReadError_;
  std::atomic<int64_t> rd_{0};  // accept deadline as MonoTime nanoseconds, 0 = none
};

}  // namespace velkor::transport::vrn
