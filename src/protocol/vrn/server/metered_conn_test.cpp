#include "protocol/vrn/server/metered_conn.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace wire::testing;
namespace socket = common::socket;
namespace exceptions = common::exceptions;

struct Pair {
  std::shared_ptr<socket::StreamConn> client, relay;
};
Pair Connect() {
  auto ln = socket::ListenTCP(socket::Address::Loopback4(0)).Value();
  auto client = socket::DialTCP(ln->LocalAddress()).Value();
  return {client, ln->Accept().Value()};
}

struct MeteredRelay {
  usageMeter meter{1};
  userTable users{meter};
  MeteredRelay() { (void)users.CreateUser({MustUUID(kUser), MustUUID(kSession), 2}); }
};

std::vector<uint8_t> Block(const adapter::InboundContext& m) {
  auto b = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  return {b->Bytes().begin(), b->Bytes().end()};
}

// Reads n bytes through the wrapper.
std::vector<uint8_t> ReadN(io::Reader& r, size_t n) {
  std::vector<uint8_t> out(n);
  auto got = io::ReadFull(r, out);
  out.resize(got.n);
  return out;
}

TEST(EdgeStream, ARelayStreamIsPassedOnAndCountedFromItsStart) {
  constexpr size_t kPrefix = 3 + 7;  // "EDG" and an IPv4 next hop, read by the intake
  {
    MeteredRelay relay;
    auto m = Metadata();
    auto [client, server] = Connect();
    auto edge = std::make_shared<edgeMeteredConn>(server, relay.users, relay.meter, kPrefix);
    ASSERT_FALSE(edge->Write(Bytes("hi")).err) << "the next hop may speak first";
    auto sent = Cat({Block(m), Bytes("stream bytes")});
    ASSERT_FALSE(client->Write(sent).err);
    EXPECT_EQ(ReadN(*edge, sent.size()), sent);
    ASSERT_FALSE(edge->Write(Bytes("reply")).err);
    ASSERT_FALSE(client->Write(Bytes("more")).err);
    EXPECT_EQ(ReadN(*edge, 4), Bytes("more"));
    auto c = edge->counters();
    ASSERT_TRUE(c);
    EXPECT_EQ(c, relay.users.GetUser(MustUUID(kUser))->usage);
    EXPECT_EQ(c->edgeUp, kPrefix + sent.size() + 4);
    EXPECT_EQ(c->edgeDown, 2u + 5);
  }
}

TEST(EdgeStream, AnythingElseIsClosedAndNothingPassesOn) {
  auto m = Metadata();
  auto wrong = m;
  wrong.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"a known user's failing code", Block(wrong)},
      {"a user this server does not know", Block(stranger)},
      {"no relay stream", Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"a chain of prefixes past 512 bytes", Cat({Bytes("EDG"), {0x03, 250}, std::vector<uint8_t>(250, 'a'), {0, 1},
                                                  Bytes("EDG"), {0x03, 250}, std::vector<uint8_t>(250, 'a'), {0, 1},
                                                  Bytes("EDG"), {0x03, 250}, std::vector<uint8_t>(250, 'a')})},
  };
  for (const auto& [name, bytes] : cases) {
    MeteredRelay relay;
    auto [client, server] = Connect();
    edgeMeteredConn edge(server, relay.users, relay.meter, 10);
    ASSERT_FALSE(client->Write(bytes).err) << name;
    uint8_t buf[64];
    auto r = edge.Read(buf);
    EXPECT_EQ(r.n, 0u) << name;
    EXPECT_TRUE(exceptions::Is(r.err, ErrNotRelayStream())) << name << ": " << r.err.Text();
    EXPECT_TRUE(exceptions::Is(edge.Read(buf).err, ErrNotRelayStream())) << name;
    EXPECT_FALSE(edge.counters()) << name;
    EXPECT_EQ(relay.users.GetUser(MustUUID(kUser))->usage->edgeUp, 0u) << name;
  }
}

TEST(EdgeDatagram, ForwardedOnlyAsARelayPacketOfAUserOfTheTable) {
  MeteredRelay relay;
  UUID packet = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");
  auto build = [&](std::string_view user, std::string_view session) {
    auto m = Metadata();
    m.Credentials = Creds(user, session);
    return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, packet, Bytes("x")).Value();
  };
  auto good = edgeUDPForward(build(kUser, kSession), 100, relay.users, relay.meter);
  EXPECT_TRUE(good.forward);
  EXPECT_EQ(good.counters->edgeUp, 100u);
  EXPECT_FALSE(edgeUDPForward(build(kUser, "00112233-4455-6677-8899-aabbccddee00"), 100, relay.users, relay.meter).forward);
  EXPECT_FALSE(edgeUDPForward(Bytes("not a relay packet at all"), 25, relay.users, relay.meter).forward);
  // A user this server does not know: neither forwarded nor given a record.
  auto stranger = edgeUDPForward(build("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession), 90, relay.users, relay.meter);
  EXPECT_FALSE(stranger.forward);
  EXPECT_FALSE(stranger.counters);
  auto deltas = relay.meter.flush();
  EXPECT_EQ(deltas.size(), 1u);
}

// A stream the intake has decided: what it read after the prefix comes
// first, and everything it read is counted at once.
TEST(EdgeStream, ADecidedStreamPassesItsHeadOnFirst) {
  MeteredRelay relay;
  auto [client, server] = Connect();
  auto counters = relay.users.GetUser(MustUUID(kUser))->usage;
  edgeMeteredConn edge(server, relay.users, relay.meter, counters, Bytes("head"), 14);
  EXPECT_EQ(counters->edgeUp, 14u);
  ASSERT_FALSE(client->Write(Bytes("rest")).err);
  EXPECT_EQ(ReadN(edge, 8), Bytes("headrest"));
  ASSERT_FALSE(edge.Write(Bytes("back")).err);
  EXPECT_EQ(counters->edgeUp, 18u);
  EXPECT_EQ(counters->edgeDown, 4u);
}

TEST(PlainStream, CountsBothWays) {
  MeteredRelay relay;
  auto [client, server] = Connect();
  auto counters = relay.users.GetUser(MustUUID(kUser))->usage;
  meteredConn plain(server, server, counters);
  ASSERT_FALSE(client->Write(Bytes("GET /")).err);
  EXPECT_EQ(ReadN(plain, 5), Bytes("GET /"));
  ASSERT_FALSE(plain.Write(Bytes("HTTP/1.0 200")).err);
  EXPECT_EQ(counters->relayUp, 5u);
  EXPECT_EQ(counters->relayDown, 12u);
  EXPECT_FALSE(plain.CloseWrite());
  uint8_t buf[32];
  EXPECT_EQ(ReadN(*client, 12), Bytes("HTTP/1.0 200"));
  EXPECT_TRUE(exceptions::Is(client->Read(buf).err, exceptions::ErrEOF()));
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
