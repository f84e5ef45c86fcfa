/*
 * Checks the probing code against scripted peers in place of a network. Harness builds the
 * ProbeHooks given to an EntryProber; its new_pinger hook hands out a ScriptPinger for the
 * interface and transport asked for, and the other hooks write down what the prober stores and
 * reports. The tests start with the arithmetic on samples, go on to doPing with one pinger, and
 * end with whole entry and chain probes. Hooks and pingers point back into the Harness, so it has
 * to outlive the prober, which is why each test declares it first.
 */
#include "coordinator/optimize/probing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "coordinator/optimize/probed.h"
#include "coordinator/optimize/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using namespace std::chrono_literals;
using common::control::Interface;
namespace netip = common::netip;
namespace vrn = echo::vrn;

// One answer of the scripted peer: a round trip, or a failure (negative),
// and the status its hop entries report.
struct Step {
  runtime::Duration rtt = 10ms;
  // This flag alone makes a probe fail; rtt is then not read, because Ping returns before it
  // builds a reply.
  bool fail = false;
  std::string hop_status = "OK";
};

// Answers each probe by the script of its (interface, transport), the last
// step repeating; counts probes.
class ScriptPinger final : public echo::probe::Pinger {
 public:
  // The counter is borrowed and must outlive the pinger. steps needs at least one entry, since
  // Ping indexes up to size() - 1.
  ScriptPinger(std::vector<Step> steps, std::atomic<int>* calls) : steps_(std::move(steps)), calls_(calls) {}
  Result<echo::probe::Reply> Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain, uint32_t id,
                                  uint32_t seq, vrn::ConstBytes data, int port) override {
    EXPECT_EQ(port, 9998);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), "VRN-PING-TEST");
    // Recorded before the script is consulted, so a probe that is going to fail still shows up as
    // sent.
    seqs.push_back(seq);
    chains.push_back(chain.size());
    calls_->fetch_add(1);
    // next_ grows with each call while the index stops at the last step: with two steps, four
    // probes use 0, 1, 1, 1. A single step therefore describes a peer that behaves the same for
    // ever.
    const Step& s = steps_[std::min(next_++, steps_.size() - 1)];
    if (s.fail) return Error(common::exceptions::ErrIOTimeout());
    std::string body;
    // With a chain, each of its hops reports the step's status, in front of the echoed payload.
    for (const auto& c : chain) body += "HOP:" + c.Addr().String() + ":" + s.hop_status + ":1;";
    // A direct target has no chain to report, so its own entry is written just when the script
    // wants a status other than "OK". The comparison is exact: "ok" also produces an entry.
    if (chain.empty() && s.hop_status != "OK") body += "HOP:" + dest.String() + ":" + s.hop_status + ":1;";
    body += "VRN-PING-TEST";
    // The answer carries the id and seq of the request, as an echo does.
    auto answer = vrn::CreateVRNPacketWithIDs(
        2, id, seq, chain, vrn::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // The round trip is the scripted value; no time passes, so the tests do not wait.
    return echo::probe::Reply{s.rtt, std::move(answer)};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  std::vector<uint32_t> seqs;
  std::vector<size_t> chains;
  bool closed = false;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::atomic<int>* calls_;
};

// A negative number stands for a lost probe: {30, -1, 50} is a reply, a loss and a reply.
std::vector<Step> Rtts(std::initializer_list<int> ms) {
  std::vector<Step> out;
  for (int m : ms) out.push_back(m < 0 ? Step{0ms, true} : Step{std::chrono::milliseconds(m)});
  return out;
}

Interface Iface(std::string name, int index) {
  Interface i;
  i.Name = std::move(name);
  i.Index = index;
  return i;
}

// A prober whose pingers follow scripts per "iface/transport" ("-" unbound).
struct Harness {
  // Taken by the hooks that write to the lists below, so they can run on several threads. The
  // tests read without it once the call under test has returned.
  std::mutex mu;
  std::map<std::string, std::vector<Step>> scripts;
  // Pingers keep pointers to these counters. Map nodes do not move when other keys are added, so
  // the pointers stay valid.
  std::map<std::string, std::atomic<int>> calls;
  std::vector<std::string> made;  // "iface/transport/timeout ms"
  std::vector<std::string> stored;
  std::vector<float> edge;
  std::vector<std::string> edgeKeys;
  std::vector<Interface> v4{Iface("eth0", 2), Iface("wlan0", 3)};

