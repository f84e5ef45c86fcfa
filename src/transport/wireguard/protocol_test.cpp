// The protocol cores without I/O: the handshake between two identities,
// the cookie exchange, the counter window and the allowed-IP trie (each
// window and trie against a trivial reference over seeded random input).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "transport/wireguard/allowed_ips.h"
#include "transport/wireguard/cookie.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"

namespace velkor::transport::wireguard {
namespace {

namespace netip = common::netip;
using namespace std::chrono_literals;

Identity MakeIdentity() {
  Identity id;
  id.privateKey = NewPrivateKey();
  id.publicKey = PublicKey(id.privateKey);
  id.set = true;
  return id;
}

// The handshake state each side keeps for the other.
Handshake For(const Identity& self, const Identity& other, const Key& psk) {
  Handshake hs;
  hs.remoteStatic = other.publicKey;
  hs.presharedKey = psk;
  // Both sides reach the same shared secret from opposite key halves. A failure here is only
  // recorded, because gtest's ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(X25519(self.privateKey, other.publicKey, hs.precomputedStaticStatic));
  return hs;
}

// One initiator (i, hi) and one responder (r, hr). Init is separate from construction so that a
// test can change psk first; both handshakes copy it there, and a later change to psk would reach
// neither.
struct Pair {
  Identity i = MakeIdentity(), r = MakeIdentity();
  Key psk{};
  Handshake hi, hr;
  runtime::MonoTime now = runtime::MonoTime(1h);
  void Init() {
    hi = For(i, r, psk);
    hr = For(r, i, psk);
  }
};

TEST(Noise, HandshakeDerivesMatchingSessions) {
  // The first round leaves the pre-shared key all zero, the second fills it with random bytes; the
  // handshake has to work both ways.
  for (bool withPsk : {false, true}) {
    Pair p;
    if (withPsk) RandomBytes(p.psk);
    p.Init();
    uint8_t init[kInitiationSize], resp[kResponseSize];
    // Each side picks its own index and learns the other's from the message: 7 arrives as
    // op.sender and ends up in kr.remoteIndex, while 9 travels back in the response to
    // ki.remoteIndex.
    ASSERT_TRUE(CreateInitiation(p.i, p.hi, 7, TAI64N(runtime::WallTime(100s)), NewPrivateKey(), init));
    InitiationOpening op;
    ASSERT_TRUE(OpenInitiation(p.r, init, op));
    EXPECT_EQ(op.remoteStatic, p.i.publicKey);
    EXPECT_EQ(op.sender, 7u);
    ASSERT_TRUE(FinishInitiation(p.hr, op, init, p.now));
    ASSERT_TRUE(CreateResponse(p.hr, 9, NewPrivateKey(), resp));
    ASSERT_TRUE(ConsumeResponse(p.i, p.hi, resp));
    SessionKeys ki, kr;
    ASSERT_TRUE(DeriveSession(p.hi, ki));
    ASSERT_TRUE(DeriveSession(p.hr, kr));
    // One side's sending key is the other's receiving key. The inequality below catches a
    // derivation that gives both directions the same key, which the first two checks would let
    // pass.
    EXPECT_EQ(ki.send, kr.recv);
    EXPECT_EQ(ki.recv, kr.send);
    EXPECT_NE(ki.send, ki.recv);
    EXPECT_TRUE(ki.isInitiator);
    EXPECT_FALSE(kr.isInitiator);
    EXPECT_EQ(ki.remoteIndex, 9u);
    EXPECT_EQ(kr.remoteIndex, 7u);
    EXPECT_EQ(p.hi.state, HandshakeState::kZeroed);  // the ephemeral state is gone
  }
}

TEST(Noise, RejectsTamperingReplaysAndWrongKeys) {
  Pair p;
  p.Init();
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.i, p.hi, 1, TAI64N(runtime::WallTime(100s)), NewPrivateKey(), init));
  InitiationOpening op;
  // Any flipped bit of the sealed parts fails.
  for (size_t off : {initiation::kEphemeral, initiation::kStatic + 3, initiation::kTimestamp + 5}) {
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[off] ^= 1;
    InitiationOpening o;
    bool opened = OpenInitiation(p.r, bad, o);
    // Either half may be the one that refuses: a damaged timestamp can get through the opening and
    // fail only in FinishInitiation. These attempts run on p.hr itself, so they must leave it
    // unchanged for the genuine message to be accepted below at the same p.now.
    EXPECT_FALSE(opened && FinishInitiation(p.hr, o, bad, p.now)) << off;
  }
  // Another responder cannot open it.
  EXPECT_FALSE(OpenInitiation(MakeIdentity(), init, op));
  ASSERT_TRUE(OpenInitiation(p.r, init, op));
  ASSERT_TRUE(FinishInitiation(p.hr, op, init, p.now));
  // The same initiation again: its timestamp is not newer.
  Handshake again = p.hr;
  // One second is far beyond the 20 ms rate limit, so only the repeated timestamp can cause this
  // refusal.
  EXPECT_FALSE(FinishInitiation(again, op, init, p.now + 1s));
  // A newer one within 20 ms is refused as a flood; later it is accepted.
  uint8_t init2[kInitiationSize];
  // A second initiator state for the same identities. Its timestamp of 101 s is newer than the 100
  // s already accepted, which leaves the rate limit as the only ground for refusal.
  Handshake hi2 = For(p.i, p.r, p.psk);
  ASSERT_TRUE(CreateInitiation(p.i, hi2, 2, TAI64N(runtime::WallTime(101s)), NewPrivateKey(), init2));
  InitiationOpening op2;
  ASSERT_TRUE(OpenInitiation(p.r, init2, op2));
  EXPECT_FALSE(FinishInitiation(p.hr, op2, init2, p.now + 10ms));
  // This is the very message refused at 10 ms, so a refusal must not store its timestamp;
  // otherwise it would now count as not newer.
  EXPECT_TRUE(FinishInitiation(p.hr, op2, init2, p.now + 30ms));
  // Different pre-shared keys: the response does not open.
  uint8_t resp[kResponseSize];
  ASSERT_TRUE(CreateResponse(p.hr, 3, NewPrivateKey(), resp));
  // The response answers init2, so it belongs to hi2. The wrong key goes into a copy, which keeps
  // hi2 usable for the successful case at the end.
  Handshake other = hi2;
  other.presharedKey[0] ^= 1;
  EXPECT_FALSE(ConsumeResponse(p.i, other, resp));
  EXPECT_EQ(other.state, HandshakeState::kInitiationCreated);  // left as it was
  EXPECT_TRUE(ConsumeResponse(p.i, hi2, resp));
}

