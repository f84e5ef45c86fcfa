// The system kinds of Device (devices.h): the tunnel on a TUN adapter of our
// TUN layer, so the operating system routes its traffic. Start creates and
// starts the adapter and queues the up event the WireGuard device waits for.
#pragma once

#include "transport/wireguard/devices.h"

namespace velkor::transport::wireguard {

class SystemDevice final : public Device {
 public:
  // Name "wg" and the next free number when empty; the dialer made for it.
  explicit SystemDevice(DeviceOptions options);
  ~SystemDevice() override;

  Error Start() override;
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  uint32_t MTU() override { return options_.MTU; }
  std::string Name() override { return options_.Name; }
  runtime::Chan<TunEvent>& Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override;
  void SetDevice(std::shared_ptr<WireGuardDevice>) override {}
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& dst) override;
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(
      const runtime::Context& ctx, const common::metadata::Socksaddr& dst) override;

  const DeviceOptions& Options() const { return options_; }

 private:
  DeviceOptions options_;
  std::shared_ptr<common::network::Dialer> dialer_;
  runtime::Chan<TunEvent> events_{1};
  std::mutex mu_;
  std::shared_ptr<tun::Tun> device_;  // set by Start; guarded by mu_
  std::atomic<tun::Tun*> raw_{nullptr};
};

}  // namespace velkor::transport::wireguard
