/*
 * Checks the relay's parsing and authentication against packets and stream headers made by the
 * wire code itself. Relay holds a table with one known user; variants of the same metadata with
 * another session or another user then lead to each verdict. Further tests cover how long a lent
 * table entry lives, the walk over edge prefixes with cut and unknown addresses, and the quoting
 * of names in log text.
 */
#include "protocol/vrn/server/checks.h"

#include <gtest/gtest.h>

#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace wire::testing;

// The 6 that opens the third group is the version the relay asks for.
const UUID kPacket = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");

// A relay that knows the test user with the test session.
struct Relay {
  // The table is built on the meter, so the meter has to be declared first: it is then constructed
  // earlier and destroyed later.
  usageMeter meter;
  userTable users{meter};
  Relay() { (void)users.CreateUser({MustUUID(kUser), MustUUID(kSession), 2}); }
};

std::vector<uint8_t> Uplink(const adapter::InboundContext& m, std::vector<Socksaddr> hops = {}, UUID packet = kPacket,
                            std::string payload = "segment") {
  return wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, packet, Bytes(payload)).Value();
}

TEST(RelayPacketChecks, VerdictsInOrder) {
  Relay relay;
  auto m = Metadata();
  auto other_session = m;
  // The user is known but the code is made with another session id, so the lookup succeeds and the
  // comparison fails.
  other_session.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  UUID v4 = kPacket;
  // The version is the high half of byte 6, so 0x6e becomes 0x4e. The packet is built with this
  // id, which keeps its code good and leaves the version as the only thing wrong.
  v4.bytes[6] = (v4.bytes[6] & 0x0f) | 0x40;
  auto good = Uplink(m, {Addr("192.0.2.10:8080"), Addr("[2001:db8::2]:8080")});
  // 3 bytes of tag, 7 of address and 63 zeros make 73, the least that is parsed. After the code,
  // count and flag the user id reads as all zeros, which the table does not hold; the connection
  // id is already cut.
  auto short73 = Cat({Bytes("VRN"), {0x01, 1, 2, 3, 4, 0, 80}, std::vector<uint8_t>(63, 0)});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    relayVerdict want;
  };
  std::vector<Case> cases = {
      {"a UDP leg's packet, prefixes and all", good, relayVerdict::kOk},
      {"wrong code", Uplink(other_session), relayVerdict::kBadCode},
      {"unknown user", Uplink(stranger), relayVerdict::kUnknownUser},
      {"version 4 packet id", Uplink(m, {}, v4), relayVerdict::kBadPacketId},
      {"72 bytes", std::vector<uint8_t>(short73.begin(), short73.end() - 1), relayVerdict::kMalformed},
      {"73 bytes reach the checks", short73, relayVerdict::kUnknownUser},
      {"bad prefix", Cat({Bytes("XYZ"), good}), relayVerdict::kMalformed},
  };
  // Not const, because the check takes a span of writable bytes.
  for (auto& c : cases) {
    auto got = checkRelayPacket(c.bytes, relay.users);
    EXPECT_EQ(got.verdict, c.want) << c.name;
  }
  auto got = checkRelayPacket(good, relay.users);
  EXPECT_EQ(got.packet.length, good.size());
  EXPECT_EQ(got.packet.destination, m.Destination);
  EXPECT_EQ(got.packet.connection, m.ConnectionID);
  EXPECT_EQ(got.packet.packet, kPacket);
  EXPECT_EQ(got.packet.udp, 1);
  EXPECT_EQ(std::string(got.packet.payload.begin(), got.packet.payload.end()), "segment");
  ASSERT_TRUE(got.user);
  // The 2 comes from the table entry made in Relay, not from the packet.
  EXPECT_EQ(got.user->routes, 2);
}

// A datagram's user is lent, not referenced: the entry must outlive any
// change of the table while the loan is out, and a removal must still be
// seen by the very next lookup. Loans nest (a hook may look up again).
TEST(UserTable, ALoanKeepsItsEntryThroughChangesAndTheNextLookupSeesThem) {
  Relay relay;
  const UUID user = MustUUID(kUser);
  // The pointer returned by GetUser is gone at the end of this statement, so from here on only the
  // table and its loans can keep the entry alive.
  std::weak_ptr<const userSession> entry = relay.users.GetUser(user);
  {
    auto outer = relay.users.LendUser(user);
    ASSERT_TRUE(outer);
    // From here the outer loan alone speaks for the removed entry, while lookups already work on
    // the changed table.
    relay.users.DeleteUser(user);
    EXPECT_FALSE(relay.users.LendUser(user)) << "a removed user is found by no later lookup";
    EXPECT_FALSE(relay.users.GetUser(user));
    (void)relay.users.CreateUser({user, MustUUID("00112233-4455-6677-8899-aabbccddee00"), 1});
    {
      auto inner = relay.users.LendUser(user);
      ASSERT_TRUE(inner);
      // The inner loan sees the new entry with 1 route; the outer one still shows 2 further down.
      EXPECT_EQ(inner->routes, 1);
      (void)relay.users.UpdateUsers({});
    }
    EXPECT_FALSE(entry.expired()) << "the outer loan's entry went while it was out";
    EXPECT_EQ(outer->sessionID, MustUUID(kSession));
    EXPECT_EQ(outer->routes, 2);
  }
  EXPECT_FALSE(relay.users.GetUser(user));
  EXPECT_TRUE(entry.expired()) << "the tables read while loans were out are let go with the last";
}

