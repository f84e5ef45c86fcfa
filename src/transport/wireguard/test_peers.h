// Test fakes: an in-memory UDP link between binds, an in-memory TUN
// device, IP packet builders and a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/network/dialer.h"
#include "common/socket/socket.h"
#include "runtime/chan.h"
#include "transport/wireguard/conn.h"
#include "transport/wireguard/crypto.h"
#include "transport/wireguard/messages.h"

namespace velkor::transport::wireguard::fakes {

namespace netip = common::netip;
using namespace std::chrono_literals;

// Keeps the sender's address with the bytes, because the receiver has to report a source endpoint
// for each datagram it hands out.
struct Datagram {
  std::vector<uint8_t> bytes;
  RemoteEndpoint from;
};

// One side of an in-memory UDP link; datagrams to the other side's address
// go to its queue, others are lost.
class MemBind final : public Bind {
 public:
  // The address self is both the source stamped on what this side sends and the address the other
  // side must name to reach it. A two-way link needs other set on both binds; while it is null,
  // sends are lost.
  explicit MemBind(RemoteEndpoint self) : self_(self) {}
  MemBind* other = nullptr;
  // Loses outgoing datagrams while set. Initiations are still counted, so a test can watch retries
  // that never arrive.
  std::atomic<bool> blackhole{false};
  std::atomic<int> initiationsSent{0};

  Result<BindOpen> Open(uint16_t) override {
    std::lock_guard lock(mu_);
    // Each Open makes a fresh queue, since Close leaves the old one closed for good. The receiver
    // holds its own reference, so one from an earlier Open ends with its closed queue and cannot
    // take datagrams meant for the new one.
    queue_ = std::make_shared<runtime::Chan<Datagram>>(4096);
    auto q = queue_;
    BindOpen out;
    // The requested port is ignored: the link matches on self_, so its port is the one reported.
    out.port = self_.port;
    out.receivers.push_back([q](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<RemoteEndpoint> eps) -> Result<size_t> {
      // Blocks until a datagram arrives or Close closes the queue; the closed queue becomes the
      // error that ends a receive loop.
      auto d = q->Recv();
      if (!d) return common::exceptions::ErrNetClosed();
      // One datagram per call, into the first buffer, which must be at least as large as the
      // datagram.
      std::memcpy(bufs[0].data(), d->bytes.data(), d->bytes.size());
      sizes[0] = d->bytes.size();
      eps[0] = d->from;
      return size_t(1);
    });
    return out;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    if (queue_) queue_->Close();
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }
  Error Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) override {
    for (auto& b : bufs) {
      // An initiation is known by its exact size and its first byte, and is counted before the
      // loss checks below.
      if (b.size() == kInitiationSize && b[0] == kMessageInitiation) initiationsSent++;
      // A wrong address loses the datagram but not the call: as with real UDP, Send still reports
      // success.
      if (blackhole || !other || !(ep == other->self_)) continue;
      other->Deliver({{b.begin(), b.end()}, self_});
    }
    return {};
  }
  Result<RemoteEndpoint> ParseEndpoint(std::string_view text) override {
    size_t colon = text.rfind(':');
    auto a = netip::ParseAddr(text.substr(0, colon));
    if (!a.Ok()) return a.Err();
    return RemoteEndpoint{a.Value(), static_cast<uint16_t>(std::stoi(std::string(text.substr(colon + 1))))};
  }
  size_t BatchSize() override { return 1; }

 private:
  // Runs on the sender's thread but locks the receiving bind's mutex, since Open may be replacing
  // queue_ at the time. Before the first Open the datagram is lost; TrySend keeps the sender from
  // waiting for a slow reader.
  void Deliver(Datagram d) {
    std::lock_guard lock(mu_);
    if (queue_) queue_->TrySend(d);
  }
  RemoteEndpoint self_;
  std::mutex mu_;
  std::shared_ptr<runtime::Chan<Datagram>> queue_;
};