TEST(Noise, TAI64NIsBigEndianWithTheLabel) {
  auto ts = TAI64N(runtime::WallTime(std::chrono::seconds(1) + std::chrono::nanoseconds(5)));
  // Eight bytes of seconds, then four of nanoseconds. The seconds are 2^62 (the leading 0x40) plus
  // the 10 s TAI offset plus the 1 s given, so the last byte is 11, or 0x0b.
  Timestamp want = {0x40, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 5};
  EXPECT_EQ(ts, want);
}

TEST(Cookie, MACsAndCookieReply) {
  Identity r = MakeIdentity();
  runtime::MonoTime now(1h);
  CookieChecker checker;
  // Checker and generator are both set up with the receiver's public key, so they agree on mac1
  // before any cookie has been exchanged.
  checker.Init(r.publicKey, now);
  CookieGenerator gen;
  gen.Init(r.publicKey);
  netip::AddrPort src{*netip::ParseAddr("192.0.2.7"), 4000};

  std::vector<uint8_t> msg(kInitiationSize, 0x5a);
  gen.AddMACs(msg, now);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC2(msg, src, now));  // no cookie yet: mac2 is zero
  auto corrupt = msg;
  corrupt[10] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(corrupt));

  uint8_t reply[kCookieReplySize];
  checker.CreateReply(msg, 42, src, now, reply);
  EXPECT_EQ(LoadLE32(reply + cookiereply::kReceiver), 42u);
  uint8_t forged[kCookieReplySize];
  std::memcpy(forged, reply, sizeof forged);
  forged[40] ^= 1;
  // A forged reply must not use up the generator's wait for an answer, as the genuine one is
  // accepted right after it.
  EXPECT_FALSE(gen.ConsumeReply(forged, now));
  ASSERT_TRUE(gen.ConsumeReply(reply, now));
  EXPECT_FALSE(gen.ConsumeReply(reply, now));  // only for the last MACed message

  // Writing the MACs again replaces the old ones in the same buffer, and mac2 is now made with the
  // cookie just received.
  gen.AddMACs(msg, now + 1s);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_TRUE(checker.CheckMAC2(msg, src, now + 1s));
  EXPECT_FALSE(checker.CheckMAC2(msg, {src.addr, 4001}, now + 1s));  // bound to the address
  // The cookie is no longer sent once it is old.
  gen.AddMACs(msg, now + 119s);
  EXPECT_FALSE(checker.CheckMAC2(msg, src, now + 119s));
}

