/*
 * Turns a tunnel's options into hex keys, merged allowed prefixes and a device that is built but
 * not yet started, then brings the tunnel up in one of two start stages. New validates and fills
 * the peer list. Start completes that list with resolved addresses, creates the bind, and feeds
 * the text from ConfigText to the WireGuard device. Dialling and listening go to the tun device,
 * while handshake times and bind updates go through the WireGuard device, which exists only
 * between a successful Start and Close. Start and Close share one mutex, and the WireGuard device
 * pointer has its own.
 */
#include "transport/wireguard/endpoint.h"

#include <cerrno>
#include <sstream>

#include "common/base64/base64.h"
#include "common/exceptions/exceptions.h"
#include "service/pause/pause.h"
#include "runtime/task.h"
#include "service/registry.h"
#include "transport/wireguard/client_bind.h"
#include "transport/wireguard/device.h"
#include "tun/options/options.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace netip = common::netip;

namespace {

// Converts a Base64 key to the lowercase hex that the configuration text uses. Exactly 32 decoded
// bytes are accepted, so the result has 64 digits. The high half of each byte comes first: 0x4f
// becomes "4f".
Result<std::string> KeyHex(const std::string& b64) {
  auto raw = common::base64::Decode(b64);
  if (!raw) return exceptions::New("illegal base64 data");
  if (raw->size() != 32) return exceptions::New("key must be 32 bytes, got ", raw->size());
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : *raw) s += {d[b >> 4], d[b & 15]};
  return s;
}

// An IPv6 address needs brackets because its own colons would otherwise run into the port: fd00::9
// with port 51821 gives "[fd00::9]:51821".
std::string EndpointText(const RemoteEndpoint& ep) {
  return ep.addr.Is6() ? "[" + ep.addr.String() + "]:" + std::to_string(ep.port)
                       : ep.addr.String() + ":" + std::to_string(ep.port);
}

}  // namespace

// Turns false once Start has stored an address in p.endpoint. It is also false for a peer with
// neither address nor domain, which is started without an endpoint.
bool Endpoint::NeedsResolving(const PeerConfig& p) {
  return !p.endpoint && common::metadata::IsDomainName(p.destination.Fqdn);
}

Result<std::shared_ptr<Endpoint>> Endpoint::New(EndpointOptions options) {
  // The early returns below destroy this half-built object, and its destructor runs Close, which
  // therefore has to cope with a null tunDevice_.
  std::shared_ptr<Endpoint> e(new Endpoint());
  if (options.PrivateKey.empty()) return exceptions::New("missing private key");
  auto priv = KeyHex(options.PrivateKey);
  if (!priv.Ok()) return exceptions::Cause(priv.Err(), "decode private key");
  e->ipcConf_ = "private_key=" + priv.Value();
  if (options.ListenPort) e->ipcConf_ += "\nlisten_port=" + std::to_string(options.ListenPort);

  std::vector<netip::Prefix> all4, all6;
  for (size_t i = 0; i < options.Peers.size(); i++) {
    const PeerOptions& po = options.Peers[i];
    PeerConfig pc;
    pc.allowedIPs = po.AllowedIPs;
    pc.keepalive = po.PersistentKeepaliveInterval;
    // An IP goes straight to endpoint, while a domain is kept in destination until Start resolves
    // it. With anything else both stay empty and ConfigText writes no endpoint line.
    if (po.Endpoint.IsIP())
      pc.endpoint = RemoteEndpoint{po.Endpoint.Addr, po.Endpoint.Port};
    else if (common::metadata::IsDomainName(po.Endpoint.Fqdn))
      pc.destination = po.Endpoint;
    auto pub = KeyHex(po.PublicKey);
    if (!pub.Ok()) return exceptions::Cause(pub.Err(), "decode public key for peer ", i);
    pc.publicKeyHex = pub.Value();
    if (!po.PreSharedKey.empty()) {
      auto psk = KeyHex(po.PreSharedKey);
      if (!psk.Ok()) return exceptions::Cause(psk.Err(), "decode pre shared key for peer ", i);
      pc.preSharedKeyHex = psk.Value();
    }
    if (po.AllowedIPs.empty()) return exceptions::New("missing allowed ips for peer ", i);
    if (!po.Reserved.empty()) {
      // The check must come before the copy, because the target array holds exactly 3 bytes.
      if (po.Reserved.size() != 3)
        return exceptions::New("invalid reserved value for peer ", i, ", required 3 bytes, got ", po.Reserved.size());
      std::copy(po.Reserved.begin(), po.Reserved.end(), pc.reserved.begin());
    }
    for (auto& p : po.AllowedIPs) (p.GetAddr().Is4() ? all4 : all6).push_back(p);
    e->peers_.push_back(std::move(pc));
  }
  for (auto* family : {&all4, &all6}) {
    if (family->empty()) continue;
    auto set = tun::options::ExcludePrefixes(*family, {});
    if (!set.Ok()) return set.Err();
    e->allowedAddress_.insert(e->allowedAddress_.end(), set->begin(), set->end());
  }
  if (options.MTU == 0) options.MTU = 1408;

  DeviceOptions d;
  d.Context = options.Context;
  d.Logger = options.Logger;
  d.System = options.System;
  d.Handler = options.Handler;
  d.UDPTimeout = options.UDPTimeout;
  d.CreateDialer = options.CreateDialer;
  d.Name = options.Name;
  d.MTU = options.MTU;
  d.Address = options.Address;
  d.AllowedAddress = e->allowedAddress_;
  d.InterfaceMonitor = options.InterfaceMonitor;
  d.Clock = options.Clock;
  auto dev = NewDevice(d);
  if (!dev.Ok()) return exceptions::Cause(dev.Err(), "create WireGuard device");
  e->tunDevice_ = dev.Value();
  // Moved only at the end, since the loop and the device options above still read from options.
  e->options_ = std::move(options);
  return e;
}

