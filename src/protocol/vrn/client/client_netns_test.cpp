// The tunnel client against a live velkor-relay in the multi-leg topology:
// plain streams and datagrams, direct dials, DSCP marks and the relay check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/socket/socket.h"
#include "data/records.h"
#include "impair/legs.h"
#include "impair/relay_process.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"
#include "responder.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace wire::testing;
namespace socket = common::socket;
using tools::impair::LegTopology;

constexpr uint16_t kRelayPort = 7443;

// A deadline counted from the moment of the call, so take it right where the wait begins.
runtime::MonoTime In(runtime::Duration d) { return runtime::MonoTime(runtime::SystemClock().Now() + d); }
// True only when the shell ran and the command exited with 0.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
// Gathers the command's standard output and drops its exit status. If the pipe can't be opened the
// result is empty, which the callers that parse a number read as 0.
std::string Out(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Builds a topology with three client legs for each test, runs a relay process in relay namespace
// 0, and dials through mp_. A socket belongs to the network namespace it was opened in, so dials
// go inside RunInClient, while reads and writes on the socket may follow outside it.
class ClientNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host without root or one of the tools skips the test rather than failing it. TearDown
    // still runs after a skip, so it has to cope with members that were never set.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"socat", "python3", "nft", "ethtool", "ip", "tcpdump"}) {
      if (!Sh(std::string("command -v ") + tool + " >/dev/null")) GTEST_SKIP() << tool << " missing";
    }
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("velkor-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "www");
    // The fixed seed gives the same 300000 bytes on every run; the copy in file_ is what the
    // fetched body is compared with.
    std::mt19937 rng(11);
    file_.resize(300000);
    for (auto& c : file_) c = char(rng());
    std::ofstream(dir_ / "www" / "blob.bin", std::ios::binary) << file_;

    tools::impair::LegTopologyOptions o;
    o.prefix = "vkcli";
    o.legs = {{"eth0", 2}, {"wlan0", 3}, {"usb0", 4}};
    o.http_dir = (dir_ / "www").string();
    auto t = LegTopology::Create(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    topo_ = std::move(*t);
    std::ofstream(dir_ / "relay.json") << tools::impair::RelayConfig(kRelayPort, kUser, kSession, 4);
    relay_ = std::make_unique<tools::impair::NetnsProcess>(topo_->RelayNs(0),
                                       std::vector<std::string>{VELKOR_RELAY_BINARY, "-c", (dir_ / "relay.json").string()},
                                       dir_ / "relay.log");
    // A started process isn't a listening one yet. Dials of up to 1 s, 50 ms apart, repeat until
    // one connects or 90 s have passed; without this wait the first test dial could be refused.
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !up && std::chrono::steady_clock::now() < end;) {
      topo_->RunInClient([&] { up = socket::DialTCP(At(topo_->RelayAddr(0, false), kRelayPort), In(1s)).Ok(); });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "relay did not listen";
    fake_ = std::make_shared<FakeCoordinator>();
    mp_ = std::make_shared<Multipath>(runtime::Background(), log_, fake_);
  }
  void TearDown() override {
    // The processes go before the topology whose namespaces they run in, and the directory with
    // their logs and configuration goes last. The error code overload keeps a failed removal from
    // throwing.
    dump_.reset();
    relay_.reset();
    topo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static socket::Address At(const std::string& host, uint16_t port) { return socket::Address::Parse(host, port).Value(); }
  // Gives each host in hops a one-hop route of its own: three hosts are three parallel routes, not
  // a chain through three relays. The route's id ends in the network, as in "n1-ipv4-tcp"; it's
  // read from m because the parameter has been moved from by then.
  std::shared_ptr<InboundContext> Meta(std::string network, std::string dest, std::vector<std::string> hops) {
    auto m = std::make_shared<InboundContext>();
    m->Network = std::move(network);
    m->Destination = Addr(dest);
    m->ConnectionID = common::uuid::NewV6();
    m->Credentials = Creds(kUser, kSession);
    m->Node = Node("n1");
    m->Profile = Profile("p1");
    m->ServerVersion = Version(kRelayPort);
    std::vector<data::NodeRoute> routes;
    for (const auto& h : hops) routes.push_back(MakeNodeRoute({h}));
    m->RelayRoute = MakeRelayRoute("n1-ipv4-" + m->Network, routes);
    return m;
  }
  // The kernel's running count for an interface in the client namespace. It also holds packets
  // from before the test, so only the difference of two readings means anything.
  uint64_t TxPackets(const std::string& iface) {
    return std::strtoull(
        Out("ip netns exec " + topo_->ClientNs() + " cat /sys/class/net/" + iface + "/statistics/tx_packets").c_str(),
        nullptr, 10);
  }
  // tcpdump in a namespace on an interface into a capture; Dump() stops it
  // and gives the verbose text.
  void StartDump(const std::string& ns, const std::string& iface, const std::string& filter) {
    cap_ = (dir_ / "cap.pcap").string();
    // An earlier capture under this name must not be counted by the next Dump.
    std::filesystem::remove(cap_);
    // Packet-buffered output and immediate mode bring packets to the file as they come, which lets
    // Dump count them while tcpdump still runs.
    dump_ = std::make_unique<tools::impair::NetnsProcess>(ns, std::vector<std::string>{"tcpdump", "-i", iface, "-nn", "-U", "--immediate-mode", "-w", cap_, filter},
                                      dir_ / "tcpdump.log");
    // A loaded host can take seconds to start it; what it misses before
    // "listening" the checks would take for lost.
    bool listening = false;
    // Up to 1500 tries with 20 ms between them, so at least 30 s before giving up.
    for (int i = 0; i < 1500 && !(listening = Sh("grep -q listening " + (dir_ / "tcpdump.log").string())); i++)
      std::this_thread::sleep_for(20ms);
    if (!listening) ADD_FAILURE() << "tcpdump never started listening";
  }
  // packets: wait (at most 10 s) until the capture holds that many.
  std::string Dump(size_t packets = 0) {
    // With 0 the caller has no count to wait for, so a fixed pause has to do.
    if (packets == 0) {
      std::this_thread::sleep_for(200ms);  // the last packets reach the capture
    } else {
      for (int i = 0; i < 500; i++) {
        // Without -v tcpdump prints one line per packet, so the line count is the packet count;
        // the verbose text returned below takes two lines for an IPv4 packet. Running out of tries
        // is no failure here: the caller judges what did arrive.
        std::string n = Out("tcpdump -r " + cap_ + " -nn 2>/dev/null | wc -l");
        if (std::strtoul(n.c_str(), nullptr, 10) >= packets) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    // The capture is read for good only after the writer has stopped.
    dump_->Stop();
    return Out("tcpdump -r " + cap_ + " -nn -v 2>/dev/null");
  }

  std::filesystem::path dir_;
  std::string file_, cap_;
  std::unique_ptr<LegTopology> topo_;
  std::unique_ptr<tools::impair::NetnsProcess> relay_, dump_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<FakeCoordinator> fake_;
  std::shared_ptr<Multipath> mp_;
};

TEST_F(ClientNetns, StreamFetchesTheFileAndTheFirstTenBytesGoOutAsOneWrite) {
  std::string http = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kHTTPPort);
  std::string response;
  topo_->RunInClient([&] {
    auto c = mp_->DialEarlyConn(runtime::Background(), Meta("tcp", http, {topo_->RelayAddr(0, false)}));
    // A fatal assertion inside the lambda leaves only the lambda; the test body goes on after it.
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    (void)(*c)->SetDeadline(In(20s));
    // In HTTP/1.0 the server closes after the body, and that end of data is what stops the read
    // loop below.
    std::string request = "GET /blob.bin HTTP/1.0\r\nHost: game\r\n\r\n";
    ASSERT_FALSE((*c)->Write(io::AsBytes(request)).err);
    uint8_t b[16384];
    for (int i = 0; i < 10000; i++) {
      auto r = (*c)->Read(b);
      if (r.n > 0) response.append(reinterpret_cast<char*>(b), r.n);
      if (r.err) break;
    }
    (void)(*c)->Close();
  });
  auto at = response.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << response.substr(0, 200);
  // The body starts 4 bytes past the match, behind the blank line. Comparing inside EXPECT_TRUE
  // keeps a mismatch from printing the whole binary file.
  EXPECT_TRUE(response.substr(at + 4) == file_) << "body of " << response.size() - at - 4 << " bytes";

  // 10 bytes over a one-hop IPv4 route to an IPv4 destination: one segment
  // of 94 payload bytes, echoed back as 10.
  StartDump(topo_->ClientNs(), "eth0", "tcp port " + std::to_string(kRelayPort));
  std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  std::string back;
  topo_->RunInClient([&] {
    auto c = mp_->DialEarlyConn(runtime::Background(), Meta("tcp", echo, {topo_->RelayAddr(0, false)}));
    ASSERT_TRUE(c.Ok()) << c.Err().String();
    (void)(*c)->SetDeadline(In(10s));
    ASSERT_FALSE((*c)->Write(io::AsBytes("0123456789")).err);
    uint8_t b[16];
    // The span is cut to 10 of the 16 bytes, so the read finishes with the echo instead of waiting
    // for more until the deadline.
    auto r = io::ReadFull(**c, std::span<uint8_t>(b, 10));
    back.assign(reinterpret_cast<char*>(b), r.n);
    (void)(*c)->Close();
  });
  EXPECT_EQ(back, "0123456789");
  std::string lines = Dump();
  std::string out = topo_->ClientAddr(0, false) + ".";
  bool one = false;
  int data = 0;
  // Walks the text line by line; a last line without a newline runs to the end of the text.
  for (size_t p = 0; p < lines.size();) {
    size_t e = lines.find('\n', p);
    std::string line = lines.substr(p, e == std::string::npos ? std::string::npos : e - p);
    // Keeps segments from client to relay that carry data. Handshake, bare acknowledgement and
    // close show "length 0" and drop out. The IP header's line has a length too, but no " > "
    // address pair.
    if (line.find(" > " + topo_->RelayAddr(0, false) + "." + std::to_string(kRelayPort)) != std::string::npos &&
        line.find("length ") != std::string::npos && line.find("length 0") == std::string::npos) {
      data++;
      if (line.find("length 94") != std::string::npos) one = true;
    }
    p = e == std::string::npos ? lines.size() : e + 1;
  }
  EXPECT_TRUE(one) << lines;
  // Had the first ten bytes left apart from the request header, two data segments would be counted
  // here.
  EXPECT_EQ(data, 1) << lines;
}

TEST_F(ClientNetns, PlainDatagramsLeaveOnEveryLegAndSurviveALegGoingDown) {
  fake_->Script([](FakeTable& t) { t.udp_routes[""] = 3; });
  std::string echo = LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort);
  auto m = Meta("udp", echo, {topo_->RelayAddr(0, false), topo_->RelayAddr(1, false), topo_->RelayAddr(2, false)});
  std::shared_ptr<network::NetPacketConn> c;
  topo_->RunInClient([&] {
    auto d = mp_->DialPacketConn(runtime::Background(), m);
    ASSERT_TRUE(d.Ok()) << d.Err().String();
    c = *d;
  });
  // Catches a failed dial, since the assertions inside the lambda couldn't end the test.
  ASSERT_TRUE(c);
  // The counters below say something about three legs only if all three joined the connection.
  ASSERT_EQ(std::dynamic_pointer_cast<clientPacketConn>(c)->legCount(), 3u);
  // Sends n numbered messages one at a time and counts those whose own reply is the very next
  // read. The tag keeps the rounds apart ("a0" to "a19", then "b0" to "b19"), so a late copy from
  // the first round can't pass for an answer in the second. A failed write or a read past 2 s just
  // costs that message its count.
  auto round = [&](int n, std::string tag) {
    int got = 0;
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < n; i++) {
      std::string msg = tag + std::to_string(i);
      if (c->WriteTo(io::AsBytes(msg), Addr(echo)).err) continue;
      (void)c->SetReadDeadline(In(2s));
      // Every reply once: the next read gives this round's answer, never an
      // earlier one again.
      auto r = c->ReadFrom(buf);
      if (!r.err && std::string(buf.begin(), buf.begin() + r.n) == msg) got++;
    }
    return got;
  };
  uint64_t before[3];
  for (size_t k = 0; k < 3; k++) before[k] = TxPackets(topo_->LegName(k));
  EXPECT_EQ(round(20, "a"), 20);
  // At least 20 rather than exactly 20, as the interface also sends packets of its own, such as
  // address resolution.
  for (size_t k = 0; k < 3; k++) EXPECT_GE(TxPackets(topo_->LegName(k)) - before[k], 20u) << topo_->LegName(k);

  // The leg goes down under the open connection, with no new dial, so the other two must carry the
  // whole second round. SetLinkUp returns an error, hence the ASSERT_FALSE for success.
  ASSERT_FALSE(topo_->SetLinkUp(1, false));
  EXPECT_EQ(round(20, "b"), 20);
  ASSERT_FALSE(topo_->SetLinkUp(1, true));
  (void)c->Close();
}

