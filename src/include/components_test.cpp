#include "include/components.h"

#include <gtest/gtest.h>

#include <thread>

#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "route/router.h"
#include "service/registry.h"

namespace velkor::include {
namespace {

// The meter and the NAT table register under their own types and run their
// loops until the run context ends.
TEST(Components, AccountingLoops) {
  auto c = AppAccounting();
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::WithCancel(service::ContextWithDefaultRegistry(runtime::WithClock(runtime::Background(), clock)));
  std::vector<std::string> logged;
  auto meter = c->NewMeter(ctx, {.ProcessID = 1, .Routed = {}, .UsagePath = ""});
  auto table = c->NewNATTable(ctx, {.Log = [&](std::string line) { logged.push_back(line); },
                                   .NowUnixNanos = [] { return int64_t(1); }});
  meter->RegisterIn(ctx);
  table->RegisterIn(ctx);
  ASSERT_NE(service::FromContext<apptraffic::Meter>(ctx), nullptr);
  ASSERT_NE(service::FromContext<appnat::Table>(ctx), nullptr);
  std::thread meter_loop([&, m = meter] { m->Run(ctx); });
  std::thread table_loop([&, t = table] { t->Run(ctx); });
  clock.Advance(std::chrono::seconds(5));
  cancel();
  meter_loop.join();
  table_loop.join();
}

// The router of this build gets the host's country tables and owner search:
// without them process rules and the capture stack would find no program.
TEST(Components, RouterHasTheHostServices) {
  auto c = EngineComponents();
  runtime::Context ctx = service::ContextWithDefaultRegistry(runtime::Background());
  option::RouteOptions route;
  route.FindProcess = true;
  auto router = c->NewRouter(ctx, nullptr, route, option::DNSOptions{});
  ASSERT_NE(router, nullptr);
  auto host = service::FromContext<route::HostServices>(ctx);
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->NewSearcher && host->OpenGeoIP);
  ASSERT_FALSE(router->Start(adapter::StartStateStart));
  EXPECT_NE(router->GetProcessSearcher(), nullptr);
}

}  // namespace
}  // namespace velkor::include