Endpoint::~Endpoint() { (void)Close(); }

// Every line after the first brings its own leading line feed, so the text ends without one.
// Within a peer, public_key has to come first, because in WireGuard's configuration protocol it
// opens the peer that the following lines apply to. A domain peer gets its endpoint line only
// after Start has resolved it.
std::string Endpoint::ConfigText() const {
  std::string text = ipcConf_;
  for (auto& p : peers_) {
    text += "\npublic_key=" + p.publicKeyHex;
    if (p.endpoint) text += "\nendpoint=" + EndpointText(*p.endpoint);
    if (!p.preSharedKeyHex.empty()) text += "\npreshared_key=" + p.preSharedKeyHex;
    for (auto& ip : p.allowedIPs) text += "\nallowed_ip=" + ip.String();
    if (p.keepalive) text += "\npersistent_keepalive_interval=" + std::to_string(p.keepalive);
  }
  return text;
}

std::shared_ptr<ClientBind> Endpoint::Bind() const { return bind_; }

// Meant to be called with false and then with true. One domain peer is enough to move the whole
// start, IP peers included, to the second call. After a successful start further calls return
// success without effect; after Close they fail.
Error Endpoint::Start(bool resolve) {
  std::lock_guard lock(mu_);
  if (closed_) return exceptions::ErrNetClosed();
  if (started_) return {};
  bool needs = false;
  for (auto& p : peers_) needs = needs || NeedsResolving(p);
  // Exactly one of the two start stages does the work.
  if (needs != resolve) return {};
  if (resolve) {
    for (size_t j = 0; j < peers_.size(); j++) {
      auto& p = peers_[j];
      if (!NeedsResolving(p)) continue;
      Result<netip::Addr> addr = options_.ResolvePeer ? options_.ResolvePeer(p.destination.Fqdn)
                                                      : Result<netip::Addr>(exceptions::New("no resolver"));
      if (!addr.Ok())
        return exceptions::Cause(addr.Err(), "resolve endpoint domain for peer[", j, "]: ", p.destination.String());
      p.endpoint = RemoteEndpoint{addr.Value(), p.destination.Port};
    }
  }
  // A single peer hands its endpoint and reserved bytes directly to the bind. With several, the
  // bytes are registered per endpoint, so they take effect only for peers whose endpoint is known;
  // all-zero bytes are not registered.
  if (peers_.size() == 1) {
    bind_ = std::make_shared<ClientBind>(options_.Context, options_.Logger, options_.Dialer, true,
                                         peers_[0].endpoint.value_or(RemoteEndpoint{}), peers_[0].reserved,
                                         options_.Clock);
  } else {
    bind_ = std::make_shared<ClientBind>(options_.Context, options_.Logger, options_.Dialer, false, RemoteEndpoint{},
                                         Reserved{}, options_.Clock);
    for (auto& p : peers_) {
      if (p.endpoint && (p.reserved[0] || p.reserved[1] || p.reserved[2]))
        bind_->SetReservedForEndpoint(*p.endpoint, p.reserved);
    }
  }
  // The dialer binds listen_port; a port that is taken or not ours to bind
  // ends the start here. Other failures (no network yet) are retried lazily.
  if (options_.ListenPort != 0) {
    // Done before the tun device starts, so a port failure has only the bind to drop.
    Error err = bind_->Prepare();
    if (err && (exceptions::Is(err, exceptions::Errno(EADDRINUSE)) || exceptions::Is(err, exceptions::Errno(EACCES)))) {
      bind_.reset();
      return exceptions::Cause(err, "listen_port ", options_.ListenPort);
    }
  }
  // A failed start releases what it made: the device with its stack and
  // routes, and the WireGuard device.
  if (Error err = tunDevice_->Start()) {
    (void)tunDevice_->Close();
    bind_.reset();
    return err;
  }
  WireGuardDeviceOptions wo;
  wo.logger = options_.Logger;
  wo.clock = options_.Clock;
  wo.workers = options_.Workers;
  auto device = WireGuardDevice::New(tunDevice_, bind_, wo);
  // The two refer to each other: the WireGuard device is built over the tun device, which can
  // learn of it only afterwards.
  tunDevice_->SetDevice(device);
  if (Error err = device->IpcSet(ConfigText())) {
    device->Close();
    bind_.reset();
    return exceptions::Cause(err, "setup wireguard");
  }
  {
    // Published only after the configuration was accepted, so WireGuard() never returns a
    // half-configured device. The separate mutex lets readers proceed while Start holds mu_, for
    // example during name resolution.
    std::lock_guard dlock(deviceMu_);
    device_ = device;
  }
  started_ = true;
  pauseManager_ = service::FromContext<service::pause::Manager>(options_.Context);
  if (pauseManager_) {
    // The callback captures a weak device and shared state instead of this, so a task that runs
    // late neither keeps the device alive nor touches a destroyed Endpoint.
    std::weak_ptr<WireGuardDevice> weak = device;
    auto desired = pauseState_;
    auto applyMu = pauseApplyMu_;
    // Runs under the pause manager's lock: it only records the state and
    // leaves the work (which waits for the bind's tasks) to a task, which
    // applies whatever state is latest.
    pauseCallback_ = pauseManager_->RegisterCallback([weak, desired, applyMu](int event) {
      if (event != service::pause::kEventDevicePaused && event != service::pause::kEventDeviceWake) return;
      desired->store(event == service::pause::kEventDeviceWake);
      runtime::Go([weak, desired, applyMu] {
        // Tasks apply one at a time and read the state only once they hold the lock. If a pause is
        // quickly followed by a wake, both tasks may find true and call Up, whichever runs first,
        // so the older event can't win.
        std::lock_guard lock(*applyMu);
        auto d = weak.lock();
        if (!d) return;
        if (desired->load())
          (void)d->Up();
        else
          (void)d->Down();
      });
    });
  }
  return {};
}

