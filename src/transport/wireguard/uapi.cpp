// The text configuration interface: "key=value" lines, device keys first,
// then one section per peer opened by its public_key line. Keys are hex.
// Errors name the line's key, never its value (values hold secrets).
#include <charconv>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "transport/wireguard/device.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;

namespace {

// Takes exactly 64 digits of either case; '4' and 'f' become 4 << 4 | 15, or 0x4f. On failure, out
// may already be partly overwritten, so callers must drop it.
bool ParseHexKey(std::string_view s, Key& out) {
  if (s.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; i++) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    s[2 * i] = d[k[i] >> 4];
    s[2 * i + 1] = d[k[i] & 15];
  }
  return s;
}

// The whole text must be the number. "51820x" fails because parsing stops early, and "70000" fails
// for a 16-bit target because from_chars reports it out of range.
template <class T>
bool ParseUint(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

Error Invalid(std::string_view key, std::string_view what = "invalid value") {
  return exceptions::New("uapi: ", std::string(key), ": ", std::string(what));
}

}  // namespace

// Lines take effect as they are read and are not rolled back: after an error, the lines before it
// stay applied. The lock keeps IpcGet and other IpcSet calls from seeing a half-applied text.
Error WireGuardDevice::IpcSet(std::string_view config) {
  std::lock_guard ipc(ipcMu_);
  std::shared_ptr<Peer> peer;
  bool peerUpdateOnly = false, peerCreated = false, peerDiscard = false;
  bool deviceSection = true;
  uint16_t oldKeepalive = 0;

  // Closes a peer section, at the next public_key line or at the end of the text. A new peer
  // starts only here, once its keys, endpoint and allowed addresses are all in place.
  auto finishPeer = [&] {
    if (!peer || peerDiscard) return;
    if (peerCreated) StartPeer(peer);
    // A keepalive interval switched on while up takes effect at once.
    if (up_ && peer->running && oldKeepalive == 0 && peer->persistentKeepaliveInterval.load()) SendKeepalive(*peer);
  };

  size_t pos = 0;
  while (pos < config.size()) {
    size_t end = config.find('\n', pos);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = config.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return exceptions::New("uapi: line without '='");
    // The first '=' splits the line, so a value may contain more of them.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      finishPeer();
      // From here on there is no way back: a device key after the first public_key is refused as
      // an unknown peer key.
      deviceSection = false;
      Key pub;
      if (!ParseHexKey(value, pub)) return Invalid(key);
      peer = LookupPeer(pub);
      peerCreated = false;
      peerDiscard = false;
      {
        std::shared_lock lock(identityMu);
        // A section naming our own key is skipped rather than refused, so one list of peers can be
        // given to every member. It compares with the identity set so far, which is why
        // private_key has to come first.
        if (identity_.set && Equal(identity_.publicKey, pub)) peerDiscard = true;  // that is us
      }
      if (!peer && !peerDiscard) {
        peer = NewPeer(pub);
        peerCreated = true;
      }
      // Taken before the section's lines can change it, for the comparison in finishPeer.
      oldKeepalive = peer ? peer->persistentKeepaliveInterval.load() : 0;
      peerUpdateOnly = false;
      continue;
    }

    if (deviceSection) {
      if (key == "private_key") {
        Key k;
        if (!ParseHexKey(value, k)) return Invalid(key);
        if (Error err = SetPrivateKey(k)) return err;
      } else if (key == "listen_port") {
        uint16_t port;
        if (!ParseUint(value, port)) return Invalid(key);
        // Stored even while the device is down, when IpcGet reports this value.
        listenPort_ = port;
        std::lock_guard lock(stateMu_);
        if (up_) {
          // The old receivers must be gone before the bind opens again, so that none is left
          // reading beside the new ones.
          StopReceivers();
          auto opened = bind_->Open(port);
          if (!opened.Ok()) {
            // Without an open bind the device can't count as up, so the state follows the failure.
            up_ = false;
            return exceptions::Cause(opened.Err(), "uapi: listen_port: open bind");
          }
          // The bind's answer, not the request: for a requested port of 0 it can differ.
          port_ = opened.Value().port;
          for (auto& fn : opened.Value().receivers)
            receivers_.push_back(runtime::Task::Spawn([this, fn] { Receiver(fn); }, {.name = "wg-receive"}));
        }
      } else if (key == "fwmark") {
        uint32_t mark;
        if (!ParseUint(value, mark)) return Invalid(key);
        fwmark_ = mark;
        // A mark the bind can't set doesn't fail the configuration; the value is kept either way.
        if (up_) (void)bind_->SetMark(mark);
      } else if (key == "replace_peers") {
        if (value != "true") return Invalid(key);
        RemoveAllPeers();
      } else {
        return Invalid(key, "unknown device key");
      }
      continue;
    }

    if (key == "update_only") {
      if (value != "true") return Invalid(key);
      // This section's public_key line has just made the peer, so there was nothing to update: it
      // is removed again, and what earlier lines of the section gave it goes too.
      if (peerCreated) {
        RemovePeer(peer->publicKey);
        peerDiscard = true;
      }
      peerUpdateOnly = true;
      continue;
    }
    // The remaining lines of a discarded section are skipped unread, even unknown keys. This check
    // also protects the code below from a null peer, which a section with our own key leaves.
    if (peerDiscard) continue;
    if (key == "remove") {
      if (value != "true") return Invalid(key);
      RemovePeer(peer->publicKey);
      // Stops finishPeer from starting the peer just removed or sending it a keepalive.
      peerDiscard = true;
    } else if (key == "preshared_key") {
      Key psk;
      if (!ParseHexKey(value, psk)) return Invalid(key);
      // The handshake state is shared with the packet path, so the key may change only under its
      // mutex.
      std::lock_guard lock(peer->handshakeMu);
      peer->hs.presharedKey = psk;
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep.Ok()) return Invalid(key);
      peer->SetEndpoint(ep.Value());
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs;
      if (!ParseUint(value, secs)) return Invalid(key);
      // Only stored here; finishPeer decides whether a keepalive goes out at once.
      peer->persistentKeepaliveInterval = secs;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid(key);
      // Exclusive, because this changes the table that IpcGet reads under the shared lock. The
      // line clears only what is there so far, so it belongs before the section's allowed_ip
      // lines.
      std::unique_lock lock(peersMu);
      allowedIPs_.RemoveByPeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = common::netip::ParsePrefix(value);
      if (!prefix.Ok()) return Invalid(key);
      std::unique_lock lock(peersMu);
      allowedIPs_.Insert(prefix.Value(), peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return Invalid(key, "unsupported protocol version");
    } else {
      return Invalid(key, "unknown peer key");
    }
  }
  (void)peerUpdateOnly;
  // No public_key line follows the last section, so it is closed here.
  finishPeer();
  return {};
}

