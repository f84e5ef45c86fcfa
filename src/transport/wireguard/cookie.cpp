/*
 * Authenticates handshake messages with two trailing 16-byte MACs and runs the cookie exchange
 * between two sides. The checker computes a cookie from a rotating secret and the sender's
 * address, so it stores nothing per sender. CreateReply encrypts that cookie, ConsumeReply
 * decrypts it, and AddMACs then keys mac2 with it, which CheckMAC2 recomputes. Both sides derive
 * their keys from the checking device's public key, so each Init must run before the other calls.
 */
#include "transport/wireguard/cookie.h"

#include <cstring>
#include <string_view>

#include "transport/wireguard/messages.h"

namespace velkor::transport::wireguard {

namespace netip = common::netip;

namespace {

constexpr runtime::Duration kCookieRefresh = std::chrono::seconds(120);
// A cookie older than its refresh time less a margin is not used.
constexpr runtime::Duration kCookieUsable = kCookieRefresh - std::chrono::seconds(5);

ConstBytes LabelBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Mac CookieOf(const Key& secret, const common::netip::AddrPort& source) {
  // Unmapping gives an IPv4 sender the same cookie whether its address arrives plain or
  // IPv4-mapped.
  netip::Addr addr = source.addr.Unmap();
  auto ip = addr.AsSlice();  // a view into addr
  // High byte first: port 51820 becomes CA 6C.
  uint8_t port[2] = {static_cast<uint8_t>(source.port >> 8), static_cast<uint8_t>(source.port)};
  return MAC(secret, {ip, ConstBytes(port, 2)});
}

void CookieChecker::Init(const Key& publicKey, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  mac1Key_ = Hash({LabelBytes("mac1----"), publicKey});
  encryptionKey_ = Hash({LabelBytes("cookie--"), publicKey});
  // Clearing the time forces a new secret, so cookies issued before this call stop verifying.
  secretSet_.reset();
  RefreshedSecret(now);
}

// The caller must hold mu_, which is not recursive.
Key CookieChecker::RefreshedSecret(runtime::MonoTime now) {
  if (!secretSet_ || now - *secretSet_ >= kCookieRefresh) {
    RandomBytes(secret_);
    secretSet_ = now;
  }
  return secret_;
}

bool CookieChecker::CheckMAC1(ConstBytes msg) {
  if (msg.size() < 32) return false;
  std::lock_guard lock(mu_);
  // Of a 148-byte message, mac1 covers the first 116 bytes and sits at 116 to 131.
  Mac mac = MAC(mac1Key_, {msg.first(msg.size() - 32)});
  return Equal(mac, msg.subspan(msg.size() - 32, 16));
}

bool CookieChecker::CheckMAC2(ConstBytes msg, const common::netip::AddrPort& source, runtime::MonoTime now) {
  if (msg.size() < 32) return false;
  Key secret;
  {
    std::lock_guard lock(mu_);
    secret = RefreshedSecret(now);
  }
  Mac cookie = CookieOf(secret, source);
  // mac2 also covers mac1: 132 of 148 bytes.
  Mac mac = MAC(cookie, {msg.first(msg.size() - 16)});
  Wipe(secret);
  return Equal(mac, msg.subspan(msg.size() - 16, 16));
}

void CookieChecker::CreateReply(ConstBytes msg, uint32_t receiver, const common::netip::AddrPort& source,
                                runtime::MonoTime now, uint8_t out[64]) {
  Key secret, key;
  {
    std::lock_guard lock(mu_);
    secret = RefreshedSecret(now);
    key = encryptionKey_;
  }
  Mac cookie = CookieOf(secret, source);
  std::memset(out, 0, kCookieReplySize);
  StoreLE32(out, kMessageCookieReply);
  StoreLE32(out + cookiereply::kReceiver, receiver);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::memcpy(out + cookiereply::kNonce, nonce.data(), nonce.size());
  // The message's mac1 is the associated data, which ties the reply to that one message.
  XSeal(key, nonce, cookie, msg.subspan(msg.size() - 32, 16), {out + cookiereply::kCookie, 32});
  Wipe(secret);
}

void CookieGenerator::Init(const Key& peerPublicKey) {
  std::lock_guard lock(mu_);
  mac1Key_ = Hash({LabelBytes("mac1----"), peerPublicKey});
  decryptionKey_ = Hash({LabelBytes("cookie--"), peerPublicKey});
  cookieSet_.reset();
  lastMac1_.reset();
}

void CookieGenerator::AddMACs(Bytes msg, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  // msg needs at least 32 bytes, or this subtraction wraps.
  size_t macs = msg.size() - 32;
  Mac mac1 = MAC(mac1Key_, {msg.first(macs)});
  std::memcpy(msg.data() + macs, mac1.data(), 16);
  lastMac1_ = mac1;
  if (cookieSet_ && now - *cookieSet_ < kCookieUsable) {
    Mac mac2 = MAC(cookie_, {msg.first(macs + 16)});
    std::memcpy(msg.data() + macs + 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + macs + 16, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t reply[64], runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!lastMac1_) return false;
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), reply + cookiereply::kNonce, 24);
  Mac cookie;
  // A failed open leaves the old cookie and lastMac1_ in place, so a genuine reply can still
  // follow.
  if (!XOpen(decryptionKey_, nonce, {reply + cookiereply::kCookie, 32}, *lastMac1_, cookie)) return false;
  cookie_ = cookie;
  cookieSet_ = now;
  lastMac1_.reset();
  return true;
}

}  // namespace velkor::transport::wireguard
