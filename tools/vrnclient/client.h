// A test client of the relay: the wire package's encoders and one datagram
// pipe session over several legs (UDP sockets and TCP carriers). Every pipe
// segment goes out on every leg as one relay packet (one packet id); the
// relay's downlink packets are read on a task per leg, duplicates dropped,
// and the control payloads it sends (leg list answers, close notices,
// standby echoes) are kept apart for the test to read. It drives the relay
// in tests and benchmarks until the tunnel client exists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adapter/inbound.h"
#include "common/socket/socket.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/chan.h"
#include "transport/vrn/game.h"

namespace velkor::tools::vrnclient {

using common::metadata::Socksaddr;
using common::uuid::UUID;

// A payload the relay sent that is not a pipe segment.
struct Control {
  size_t leg = 0;
  std::string payload;
};

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // metadata: credentials, connection id and destination; game network "udp" or "tcp".
  static std::shared_ptr<Client> New(adapter::InboundContext metadata, std::string game_network);
  ~Client();

  // Both return the leg's index. A UDP leg binds `local` (port 0 for any);
  // a TCP leg dials the relay and sends the carrier authentication.
  Result<size_t> AddUDPLeg(const common::socket::Address& local, const common::socket::Address& relay);
  Result<size_t> AddTCPLeg(const common::socket::Address& relay);
  // The edge hops in front of every relay packet from now on (a one-hop
  // route names the relay itself); none by default.
  void SetHops(std::vector<Socksaddr> hops);
  // Stops sending on a leg (its reader keeps reading).
  void MuteLeg(size_t leg);
  // Each pipe datagram lose picks is lost on the way, on every leg (the
  // pipe sees it sent). Set before the pipe's first write.
  void LoseUplinks(std::function<bool(std::span<const uint8_t> datagram)> lose);

  // The pipe session over the legs, made on first use with the relay's
  // tuning and the given MTU.
  std::shared_ptr<transport::vrn::UDPSession> Pipe(int mtu = 1200);

  // One payload in its own relay packet on one leg (leg lists, probes,
  // close notices).
  Error SendOn(size_t leg, std::span<const uint8_t> payload);
  Error SendOn(size_t leg, std::string_view payload);

  std::vector<Control> Controls();
  // Waits at most `wait` for a control payload that begins with `prefix`
  // beyond the first `seen` ones; its index in Controls(), or -1.
  int WaitControl(std::string_view prefix, size_t seen, runtime::Duration wait);
  // Downlink packets received on a leg, duplicates included.
  uint64_t Received(size_t leg);
  // A TCP leg whose stream the relay ended.
  bool LegClosed(size_t leg);
  // Pipe segments taken (duplicates dropped).
  uint64_t Segments() const { return segments_.load(); }

  void Close();

  const adapter::InboundContext& Metadata() const { return metadata_; }

 private:
  class legsConn;
  struct leg {
    std::shared_ptr<common::socket::UDPConn> udp;
    common::socket::Address relay;
    std::shared_ptr<common::socket::StreamConn> tcp;
    std::shared_ptr<protocol::vrn::wire::syncWriter> writer;
    std::atomic<bool> muted{false};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> closed{false};
    std::thread reader;
  };

  Client(adapter::InboundContext metadata, std::string game_network);
  Error sendPacket(size_t index, const std::vector<uint8_t>& packet);
  Error sendAll(std::span<const uint8_t> payload);
  Result<std::vector<uint8_t>> packetOf(std::span<const uint8_t> payload);
  void readUDP(size_t index);
  void readTCP(size_t index);
  void take(size_t index, std::span<uint8_t> raw);

  const adapter::InboundContext metadata_;
  const std::string game_network_;
  std::mutex mu_;
  std::vector<std::unique_ptr<leg>> legs_;  // appended under mu_, never removed before Close
  std::vector<Control> controls_;           // guarded by mu_
  std::vector<Socksaddr> hops_;             // guarded by mu_
  std::function<bool(std::span<const uint8_t>)> lose_;  // guarded by mu_
  std::unique_ptr<protocol::vrn::wire::DedupCache> dedup_;
  std::shared_ptr<legsConn> conn_;
  std::shared_ptr<transport::vrn::UDPSession> pipe_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> segments_{0};
};

}  // namespace velkor::tools::vrnclient