  // The hooks capture this and read the members when they are called: a test may change v4 or
  // scripts after the prober is built, and the next call sees it.
  ProbeHooks Hooks() {
    ProbeHooks h;
    // The argument is ignored, so both IP versions see the same interface list.
    h.available_interfaces = [this](bool) { return v4; };
    // Searches the same list, so a name outside it, such as "usb9", counts as unusable.
    h.lookup_usable_interface = [this](std::string_view name) -> std::optional<Interface> {
      for (const auto& i : v4)
        if (i.Name == name) return i;
      return std::nullopt;
    };
    h.interface_finder = [] { return std::make_shared<common::control::DefaultInterfaceFinder>(); };
    h.store_entry_rtt = [this](std::string_view i, std::string_view n, std::string_view v, std::string_view t,
                               float ms) {
      // The entry reads "eth0|fra-1|ipv4|udp=30", with the milliseconds cut to a whole number.
      std::lock_guard l(mu);
      stored.push_back(std::string(i) + "|" + std::string(n) + "|" + std::string(v) + "|" + std::string(t) + "=" +
                       std::to_string(static_cast<int>(ms)));
    };
    h.edge_ping = [this](std::string_view i, std::string_view n, std::string_view v, std::string_view t, float ms,
                         runtime::WallTime) {
      std::lock_guard l(mu);
      edge.push_back(ms);
      edgeKeys.push_back(std::string(i) + "|" + std::string(n) + "|" + std::string(v) + "|" + std::string(t));
    };
    h.new_pinger = [this](std::string_view transport, runtime::Duration timeout, const Interface* iface,
                          std::shared_ptr<common::control::InterfaceFinder>) -> PingerPtr {
      std::lock_guard l(mu);
      // A null interface means an unbound pinger and is written as "-", so "-/udp" scripts one.
      std::string key = (iface ? iface->Name : std::string("-")) + "/" + std::string(transport);
      made.push_back(key + "/" +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
      auto it = scripts.find(key);
      // A key without a script gets a peer that never answers. Tests therefore list just the
      // transports that should reply.
      std::vector<Step> steps = it == scripts.end() ? Rtts({-1}) : it->second;
      // Looking up the key creates its counter at 0 on first use; later pingers for the same key
      // go on counting in it.
      return std::make_unique<ScriptPinger>(steps, &calls[key]);
    };
    return h;
  }
};

// Takes plain integers so a test can pass values outside the enums, such as accuracy 7. The
// default ip keeps a run to IPv4, so probe counts are not mixed with those of a second version.
data::OptimizeRequest Request(int protocol, int accuracy, int ip = data::OPTIMIZE_PROTOCOL_IPV4) {
  data::OptimizeRequest r;
  r.set_protocol(static_cast<data::OptimizeProtocol>(protocol));
  r.set_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
  r.set_ip(static_cast<data::OptimizeIP>(ip));
  return r;
}

TEST(PingStats, Table) {
  // The average is 160 / 4 = 40. Jitter is the mean step between neighbouring samples: (5 + 25 +
  // 35) / 3, so the order of the samples matters.
  EXPECT_EQ(stats({40, 35, 60, 25}), (PingStats{40, 25, 60, 65.0f / 3}));
  EXPECT_NEAR(stats({40, 35, 60, 25}).jitter, 21.67f, 0.005f);
  EXPECT_EQ(stats({}), PingStats{});
  // Samples of 0 or less are left out; when none remain the result is the same as for an empty
  // list.
  EXPECT_EQ(stats({0, -3}), PingStats{});
  EXPECT_EQ(stats({0, 7, 0}), (PingStats{7, 7, 7, 0}));
  EXPECT_EQ(stats({10, 11}).avg, 10);  // truncated
}

// Some rows isolate one penalty: total loss alone costs 55 points, and a jitter of 100 alone costs
// 20. The two rows with an average of 4 differ by one millisecond of min and max, which pins both
// the start of the floor penalty and the rounding.
TEST(Score, WorkedValues) {
  struct Case {
    int32_t avg, min, max;
    float jitter, loss;
    int32_t score;
  };
  Case cases[] = {
      {40, 35, 60, 5, 0, 93},
      {120, 100, 180, 12.5f, 10, 73},
      {0, 0, 0, 0, 0, 100},
      {0, 0, 0, 0, 100, 45},
      {400, 300, 600, 100, 100, 0},  // every penalty at its cap: -10 limited to 0
      {4, 50, 50, 0, 0, 100},        // 99.5 rounds up: no floor penalty at 50
      {4, 51, 51, 0, 0, 99},         // 0.025 of floor penalty tips it
      {0, 0, 0, 100, 0, 80},         // jitter capped at 20, not 30
      {-50, 10, 5, 0, -5, 100},      // negative penalties count as 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(scoreFromMetrics(c.avg, c.min, c.max, c.jitter, c.loss), c.score)
        << c.avg << " " << c.min << " " << c.max << " " << c.jitter << " " << c.loss;
}

TEST(Rank, SamplesAndPaths) {
  // The expected rank is the lowest sample; the second argument is used when there are no samples.
  EXPECT_EQ(rankOfSamples({30, 10, 20}, 99), 10);
  EXPECT_EQ(rankOfSamples({}, 99), 99);
  data::NodeRoute r;
  r.set_avg_latency(40);
  // Without a rank latency the average stands in; once one is set, it wins.
  EXPECT_EQ(rankLatency(&r), 40);
  r.set_rank_latency(31);
  EXPECT_EQ(rankLatency(&r), 31);
  EXPECT_EQ(rankLatency(nullptr), 0);
}

TEST(DoPing, LossRepliesUnderAMillisecondAndBadHops) {
  std::atomic<int> calls{0};
  const std::vector<netip::Addr> target{*netip::ParseAddr("192.0.2.7")};
  ScriptPinger one_lost(Rtts({30, -1, 50}), &calls);
  auto r = doPing(runtime::Background(), target, &one_lost, 3);
  ASSERT_TRUE(r);
  // Numbering starts at 1, and the lost probe uses up its number.
  EXPECT_EQ(one_lost.seqs, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r->packet_sent(), 3);
  EXPECT_EQ(r->packet_received(), 2);
  // One of three lost. The float is compared exactly, so the literal is the nearest float to 100 /
  // 3.
  EXPECT_EQ(r->packet_loss(), 33.333332f);
  // (30 + 50) / 2: the lost probe is left out and not averaged in as 0. Jitter is likewise taken
  // across the gap, |50 - 30| = 20.
  EXPECT_EQ(r->avg_latency(), 40);
  EXPECT_EQ(r->min_latency(), 30);
  EXPECT_EQ(r->max_latency(), 50);
  EXPECT_EQ(r->jitter(), 20);
  EXPECT_EQ(r->rank_latency(), 30);
  EXPECT_EQ(r->score(), scoreFromMetrics(40, 30, 50, 20, 33.333332f));
  ASSERT_EQ(r->hops_size(), 1);
  EXPECT_EQ(r->hops(0).ip(), "192.0.2.7");
  EXPECT_EQ(r->hops(0).status(), data::HOP_STATUS_OK);
  EXPECT_EQ(r->hops(0).latency(), 40);

  // Three replies come back but two must not count: 600 us is less than one whole millisecond, and
  // the second reply reports a hop that timed out.
  ScriptPinger fast({Step{600us}, Step{5ms, false, "TIMEOUT"}, Step{5ms, false, "ok"}}, &calls);
  r = doPing(runtime::Background(), target, &fast, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet_received(), 1);  // only the last: "ok" in any case passes

  ScriptPinger silent(Rtts({-1}), &calls);
  // Losing all probes is still a result, with full loss and a timed-out hop, and not an error.
  r = doPing(runtime::Background(), target, &silent, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet_sent(), 2);
  EXPECT_EQ(r->packet_received(), 0);
  EXPECT_EQ(r->packet_loss(), 100);
  EXPECT_EQ(r->score(), 45);
  EXPECT_EQ(r->hops(0).status(), data::HOP_STATUS_TIMEOUT);
  EXPECT_EQ(r->avg_latency(), 0);

  // No probes, no target or no pinger gives an error, unlike a peer that stays silent.
  EXPECT_FALSE(doPing(runtime::Background(), target, &silent, 0));
  EXPECT_FALSE(doPing(runtime::Background(), {}, &silent, 1));
  EXPECT_FALSE(doPing(runtime::Background(), target, nullptr, 1));
}

TEST(DoPing, BudgetOfEightyMilliseconds) {
  // Time moves only through Advance, so the remaining budget is exact to the nanosecond.
  runtime::FakeClock clock;
  auto base = runtime::WithClock(runtime::Background(), clock);
  std::atomic<int> calls{0};
  const std::vector<netip::Addr> target{*netip::ParseAddr("192.0.2.7")};
  {
    auto [ctx, cancel] = runtime::WithTimeout(base, 50ms, &clock);
    ScriptPinger p(Rtts({10}), &calls);
    EXPECT_FALSE(probeBudgetLeft(ctx));
    EXPECT_FALSE(doPing(ctx, target, &p, 3));  // nothing sent
    // The counter proves that the refusal comes before the first probe.
    EXPECT_EQ(calls.load(), 0);
    cancel();
  }
  {
    // Exactly 80 ms is still enough; one nanosecond less is not.
    auto [ctx, cancel] = runtime::WithTimeout(base, 80ms, &clock);
    EXPECT_TRUE(probeBudgetLeft(ctx));
    clock.Advance(1ns);
    EXPECT_FALSE(probeBudgetLeft(ctx));
    cancel();
    EXPECT_FALSE(probeBudgetLeft(ctx));
  }
  // A context without a deadline has no budget to run out of.
  EXPECT_TRUE(probeBudgetLeft(base));
  // Three addresses give two chain entries: the first address is the one pinged, and the chain
  // holds those after it. The second address is IPv4 mapped into IPv6 and must count as version 4.
  auto chains = toChains({*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("::ffff:10.0.0.2"),
                          *netip::ParseAddr("fd00::3")});
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0].IPVersion, 4);
  EXPECT_EQ(chains[0].IP.size(), 16u);  // the mapped bytes unchanged
  EXPECT_EQ(chains[1].IPVersion, 6);
  // A single address leaves no chain.
  EXPECT_TRUE(toChains({*netip::ParseAddr("10.0.0.1")}).empty());
}

