// The dedicated-IP tunnel against wireguard-go as the WireGuard server, in
// namespaces of its own: "client" (our endpoint's encrypted UDP leaves from
// here), "server" (wireguard-go, forwarding and masquerading to the
// internet) and "internet" (the relay's echo responder and a geolocation
// service). Our endpoint is the engine's, built from the tunnel's options;
// its probes and the exit's location dial through its userspace stack.
// Needs root, wireguard-go, wg and nft; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter/handshake.h"
#include "common/http/server.h"
#include "common/socket/socket.h"
#include "coordinator/dedicated/dedicated.h"
#include "coordinator/dedicated/endpoint.h"
#include "coordinator/dedicated/testing.h"
#include "protocol/wireguard/endpoint.h"
#include "responder.h"
#include "runtime/clock.h"
#include "netns/netns.h"

extern char** environ;

namespace velkor::coordinator::dedicated {
namespace {

namespace fs = std::filesystem;
namespace netip = common::netip;
using namespace std::chrono_literals;

using tools::netns::Sh;
// Runs cmd through the shell with stderr merged into the result. The exit status is dropped, and a
// command that cannot be started gives an empty string, so this serves for failure messages and
// listings, not for checks.
std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// Runs fn on a thread of its own inside the namespace: sockets it makes
// (and threads it starts) stay there.
template <class F>
void InNetns(const std::string& ns, F&& fn) {
  // setns moves only the calling thread, so a throwaway thread is used and the caller stays where
  // it was. A socket keeps the namespace it was made in and can be used from any thread
  // afterwards.
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // When the namespace cannot be entered, fn does not run and nothing is reported. Callers
    // notice by what they set beforehand: DialContext keeps its "no namespace" error, and SetUp
    // finds responder_ null.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    fn();
  });
  t.join();
}

// The endpoint's UDP toward the WireGuard server, from the client namespace.
class NetnsUDPDialer final : public common::network::Dialer {
 public:
  explicit NetnsUDPDialer(std::string ns) : ns_(std::move(ns)) {}
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context&, std::string_view network,
                                                              const common::metadata::Socksaddr& dst) override {
    if (network != "udp") return common::exceptions::New("udp only");
    Result<std::shared_ptr<common::network::Conn>> out = common::exceptions::New("no namespace");
    // Only the creation of the socket has to happen inside; the connection is then used by the
    // endpoint's own threads.
    InNetns(ns_, [&] {
      auto c = common::socket::DialUDP(common::socket::Address::Parse(dst.Addr.String(), dst.Port).Value());
      if (c.Ok()) {
        out = std::shared_ptr<common::network::Conn>(c.Value());
      } else {
        out = c.Err();
      }
    });
    return out;
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr&) override {
    return common::exceptions::New("a WireGuard config with one peer only");
  }

 private:
  std::string ns_;
};

// What the dedicated-IP object has emitted, in order. The sinks append from its threads under mu,
// and tests poll it.
struct Events {
  std::mutex mu;
  std::vector<adapter::WireGuardStatus> statuses;
  std::vector<std::string> configs;
  // Calls pred under mu every 50 ms, 600 rounds being about 30 s, and once more at the end, so 0
  // rounds is a single check without waiting. The caller must not hold mu and pred must not lock
  // it, since the mutex is not recursive.
  template <class P>
  bool WaitFor(P pred, int rounds = 600) {
    for (int i = 0; i < rounds; i++) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu);
    return pred();
  }
  // Searches the whole history, not just the latest status, so a state that came and went still
  // counts.
  bool Seen(const std::string& state, int rounds = 600) {
    return WaitFor(
        [&] {
          for (auto& s : statuses)
            if (s.State == state) return true;
          return false;
        },
        rounds);
  }
};

class DedicatedNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!Sh("command -v wireguard-go") || !Sh("command -v wg") || !Sh("command -v nft"))
      GTEST_SKIP() << "needs wireguard-go, wg and nft";
    // The process ID keeps the namespaces and the directory of two simultaneous runs apart.
    std::string id = std::to_string(getpid());
    client_ = "velkor-dc-" + id;
    server_ = "velkor-ds-" + id;
    internet_ = "velkor-di-" + id;
    dir_ = "/tmp/velkor-dip-" + id;
    ASSERT_TRUE(Sh("mkdir -p " + dir_));
    for (auto* ns : {&client_, &server_, &internet_}) {
      ASSERT_TRUE(Sh("ip netns add " + *ns));
      // Recorded as soon as it exists: TearDown runs even when a later assertion ends SetUp, and
      // it removes just the namespaces listed here.
      made_.push_back(*ns);
      ASSERT_TRUE(Sh("ip -n " + *ns + " link set lo up"));
    }
    // Both ends are created directly inside their namespaces, so these short device names cannot
    // clash on the host.
    ASSERT_TRUE(Sh("ip link add vc netns " + client_ + " type veth peer name vs netns " + server_));
    ASSERT_TRUE(Sh("ip link add vi netns " + server_ + " type veth peer name vn netns " + internet_));
    ASSERT_TRUE(Sh("ip -n " + client_ + " addr add 192.168.77.2/24 dev vc"));
    ASSERT_TRUE(Sh("ip -n " + server_ + " addr add 192.168.77.1/24 dev vs"));
    ASSERT_TRUE(Sh("ip -n " + server_ + " addr add 203.0.113.1/24 dev vi"));
    ASSERT_TRUE(Sh("ip -n " + internet_ + " addr add 203.0.113.2/24 dev vn"));
    for (auto [ns, dev] : {std::pair{client_, "vc"}, {server_, "vs"}, {server_, "vi"}, {internet_, "vn"}})
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " up"));
    // Without forwarding, the server would not pass packets between the WireGuard device and vi.
    ASSERT_TRUE(Sh("ip netns exec " + server_ + " sysctl -q -w net.ipv4.ip_forward=1"));
    ASSERT_TRUE(Sh("ip netns exec " + server_ +
                   " nft 'add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
                   "add rule ip nat post oif vi masquerade'"));
    // The internet: the relay's echo responder and a geolocation service
    // that answers with the address it sees.
    InNetns(internet_, [&] {
      tools::echoresponder::Options o;
      o.listen = "203.0.113.2";
      o.tcp = false;
      auto r = tools::echoresponder::Responder::Start(o);
      if (r.Ok()) responder_ = std::move(r).Value();
      auto geo = common::http::Server::Listen("203.0.113.2:80", [this](common::http::ServerRequest& req) {
        geo_requests_++;
        std::string ip = req.remote_addr.substr(0, req.remote_addr.rfind(':'));
        common::http::ServerResponse resp;
        resp.headers = {{"Content-Type", "application/json"}};
        // Another path gets a "fail" status, which ParseIPAPIAnswer turns into an error, so the
        // requested path is tested as well.
        resp.body = req.target == std::string(kGeoPath)
                        ? R"({"status":"success","query":")" + ip + R"(","countryCode":"de","city":"Berlin"})"
                        : R"({"status":"fail"})";
        return resp;
      });
      if (geo.Ok()) geo_ = geo.Value();
    });
    // Checked here because an assertion inside the lambda would leave only the lambda.
    ASSERT_NE(responder_, nullptr);
    ASSERT_NE(geo_, nullptr);
    // Serve blocks until Shutdown. Its thread may stay outside the namespace, because the
    // listening socket was made inside.
    geo_thread_ = std::thread([this] { (void)geo_->Serve(); });
    store_path_ = dir_ + "/wireguard.json";
  }

  void TearDown() override {
    // First, because its tasks call sinks that use this fixture's endpoints, events and mutexes.
    dedicated_.reset();
    // The list keeps each started endpoint until here, also those that remove_endpoint has already
    // closed, so a second Close is possible and its result is ignored.
    for (auto& e : endpoints_) (void)e->Close();
    endpoints_.clear();
    // Makes Serve return; without it the join would wait forever.
    if (geo_) (void)geo_->Shutdown(1s);
    if (geo_thread_.joinable()) geo_thread_.join();
    responder_.reset();
    // The check matters, as kill with -1 would signal every process that root may signal.
    if (wg_pid_ > 0) {
      kill(wg_pid_, SIGTERM);
      waitpid(wg_pid_, nullptr, 0);
    }
    for (auto& ns : made_) {
      // Processes left inside would keep the namespace alive after its name is deleted. An error
      // message from ip does not parse as a number and just ends the loop.
      std::stringstream pids(Out("ip netns pids " + ns));
      for (pid_t p; pids >> p;) kill(p, SIGKILL);
      Sh("ip netns del " + ns);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  void StartWireguardGo() {
    // With -f wireguard-go stays in the foreground, and ip netns exec replaces itself with the
    // command, so wg_pid_ is the process that TearDown has to stop.
    const char* argv[] = {"ip", "netns", "exec", server_.c_str(), "wireguard-go", "-f", wgs_.c_str(), nullptr};
    std::string log = dir_ + "/wgs.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the open, so that stderr goes to the same log as stdout.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawnp(&wg_pid_, "ip", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      // The device alone is not enough: wg show must also succeed, since the configuration below
      // goes through the same control socket.
      up = Sh("ip -n " + server_ + " link show " + wgs_) && Sh("ip netns exec " + server_ + " wg show " + wgs_);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << Out("cat " + log);
    // wg set reads the private key from a file, not from its arguments.
    std::ofstream(dir_ + "/s.key") << testing::kPeerPrivateKey << "\n";
    std::string cmd = "ip netns exec " + server_ + " wg set " + wgs_ + " private-key " + dir_ +
                      "/s.key listen-port 51820 peer " + testing::kPublicKey + " allowed-ips 10.66.66.2/32";
    ASSERT_TRUE(Sh(cmd)) << Out(cmd);
    ASSERT_TRUE(Sh("ip -n " + server_ + " addr add 10.66.66.1/24 dev " + wgs_));
    ASSERT_TRUE(Sh("ip -n " + server_ + " link set " + wgs_ + " up"));
  }

  // The dedicated-IP object over the engine's WireGuard endpoint, built
  // from the tunnel's options; the carrier dials from the client namespace.
  void MakeDedicated(runtime::Clock* clock) {
    DedicatedSinks s;
    s.clock = clock;
    s.base = runtime::Background();
    s.path = store_path_;
    s.profile_known = [](std::string_view) { return true; };
    s.emit = [this](std::string_view event, std::any value) {
      // Events arrive on the tunnel's threads. The casts fix the payload type of each event, and
      // any_cast throws if another type is sent.
      std::lock_guard lock(events_.mu);
      if (event == "wireguard-status") events_.statuses.push_back(std::any_cast<adapter::WireGuardStatus>(value));
      if (event == "wireguard-configs") events_.configs.push_back(std::any_cast<std::string>(value));
    };
    // With neither DoH lookups nor a system lookup only literal addresses resolve; a host name
    // gives an error.
    s.resolve = [](const runtime::Context& ctx, std::string_view host) {
      return ResolveWireGuardHost(ctx, host, {}, nullptr);
    };
    s.server = [](std::string_view) { return StoreHost::Server{"192.168.77.1", {}}; };
    s.upstream = [this](std::string_view) { return std::make_shared<NetnsUDPDialer>(client_); };
    // The options are kept even if the start fails, so a test can inspect them. An endpoint is
    // registered only once started, and mu_ is held throughout, so has_endpoint cannot see a
    // half-made one.
    s.create_endpoint = [this](const std::string& tag, option::WireGuardEndpointOptions o) -> Error {
      std::lock_guard lock(mu_);
      options_ = o;
      auto e = protocol::wireguard::Endpoint::New(runtime::Background(), nullptr, nullptr, tag, o);
      if (!e.Ok()) return e.Err();
      if (Error err = e.Value()->Start(adapter::StartStateStart)) return err;
      endpoints_.push_back(e.Value());
      tags_[tag] = e.Value();
      return {};
    };
    s.has_endpoint = [this](const std::string& tag) {
      std::lock_guard lock(mu_);
      return tags_.count(tag) > 0;
    };
    s.remove_endpoint = [this](const std::string& tag) {
      std::lock_guard lock(mu_);
      if (auto it = tags_.find(tag); it != tags_.end()) {
        (void)it->second->Close();
        tags_.erase(it);
      }
    };
    s.probe_endpoint = [this](const std::string& tag) -> std::shared_ptr<ProbeEndpoint> {
      std::lock_guard lock(mu_);
      auto it = tags_.find(tag);
      if (it == tags_.end()) return nullptr;
      // The shared pointer is copied into the probe endpoint, so a probe under way keeps its
      // endpoint alive even when remove_endpoint drops the tag.
      auto e = it->second;
      // The lookup answers with the fixture's own server for any name, so "geo.test" needs no DNS.
      return std::make_shared<TunnelEndpoint>(
          e, [e] { return e->LastHandshake(); }, "geo.test",
          [](const runtime::Context&, std::string_view) { return std::vector<netip::Addr>{netip::Addr::V4(203, 0, 113, 2)}; });
    };
    s.echo_target = [](const std::string&) -> Result<HealthHost::EchoTarget> {
      return HealthHost::EchoTarget{"203.0.113.2:9998", "relay-1"};
    };
    dedicated_ = std::make_unique<DedicatedIP>(std::move(s));
    auto added = dedicated_->Store().Add("p1", "home", testing::Config("192.168.77.1:51820"));
    ASSERT_TRUE(added.Ok()) << added.Err().Text();
    config_id_ = dedicated_->Store().Selected("p1")->ID;
  }

  std::string client_, server_, internet_, dir_, store_path_, config_id_;
  // wireguard-go's control socket is named by the device outside every
  // namespace: a name of this process's own.
  const std::string wgs_ = "wgs" + std::to_string(::getpid() % 100000);
  std::vector<std::string> made_;
  pid_t wg_pid_ = -1;
  std::unique_ptr<tools::echoresponder::Responder> responder_;
  std::shared_ptr<common::http::Server> geo_;
  std::thread geo_thread_;
  std::atomic<int> geo_requests_{0};
  Events events_;
  // Guards options_, endpoints_ and tags_, which the sinks use from the tunnel's threads.
  std::mutex mu_;
  option::WireGuardEndpointOptions options_;
  std::vector<std::shared_ptr<protocol::wireguard::Endpoint>> endpoints_;
  std::map<std::string, std::shared_ptr<protocol::wireguard::Endpoint>> tags_;
  runtime::FakeClock clock_;  // outlives the dedicated-IP object, whose tasks wait on it
  std::unique_ptr<DedicatedIP> dedicated_;
};

TEST_F(DedicatedNetns, WorkingThenLocatedOnceThenNoInternet) {
  StartWireguardGo();
  MakeDedicated(nullptr);
  EXPECT_EQ(dedicated_->Tunnels().ProfileTunnel("p1", "route"), "wg-" + config_id_);
  dedicated_->Tunnels().Ready();
  ASSERT_TRUE(events_.Seen("working")) << Out("ip netns exec " + server_ + " wg show");
  {
    std::lock_guard lock(events_.mu);
    // Checks the first working status only; later ones may differ.
    for (auto& s : events_.statuses) {
      if (s.State != "working") continue;
      EXPECT_GE(s.Ping, 1);
      EXPECT_GT(s.Handshake, 0);
      EXPECT_EQ(s.Relay, "relay-1");
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(options_.MTU, 1280u);
    EXPECT_EQ(options_.Peers.at(0).PersistentKeepaliveInterval, 25);
  }
  // The exit is located once: the service saw the WireGuard server's
  // address, so the tunnel's connections leave from there.
  ASSERT_TRUE(events_.WaitFor([&] { return !events_.configs.empty(); }));
  {
    // FindLocked leaves the locking to its caller, and saved is read under the same lock.
    std::lock_guard lock(dedicated_->Store().Mutex());
    auto saved = dedicated_->Store().FindLocked(config_id_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->IP, "203.0.113.1");
    EXPECT_EQ(saved->Country, "DE");
    EXPECT_EQ(saved->City, "Berlin");
    EXPECT_TRUE(saved->Located);
  }

  // The server drops the echo: the next probes find "no_internet" (an echo
  // lost while the first handshake completed may have shown it before).
  size_t before = 0;
  {
    std::lock_guard lock(events_.mu);
    // Marks where the new statuses begin, so that an earlier "no_internet" is not taken for the
    // effect of the drop.
    before = events_.statuses.size();
  }
  // Echoes cross the server's forward chain, while handshakes end at the server itself and still
  // get through. The handshake thus stays fresh, and the state becomes "no_internet" rather than
  // "failed".
  ASSERT_TRUE(Sh("ip netns exec " + server_ +
                 " nft 'add table ip f; add chain ip f drops { type filter hook forward priority 0; }; "
                 "add rule ip f drops udp dport 9998 drop'"));
  std::optional<adapter::WireGuardStatus> dropped;
  ASSERT_TRUE(events_.WaitFor([&] {
    // Copies the status out under the lock, so the checks after the wait need none.
    for (size_t i = before; i < events_.statuses.size(); i++)
      if (events_.statuses[i].State == "no_internet") dropped = events_.statuses[i];
    return dropped.has_value();
  }));
  EXPECT_EQ(dropped->Error, "nothing comes back through the WireGuard server");
  EXPECT_EQ(dropped->Ping, 0);
  {
    std::lock_guard lock(events_.mu);
    EXPECT_EQ(events_.configs, std::vector<std::string>{config_id_});  // located once only
  }
  EXPECT_EQ(geo_requests_.load(), 1);

  // Pinging the saved configurations' servers, from the client namespace.
  int64_t ms = 0;
  InNetns(client_, [&] { ms = PingWireGuardAddr(netip::Addr::V4(192, 168, 77, 1), nullptr, "", -1); });
  EXPECT_GE(ms, 1);
  InNetns(client_, [&] { ms = PingWireGuardAddr(netip::Addr::V4(192, 168, 77, 9), nullptr, "", -1); });
  EXPECT_EQ(ms, 0);
}

TEST_F(DedicatedNetns, NeverAnsweringServerIsConnectingThenFailed) {
  runtime::FakeClock& clock = clock_;
  MakeDedicated(&clock);  // wireguard-go never starts
  dedicated_->Tunnels().ProfileTunnel("p1", "route");
  dedicated_->Tunnels().Ready();
  ASSERT_TRUE(events_.Seen("connecting"));  // the first probe's, at once
  // Each probe waits its 3 s echo out, then the loop sleeps 5 s on our clock:
  // advance it until a probe finds the 20 s of grace over.
  int advanced = 0;
  // Seen with 0 rounds only looks, without waiting. Twelve steps of 5 s allow 60 s on the fake
  // clock, well past the grace.
  for (int i = 0; i < 12 && !events_.Seen("failed", 0); i++) {
    size_t before = 0;
    {
      std::lock_guard lock(events_.mu);
      // Counted before the clock moves, so the next status cannot slip in unnoticed. The wait of
      // 100 rounds, about 5 s of real time, leaves room for the 3 s echo.
      before = events_.statuses.size();
    }
    clock.Advance(5s);
    advanced += 5;
    events_.WaitFor([&] { return events_.statuses.size() > before; }, 100);
  }
  // The steps reach 5, 10, 15 and 20 s, so a failure before the fourth would mean that the grace
  // was cut short.
  EXPECT_GE(advanced, 20);
  {
    std::lock_guard lock(events_.mu);
    for (auto& s : events_.statuses) {
      if (s.State == "failed") break;
      EXPECT_EQ(s.State, "connecting");
      EXPECT_TRUE(s.Error.empty());
    }
  }
  ASSERT_TRUE(events_.Seen("failed"));
  // Taken only now, because Seen locks the same mutex.
  std::lock_guard lock(events_.mu);
  for (auto& s : events_.statuses) {
    if (s.State != "failed") continue;
    EXPECT_EQ(s.Error, "the WireGuard server does not answer: check the config, or that the server is up");
    EXPECT_EQ(s.Handshake, 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator::dedicated