// A TUN device whose operating system is the test: packets put in toDevice come out of Read, and
// packets the tunnel delivers through Write appear in fromDevice.
class MemTun final : public TunDevice {
 public:
  runtime::Chan<std::vector<uint8_t>> toDevice{256}, fromDevice{256};
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    auto p = toDevice.Recv();
    if (!p) return common::exceptions::ErrNetClosed();
    // The packet goes behind offset bytes of headroom, and the size reported leaves that headroom
    // out. The buffer must hold offset plus the packet.
    std::memcpy(bufs[0].data() + offset, p->data(), p->size());
    sizes[0] = p->size();
    return size_t(1);
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto& b : bufs) {
      // Strips the headroom, so tests compare bare IP packets.
      std::vector<uint8_t> v(b.begin() + offset, b.end());
      fromDevice.TrySend(v);
    }
    return bufs.size();
  }
  uint32_t MTU() override { return 1420; }
  std::string Name() override { return "mem"; }
  runtime::Chan<TunEvent>& Events() override { return events; }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    // Wakes a blocked Read with the closed error. The fromDevice queue stays open, so a test can
    // still take what was delivered before.
    toDevice.Close();
    return {};
  }
  // Public so that a test can send device events; nothing in this class sends one.
  runtime::Chan<TunEvent> events{1};
};

// The family follows src, so dst must be of the same family. The result is an IP header marked as
// UDP plus filler bytes, with no UDP header and the IPv4 checksum left zero.
inline std::vector<uint8_t> Packet(const std::string& src, const std::string& dst, size_t payload = 20) {
  auto s = *netip::ParseAddr(src), d = *netip::ParseAddr(dst);
  std::vector<uint8_t> p;
  if (s.Is4()) {
    p.assign(20 + payload, 0xab);
    std::fill(p.begin(), p.begin() + 20, 0);
    // Version 4 and a header of 5 words of 4 bytes, the 20 bytes zeroed above.
    p[0] = 0x45;
    p[8] = 64;
    // The IPv4 length covers header and payload, high byte first: a payload of 300 gives 320,
    // stored as 1 and 64.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 17;
    std::memcpy(&p[12], s.AsSlice().data(), 4);
    std::memcpy(&p[16], d.AsSlice().data(), 4);
  } else {
    p.assign(40 + payload, 0xcd);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // Unlike IPv4, the IPv6 length leaves out the 40-byte header: a payload of 300 is stored as 1
    // and 44.
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    std::memcpy(&p[8], s.AsSlice().data(), 16);
    std::memcpy(&p[24], d.AsSlice().data(), 16);
  }
  return p;
}

// Two lower-case digits per byte, high half first, the form the text configuration takes: 0x4f
// becomes "4f".
inline std::string HexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += {d[b >> 4], d[b & 15]};
  return s;
}

// Polls about once a millisecond, so it gives up after five seconds or somewhat more. The
// predicate runs many times, perhaps while other threads change what it reads, and must allow
// both.
template <class Pred>
inline bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}


namespace socket = common::socket;

// Dials and listens with loopback UDP sockets of our socket layer.
class LoopbackDialer final : public common::network::Dialer {
 public:
  std::atomic<bool> fail{false};
  // Counts attempts of both kinds, refused ones included, because it rises before fail is checked.
  std::atomic<int> dials{0};
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context&, std::string_view network,
                                                              const common::metadata::Socksaddr& dst) override {
    dials++;
    if (fail) return common::exceptions::New("dial refused");
    if (network != "udp") return common::exceptions::New("not udp");
    auto a = socket::Address::Parse(dst.Addr.String(), dst.Port);
    auto c = socket::DialUDP(a.Value());
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<common::network::Conn>(c.Value());
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr& dst) override {
    dials++;
    if (fail) return common::exceptions::New("listen refused");
    
    // The destination is ignored; port 0 lets the system pick a free loopback port, so parallel
    // tests don't collide.
    auto c = socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value());
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<common::network::DatagramConn>(c.Value());
  }
};

}  // namespace velkor::transport::wireguard::fakes
