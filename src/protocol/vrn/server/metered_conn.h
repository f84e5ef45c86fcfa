// The two metering stream wrappers of the relay end. A plain relayed stream
// (meteredConn) counts what it reads into relayUp and what it writes into
// relayDown. An edge stream (edgeMeteredConn) holds the client's first bytes
// back until they show a relay stream naming a user: then they are passed
// on and counted, with what came before, into that user's edgeUp and
// edgeDown; a stream that is no relay stream, or names a user of the table
// with a failing code, is closed and nothing of it is passed on.
//
// mu_ of an edge stream orders the decision against concurrent reads and
// writes; counters change by atomic additions.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "common/network/conn.h"
#include "common/network/upstream.h"
#include "common/upstream.h"
#include "protocol/vrn/server/checks.h"
#include "protocol/vrn/server/usage.h"
#include "protocol/vrn/server/users.h"

namespace velkor::protocol::vrn::server {

namespace network = common::network;
namespace io = common::io;

// What both metered streams pass straight to the stream they wrap.
class forwardingConn : public network::Conn, public network::WriteCloser, public common::WithUpstream {
 public:
  explicit forwardingConn(std::shared_ptr<network::Conn> conn) : conn_(std::move(conn)) {}
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  common::Object* Upstream() const override { return conn_.get(); }

 protected:
  const std::shared_ptr<network::Conn> conn_;
};

// A counting layer to the copies and the stream pump: what it read ahead is
// handed out first (counted), then its stream is read and written past it,
// its counters told of every piece, so a plain stream can run on an I/O loop.
class meteredConn final : public forwardingConn,
                          public network::ReadCounter,
                          public network::WriteCounter,
                          public network::CachedReader {
 public:
  // r: the buffered reader of the authentication, read first.
  meteredConn(std::shared_ptr<network::Conn> conn, std::shared_ptr<io::Reader> r, std::shared_ptr<usageCounters> counters)
      : forwardingConn(std::move(conn)), r_(std::move(r)), counters_(std::move(counters)) {}
  // ahead: what was read of the stream after the authentication.
  meteredConn(std::shared_ptr<network::Conn> conn, std::vector<uint8_t> ahead, std::shared_ptr<usageCounters> counters)
      : forwardingConn(std::move(conn)), ahead_(std::move(ahead)), counters_(std::move(counters)) {}
  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;
  Error CloseWrite() override;
  // Itself while the authentication's reader or bytes read ahead are in
  // front of the stream, else the stream and the counter of relayUp.
  network::Unwrapped<io::Reader> UnwrapReader() override;
  network::Unwrapped<io::Writer> UnwrapWriter() override;
  // The bytes read ahead, counted now; null when none are left.
  network::BufferPtr ReadCached() override;

 private:
  const std::shared_ptr<io::Reader> r_;
  std::vector<uint8_t> ahead_;  // read before r_ or the stream, by the one reader
  size_t taken_ = 0;
  const std::shared_ptr<usageCounters> counters_;
};

// "edge stream is not relay traffic": the stream was closed.
const Error& ErrNotRelayStream();

class edgeMeteredConn final : public forwardingConn {
 public:
  // prefix_len: the first prefix's bytes, read by the intake.
  edgeMeteredConn(std::shared_ptr<network::Conn> conn, const userTable& users, usageMeter& meter, size_t prefix_len)
      : forwardingConn(std::move(conn)), users_(users), meter_(meter), head_(kEdgeHeadLimit), pending_up_(prefix_len) {}
  // A stream the intake decided already: head, the bytes it read after the
  // first prefix, is passed on first; up, what it read in all, is counted now.
  edgeMeteredConn(std::shared_ptr<network::Conn> conn, const userTable& users, usageMeter& meter,
                  std::shared_ptr<usageCounters> counters, std::vector<uint8_t> head, size_t up);
  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;
  Error CloseWrite() override;

  // The record the stream counts into, once decided with a user.
  std::shared_ptr<usageCounters> counters();

 private:
  // Under read_mu_: reads into head_ until edgeTCPUser decides; the error
  // that ends it.
  Error decide();

  const userTable& users_;
  usageMeter& meter_;
  std::mutex read_mu_;  // held by each read; head_ belongs to the reader
  std::vector<uint8_t> head_;
  size_t head_len_ = 0, head_sent_ = 0;
  std::mutex mu_;  // guards the fields below
  bool decided_ = false;
  bool refused_ = false;
  std::shared_ptr<usageCounters> counters_;
  uint64_t pending_up_ = 0, pending_down_ = 0;
};

// The UDP edge forward's decision for the bytes after the first prefix: the
// datagram is forwarded only when it carries a relay packet naming a user,
// whose record (none beyond the cap of outsiders) gets its whole length.
struct edgeDatagram {
  bool forward = false;
  std::shared_ptr<usageCounters> counters;
};
edgeDatagram edgeUDPForward(std::span<const uint8_t> rest, size_t datagram_len, const userTable& users,
                            usageMeter& meter);

}  // namespace velkor::protocol::vrn::server
