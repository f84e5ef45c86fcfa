// The "ndis" inbound over the in-process driver and the real packet filter
// service, with a recording router.
#include "protocol/ndis/inbound.h"

#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "adapter/filterapi/packet_filter.h"
#include "common/metadata/addr.h"
#include "lwf/control_test_fixture.h"
#include "protocol/ndis/testing.h"
#include "service/registry.h"

namespace velkor::protocol::ndis {
namespace {

namespace network = common::network;
using common::metadata::ParseSocksaddr;

// Stands in for the router and keeps what the inbound hands over. Close handlers are stored
// uncalled, so a test chooses the moment a connection ends by running one itself.
class RecordingRouter : public adapter::testing::NopRouter {
 public:
  Error PreMatch(adapter::InboundContext md) override {
    prepared.push_back(md);
    return {};
  }
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<network::Conn>, adapter::InboundContext md,
                         network::CloseHandler on_close) override {
    routed.push_back(md);
    closers.push_back(std::move(on_close));
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn>,
                               adapter::InboundContext md, network::CloseHandler on_close) override {
    routed.push_back(md);
    closers.push_back(std::move(on_close));
  }
  // What the router has made so far: nothing until its start.
  std::shared_ptr<process::Searcher> GetProcessSearcher() override { return searcher; }
  // Pre-matches go to prepared alone; routed takes connections and packet flows alike and grows in
  // step with closers, so one index in both names the same call.
  std::vector<adapter::InboundContext> prepared, routed;
  std::vector<network::CloseHandler> closers;
  std::shared_ptr<process::Searcher> searcher;
};

// A connection with no socket behind it: a read ends at once with EOF, a write claims all its
// bytes, and deadlines are accepted without effect. Only the two addresses carry information.
class Conn : public network::Conn {
 public:
  Conn(common::metadata::Socksaddr local, common::metadata::Socksaddr remote) : local_(local), remote_(remote) {}
  common::io::IoResult Read(common::io::Bytes) override { return {0, common::exceptions::ErrEOF()}; }
  common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  common::metadata::Socksaddr LocalAddr() const override { return local_; }
  common::metadata::Socksaddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

 private:
  common::metadata::Socksaddr local_, remote_;
};

// Builds what an inbound needs from the bottom up: the in-process driver, the packet filter
// service over it, then a context in which NewInbound can find that service and a tracker.
class NDISInbound : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    Load();
    Attach();
    auto f = adapter::filterapi::PacketFilter::New(runtime::Background());
    ASSERT_TRUE(f.Ok()) << f.Err().Text();
    pf_ = f.Value();
    ctx_ = service::ContextWith<adapter::PacketFilter>(runtime::Background(), pf_);
    // Wraps the context made on the line before, not a fresh one, so that both registrations are
    // visible through ctx_.
    ctx_ = service::ContextWith<common::conntrack::Tracker>(ctx_, common::conntrack::DefaultTracker::New({}));
  }
  void TearDown() override {
    // The service goes before the base class takes the driver down. It is null if SetUp stopped at
    // its assertion.
    if (pf_) (void)pf_->Close();
    pf_.reset();
    Control::TearDown();
  }
  std::shared_ptr<Inbound> Make(option::NDISInboundOptions o = {}) {
    auto in = Inbound::NewInbound(ctx_, router_, nullptr, "ndis", o);
    EXPECT_TRUE(in.Ok());
    return in.Ok() ? in.Value() : nullptr;
  }
  // Loads the table before counting, and compares whole rules with Equal, so other entries in the
  // table don't disturb the number.
  size_t ICMPRules() {
    auto table = pf_->StaticFilters()->LoadTable();
    EXPECT_TRUE(table.Ok());
    fa::driver::Filter icmp = ICMPPassFilter();
    return std::count_if(pf_->StaticFilters()->Filters.begin(), pf_->StaticFilters()->Filters.end(),
                         [&](const fa::driver::Filter& f) { return f.Equal(&icmp); });
  }

  std::shared_ptr<adapter::filterapi::PacketFilter> pf_;
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  runtime::Context ctx_;
};

