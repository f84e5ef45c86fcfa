// The system device: the tunnel on a TUN adapter of our TUN layer, so the
// operating system routes the tunnel's traffic. Start creates and starts
// the adapter and queues the up event the WireGuard device waits for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/netip/addr.h"
#include "transport/wireguard/conn.h"
#include "tun/options/options.h"
#include "tun/tun.h"

namespace velkor::common::logger {
class Logger;
}

namespace velkor::transport::wireguard {

struct SystemDeviceOptions {
  std::string Name;  // empty: "wg" and the next free number
  uint32_t MTU = 1420;
  std::vector<common::netip::Prefix> Address;
  std::vector<common::netip::Prefix> AllowedAddress;
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor;
  std::shared_ptr<common::logger::Logger> Logger;
};

class SystemDevice final : public TunDevice {
 public:
  explicit SystemDevice(SystemDeviceOptions options);
  ~SystemDevice() override;

  Error Start();

  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  uint32_t MTU() override { return options_.MTU; }
  std::string Name() override { return options_.Name; }
  runtime::Chan<TunEvent>& Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override;

 private:
  SystemDeviceOptions options_;
  runtime::Chan<TunEvent> events_{1};
  std::mutex mu_;
  std::shared_ptr<tun::Tun> device_;  // set by Start; guarded by mu_
  std::atomic<tun::Tun*> raw_{nullptr};
};

}  // namespace velkor::transport::wireguard