TEST(Replay, WindowCases) {
  ReplayFilter f;
  // The same value as kRejectAfterMessages in peer.h.
  constexpr uint64_t kLimit = ~uint64_t(0) - (uint64_t(1) << 13);
  // Written out, as the edges matter.
  EXPECT_TRUE(f.Validate(0, kLimit));
  // Counter 0 equals the filter's initial highest value, so its bit alone tells the first arrival
  // from the second.
  EXPECT_FALSE(f.Validate(0, kLimit));
  EXPECT_TRUE(f.Validate(1, kLimit));
  EXPECT_TRUE(f.Validate(9, kLimit));
  EXPECT_TRUE(f.Validate(8, kLimit));
  EXPECT_FALSE(f.Validate(9, kLimit));
  // 9 + 8128 = 8137, which lies in block 127. Getting there clears blocks 1 to 127 but keeps block
  // 0, so the bit of 9 is still there to refuse it at a distance of exactly 8128.
  uint64_t top = 9 + ReplayFilter::kWindow;
  EXPECT_TRUE(f.Validate(top, kLimit));
  EXPECT_FALSE(f.Validate(top - ReplayFilter::kWindow, kLimit));      // 9: seen, still in the window
  EXPECT_TRUE(f.Validate(top - ReplayFilter::kWindow + 1, kLimit));   // 10: new, inside
  EXPECT_FALSE(f.Validate(top - ReplayFilter::kWindow - 1, kLimit));  // behind the window
  EXPECT_FALSE(f.Validate(kLimit, kLimit));
  // This jump is far longer than the ring, so it also exercises the cap on the number of blocks
  // cleared.
  EXPECT_TRUE(f.Validate(kLimit - 1, kLimit));
  EXPECT_FALSE(f.Validate(kLimit - 1, kLimit));
}

TEST(Replay, MatchesReferenceOnRandomCounters) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 20; round++) {
    ReplayFilter f;
    std::set<uint64_t> seen;
    uint64_t top = 0;
    bool any = false;
    for (int i = 0; i < 5000; i++) {
      uint64_t c;
      // A quarter of the draws land on or just above the top, a quarter up to 19999 ahead, which
      // can pass the whole ring, and half up to 8999 behind, which covers both sides of the 8128
      // edge. Until top exceeds 9000, the last case draws from 0 to 8999 so that the subtraction
      // cannot wrap.
      switch (rng() % 4) {
        case 0: c = top + rng() % 3; break;
        case 1: c = top + rng() % 20000; break;
        default: c = top > 9000 ? top - rng() % 9000 : rng() % 9000; break;
      }
      // Reference: new, and within the window behind the highest seen.
      bool want = !seen.count(c) && (!any || c > top || top - c <= ReplayFilter::kWindow);
      ASSERT_EQ(f.Validate(c, ~uint64_t(0)), want) << "round " << round << " step " << i << " counter " << c;
      if (want) {
        seen.insert(c);
        if (!any || c > top) top = c;
        any = true;
      }
    }
  }
}

