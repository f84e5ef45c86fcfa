// The engine capturing with the TUN adapter as the desktop does on Linux
// (accounting added, no packet filter, the "tun" inbound added after the
// start with TUN capture on the network manager), and what its capture
// feeds where the packet filter's would: programs copied under their own
// names fetch from a server reached over two uplinks (the first the
// default), and the traffic meter's views, its download limits, the
// per-application routes, the router's choice of a proxy, title detection
// and the coordinator's traffic report all see them. Needs root, curl,
// python3 and microsocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "adapter/coordinator/traffic_reporter_testing.h"
#include "adapter/coordinator_testing.h"
#include "adapter/views.h"
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "cmd/config.h"
#include "coordinator/profiles/profiles.h"
#include "data/records.h"
#include "engine/engine.h"
#include "include/base_context.h"
#include "include/components.h"
#include "netns/netns.h"
#include "protocol/tun/inbound.h"
#include "route/network/manager.h"
#include "service/registry.h"

namespace velkor::protocol::tun {
namespace {

using tools::netns::Await;
using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ReportingTraffic final : public adapter::testing::NoopTrafficReporter {
 public:
  void ReportNetworkTraffic(adapter::NetworkTraffic traffic) override {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(traffic));
  }
  std::vector<adapter::NetworkTraffic> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<adapter::NetworkTraffic> reports_;
};

class TunEngineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* t : {"curl", "python3", "microsocks"}) {
      if (!Have(t)) GTEST_SKIP() << "needs " << t;
    }
    const std::string base = "vkte" + std::to_string(getpid());
    c_ = base + "c";
    s_ = base + "s";
    dir_ = "/tmp/" + base;
    made_ = true;
    ASSERT_TRUE(tools::netns::TwoUplinks(c_, s_));
    // The server is reached by the default routes only (the first uplink's
    // first), which the adapter's routes take over.
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    ASSERT_TRUE(Sh(C + "route add default via 10.1.0.2 metric 10") &&
                Sh(C + "route add default via 10.2.0.2 metric 20") && Sh(S + "addr add 198.51.100.1/32 dev lo"));
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/SuperNova " + dir_ + "/moved " + dir_ + "/tunnelled"));
    // The programs: curl under three names (the owner search reads the
    // copy's path).
    const std::string curl = Trim(Out("readlink -f \"$(command -v curl)\""));
    nova_ = dir_ + "/SuperNova/supernova";
    mover_ = dir_ + "/moved/mover";
    tunnelled_ = dir_ + "/tunnelled/tunprog";
    for (const auto& p : {nova_, mover_, tunnelled_}) ASSERT_TRUE(Sh("cp " + curl + " " + p));
    // "/who" answers with the client's address; "/blob" sends 3 MB after
    // 2.5 s, so that the meter has found the flow's owner (once a second)
    // before the body comes.
    std::ofstream(dir_ + "/server.py")
        << "import http.server, os, time\n"
           "blob = os.urandom(3000000)\n"
           "open('" << dir_ << "/blob', 'wb').write(blob)\n"
           "class H(http.server.BaseHTTPRequestHandler):\n"
           "    def do_GET(self):\n"
           "        body = self.client_address[0].encode() if self.path == '/who' else blob\n"
           "        if self.path != '/who': time.sleep(2.5)\n"
           "        self.send_response(200)\n"
           "        self.send_header('Content-Length', str(len(body)))\n"
           "        self.end_headers()\n"
           "        self.wfile.write(body)\n"
           "    def log_message(self, *a): pass\n"
           "http.server.ThreadingHTTPServer(('198.51.100.1', 8080), H).serve_forever()\n";
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " python3 " + dir_ + "/server.py > " + dir_ + "/server.log 2>&1 & echo $! > " +
                   dir_ + "/server.pid"));
    ASSERT_TRUE(Await([&] { return Sh("ip netns exec " + s_ + " bash -c 'exec 3<>/dev/tcp/198.51.100.1/8080'"); }));
    // The proxy the router sends one program to, beside the first uplink.
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " microsocks -i 10.1.0.2 -p 1080 -b 198.51.100.1 > /dev/null 2>&1 & echo $! > " +
                   dir_ + "/socks.pid"));
    ASSERT_TRUE(Await([&] { return Sh("ip netns exec " + s_ + " bash -c 'exec 3<>/dev/tcp/10.1.0.2/1080'"); }));
    ASSERT_TRUE(visit_.Enter(c_));
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    engine_.reset();
    if (cancel_) cancel_();
    visit_.Return();
    if (!dir_.empty()) Sh("kill $(cat " + dir_ + "/server.pid " + dir_ + "/socks.pid 2>/dev/null) 2>/dev/null");
    if (made_) {
      for (const auto& n : {c_, s_}) Sh("ip netns pids " + n + " 2>/dev/null | xargs -r kill -9; ip netns del " + n);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Each fetch from a port of its own below the ephemeral range: the meter
  // keys flows by local port, and neither an earlier fetch nor one of the
  // engine's own sockets may have held it.
  std::string Command(const std::string& program, const std::string& path) {
    return "ip netns exec " + c_ + " " + program + " -sS --max-time 90 --local-port " + std::to_string(port_++) +
           " http://198.51.100.1:8080" + path;
  }
  std::string Fetch(const std::string& program, const std::string& path) { return Out(Command(program, path) + " 2>&1"); }
  std::string FetchBlobSum(const std::string& program) {
    return Trim(Out(Command(program, "/blob") + " | sha256sum")).substr(0, 64);
  }
  // The program's row that downloaded most.
  std::optional<adapter::TrafficConnection> Row(apptraffic::Meter& meter, const std::string& process) {
    std::optional<adapter::TrafficConnection> best;
    for (const auto& row : meter.Connections()) {
      if (row.Process == process && (!best || row.Download > best->Download)) best = row;
    }
    return best;
  }

  std::string c_, s_, dir_, nova_, mover_, tunnelled_;
  int port_ = 23001;
  bool made_ = false;
  tools::netns::Visit visit_;
  std::shared_ptr<engine::Components> components_;
  std::shared_ptr<engine::Velkor> engine_;
  runtime::CancelFunc cancel_;
};

