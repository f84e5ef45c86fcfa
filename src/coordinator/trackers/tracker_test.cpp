/*
 * Checks the trackers by moving real bytes through sockets wrapped in a TCPConn or UDPConn and
 * comparing the counters, the record and the hook calls with exact values. The Fixture supplies
 * the registry, the hooks and a clock the tests step by hand, so speeds and reset instants come
 * out exact, and its Calls list shows which hooks ran and in what order. The wrapped socket faces
 * the client, so a write to a tracker counts as download and a read as upload. The two copy tests
 * run the copy loops on threads of their own and read the totals after joining them.
 */
#include "coordinator/trackers/tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/bufio/copy.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/extended.h"
#include "common/bufio/peer_harness.h"
#include "adapter/adapter_testing.h"
#include "coordinator/trackers/testing.h"
#include "vkgeo/reader.h"

namespace velkor::coordinator::trackers {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using testing::NewStreamTracker;
using testing::Record;

// Adds n bytes to the tracker's download total. A failed ASSERT here returns from the helper
// alone, so the calling test runs on with the failure recorded.
void Send(TCPConn& t, size_t n) {
  std::string bytes(n, 'x');
  ASSERT_EQ(t.Write(common::io::AsBytes(bytes)).n, n);
}

// Adds n bytes to the tracker's upload total: the peer writes them and the tracker reads them
// back. A stream may deliver them in pieces, hence the loop; its limit of 100 reads keeps a
// tracker that returns nothing from spinning forever.
void Receive(TCPConn& t, common::socket::StreamConn& peer, size_t n) {
  std::string bytes(n, 'y');
  ASSERT_EQ(peer.Write(common::io::AsBytes(bytes)).n, n);
  std::string got(n, '\0');
  size_t have = 0;
  for (int i = 0; i < 100 && have < n; i++) {
    have += t.Read(common::io::Bytes(reinterpret_cast<uint8_t*>(got.data()) + have, n - have)).n;
  }
  ASSERT_EQ(have, n);
}

// Speeds are sampled at most every 100 ms and read 0 after 1 s without
// traffic; the totals stay. The reset timer rests while the connection is
// quiet and re-arms itself while traffic flows.
TEST(Tracker, SpeedSamplesAndReset) {
  Fixture f;
  auto s = NewStreamTracker(f, Record());
  auto& t = *s.tracker;
  // The first sample is measured from construction, so the clock has to move before the first
  // chunk for a speed to appear.
  f.clock.Advance(200ms);
  Send(t, 1000);
  Receive(t, *s.peer, 400);
  // The record is a copy, but it shares its counters with the tracker, so the speeds and totals
  // read from m further down are live and need no fresh Metadata call.
  auto m = t.Metadata();
  EXPECT_EQ(m.DownloadSpeed(), 5000);  // 1000 bytes over 0.2 s
  EXPECT_EQ(m.UploadSpeed(), 0) << "the upload's chunk came in the same instant: no sample";
  f.clock.Advance(50ms);
  Send(t, 1000);
  EXPECT_EQ(m.DownloadSpeed(), 5000) << "50 ms after the last sample: none taken";
  // Now 150 ms past the last sample, so the next chunk takes one. The 1,000 bytes that came too
  // early for a sample are still in the totals and count here: (1000 + 500) / 0.15 s = 10000.
  f.clock.Advance(100ms);
  Send(t, 500);
  // 1,500 bytes and 400 bytes over the 150 ms since the last sample.
  EXPECT_EQ(m.DownloadSpeed(), 10000);
  // 400 / 0.15 s is 2666.67; the integer speed drops the fraction.
  EXPECT_EQ(m.UploadSpeed(), 2666);
  // A chunk 900 ms later keeps the speeds past the first reset instant.
  f.clock.Advance(900ms);
  // This chunk comes 1,250 ms after the start and takes a sample of its own, 100 bytes over 0.9 s.
  // The reset is due 1 s after it, at 2,250 ms: the speed must still stand at 1,750 ms and be gone
  // at 2,250 ms.
  Send(t, 100);
  const runtime::MonoTime received = f.clock.Now();
  f.clock.Advance(500ms);
  EXPECT_GT(m.DownloadSpeed(), 0);
  f.clock.Advance(500ms);
  EXPECT_EQ(m.DownloadSpeed(), 0);
  EXPECT_EQ(m.UploadSpeed(), 0);
  // The reset clears speeds only: 1000 + 1000 + 500 + 100 bytes down and 400 up remain.
  EXPECT_EQ(m.Download(), 2600);
  EXPECT_EQ(m.Upload(), 400);
  EXPECT_EQ(m.LastDownload(), received) << "when it last received, for the relay health's \"receiving now\"";
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "a quiet tracker holds no timer";
  // A chunk after a quiet stretch has to arm the timer again, and Close has to take the armed
  // timer back.
  Send(t, 10);
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  EXPECT_FALSE(t.Close());
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(Tracker, LiveProbeFigures) {
  Fixture f;
  auto s = NewStreamTracker(f, Record());
  struct Step {
    float latency;
    int32_t min, max;
    float avg;
  };
  // The steps share one tracker, so their order matters. The average is simply the latest answer,
  // while minimum and maximum are whole milliseconds, rounded to nearest: 12.4 gives 12 and 30.6
  // gives 31. The last step has latency 0, meaning no answer, and must leave the three latency
  // figures as they were.
  for (const Step& st : {Step{12.4f, 12, 12, 12.4f}, Step{30.6f, 31, 31, 30.6f}, Step{20.0f, 20, 31, 20.0f},
                         Step{0, 20, 31, 20.0f}}) {
    SCOPED_TRACE(st.latency);
    s.tracker->ApplyLiveProbeLatency({st.latency, 2.0f, 1.0f});
    auto m = s.tracker->Metadata();
    EXPECT_EQ(m.MinLatency, st.min);
    EXPECT_EQ(m.MaxLatency, st.max);
    EXPECT_FLOAT_EQ(m.AvgLatency, st.avg);
  }
}

TEST(Tracker, RelayRouteFigures) {
  Fixture f;
  auto m = Record();
  m.RelayRoute = testing::Route("r1-ipv4-udp", {40});
  auto s = NewStreamTracker(f, m);
  EXPECT_EQ(s.tracker->Metadata().AvgLatency, 0) << "the router's route sets no figures";
  // Neither a route without latencies nor a null one may replace the route already held.
  s.tracker->UpdateRelayRoute(testing::Route("r2-ipv4-udp"));
  s.tracker->UpdateRelayRoute(nullptr);
  EXPECT_EQ(s.tracker->Metadata().Metadata.RelayRoute->tag(), "r1-ipv4-udp");
  // A route with latencies is taken over, and the figures follow its first path, 25, not the 90 of
  // the second.
  s.tracker->UpdateRelayRoute(testing::Route("r3-ipv4-udp", {25, 90}));
  auto got = s.tracker->Metadata();
  EXPECT_EQ(got.Metadata.RelayRoute->tag(), "r3-ipv4-udp");
  EXPECT_FLOAT_EQ(got.AvgLatency, 25);
  EXPECT_EQ(got.MinLatency, 24);
  EXPECT_EQ(got.MaxLatency, 26);
  EXPECT_FLOAT_EQ(got.PacketLoss, 1.5f);
  EXPECT_FLOAT_EQ(got.Jitter, 0.25f);
  EXPECT_EQ(got.PacketSent, 0) << "packet counts are not taken";
}

// Each counted chunk tells the route observer the totals and the latency of
// the route's first path; without an observer or a route nothing is sent.
TEST(Tracker, DataActivityNotice) {
  for (bool observer : {true, false}) {
    SCOPED_TRACE(observer);
    Fixture f(observer);
    auto m = Record();
    m.RelayRoute = testing::Route("r1-ipv4-tcp", {33.5f});
    auto s = NewStreamTracker(f, m);
    auto plain = NewStreamTracker(f, Record());
    // Drops the calls recorded while the trackers were built, so that only the chunks' notices are
    // compared.
    f.ClearCalls();
    Send(*s.tracker, 10);
    Receive(*s.tracker, *s.peer, 4);
    Send(*plain.tracker, 10);
    if (observer) {
      // Each text reads upload/download and then the latency in tenths of a millisecond, 33.5 as
      // 335. The totals are cumulative, so the second notice still shows the 10 bytes down. The
      // tracker without a route adds nothing.
      EXPECT_EQ(f.Calls(), (std::vector<std::string>{"activity r1-ipv4-tcp 0/10 335", "activity r1-ipv4-tcp 4/10 335"}));
    } else {
      EXPECT_TRUE(f.Calls().empty());
    }
  }
}

TEST(Tracker, MessageFields) {
  Fixture f;
  f.profiles["p1"] = testing::Profile("p1", 0, "t1");
  f.titles["t1"] = testing::Title("t1");
  auto m = Record();
  m.Domain = "play.example";
  m.ProcessInfo = testing::Process("C:\\Games\\x.exe");
  auto geo = std::make_shared<vkgeo::Geo>();
  geo->Country = "de";
  m.GeoIPCode = geo;
  // Any byte that is not zero gives the record a connection ID, which becomes the group ID; the
  // second record below leaves it all-zero and gets an empty text.
  m.ConnectionID.bytes[3] = 9;
  auto ruled = NewStreamTracker(f, m, std::make_shared<testing::FakeRule>("p1", "process_name=x.exe => find-node"));
  auto stats = ruled.tracker->ConnectionStats();
  EXPECT_EQ(stats->rule(), "process_name=x.exe => find-node");
  EXPECT_EQ(stats->profile_id(), "p1") << "the rule's tag names a stored profile";
  EXPECT_EQ(stats->title_id(), "t1");
  EXPECT_EQ(stats->country_code(), "DE");
  EXPECT_EQ(stats->process(), "C:\\Games\\x.exe");
  EXPECT_EQ(stats->group_id(), m.ConnectionID.String());
  EXPECT_EQ(stats->source_ip(), "127.0.0.1");
  EXPECT_EQ(stats->destination_port(), "443");
  EXPECT_EQ(stats->id(), ruled.tracker->ID().String());
  // The clock has not moved since construction, so its wall time in milliseconds is also the start
  // time.
  EXPECT_EQ(stats->start(), std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Wall().time_since_epoch()).count());

  auto bare = Record("udp");
  // A destination known by name only has no address, which the JSON shows as "invalid IP" rather
  // than as an empty text.
  bare.Destination = common::metadata::Socksaddr{{}, 53, "dns.example"};
  auto direct = NewStreamTracker(f, bare, std::make_shared<testing::FakeRule>("nobody", "ip_cidr=10.0.0.0/8 => direct"));
  auto d = direct.tracker->Metadata();
  EXPECT_EQ(d.ProfileID(), "") << "a tag without a stored profile keeps the router's";
  auto json = d.MarshalJSON();
  for (const char* key : {R"("group_id":"")", R"("country_code":"")", R"("title_id":"")", R"("profile_id":"")",
                          R"("node_id":"")", R"("destination_ip":"invalid IP")", R"("network":"udp")"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(json.find("\"upload\""), std::string::npos) << "zero numbers are left out";
  EXPECT_EQ(NewStreamTracker(f, Record()).tracker->ConnectionStats()->rule(), "direct");
}

// Construction: registry, statistics, watch. Close runs its steps once, in
// order; a second call returns the first result and repeats nothing (no
// fresh blocked entry, no second statistics leave or ended-log entry).
TEST(Tracker, JoinAndCloseOrderAndCloseOnce) {
  Fixture f;
  f.profiles["p1"] = testing::Profile("p1");
  auto m = Record();
  m.RelayRoute = testing::Route("r1-ipv4-tcp");
  m.RelayIssue = {"no_route", "Germany"};
  auto s = NewStreamTracker(f, m, std::make_shared<testing::FakeRule>("p1", "x"), 77);
  // The size in the text pins the order: the tracker is already in the registry when the watch
  // starts.
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"joined p1", "watch r1-ipv4-tcp size=1"}));
  f.ClearCalls();
  EXPECT_FALSE(s.tracker->Close());
  // By the time the statistics hear of the leave, the tracker is out of the registry and its
  // blocked entry is stored.
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"unwatch r1-ipv4-tcp", "left p1 size=0 blocked=1"}));
  auto first = f.registry->Blocked().List(f.clock.Now()).stats;
  ASSERT_EQ(first.size(), 1u);
  const int64_t end = first[0]->end();
  EXPECT_EQ(f.registry->Ended().Get(s.tracker->ID())->log_id, 77u);
  uint8_t one;
  EXPECT_EQ(s.peer->Read(common::io::Bytes(&one, 1)).n, 0u) << "the connection itself is closed";

  f.ClearCalls();
  // The second Close comes at 20 s and the check at 31 s after the first. Had the second Close
  // renewed the entry, it would live until 50 s and still be listed.
  f.clock.Advance(20s);
  EXPECT_FALSE(s.tracker->Close());
  EXPECT_TRUE(f.Calls().empty());
  f.clock.Advance(11s);
  EXPECT_TRUE(f.registry->Blocked().List(f.clock.Now()).stats.empty()) << "the entry kept its first 30 s life";
  EXPECT_EQ(end, first[0]->end());
}