TEST_F(ClientNetns, DirectDialsLeaveThroughTheProfilesInterface) {
  // The game server also over wlan0, so the binding decides.
  ASSERT_TRUE(Sh("ip -n " + topo_->ClientNs() + " route add 10.79.0.0/24 via " + topo_->RelayAddr(1, false) +
                 " dev wlan0"));
  for (std::string iface : {"wlan0", "eth0"}) {
    SCOPED_TRACE(iface);
    // Filled by hand instead of through Meta: with no relay route, node or credentials, the dial
    // goes straight to the destination.
    auto m = std::make_shared<InboundContext>();
    m->Network = "udp";
    m->Destination = Addr(LegTopology::ServerAddr(false) + ":" + std::to_string(LegTopology::kEchoPort));
    m->ConnectionID = common::uuid::NewV6();
    m->Profile = Profile("p1");
    m->ProfileState = std::make_shared<data::ProfileState>();
    // Set before the dial, which has to find the interface of this pass.
    fake_->Script([&](FakeTable& t) { t.profile_interface["p1"] = iface; });
    std::string other = iface == "wlan0" ? "eth0" : "wlan0";
    uint64_t mine = TxPackets(iface), theirs = TxPackets(other);
    topo_->RunInClient([&] {
      auto c = mp_->DialPacketConn(runtime::Background(), m);
      ASSERT_TRUE(c.Ok()) << c.Err().String();
      for (int i = 0; i < 30; i++) (void)(*c)->WriteTo(io::AsBytes("direct"), m->Destination);
      (void)(*c)->Close();
    });
    EXPECT_GE(TxPackets(iface) - mine, 30u);
    // Fewer than 30, not none: stray packets on the other interface are allowed, but the burst of
    // 30 can't have gone that way.
    EXPECT_LT(TxPackets(other) - theirs, 30u);
  }
}

