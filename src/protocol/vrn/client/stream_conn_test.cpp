/*
 * Dials relayed TCP streams through a Multipath and checks the bytes that reach a loopback
 * listener standing in for the relay. Each test builds metadata with Meta and opens it with Dial;
 * those that check bytes write first and then call Receive, comparing the result with what Header
 * puts together. The state under test is the pending header: it leaves with the first successful
 * write, route refreshes can move the hops only until then, and later writes carry payload alone.
 * The last test looks instead at which route or dialer a dial picks and which error it returns.
 */
#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/client/client_testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace testing;
using namespace wire::testing;
namespace socket = common::socket;

// The fake coordinator, the Multipath and the listener are made afresh for each test, so byte
// counts, session legs and log lines start from nothing.
class PlainStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeCoordinator>();
    // The interface named here is the one under which the first test looks up its byte count.
    fake->Script([](FakeTable& t) { t.default_interface = "eth0"; });
    mp = std::make_shared<Multipath>(runtime::Background(), log, fake);
    mp->setDialerFactoryForTesting(dialers.Factory());
    // Port 0 lets the system pick a free port, so the real one has to be read back from the
    // listener before any metadata is built.
    auto l = socket::ListenTCP(socket::Address::Loopback4(0));
    // A fatal failure here also keeps the test body from running, so the tests can use the
    // listener without checking it.
    ASSERT_TRUE(l.Ok());
    listener = l.Value();
    port = socket::ToSocksaddr(listener->LocalAddress()).Port;
  }
  std::shared_ptr<InboundContext> Meta(std::vector<data::NodeRoute> routes) {
    auto m = std::make_shared<InboundContext>();
    m->Network = "tcp";
    m->Destination = Addr("203.0.113.7:443");
    m->ConnectionID = MustUUID(kConn);
    m->Credentials = Creds(kUser, kSession);
    m->Node = Node("n1");
    m->Profile = Profile("p1");
    m->ServerVersion = Version(port);
    // A refresh published under this same route name is what reaches the connection later.
    m->RelayRoute = MakeRelayRoute("n1-ipv4-tcp", std::move(routes));
    return m;
  }
  std::shared_ptr<clientConn> Dial(std::shared_ptr<InboundContext> m) {
    auto c = mp->DialEarlyConn(runtime::Background(), m);
    // The failure is recorded here without ending the test; the null returned below is what the
    // caller's ASSERT_TRUE stops on.
    EXPECT_TRUE(c.Ok()) << (c.Ok() ? "" : c.Err().String());
    if (!c.Ok()) return nullptr;
    server = nullptr;  // TCP fast open: the peer sees the connection with the first write
    // The cast gives the tests the concrete type, whose hops() the general connection interface
    // does not promise.
    return std::dynamic_pointer_cast<clientConn>(c.Value());
  }
  // Accepts on the first call after a Dial and reuses that connection afterwards, so consecutive
  // calls continue in the same byte stream. It has to follow a write, and n has to match what was
  // written: bytes left over would turn up at the start of the next call.
  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> got(n);
    if (!server) {
      auto accepted = listener->Accept();
      EXPECT_TRUE(accepted.Ok());
      if (!accepted.Ok()) return {};
      server = accepted.Value();
    }
    auto r = io::ReadFull(*server, got);
    EXPECT_FALSE(r.err) << r.err.String();
    return got;
  }
  // The header as the relay expects it, for the given hops.
  std::vector<uint8_t> Header(const InboundContext& m, std::vector<std::string> hops) {
    std::vector<uint8_t> out;
    for (const auto& h : hops) {
      auto a = Addr(h);
      // Each prefix is 10 bytes: the tag, family 1, four address bytes and the port with its high
      // byte first, so port 8080 would end in 0x1f, 0x90.
      out = Cat({out, Bytes("EDG"), {1}, {a.Addr.As4()[0], a.Addr.As4()[1], a.Addr.As4()[2], a.Addr.As4()[3]},
                 {uint8_t(a.Port >> 8), uint8_t(a.Port)}});
    }
    // The session id is the key and is not itself part of the header; the tag covers the
    // destination and both ids.
    auto tag = wire::authTag(MustUUID(kSession), m.Destination, MustUUID(kUser), m.ConnectionID).Value();
    return Cat({out, Bytes("VRN"), {1, 203, 0, 113, 7, 0x01, 0xbb}, IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID),
                {tag.begin(), tag.end()}});
  }
  std::string Local(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<FakeCoordinator> fake;
  std::shared_ptr<Multipath> mp;
  RecordingDialers dialers;
  std::shared_ptr<socket::TCPListener> listener;
  // Null from each Dial until Receive accepts the peer's end.
  std::shared_ptr<socket::StreamConn> server;
  uint16_t port = 0;
};

