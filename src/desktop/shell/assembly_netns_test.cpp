// The desktop program's service built exactly as its main builds it
// (ProgramServiceOptions, Service::New), on a fresh machine of its own: a
// network namespace with loopback only and an empty configuration folder.
// Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "apptraffic/meter.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "desktop/service_testing.h"
#include "desktop/shell/assembly.h"
#include "engine/debug.h"
#include "engine/debug_testing.h"
#include "include/version.h"
#include "netns/netns.h"
#include "service/registry.h"

namespace velkor::desktop::shell {
namespace {

using namespace std::chrono_literals;
using tools::netns::Sh;

class DesktopAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ns_ = "vkdas" + std::to_string(::getpid());
    ASSERT_TRUE(Sh("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up"));
    made_ = true;
    dir_ = std::filesystem::temp_directory_path() / ns_;
    std::filesystem::create_directories(dir_);
    // The user's configuration folder: no driver record, no caches.
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(in_.Enter(ns_));
  }
  void TearDown() override {
    service_.reset();
    in_.Return();
    ::unsetenv("XDG_CONFIG_HOME");
    if (made_) Sh("ip netns del " + ns_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string ns_;
  bool made_ = false;
  std::filesystem::path dir_;
  tools::netns::Visit in_;
  std::shared_ptr<Service> service_;
};

TEST_F(DesktopAssembly, AFreshLinuxDesktopRunsAndCapturesWithWhatItWasGiven) {
  StartArgs start;
  start.endpoint = "127.0.0.1:4443";  // a local test server, the user's own
  auto options = ProgramServiceOptions(start, "v0.1.3-beta.15", "127.0.0.1:0");
  ASSERT_TRUE(options.Ok()) << options.Err().Text();
  auto app = std::make_shared<testing::RecordingApp>();
  service_ = Service::New(runtime::Background(), app, std::move(options).Value());

  // No driver and no adapters for it: the engine runs without one, where
  // before the reload failed for a driver the TUN capture does not need.
  Error reloaded = service_->ReloadService();
  ASSERT_FALSE(reloaded) << reloaded.Text();
  EXPECT_FALSE(service_->IsDriverInstalled());

  auto c = std::dynamic_pointer_cast<coordinator::Coordinator>(service_->coordinator());
  ASSERT_NE(c, nullptr);
  // The given local endpoint is kept (it was dropped as a discovered one).
  auto endpoints = c->ServerLink().Endpoints();
  EXPECT_TRUE(std::any_of(endpoints.begin(), endpoints.end(),
                          [](const std::string& e) { return e.find("127.0.0.1:4443") != std::string::npos; }))
      << endpoints.size();
  // What the server is told: the build's core version.
  auto headers = c->Parts().session->DeviceHTTPHeaders(std::nullopt);
  auto version = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "X-Version"; });
  ASSERT_NE(version, headers.end());
  EXPECT_EQ(version->second, include::CoreVersion());
  EXPECT_NE(version->second, "unknown");

  // Capture by the TUN adapter, the default here, with the captured
  // programs' traffic counted.
  ASSERT_TRUE(service_->VirtualAdapter());
  Error captured = service_->StartProxy();
  ASSERT_FALSE(captured) << captured.Text();
  EXPECT_TRUE(service_->IsProxyRunning());
  EXPECT_NE(service::FromContext<apptraffic::Meter>(service_->runtimeContext()), nullptr);

  // VELKOR_PPROF's listener serves a CPU profile.
  const std::string listen = engine::DebugListenAddress();
  ASSERT_FALSE(listen.empty());
  std::string profile = engine::testing::Exchange(listen, "GET /debug/pprof/profile?seconds=1 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(profile.substr(0, 15), "HTTP/1.1 200 OK") << profile.substr(0, 200);
  std::string body = profile.substr(profile.find("\r\n\r\n") + 4);
  ASSERT_GT(body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[2];
  std::memcpy(header, body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);

  EXPECT_FALSE(service_->StopProxy());
  EXPECT_FALSE(service_->StopService());
  EXPECT_FALSE(service_->IsRunning());
}

}  // namespace
}  // namespace velkor::desktop::shell