using Ends = std::pair<std::shared_ptr<common::socket::StreamConn>, std::shared_ptr<common::socket::StreamConn>>;
Ends TCPPair() {
  auto l = common::socket::ListenTCP(common::socket::Address::Loopback4());
  EXPECT_TRUE(l.Ok());
  auto d = common::socket::DialTCP((*l)->LocalAddress());
  auto a = (*l)->Accept();
  EXPECT_TRUE(d.Ok() && a.Ok());
  return {*d, *a};
}

// Over real loopback TCP the copy loops step past the tracker to the kernel
// socket (so two sockets splice) with the tracker's counters in hand, and
// every byte is counted exactly once in each direction.
TEST(Tracker, CopyConnCountsThroughTheSocket) {
  Fixture f;
  auto [client, inbound] = TCPPair();
  auto [outbound, server] = TCPPair();
  auto t = TCPConn::New(inbound, f.registry, 0, nullptr, Record(), nullptr);
  auto reader = common::network::UnwrapCountReader(t.get());
  EXPECT_EQ(reader.inner, static_cast<common::io::Reader*>(inbound.get())) << "the socket itself is read";
  EXPECT_EQ(reader.counters.size(), 1u);
  auto writer = common::network::UnwrapCountWriter(t.get());
  EXPECT_EQ(writer.inner, static_cast<common::io::Writer*>(inbound.get()));

  Error result;
  // The relay thread writes result through a reference, so result may be read only after the join.
  std::thread relay([&, o = outbound] { result = common::bufio::CopyConn(runtime::Background(), t, o); });
  const std::string up(3 << 20, 'u'), down((1 << 20) + 17, 'd');
  // Writing 3 MiB can block until the far end reads, so it gets a thread while this one drains the
  // server. CloseWrite ends the upload, without which ReadAll would never return.
  std::thread feed([&, c = client] {
    EXPECT_FALSE(c->Write(common::io::AsBytes(up)).err);
    EXPECT_FALSE(c->CloseWrite());
  });
  EXPECT_EQ(common::bufio::testing::ReadAll(*server).size(), up.size());
  feed.join();
  ASSERT_FALSE(server->Write(common::io::AsBytes(down)).err);
  // Ends the second direction too, so that the client's ReadAll and then the copy can finish.
  ASSERT_FALSE(server->CloseWrite());
  EXPECT_EQ(common::bufio::testing::ReadAll(*client).size(), down.size());
  relay.join();
  EXPECT_FALSE(result) << result.String();
  EXPECT_EQ(t->Metadata().Upload(), int64_t(up.size()));
  EXPECT_EQ(t->Metadata().Download(), int64_t(down.size()));
  EXPECT_EQ(f.registry->Size(), 0u) << "the copy's close closed the tracker";
}