TEST_F(PlainStream, FirstWriteCarriesTheHeaderInOneWrite) {
  auto m = Meta({MakeNodeRoute({"127.0.0.1"})});
  auto c = Dial(m);
  ASSERT_TRUE(c);
  // Asked for while the header is still pending; the amount does not depend on the payload to
  // come.
  EXPECT_EQ(c->FrontHeadroom(), 326 + 262);
  // The connection may not be bypassed while it still has a header to put in front of the data.
  // Once the header is out the answer turns to true.
  EXPECT_FALSE(c->WriterReplaceable());
  std::vector<uint8_t> payload = Bytes("0123456789");
  auto w = c->Write(payload);
  ASSERT_FALSE(w.err);
  // The caller sees only its own 10 bytes, not the 84 of the header.
  EXPECT_EQ(w.n, 10u);
  // The prefix takes 10 bytes, the tag and destination 10, the two ids 32 and the code 32, which
  // makes 84; the payload brings it to 94.
  auto got = Receive(94);
  EXPECT_EQ(got, Cat({Header(*m, {Local(port)}), payload}));
  EXPECT_TRUE(c->WriterReplaceable());
  // Later writes pass straight through.
  ASSERT_FALSE(c->Write(Bytes("more")).err);
  EXPECT_EQ(Receive(4), Bytes("more"));
  // The count includes the header: 94 bytes from the first write and 4 from the second.
  EXPECT_EQ(fake->selection->CountedUp("p1", "eth0"), 98);
  EXPECT_TRUE(log->Has("relay mode=tcp-stream relay=relay-a id=n1"));
  EXPECT_TRUE(log->Has(" tcp_paths=1 udp_paths=0"));

  auto legs = fake->selection->SessionLegs();
  // The session is listed under its connection id from the dial on, and closing must remove it
  // exactly once.
  ASSERT_EQ(legs.count(m->ConnectionID.String()), 1u);
  EXPECT_EQ(legs[m->ConnectionID.String()][0].PathKey, "127.0.0.1");
  EXPECT_EQ(legs[m->ConnectionID.String()][0].Network, "tcp");
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(fake->selection->SessionLegs().empty());
  EXPECT_EQ(fake->Count("UnregisterRelayRouteSession"), 1u);
}

TEST_F(PlainStream, RefreshesMoveTheHopsUntilTheHeaderTookThem) {
  auto m = Meta({MakeNodeRoute({"127.0.0.1"})});
  auto c = Dial(m);
  ASSERT_TRUE(c);
  // Routes from another entry change nothing.
  fake->selection->PublishRoute("n1-ipv4-tcp", MakeRelayRoute("n1-ipv4-tcp", {MakeNodeRoute({"10.1.1.1", "10.9.9.9"})}));
  EXPECT_EQ(c->hops().size(), 1u);
  EXPECT_FALSE(log->Has("relay hops updated"));

  fake->selection->PublishRoute("n1-ipv4-tcp", MakeRelayRoute("n1-ipv4-tcp", {MakeNodeRoute({"127.0.0.1", "10.9.9.9"})}));
  EXPECT_TRUE(log->Has("relay hops updated mode=tcp-stream"));
  // The path key names the whole route, entry included, while hops() holds just what goes into the
  // header.
  EXPECT_EQ(fake->selection->SessionLegs()[m->ConnectionID.String()][0].PathKey, "127.0.0.1->10.9.9.9");
  EXPECT_EQ(c->FrontHeadroom(), 326 + 262);

  ASSERT_FALSE(c->Write(Bytes("x")).err);
  auto got = Receive(Header(*m, {"10.9.9.9:" + std::to_string(port)}).size() + 1);
  EXPECT_EQ(got, Cat({Header(*m, {"10.9.9.9:" + std::to_string(port)}), Bytes("x")}));

  // The header is on the wire now, so another refresh must neither change the hops nor add a log
  // line; the count taken here proves the second part.
  size_t lines = log->Lines().size();
  fake->selection->PublishRoute("n1-ipv4-tcp", MakeRelayRoute("n1-ipv4-tcp", {MakeNodeRoute({"127.0.0.1"})}));
  EXPECT_EQ(c->hops()[0].Addr.String(), "10.9.9.9");
  EXPECT_EQ(log->Lines().size(), lines);
  (void)c->Close();
}

TEST_F(PlainStream, CredentialFailuresLeaveTheHeaderPending) {
  auto m = Meta({MakeNodeRoute({"127.0.0.1"})});
  // The connection shares this metadata object and reads the credentials when it writes, so the
  // dial succeeds without them and each later change applies to the next write.
  m->Credentials = nullptr;
  auto c = Dial(m);
  ASSERT_TRUE(c);
  auto w = c->Write(Bytes("0123456789"));
  // The full length comes back together with the error, so a caller has to look at the error and
  // not at the count.
  EXPECT_EQ(w.n, 10u);
  EXPECT_EQ(w.err.String(), "missing credentials");
  m->Credentials = Creds("not-a-uuid", kSession);
  w = c->Write(Bytes("0123456789"));
  EXPECT_TRUE(w.err.String().starts_with("failed to parse user ID: ")) << w.err.String();
  // Still pending: refreshes still move the hops, and a good write sends the header.
  fake->selection->PublishRoute("n1-ipv4-tcp", MakeRelayRoute("n1-ipv4-tcp", {MakeNodeRoute({"127.0.0.1", "10.9.9.9"})}));
  EXPECT_EQ(c->hops()[0].Addr.String(), "10.9.9.9");
  m->Credentials = Creds(kUser, kSession);
  ASSERT_FALSE(c->Write(Bytes("ok")).err);
  // The header followed directly by "ok" shows that neither failed payload reached the peer ahead
  // of it.
  auto want = Cat({Header(*m, {"10.9.9.9:" + std::to_string(port)}), Bytes("ok")});
  EXPECT_EQ(Receive(want.size()), want);
  (void)c->Close();
}

