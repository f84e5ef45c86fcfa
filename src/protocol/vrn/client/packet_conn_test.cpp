/*
 * Runs the plain UDP multipath connection over loopback, with three real UDP sockets playing the
 * relay entries and a fake coordinator recording what is reported. A test dials through Multipath,
 * reads the raw uplinks at the entry sockets and compares them with bytes put together by hand.
 * Replies go back to the source address an entry has seen, so an entry must receive something
 * before it can answer. The dialer is chosen when a connection is dialed, so write failures have
 * to be set up before that. Route selection is tested separately from a table, without sockets.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/bufio/extended.h"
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
namespace ex = common::exceptions;

// A leg whose writes fail; reads come from a real socket.
class DeadWrites final : public network::Conn, public common::WithUpstream {
 public:
  explicit DeadWrites(std::shared_ptr<network::Conn> c) : c_(std::move(c)) {}
  io::IoResult Read(io::Bytes p) override { return c_->Read(p); }
  // Fails without touching the socket, so dialing still succeeds and the leg counts as present;
  // the failure shows only when a datagram is sent.
  io::IoResult Write(io::ConstBytes) override { return {0, ex::New("leg down")}; }
  Error Close() override { return c_->Close(); }
  Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return c_->SetWriteDeadline(t); }
  common::Object* Upstream() const override { return c_.get(); }

 private:
  std::shared_ptr<network::Conn> c_;
};

// The system dialer, with dead writes toward the named entry IPs.
class TestDialer final : public network::Dialer {
 public:
  // dead lists IP strings without ports. An empty list makes this a plain pass-through.
  TestDialer(std::shared_ptr<network::Dialer> inner, std::vector<std::string> dead)
      : inner_(std::move(inner)), dead_(std::move(dead)) {}
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const Socksaddr& destination) override {
    // The real dial comes first even for a dead entry, because the wrapper needs a live socket for
    // reads, deadlines and close.
    auto c = inner_->DialContext(ctx, network, destination);
    if (!c.Ok()) return c;
    for (const auto& d : dead_)
      if (destination.Addr.String() == d) return std::shared_ptr<network::Conn>(std::make_shared<DeadWrites>(*c));
    return c;
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const Socksaddr& destination) override {
    return inner_->ListenPacket(ctx, destination);
  }

 private:
  std::shared_ptr<network::Dialer> inner_;
  std::vector<std::string> dead_;
};

// Each test gets its own coordinator, multipath and entry sockets. The entries share one port
// because the expected hop bytes, and the version given to the metadata, carry a single port for
// all of them.
class PlainPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeCoordinator>();
    // As many UDP routes as there are entries, so a three-route relay gets all its legs.
    fake->Script([](FakeTable& t) { t.udp_routes[""] = 3; });
    mp = std::make_shared<Multipath>(runtime::Background(), log, fake);
    // Installs the test dialer with nothing dead; a test that wants failures calls Dead again
    // before dialing.
    Dead({});
    // Three entries on one port, on three loopback addresses.
    for (int attempt = 0; attempt < 20 && entries.empty(); attempt++) {
      // Port 0 lets the system choose; the other two addresses must then be free on that same
      // port.
      auto first = socket::ListenUDP(socket::Address::Loopback4(0));
      ASSERT_TRUE(first.Ok());
      port = socket::ToSocksaddr(first.Value()->LocalAddress()).Port;
      std::vector<std::shared_ptr<socket::UDPConn>> got{first.Value()};
      for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
        auto l = socket::ListenUDP(socket::Address::Parse(ip, port).Value());
        if (l.Ok()) got.push_back(l.Value());
      }
      // If either address was taken, fewer than three sockets are held. They are dropped and the
      // next attempt starts with a new port, up to 20 times.
      if (got.size() == 3) entries = got;
    }
    ASSERT_EQ(entries.size(), 3u);
    // One deadline for the whole test: a datagram that fails to arrive ends in a read error after
    // five seconds, not in a hang.
    for (auto& e : entries) (void)e->SetReadDeadline(runtime::SystemClock().Now() + std::chrono::seconds(5));
  }
  // Replaces the dialer factory, capturing the list by value. Connections already dialed keep the
  // legs they have.
  void Dead(std::vector<std::string> ips) {
    mp->setDialerFactoryForTesting([ips](const runtime::Context& ctx, const LegDialerOptions&)
                                       -> Result<std::shared_ptr<network::Dialer>> {
      auto d = systemDialer(ctx, {});
      if (!d.Ok()) return d.Err();
      return std::shared_ptr<network::Dialer>(std::make_shared<TestDialer>(*d, ips));
    });
  }
  // Ids and credentials are fixed, so two calls describe the same connection.
  // WritesSucceedWhileOneLegCarries relies on that when it computes expected bytes from a second
  // Meta.
  std::shared_ptr<InboundContext> Meta(std::vector<data::NodeRoute> routes) {
    auto m = std::make_shared<InboundContext>();
    m->Network = "udp";
    m->Destination = Addr("127.0.0.1:9");
    m->ConnectionID = MustUUID(kConn);
    m->Credentials = Creds(kUser, kSession);
    m->Node = Node("n1");
    // With both a profile and its state set, dialing takes the branch that binds an interface.
    m->Profile = Profile("p1");
    m->ProfileState = std::make_shared<data::ProfileState>();
    m->ServerVersion = Version(port);
    m->RelayRoute = MakeRelayRoute("n1-ipv4-udp", std::move(routes));
    return m;
  }
  // Same order as the sockets: route i leads to entries[i], at 127.0.0.(i+1).
  std::vector<data::NodeRoute> ThreeRoutes() {
    return {MakeNodeRoute({"127.0.0.1"}), MakeNodeRoute({"127.0.0.2"}), MakeNodeRoute({"127.0.0.3"})};
  }
  // Records a failure and returns null if the dial fails, so callers must assert on the result
  // before using it.
  std::shared_ptr<clientPacketConn> Dial(std::shared_ptr<InboundContext> m) {
    auto c = mp->DialPacketConn(runtime::Background(), m);
    EXPECT_TRUE(c.Ok()) << (c.Ok() ? "" : c.Err().String());
    return c.Ok() ? std::dynamic_pointer_cast<clientPacketConn>(c.Value()) : nullptr;
  }
  struct Got {
    std::vector<uint8_t> bytes;
    // The client socket of that leg, which is where a reply has to be sent to come in on the same
    // leg.
    Socksaddr from;
  };
  // Blocks until a datagram or the deadline. On an error it marks the test failed and returns no
  // bytes.
  Got Receive(size_t entry) {
    std::vector<uint8_t> buf(4096);
    auto r = entries[entry]->ReadFrom(buf);
    EXPECT_FALSE(r.err) << r.err.String();
    buf.resize(r.err ? 0 : r.n);
    return {buf, r.addr};
  }
  // The uplink as the relay reads it, for the leg's hops.
  std::vector<uint8_t> Uplink(const InboundContext& m, const std::vector<uint8_t>& hops_prefix, const UUID& packet,
                              const std::vector<uint8_t>& payload) {
    auto dest = Addr("203.0.113.7:27015");
    // Must use the same inputs as the connection: one route, the constant 1, and the destination
    // the tests write to. Another destination in a test would need another tag here.
    auto tag = wire::uplinkTag(MustUUID(kSession), 1, 1, MustUUID(kUser), m.ConnectionID, packet, dest, payload).Value();
    // Written out by hand, not with the production writer, so an error in the layout cannot cancel
    // itself out. The port is big-endian: 27015 is 0x6987, hence 0x69, 0x87.
    return Cat({hops_prefix, Bytes("VRN"), {1, 203, 0, 113, 7, 0x69, 0x87}, {tag.begin(), tag.end()}, {1, 1},
                IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID), IdBytes(packet), payload});
  }
  // One IPv4 hop as it stands in front of an uplink: 3 bytes of magic, the type byte, 4 of address
  // and 2 of port, 10 in all.
  std::vector<uint8_t> Edge(const std::string& ip) {
    auto a = Addr(ip + ":" + std::to_string(port)).Addr.As4();
    return Cat({Bytes("EDG"), {1, a[0], a[1], a[2], a[3], uint8_t(port >> 8), uint8_t(port)}});
  }
  // The id is the last header field, directly before the payload. In a 107-byte uplink with 5
  // bytes of payload it starts at 107 - 5 - 16 = 86. The uplink must be at least that much longer
  // than its payload.
  static UUID PacketID(const std::vector<uint8_t>& uplink, size_t payload) {
    UUID id;
    std::memcpy(id.bytes.data(), uplink.data() + uplink.size() - payload - 16, 16);
    return id;
  }

  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  std::shared_ptr<FakeCoordinator> fake;
  std::shared_ptr<Multipath> mp;
  std::vector<std::shared_ptr<socket::UDPConn>> entries;
  uint16_t port = 0;
};

// Follows one connection from dial to close: the reported legs, one write seen on three legs,
// replies filtered and read once, then the clean-up.
TEST_F(PlainPacket, EveryDatagramOnEveryLegAndEachReplyReadOnce) {
  auto m = Meta(ThreeRoutes());
  auto c = Dial(m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->legCount(), 3u);
  // 1129 for three legs.
  EXPECT_EQ(c->FrontHeadroom(), 3 * 262 + 343);
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(log->Has("relay mode=udp-multipath"));
  EXPECT_TRUE(log->Has(" tcp_paths=0 udp_paths=3"));
  // Dialing has already reported the legs, stored under the connection id and in route order.
  auto legs = fake->selection->SessionLegs()[m->ConnectionID.String()];
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[1].PathKey, "127.0.0.2");

  auto w = c->WriteTo(Bytes("hello"), Addr("203.0.113.7:27015"));
  ASSERT_FALSE(w.err) << w.err.String();
  // The count is that of the caller's payload, not of the longer uplink.
  EXPECT_EQ(w.n, 5u);
  std::vector<Got> got;
  for (size_t i = 0; i < 3; i++) got.push_back(Receive(i));
  // The id is new for each datagram and cannot be predicted, so it is read from the first copy and
  // then required in all three.
  UUID packet = PacketID(got[0].bytes, 5);
  EXPECT_EQ(packet.Version(), 6);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(got[i].bytes, Uplink(*m, Edge("127.0.0." + std::to_string(i + 1)), packet, Bytes("hello")));

  // A foreign connection, an old-version id, then one reply on two legs and a second reply.
  auto src = Addr("203.0.113.7:27015");
  auto reply = [&](const UUID& conn, const UUID& id, std::string_view text) {
    return wire::buildDownlinkRelayPacket(MustUUID(kSession), src, conn, id, Bytes(text)).Value();
  };
  UUID r1 = common::uuid::NewV6(), r2 = common::uuid::NewV6();
  // This packet of another connection carries r1 too. If a rejected packet were remembered by id,
  // the real reply with r1 could be lost as a duplicate.
  ASSERT_TRUE(entries[2]->WriteTo(reply(common::uuid::NewV6(), r1, "foreign"), got[2].from).Ok());
  ASSERT_TRUE(entries[2]->WriteTo(reply(m->ConnectionID, MustUUID(kUser), "v4 id"), got[2].from).Ok());
  ASSERT_TRUE(entries[0]->WriteTo(reply(m->ConnectionID, r1, "pong"), got[0].from).Ok());
  // The second copy of r1. r2 is sent later over the same leg, so this copy is queued ahead of it
  // and the next read has to skip it to reach "pong2".
  ASSERT_TRUE(entries[1]->WriteTo(reply(m->ConnectionID, r1, "pong"), got[1].from).Ok());
  std::vector<uint8_t> buf(64);
  auto first = c->ReadFrom(buf);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + first.n), "pong");
  EXPECT_EQ(first.addr.String(), "203.0.113.7:27015");
  ASSERT_TRUE(entries[1]->WriteTo(reply(m->ConnectionID, r2, "pong2"), got[1].from).Ok());
  auto pb = common::buf::NewSize(64);
  auto second = c->ReadPacket(*pb);
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(std::string(pb->Bytes().begin(), pb->Bytes().end()), "pong2");

  EXPECT_FALSE(c->Close());
  // A repeated close runs nothing and reports no error.
  EXPECT_FALSE(c->Close());
  // Closing ran the unregister hook, which clears the reported legs.
  EXPECT_TRUE(fake->selection->SessionLegs().empty());
  EXPECT_TRUE(common::exceptions::Is(c->ReadFrom(buf).err, common::exceptions::ErrEOF()));
}

// The relay asks each leg whether it receives: the token goes back over
// that leg only, as an uplink of its own, and nothing of it reaches the game.
// A challenge of another connection or key is no challenge.
TEST_F(PlainPacket, AChallengeIsAnsweredOverItsLegAndNeverRead) {
  auto m = Meta(ThreeRoutes());
  auto c = Dial(m);
  ASSERT_TRUE(c);
  // Sent so that each entry learns the address of its leg; without it the challenges would have
  // nowhere to go.
  ASSERT_FALSE(c->WriteTo(Bytes("hello"), Addr("203.0.113.7:27015")).err);
  std::vector<Got> got;
  for (size_t i = 0; i < 3; i++) got.push_back(Receive(i));
  const auto src = Addr("203.0.113.7:27015");
  wire::ProofToken token{};
  for (size_t i = 0; i < token.size(); i++) token[i] = uint8_t(0xa0 + i);
  auto challenge = [&](const UUID& conn, const UUID& key) {
    return wire::buildRelayChallenge(key, src, conn, common::uuid::NewV6(), token).Value();
  };
  ASSERT_TRUE(entries[2]->WriteTo(challenge(common::uuid::NewV4(), MustUUID(kSession)), got[2].from).Ok());
  // Right connection, but built with the user id as the key instead of the session id. Like the
  // one before it, it goes to the third entry, which must stay silent below.
  ASSERT_TRUE(entries[2]->WriteTo(challenge(m->ConnectionID, MustUUID(kUser)), got[2].from).Ok());
  ASSERT_TRUE(entries[1]->WriteTo(challenge(m->ConnectionID, MustUUID(kSession)), got[1].from).Ok());
  auto answer = Receive(1);
  const auto want = wire::proofAnswer(token);
  // Guards the iterator arithmetic that follows, which would step before the beginning of a
  // shorter answer.
  ASSERT_GE(answer.bytes.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(answer.bytes.end() - ptrdiff_t(want.size()), answer.bytes.end()),
            std::vector<uint8_t>(want.begin(), want.end()));
  // 13 bytes are the 10 of the hop and the 3 of the magic, which shows that the hops of the second
  // leg were used.
  EXPECT_EQ(std::vector<uint8_t>(answer.bytes.begin(), answer.bytes.begin() + 13), Cat({Edge("127.0.0.2"), Bytes("VRN")}))
      << "an uplink of that leg";
  // Nothing on the other legs, and the game reads the reply after it only.
  for (size_t i : {0u, 2u}) {
    (void)entries[i]->SetReadDeadline(runtime::SystemClock().Now() + std::chrono::milliseconds(200));
    std::vector<uint8_t> buf(4096);
    // An error is the expected outcome: the deadline was cut to 200 ms because silence is what is
    // being tested.
    EXPECT_TRUE(entries[i]->ReadFrom(buf).err) << i;
  }
  auto reply = wire::buildDownlinkRelayPacket(MustUUID(kSession), src, m->ConnectionID, common::uuid::NewV6(),
                                              Bytes("pong")).Value();
  // Sent last. Had any challenge leaked through to the reader, ReadFrom would return that before
  // "pong".
  ASSERT_TRUE(entries[0]->WriteTo(reply, got[0].from).Ok());
  std::vector<uint8_t> buf(64);
  auto r = c->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "pong");
  EXPECT_FALSE(c->Close());
}

TEST_F(PlainPacket, WritesSucceedWhileOneLegCarries) {
  struct Case {
    std::vector<std::string> dead;
    bool ok;
  };
  // One dead leg of three must go unnoticed by the caller; with all three dead the error has to
  // surface.
  for (const auto& cs : {Case{{"127.0.0.2"}, true}, Case{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, false}}) {
    SCOPED_TRACE(cs.dead.size());
    Dead(cs.dead);
    auto c = Dial(Meta(ThreeRoutes()));
    ASSERT_TRUE(c);
    auto w = c->WriteTo(Bytes("hello"), Addr("203.0.113.7:27015"));
    // Exactly the advertised front room plus the payload: 1129 + 5 bytes. The header needs only
    // 102, so WritePacket takes the path that writes in front of the payload.
    auto b = common::buf::NewSize(c->FrontHeadroom() + 5);
    b->Resize(c->FrontHeadroom(), 0);
    (void)b->Write(Bytes("hello"));
    Error p = c->WritePacket(std::move(b), Addr("203.0.113.7:27015"));
    if (cs.ok) {
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, 5u);
      EXPECT_FALSE(p);
      // The live legs got both datagrams, the in-place one equal in form.
      for (size_t i : {size_t(0), size_t(2)}) {
        // WriteTo ran first, so the second datagram is the one from WritePacket, and it is the one
        // compared byte for byte.
        auto one = Receive(i), two = Receive(i);
        ASSERT_EQ(one.bytes.size(), two.bytes.size());
        EXPECT_EQ(Uplink(*Meta({}), Edge("127.0.0." + std::to_string(i + 1)), PacketID(two.bytes, 5), Bytes("hello")),
                  two.bytes);
      }
    } else {
      // The error of a leg comes back unchanged from both write methods.
      EXPECT_EQ(w.err.String(), "leg down");
      EXPECT_EQ(p.String(), "leg down");
    }
    (void)c->Close();
  }
}

TEST_F(PlainPacket, CredentialFailuresAndLongHops) {
  // The second hop is a domain name of 208 characters, which makes the header far longer than with
  // an IPv4 hop.
  auto m = Meta({MakeNodeRoute({"127.0.0.1", std::string(200, 'a') + ".example"})});
  auto c = Dial(m);
  ASSERT_TRUE(c);
  // A hop list that outgrows the front room: the leg gets a buffer of its own.
  auto b = common::buf::NewSize(8 + 5);
  // Only 8 bytes of front room against a header of 307, so the payload is copied into a new
  // buffer.
  b->Resize(8, 0);
  (void)b->Write(Bytes("hello"));
  ASSERT_FALSE(c->WritePacket(std::move(b), Addr("203.0.113.7:27015")));
  auto got = Receive(0);
  // The long hop is 3 of magic, 2 for type and length, 200 + 8 of name and 2 of port. Then come 3
  // of magic, 7 of destination, 82 of fixed fields and 5 of payload: 312. The entry itself takes
  // no space in the header.
  EXPECT_EQ(got.bytes.size(), 3 + 2 + 200 + 8 + 2 + 3 + 7 + 82 + 5);

  // The connection holds this same metadata object, so the change applies to its next write
  // without dialing again.
  m->Credentials = Creds("not-a-uuid", kSession);
  auto bad = common::buf::NewSize(400);
  bad->Resize(390, 0);
  (void)bad->Write(Bytes("x"));
  Error e = c->WritePacket(std::move(bad), Addr("203.0.113.7:27015"));
  EXPECT_TRUE(e.String().starts_with("invalid UUID")) << e.String();
  EXPECT_TRUE(c->WriteTo(Bytes("x"), Addr("203.0.113.7:27015")).err.String().starts_with("invalid UUID"));
  m->Credentials = nullptr;
  EXPECT_EQ(c->WriteTo(Bytes("x"), Addr("203.0.113.7:27015")).err.String(), "missing credentials");
  (void)c->Close();
}

// A refresh changes the hops of the leg with the same entry, on a live connection and without a
// new socket.
TEST_F(PlainPacket, RefreshesMoveHopsByEntry) {
  auto m = Meta(ThreeRoutes());
  auto c = Dial(m);
  ASSERT_TRUE(c);
  // The new route names only the second entry. The other two legs find no match and keep their
  // hops, hence the count of 1 in the log.
  fake->selection->PublishRoute("n1-ipv4-udp", MakeRelayRoute("n1-ipv4-udp", {MakeNodeRoute({"127.0.0.2", "10.9.9.9"})}));
  EXPECT_TRUE(log->Has("relay hops updated mode=udp-multipath"));
  EXPECT_TRUE(log->Has(" paths=1"));
  EXPECT_EQ(fake->selection->SessionLegs()[m->ConnectionID.String()][1].PathKey, "127.0.0.2->10.9.9.9");
  ASSERT_FALSE(c->WriteTo(Bytes("hi"), Addr("203.0.113.7:27015")).err);
  auto got = Receive(1);
  // The datagram still arrives at the second entry, but its header now begins with the hop behind
  // it. The entry shows up only in the path key.
  EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin(), got.bytes.begin() + 10), Edge("10.9.9.9"));
  (void)c->Close();
}

// In the first case two routes are asked for and one is returned: the route without UDP is not
// used to fill up as long as a capable one exists.
TEST(PlainUDPRoutes, Table) {
  struct Case {
    const char* name;
    std::vector<data::NodeRoute> routes;
    size_t count;
    std::vector<std::string> want;  // entry IPs
  };
  const Case cases[] = {
      {"udp-capable first", {MakeNodeRoute({"10.0.0.1"}, false), MakeNodeRoute({"10.0.0.2"})}, 2, {"10.0.0.2"}},
      {"none udp-capable: second pass", {MakeNodeRoute({"10.0.0.1"}, false), MakeNodeRoute({"10.0.0.2"}, false)}, 2,
       {"10.0.0.1", "10.0.0.2"}},
      {"same entry once", {MakeNodeRoute({"10.0.0.1"}), MakeNodeRoute({"10.0.0.1", "10.0.0.9"}), MakeNodeRoute({"10.0.0.3"})},
       3, {"10.0.0.1", "10.0.0.3"}},
      {"count caps", {MakeNodeRoute({"10.0.0.1"}), MakeNodeRoute({"10.0.0.2"}), MakeNodeRoute({"10.0.0.3"})}, 2,
       {"10.0.0.1", "10.0.0.2"}},
      {"hopless skipped", {MakeNodeRoute({}), MakeNodeRoute({"10.0.0.4"})}, 2, {"10.0.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the loop below, since plainUDPRoutes returns pointers into it.
    auto rr = MakeRelayRoute("t", c.routes);
    std::vector<std::string> got;
    for (const auto* r : plainUDPRoutes(*rr, c.count)) got.push_back(r->hops()[0].ip());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PlainPacket, DNSFlowsTakeThreeLegsAndNoLegIsAnError) {
  // With one route configured, three legs can come only from the minimum that applies to DNS.
  fake->Script([](FakeTable& t) { t.udp_routes[""] = 1; });
  auto m = Meta(ThreeRoutes());
  m->Destination = Addr("127.0.0.1:53");
  auto c = Dial(m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->legCount(), 3u);
  (void)c->Close();
  // A route without hops yields no leg, so the dial fails before the upstream is tried.
  auto none = mp->DialPacketConn(runtime::Background(), Meta({MakeNodeRoute({})}));
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().String(), "no routes or conns");
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