TEST(StreamIntake, AuthenticationAndGameNetwork) {
  Relay relay;
  auto m = Metadata();
  // Without hops there is no edge prefix, so the block opens with the tag that readStreamAuth
  // expects to be consumed already.
  auto block = wire::relayTCPAuth({}, FlowOf(m), 0).Value();
  std::vector<uint8_t> bytes(block->Bytes().begin(), block->Bytes().end());
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "VRN");
  // Takes its own copy of the bytes, so the buffer made over them stays valid for the whole read;
  // the result keeps its destination bytes in a vector of its own.
  auto read = [&](std::vector<uint8_t> in) {
    auto r = common::buf::As(in);
    r->Advance(3);
    return readStreamAuth(*r);
  };
  auto auth = read(bytes);
  ASSERT_TRUE(auth.Ok()) << auth.Err().Text();
  EXPECT_EQ(auth->destination, m.Destination);
  EXPECT_EQ(auth->connection, m.ConnectionID);
  EXPECT_EQ(verifyStreamAuth(*auth, relay.users), relayVerdict::kOk);
  auto bad = *auth;
  // One flipped bit in the last byte is enough, which shows that the comparison runs to the end of
  // the code.
  bad.code[31] ^= 1;
  EXPECT_EQ(verifyStreamAuth(bad, relay.users), relayVerdict::kBadCode);
  bad = *auth;
  // The code no longer fits either, but the user is looked up first and decides the verdict.
  bad.user.bytes[0] ^= 1;
  EXPECT_EQ(verifyStreamAuth(bad, relay.users), relayVerdict::kUnknownUser);
  EXPECT_FALSE(read(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)).Ok()) << "a cut block";

  struct Case {
    uint16_t port;
    bool flag_read;
    uint8_t flag;
    std::string_view want;
  };
  // The ports sit on both edges of the range: 26999 and 28000 are outside, 27999 is inside. A flag
  // of 1 makes 28000 "udp" all the same, and a flag of 0 does not take 27015 out.
  for (auto c : {Case{27015, true, 0, "udp"}, Case{28000, true, 0, "tcp"}, Case{28000, true, 1, "udp"},
                 Case{26999, false, 0, "tcp"}, Case{27999, false, 0, "udp"}}) {
    EXPECT_EQ(carrierGameNetwork(c.port, c.flag_read, c.flag), c.want) << c.port;
  }
}

