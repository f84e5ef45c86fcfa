#include "transport/wireguard/system_device.h"

#include "common/exceptions/exceptions.h"
#include "common/logger/logger.h"
#include "tun/native_tun.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;

SystemDevice::SystemDevice(SystemDeviceOptions options) : options_(std::move(options)) {
  if (options_.Name.empty()) options_.Name = tun::options::CalculateInterfaceName("wg");
  if (!options_.Logger) options_.Logger = common::logger::NOP();
}

SystemDevice::~SystemDevice() { (void)Close(); }

Error SystemDevice::Start() {
  tun::options::Options o;
  o.Name = options_.Name;
  o.MTU = options_.MTU;
  o.InterfaceScope = true;
  for (auto& p : options_.Address) (p.GetAddr().Is4() ? o.Inet4Address : o.Inet6Address).push_back(p);
  for (auto& p : options_.AllowedAddress) (p.GetAddr().Is4() ? o.Inet4RouteAddress : o.Inet6RouteAddress).push_back(p);
  o.InterfaceMonitor = options_.InterfaceMonitor;
  auto t = tun::NativeTun::New(o);
  if (!t.Ok()) return t.Err();
  if (Error err = t.Value()->Start()) {
    (void)t.Value()->Close();
    return err;
  }
  options_.Logger->Info("started at ", options_.Name);
  {
    std::lock_guard lock(mu_);
    device_ = t.Value();
    raw_ = device_.get();
  }
  TunEvent up = kEventUp;
  (void)events_.TrySend(up);
  return {};
}

Result<size_t> SystemDevice::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  tun::Tun* t = raw_.load();
  if (!t) return exceptions::ErrNetClosed();
  if (bufs.empty() || bufs[0].size() <= offset) return exceptions::ErrShortBuffer();
  auto n = t->Read(bufs[0].subspan(offset));
  if (!n.Ok()) return n.Err();
  sizes[0] = n.Value();
  return size_t(1);
}

Result<size_t> SystemDevice::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  tun::Tun* t = raw_.load();
  if (!t) return exceptions::ErrNetClosed();
  size_t done = 0;
  for (auto& b : bufs) {
    if (b.size() <= offset) continue;
    auto n = t->Write(b.subspan(offset));
    if (!n.Ok()) return n.Err();
    done++;
  }
  return done;
}

Error SystemDevice::Close() {
  events_.Close();
  std::shared_ptr<tun::Tun> t;
  {
    std::lock_guard lock(mu_);
    t = device_;
  }
  // The device stays allocated (calls may still hold raw_) until we go.
  return t ? t->Close() : Error();
}

}  // namespace velkor::transport::wireguard