TEST_F(ClientNetns, GameLegsCarryExpeditedForwardingOnlyWithGamingPriority) {
  // Captured on the relay's side, so the mark is checked as it arrives, not just as it was set.
  StartDump(topo_->RelayNs(0), "any", "udp port " + std::to_string(kRelayPort));
  // Sends one burst of three from a socket of its own. The new socket brings a new source port, by
  // which the bursts are told apart below, and the text's length tells which burst should be
  // marked.
  auto send = [&](uint32_t flags, bool priority, std::string text) {
    fake_->Script([&](FakeTable& t) { t.gaming_priority = priority; });
    InboundContext m;
    m.Profile = Profile("p1", flags);
    topo_->RunInClient([&] {
      auto raw = socket::DialUDP(At(topo_->RelayAddr(0, false), kRelayPort));
      ASSERT_TRUE(raw.Ok());
      auto leg = mp_->markGamingLeg(raw.Value(), &m);
      for (int i = 0; i < 3; i++) (void)leg->Write(io::AsBytes(text));
      (void)leg->Close();
    });
  };
  send(data::PROFILE_GAME_PACKET, true, "game-on");
  send(data::PROFILE_GAME_PACKET, false, "game-off");
  send(0, true, "plain-on");
  // Three bursts of three packets make 9. If some were lost, the wait runs out and the checks work
  // on the rest.
  std::string lines = Dump(9);
  // Each packet is two lines: the IP header's (with its tos), then the UDP
  // one (source port, payload length). "game-on" is 7 bytes, the others 8.
  // A datagram the impaired link lost is no fault; every burst must show
  // and each packet that came must carry its burst's mark.
  std::istringstream in(lines);
  std::string ip, udp;
  std::set<std::string> bursts;
  size_t marked = 0, plain = 0;
  while (std::getline(in, ip) && std::getline(in, udp)) {
    // The upper six bits of the tos byte are the DSCP: 0xb8 >> 2 is 46, Expedited Forwarding.
    const bool ef = ip.find("tos 0xb8") != std::string::npos;
    const bool game = udp.find("UDP, length 7") != std::string::npos;
    // Checks both directions: a marked packet must be from "game-on", and a "game-on" packet must
    // be marked.
    EXPECT_EQ(ef, game) << ip << "\n" << udp;
    (ef ? marked : plain)++;
    // The text before " > " is the source address and port; the time stands on the IP header's
    // line, so packets of one burst give the same key.
    bursts.insert(udp.substr(0, udp.find(" > ")));
  }
  EXPECT_EQ(bursts.size(), 3u) << lines;
  EXPECT_GE(marked, 1u) << lines;
  EXPECT_GE(plain, 2u) << lines;
}

