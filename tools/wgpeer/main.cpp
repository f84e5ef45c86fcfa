// wgpeer: one WireGuard device of ours on a system TUN adapter, for tests
// and benchmarks against other WireGuard peers in network namespaces.
//   wgpeer --name wg0 --address 10.9.0.1/24 [--address fd09::1/64] [--mtu 1420]
//          --config FILE [--dump FILE] [--dns-state FILE]
// FILE holds the text configuration ("set" lines). SIGUSR1 writes the "get"
// form to the dump file; SIGTERM or SIGINT ends it.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/logger/logger.h"
#include "transport/wireguard/device.h"
#include "transport/wireguard/socket_bind.h"
#include "transport/wireguard/system_device.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"

namespace wg = velkor::transport::wireguard;
namespace netip = velkor::common::netip;

namespace {

// Keeps no state but the name given to RegisterMyInterface, which MyInterface hands back.
// DefaultInterface always yields null, and RegisterCallback drops the callback and returns an
// empty reference, so no update ever reaches a subscriber.
class QuietMonitor final : public velkor::tun::monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  velkor::Error Close() override { return {}; }
  std::shared_ptr<const velkor::common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return mine_; }
  bool OverrideAndroidVPN() override { return false; }
  velkor::common::x::list::ElementRef<velkor::tun::monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      velkor::tun::monitor::DefaultInterfaceUpdateCallback) override {
    return {};
  }
  void RegisterMyInterface(std::string name) override { mine_ = std::move(name); }
  velkor::Error Start() override { return {}; }
  void UnregisterCallback(
      const velkor::common::x::list::ElementRef<velkor::tun::monitor::DefaultInterfaceUpdateCallback>&) override {}

 private:
  std::string mine_;
};

class StderrLogger final : public velkor::common::logger::Logger {
 public:
  explicit StderrLogger(bool verbose) : verbose_(verbose) {}
  void Log(velkor::common::logger::Level level, std::string message) override {
    // Levels ordered after kInfo are dropped unless -v was given; kInfo and those before it always
    // go to stderr.
    if (level > velkor::common::logger::Level::kInfo && !verbose_) return;
    std::fprintf(stderr, "wgpeer: %s\n", message.c_str());
  }

 private:
  bool verbose_;
};

int Usage() {
  std::fprintf(stderr, "usage: wgpeer --name NAME --address CIDR... [--mtu N] --config FILE [--dump FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  wg::DeviceOptions opts;
  // The process id keeps the default paths of peers running side by side apart.
  std::string config, dump, dnsState = "/tmp/wgpeer-dns-" + std::to_string(getpid());
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is not read again as an option: with "--mtu" at
    // index 3 it returns argv[4] and the loop goes on at 5. An option that comes last gets an
    // empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name") {
      opts.Name = next();
    } else if (a == "--address") {
      auto p = netip::ParsePrefix(next());
      if (!p.Ok()) return Usage();
      // Repeated --address options add up, while for the other options the last one wins.
      opts.Address.push_back(p.Value());
    } else if (a == "--mtu") {
      opts.MTU = static_cast<uint32_t>(std::stoul(next()));
    } else if (a == "--config") {
      config = next();
    } else if (a == "--dump") {
      dump = next();
    } else if (a == "--dns-state") {
      dnsState = next();
    } else if (a == "-v") {
      verbose = true;
    } else {
      return Usage();
    }
  }
  if (config.empty()) return Usage();
  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();
  // Copying through rdbuf leaves the state of the file stream alone, so this catches a failed
  // open; an empty file passes and gives an empty configuration.
  if (!in) {
    std::fprintf(stderr, "wgpeer: cannot read %s\n", config.c_str());
    return 1;
  }

  // Threads inherit this mask, so the three signals stay pending until sigwait below takes them.
  // Unblocked, SIGUSR1 would by default end the process instead of asking for a dump.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  velkor::tun::internal::winipcfg::SetDNSStatePath(dnsState);
  auto logger = std::make_shared<StderrLogger>(verbose);
  opts.InterfaceMonitor = std::make_shared<QuietMonitor>();
  opts.Logger = logger;
  auto tun = std::make_shared<wg::SystemDevice>(opts);
  if (velkor::Error err = tun->Start()) {
    std::fprintf(stderr, "wgpeer: start device: %s\n", err.Text().c_str());
    return 1;
  }
  auto device = wg::WireGuardDevice::New(tun, std::make_shared<wg::SocketBind>(), {.logger = logger});
  if (velkor::Error err = device->IpcSet(text.str())) {
    std::fprintf(stderr, "wgpeer: configure: %s\n", err.Text().c_str());
    device->Close();
    return 1;
  }
  std::fprintf(stderr, "wgpeer: running on %s\n", tun->Name().c_str());
  for (;;) {
    int sig = 0;
    // Pending standard signals do not queue: several SIGUSR1 arriving during one dump lead to a
    // single further dump.
    sigwait(&set, &sig);
    if (sig != SIGUSR1) break;
    auto got = device->IpcGet();
    // Without --dump, or when the get fails, the signal has no effect and an earlier dump stays as
    // it was.
    if (!dump.empty() && got.Ok()) {
      std::string tmp = dump + ".tmp";
      // The unnamed stream is flushed and closed at the end of this statement, so the rename puts
      // a finished file in place and a reader polling the dump path does not meet a half-written
      // one.
      std::ofstream(tmp) << got.Value();
      std::rename(tmp.c_str(), dump.c_str());
    }
  }
  device->Close();
  // Applies to a path from --dns-state as well as to the default one.
  std::remove(dnsState.c_str());
  return 0;
}