TEST(EntryProbe, ChoiceByProtocolAndFlags) {
  Harness h;
  h.scripts["eth0/udp"] = Rtts({30});
  h.scripts["eth0/tcp"] = Rtts({20});
  h.scripts["eth0/icmp"] = Rtts({25});
  h.v4 = {Iface("eth0", 2)};
  EntryProber prober(h.Hooks());
  auto node = testing::MakeNode("fra-1", "192.0.2.10");
  // All three transports are measured whatever the request names; the protocol decides which
  // result becomes the route.
  auto r = prober.OptimizeRoute(runtime::Background(), Request(data::OPTIMIZE_PROTOCOL_TCP_UDP, 0), *node);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->avg_latency(), 30);  // UDP although TCP was faster
  EXPECT_TRUE(r->udp_available() && r->tcp_available() && r->icmp_available());
  r = prober.OptimizeRoute(runtime::Background(), Request(data::OPTIMIZE_PROTOCOL_TCP, 0), *node);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->avg_latency(), 20);
  // ICMP alone answering gives no route.
  h.scripts.erase("eth0/udp");
  h.scripts.erase("eth0/tcp");
  // The erased scripts silence UDP and TCP from this call on, as pingers look their script up when
  // they are made.
  EXPECT_FALSE(prober.OptimizeRoute(runtime::Background(), Request(data::OPTIMIZE_PROTOCOL_ICMP, 0), *node));
  // Every measurement stored its answers and reported edge pings.
  EXPECT_NE(std::find(h.stored.begin(), h.stored.end(), "eth0|fra-1|ipv4|icmp=25"), h.stored.end());
  // The list has grown over three calls, so the test searches for an entry and does not compare
  // the whole list.
  EXPECT_NE(std::find(h.stored.begin(), h.stored.end(), "eth0|fra-1|ipv4|tcp=20"), h.stored.end());
  // No scripted reply is 0, so this value has to come from a transport that stayed silent.
  EXPECT_NE(std::find(h.edge.begin(), h.edge.end(), 0.0f), h.edge.end());
  // Each edge ping names the interface, the node, the version and the transport.
  EXPECT_NE(std::find(h.edgeKeys.begin(), h.edgeKeys.end(), "eth0|fra-1|ipv4|tcp"), h.edgeKeys.end());
}

