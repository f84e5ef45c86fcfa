// The engine end to end on real traffic: the driver on two TAP/veth pairs
// (IPv4 and IPv6), the engine with packet capture on, the "ndis" inbound, a
// profile rule naming curl and iperf3 by path (as the coordinator would set
// it), a route rule sending their flows to a SOCKS outbound towards danted
// and DNS hijacked to the DNS router with dnsmasq behind it. The programs'
// owners are found by the searcher over /proc and sock_diag. On the
// gateway's wire curl's and iperf3's flows show only as the engine's
// connections to danted; wget reaches the web server on its own; dig's
// query is answered by the engine; ping passes by the static ICMP rule.
// Needs root, tcpdump, ethtool, iperf3, curl, wget, dig, dnsmasq, danted,
// python3.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <set>
#include <tuple>

#include "adapter/adapter.h"
#include "cmd/config.h"
#include "cmd/run.h"
#include "engine/engine.h"
#include "include/components.h"
#include "filterapi/driver/pairs_testing.h"
#include "protocol/ndis/inbound.h"
#include "service/registry.h"

namespace velkor::protocol::ndis {
namespace {

using filterapi::driver::testing::ReadPcap;
using filterapi::driver::testing::Trim;

// One frame the host sent: transport, ports and destination (text).
struct Sent {
  int transport;
  uint16_t source, destination;
  std::string to;
};

std::string Ip4(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// The TCP and UDP frames the host (10.77.0.1 or fd77::1) sent, as captured
// behind its pair.
std::vector<Sent> HostSent(const std::string& pcap) {
  static const uint8_t host6[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<Sent> out;
  for (const auto& f : ReadPcap(pcap)) {
    const uint8_t* b = f.bytes.data();
    const size_t n = f.bytes.size();
    if (n < 14) continue;
    size_t l4 = 0;
    int transport = 0;
    std::string to;
    if (b[12] == 0x08 && b[13] == 0x00 && n >= 34) {
      if (!(b[26] == 10 && b[27] == 77 && b[28] == 0 && b[29] == 1)) continue;
      l4 = 14 + (b[14] & 0x0F) * 4;
      transport = b[23];
      to = Ip4(b + 30);
    } else if (b[12] == 0x86 && b[13] == 0xDD && n >= 54) {
      if (std::memcmp(b + 22, host6, 16) != 0) continue;
      l4 = 54;
      transport = b[20];
      to = "v6";
    } else {
      continue;
    }
    if ((transport != 6 && transport != 17) || n < l4 + 4) continue;
    out.push_back({transport, uint16_t(b[l4] << 8 | b[l4 + 1]), uint16_t(b[l4 + 2] << 8 | b[l4 + 3]), to});
  }
  return out;
}

class EngineNetns : public filterapi::driver::testing::TwoPairs {
 protected:
  void SetUp() override {
    Up("vkne", 1500, /*ipv6=*/true);
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* t : {"curl", "wget", "dig", "dnsmasq", "danted", "python3"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    // The services sit behind the gateway, reached only through the first
    // pair; nothing listens at 192.0.2.53, so only the engine answers there.
    ASSERT_TRUE(Sh(S + "addr add 198.51.100.1/32 dev lo") && Sh(S + "-6 addr add 2001:db8:100::1/128 dev lo") &&
                Sh(C + "route add 198.51.100.0/24 via 10.77.0.2 dev vkt0") &&
                Sh(C + "route add 192.0.2.0/24 via 10.77.0.2 dev vkt0") &&
                Sh(C + "-6 route add 2001:db8:100::/64 via fd77::2 dev vkt0"));
    std::ofstream(dir_ + "/index.html") << "captured-page\n";
    // Both servers log who came: the named programs must come from danted.
    Background(s_, "sh -c 'exec /usr/bin/python3 -u -m http.server 8080 --bind :: --directory " + dir_ + " 2>" +
                       dir_ + "/http.log'");
    Background(s_, "iperf3 -s -p 5201 --logfile " + dir_ + "/iperf3.log");
    Background(s_, "dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 "
                   "--address=/vk.test/192.0.2.7 --log-queries --log-facility=" +
                       dir_ + "/dnsmasq.log --pid-file= --user=root");
    std::ofstream(dir_ + "/danted.conf") << "logoutput: " << dir_ << "/danted.log\n"
                                         << "internal: 10.77.0.2 port = 1080\ninternal: fd77::2 port = 1080\n"
                                         << "external: lo\nexternal.rotation: route\n"
                                         << "clientmethod: none\nsocksmethod: none\n"
                                         << "user.privileged: root\nuser.unprivileged: nobody\n"
                                         << "client pass { from: 0/0 to: 0/0 }\n"
                                         << "socks pass {\n from: 0/0 to: 0/0\n"
                                         << " command: connect udpassociate udpreply\n log: connect\n}\n";
    Background(s_, "danted -f " + dir_ + "/danted.conf");
    ASSERT_TRUE(Listening(s_, 8080) && Listening(s_, 5201) && Listening(s_, 53) && Listening(s_, 1080));
    for (const char* p : {"curl", "iperf3"}) paths_.push_back(Trim(Out(std::string("readlink -f \"$(command -v ") + p + ")\"")));
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    engine_.reset();
    if (cancel_) cancel_();
    // danted's children are not ours to track one by one; all of the
    // gateway's processes are this test's.
    if (!s_.empty()) Sh("ip netns pids " + s_ + " 2>/dev/null | xargs -r kill -KILL");
    TwoPairs::TearDown();
  }

  // The engine's configuration: the inbound, danted as a SOCKS outbound for
  // the named programs, everything else direct, DNS to dnsmasq. IPv6 flows
  // reach danted over IPv6: the SOCKS client names an unspecified address of
  // the destination's family in a UDP association, which danted refuses
  // (address type not supported) on a control connection of the other one.
  std::string Config() const {
    auto list = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += (s.empty() ? "\"" : ", \"") + e + "\"";
      return "[" + s + "]";
    };
    return R"({
  "log": {"level": "info", "output": ")" + dir_ + R"(/engine.log"},
  "dns": {"servers": [{"type": "udp", "tag": "dnsmasq", "server": "10.77.0.2"}], "final": "dnsmasq"},
  "inbounds": [{"type": "ndis", "tag": "ndis"}],
  "outbounds": [
    {"type": "socks", "tag": "danted", "server": "10.77.0.2", "server_port": 1080, "version": "5"},
    {"type": "socks", "tag": "danted6", "server": "fd77::2", "server_port": 1080, "version": "5"},
    {"type": "direct", "tag": "direct-out"}
  ],
  "route": {
    "rules": [
      {"port": 53, "action": "hijack-dns"},
      {"process_path": )" + list(paths_) + R"(, "ip_version": 6, "outbound": "danted6"},
      {"process_path": )" + list(paths_) + R"(, "outbound": "danted"}
    ],
    "final": "direct-out"
  }
})";
  }

  std::string Lines(const std::string& file) { return Out("cat " + file + " 2>&1"); }

  std::vector<std::string> paths_;
  std::shared_ptr<engine::Velkor> engine_;
  runtime::CancelFunc cancel_;
};

TEST_F(EngineNetns, NamedProgramsThroughTheSocksServerOthersUntouched) {
  tools::netns::Visit in;
  ASSERT_TRUE(in.Enter(c_));  // the engine's threads, its driver client and the owner tables are the host's

  auto [ctx, cancel] = runtime::WithCancel(
      cmd::BaseContext(service::ContextWithRegistry(runtime::Background(), service::NewDefaultRegistry())));
  cancel_ = cancel;
  auto options = cmd::ReadConfig(ctx, Config());
  ASSERT_TRUE(options.Ok()) << options.Err().Text();
  option::EngineOptions o = std::move(options).Value();
  o.Switches = std::make_shared<option::VelkorOptions>();
  o.Switches->EnableNdis = true;  // as the desktop shell switches capture on
  auto made = engine::Velkor::New(std::move(o), *include::EngineComponents(), include::EveryAddition());
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  engine_ = made.Value();
  ASSERT_FALSE(engine_->Start()) << Lines(dir_ + "/engine.log");

  auto pf = service::FromContext<adapter::PacketFilter>(ctx);
  ASSERT_NE(pf, nullptr);
  pf->SetProfileRule("p1", {}, paths_, {}, {}, false);
  auto inbounds = service::FromContext<adapter::InboundManager>(ctx);
  ASSERT_NE(inbounds, nullptr);
  auto ndis = std::dynamic_pointer_cast<Inbound>(inbounds->Get("ndis"));
  ASSERT_NE(ndis, nullptr);
  ASSERT_EQ(ndis->GetStack()->EndpointCount(), 2u);

  const std::string wire = dir_ + "/wire.pcap";
  Capture(s_, "vks0", wire, "tcp or udp");

  const std::string url4 = "http://198.51.100.1:8080/index.html", url6 = "http://[2001:db8:100::1]:8080/index.html";
  const std::string curl = Exec(c_) + "curl -sS --max-time 10 ";
  EXPECT_EQ(Trim(Out(curl + "--local-port 45001 '" + url4 + "?curl4' 2>&1")), "captured-page");
  EXPECT_EQ(Trim(Out(curl + "--local-port 45002 '" + url6 + "?curl6' 2>&1")), "captured-page");
  const std::string wget = Exec(c_) + "wget -q -T 10 -O - ";
  EXPECT_EQ(Trim(Out(wget + "'" + url4 + "?wget4' 2>&1")), "captured-page");
  EXPECT_EQ(Trim(Out(wget + "'" + url6 + "?wget6' 2>&1")), "captured-page");
  for (const auto& [args, port] : std::vector<std::pair<std::string, int>>{{"-c 198.51.100.1", 45201},
                                                                           {"-c 2001:db8:100::1", 45202},
                                                                           {"-u -b 2M -c 198.51.100.1", 45203},
                                                                           {"-u -b 2M -c 2001:db8:100::1", 45204}}) {
    std::string run = Out(Exec(c_) + "timeout 20 iperf3 " + args + " -p 5201 --cport " + std::to_string(port) +
                          " -t 1 2>&1");
    EXPECT_NE(run.find("iperf Done"), std::string::npos) << args << "\n" << run;
  }
  std::string answer = Out(Exec(c_) + "dig +short +time=3 +tries=1 -b 10.77.0.1#45053 @192.0.2.53 www.vk.test");
  EXPECT_EQ(Trim(answer), "192.0.2.7");
  // Ping never reaches the packet functions: no echo frame (98 bytes) is
  // counted while it runs, at most an address resolution.
  auto uploaded = [&] {
    int64_t n = 0;
    for (const auto& t : ndis->GetStack()->snapshotTraffic()) n += t.Upload;
    return n;
  };
  const int64_t before = uploaded();
  EXPECT_TRUE(Sh(Exec(c_) + "ping -c 2 -i 0.2 -W 2 198.51.100.1"));
  EXPECT_LT(uploaded() - before, 98);
  Sh("sleep 0.3");
  for (auto& p : bg_) {
    if (Out("cat /proc/" + p + "/comm").find("tcpdump") != std::string::npos) Stop(p);
  }

  // On the wire: none of the named programs' own ports nor dig's; the host's
  // TCP goes only to danted, or to the web server from wget's ports; its
  // UDP only to danted's relay or, from the engine, to dnsmasq.
  std::set<uint16_t> own{45001, 45002, 45201, 45202, 45203, 45204, 45053};
  std::set<uint16_t> wgetPorts;
  int toDanted = 0, relayed = 0;
  for (const auto& s : HostSent(wire)) {
    EXPECT_FALSE(own.contains(s.source)) << s.source << " reached the wire";
    if (s.transport == 6) {
      EXPECT_TRUE(s.destination == 1080 || s.destination == 8080) << "tcp to " << s.to << ":" << s.destination;
      if (s.destination == 1080) toDanted++;
      if (s.destination == 8080) wgetPorts.insert(s.source);
    } else {
      EXPECT_NE(s.destination, 5201) << "udp from " << s.source << " to " << s.to;
      if (s.destination != 53) relayed++;
    }
  }
  EXPECT_GT(toDanted, 0);
  EXPECT_GT(relayed, 0);       // iperf3's datagrams through the association
  // At most wget's two connections, nothing else to the server. The
  // capture once showed only one of them on a loaded host, while the
  // server's log below had both from the host: that log is the account of
  // who came, the capture the check that nothing else did.
  EXPECT_GE(wgetPorts.size(), 1u);
  EXPECT_LE(wgetPorts.size(), 2u) << ::testing::PrintToString(wgetPorts);

  // The servers' own accounts: curl came through danted, wget from the host.
  std::string http = Lines(dir_ + "/http.log");
  for (const char* q : {"curl4", "curl6", "wget4", "wget6"}) {
    std::string line;
    std::istringstream lines(http);
    for (std::string l; std::getline(lines, l);)
      if (l.find(q) != std::string::npos) line = l;
    ASSERT_FALSE(line.empty()) << q << " never reached the server:\n" << http;
    const bool fromHost = line.find("10.77.0.1 ") != std::string::npos || line.find("fd77::1 ") != std::string::npos;
    EXPECT_EQ(fromHost, q[0] == 'w') << line;
  }
  std::string iperf = Lines(dir_ + "/iperf3.log");
  EXPECT_NE(iperf.find("Accepted connection from"), std::string::npos) << iperf;
  EXPECT_EQ(iperf.find("from 10.77.0.1"), std::string::npos) << iperf;
  EXPECT_EQ(iperf.find("from fd77::1"), std::string::npos) << iperf;
  // dig's query was asked by the engine (its own port), not by dig.
  std::string dns = Lines(dir_ + "/dnsmasq.log");
  EXPECT_NE(dns.find("query[A] www.vk.test from 10.77.0.1"), std::string::npos) << dns;

  std::string log = Lines(dir_ + "/engine.log");
  for (const char* to : {"198.51.100.1:8080", "[2001:db8:100::1]:8080", "198.51.100.1:5201", "[2001:db8:100::1]:5201"}) {
    EXPECT_NE(log.find("inbound connection to " + std::string(to)), std::string::npos) << to;
    EXPECT_NE(log.find("outbound connection to " + std::string(to)), std::string::npos) << to;
  }
  EXPECT_NE(log.find("outbound packet connection to 198.51.100.1:5201"), std::string::npos);
  EXPECT_NE(log.find("outbound packet connection to [2001:db8:100::1]:5201"), std::string::npos);
  // wget's connections never entered the engine.
  size_t inbound8080 = 0;
  for (size_t at = 0; (at = log.find("inbound connection to 198.51.100.1:8080", at)) != std::string::npos; at++)
    inbound8080++;
  EXPECT_EQ(inbound8080, 1u) << log;

  if (HasFailure()) std::cerr << "engine log:\n" << log << "\ndanted log:\n" << Lines(dir_ + "/danted.log") << "\n";
  ASSERT_FALSE(engine_->Close());
  engine_.reset();
}

}  // namespace
}  // namespace velkor::protocol::ndis