// The first inbound is closed before the second is built, and the count must still be 1: the rule
// neither piles up nor goes missing from one inbound to the next.
TEST_F(NDISInbound, OneICMPRuleAcrossInbounds) {
  auto first = Make();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type(), "ndis");
  EXPECT_EQ(ICMPRules(), 1u);
  ASSERT_FALSE(first->Start(adapter::StartStateStart));  // no coordinator: starts all the same
  EXPECT_FALSE(first->Close());
  auto second = Make();
  EXPECT_EQ(ICMPRules(), 1u);
  EXPECT_FALSE(second->Close());
}

// The engine creates inbounds before the router's start makes its owner
// searcher: the stack takes it at the inbound's start.
TEST_F(NDISInbound, OwnerSearcherOfTheStartedRouter) {
  // The router's searcher is still null here. A stack that took it at construction would find no
  // owner below.
  auto in = Make();
  ASSERT_TRUE(in);
  auto searcher = std::make_shared<testing::FakeSearcher>();
  searcher->owners[40000] = process::Info{.ProcessID = 77, .ProcessPath = "/usr/bin/curl"};
  router_->searcher = searcher;
  ASSERT_FALSE(in->Start(adapter::StartStateStart));
  auto owner = in->GetStack()->processOf("tcp", testing::AP("10.77.0.1", 40000), testing::AP("198.51.100.1", 80));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->ProcessPath, "/usr/bin/curl");
  // The cache was empty, so the one processOf call reached the searcher exactly once.
  EXPECT_EQ(searcher->calls.load(), 1);
  EXPECT_FALSE(in->Close());
}

TEST_F(NDISInbound, WithoutCaptureItFails) {
  // A bare background context has no packet filter service registered, which is the capture-off
  // case.
  auto in = Inbound::NewInbound(runtime::Background(), router_, nullptr, "ndis", {});
  EXPECT_FALSE(in.Ok());
}

TEST_F(NDISInbound, MetadataAndTracking) {
  auto in = Make();
  ASSERT_TRUE(in);
  auto src = ParseSocksaddr("10.0.0.5:1001"), dst = ParseSocksaddr("198.51.100.1:443");
  // An Error tests true when it holds a failure, so EXPECT_FALSE asserts success here and on the
  // Start and Close calls.
  EXPECT_FALSE(in->PrepareConnection("tcp", src, dst));
  ASSERT_EQ(router_->prepared.size(), 1u);
  EXPECT_EQ(router_->prepared[0].Inbound, "ndis");
  // The two paths fill the metadata differently: the pre-match carries the network and no inbound
  // type, while the routed connection below carries the type and an empty network.
  EXPECT_EQ(router_->prepared[0].InboundType, "");
  EXPECT_EQ(router_->prepared[0].Network, "tcp");
  EXPECT_EQ(router_->prepared[0].Destination.String(), dst.String());

  std::vector<std::string> order;
  in->NewConnectionEx(runtime::Background(), std::make_shared<Conn>(src, dst), src, dst,
                      [&](const Error& e) { order.push_back("given:" + e.Text()); });
  ASSERT_EQ(router_->routed.size(), 1u);
  EXPECT_EQ(router_->routed[0].InboundType, "ndis");
  EXPECT_EQ(router_->routed[0].Network, "");
  auto asPort = [](const common::metadata::Socksaddr& s) { return common::netip::AddrPort{s.Addr, s.Port}; };
  // Its packets stay captured while the router holds it.
  EXPECT_TRUE(in->OwnTracker()->CheckConn(asPort(src), asPort(dst)));
  // Running the stored handler plays the end of the connection. It must both remove the tracker
  // entry and pass the same error on to the handler given to NewConnectionEx, once.
  router_->closers[0](common::exceptions::New("done"));
  EXPECT_FALSE(in->OwnTracker()->CheckConn(asPort(src), asPort(dst)));
  EXPECT_EQ(order, std::vector<std::string>{"given:done"});
  EXPECT_FALSE(in->Close());
}

}  // namespace
}  // namespace velkor::protocol::ndis