TEST(EntryProbe, CountsByAccuracyAndSilentUDP) {
  Harness h;
  // UDP has no script here and is silent, which is what moves the full probe count to TCP.
  h.scripts["eth0/tcp"] = Rtts({20});
  h.scripts["wlan0/tcp"] = Rtts({20});
  h.scripts["eth0/icmp"] = Rtts({-1});
  EntryProber prober(h.Hooks());
  auto node = testing::MakeNode("fra-1", "192.0.2.10");
  auto r = prober.OptimizeRoute(runtime::Background(),
                                Request(data::OPTIMIZE_PROTOCOL_TCP_UDP, data::OPTIMIZE_ACCURACY_LOW), *node);
  ASSERT_TRUE(r);
  EXPECT_EQ(h.calls["eth0/udp"].load(), 1);
  EXPECT_EQ(h.calls["eth0/icmp"].load(), 1);
  EXPECT_EQ(h.calls["eth0/tcp"].load(), 3);  // UDP silent: TCP gets the accuracy count
  // Three packets show that the TCP measurement is the one returned.
  EXPECT_EQ(r->packet_sent(), 3);
  EXPECT_FALSE(r->udp_available());
  EXPECT_FALSE(r->icmp_available());
  EXPECT_TRUE(r->tcp_available());
  // The entry probing time-outs.
  for (const auto& m : h.made) {
    // The entries look like "eth0/tcp/2000", so the transport is found between slashes.
    bool tcp = m.find("/tcp/") != std::string::npos;
    EXPECT_TRUE(m.ends_with(tcp ? "/2000" : "/1000")) << m;
  }
  struct Case {
    int protocol, accuracy, udp, tcp, icmp;
  };
  // With UDP silent, TCP gets the accuracy count in each row, while UDP and ICMP get it only when
  // requested and one probe otherwise. The unknown accuracy 7 behaves like low, with 3 probes.
  Case cases[] = {{data::OPTIMIZE_PROTOCOL_UDP, data::OPTIMIZE_ACCURACY_HIGH, 8, 8, 1},
                  {data::OPTIMIZE_PROTOCOL_ICMP, data::OPTIMIZE_ACCURACY_MEDIUM, 1, 5, 5},
                  {data::OPTIMIZE_PROTOCOL_TCP, 7, 1, 3, 1},
                  {data::OPTIMIZE_PROTOCOL_TCP, data::OPTIMIZE_ACCURACY_VERY_LOW, 1, 1, 1}};
  for (const auto& c : cases) {
    // Counters add up over calls, so they go back to 0 before each case.
    for (auto& [k, v] : h.calls) v = 0;
    (void)prober.OptimizeRoute(runtime::Background(), Request(c.protocol, c.accuracy), *node);
    EXPECT_EQ(h.calls["eth0/udp"].load(), c.udp) << c.protocol << "/" << c.accuracy;
    EXPECT_EQ(h.calls["eth0/tcp"].load(), c.tcp) << c.protocol << "/" << c.accuracy;
    EXPECT_EQ(h.calls["eth0/icmp"].load(), c.icmp) << c.protocol << "/" << c.accuracy;
  }
}

