/*
 * Sends fake streams and packet flows through a real Router and checks who receives them, with
 * which record, and how often the close handler runs. RoutingFixture fills a context with fakes
 * and builds the router from it; the tests then add rules and route connections. The fake manager
 * and the self-handling outbound add each connection they receive to one shared Record. A failed
 * route leaves that Record empty and shows up in Closes, in the close state of the fake connection
 * and in the captured log lines. Time comes from a fake clock, so the flood window is passed
 * without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "common/conntrack/tracker.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "common/pipe/pipe.h"
#include "route/router.h"
#include "route/rule/action.h"
#include "route/testing.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "service/pause/pause.h"
#include "service/registry.h"

namespace velkor::route {
namespace {

namespace exceptions = common::exceptions;
namespace network = common::network;
using adapter::Socksaddr;
using common::metadata::ParseSocksaddr;

// A stream that counts its closes; reads end at once.
class FakeConn : public network::Conn {
 public:
  // The routing must leave this at 1 after a failed stream and at 0 after a hand-over, where
  // closing is the receiver's job.
  std::atomic<int> closes{0};
  common::io::IoResult Read(common::io::Bytes) override { return {0, exceptions::ErrEOF()}; }
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), {}}; }
  Error Close() override {
    closes++;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
};

// A tracker's wrapper: names the tracker and keeps what it wraps.
class Tracked : public FakeConn, public common::WithUpstream {
 public:
  // Inherits its own close counter from FakeConn, so closing the wrapper does not count as a close
  // of the connection inside.
  Tracked(std::string name, std::shared_ptr<network::Conn> inner) : name(std::move(name)), inner(std::move(inner)) {}
  // Lets code that walks through wrappers reach the connection underneath.
  Object* Upstream() const override { return inner.get(); }
  std::string name;
  std::shared_ptr<network::Conn> inner;
};

// Wraps streams so that the nesting can be inspected afterwards, but only counts flows and passes
// them on unchanged.
class NamingTracker : public adapter::ConnectionTracker {
 public:
  explicit NamingTracker(std::string name) : name_(std::move(name)) {}
  int packet_calls = 0;
  // Set by streams alone; a flow leaves it as it was.
  std::string last_outbound;
  std::shared_ptr<network::Conn> RoutedConnection(const runtime::Context&, std::shared_ptr<network::Conn> conn,
                                                  const adapter::InboundContext&, std::shared_ptr<adapter::Rule>,
                                                  std::shared_ptr<adapter::Outbound> outbound) override {
    last_outbound = outbound->Tag();
    return std::make_shared<Tracked>(name_, std::move(conn));
  }
  std::shared_ptr<network::PacketConn> RoutedPacketConnection(const runtime::Context&,
                                                              std::shared_ptr<network::PacketConn> conn,
                                                              const adapter::InboundContext&,
                                                              std::shared_ptr<adapter::Rule>,
                                                              std::shared_ptr<adapter::Outbound>) override {
    packet_calls++;
    return conn;
  }

 private:
  std::string name_;
};

// Cannot carry traffic: both dial calls fail with ENOTSUP. That is enough here, because the fake
// manager records the outbound's tag and never dials.
class FakeOutbound : public adapter::Outbound {
 public:
  // The networks are what the router compares with "tcp" and "udp" before handing over, so {"udp"}
  // makes a stream fail.
  FakeOutbound(std::string tag, std::vector<std::string> networks) : tag_(std::move(tag)), networks_(std::move(networks)) {}
  std::string Type() const override { return "fake"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return networks_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context&, std::string_view,
                                                     const Socksaddr&) override {
    return exceptions::Errno(ENOTSUP);
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    return exceptions::Errno(ENOTSUP);
  }

 private:
  std::string tag_;
  std::vector<std::string> networks_;
};

// What took a connection: the manager (with the outbound it dials) or an
// outbound that handles connections itself.
struct HandOver {
  std::string by;
  std::string outbound;
  adapter::InboundContext metadata;
  bool context_has_metadata = false;
  std::shared_ptr<network::Conn> conn;
  network::CloseHandler on_close;
};

// Collects hand-overs that may arrive on another thread. The lock guards the list, and the signal
// lets a test sleep until the first entry is there.
struct Record {
  std::mutex mu;
  std::vector<HandOver> handed;
  runtime::Signal added;
  void Add(HandOver h) {
    {
      std::lock_guard lock(mu);
      handed.push_back(std::move(h));
    }
    // Fired after the entry is stored and the lock released, so a woken test finds the entry and
    // can take the lock at once.
    added.Fire();
  }
};

// Deriving from both handler interfaces is what makes the router's dynamic_cast succeed, so
// connections come here and bypass the manager.
class HandlingOutbound : public FakeOutbound,
                         public adapter::ConnectionHandlerEx,
                         public adapter::PacketConnectionHandlerEx {
 public:
  // Both networks must be listed, because the router checks them before it looks for a handler
  // interface. The record is held by reference and has to outlive this outbound.
  HandlingOutbound(std::string tag, Record& record) : FakeOutbound(std::move(tag), {"tcp", "udp"}), record_(record) {}
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                       adapter::InboundContext metadata, network::CloseHandler on_close) override {
    // Keeps the close handler without calling it, so the test decides when the connection ends.
    // ContextFrom tells whether the router put the record into the context.
    record_.Add({"handler", Tag(), metadata, adapter::ContextFrom(ctx) != nullptr, conn, on_close});
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn>,
                             adapter::InboundContext metadata, network::CloseHandler on_close) override {
    // A flow is stored with a null conn, since that field holds streams only.
    record_.Add({"handler", Tag(), metadata, adapter::ContextFrom(ctx) != nullptr, nullptr, on_close});
  }

 private:
  Record& record_;
};

class FakeConnectionManager : public adapter::ConnectionManager {
 public:
  explicit FakeConnectionManager(Record& record) : record_(record) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void NewConnection(const runtime::Context& ctx, std::shared_ptr<network::Dialer> dialer,
                     std::shared_ptr<network::Conn> conn, adapter::InboundContext metadata,
                     network::CloseHandler on_close) override {
    // The router passes the selected outbound as the dialer, and the cast gets its tag back. The
    // result is used unchecked, so the dialer has to be an Outbound.
    auto* out = dynamic_cast<adapter::Outbound*>(dialer.get());
    record_.Add({"manager", out->Tag(), metadata, adapter::ContextFrom(ctx) != nullptr, conn, on_close});
  }
  void NewPacketConnection(const runtime::Context& ctx, std::shared_ptr<network::Dialer> dialer,
                           std::shared_ptr<network::PacketConn>, adapter::InboundContext metadata,
                           network::CloseHandler on_close) override {
    auto* out = dynamic_cast<adapter::Outbound*>(dialer.get());
    record_.Add({"manager", out->Tag(), metadata, adapter::ContextFrom(ctx) != nullptr, nullptr, on_close});
  }

 private:
  Record& record_;
};

class FakeOutboundManager : public adapter::OutboundManager {
 public:
  // The transparent comparator lets find take a string_view without building a string first.
  std::map<std::string, std::shared_ptr<adapter::Outbound>, std::less<>> outbounds;
  std::string default_tag = "direct";
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return exceptions::Errno(ENOTSUP);
  }
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override {
    auto it = outbounds.find(tag);
    // Null for an unknown tag is what the router turns into "outbound not found: nowhere".
    return it == outbounds.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return {}; }
  // Goes through the same lookup, so a test changes the default outbound just by setting
  // default_tag.
  std::shared_ptr<adapter::Outbound> Default() override { return Outbound(default_tag); }
};

// Puts a relay route into the record when asked to.
class RelaySelection : public adapter::testing::NoopRelaySelector {
 public:
  bool relay = false;
  void FindBestNode(adapter::InboundContext& m) override {
    // The record has no definition yet; only its presence counts here.
    static const auto owner = std::make_shared<int>(0);
    // The pointer shares ownership of the static int but claims another type. It is good for a
    // null check and must never be dereferenced.
    if (relay) m.RelayRoute = std::shared_ptr<const data::RelayRoute>(owner, reinterpret_cast<const data::RelayRoute*>(owner.get()));
  }
};

class FakeRule : public adapter::Rule {
 public:
  FakeRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action, uint16_t port = 0)
      : tag_(std::move(tag)), order_(order), action_(std::move(action)), port_(port) {}
  // Port 0 matches every connection; any other value has to equal the destination's port.
  bool Match(adapter::InboundContext& m) override { return port_ == 0 || m.Destination.Port == port_; }
  std::string String() const override { return tag_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "default"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  uint16_t port_;
};

std::shared_ptr<adapter::RuleAction> RouteTo(std::string tag) {
  auto a = std::make_shared<rule::RuleActionRoute>();
  a->Outbound = std::move(tag);
  return a;
}

// The route is set in every case, so with no tunnel the relay route alone decides between the
// route's outbound and "vrn".
std::shared_ptr<adapter::RuleAction> FindNode(std::string tunnel, std::string route_outbound) {
  auto a = std::make_shared<rule::RuleActionFindNode>();
  a->Tunnel = std::move(tunnel);
  // The downcast is sound because RouteTo builds exactly this type.
  a->Route = std::static_pointer_cast<rule::RuleActionRoute>(RouteTo(std::move(route_outbound)));
  return a;
}

// Counts close handler calls and keeps the last error.
struct Closes {
  std::mutex mu;
  int calls = 0;
  Error last;
  // The handler captures this object by pointer, so a Closes has to live until the last call of
  // any handler it gave out.
  network::CloseHandler Handler() {
    return [this](const Error& err) {
      std::lock_guard lock(mu);
      calls++;
      last = err;
    };
  }
};

// Member order matters: the router is declared last and so destroyed first, while the clock and
// the record that the fakes refer to are still alive.
struct RoutingFixture {
  runtime::FakeClock clock;
  Record record;
  std::shared_ptr<FakeOutboundManager> outbounds = std::make_shared<FakeOutboundManager>();
  std::shared_ptr<RelaySelection> selection = std::make_shared<RelaySelection>();
  std::shared_ptr<testing::LinesFactory> logs = std::make_shared<testing::LinesFactory>();
  runtime::Context ctx;
  std::unique_ptr<Router> router;

  // Without a tracker none is put into the context, and a test that wants the memory guard to fire
  // passes its own.
  explicit RoutingFixture(std::shared_ptr<common::conntrack::Tracker> tracker = nullptr) {
    // "tcponly" and "udponly" exist for the unsupported-network cases; the others accept both
    // networks, so only the choice of tag matters for them.
    for (auto [tag, networks] : {std::pair<std::string, std::vector<std::string>>{"direct", {"tcp", "udp"}},
                                 {"proxy", {"tcp", "udp"}}, {"vrn", {"tcp", "udp"}}, {"wg", {"tcp", "udp"}},
                                 {"tcponly", {"tcp"}}, {"udponly", {"udp"}}}) {
      outbounds->outbounds[tag] = std::make_shared<FakeOutbound>(tag, networks);
    }
    outbounds->outbounds["self"] = std::make_shared<HandlingOutbound>("self", record);
    // Each step returns a new context, so every service has to be added before the router is built
    // from the final one.
    ctx = runtime::WithClock(runtime::Background(), clock);
    ctx = service::ContextWith<adapter::OutboundManager>(ctx, outbounds);
    ctx = service::ContextWith<adapter::ConnectionManager>(ctx, std::make_shared<FakeConnectionManager>(record));
    ctx = service::ContextWith<adapter::Coordinator>(ctx, adapter::testing::CoordinatorOf(selection));
    ctx = service::ContextWith<adapter::DNSRouter>(ctx, std::make_shared<testing::FakeDNSRouter>());
    ctx = service::pause::WithDefaultManager(ctx);
    if (tracker) ctx = service::ContextWith<common::conntrack::Tracker>(ctx, tracker);
    router = std::make_unique<Router>(ctx, logs, option::RouteOptions{}, nullptr);
    // The stages run in list order, and an Error converts to true when it holds a failure, so
    // EXPECT_FALSE means that the stage succeeded.
    for (auto stage : adapter::kListStartStages) EXPECT_FALSE(router->Start(stage));
  }

  // Leaves Network and ConnectionID unset on purpose; the tests check that the routing fills them
  // in.
  adapter::InboundContext Metadata(const std::string& destination = "203.0.113.9:443") {
    adapter::InboundContext m;
    m.Inbound = "tun-in";
    m.Source = ParseSocksaddr("10.0.0.2:40000");
    m.Destination = ParseSocksaddr(destination);
    return m;
  }
};

// Runs every row through a fresh router. For a hand-over, want is the receiver and the outbound's
// tag, such as "manager proxy"; for a failure it is the exact error text.
TEST(Routing, OutboundOfTheFinalAction) {
  struct Case {
    std::string name;
    std::shared_ptr<adapter::RuleAction> action;  // null: no rule
    std::string network;
    std::string default_tag = "direct";
    bool relay = false;
    std::string want;  // the outbound, or the error the close handler gets
  };
  const std::vector<Case> cases = {
      {"no rule", nullptr, "tcp", "direct", false, "manager direct"},
      {"no rule, flow", nullptr, "udp", "direct", false, "manager direct"},
      {"default without tcp", nullptr, "tcp", "udponly", false, "TCP is not supported by default outbound: udponly"},
      {"default without udp", nullptr, "udp", "tcponly", false, "UDP is not supported by outbound: tcponly"},
      {"route", RouteTo("proxy"), "tcp", "direct", false, "manager proxy"},
      {"route, unknown", RouteTo("nowhere"), "udp", "direct", false, "outbound not found: nowhere"},
      {"route without tcp", RouteTo("udponly"), "tcp", "direct", false, "TCP is not supported by outbound: udponly"},
      {"route without udp", RouteTo("tcponly"), "udp", "direct", false, "UDP is not supported by outbound: tcponly"},
      {"route to a handler", RouteTo("self"), "tcp", "direct", false, "handler self"},
      {"route to a handler, flow", RouteTo("self"), "udp", "direct", false, "handler self"},
      {"find-node tunnel", FindNode("wg", "proxy"), "tcp", "direct", false, "manager wg"},
      {"find-node tunnel, unknown", FindNode("nowg", "proxy"), "udp", "direct", false, "outbound not found: nowg"},
      {"find-node without relay", FindNode("", "proxy"), "tcp", "direct", false, "manager vrn"},
      {"find-node with relay", FindNode("", "proxy"), "udp", "direct", true, "manager proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps rules, log lines and hand-overs of one case out of the
    // next.
    RoutingFixture f;
    f.outbounds->default_tag = c.default_tag;
    f.selection->relay = c.relay;
    // With no action there is no rule at all, which sends the connection to the default outbound.
    if (c.action) {
      ASSERT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>("r", 1, c.action)));
    }
    Closes closes;
    auto conn = std::make_shared<FakeConn>();
    if (c.network == "tcp") {
      f.router->RouteConnectionEx(f.ctx, conn, f.Metadata(), closes.Handler());
    } else {
      auto flow = std::make_shared<testing::FakePacketConn>();
      f.router->RoutePacketConnectionEx(f.ctx, flow, f.Metadata(), closes.Handler());
      // Checked inside this branch because the flow goes out of scope at its end. An empty record
      // means that the route failed, and then the routing must have closed the flow.
      if (f.record.handed.empty()) {
        EXPECT_TRUE(flow->closed);
      }
    }
    if (f.record.handed.empty()) {
      EXPECT_EQ(closes.calls, 1);
      EXPECT_EQ(closes.last.Text(), c.want);
      if (c.network == "tcp") {
        EXPECT_EQ(conn->closes.load(), 1);
      }
      const auto& lines = f.logs->logger->lines;
      // The whole line has to equal the error text, and exactly one such line may appear, so a
      // failure logged twice fails the case too.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.want), 1);
      continue;
    }
    ASSERT_EQ(f.record.handed.size(), 1u);
    const HandOver& h = f.record.handed[0];
    EXPECT_EQ(h.by + " " + h.outbound, c.want);
    EXPECT_EQ(h.metadata.Network, c.network);
    // The record went in without an ID, so a version 6 ID can only have been made on the way
    // through the router.
    EXPECT_EQ(h.metadata.ConnectionID.Version(), 6);
    // Streams carry their record in the context; flows get it from the manager.
    EXPECT_EQ(h.context_has_metadata, c.network == "tcp");
    // The owner of the connection reports its end; the routing never does.
    EXPECT_EQ(closes.calls, 0);
    // Plays the receiver's part. The one call must reach the test's handler, and it must not make
    // the routing close the stream.
    h.on_close(Error());
    EXPECT_EQ(closes.calls, 1);
    EXPECT_EQ(conn->closes.load(), 0);
  }
}

// Uses one reject action for all connections, because the flood count lives in that action; a new
// one each time would never reach the limit.
TEST(Routing, RejectCountsOnceAndClosesOnce) {
  RoutingFixture f;
  auto reject = std::make_shared<rule::RuleActionReject>("", false, nullptr, f.clock);
  ASSERT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>("block", 1, reject)));
  // 50 refusals fit the flood window; the 51st connection is dropped.
  for (int i = 0; i < 51; i++) {
    Closes closes;
    auto conn = std::make_shared<FakeConn>();
    f.router->RouteConnectionEx(f.ctx, conn, f.Metadata(), closes.Handler());
    ASSERT_EQ(closes.calls, 1) << i;
    ASSERT_EQ(conn->closes.load(), 1) << i;
    if (i < 50) {
      ASSERT_TRUE(exceptions::Is(closes.last, exceptions::Errno(ECONNREFUSED))) << i << " " << closes.last.Text();
    } else {
      EXPECT_FALSE(exceptions::Is(closes.last, exceptions::Errno(ECONNREFUSED))) << closes.last.Text();
    }
  }
  size_t errors = 0;
  // Each comparison adds 0 or 1, so this counts the lines that consist of the refusal text alone.
  for (const auto& line : f.logs->logger->lines) errors += line == "connection refused";
  EXPECT_EQ(errors, 5u);  // a few lines a period, not one per connection
  // A rejected flow is closed and reported once too.
  Closes closes;
  auto flow = std::make_shared<testing::FakePacketConn>();
  // Moves the clock on by 31 seconds, after which the action refuses again; straight after the
  // 51st connection the flow could not be expected to get the plain refusal.
  f.clock.Advance(std::chrono::seconds(31));
  f.router->RoutePacketConnectionEx(f.ctx, flow, f.Metadata(), closes.Handler());
  EXPECT_EQ(closes.calls, 1);
  EXPECT_TRUE(flow->closed);
  EXPECT_EQ(closes.last.Text(), "connection refused");
}

TEST(Routing, ChecksBeforeMatching) {
  {
    RoutingFixture f;
    // The pause manager comes from the same context the router was built with, so pausing it here
    // is seen by the router.
    service::FromContext<service::pause::Manager>(f.ctx)->DevicePause();
    Closes tcp, udp;
    f.router->RouteConnectionEx(f.ctx, std::make_shared<FakeConn>(), f.Metadata("1.2.3.4:80"), tcp.Handler());
    f.router->RoutePacketConnectionEx(f.ctx, std::make_shared<testing::FakePacketConn>(), f.Metadata("1.2.3.4:53"),
                                      udp.Handler());
    EXPECT_EQ(tcp.last.Text(), "reject connection to 1.2.3.4:80 while device paused");
    EXPECT_EQ(udp.last.Text(), "reject packet connection to 1.2.3.4:53 while device paused");
    // Both texts above were set, so each handler ran at least once; a sum of 2 then means exactly
    // once each.
    EXPECT_EQ(tcp.calls + udp.calls, 2);
    EXPECT_TRUE(f.record.handed.empty());
  }
  // The memory guard fires: the connection fails with its error.
  runtime::FakeClock clock;
  common::conntrack::TrackerOptions options;
  options.KillerEnabled = true;
  options.MemoryLimit = 1;
  options.Clock = &clock;
  // Reports 1 << 30, which is 1073741824, against a limit of 1, so the guard is over its limit
  // whatever the test process really uses.
  options.ReadMemory = [] { return uint64_t(1) << 30; };
  // Does nothing, so the reading stays over the limit and the process's real memory is left alone.
  options.FreeMemory = [] {};
  auto tracker = common::conntrack::DefaultTracker::New(options);
  RoutingFixture f(tracker);
  Closes closes;
  f.router->RouteConnectionEx(f.ctx, std::make_shared<FakeConn>(), f.Metadata(), closes.Handler());
  EXPECT_EQ(closes.calls, 1);
  EXPECT_EQ(closes.last.Text(), "out of memory");
  EXPECT_TRUE(f.record.handed.empty());
}

// Routes one stream that brings its own ID and one flow without an ID, past two trackers.
TEST(Routing, TrackersWrapInOrderAndIdsStay) {
  RoutingFixture f;
  auto first = std::make_shared<NamingTracker>("first");
  auto second = std::make_shared<NamingTracker>("second");
  f.router->AppendTracker(first);
  f.router->AppendTracker(second);
  ASSERT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>("r", 1, RouteTo("proxy"))));
  auto m = f.Metadata();
  m.ConnectionID = common::uuid::NewV6(f.clock);
  auto id = m.ConnectionID;
  auto conn = std::make_shared<FakeConn>();
  // A null close handler will do here, since both connections are handed over and the fakes only
  // store it.
  f.router->RouteConnectionEx(f.ctx, conn, m, nullptr);
  f.router->RoutePacketConnectionEx(f.ctx, std::make_shared<testing::FakePacketConn>(), f.Metadata(), nullptr);
  ASSERT_EQ(f.record.handed.size(), 2u);
  EXPECT_EQ(f.record.handed[0].metadata.ConnectionID, id);
  // The flow had no ID of its own, so it gets a new one and must not share the stream's.
  EXPECT_NE(f.record.handed[1].metadata.ConnectionID, id);
  // Peels the layers from the outside in: second, then first, then the caller's connection.
  auto* outer = dynamic_cast<Tracked*>(f.record.handed[0].conn.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->name, "second");
  auto* inner = dynamic_cast<Tracked*>(outer->inner.get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->name, "first");
  // Nothing was read during matching, so no cached wrapper may sit between the first tracker and
  // the caller's connection.
  EXPECT_EQ(inner->inner, conn);
  EXPECT_EQ(first->last_outbound, "proxy");
  // One flow past two trackers makes 2 calls.
  EXPECT_EQ(first->packet_calls + second->packet_calls, 2);
}

// The sniff rule has order 1 and does not end the matching, so the rule of order 2 still picks the
// outbound after the request has been read.
TEST(Routing, SniffedBytesAreReadFirst) {
  RoutingFixture f;
  auto sniff = std::make_shared<rule::RuleActionSniff>();
  ASSERT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>("sniff", 1, sniff)));
  ASSERT_FALSE(f.router->UpsertRule(std::make_shared<FakeRule>("web", 2, RouteTo("proxy"))));
  auto [client, server] = common::pipe::Pipe(f.clock);
  const std::string request = "GET / HTTP/1.1\r\nHost: www.example\r\n\r\n";
  // Writes from a task of its own while the routing reads the other end. The request is captured
  // by reference, so the task has to be joined before the string goes away.
  runtime::Task writer = runtime::Task::Spawn([c = client, &request] {
    (void)common::io::WriteAll(*c, {reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  });
  f.router->RouteConnectionEx(f.ctx, server, f.Metadata("203.0.113.9:80"), nullptr);
  writer.Join();
  ASSERT_EQ(f.record.handed.size(), 1u);
  // The destination was an address only, so this name must come from the Host line of the sniffed
  // request.
  EXPECT_EQ(f.record.handed[0].metadata.Domain, "www.example");
  std::string got(request.size(), '\0');
  // Reads exactly as many bytes as were sent. They were taken off the pipe during matching, so a
  // full match shows that they were put back complete and in order.
  auto r = common::io::ReadFull(*f.record.handed[0].conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, request);
  (void)client->Close();
}

// Covers the form that returns only once the flow has ended, using a second task so that the test
// can look at the call while it waits.
TEST(Routing, BlockingPacketFormWaitsForTheEnd) {
  RoutingFixture f;
  std::atomic<bool> returned{false};
  runtime::Task task = runtime::Task::Spawn([&] {
    EXPECT_FALSE(f.router->RoutePacketConnection(f.ctx, std::make_shared<testing::FakePacketConn>(), f.Metadata()));
    returned = true;
  });
  // Waits for the hand-over; before that the list may still be empty and index 0 would not exist.
  f.record.added.Wait();
  network::CloseHandler on_close;
  {
    std::lock_guard lock(f.record.mu);
    // Copies the handler under the lock and calls it later, outside the lock.
    on_close = f.record.handed[0].on_close;
  }
  ASSERT_TRUE(on_close);
  // The flow has been handed over but not ended, and the router's context is still live, so the
  // call must still be waiting.
  EXPECT_FALSE(returned.load());
  // Ending the flow fires the signal the call waits on. Join then returns only after the flag is
  // set, which makes the last check free of timing.
  on_close(Error());
  task.Join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace velkor::route