TEST(EdgeChecks, PrefixWalks) {
  // Both addresses take 7 bytes, the second as 4 plus a 3-letter name, so each prefix is 10 bytes
  // and the pair puts the tag at offset 20.
  auto v4 = std::vector<uint8_t>{0x01, 192, 0, 2, 10, 0x1f, 0x90};
  auto dom = Cat({{0x03, 3}, Bytes("abc"), {0, 80}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int skip;
    bool could;
  };
  // The cut address holds 6 bytes and could still be completed. The unknown family has 304, more
  // than the 262 that the tag and the longest address need, so no further byte could help it.
  std::vector<Case> cases = {
      {"empty", {}, -1, true},
      {"ED", Bytes("ED"), -1, true},
      {"VR", Bytes("VR"), -1, true},
      {"XY", Bytes("XY"), -1, false},
      {"VRN", Bytes("VRN"), 0, true},
      {"two prefixes", Cat({Bytes("EDG"), v4, Bytes("EDG"), dom, Bytes("VRN")}), 20, true},
      {"other tag", Cat({Bytes("EDG"), v4, Bytes("XYZ")}), -1, false},
      {"cut address", Cat({Bytes("EDG"), {0x04, 1, 2}}), -1, true},
      {"unknown family", Cat({Bytes("EDG"), {0x07}, std::vector<uint8_t>(300, 0)}), -1, false},
      {"family 0", Cat({Bytes("EDG"), {0, 0, 0}, Bytes("VRN")}), 6, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipEdgePrefixes(c.bytes), c.skip) << c.name;
    EXPECT_EQ(couldBeRelayPrefix(c.bytes), c.could) << c.name;
  }
}

TEST(EdgeChecks, UsersNamedByEdgeTraffic) {
  Relay relay;
  auto m = Metadata();
  auto stranger = m;
  stranger.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession);
  auto wrong = m;
  wrong.Credentials = Creds(kUser, "00112233-4455-6677-8899-aabbccddee00");
  // What follows the first prefix: here the packet itself.
  EXPECT_EQ(edgeUDPUser(Uplink(m), relay.users).verdict, edgeVerdict::kNamed);
  EXPECT_EQ(edgeUDPUser(Uplink(m), relay.users).user, MustUUID(kUser));
  auto s = edgeUDPUser(Uplink(stranger), relay.users);
  EXPECT_EQ(s.verdict, edgeVerdict::kUnknownUser) << "a user this server does not know";
  // The unknown id is returned along with the verdict, so a caller can name it.
  EXPECT_EQ(s.user, MustUUID("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9"));
  EXPECT_EQ(edgeUDPUser(Uplink(wrong), relay.users).verdict, edgeVerdict::kBadCode);
  EXPECT_EQ(edgeUDPUser(Bytes("hello, anything at all"), relay.users).verdict, edgeVerdict::kNotRelay);

  auto block = [](const adapter::InboundContext& md, std::vector<Socksaddr> hops) {
    auto b = wire::relayTCPAuth(hops, FlowOf(md), 0).Value();
    return std::vector<uint8_t>(b->Bytes().begin(), b->Bytes().end());
  };
  // The hop's prefix is still in front of the block here, so the check has to step over it before
  // it finds the tag.
  EXPECT_EQ(edgeTCPUser(block(m, {Addr("192.0.2.1:1")}), relay.users).verdict, edgeVerdict::kNamed);
  EXPECT_EQ(edgeTCPUser(block(wrong, {}), relay.users).verdict, edgeVerdict::kBadCode);
  EXPECT_EQ(edgeTCPUser(block(stranger, {}), relay.users).verdict, edgeVerdict::kUnknownUser);
  // One byte short of the code's end: for a stream this means waiting, where a datagram would be
  // refused.
  auto full = block(m, {});
  EXPECT_EQ(edgeTCPUser(std::vector<uint8_t>(full.begin(), full.end() - 1), relay.users).verdict,
            edgeVerdict::kUndecided);
  EXPECT_EQ(edgeTCPUser(Bytes("ED"), relay.users).verdict, edgeVerdict::kUndecided);
  EXPECT_EQ(edgeTCPUser(Bytes("GET / HTTP/1.1"), relay.users).verdict, edgeVerdict::kNotRelay);
  // Long names before any "VRN": undecided until the 512th byte.
  std::vector<uint8_t> chain;
  while (chain.size() < 600) chain = Cat({chain, Bytes("EDG"), {0x03, 200}, std::vector<uint8_t>(200, 'a'), {0, 1}});
  // Each prefix in the chain is 207 bytes, so 511 bytes hold two whole ones and 97 bytes of a
  // third, still a valid beginning. One byte more leaves the chain just as plausible, and it is
  // the limit that ends the wait.
  EXPECT_EQ(edgeTCPUser(std::span(chain).first(511), relay.users).verdict, edgeVerdict::kUndecided);
  EXPECT_EQ(edgeTCPUser(std::span(chain).first(512), relay.users).verdict, edgeVerdict::kNotRelay);
}

// Names from the wire in a log line: quoted, so neither a line break, an
// escape nor a blank passes for the line's own text.
TEST(WireText, NamesAreQuotedAndAddressesAreNot) {
  Socksaddr name, hostile;
  name.Fqdn = "game.example";
  name.Port = 27015;
  // Holds a line break, a made-up field and a terminal escape, each of which would alter the log
  // if written as it is.
  hostile.Fqdn = "x connUUID=1\nINFO forged\x1b[31m";
  hostile.Port = 7;
  EXPECT_EQ(wireText(Addr("10.79.0.1:7")), "10.79.0.1:7");
  EXPECT_EQ(wireText(Addr("[fd79::1]:7")), "[fd79::1]:7");
  // The port is inside the quotes, because the whole address text is quoted and not the name
  // alone.
  EXPECT_EQ(wireText(name), "\"game.example:27015\"");
  EXPECT_EQ(wireText(hostile), "\"x connUUID=1\\nINFO forged\\x1b[31m:7\"");
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