Result<std::shared_ptr<common::network::Conn>> Endpoint::DialContext(const runtime::Context& ctx,
                                                                      std::string_view network,
                                                                      const common::metadata::Socksaddr& destination) {
  // Names are refused here with EINVAL, so callers resolve them before dialling.
  if (!destination.IsIP()) return exceptions::Cause(exceptions::Errno(EINVAL), "invalid non-IP destination");
  return tunDevice_->DialContext(ctx, network, destination);
}

Result<std::shared_ptr<common::network::DatagramConn>> Endpoint::ListenPacket(
    const runtime::Context& ctx, const common::metadata::Socksaddr& destination) {
  if (!destination.IsIP()) return exceptions::Cause(exceptions::Errno(EINVAL), "invalid non-IP destination");
  return tunDevice_->ListenPacket(ctx, destination);
}

// Scans the device's status text for the newest handshake among the peers. Seconds are remembered
// until the nanoseconds line completes the time: 100 and 500000000 give 100.5 s, and a later peer
// at 90 s leaves that result in place. Without a device, or if the query fails, the result is the
// zero time.
runtime::WallTime Endpoint::LastHandshake() {
  auto device = WireGuard();
  if (!device) return {};
  auto text = device->IpcGet();
  if (!text.Ok()) return {};
  runtime::WallTime best{};
  int64_t secs = 0;
  std::istringstream in(text.Value());
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "last_handshake_time_sec") {
      secs = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "last_handshake_time_nsec") {
      // Zero seconds means this peer has had no handshake, so its lines are ignored.
      if (secs > 0) {
        runtime::WallTime t{std::chrono::seconds(secs) + std::chrono::nanoseconds(std::strtoll(value.c_str(), nullptr, 10))};
        if (t > best) best = t;
      }
      // Cleared so that one peer's seconds can't be paired with the next peer's nanoseconds.
      secs = 0;
    }
  }
  return best;
}

// Succeeds without doing anything while no WireGuard device exists.
Error Endpoint::BindUpdate() {
  auto device = WireGuard();
  if (!device) return {};
  return device->BindUpdate();
}

Error Endpoint::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set first and never cleared: repeated calls return at once and a later Start is refused.
  closed_ = true;
  if (pauseManager_ && pauseCallback_) pauseManager_->UnregisterCallback(pauseCallback_);
  pauseCallback_.reset();
  std::shared_ptr<WireGuardDevice> device;
  {
    std::lock_guard dlock(deviceMu_);
    // Moving the pointer out makes WireGuard() return null from here on, and lets the device close
    // without deviceMu_ held. Callers that already hold a copy keep the object alive.
    device = std::move(device_);
  }
  if (device) {
    device->Close();  // closes the device and the bind
  } else if (tunDevice_) {
    (void)tunDevice_->Close();  // built but never started: its stack goes too
  }
  return {};
}

}  // namespace velkor::transport::wireguard
