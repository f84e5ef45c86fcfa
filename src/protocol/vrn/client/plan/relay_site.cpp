/*
 * Starts one relay process inside a multi-leg namespace topology and returns an object that owns
 * both. Make works in a fixed order: privilege and tool checks, working directory, topology, relay
 * config, relay process, the caller's hook, then polling until the relay accepts TCP. A return
 * partway destroys the half-built site, so the destructor cleans up after a failed start as well
 * as after normal use.
 */
#include "protocol/vrn/client/plan/relay_site.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/socket/socket.h"
#include "netns/netns.h"
#include "protocol/vrn/wire/testing.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::client::plan::testing {

std::unique_ptr<RelaySite> RelaySite::Make(const std::string& name, std::vector<tools::impair::LegSpec> legs,
                                           uint16_t relay_port, std::string& error,
                                           const std::function<std::string(tools::impair::LegTopology&)>& before_up) {
  using namespace std::chrono_literals;
  // Text left over from an earlier call would turn a skip into a failure for the caller.
  error.clear();
  if (geteuid() != 0) return nullptr;
  for (const char* tool : {"socat", "python3", "nft", "ethtool", "ip"}) {
    if (!tools::netns::Have(tool)) return nullptr;
  }
  std::unique_ptr<RelaySite> site(new RelaySite());
  site->dir_ = std::filesystem::temp_directory_path() / ("velkor-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(site->dir_);
  tools::impair::LegTopologyOptions o;
  o.prefix = "vk" + name.substr(0, 3) + "n";
  o.legs = std::move(legs);
  auto t = tools::impair::LegTopology::Create(o);
  if (!t.Ok()) {
    error = t.Err().Text();
    return nullptr;
  }
  site->topo_ = std::move(*t);
  // The temporary stream closes at the end of this statement, so the config is written out before
  // the relay that reads it starts.
  std::ofstream(site->dir_ / "relay.json") << tools::impair::RelayConfig(relay_port, wire::testing::kUser,
                                                                        wire::testing::kSession, 2);
  site->relay_ = std::make_unique<tools::impair::NetnsProcess>(
      site->topo_->RelayNs(0),
      std::vector<std::string>{VELKOR_RELAY_BINARY, "-c", (site->dir_ / "relay.json").string()}, site->relayLog());
  if (before_up) {
    error = before_up(*site->topo_);
    if (!error.empty()) return nullptr;
  }
  bool up = false;
  // Up to about 25 s: on a loaded host the sanitized relay binary takes ten
  // seconds and more to load before it listens.
  for (int i = 0; i < 400 && !up; i++) {
    site->topo_->RunInClient([&] {
      up = common::socket::DialTCP(common::socket::Address::Parse("10.77.0.2", relay_port).Value(),
                                   runtime::MonoTime(runtime::SystemClock().Now() + 1s))
               .Ok();
    });
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    error = "the relay does not listen";
    return nullptr;
  }
  return site;
}

RelaySite::~RelaySite() {
  // Released by hand, before the members' own destruction, because the directory with the relay's
  // config and log is removed in this body.
  relay_.reset();
  topo_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace velkor::protocol::vrn::client::plan::testing