TEST_F(TunEngineNetns, CapturedProgramsFeedTheMeterTheRoutesAndTheReport) {
  auto [ctx, cancel] = runtime::WithCancel(
      include::BaseContext(service::ContextWithRegistry(runtime::Background(), service::NewDefaultRegistry())));
  cancel_ = cancel;
  auto traffic = std::make_shared<ReportingTraffic>();
  service::MustRegister<adapter::Coordinator>(ctx, adapter::testing::CoordinatorOf(traffic));
  auto options = cmd::ReadConfig(ctx, R"({
  "log": {"level": "info", "output": ")" + dir_ + R"(/engine.log"},
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "socks", "tag": "proxy", "server": "10.1.0.2", "server_port": 1080, "version": "5"}
  ],
  "route": {"rules": [{"process_path": [")" + tunnelled_ + R"("], "outbound": "proxy"}],
            "final": "direct", "find_process": true}
})");
  ASSERT_TRUE(options.Ok()) << options.Err().Text();
  components_ = include::EngineComponents();
  auto made = engine::Velkor::New(std::move(options).Value(), *components_, {.accounting = include::AppAccounting()});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  engine_ = made.Value();
  ASSERT_FALSE(engine_->Start());
  auto network = std::dynamic_pointer_cast<route::network::Manager>(engine_->Network());
  ASSERT_NE(network, nullptr);
  network->SetTunCapture(true);
  auto tun = std::make_shared<option::TunInboundOptions>();
  tun->InterfaceName = "velkor";
  tun->Address = std::vector<json::badoption::Prefix>{{*common::netip::ParsePrefix("172.18.0.1/30")}};
  tun->AutoRoute = true;
  tun->Stack = "userspace";
  Error err = engine_->Inbound()->Create(ctx, engine_->Router(), engine_->Logger()->NewLogger("tun"), "tun", "tun",
                                         option::OptionsValue::Of(tun));
  ASSERT_FALSE(err) << err.Text();
  auto inbound = std::dynamic_pointer_cast<Inbound>(engine_->Inbound()->Get("tun"));
  ASSERT_NE(inbound, nullptr);
  ASSERT_NE(inbound->Feed(), nullptr);
  auto meter = service::FromContext<apptraffic::Meter>(ctx);
  auto table = service::FromContext<appnat::Table>(ctx);
  ASSERT_TRUE(meter && table);
  EXPECT_EQ(service::FromContext<adapter::PacketFilter>(ctx), nullptr);
  std::string route = Out("ip -n " + c_ + " route get 198.51.100.1");
  ASSERT_NE(route.find("dev velkor"), std::string::npos) << route;

  // A program's download: its bytes in the connection list and the app
  // list, on the default uplink's link; its name says which title it is.
  std::string sum = FetchBlobSum(nova_);
  EXPECT_EQ(sum, Trim(Out("sha256sum < " + dir_ + "/blob")).substr(0, 64));
  ASSERT_TRUE(Await([&] {
    auto row = Row(*meter, nova_);
    return row && row->Download >= 3000000;
  })) << "the program's download never reached the meter";
  auto row = *Row(*meter, nova_);
  EXPECT_EQ(row.Network, "tcp");
  EXPECT_EQ(row.RemoteIP, "198.51.100.1");
  EXPECT_EQ(row.RemotePort, 8080);
  EXPECT_GT(row.Upload, 0);
  EXPECT_FALSE(row.Routed);
  adapter::AppTrafficSnapshot snapshot = meter->Snapshot(true);
  auto app = std::find_if(snapshot.Apps.begin(), snapshot.Apps.end(),
                          [&](const adapter::AppTraffic& a) { return a.Path == nova_; });
  ASSERT_NE(app, snapshot.Apps.end());
  EXPECT_EQ(app->Name, "supernova");
  EXPECT_GE(app->Download, 3000000);
  auto link = std::find_if(snapshot.Internets.begin(), snapshot.Internets.end(),
                           [](const adapter::InternetTraffic& i) { return i.Name == "va1"; });
  ASSERT_NE(link, snapshot.Internets.end()) << "no link for the default uplink";
  EXPECT_TRUE(std::any_of(link->History.begin(), link->History.end(), [](int64_t v) { return v > 0; }));

  adapter::RefMap<data::Title> titles;
  auto title = std::make_shared<data::Title>();
  title->set_id("nova");
  (*title->mutable_name())["en"] = "Nova";
  titles["nova"] = title;
  auto detected = coordinator::profiles::DetectTitles(apptraffic::SeenPrograms(meter.get()), titles, {});
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].TitleID, "nova");
  EXPECT_EQ(detected[0].Program, "supernova");

  // A download limit on the program: packets beyond it are refused (and
  // sent again by the stack), the file still arrives whole.
  adapter::AppLimitRule cap;
  cap.ID = "cap";
  cap.Kind = "exe";
  cap.Path = nova_;
  cap.Download = 1000000;
  cap.Enabled = true;
  meter->SetRules({cap});
  const uint64_t refused = inbound->Feed()->Refused();
  EXPECT_EQ(FetchBlobSum(nova_), sum);
  EXPECT_GT(inbound->Feed()->Refused(), refused) << "the limit never refused a packet";
  meter->SetRules({});

  // A route for one program: its connections leave by the second uplink,
  // the others' by the default one.
  adapter::AppRouteRule moved;
  moved.ID = "r";
  moved.Kind = "exe";
  moved.Path = mover_;
  moved.Interface = "VA2";
  moved.Enabled = true;
  table->SetRules({moved});
  EXPECT_EQ(Trim(Fetch(mover_, "/who")), "10.2.0.1");
  EXPECT_EQ(Trim(Fetch(nova_, "/who")), "10.1.0.1");
  table->SetRules({});
  EXPECT_EQ(Trim(Fetch(mover_, "/who")), "10.1.0.1");

  // A program the router sends to the proxy: its flow is a tunnel delivery,
  // outside the limits (a cap on it refuses nothing).
  EXPECT_EQ(Trim(Fetch(tunnelled_, "/who")), "198.51.100.1");
  cap.Path = tunnelled_;
  meter->SetRules({cap});
  const uint64_t before = inbound->Feed()->Refused();
  EXPECT_EQ(FetchBlobSum(tunnelled_), sum);
  ASSERT_TRUE(Await([&] {
    auto r = Row(*meter, tunnelled_);
    return r && r->Download >= 3000000;
  }));
  EXPECT_TRUE(Row(*meter, tunnelled_)->Routed);
  EXPECT_EQ(inbound->Feed()->Refused(), before);
  meter->SetRules({});

  // The coordinator's traffic report: the uplinks, not the adapter.
  ASSERT_TRUE(Await([&] {
    for (const auto& report : traffic->Reports()) {
      for (const auto& i : report.Interfaces) {
        if (i.Name == "va1" && i.Download >= 3000000) return true;
      }
    }
    return false;
  })) << "no report of the default uplink's download";
  for (const auto& report : traffic->Reports()) {
    for (const auto& i : report.Interfaces) EXPECT_NE(i.Name, "velkor");
  }

  // Capture off: the adapter goes, and the report with it.
  ASSERT_FALSE(engine_->Inbound()->Remove("tun"));
  EXPECT_FALSE(Sh("ip -n " + c_ + " link show velkor"));
  inbound.reset();
  ASSERT_FALSE(engine_->Close());
  engine_.reset();
}

}  // namespace
}  // namespace velkor::protocol::tun
