// The service object over the real engine with this build's components, on
// the host: the in-process driver stands in for the installed one, a
// recording coordinator takes the real one's place, and discovery asks a
// resolver address where nothing answers.
#include "desktop/service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "coordinator/offlinecache.h"
#include "desktop/service_roles_testing.h"
#include "desktop/service_testing.h"
#include "engine/engine.h"
#include "localproxy/testing.h"
#include "runtime/clock.h"
#include "service/registry.h"

namespace velkor::desktop {
namespace {

using testing::RecordingApp;
using testing::RecordingRoles;

// Discovery that asks only a resolver nobody runs, and a local proxy on a
// free port.
// Each test starts without the driver's install record, and the last one
// goes with the process.
std::string DriverRecord() {
  static const struct Record {
    std::string path =
        (std::filesystem::temp_directory_path() / ("velkor-service-driver-" + std::to_string(::getpid()))).string();
    ~Record() { std::filesystem::remove(path); }
  } record;
  std::filesystem::remove(record.path);
  return record.path;
}

ServiceOptions LocalOptions(std::vector<std::string> domains) {
  ServiceOptions o;
  o.driver.record_path = DriverRecord();
  o.discovery.domains = std::move(domains);
  o.discovery.resolver = "127.0.0.1:" + std::to_string(localproxy::testing::FreePort());
  o.discovery.use_system_resolver = false;
  o.discovery.probe = [](const std::string&) { return false; };
  o.proxy_listen = "127.0.0.1:" + std::to_string(localproxy::testing::FreePort());
  // The stand-in driver as a tool of its own, whose adapters the service
  // takes as given: these flows capture by the packet filter, with no TUN
  // device on the host.
  o.driver.run_tool = [](const std::string&, const std::vector<std::string>& args) -> Result<int> {
    return RunDriverTool(args, {});
  };
  return o;
}

class ServiceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<RecordingApp>();
    ServiceOptions o = LocalOptions({"one.test", "two.test", "three.test"});
    o.new_coordinator = [this](const runtime::Context&, std::shared_ptr<log::ObservableFactory>) {
      auto made = std::make_shared<RecordingRoles>();
      std::lock_guard lock(mu_);
      coordinators_.push_back(made);
      return made->Coordinator();
    };
    service_ = Service::New(testing::DirectVrnContext(), app_, o);
  }
  void TearDown() override {
    service_.reset();
    // The driver stays loaded for the process otherwise.
    (void)RunDriverTool(UninstallArguments(), {});
    (void)DriverRecord();
  }
  std::shared_ptr<RecordingRoles> Coordinator(size_t i) {
    std::lock_guard lock(mu_);
    return i < coordinators_.size() ? coordinators_[i] : nullptr;
  }
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RecordingRoles>> coordinators_;
};

