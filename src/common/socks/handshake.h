// The server side of one accepted SOCKS 4, 4a or 5 connection: version
// detection, authentication against the configured users, then a CONNECT
// handed over as a LazyConn or a UDP ASSOCIATE handed over as a packet
// connection. BIND is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/auth/auth.h"
#include "common/bufio/buffered_reader.h"
#include "common/network/dialer.h"
#include "runtime/clock.h"

namespace velkor::common::socks {

class HandlerEx : public network::TCPConnectionHandlerEx, public network::UDPConnectionHandlerEx {};

// Listen settings of the inbound that opens relay sockets; empty here.
struct ListenConfig {};

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  virtual Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const ListenConfig& config,
                                                                      const runtime::Context& ctx,
                                                                      std::string_view network,
                                                                      std::string_view address) = 0;
};

struct HandshakeOptions {
  // How long a UDP association waits for its first datagram.
  runtime::Duration first_packet_timeout = std::chrono::seconds(30);
  // From the first byte read to the request handed over, reads and writes
  // included; zero: no limit.
  runtime::Duration handshake_timeout{};
  // When set and true for a destination, a CONNECT to it is refused with
  // "not allowed" and an association's datagrams to it are dropped.
  std::function<bool(const metadata::Socksaddr&)> refuse_destination;
};

// None once a connection or association went to the handler; otherwise the
// error that ended the handshake, and the caller closes conn.
//
// A UDP association also ends when its control connection closes (bytes sent
// on it are ignored): a task watches it for as long as the association lives;
// the wait for its first datagram ends after options.first_packet_timeout.
// A handshake not done within options.handshake_timeout fails with the
// stream's time-out.
Error HandleConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                         bufio::BufferedReader& reader, const std::shared_ptr<auth::Authenticator>& authenticator,
                         HandlerEx& handler, network::CloseHandler on_close, PacketListener* listener,
                         const metadata::Socksaddr& source, const HandshakeOptions& options = {});

}  // namespace velkor::common::socks
