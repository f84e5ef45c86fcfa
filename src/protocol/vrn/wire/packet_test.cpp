/*
 * Compares packets, tags and prefixes with layouts written out by hand and with HMACs computed by
 * openssl, so an error shared by builder and parser still shows. The usual course is to build one
 * good packet, cut it at fixed offsets, then change a single input and expect another tag or a
 * refusal. Replay windows, credential choice and MTU sums are checked with small worked values.
 * Two kinds of state outlive a test: the published credentials, which the test that sets them
 * clears again, and the per-thread memory behind sessionMac and uplinkTagMatches.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/mac.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {
namespace {

using namespace testing;
namespace exceptions = common::exceptions;

// Version 6, the first digit of the third group, is what the downlink parser insists on.
const UUID kPacket = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");

// Address fields as the relays read them.
const std::vector<uint8_t> kHopA = {0x01, 192, 0, 2, 10, 0x1f, 0x90};  // 192.0.2.10:8080
// Type 0x04, 16 address bytes and a big-endian port make 19 bytes; the IPv4 form with type 0x01
// has 4 address bytes and makes 7. The offsets in these tests rest on those two lengths.
const std::vector<uint8_t> kHopB = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x1f, 0x90};
const std::vector<uint8_t> kDest = {0x01, 203, 0, 113, 7, 0x69, 0x87};  // 203.0.113.7:27015

TEST(RelayPacket, UplinkOnAUDPLegCarriesOnePrefixPerHopInOrder) {
  auto m = Metadata();
  std::vector<Socksaddr> hops = {Addr("192.0.2.10:8080"), Addr("[2001:db8::2]:8080")};
  auto payload = Bytes("game");
  auto got = buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, kPacket, payload);
  ASSERT_TRUE(got.Ok()) << got.Err().Text();

  // The two 1 bytes are the route count and the UDP flag. The edge prefixes are left out, as the
  // tag does not cover them.
  auto covered = Cat({Bytes("VRN-UP"), {1, 1}, IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID), IdBytes(kPacket),
                      kDest, payload});
  std::string tag = OpensslHmac(MustUUID(kSession), covered);
  ASSERT_EQ(tag.size(), 64u) << "openssl mac failed";
  auto want_head = Cat({Bytes("EDG"), kHopA, Bytes("EDG"), kHopB, Bytes("VRN"), kDest});
  // 42 bytes of head (10 + 22 for the hops, 10 for magic and destination), 82 for the tag (32),
  // the two flag bytes and three ids (48), and 4 of payload make 128.
  ASSERT_EQ(got->size(), want_head.size() + 82 + payload.size());
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->begin() + want_head.size()), want_head);
  EXPECT_EQ(Hex(std::span(*got).subspan(want_head.size(), 32)), tag);
  // Behind the tag the fields follow in the order the tag covers them, only without the label and
  // with the destination moved ahead of the tag.
  auto want_tail = Cat({{1, 1}, IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID), IdBytes(kPacket), payload});
  EXPECT_EQ(std::vector<uint8_t>(got->begin() + want_head.size() + 32, got->end()), want_tail);
}

// Prefixes, the shared head and the payload sent side by side are the packet
// built whole, for every hop count the carrier meets.
TEST(RelayPacket, SharedHeadWithPerLegPrefixesIsTheWholePacket) {
  auto m = Metadata();
  auto payload = Bytes("game");
  std::vector<std::vector<Socksaddr>> legs = {{}, {Addr("192.0.2.10:8080")},
                                              {Addr("192.0.2.10:8080"), Addr("[2001:db8::2]:8080")}};
  auto head = buildRelayUplinkHead(FlowOf(m), "udp", m.Destination, kPacket, payload);
  ASSERT_TRUE(head.Ok()) << head.Err().Text();
  for (const auto& hops : legs) {
    std::vector<uint8_t> got(relayEdgePrefixesLen(hops));
    ASSERT_EQ(putRelayEdgePrefixes(got, hops).Value(), got.size());
    got.insert(got.end(), head->View().begin(), head->View().end());
    got.insert(got.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, kPacket, payload).Value()) << hops.size();
  }
  // Three bytes take the first edge magic but not the address after it, so the failure comes in
  // the middle of a prefix.
  std::vector<uint8_t> small(3);
  EXPECT_FALSE(putRelayEdgePrefixes(small, legs[1]).Ok());
  adapter::InboundContext none;
  EXPECT_FALSE(buildRelayUplinkHead(FlowOf(none), "udp", Addr("1.2.3.4:5"), kPacket, payload).Ok());
}

TEST(RelayPacket, TagCoversItsFieldsAndThePayload) {
  auto m = Metadata();
  // Skips the prefixes, the 3 bytes of magic and the 7 of an IPv4 destination. prefix_len is 0
  // without hops and 10 for one IPv4 hop.
  auto tagOf = [](const std::vector<uint8_t>& pkt, size_t prefix_len) {
    return std::vector<uint8_t>(pkt.begin() + prefix_len + 3 + 7, pkt.begin() + prefix_len + 3 + 7 + 32);
  };
  auto base = buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, kPacket, Bytes("x")).Value();
  auto base_tag = tagOf(base, 0);

  // Edge prefixes do not change it (each edge strips its own); the payload does.
  std::vector<Socksaddr> hops = {Addr("192.0.2.10:8080")};
  EXPECT_EQ(tagOf(buildRelayPacket(FlowOf(m), "udp", m.Destination, hops, kPacket, Bytes("x")).Value(), 10), base_tag);
  EXPECT_NE(tagOf(buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, kPacket, Bytes("y")).Value(), 0), base_tag);
  EXPECT_NE(tagOf(buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, kPacket, Bytes("xx")).Value(), 0), base_tag);

  struct Case {
    const char* name;
    // Gets the inputs by reference and changes one, so a tag that stays the same points to the
    // input left out of the HMAC.
    std::function<void(InboundContext&, std::string&, Socksaddr&, UUID&)> change;
  };
  // The session stays kSession throughout, in the user case too; a changed tag therefore comes
  // from the covered bytes and not from another key. The new destination is IPv4 again, which
  // keeps tagOf's offsets right.
  std::vector<Case> cases = {
      {"route count", [](auto& md, auto&, auto&, auto&) {
         auto s = std::make_shared<data::ProfileState>();
         s->set_route_connections(3);
         md.ProfileState = s;
       }},
      {"udp flag", [](auto&, auto& net, auto&, auto&) { net = "tcp"; }},
      {"user", [](auto& md, auto&, auto&, auto&) { md.Credentials = Creds("6f1c2a3b-4d5e-4f60-8172-839405a6b7c9", kSession); }},
      {"connection", [](auto& md, auto&, auto&, auto&) { md.ConnectionID.bytes[15] ^= 1; }},
      {"packet", [](auto&, auto&, auto&, auto& id) { id.bytes[15] ^= 1; }},
      {"destination", [](auto&, auto&, auto& d, auto&) { d = Addr("203.0.113.8:27015"); }},
  };
  for (const auto& c : cases) {
    auto md = Metadata();
    std::string net = "udp";
    Socksaddr dest = md.Destination;
    UUID id = kPacket;
    c.change(md, net, dest, id);
    auto pkt = buildRelayPacket(FlowOf(md), net, dest, {}, id, Bytes("x"));
    ASSERT_TRUE(pkt.Ok()) << c.name;
    EXPECT_NE(tagOf(*pkt, 0), base_tag) << c.name;
  }
}

TEST(RelayPacket, AuthenticationBlockAndFramesOfACarrierLeg) {
  for (std::string net : {"udp", "tcp"}) {
    auto m = Metadata();
    std::vector<Socksaddr> hops = {Addr("192.0.2.10:8080")};
    common::buf::BufferPtr sink = common::buf::NewSize(512);
    ASSERT_FALSE(writeTCPPathAuth(FlowOf(m), net, {.hops = hops, .conn = sink.get()}));
    std::vector<uint8_t> got(sink->Bytes().begin(), sink->Bytes().end());

    // Unlike an uplink tag this one has no label and does not cover the UDP flag, so it is the
    // same for both networks.
    auto covered = Cat({kDest, IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID)});
    std::string tag = OpensslHmac(MustUUID(kSession), covered);
    auto head = Cat({Bytes("EDG"), kHopA, Bytes("VRN"), kDest, IdBytes(MustUUID(kUser)), IdBytes(m.ConnectionID)});
    // 10 bytes of prefix, 10 of magic and destination and 32 of ids, then the 32-byte tag and the
    // two bytes behind it: 86.
    ASSERT_EQ(got.size(), head.size() + 32 + 2) << net;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + head.size()), head);
    EXPECT_EQ(Hex(std::span(got).subspan(head.size(), 32)), tag);
    EXPECT_EQ(got[got.size() - 2], 0x01);
    EXPECT_EQ(got[got.size() - 1], net == "udp" ? 0x01 : 0x00) << net;
  }
  // The same session's TCP frames carry no prefixes: the hops travelled in the block.
  auto m = Metadata();
  auto body = buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, kPacket, Bytes("p")).Value();
  auto frame = encodeTCPRelayFrame(body).Value();
  EXPECT_EQ(std::string(frame.begin() + 2, frame.begin() + 5), "VRN");
}

TEST(RelayPacket, AuthBlockLeavesTheSpareRoomAndWithoutCarrierIsPlain) {
  auto m = Metadata();
  auto b = relayTCPAuth({}, FlowOf(m), 5).Value();
  // Magic, IPv4 destination, user id, connection id and tag: 74 bytes. The spare room is free
  // space and not part of the length.
  EXPECT_EQ(b->Len(), 3u + 7 + 16 + 16 + 32);
  EXPECT_EQ(b->FreeLen(), 5u);
}

TEST(Credentials, ChoiceBetweenTheConnectionsAndThePublishedRecord) {
  constexpr std::string_view kOther = "6f1c2a3b-4d5e-4f60-8172-839405a6b7c9";
  constexpr std::string_view kNewSession = "00112233-4455-6677-8899-aabbccddee00";
  struct Case {
    const char* name;
    std::optional<CredentialIDs> own;
    std::shared_ptr<const PublishedCredentials> published;
    std::string_view want_session;  // empty: missing credentials
  };
  // The rule behind the cases: the published record is used if the connection has no credentials
  // or names the same user. A connection of another user stays with its own, whatever is
  // published.
  std::vector<Case> cases = {
      {"only published", {}, Published(kUser, kNewSession), kNewSession},
      {"same user follows the published session", CredentialIDs{kUser, kSession}, Published(kUser, kNewSession),
       kNewSession},
      {"another user keeps its own", CredentialIDs{kOther, kSession}, Published(kUser, kNewSession), kSession},
      {"only own", CredentialIDs{kUser, kSession}, nullptr, kSession},
      {"neither", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    RelayFlow m;
    m.credentials = c.own;
    setPublishedCredentials(c.published);
    auto got = relayCredentials(m);
    if (c.want_session.empty()) {
      ASSERT_FALSE(got.Ok()) << c.name;
      EXPECT_TRUE(exceptions::Is(got.Err(), ErrMissingCredentials())) << c.name;
    } else {
      ASSERT_TRUE(got.Ok()) << c.name;
      EXPECT_EQ(got->session_id, MustUUID(c.want_session)) << c.name;
    }
  }
  // Cleared for the check below, where a published session for kUser would be taken in place of
  // the malformed one, and for the tests that expect no credentials.
  setPublishedCredentials(nullptr);
  RelayFlow bad;
  bad.credentials = CredentialIDs{kUser, "not-a-uuid"};
  auto got = relayCredentials(bad);
  ASSERT_FALSE(got.Ok());
  EXPECT_NE(got.Err().Text().find("invalid UUID"), std::string::npos);
  // No packet without credentials.
  EXPECT_FALSE(buildRelayPacket(RelayFlow{}, "udp", Addr("1.2.3.4:5"), {}, kPacket, {}).Ok());
}

TEST(RelayPacket, PipePlaceholderTargetUsesTheConnectionsDestination) {
  auto m = Metadata();
  Socksaddr pipe;
  // This name, a null target and an address that is not valid each fall back to the connection's
  // own destination; a real address given for the packet is used as it stands.
  pipe.Fqdn = "velkor-pipe";
  Socksaddr other = Addr("198.51.100.1:53");
  EXPECT_EQ(relayPacketDestination(FlowOf(m), &pipe), m.Destination);
  EXPECT_EQ(relayPacketDestination(FlowOf(m), nullptr), m.Destination);
  Socksaddr invalid;
  EXPECT_EQ(relayPacketDestination(FlowOf(m), &invalid), m.Destination);
  EXPECT_EQ(relayPacketDestination(FlowOf(m), &other), other);
}

TEST(Downlink, ChecksInOrderAndMarksDuplicates) {
  const UUID conn = MustUUID(kConn);
  const UUID key = MustUUID(kSession);
  const UUID packet = MustUUID("1ee83a2c-7b5d-6e12-8000-000000000002");
  auto good = buildDownlinkRelayPacket(key, Addr("203.0.113.7:27015"), conn, packet, Bytes("reply")).Value();
  UUID v4 = packet;
  v4.bytes[6] = (v4.bytes[6] & 0x0f) | 0x40;
  auto flipped = [&](size_t at) {
    auto b = good;
    b[at] ^= 1;
    return b;
  };
  const size_t tag_at = 3 + 7 + 32;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // The parser stops at its first failed check, so each case is in order up to the check it names.
  // The flipped bytes leave the form intact: byte 4 is in the source address behind its type byte,
  // and byte 41 is the last of the packet id, away from the version. So only the tag can catch
  // them.
  std::vector<Case> cases = {
      {"two bytes", Bytes("VR"), ErrInvalidMagic()},
      {"wrong magic", Cat({Bytes("EDG"), kDest}), ErrInvalidMagic()},
      {"other connection", buildDownlinkRelayPacket(key, Addr("1.2.3.4:5"), MustUUID(kUser), packet, {}).Value(),
       ErrInvalidConnectionUUID()},
      {"ends after the connection id", Cat({Bytes("VRN"), kDest, IdBytes(conn)}), exceptions::ErrEOF()},
      {"version 4 packet id", buildDownlinkRelayPacket(key, Addr("1.2.3.4:5"), conn, v4, {}).Value(),
       ErrInvalidPacketVersion()},
      {"cut tag", Cat({Bytes("VRN"), kDest, IdBytes(conn), IdBytes(packet), std::vector<uint8_t>(31, 0)}),
       ErrTruncatedPacket()},
      // What anyone who saw the connection id can send: no tag of the session.
      {"no tag", Cat({Bytes("VRN"), kDest, IdBytes(conn), IdBytes(packet), Bytes("reply..............................")}),
       ErrInvalidTag()},
      {"other key", buildDownlinkRelayPacket(MustUUID(kConn), Addr("203.0.113.7:27015"), conn, packet, Bytes("reply"))
                        .Value(),
       ErrInvalidTag()},
      {"source changed", flipped(4), ErrInvalidTag()},
      {"packet id changed", flipped(3 + 7 + 16 + 15), ErrInvalidTag()},
      {"tag changed", flipped(tag_at), ErrInvalidTag()},
      {"payload changed", flipped(good.size() - 1), ErrInvalidTag()},
      {"payload cut", std::vector<uint8_t>(good.begin(), good.end() - 1), ErrInvalidTag()},
  };
  auto dedup = newRelayPacketDedupCache();
  for (const auto& c : cases) {
    auto b = common::buf::As(c.bytes);
    auto got = parseDownlinkRelayPacket(*b, *dedup, conn, key);
    ASSERT_FALSE(got.Ok()) << c.name;
    EXPECT_TRUE(exceptions::Is(got.Err(), c.want)) << c.name << ": " << got.Err().Text();
  }
  auto truncated_addr = Cat({Bytes("VRN"), {0x01, 1, 2}});
  EXPECT_FALSE(parseDownlinkRelayPacket(*common::buf::As(truncated_addr), *dedup, conn, key).Ok());

  // The tag over label, source, connection, packet id and payload, as openssl computes it.
  auto covered = Cat({Bytes("VRN-DOWN"), kDest, IdBytes(conn), IdBytes(packet), Bytes("reply")});
  EXPECT_EQ(Hex(std::span(good).subspan(tag_at, 32)), OpensslHmac(key, covered));

  // The forged copies above left no trace in the duplicate memory: the real
  // one passes, and the second leg's copy is flagged, payload intact, a view
  // into its buffer.
  for (bool want_dup : {false, true}) {
    auto copy = good;
    auto b = common::buf::As(copy);
    auto got = parseDownlinkRelayPacket(*b, *dedup, conn, key);
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(got->duplicate, want_dup);
    EXPECT_EQ(got->packet_id, packet);
    EXPECT_EQ(got->source, Addr("203.0.113.7:27015"));
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "reply");
    // The payload of 5 bytes starts 5 before the end of copy itself, which shows that it was not
    // copied out.
    EXPECT_EQ(got->payload.data(), copy.data() + copy.size() - 5);
  }
}

// A challenge is a downlink whose tag is over another label: a client that
// does not know challenges drops it as forged; one that does finds its token
// only in a whole challenge of its connection and key.
TEST(Challenge, OldClientsDropItAndNewOnesReadItsTokenOnly) {
  // The packet id has to be version 6: the downlink parser tests that before the tag and would
  // otherwise refuse the challenge for the wrong reason.
  const UUID key = MustUUID(kSession), conn = MustUUID(kConn), packet = common::uuid::NewV6();
  const Socksaddr src = Addr("203.0.113.7:27015");
  ProofToken token;
  for (size_t i = 0; i < token.size(); i++) token[i] = uint8_t(i * 7);
  auto c = buildRelayChallenge(key, src, conn, packet, token).Value();
  auto dedup = newRelayPacketDedupCache();
  auto as_downlink = parseDownlinkRelayPacket(*common::buf::As(c), *dedup, conn, key);
  ASSERT_FALSE(as_downlink.Ok());
  EXPECT_TRUE(exceptions::Is(as_downlink.Err(), ErrInvalidTag()));
  EXPECT_EQ(parseRelayChallenge(c, conn, key), token);
  // The tag over label, source, connection, packet id and token, as openssl computes it.
  const size_t tag_at = 3 + 7 + 32;
  EXPECT_EQ(Hex(std::span(c).subspan(tag_at, 32)),
            OpensslHmac(key, Cat({Bytes("VRN-PROVE"), {1, 203, 0, 113, 7, 0x69, 0x87}, IdBytes(conn), IdBytes(packet),
                                  {token.begin(), token.end()}})));
  auto longer = c;
  longer.push_back(0);
  auto flipped = c;
  flipped.back() ^= 1;
  // Same key, ids, source and payload as the challenge, so the two differ only in the tag, made
  // under the downlink label.
  auto downlink = buildDownlinkRelayPacket(key, src, conn, packet, token).Value();
  // The changed token fails on the tag and the longer packet on its length. The cut one ends at
  // byte 20, which is 10 bytes into the connection id.
  for (const auto& [name, bytes, k, cn] :
       std::vector<std::tuple<const char*, std::vector<uint8_t>, UUID, UUID>>{
           {"another key", c, MustUUID(kUser), conn},
           {"another connection", c, key, common::uuid::NewV4()},
           {"a byte more", longer, key, conn},
           {"a changed token", flipped, key, conn},
           {"a downlink of the same bytes", downlink, key, conn},
           {"cut", std::vector<uint8_t>(c.begin(), c.begin() + 20), key, conn}}) {
    EXPECT_FALSE(parseRelayChallenge(bytes, cn, k)) << name;
  }
  auto answer = proofAnswer(token);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 12), "VELKOR-PROOF");
  EXPECT_EQ(decodeProofAnswer(answer), token);
  std::vector<uint8_t> more(answer.begin(), answer.end());
  more.push_back(0);
  EXPECT_FALSE(decodeProofAnswer(more));
  EXPECT_FALSE(decodeProofAnswer(std::span(answer).first(27)));
}

TEST(UplinkTag, MatchesOnlyTheBytesItWasMadeOver) {
  auto m = Metadata();
  auto pkt = buildRelayPacket(FlowOf(m), "udp", m.Destination, {}, kPacket, Bytes("payload")).Value();
  // "VRN", the 7 destination bytes, the tag, 50 bytes of fields, the payload.
  std::span<const uint8_t> all(pkt);
  auto dest = all.subspan(3, 7);
  auto code = all.subspan(10, 32);
  auto fields = all.subspan(42, 50);
  auto payload = all.subspan(92);
  const UUID key = MustUUID(kSession);
  // This first match fills the thread's memory, so the refusals after it also check that a near
  // miss does not pass on the remembered answer.
  EXPECT_TRUE(uplinkTagMatches(key, fields, dest, payload, code));
  EXPECT_FALSE(uplinkTagMatches(MustUUID(kConn), fields, dest, payload, code));
  EXPECT_FALSE(uplinkTagMatches(key, fields, dest, payload.first(payload.size() - 1), code));
  EXPECT_FALSE(uplinkTagMatches(key, fields, dest, payload, code.first(31)));
  auto other = Bytes("payloaD");
  EXPECT_FALSE(uplinkTagMatches(key, fields, dest, other, code));
  // Right after a match, the same buffer changed in place, or its bytes
  // split otherwise between the parts, no longer passes.
  auto copy = pkt;
  std::span<uint8_t> mine(copy);
  // The bytes lie in another buffer now; the remembered match goes by content and not by address.
  EXPECT_TRUE(uplinkTagMatches(key, mine.subspan(42, 50), mine.subspan(3, 7), mine.subspan(92), mine.subspan(10, 32)));
  mine[95] ^= 1;
  EXPECT_FALSE(uplinkTagMatches(key, mine.subspan(42, 50), mine.subspan(3, 7), mine.subspan(92), mine.subspan(10, 32)));
  mine[95] ^= 1;
  EXPECT_TRUE(uplinkTagMatches(key, fields, dest, payload, code));
  // 49 + 8 bytes add up to the remembered 50 + 7, so the total alone would not tell. The HMAC sees
  // other bytes as well: position 50 after the label holds 203 where it held the address type 1.
  EXPECT_FALSE(uplinkTagMatches(key, fields.first(49), all.subspan(3, 8), payload, code));
  // An uplink's tag is no downlink's: the labels differ.
  auto down = downlinkTag(key, m.Destination, m.ConnectionID, kPacket, payload).Value();
  EXPECT_FALSE(sameTag(down, code));
}

// Each thread keeps the keyed states of the keys it met lately: many keys in
// turn (more than it keeps, so kept, evicted and re-keyed ones), with keys
// one byte apart, each give their own HMAC, whatever split of the parts.
TEST(SessionMac, ManyKeysInTurnEachGiveTheirOwnHmac) {
  std::vector<UUID> keys;
  for (uint32_t i = 0; i < 3000; i++) {
    UUID k = MustUUID(kSession);
    // The low 8 bits of i go to byte 0 and the rest to byte 9, so all 3000 keys differ: 2999 is
    // 0xbb7 and gives 0xb7 and 0x0b.
    k.bytes[0] = static_cast<uint8_t>(i);
    k.bytes[9] = static_cast<uint8_t>(i >> 8);
    keys.push_back(k);
  }
  const std::vector<uint8_t> message = Bytes("VRN-DOWN the source, the ids, the payload");
  const std::span<const uint8_t> all(message);
  for (int pass = 0; pass < 3; pass++) {
    // 7 and 3000 share no factor, so the stride in pass 1 still meets every key once, in another
    // order. Pass 2 turns among 5 keys.
    for (size_t i = 0; i < keys.size(); i++) {
      // Pass 1 goes back over the keys at a stride, pass 2 over a few only.
      const UUID& key = keys[pass == 1 ? (i * 7) % keys.size() : pass == 2 ? i % 5 : i];
      uint8_t want[32];
      unsigned len = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.bytes.data(), int(key.bytes.size()), message.data(), message.size(), want, &len),
                nullptr);
      // Moves the split through the message; at 0 the first part is empty, and the result must not
      // depend on where it falls.
      const size_t cut = i % message.size();
      auto got = sessionMac(key, {all.first(cut), all.subspan(cut)});
      ASSERT_TRUE(got.Ok());
      ASSERT_EQ(std::vector<uint8_t>(got->begin(), got->end()), std::vector<uint8_t>(want, want + len))
          << "pass " << pass << " key " << i;
    }
  }
}

TEST(ReplayWindow, TakesEachIdOnceAndNoneBelowItsFloor) {
  // Ids one process makes: strictly increasing stamps.
  std::vector<UUID> ids;
  for (int i = 0; i < 8; i++) ids.push_back(common::uuid::NewV6());
  replayWindow w(4);
  using V = replayWindow::verdict;
  // Out of order within the window: each fresh once.
  for (int i : {1, 0, 3, 2}) EXPECT_EQ(w.accept(ids[i]), V::kFresh) << i;
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(w.accept(ids[i]), V::kSeen) << i;
  // Two newer ones push the two oldest out: they are stale for good.
  EXPECT_EQ(w.accept(ids[5]), V::kFresh);
  // The window now holds ids 2, 3, 5 and 6, and its floor is id 1, the last one dropped.
  EXPECT_EQ(w.accept(ids[6]), V::kFresh);
  EXPECT_EQ(w.check(ids[0]), V::kStale);
  EXPECT_EQ(w.check(ids[1]), V::kStale);
  EXPECT_EQ(w.check(ids[2]), V::kSeen);
  // A late id above the floor still passes once.
  EXPECT_EQ(w.accept(ids[4]), V::kFresh);
  // Taking id 4 pushed id 2 out, and 4 itself is kept between 3 and 5, so a second copy is seen
  // and not stale.
  EXPECT_EQ(w.accept(ids[4]), V::kSeen);
  EXPECT_EQ(w.newest(), replayWindow::positionOf(ids[6]));
  // Ids of one stamp differ by their random bits.
  UUID twin = ids[7];
  // Bytes 0 to 7 make the stamp and stay as they are; only the second part of the position
  // changes.
  twin.bytes[15] ^= 1;
  EXPECT_EQ(w.accept(ids[7]), V::kFresh);
  EXPECT_EQ(w.accept(twin), V::kFresh);
  // A raised floor makes everything up to it stale.
  replayWindow fresh;
  fresh.raiseFloor(replayWindow::positionOf(ids[5]));
  EXPECT_EQ(fresh.accept(ids[5]), V::kStale);
  EXPECT_EQ(fresh.accept(ids[2]), V::kStale);
  EXPECT_EQ(fresh.accept(ids[6]), V::kFresh);
}

TEST(ReplayWindow, StampIsTheIdsSixtyBitTime) {
  const UUID id = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");
  // The digits of the first three groups run together without the version digit 6, so 6e11
  // contributes e11.
  EXPECT_EQ(packetStamp(id), 0x1ee83a2c7b5de11ULL);
  EXPECT_LT(packetStamp(common::uuid::NewV6()), packetStamp(common::uuid::NewV6()));
}

TEST(EdgePrefixes, StripStopsAtTheMagic) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;  // empty: stops at "VRN"
    size_t left = 0;
  };
  // The magic itself is not consumed, so 3 bytes are left after two hops. Foreign bytes are
  // refused at once, with no search for a VRN further on. A hop that parses but has nothing behind
  // it counts as truncated.
  std::vector<Case> cases = {
      {"none", Cat({Bytes("VRN"), kDest}), {}, 10},
      {"two hops", Cat({Bytes("EDG"), kHopA, Bytes("EDG"), kHopB, Bytes("VRN")}), {}, 3},
      {"other prefix", Bytes("XYZVRN"), ErrInvalidPrefix()},
      {"prefix without magic", Cat({Bytes("EDG"), kHopA}), ErrTruncatedPacket()},
      {"two bytes", Bytes("VR"), ErrTruncatedPacket()},
      {"cut address", Cat({Bytes("EDG"), {0x01, 1}}), exceptions::ErrEOF()},
  };
  for (const auto& c : cases) {
    auto b = common::buf::As(c.bytes);
    Error err = stripRelayEdgePrefixes(*b);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(b->Len(), c.left) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      if (!exceptions::Is(c.want, exceptions::ErrEOF())) {
        EXPECT_TRUE(exceptions::Is(err, c.want)) << c.name << ": " << err.Text();
      }
    }
  }
}

TEST(Sizing, PipeMtus) {
  auto m = Metadata();  // IPv4 destination
  std::vector<Socksaddr> none;
  std::vector<LegShape> one_udp = {{none, false, false}};
  std::vector<LegShape> all_tcp = {{none, true, false}, {none, false, true}};
  // 1380 - (3 + 7 + 2 × 10 + 82): two IPv4 edge hops are always allowed for.
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(m), one_udp, {}), 1268);
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(m), {}, {}), 1268);
  auto v6 = m;
  v6.Destination = Addr("[2001:db8::7]:27015");
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(v6), all_tcp, {}), 1400);
  // An IPv6 destination takes 19 bytes instead of 7 and the sum starts from 1360, which leaves
  // 1236.
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(v6), one_udp, {}), 1360 - (3 + 19 + 20 + 82));
  // A long route of the pool pushes it under the floor.
  auto routed = m;
  routed.RelayRoute = std::make_shared<data::RelayRoute>();
  // 60 IPv6 hops need 60 × 22 = 1320 bytes of prefixes; with 92 more for the head that is over
  // 1380, so the result is the floor of 576.
  std::vector<std::vector<Socksaddr>> pool = {std::vector<Socksaddr>(60, Addr("[2001:db8::1]:1"))};
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(routed), one_udp, pool), 576);
  EXPECT_EQ(vrnMtuForRelaySession(FlowOf(m), one_udp, pool), 1268) << "a pool counts only with a relay route";
  EXPECT_EQ(relayUplinkOverhead(FlowOf(m), std::vector<Socksaddr>{Addr("1.2.3.4:1")}), 3u + 7 + 10 + 82);
  // Connection, packet id and tag after the source.
  EXPECT_EQ(vrnMtuForRelayDownlink(Addr("1.2.3.4:1")), 1380 - (3 + 7 + 64));
  EXPECT_EQ(vrnMtuForRelayDownlink(Addr("[::1]:1")), 1360 - (3 + 19 + 64));
}

}  // namespace
}  // namespace velkor::protocol::vrn::wire