TEST_F(PlainStream, WriteBufferUsesTheFrontRoomOrABufferOfItsOwn) {
  // With 600 bytes in front there is more than the 588 that FrontHeadroom reports; with 0 there is
  // no space at all. Both have to give the same bytes on the wire.
  for (size_t room : {size_t(600), size_t(0)}) {
    SCOPED_TRACE(room);
    auto m = Meta({MakeNodeRoute({"127.0.0.1"})});
    auto c = Dial(m);
    ASSERT_TRUE(c);
    auto b = common::buf::NewSize(room + 5);
    // Moves the empty content to offset room, so that "hello" lands behind the free space and the
    // header can go before it.
    b->Resize(room, 0);
    (void)b->Write(Bytes("hello"));
    ASSERT_FALSE(c->WriteBuffer(std::move(b)));
    // Dial has cleared server, so the second round accepts its own connection.
    auto want = Cat({Header(*m, {Local(port)}), Bytes("hello")});
    EXPECT_EQ(Receive(want.size()), want);
    (void)c->Close();
  }
}

TEST_F(PlainStream, ModeAndRouteChoice) {
  // 3, 2 and 1 hops: the 2-hop route; all of 3 or more: the first.
  auto c = Dial(Meta({MakeNodeRoute({"127.0.0.1", "10.0.0.3", "10.0.0.4"}), MakeNodeRoute({"127.0.0.1", "10.0.0.2"}),
                      MakeNodeRoute({"127.0.0.1"})}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hops().size(), 1u);
  // Of the chosen route only the second address is left, because the first is the one dialed.
  EXPECT_EQ(c->hops()[0].Addr.String(), "10.0.0.2");
  (void)c->Close();
  c = Dial(Meta({MakeNodeRoute({"127.0.0.1", "10.0.0.5", "10.0.0.6"}), MakeNodeRoute({"127.0.0.1", "10.0.0.7", "10.0.0.8"})}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hops()[0].Addr.String(), "10.0.0.5");
  (void)c->Close();

  // Routes are present but none has a hop, which must fail the dial and not fall back to a direct
  // one.
  auto empty = Meta({MakeNodeRoute({}), MakeNodeRoute({})});
  auto r = mp->DialEarlyConn(runtime::Background(), empty);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "no relay route");

  // The relay route test comes first: a pipe profile without one dials direct.
  auto direct = Meta({});
  direct->RelayRoute = nullptr;
  direct->Profile = Profile("p1", data::PROFILE_PREVENT_DISCONNECT);
  // This error comes from the direct path, which shows that the missing relay route was decided on
  // before the profile's flags.
  r = mp->DialEarlyConn(runtime::Background(), direct);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "no profile-state");
  // A pipe profile goes to the pipe dialers; without them it is not included.
  auto pipe = Meta({MakeNodeRoute({"127.0.0.1"})});
  pipe->Profile = Profile("p1", data::PROFILE_GAME_PACKET);
  // The dialers hold this vector by reference, so they must not be called once the test body has
  // ended.
  std::vector<std::string> pipeDials;
  mp->setPipeDialers({[&](const runtime::Context&, std::shared_ptr<InboundContext>) -> Result<std::shared_ptr<network::Conn>> {
                        pipeDials.push_back("stream");
                        return common::exceptions::New("pipe");
                      },
                      [&](const runtime::Context&, std::shared_ptr<InboundContext>) -> Result<std::shared_ptr<network::NetPacketConn>> {
                        pipeDials.push_back("packet");
                        return common::exceptions::New("pipe");
                      }});
  (void)mp->DialEarlyConn(runtime::Background(), pipe);
  (void)mp->DialPacketConn(runtime::Background(), pipe);
  // One entry each, in call order, shows that stream and packet dials reach different dialers.
  EXPECT_EQ(pipeDials, (std::vector<std::string>{"stream", "packet"}));
  mp->setPipeDialers({});
  r = mp->DialEarlyConn(runtime::Background(), pipe);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().String().ends_with("not included")) << r.Err().String();
  auto pr = mp->DialPacketConn(runtime::Background(), pipe);
  ASSERT_FALSE(pr.Ok());
  EXPECT_TRUE(pr.Err().String().ends_with("not included"));

  mp->setDialerFactoryForTesting([](const runtime::Context&, const LegDialerOptions&) -> Result<std::shared_ptr<network::Dialer>> {
    return common::exceptions::New("no such interface");
  });
  // The factory is consulted at each dial, so replacing it now affects this one, and its error
  // comes back with a prefix.
  r = mp->DialEarlyConn(runtime::Background(), Meta({MakeNodeRoute({"127.0.0.1"})}));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "failed to create dialer: no such interface");
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
