// Test fakes for the dialer tests: a network manager with a chosen interface
// list and default interface, an outbound manager, a DNS router and a DNS
// transport manager.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/dns_router_testing.h"
#include "adapter/router.h"
#include "common/control/finder.h"
#include "tun/monitor/monitor.h"

namespace velkor::dialer::testing {

// Holds a default interface that tests set by hand. Changing it calls no callbacks; a test that
// wants a report fetches them with Callbacks and calls them itself.
class FakeMonitor final : public tun::monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  // Null until a test sets current, which is how the "no default interface" branches of the
  // selection are reached.
  std::shared_ptr<const common::control::Interface> DefaultInterface() override {
    std::lock_guard lock(mu);
    return current;
  }
  std::string MyInterface() override { return ""; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      tun::monitor::DefaultInterfaceUpdateCallback cb) override {
    std::lock_guard lock(mu);
    return callbacks.PushBack(std::move(cb));
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  // Ignores null references and elements that belong to another list, so cleanup code may pass
  // whatever it holds.
  void UnregisterCallback(const common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback>& e) override {
    std::lock_guard lock(mu);
    if (e && e->GetList() == &callbacks) callbacks.Remove(e.get());
  }
  // The callbacks registered now; a report calls a copy of them outside the
  // lock, as the system monitor does.
  std::vector<tun::monitor::DefaultInterfaceUpdateCallback> Callbacks() {
    std::lock_guard lock(mu);
    return callbacks.Array();
  }

  // Public because FakeNetworkManager::SetDefault takes it from outside. Guards current and
  // callbacks.
  std::mutex mu;
  std::shared_ptr<const common::control::Interface> current;
  common::x::list::List<tun::monitor::DefaultInterfaceUpdateCallback> callbacks;  // under mu
};

// Tests write the public fields directly. Apart from the monitor's state they have no lock, so set
// them before starting dials on other tasks.
class FakeNetworkManager final : public adapter::NetworkManager {
 public:
  std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder() override { return finder; }
  Error UpdateInterfaces() override { return {}; }
  // Stays empty even after SetDefault. The dialers learn the default through InterfaceMonitor, and
  // that is the path this fake supports.
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() override { return std::nullopt; }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override { return interfaces; }
  bool AutoDetectInterface() override { return false; }
  common::control::Func AutoDetectInterfaceFunc() override { return nullptr; }
  common::control::Func ProtectFunc() override { return nullptr; }
  adapter::NetworkOptions DefaultOptions() override { return defaults; }
  Error RegisterAutoRedirectOutputMark(uint32_t) override { return {}; }
  uint32_t AutoRedirectOutputMark() override { return auto_redirect_mark; }
  common::control::Func AutoRedirectOutputMarkFunc() override { return nullptr; }
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return monitor; }
  std::shared_ptr<tun::monitor::NetworkUpdateMonitor> NetworkMonitor() override { return nullptr; }
  std::shared_ptr<process::PackageManager> PackageManager() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return {}; }
  void ResetNetwork() override {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

  // Swaps in a new object rather than changing the old one, so a reader holding the previous
  // default keeps a steady view. It does not add iface to interfaces: with default index 7 and a
  // list of 1 and 2, a default-strategy selection without types comes out empty.
  void SetDefault(const adapter::NetworkInterface& iface) {
    std::lock_guard lock(monitor->mu);
    monitor->current = std::make_shared<const common::control::Interface>(iface);
  }

  std::shared_ptr<common::control::InterfaceFinder> finder = common::control::NewDefaultInterfaceFinder();
  // Order matters: selections keep it, and the serial listen tries interfaces in this order.
  std::vector<adapter::NetworkInterface> interfaces;
  adapter::NetworkOptions defaults;
  uint32_t auto_redirect_mark = 0;
  // Present from the start, so "no default" is tested by leaving current null; resetting this
  // pointer gives the "no monitor" case, after which SetDefault must not be called.
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
};

// Sets just the three fields that the selection, binding and error labels read; the others keep
// their defaults.
inline adapter::NetworkInterface Iface(std::string name, int index, constant::InterfaceType type) {
  adapter::NetworkInterface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Type = type;
  return i;
}

// Serves as an identity only: tests find it by tag and check that the same pointer turns up in the
// query options. Exchange fails, so an unexpected query shows up as an error.
class FakeTransport final : public adapter::DNSTransport {
 public:
  explicit FakeTransport(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "udp"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&) override {
    return common::exceptions::New("not used");
  }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string tag_;
};

// Create and Remove report success but change nothing; tests fill transports themselves.
class FakeTransportManager final : public adapter::DNSTransportManager {
 public:
  Error Create(const runtime::Context&, adapter::LoggerPtr, std::string, std::string, adapter::OptionsValue) override {
    return {};
  }
  Error Remove(std::string_view) override { return {}; }
  // The first match wins when tags repeat. Null for an unknown tag is what makes the resolving
  // dialer's Init fail with "domain resolver not found".
  std::shared_ptr<adapter::DNSTransport> Transport(std::string_view tag) override {
    for (auto& t : transports) {
      if (t->Tag() == tag) return t;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<adapter::DNSTransport>> Transports() override { return transports; }
  std::shared_ptr<adapter::DNSTransport> Default() override { return transports.empty() ? nullptr : transports[0]; }
  Error SetDefault(std::string_view) override { return {}; }
  std::shared_ptr<adapter::FakeIPTransport> FakeIP() override { return nullptr; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

  std::vector<std::shared_ptr<adapter::DNSTransport>> transports;
};

// Answers lookups from a fixed table and records what was asked, so tests can check both the names
// and the options that reached the router.
class FakeDNSRouter final : public adapter::testing::NoopDNSRouter {
 public:
  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&, adapter::DNSQueryOptions) override {
    return common::exceptions::New("not used");
  }
  Result<std::vector<adapter::Addr>> Lookup(const runtime::Context&, std::string_view domain,
                                            adapter::DNSQueryOptions options) override {
    std::lock_guard lock(mu);
    // Recorded before the table is searched, so failed lookups are counted too and repeated names
    // appear repeatedly.
    lookups.push_back(std::string(domain));
    last_options = options;
    auto it = answers.find(std::string(domain));
    // Only a missing entry is an error. A domain mapped to an empty list succeeds with no
    // addresses, which is a different case for the dialer.
    if (it == answers.end()) return common::exceptions::New("lookup ", domain, ": no such host");
    return it->second;
  }

  // Lookup takes it for the three fields below; a test that reads them while dials are still
  // running has to take it as well.
  std::mutex mu;
  std::map<std::string, std::vector<adapter::Addr>> answers;
  std::vector<std::string> lookups;
  // Overwritten by each lookup. Its Transport shows whether Init had filled in the server's
  // transport before the query.
  adapter::DNSQueryOptions last_options;
};

}  // namespace velkor::dialer::testing
