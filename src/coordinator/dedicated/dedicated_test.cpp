/*
 * Drives the whole dedicated-IP object against in-memory sinks: a profile's saved configuration
 * becomes a tunnel, is probed, gets its exit located and is closed again. The emit and endpoint
 * sinks share one mutex, because the feature may call them from threads of its own. The test adds
 * a configuration, signals readiness, polls until the location is stored, and destroys the object
 * before it reads what the sinks recorded.
 */
#include "coordinator/dedicated/dedicated.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "coordinator/dedicated/testing.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers like a running tunnel but without a network: the echo takes exactly 2 ms, which the test
// expects back as a ping of 2.
class EchoingEndpoint : public ProbeEndpoint {
 public:
  runtime::WallTime shook;
  Result<runtime::Duration> Echo(const runtime::Context&, const std::string&) override { return runtime::Duration(2ms); }
  std::optional<runtime::WallTime> LastHandshake() override { return shook; }
  Result<IPAPIAnswer> Locate(const runtime::Context&) override { return IPAPIAnswer{"success", "203.0.113.60", "nl", "Delft"}; }
};

// The whole feature through its sinks: a profile's configuration gets a
// tunnel once the app is ready, its probe says "working", its exit is located.
TEST(DedicatedIP, ThroughItsSinks) {
  // A fresh id in the directory name keeps runs from finding each other's store file.
  fs::path dir = fs::temp_directory_path() / ("velkor-wgd-" + NewWireGuardID());
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, option::WireGuardEndpointOptions> endpoints;
  auto endpoint = std::make_shared<EchoingEndpoint>();
  // The handshake is dated now, so the probe computes an age close to zero.
  endpoint->shook = runtime::SystemClock().Wall();
  DedicatedSinks s;
  s.base = runtime::Background();
  s.path = (dir / "wireguard.json").string();
  s.profile_known = [](std::string_view id) { return id == "p1"; };
  s.emit = [&](std::string_view name, std::any value) {
    std::lock_guard lock(mu);
    // std::any_cast throws on a type mismatch, so the status event has to be told apart from those
    // that carry a string.
    if (name == "wireguard-status") {
      events.push_back(std::string(name) + " " + std::any_cast<adapter::WireGuardStatus>(value).State);
    } else {
      events.push_back(std::string(name) + " " + std::any_cast<std::string>(value));
    }
  };
  s.create_endpoint = [&](const std::string& tag, option::WireGuardEndpointOptions o) {
    std::lock_guard lock(mu);
    endpoints[tag] = std::move(o);
    return Error();
  };
  s.has_endpoint = [&](const std::string& tag) {
    std::lock_guard lock(mu);
    return endpoints.count(tag) > 0;
  };
  s.remove_endpoint = [&](const std::string& tag) {
    std::lock_guard lock(mu);
    endpoints.erase(tag);
  };
  s.probe_endpoint = [&](const std::string&) -> std::shared_ptr<ProbeEndpoint> { return endpoint; };
  s.echo_target = [](const std::string&) -> Result<HealthHost::EchoTarget> {
    return HealthHost::EchoTarget{"192.0.2.1:9998", "relay-1"};
  };
  std::string id;
  {
    // The inner scope ends the feature before the endpoint map and the events are checked.
    DedicatedIP d(s);
    auto listed = d.Store().Add("p1", "home", testing::Config());
    ASSERT_TRUE(listed.Ok()) << listed.Err().String();
    id = listed->Selected;
    EXPECT_EQ(d.Tunnels().ProfileTunnel("p1", "route"), "wg-" + id);
    d.Tunnels().Ready();
    bool located = false;
    // At most 500 waits of 10 ms, about 5 s; the loop stops at the first poll that sees the
    // location.
    for (int i = 0; i < 500 && !located; ++i) {
      std::this_thread::sleep_for(10ms);
      located = d.Store().Selected("p1")->Located;
    }
    ASSERT_TRUE(located);
    EXPECT_EQ(d.Tunnels().Status("p1").State, "working");
    EXPECT_EQ(d.Tunnels().Status("p1").Ping, 2);
    EXPECT_EQ(d.Store().Selected("p1")->City, "Delft");
    EXPECT_EQ(d.Store().Selected("p1")->EndpointIP, "198.51.100.7");
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(endpoints.empty()) << "the tunnel closed with the feature";
  EXPECT_EQ(std::count(events.begin(), events.end(), "wireguard-configs " + id), 1);
  // The list and the status are told apart, so their order between them is
  // not fixed; the last status is the tunnel's end.
  std::vector<std::string> statuses;
  // A match at position 0 is a prefix test, which leaves the configuration events out.
  for (const auto& e : events)
    if (e.rfind("wireguard-status ", 0) == 0) statuses.push_back(e);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "wireguard-status off");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