TEST(EntryProbe, InterfacesTieToTheFirstAndMissingIPv6SendsNothing) {
  Harness h;
  h.scripts["eth0/udp"] = Rtts({30});
  h.scripts["wlan0/udp"] = Rtts({30});
  // wlan0 comes first on purpose: it sorts after eth0, so the stored order checked below must come
  // from this list and not from sorted names.
  h.v4 = {Iface("wlan0", 3), Iface("eth0", 2)};
  EntryProber prober(h.Hooks());
  auto node = testing::MakeNode("fra-1", "192.0.2.10");
  const std::vector<netip::Addr> target{*netip::ParseAddr("192.0.2.10")};
  auto r = prober.doBestPingNetworkForNode(runtime::Background(), target, 1, "fra-1", h.v4, "ipv4", "udp",
                                           prober.EntryFactory("udp"));
  ASSERT_TRUE(r);
  EXPECT_EQ(h.stored, (std::vector<std::string>{"wlan0|fra-1|ipv4|udp=30", "eth0|fra-1|ipv4|udp=30"}));
  // One millisecond is enough for the second interface to win.
  h.scripts["eth0/udp"] = Rtts({29});
  h.stored.clear();
  r = prober.doBestPingNetworkForNode(runtime::Background(), target, 1, "", h.v4, "ipv4", "udp",
                                      prober.EntryFactory("udp"));
  EXPECT_EQ(r->avg_latency(), 29);
  EXPECT_TRUE(h.stored.empty());  // no node id: nothing stored
  // No interfaces: one unbound probe, returned even without replies.
  r = prober.doBestPingNetworkForNode(runtime::Background(), target, 2, "fra-1", {}, "ipv4", "tcp",
                                      prober.EntryFactory("tcp"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet_received(), 0);
  // No interface was given, so the pinger is unbound; it has no script either, hence no replies.
  EXPECT_EQ(h.made.back(), "-/tcp/2000");

  // Emptied so that the checks below can show that no pinger was even made.
  h.made.clear();
  // The node has just an IPv4 address, so an IPv6 request has nothing to probe.
  EXPECT_FALSE(prober.OptimizeRoute(runtime::Background(),
                                    Request(data::OPTIMIZE_PROTOCOL_UDP, 1, data::OPTIMIZE_PROTOCOL_IPV6), *node));
  // A host name is not an IP address, and the probe does not go on to resolve it.
  auto named = testing::MakeNode("x", "relay.example");
  EXPECT_FALSE(prober.OptimizeRoute(runtime::Background(), Request(data::OPTIMIZE_PROTOCOL_UDP, 1), *named));
  EXPECT_TRUE(h.made.empty());
  // Here an unknown interface ends the probe, whereas the chain probe below falls back to an
  // unbound pinger.
  EXPECT_FALSE(prober.optimizeRouteOnInterface(runtime::Background(), Request(0, 1), *node, "usb9"));
  EXPECT_TRUE(h.made.empty());
}

TEST(ChainProbe, TransportsTimeoutsAndMetrics) {
  Harness h;
  h.scripts["eth0/tcp"] = Rtts({44});
  h.scripts["-/udp"] = Rtts({51});
  EntryProber prober(h.Hooks());
  // The entry that is no address does not make the probe fail; the first hop is still the target.
  auto chain = testing::MakePath({"10.0.0.1", "bad", "10.0.0.3"}, 0);
  auto r = prober.verifyRelayChainOnInterface(runtime::Background(), &chain, "tcp", 0, "eth0");
  ASSERT_TRUE(r);
  // A count of 0 is raised to one probe.
  EXPECT_EQ(r->packet_sent(), 1);
  EXPECT_EQ(r->hops(0).ip(), "10.0.0.1");
  EXPECT_EQ(h.made.back(), "eth0/tcp/2000");
  r = prober.verifyRelayChainOnInterface(runtime::Background(), &chain, "udp", 2, "usb9");  // unusable: unbound
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packet_sent(), 2);
  // A chain probe waits 400 ms for UDP, against 1000 ms in the entry probe; TCP has 2000 ms in
  // both.
  EXPECT_EQ(h.made.back(), "-/udp/400");
  (void)prober.verifyRelayChainOnInterface(runtime::Background(), &chain, "TCP", 1, "usb9");
  EXPECT_EQ(h.made.back(), "-/udp/400");  // only "tcp" exactly is TCP
  // A path without one usable address gives no result, the same as a null path.
  auto empty = testing::MakePath({"x"}, 0);
  EXPECT_FALSE(prober.verifyRelayChainOnInterface(runtime::Background(), &empty, "udp", 1, "eth0"));
  EXPECT_FALSE(prober.verifyRelayChainOnInterface(runtime::Background(), nullptr, "udp", 1, "eth0"));

  auto probe = prober.verifyRelayChainOnInterface(runtime::Background(), &chain, "udp", 1, "usb9");
  data::NodeRoute stored = testing::MakePath({"10.0.0.1"}, 90);
  stored.set_udp_available(true);
  // The probe's latency and packet counts replace the stored ones, down to the hop, while the
  // availability flag is kept.
  applyChainProbeMetrics(&stored, probe.get());
  EXPECT_EQ(stored.avg_latency(), 51);
  EXPECT_EQ(stored.packet_received(), 1);
  EXPECT_EQ(stored.hops(0).latency(), 51);
  EXPECT_TRUE(stored.udp_available());
  // A probe without replies must leave the stored figures alone; otherwise a lost packet would
  // turn 51 ms into 0.
  data::NodeRoute lost;
  lost.set_packet_sent(1);
  applyChainProbeMetrics(&stored, &lost);
  EXPECT_EQ(stored.avg_latency(), 51);
}

}  // namespace
}  // namespace velkor::coordinator