TEST_F(ServiceFlow, ReloadsStopsAndHandsOverTheSettings) {
  // Nothing runs yet: stopping is a no-op, capture has no engine.
  EXPECT_FALSE(service_->StopService());
  EXPECT_TRUE(app_->Take().empty());
  EXPECT_EQ(service_->StartProxy().Text(), "service is not running");
  EXPECT_EQ(service_->StopProxy().Text(), "ndis not found");

  // Without the driver the engine cannot be built.
  Error missing = service_->ReloadService();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("create service: ", 0), 0u) << missing.Text();
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(service_->IsReady());

  ASSERT_FALSE(service_->InstallDriver());
  ASSERT_TRUE(service_->IsDriverInstalled());
  service_->SetGamingPriority(false);
  service_->SetLoadBalanceWeights({{"eth0", 3}});
  service_->SetLoadBalancePool({"eth0", "wlan0"});
  service_->SetMeteredInterfaces({"wwan0"});
  Error reloaded = service_->ReloadService();
  ASSERT_FALSE(reloaded) << reloaded.Text();
  EXPECT_TRUE(service_->IsRunning());
  EXPECT_TRUE(service_->IsReady());
  EXPECT_TRUE(service_->IsLocalProxyRunning());
  EXPECT_EQ(app_->Take(), (std::vector<std::string>{"service-started"}));
  const std::vector<std::string> handed = {"background off", "gaming off", "weights eth0=3", "pool eth0,wlan0",
                                           "metered wwan0"};
  auto first = Coordinator(0);
  ASSERT_NE(first, nullptr);
  auto calls = first->Calls();
  ASSERT_GE(calls.size(), handed.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), handed);

  // The DNS-proxy switch applied once per engine: "remote-velkor" is the default.
  auto transports = service::FromContext<adapter::DNSTransportManager>(service_->runtimeContext());
  ASSERT_NE(transports, nullptr);
  EXPECT_EQ(transports->Default()->Tag(), "remote-velkor");
  auto applied = transports->Transport("remote-velkor");
  service_->SetProxyDNSRequests(true);
  EXPECT_EQ(transports->Transport("remote-velkor"), applied);  // not applied again
  service_->SetProxyDNSRequests(false);
  EXPECT_EQ(transports->Default()->Tag(), "local");
  EXPECT_NE(transports->Transport("remote-velkor"), applied);
  service_->SetProxyDNSRequests(true);

  // Capture by the packet filter, twice: the second replaces the first.
  EXPECT_FALSE(service_->IsProxyRunning());
  // No "ndis" yet: the manager's error for a missing tag, which the page's
  // reset ignores.
  EXPECT_EQ(service_->StopProxy().Text(), "invalid argument");
  ASSERT_FALSE(service_->StartProxy());
  ASSERT_FALSE(service_->StartProxy());
  EXPECT_TRUE(service_->IsProxyRunning());
  EXPECT_EQ(first->Count("wireguard ready"), 2);
  EXPECT_EQ(first->Count("title states"), 2);
  EXPECT_FALSE(service_->SetVirtualAdapter(false));  // the mode it has: nothing changes

  // A second reload: the first engine goes, the settings reach the new one.
  ASSERT_FALSE(service_->ReloadService());
  EXPECT_EQ(app_->Take(), (std::vector<std::string>{"service-stopped", "service-started"}));
  EXPECT_EQ(first->Count("close all"), 1);
  EXPECT_EQ(first->Count("disconnect"), 1);
  auto second = Coordinator(1);
  ASSERT_NE(second, nullptr);
  calls = second->Calls();
  ASSERT_GE(calls.size(), handed.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5), handed);
  EXPECT_FALSE(service_->IsProxyRunning());

  ASSERT_FALSE(service_->StopService());
  EXPECT_EQ(app_->Take(), (std::vector<std::string>{"service-stopped"}));
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(service_->IsReady());
  EXPECT_TRUE(service_->IsLocalProxyRunning());  // the bootstrap proxy again
  EXPECT_FALSE(service_->StopService());
  EXPECT_TRUE(app_->Take().empty());
  EXPECT_EQ(service_->LoadOfflineData().Err().Text(), "service not running");
  EXPECT_EQ(Service::OfflineDataMaxAgeMs(), 86'400'000);
  EXPECT_FALSE(service_->RetryInterfaceCheck("eth0"));

  ASSERT_FALSE(service_->UninstallDriver());
  EXPECT_FALSE(service_->IsDriverInstalled());
}

TEST_F(ServiceFlow, ConcurrentReloadsLeaveOneEngine) {
  ASSERT_FALSE(service_->InstallDriver());
  std::thread a([this] { EXPECT_FALSE(service_->ReloadService()) << "a"; });
  std::thread b([this] { EXPECT_FALSE(service_->ReloadService()) << "b"; });
  a.join();
  b.join();
  EXPECT_TRUE(service_->IsRunning());
  EXPECT_EQ(app_->Take(), (std::vector<std::string>{"service-started", "service-stopped", "service-started"}));
  // One monitor loop for the running engine: about one "connections" a second.
  app_->Take("");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int sends = app_->Count("connections");
  EXPECT_GE(sends, 2);
  EXPECT_LE(sends, 3);
  // The bridge: the running coordinator's events reach the front end.
  Coordinator(1)->EmitEvent("status");
  EXPECT_EQ(app_->Count("status"), 1);
  ASSERT_FALSE(service_->StopService());
}