// Datagrams relayed by CopyPacket between loopback UDP sockets through a
// UDP tracker count their payload bytes both ways.
TEST(Tracker, CopyPacketCountsPayloadBytes) {
  Fixture f;
  namespace sock = common::socket;
  auto relay_in = sock::ListenUDP(sock::Address::Loopback4());
  auto relay_out = sock::ListenUDP(sock::Address::Loopback4());
  auto server = sock::ListenUDP(sock::Address::Loopback4());
  auto client = sock::DialUDP((*relay_in)->LocalAddress());
  ASSERT_TRUE(relay_in.Ok() && relay_out.Ok() && server.Ok() && client.Ok());
  auto t = UDPConn::New(std::make_shared<common::bufio::ExtendedUDPConn>(*relay_in), f.registry, 0, nullptr,
                        Record("udp"), nullptr);
  auto out = std::make_shared<common::bufio::ExtendedUDPConn>(*relay_out);
  // Upload: client -> tracker -> relay_out -> server.
  const int kDatagrams = 50;
  std::thread up([&] {
    // Ignores the destination that the copy passes along and sends each datagram to the server's
    // address.
    struct ToServer : common::network::PacketWriter {
      common::network::PacketConn* out;
      common::metadata::Socksaddr to;
      Error WritePacket(common::network::BufferPtr b, const common::metadata::Socksaddr&) override {
        return out->WritePacket(std::move(b), to);
      }
    } w;
    w.out = out.get();
    w.to = (*server)->LocalAddr();
    (void)common::bufio::CopyPacket(&w, t.get());
  });
  std::string payload(100, 'p');
  uint8_t buf[2048];
  // Each datagram is received before the next is sent, so none is lost to a full socket buffer and
  // the total is exact.
  for (int i = 0; i < kDatagrams; i++) {
    ASSERT_FALSE((*client)->Write(common::io::AsBytes(payload)).err);
    auto r = (*server)->ReadFrom(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, 100u);
  }
  // Download: the tracker writes 60-byte replies to the client.
  std::string reply(60, 'r');
  for (int i = 0; i < 10; i++) {
    ASSERT_FALSE(t->WritePacket(common::buf::As(common::io::AsBytes(reply)), (*client)->LocalAddr()));
  }
  // The copy is still waiting for another datagram; closing the tracker ends that read, so the
  // join below returns. The counters stay readable after Close: 50 datagrams of 100 bytes up, 10
  // of 60 down.
  EXPECT_FALSE(t->Close());
  up.join();
  EXPECT_EQ(t->Metadata().Upload(), 100 * kDatagrams);
  EXPECT_EQ(t->Metadata().Download(), 600);
}

