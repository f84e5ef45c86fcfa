// The "system" stack: the host's own TCP terminates every TCP flow of the
// device. A client's segment is rewritten in place so that it reaches a
// listener of ours on the device's first address, as if it came from the
// next address of that prefix with a NAT port of its own; the listener's
// answers are rewritten back. ICMP echo is answered in place; UDP goes
// through the UDP NAT service and comes back as packets built from a copy
// of the flow's first header (system_udp.cpp).
//
// Tasks: one packet loop (the only reader of the device and the only task
// that creates TCP sessions), one accept loop per listener, a task per
// accepted connection and per UDP flow. Packets are handled in the read
// buffer (or the device's lent slot) and written back from there; only
// resets, ICMP errors and UDP replies take pooled buffers. Everything set
// by the constructor and the start step is read-only afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "common/socket/socket.h"
#include "common/udpnat2/service.h"
#include "tun/system.h"
#include "tun/tcp_nat.h"

namespace velkor::tun {

class NativeTun;

class SystemStack final : public System, public std::enable_shared_from_this<SystemStack> {
 public:
  static Result<std::shared_ptr<SystemStack>> New(StackSettings settings);

  // The start step, then the packet loop on a task of its own.
  Error Start() override;
  // Closes the listeners (ending the accept loops) and removes the
  // firewall rule. The packet loop ends with the device.
  Error Close() override;

  Error StartStep() override;
  Error CloseListeners() override;
  Result<bool> ProcessIPv4TCP(std::span<uint8_t> packet) override;
  Result<bool> ProcessIPv6TCP(std::span<uint8_t> packet) override;
  Error ProcessIPv4ICMP(std::span<uint8_t> packet) override;
  Error ProcessIPv6ICMP(std::span<uint8_t> packet) override;

  const runtime::Context& Context() const override { return ctx_; }
  std::shared_ptr<Tun> Device() const override { return tun_; }
  std::shared_ptr<Handler> GetHandler() const override { return handler_; }
  runtime::Duration UDPTimeout() const override { return udpTimeout_; }
  uint32_t MTU() const override { return mtu_; }
  common::netip::Addr BroadcastAddress() const override { return broadcastAddr_; }
  common::logger::Logger* Log() const override { return logger_.get(); }
  runtime::Clock* Clock() const override { return clock_; }

  // One packet read from the device; true: write it (as rewritten) back.
  // vnet: the packet's virtio-net header when the device's offloads are on.
  // A TCP segment whose checksum the kernel left partial (a merged one
  // too) keeps it partial, set for the rewritten addresses, and goes back
  // with the same header for the kernel to complete and cut.
  bool ProcessPacket(std::span<uint8_t> packet, const VnetHeader* vnet = nullptr);

  common::netip::Addr Inet4ServerAddress() const { return inet4ServerAddress_; }
  common::netip::Addr Inet4Address() const { return inet4Address_; }
  common::netip::Addr Inet6ServerAddress() const { return inet6ServerAddress_; }
  common::netip::Addr Inet6Address() const { return inet6Address_; }
  uint16_t TCPPort() const { return tcpPort_; }
  uint16_t TCPPort6() const { return tcpPort6_; }
  TCPNat* NAT() const { return tcpNat_.get(); }
  // Whether the start step put the firewall rule in place.
  bool FirewallRuleInstalled() const { return firewallRule_; }

  // The UDP path (system_udp.cpp).
  Error ProcessIPv4UDP(std::span<uint8_t> packet);
  Error ProcessIPv6UDP(std::span<uint8_t> packet);
  common::udpnat2::Prepared PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination,
                                                    std::span<const uint8_t> packet);
  Error RejectIPv4WithICMP(std::span<const uint8_t> packet, uint8_t code);
  Error RejectIPv6WithICMP(std::span<const uint8_t> packet, uint8_t code);

 private:
  SystemStack() = default;
  Result<bool> ProcessIPv4(std::span<uint8_t> packet, bool partial);
  Result<bool> ProcessIPv6(std::span<uint8_t> packet, bool partial);
  Result<bool> ProcessTCP(std::span<uint8_t> packet, bool v6, bool partial);
  Error ResetTCP(std::span<const uint8_t> packet, bool v6);
  Result<std::shared_ptr<common::socket::TCPListener>> Listen(const common::netip::Addr& addr);
  void AcceptLoop(std::shared_ptr<common::socket::TCPListener> listener);
  void TunLoop();
  // The next packet, looked for a while on an empty ring before the
  // device's own wait.
  static Result<LentPacket> ReadNext(NativeTun& tun);
  static constexpr std::chrono::microseconds kReadOn{50};

  runtime::Context ctx_;
  std::shared_ptr<Tun> tun_;
  std::string tunName_;
  uint32_t mtu_ = 0;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<common::logger::Logger> logger_;
  std::vector<common::netip::Prefix> inet4Prefixes_;
  std::vector<common::netip::Prefix> inet6Prefixes_;
  common::netip::Addr inet4ServerAddress_;
  common::netip::Addr inet4Address_;
  common::netip::Addr inet6ServerAddress_;
  common::netip::Addr inet6Address_;
  common::netip::Addr broadcastAddr_;
  std::vector<common::netip::Addr> inet4LoopbackAddress_;
  std::vector<common::netip::Addr> inet6LoopbackAddress_;
  runtime::Duration udpTimeout_{};
  runtime::Duration tcpHandshakeTimeout_{};
  std::shared_ptr<common::socket::TCPListener> tcpListener_;
  std::shared_ptr<common::socket::TCPListener> tcpListener6_;
  uint16_t tcpPort_ = 0;
  uint16_t tcpPort6_ = 0;
  std::shared_ptr<TCPNat> tcpNat_;
  std::unique_ptr<common::udpnat2::Service> udpNat_;
  bool bindInterface_ = false;
  std::shared_ptr<common::control::InterfaceFinder> interfaceFinder_;
  size_t frontHeadroom_ = 0;
  bool txChecksumOffload_ = false;
  runtime::Clock* clock_ = nullptr;
  bool firewallRule_ = false;
  std::atomic<bool> closed_{false};
};

// The firewall rule that lets the listeners' inbound connections in, for
// the running image and the device's addresses (system_firewall.cpp).
// Failures never stop the stack.
Error fixWindowsFirewall(const std::vector<common::netip::Prefix>& inet4, const std::vector<common::netip::Prefix>& inet6);
Error removeWindowsFirewall();

// TTL and hop limit of packets the stacks build.
inline constexpr uint8_t kDefaultTTL = 64;

}  // namespace velkor::tun