TEST_F(ClientNetns, RelayCheckThroughTheRelayToItsEchoService) {
  // Opens the check's connections in the client namespace. The result starts as an error because
  // the lambda can only assign it. Only TCP gets a time limit: connecting a UDP socket exchanges
  // no packets and so has nothing to wait for.
  RelayCheckDial dial = [&](std::string_view network, const Socksaddr& a) -> Result<std::shared_ptr<network::Conn>> {
    auto addr = socket::FromSocksaddr(a).Value();
    Result<std::shared_ptr<network::Conn>> out = common::exceptions::New("no dial");
    topo_->RunInClient([&] {
      if (network == "tcp") {
        auto c = socket::DialTCP(addr, In(2s));
        if (c.Ok()) out = std::shared_ptr<network::Conn>(c.Value());
        else out = c.Err();
      } else {
        auto c = socket::DialUDP(addr);
        if (c.Ok()) out = std::shared_ptr<network::Conn>(c.Value());
        else out = c.Err();
      }
    });
    return out;
  };
  auto route = MakeNodeRoute({topo_->RelayAddr(0, false)});
  auto check = [&](bool tcp) {
    // The limit is what ends the silent check below, where no reply will come; cancel then
    // releases the timer early when an answer did come.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 1500ms);
    auto r = CheckRelay(ctx, dial, &route, kRelayPort, tcp, Creds(kUser, kSession));
    cancel();
    return r;
  };
  // Nothing answers on 9998 yet.
  auto silent = check(false);
  ASSERT_FALSE(silent.Ok());
  EXPECT_EQ(silent.Err().String(), "relay service did not answer");

  std::unique_ptr<tools::echoresponder::Responder> responder;
  // Starts in the relay's namespace, where the relay reaches it as a local service. It's moved out
  // of the lambda so that it keeps answering through both passes.
  topo_->RunInRelay(0, [&] {
    tools::echoresponder::Options o;
    o.listen = "0.0.0.0";
    o.port = kRelayEchoPort;
    auto r = tools::echoresponder::Responder::Start(o);
    ASSERT_TRUE(r.Ok()) << r.Err().String();
    responder = std::move(*r);
  });
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // The count runs on across the passes, so each takes its own starting value.
    uint64_t answers = responder->Answers();
    auto r = check(tcp);
    ASSERT_TRUE(r.Ok()) << r.Err().String();
    // A round trip was timed, from the one answer below; its size is the
    // host's as much as the path's.
    EXPECT_GT(r.Value().count(), 0);
    EXPECT_EQ(responder->Answers() - answers, 1u);
  }
  responder->Stop();
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
