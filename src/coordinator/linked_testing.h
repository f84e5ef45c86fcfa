// A coordinator of a test connected over WebSocket (no HTTP retry) to
// tools/coordserver on loopback; closed, and its tasks waited for, at the
// end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/testing.h"

namespace velkor::coordinator::testing {

struct Linked {
  explicit Linked(CoordServer& server, crashlog::Store* store = nullptr) {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.device_hash = "dev-1";
    o.core_version = "1.4.0";
    o.client_version = "2.0.1";
    o.crash_store = store;
    o.stats_path = std::string();  // the statistics store in memory
    o.allow_local_endpoints = true;  // the test server listens on loopback
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    for (uint8_t stage : {1, 2}) (void)c->Start({stage});
    c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
    c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
    c->Parts().session->SetToken("t");
    err = c->Parts().session->Connect();
  }
  ~Linked() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(fakes::Eventually([&] { return c->RunningTasks() == 0; }));
  }
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<Coordinator> c;
  Error err;
};

}  // namespace velkor::coordinator::testing
