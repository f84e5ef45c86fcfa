/*
 * Checks that the meter and the NAT table made through the constructor seam can be found by type
 * and stop on cancellation.
 */
#include "include/constructors.h"

#include <gtest/gtest.h>

#include <thread>

#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "service/registry.h"

namespace velkor::include {
namespace {

// The meter and the NAT table register under their own types and run their
// loops until the run context ends.
TEST(Constructors, PacketCaptureLoops) {
  engine::Constructors c = EngineConstructors();
  // Stops the test here if a member is unset, before it is called.
  ASSERT_TRUE(c.NewMeter);
  ASSERT_TRUE(c.NewNATTable);
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(service::ContextWithDefaultRegistry(runtime::WithClock(runtime::Background(), clock)));
  std::vector<std::string> logged;
  auto meter = c.NewMeter(ctx, {.ProcessID = 1, .Routed = {}, .UsagePath = ""});
  auto table = c.NewNATTable(ctx, {.Log = [&](std::string line) { logged.push_back(line); },
                                   .NowUnixNanos = [] { return int64_t(1); }});
  meter->RegisterIn(ctx);
  table->RegisterIn(ctx);
  ASSERT_NE(service::FromContext<apptraffic::Meter>(ctx), nullptr);
  ASSERT_NE(service::FromContext<appnat::Table>(ctx), nullptr);
  std::thread meter_loop([&, m = meter] { m->Run(ctx); });
  std::thread table_loop([&, t = table] { t->Run(ctx); });
  // The fake clock is moved by hand, so no real seconds pass.
  clock.Advance(std::chrono::seconds(5));
  // Both loops run until the context ends; without this the joins would hang.
  cancel();
  meter_loop.join();
  table_loop.join();
}

}  // namespace
}  // namespace velkor::include
