// libFuzzer target for what the device reads from outside: datagrams from
// the network (every message type, through the receive path with handshake
// handling inline) and the text configuration interface; also endpoint
// texts. The first byte picks the parser. Built with VELKOR_BUILD_FUZZ;
// fuzz_seed_test.cpp replays seeds through the same entry point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/socket_bind.h"

namespace velkor::transport::wireguard::fuzz {
namespace {

class NullBind final : public Bind {
 public:
  Result<BindOpen> Open(uint16_t port) override { return BindOpen{{}, port}; }
  Error Close() override { return {}; }
  Error SetMark(uint32_t) override { return {}; }
  Error Send(std::span<std::span<uint8_t>>, const RemoteEndpoint&) override { return {}; }
  Result<RemoteEndpoint> ParseEndpoint(std::string_view text) override { return ParseEndpointText(text); }
  size_t BatchSize() override { return 1; }
};

class NullTun final : public TunDevice {
 public:
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    (void)block_.Recv();
    return common::exceptions::ErrNetClosed();
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  uint32_t MTU() override { return 1420; }
  std::string Name() override { return "fuzz"; }
  runtime::Chan<TunEvent>& Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    block_.Close();
    return {};
  }

 private:
  runtime::Chan<int> block_{1};
  runtime::Chan<TunEvent> events_{1};
};

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += {d[b >> 4], d[b & 15]};
  return s;
}

// A device with one peer, up, on the fake clock; made once and never
// destroyed (its tasks run until the process ends).
WireGuardDevice& Receiving() {
  static auto* clock = new runtime::FakeClock();
  static auto* d = new std::shared_ptr<WireGuardDevice>([] {
    WireGuardDeviceOptions o;
    o.clock = clock;
    auto dev = WireGuardDevice::New(std::make_shared<NullTun>(), std::make_shared<NullBind>(), o);
    Key priv{}, peer{};
    for (int i = 0; i < 32; i++) priv[i] = static_cast<uint8_t>(i + 1), peer[i] = static_cast<uint8_t>(0x40 + i);
    (void)dev->IpcSet("private_key=" + Hex(priv) + "\npublic_key=" + Hex(PublicKey(peer)) +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
    (void)dev->Up();
    return dev;
  }());
  return **d;
}

WireGuardDevice& Configuring() {
  static auto* d = new std::shared_ptr<WireGuardDevice>(
      WireGuardDevice::New(std::make_shared<NullTun>(), std::make_shared<NullBind>()));
  return **d;
}

}  // namespace
}  // namespace velkor::transport::wireguard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::transport::wireguard;
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0: {
      RemoteEndpoint from{velkor::common::netip::Addr::V4(192, 0, 2, 1), 51820};
      (void)fuzz::Receiving().ReceiveDatagram(rest, from, true);
      break;
    }
    case 1:
      (void)fuzz::Configuring().IpcSet(text);
      (void)fuzz::Configuring().IpcGet();
      break;
    default:
      (void)ParseEndpointText(text);
      break;
  }
  return 0;
}
