// The MACs of handshake messages and the cookie exchange that proves a
// sender's address when the responder is under load. CookieChecker sits on
// the device (our static key); CookieGenerator on each peer (their key).
// Each guards its state with its own lock.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "common/netip/addr.h"
#include "runtime/clock.h"
#include "transport/wireguard/crypto.h"

namespace velkor::transport::wireguard {

// The address the cookie binds: IP bytes and port.
Mac CookieOf(const Key& secret, const common::netip::AddrPort& source);

class CookieChecker {
 public:
  void Init(const Key& publicKey, runtime::MonoTime now);
  // msg is a whole handshake message: mac1 and mac2 are its last 32 bytes.
  bool CheckMAC1(ConstBytes msg);
  bool CheckMAC2(ConstBytes msg, const common::netip::AddrPort& source, runtime::MonoTime now);
  // A cookie reply (64 bytes) to msg, whose sender index is receiver.
  void CreateReply(ConstBytes msg, uint32_t receiver, const common::netip::AddrPort& source,
                   runtime::MonoTime now, uint8_t out[64]);

 private:
  Key RefreshedSecret(runtime::MonoTime now);

  std::mutex mu_;
  Key mac1Key_{};
  Key encryptionKey_{};
  Key secret_{};
  std::optional<runtime::MonoTime> secretSet_;
};

class CookieGenerator {
 public:
  void Init(const Key& peerPublicKey);
  // Writes mac1 and mac2 into the last 32 bytes of msg.
  void AddMACs(Bytes msg, runtime::MonoTime now);
  // Takes the cookie of a reply to the last message we MACed.
  bool ConsumeReply(const uint8_t reply[64], runtime::MonoTime now);

 private:
  std::mutex mu_;
  Key mac1Key_{};
  Key decryptionKey_{};
  Mac cookie_{};
  std::optional<runtime::MonoTime> cookieSet_;
  std::optional<Mac> lastMac1_;
};

}  // namespace velkor::transport::wireguard
