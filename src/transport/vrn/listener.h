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
#include "runtime/signal.h"
#include "transport/vrn/cipher/crypt.h"
#include "transport/vrn/session.h"

namespace velkor::transport::vrn {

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
                                             bool ownConn);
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
  Socksaddr Addr() const { return conn_->LocalAddr(); }

 private:
  Listener(std::shared_ptr<cipher::BlockCrypt> block, int dataShards, int parityShards,
           std::shared_ptr<common::network::PacketConn> conn, bool ownConn);
  void Monitor();
  void PacketInput(common::io::Bytes data, const Socksaddr& from);
  void NotifyReadError(Error err);

  const std::shared_ptr<cipher::BlockCrypt> block_;
  const int dataShards_;
  const int parityShards_;
  const std::shared_ptr<common::network::PacketConn> conn_;
  const bool ownConn_;

  std::shared_mutex sessionLock_;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions_;  // guarded by sessionLock_

  runtime::Chan<std::shared_ptr<UDPSession>> chAccepts_{kAcceptBacklog};
  runtime::Signal die_;
  std::atomic<bool> dieOnce_{false};
  std::once_flag socketReadErrorOnce_;
  Error socketReadError_;  // written once, before chSocketReadError_ fires
  runtime::Signal chSocketReadError_;
  std::atomic<int64_t> rd_{0};  // accept deadline as MonoTime nanoseconds, 0 = none
};

}  // namespace velkor::transport::vrn