// The text includes the private and preshared keys, so callers must treat it as secret. It can't
// go back into IpcSet unchanged: handshake times and byte counts are refused there as unknown peer
// keys.
Result<std::string> WireGuardDevice::IpcGet() {
  std::lock_guard ipc(ipcMu_);
  std::ostringstream out;
  {
    std::shared_lock lock(identityMu);
    if (identity_.set) out << "private_key=" << Hex(identity_.privateKey) << "\n";
  }
  // While up, the port really in use; otherwise the configured one. Zero is left out.
  uint16_t port = up_ ? port_.load() : listenPort_.load();
  if (port) out << "listen_port=" << port << "\n";
  if (uint32_t mark = fwmark_.load()) out << "fwmark=" << mark << "\n";
  // Held for the whole loop, so peers and allowed addresses stay consistent. Each peer's
  // handshakeMu is taken inside it; taking the two in the opposite order elsewhere could deadlock.
  std::shared_lock lock(peersMu);
  for (auto& [k, p] : peers_) {
    out << "public_key=" << Hex(k) << "\n";
    {
      std::lock_guard hl(p->handshakeMu);
      if (!IsZero(p->hs.presharedKey)) out << "preshared_key=" << Hex(p->hs.presharedKey) << "\n";
    }
    out << "protocol_version=1\n";
    if (auto ep = p->GetEndpoint()) out << "endpoint=" << ep->String() << "\n";
    int64_t ns = p->lastHandshakeNanos.load();
    // One nanosecond count split in two: 1500000000 gives 1 second and 500000000 nanoseconds.
    out << "last_handshake_time_sec=" << ns / 1000000000 << "\n";
    out << "last_handshake_time_nsec=" << ns % 1000000000 << "\n";
    out << "tx_bytes=" << p->txBytes.load() << "\n";
    out << "rx_bytes=" << p->rxBytes.load() << "\n";
    out << "persistent_keepalive_interval=" << p->persistentKeepaliveInterval.load() << "\n";
    for (auto& prefix : allowedIPs_.EntriesForPeer(p.get())) out << "allowed_ip=" << prefix.String() << "\n";
  }
  return out.str();
}

}  // namespace velkor::transport::wireguard
