// iperf3, one TCP stream of a captured program: through the driver in mode 3,
// the capture stack of the "ndis" inbound, the router and the direct
// outbound, whose own connection crosses the driver again. Side by side with
// the same iperf3 uncaptured through the same driver in mode 3, the queued
// filter passing every packet. Rounds alternate so both see the same
// machine; the best round of each counts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapter/adapter.h"
#include "cmd/config.h"
#include "cmd/run.h"
#include "common/tap_floor.h"
#include "engine/engine.h"
#include "include/components.h"
#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
#include "protocol/ndis/inbound.h"
#include "runtime/context.h"
#include "service/registry.h"

namespace {

namespace fa = velkor::filterapi;
using velkor::tools::netns::Out;

// The iperf3 figure with the queued filter passing every packet.
double Uncaptured(const velkor::bench::TapTopology& t, int seconds) {
  auto api = fa::FilterApi::NewFilterApi();
  if (!api.Ok()) return 0;
  auto list = (*api)->GetTcpipBoundAdaptersInfo();
  if (!list.Ok()) return 0;
  auto pass = [](fa::Handle, fa::IntermediateBuffer&) -> std::pair<uint32_t, std::optional<fa::Handle>> {
    return {fa::driver::kVerdictPass, std::nullopt};
  };
  auto f = fa::driver::QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(
      velkor::runtime::Background(), *api, *list, pass, pass);
  if (!f.Ok() || (*f)->StartFilter({})) return 0;
  double mbps = t.Mbps(seconds);
  (void)(*f)->Close();
  return mbps;
}

struct CapturedRun {
  double mbps = 0;
  std::string error;
};

// The iperf3 figure with the engine capturing iperf3 by a profile rule; runs
// on a thread inside the client namespace, so the engine's threads are there.
CapturedRun Captured(const velkor::bench::TapTopology& t, int seconds, const std::string& iperf, const std::string& log) {
  CapturedRun run;
  velkor::tools::netns::InNetns(t.Client(), [&] {
    auto [ctx, cancel] = velkor::runtime::WithCancel(velkor::cmd::BaseContext(
        velkor::service::ContextWithRegistry(velkor::runtime::Background(), velkor::service::NewDefaultRegistry())));
    const std::string config = R"({
  "log": {"level": "info", "output": ")" + log + R"("},
  "inbounds": [{"type": "ndis", "tag": "ndis"}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"find_process": true, "final": "direct-out"}
})";
    auto options = velkor::cmd::ReadConfig(ctx, config);
    if (!options.Ok()) {
      run.error = options.Err().Text();
      return;
    }
    velkor::option::EngineOptions o = std::move(options).Value();
    o.Switches = std::make_shared<velkor::option::VelkorOptions>();
    o.Switches->EnableNdis = true;
    auto engine = velkor::engine::Velkor::New(std::move(o), *velkor::include::EngineComponents(),
                                              velkor::include::EveryAddition());
    if (!engine.Ok()) {
      run.error = engine.Err().Text();
      return;
    }
    if (auto err = engine.Value()->Start()) {
      run.error = err.Text();
      (void)engine.Value()->Close();
      return;
    }
    auto pf = velkor::service::FromContext<velkor::adapter::PacketFilter>(ctx);
    auto inbounds = velkor::service::FromContext<velkor::adapter::InboundManager>(ctx);
    auto ndis = inbounds ? std::dynamic_pointer_cast<velkor::protocol::ndis::Inbound>(inbounds->Get("ndis")) : nullptr;
    if (pf && ndis) {
      pf->SetProfileRule("bench", {}, {iperf}, {}, {}, false);
      run.mbps = t.Mbps(seconds);
    } else {
      run.error = "no packet filter service or inbound";
    }
    (void)engine.Value()->Close();
    cancel();
  });
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 4, seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "capture-road: needs root\n");
    return 1;
  }
  std::string iperf = Out("readlink -f \"$(command -v iperf3)\"");
  while (!iperf.empty() && (iperf.back() == '\n' || iperf.back() == ' ')) iperf.pop_back();
  double best_plain = 0;
  CapturedRun best;
  int captured = 0;
  bool ok = false;
  {
    velkor::bench::TapTopology t("vkcrb", "10.80.0", 5204);
    ok = t.Ok();
    const std::string log = "/tmp/velkor-capture-road-" + std::to_string(getpid()) + ".log";
    for (int r = 0; ok && r < rounds; r++) {
      {
        auto loader = t.StartDriver();
        if (loader) best_plain = std::max(best_plain, Uncaptured(t, seconds));
      }
      auto loader = t.StartDriver();
      if (!loader) continue;
      CapturedRun run = Captured(t, seconds, iperf, log);
      if (!run.error.empty()) std::fprintf(stderr, "capture-road: engine: %s\n", run.error.c_str());
      if (run.mbps > best.mbps) best = run;
    }
    // The inbound logs each connection it hands to the router (info level,
    // once per connection): iperf3's control and data connections.
    captured = std::atoi(Out("grep -c 'inbound connection to " + t.Server() + ":" + std::to_string(t.Port()) + "' " +
                             log + " 2>/dev/null").c_str());
    std::remove(log.c_str());
  }
  if (!ok || best_plain <= 0) {
    std::fprintf(stderr, "capture-road: set-up or uncaptured run failed\n");
    return 1;
  }
  // A captured figure without captured bytes would measure the wrong road.
  if (captured <= 0) {
    std::fprintf(stderr, "capture-road: nothing was captured\n");
    return 1;
  }
  std::printf("uncaptured_mbps: %.0f\n", best_plain);
  std::printf("captured_mbps: %.0f\n", best.mbps);
  std::printf("captured_connections: %d\n", captured);
  std::printf("ratio: %.3f\n", best.mbps / best_plain);
  return 0;
}