// After the stop nothing keeps the engine: the proxy runs in bootstrap mode,
// without the closed engine's DNS router.
TEST_F(ServiceFlow, StopReleasesTheEngine) {
  ASSERT_FALSE(service_->InstallDriver());
  ASSERT_FALSE(service_->ReloadService());
  std::weak_ptr<adapter::Coordinator> coordinator = service_->coordinator();
  std::weak_ptr<adapter::DNSRouter> router = service_->dnsRouter();
  {
    std::lock_guard lock(mu_);
    coordinators_.clear();
  }
  ASSERT_FALSE(service_->StopService());
  EXPECT_TRUE(service_->IsLocalProxyRunning());
  for (int i = 0; i < 100 && !(coordinator.expired() && router.expired()); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(coordinator.expired());
  EXPECT_TRUE(router.expired());
}

// The endpoint the program was started with is the first upstream its
// sign-in proxy asks, before the channel's fallback names.
TEST(ServiceEndpoint, TheGivenEndpointIsAskedFirst) {
  auto probed = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  ServiceOptions o = LocalOptions({"one.test"});
  o.endpoint = "10.0.0.9:8443";
  o.discovery.probe = [probed, mu](const std::string& base) {
    std::lock_guard lock(*mu);
    probed->push_back(base);
    return false;
  };
  auto service = Service::New(testing::DirectVrnContext(), std::make_shared<RecordingApp>(), o);
  EXPECT_FALSE(service->StartBootstrapLocalProxy());
  std::lock_guard lock(*mu);
  ASSERT_FALSE(probed->empty());
  EXPECT_EQ(probed->front(), "https://10.0.0.9:8443");
  EXPECT_GT(probed->size(), 1u) << "the fallback names follow";
  (void)service->StopLocalProxy();
}

// The fast start's file calls read and delete the offline cache without an
// engine.
TEST(ServiceOfflineData, SavedAtAndClearWithoutAnEngine) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velkor-desktop-offline-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);  // the sealing key's folder
  std::string file = (dir / "offline-cache.bin").string();
  runtime::FakeClock clock(runtime::MonoTime(std::chrono::hours(1)),
                           runtime::WallTime(std::chrono::seconds(1'700'000'000)));
  coordinator::OfflineCacheHooks h;
  h.clock = &clock;
  h.path = [file]() -> Result<std::string> { return file; };
  h.token = [] { return std::string("token"); };
  coordinator::OfflineCache cache(std::move(h));
  cache.Remember(*coordinator::ParseAccountRecord("{}"));
  cache.Save();

  ServiceOptions o = LocalOptions({"one.test"});
  o.offline_cache_path = file;
  auto service = Service::New(testing::DirectVrnContext(), std::make_shared<RecordingApp>(), o);
  EXPECT_EQ(service->OfflineDataSavedAt("token"), 1'700'000'000'000);
  EXPECT_EQ(service->OfflineDataSavedAt("another"), 0);
  EXPECT_EQ(service->OfflineDataSavedAt(""), 0);
  service->ClearOfflineData();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(service->OfflineDataSavedAt("token"), 0);
  service.reset();
  fs::remove_all(dir);
}

// The engine's own coordinator keeps its offline cache at the service's
// path, not in the configuration folder: the fast start loads what the
// file calls see.
TEST(ServiceOfflineData, TheEnginesCoordinatorUsesTheServicesPath) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velkor-desktop-offline-engine-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "elsewhere");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);  // the sealing key's folder and the default cache's
  std::string file = (dir / "elsewhere" / "offline-cache.bin").string();
  {
    coordinator::OfflineCacheHooks h;
    h.clock = &runtime::SystemClock();
    h.path = [file]() -> Result<std::string> { return file; };
    h.token = [] { return std::string("token"); };
    coordinator::OfflineCache cache(std::move(h));
    cache.SetIdentity(R"({"user":7})");
    cache.Remember(*coordinator::ParseAccountRecord("{}"));
    cache.Save();
  }
  ASSERT_TRUE(fs::exists(file));

  ServiceOptions o = LocalOptions({"one.test"});
  o.offline_cache_path = file;
  auto service = Service::New(testing::DirectVrnContext(), std::make_shared<RecordingApp>(), o);
  ASSERT_FALSE(service->InstallDriver());
  ASSERT_FALSE(service->ReloadService());
  auto c = service->coordinator();
  ASSERT_TRUE(c);
  // Read from the service's file: another sign-in's data until the token matches.
  EXPECT_EQ(service->LoadOfflineData().Err().Text(), "offline data belongs to another sign-in");
  c->ServerLink().SetToken("token");
  auto loaded = service->LoadOfflineData();
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  EXPECT_EQ(loaded.Value(), R"({"user":7})");
  EXPECT_FALSE(fs::exists(dir / "velkor" / coordinator::kOfflineCacheFile));
  (void)service->StopService();
  service.reset();
  (void)RunDriverTool(UninstallArguments(), {});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::desktop
