// A WireGuard device: the peers with their allowed IPs, the index table of
// handshakes and sessions, and the tasks that move packets between the
// TunDevice and the Bind.
//
// Tasks: one TUN reader (read a batch, find each packet's peer, encrypt in
// place behind a 16-byte header room, send per peer), one receiver per bind
// receive function (decrypt a batch in place, check counters and source
// addresses, write the batch to the TUN device), one control task
// (handshake messages, timer expiries, staged packets) and one event reader.
// Each task owns its buffers; no allocation per packet on the data path.
// peersMu guards peers_ and allowedIPs_; indexMu guards index_.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/exceptions/error.h"
#include "common/logger/logger.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "transport/wireguard/allowed_ips.h"
#include "transport/wireguard/conn.h"
#include "transport/wireguard/cookie.h"
#include "transport/wireguard/peer.h"
#include "transport/wireguard/timers.h"

namespace velkor::transport::wireguard {

struct WireGuardDeviceOptions {
  std::shared_ptr<common::logger::Logger> logger;  // none: silent
  runtime::Clock* clock = nullptr;                 // none: the system clock
  int workers = 0;                                 // reserved; the data path runs one task per direction
};

struct DeviceCounters {
  std::atomic<uint64_t> droppedNoPeer{0}, droppedNoSession{0}, droppedShort{0}, droppedInvalid{0},
      droppedReplay{0}, droppedSource{0}, handshakesCompleted{0}, cookiesSent{0};
};

class WireGuardDevice : public std::enable_shared_from_this<WireGuardDevice> {
 public:
  static std::shared_ptr<WireGuardDevice> New(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                     WireGuardDeviceOptions options = {});
  ~WireGuardDevice();

  // The text configuration interface: "set" lines (key=value) and the
  // "get" form.
  Error IpcSet(std::string_view config);
  Result<std::string> IpcGet();

  Error Up();
  Error Down();
  // Closes the bind and opens it again (when up).
  Error BindUpdate();
  // Closes the bind and the TUN device and ends every task; idempotent.
  void Close();
  bool IsUp() const { return up_.load(); }

  // Encrypts IP packets (no header room needed) for the peers whose allowed
  // IPs hold their destinations: the packet input of a stack beside the
  // device.
  void InputPackets(std::span<const std::span<const uint8_t>> packets);

  DeviceCounters counters;

  // The receive path of one datagram: a transport message is opened in
  // place and its plain packet's length answered (0: keepalive, -1:
  // dropped or not data); handshake messages go to the control task, or
  // are handled on the caller's task when inlineHandshake is set.
  ssize_t ReceiveDatagram(std::span<uint8_t> msg, const RemoteEndpoint& from, bool inlineHandshake);
  uint16_t ListenPort() const { return port_.load(); }
  runtime::Clock& Clock() { return *clock_; }

  // ---- inside the package (send.cpp, receive.cpp, timers.cpp, uapi.cpp)
  std::shared_ptr<Peer> LookupPeer(const Key& publicKey);
  std::shared_ptr<Peer> NewPeer(const Key& publicKey);
  void RemovePeer(const Key& publicKey);
  void RemoveAllPeers();
  Error SetPrivateKey(const Key& key);
  void StartPeer(const std::shared_ptr<Peer>& peer);

  void SendInitiation(Peer& peer, bool isRetry);
  void SendKeepalive(Peer& peer);
  void SendStaged(Peer& peer);
  void StagePacket(Peer& peer, std::span<const uint8_t> packet);
  void ExpireKeypairs(Peer& peer);
  // data: the buffers carry packets (not only keepalives).
  bool SendBuffers(Peer& peer, std::span<std::span<uint8_t>> bufs, bool data);
  // Seals one plain packet lying at buf[16, 16+n) in place; answers the
  // datagram length or 0 when the session refused (expired or used up).
  size_t SealInPlace(Peer& peer, Keypair& kp, std::span<uint8_t> buf, size_t n);
  std::shared_ptr<Keypair> SendableKeypair(Peer& peer);

  // Hands fired timers to the control task (from the clock's thread).
  void PostTimers(const std::shared_ptr<Peer>& peer);

  uint32_t NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> kp);
  void SetIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp);
  std::shared_ptr<Keypair> InstallKeypair(const std::shared_ptr<Peer>& peer, const SessionKeys& keys, bool initiator);
  void RemoveIndex(uint32_t index);
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // none while the index names a handshake
  };
  IndexEntry LookupIndex(uint32_t index);

  std::shared_mutex peersMu;
  std::map<Key, std::shared_ptr<Peer>> peers_;  // guarded by peersMu
  AllowedIPs allowedIPs_;                       // guarded by peersMu
  std::shared_mutex identityMu;
  Identity identity_;  // guarded by identityMu
  CookieChecker cookieChecker_;
  std::atomic<uint16_t> listenPort_{0};
  std::atomic<uint32_t> fwmark_{0};

 private:
  WireGuardDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, WireGuardDeviceOptions options);

  struct ControlItem {
    enum Kind { kHandshake, kTimers, kStop } kind = kStop;
    std::vector<uint8_t> msg;
    RemoteEndpoint from;
    std::weak_ptr<Peer> peer;
  };
  void Start();
  void TunReader();
  void EventReader();
  void Receiver(ReceiveFunc fn);
  void ControlLoop();
  void HandleHandshake(ControlItem& item);
  void HandleInitiation(std::span<uint8_t> msg, const RemoteEndpoint& from);
  void HandleResponse(std::span<uint8_t> msg, const RemoteEndpoint& from);
  void HandleCookieReply(std::span<uint8_t> msg);
  // Receives one transport message in place; answers the plain packet's
  // length (0 for a keepalive) or -1 when dropped.
  ssize_t ReceiveTransport(std::span<uint8_t> msg, const RemoteEndpoint& from, std::shared_ptr<Peer>& peerOut);
  void RunTimers(Peer& peer, uint32_t fired);
  void StopReceivers();
  bool UnderLoad();

  std::shared_ptr<TunDevice> tun_;
  std::shared_ptr<Bind> bind_;
  std::shared_ptr<common::logger::Logger> log_;
  runtime::Clock* clock_;

  std::mutex ipcMu_;    // serialises IpcSet and IpcGet
  std::mutex stateMu_;  // serialises Up, Down and Close
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint16_t> port_{0};
  std::vector<runtime::Task> receivers_;  // guarded by stateMu_
  runtime::Task tunReader_, eventReader_, control_;

  runtime::Chan<ControlItem> controlQueue_{4096};
  std::atomic<bool> timerBacklog_{false};

  std::mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;  // guarded by indexMu_
};

}  // namespace velkor::transport::wireguard