// Every downloaded chunk, of a stream or of datagrams, asks for the tunnel
// pacing with the connection's outbound and program; uploads do not.
TEST(Tracker, DownloadsAskForTunnelPacing) {
  Fixture f;
  std::vector<std::string> paced;
  Hooks h = f.MakeHooks();
  h.pace_tunnel_download = [&](std::string_view outbound, std::string_view path, int64_t n) {
    paced.push_back(std::string(outbound) + " " + std::string(path) + " " + std::to_string(n));
  };
  auto registry = std::make_shared<Registry>(h);
  auto wg = std::make_shared<adapter::testing::FakeOutbound>("wireguard", "wg-c1");
  auto m = Record();
  m.ProcessInfo = testing::Process("/opt/game/game");

  auto pair = common::socket::StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto stream = TCPConn::New(pair->first, registry, 0, nullptr, m, wg);
  Send(*stream, 300);
  Receive(*stream, *pair->second, 200);
  auto bare = common::socket::StreamPair();
  ASSERT_TRUE(bare.Ok());
  // Without an outbound or a process the pacing is still asked for, with both names empty; the
  // expected text is therefore two spaces and the 5.
  auto unknown = TCPConn::New(bare->first, registry, 0, nullptr, Record(), nullptr);
  Send(*unknown, 5);

  namespace sock = common::socket;
  auto local = sock::ListenUDP(sock::Address::Loopback4());
  auto peer = sock::ListenUDP(sock::Address::Loopback4());
  ASSERT_TRUE(local.Ok() && peer.Ok());
  auto mu = Record("udp");
  mu.ProcessInfo = m.ProcessInfo;
  auto packets = UDPConn::New(std::make_shared<common::bufio::ExtendedUDPConn>(*local), registry, 0, nullptr, mu, wg);
  ASSERT_FALSE(packets->WritePacket(common::buf::As(common::io::AsBytes(std::string(60, 'r'))), (*peer)->LocalAddr()));

  // The 200 bytes read from the stream's peer are upload and leave no entry between the first two.
  EXPECT_EQ(paced, (std::vector<std::string>{"wg-c1 /opt/game/game 300", "  5", "wg-c1 /opt/game/game 60"}));
  for (auto t : std::vector<std::shared_ptr<Tracker>>{stream, unknown, packets}) EXPECT_FALSE(t->Close());
}

}  // namespace
}  // namespace velkor::coordinator::trackers