TEST(AllowedIPs, LongestPrefixAgainstReference) {
  std::mt19937 rng(8);
  AllowedIPs t;
  std::vector<std::pair<netip::Prefix, Peer*>> ref;
  Peer* peers[5];
  // No Peer exists at these addresses, so the test works only while the trie stores and compares
  // the pointers without following them.
  for (int i = 0; i < 5; i++) peers[i] = reinterpret_cast<Peer*>(uintptr_t(0x1000 * (i + 1)));
  auto randAddr = [&](bool v4) {
    std::array<uint8_t, 16> b{};
    // A quarter of the bytes are random and the rest are 10 or 0, so that addresses share leading
    // bytes and long prefixes do get matched.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : (rng() % 2 ? 10 : 0));
    return v4 ? netip::Addr::From4({b[0], b[1], b[2], b[3]}) : netip::Addr::From16(b);
  };
  for (int i = 0; i < 400; i++) {
    bool v4 = rng() % 2;
    netip::Prefix p = netip::Prefix(randAddr(v4), static_cast<int>(rng() % (v4 ? 33 : 129))).Masked();
    Peer* peer = peers[rng() % 5];
    t.Insert(p, peer);
    bool replaced = false;
    // A prefix has one owner: inserting it again replaces the peer, and the reference has to do
    // the same.
    for (auto& e : ref)
      if (e.first == p) e.second = peer, replaced = true;
    if (!replaced) ref.emplace_back(p, peer);
  }
  auto refLookup = [&](const netip::Addr& a) -> Peer* {
    // Starting at -1 lets a prefix of length 0 win when nothing longer matches.
    int best = -1;
    Peer* out = nullptr;
    for (auto& [p, peer] : ref)
      if (p.Contains(a) && p.Bits() > best) best = p.Bits(), out = peer;
    return out;
  };
  for (int i = 0; i < 4000; i++) {
    auto a = randAddr(rng() % 2);
    ASSERT_EQ(t.Lookup(a), refLookup(a)) << a.String();
  }
  // Removing one peer leaves the others' answers.
  t.RemoveByPeer(peers[2]);
  // Addresses this peer used to win must now fall to the next shorter prefix of another peer, or
  // to none.
  std::erase_if(ref, [&](auto& e) { return e.second == peers[2]; });
  for (int i = 0; i < 4000; i++) {
    auto a = randAddr(rng() % 2);
    ASSERT_EQ(t.Lookup(a), refLookup(a)) << a.String();
  }
  // Counting entries finds leftover or lost ones that no random lookup happened to hit; the
  // removed peer has to contribute zero.
  size_t listed = 0;
  for (Peer* p : peers) listed += t.EntriesForPeer(p).size();
  EXPECT_EQ(listed, ref.size());
}

TEST(AllowedIPs, EntriesAndFamilies) {
  AllowedIPs t;
  Peer* a = reinterpret_cast<Peer*>(uintptr_t(0x10));
  Peer* b = reinterpret_cast<Peer*>(uintptr_t(0x20));
  t.Insert(*netip::ParsePrefix("10.0.0.0/8"), a);
  t.Insert(*netip::ParsePrefix("10.1.2.3/32"), b);
  t.Insert(*netip::ParsePrefix("0.0.0.0/0"), b);
  t.Insert(*netip::ParsePrefix("fd00::1:0/112"), a);
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("10.9.9.9")), a);
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("10.1.2.3")), b);
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("192.0.2.1")), b);
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("::ffff:10.9.9.9")), a);  // mapped looks up as IPv4
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("fd00::1:5")), a);
  // The /112 fixes everything but the last 16-bit group, so 2 in the group before it does not
  // match. The IPv4 default route must not catch an IPv6 address either.
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("fd00::2:5")), nullptr);
  auto ea = t.EntriesForPeer(a);
  ASSERT_EQ(ea.size(), 2u);
  EXPECT_EQ(ea[0].String(), "10.0.0.0/8");
  EXPECT_EQ(ea[1].String(), "fd00::1:0/112");
  // Host bits are cleared on insert.
  t.Insert(*netip::ParsePrefix("10.0.0.77/8"), b);
  EXPECT_EQ(t.Lookup(*netip::ParseAddr("10.9.9.9")), b);
}

}  // namespace
}  // namespace velkor::transport::wireguard
