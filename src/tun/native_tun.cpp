// Read path: ReceivePacket on the session; an empty ring spins briefly under
// load (rate_juggler.h), else waits on the read-wait event (the session's
// eventfd polled with the TUN descriptor; Close sets it). Write path: one
// send-ring slot per packet, the pieces copied into it; WriteOffload (the
// stacks' writes) sends the pieces as they are where the library can (the
// Linux one).
#include "tun/native_tun.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/windnsapi/windnsapi.h"
#include "common/winerror/winerror.h"
#include "tun/internal/wintun/linux_wintun.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/internal/winsys/fwpm.h"
#include "tun/internal/winsys/strict_route.h"
#include "tun/monitor/monitor.h"
#include "tun/wintun_endpoint.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
namespace winerror = common::winerror;
namespace winipcfg = internal::winipcfg;
namespace linuxtun = internal::wintun::linuxtun;
namespace netip = common::netip;

namespace {

// A reader's spin is bounded by the clock; this only keeps a clock that does
// not move (a fake one) from spinning forever.
constexpr int kMaxSpins = 1 << 16;

inline void SpinHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

netip::Addr NextAddr(const netip::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    for (int i = 3; i >= 0 && ++b[i] == 0; --i) {
    }
    return netip::Addr::From4(b);
  }
  auto b = a.As16();
  for (int i = 15; i >= 0 && ++b[i] == 0; --i) {
  }
  return netip::Addr::From16(b);
}

// Sets one family's addresses, then its DNS servers. prefixes must not be empty, because front()
// is read below; Configure calls this only for a family that has addresses.
Error ConfigureFamily(const winipcfg::LUID& luid, winipcfg::AddressFamily family, const options::Options& o,
                      const std::vector<netip::Prefix>& prefixes, const char* addrMsg, const char* dnsMsg) {
  if (Error err = luid.SetIPAddressesForFamily(family, prefixes)) return exceptions::Cause(err, addrMsg);
  // Without auto route, or with the hijack disabled, the server list is set to empty even when
  // o.DNSServers has entries.
  if (!o.AutoRoute || o.EXP_DisableDNSHijack) {
    if (Error err = luid.SetDNS(family, {}, {})) return exceptions::Cause(err, dnsMsg);
    return {};
  }
  bool v4 = family == winipcfg::AFInet;
  std::vector<netip::Addr> servers;
  for (const auto& a : o.DNSServers) {
    if (v4 ? a.Is4() : !a.Is4()) servers.push_back(a);
  }
  if (servers.empty() && options::HasNextAddress(prefixes.front(), 1)) {
    servers.push_back(NextAddr(prefixes.front().GetAddr()));
  }
  if (servers.empty()) return {};
  if (Error err = luid.SetDNS(family, servers, {})) return exceptions::Cause(err, dnsMsg);
  return {};
}

// Reads the family's current interface row, changes some fields and writes it back, so the fields
// not named here keep the values the system had.
Error ConfigureRow(const winipcfg::LUID& luid, winipcfg::AddressFamily family, const options::Options& o,
                   const char* msg) {
  auto row = luid.IPInterface(family);
  if (!row.Ok()) return row.Err();
  auto& r = row.Value();
  if (family == winipcfg::AFInet) r.ForwardingEnabled = 1;
  r.RouterDiscoveryBehavior_ = 0;
  r.DadTransmits = 0;
  r.ManagedAddressConfigurationSupported = 0;
  r.OtherStatefulConfigurationSupported = 0;
  r.NLMTU = o.MTU;
  // The automatic metric must be off for the fixed one to count. Zero here, together with the zero
  // route metric from Start, puts the device's routes ahead of an uplink's default route of metric
  // 100.
  if (o.AutoRoute) {
    r.UseAutomaticMetric = 0;
    r.Metric = 0;
  }
  if (Error err = r.Set()) return exceptions::Cause(err, msg);
  return {};
}

// Creates one route per range, reusing a single row in which only the destination and next hop
// change. It stops at the first failure and leaves the routes made so far in place.
Error InstallRoutes(winipcfg::LUID luid, const std::vector<netip::Prefix>& ranges, const netip::Addr& gw4,
                    const netip::Addr& gw6, uint32_t metric) {
  winipcfg::MibIPforwardRow2 row;
  (void)row.Init();
  row.InterfaceLUID = luid;
  row.Metric = metric;
  // Both hops start from the value Init left in the row, and a family without a valid gateway
  // keeps it.
  winipcfg::RawSockaddrInet hop4 = row.NextHop, hop6 = row.NextHop;
  if (gw4.IsValid()) (void)hop4.SetAddrPort(gw4, 0);
  if (gw6.IsValid()) (void)hop6.SetAddrPort(gw6, 0);
  for (const auto& range : ranges) {
    if (Error err = row.DestinationPrefix.SetPrefix(range)) return err;
    row.NextHop = range.GetAddr().Is4() ? hop4 : hop6;
    if (Error err = row.Create()) return err;
  }
  return {};
}

}  // namespace

// The same name gives the same GUID on every run. An MD5 digest is 16 bytes long and so fills out
// exactly. The hash serves only as an identifier.
std::array<uint8_t, 16> AdapterGUID(const std::string& name) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  std::string input = "wintun" + name;
  EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

NativeTun::NativeTun(std::unique_ptr<internal::wintun::Adapter> adapter, const options::Options& options,
                     runtime::Clock& clock)
    : adapter_(std::move(adapter)), options_(options), mtu_(options.MTU), clock_(clock) {}

NativeTun::~NativeTun() { (void)Close(); }

// Builds the device in steps, adapter, session, then configuration, and a failing step takes down
// what the earlier ones made. The object must be owned by a shared_ptr, since NewEndpoint calls
// shared_from_this.
Result<std::shared_ptr<NativeTun>> NativeTun::New(const options::Options& options, runtime::Clock* clock) {
  if (options.FileDescriptor != 0) return exceptions::Errno(EINVAL);
  auto adapter = internal::wintun::CreateAdapter(options.Name, kTunnelType, AdapterGUID(options.Name));
  if (!adapter.Ok()) return adapter.Err();
  auto session = adapter.Value()->StartSession(kRingCapacity);
  if (!session.Ok()) {
    (void)adapter.Value()->Close();
    return session.Err();
  }
  std::shared_ptr<NativeTun> t(
      new NativeTun(std::move(adapter).Value(), options, clock ? *clock : runtime::SystemClock()));
  // These members are read without a lock on the packet path. That works because they are set
  // here, before any other task can see the object, and not changed afterwards.
  t->session_ = session.Value();
  t->direct_send_ = t->session_.CanSendPieces();
  t->read_wait_ = t->session_.ReadWaitEvent();
  if (Error err = t->Configure()) {
    // The teardown is done by hand, and close_once_ is used up with an empty call. Otherwise the
    // destructor's Close would run its body and end the session and close the adapter a second
    // time.
    t->close_.store(1);
    std::call_once(t->close_once_, [] {});
    t->session_.End();
    (void)t->adapter_->Close();
    return err;
  }
  return t;
}

Error NativeTun::Configure() {
  winipcfg::LUID luid{adapter_->LUID()};
  const options::Options& o = options_;
  if (!o.Inet4Address.empty()) {
    if (Error err = ConfigureFamily(luid, winipcfg::AFInet, o, o.Inet4Address, "set ipv4 address", "set ipv4 dns"))
      return err;
  }
  if (!o.Inet6Address.empty()) {
    if (Error err = ConfigureFamily(luid, winipcfg::AFInet6, o, o.Inet6Address, "set ipv6 address", "set ipv6 dns"))
      return err;
  }
  if (!o.Inet4Address.empty() || !o.Inet6Address.empty()) (void)luid.DisableDNSRegistration();
  if (!o.Inet4Address.empty()) {
    if (Error err = ConfigureRow(luid, winipcfg::AFInet, o, "set ipv4 options")) return err;
  }
  if (!o.Inet6Address.empty()) {
    if (Error err = ConfigureRow(luid, winipcfg::AFInet6, o, "set ipv6 options")) return err;
  }
  return {};
}

// Returns a copy made under the lock, so a caller can go on using it while UpdateRouteOptions
// replaces the stored options.
options::Options NativeTun::Options() const {
  std::lock_guard lock(options_mu_);
  return options_;
}

Result<std::string> NativeTun::Name() { return Options().Name; }

// Names the device to the monitor first, even without auto route, then installs routes, flushes
// the resolver cache and adds the strict-route filters last. A missing monitor panics whatever the
// other options say.
Error NativeTun::Start() {
  options::Options o = Options();
  if (!o.InterfaceMonitor) Panic("tun: options carry no interface monitor");
  o.InterfaceMonitor->RegisterMyInterface(o.Name);
  if (!o.AutoRoute) return {};
  winipcfg::LUID luid{adapter_->LUID()};
  auto ranges = o.BuildAutoRouteRanges(false);
  if (!ranges.Ok()) return ranges.Err();
  if (Error err = InstallRoutes(luid, ranges.Value(), o.Inet4GatewayAddr(), o.Inet6GatewayAddr(), 0)) return err;
  if (Error err = common::windnsapi::FlushResolverCache()) return err;
  // Reached only with auto route on. The engine session is kept in fwpm_session_, and Close closes
  // it.
  if (o.StrictRoute) return internal::winsys::InstallStrictRoute(o, &fwpm_session_);
  return {};
}

// The options are stored before any step that can fail, so after an error Options() already
// returns the new ones.
Error NativeTun::UpdateRouteOptions(const options::Options& options) {
  {
    std::lock_guard lock(options_mu_);
    options_ = options;
    mtu_.store(options.MTU, std::memory_order_relaxed);
  }
  if (!options.AutoRoute) return {};
  auto gw4 = options.Inet4GatewayAddr();
  auto gw6 = options.Inet6GatewayAddr();
  auto ranges = options.BuildAutoRouteRanges(false);
  if (!ranges.Ok()) return ranges.Err();
  winipcfg::LUID luid{adapter_->LUID()};
  // The old routes go only after the new ranges were built, so ranges that cannot be built leave
  // the installed routes alone.
  if (Error err = luid.FlushRoutes(winipcfg::AFUnspec)) return err;
  if (Error err = InstallRoutes(luid, ranges.Value(), gw4, gw6, 0)) return err;
  return common::windnsapi::FlushResolverCache();
}

// Every read and write passes here, from the readers and the writers at
// once: a counter, with the lock only for the last one out once Close
// waits. Close raises close_ before it looks at the count, and the last
// one out looks at close_ after its decrement, so one of them sees the
// other (both sequentially consistent).
void NativeTun::Enter() { running_.fetch_add(1); }

void NativeTun::Leave() {
  // fetch_sub returns the count before the decrement, so 1 means this call was the last one out.
  if (running_.fetch_sub(1) != 1 || !close_.load()) return;
  // Taking the lock keeps the notification from falling between Close's look at the count and its
  // going to sleep, where it would be lost.
  std::lock_guard lock(running_mu_);
  running_cv_.notify_all();
}

// deliver(packet) hands the packet on; it returns the call's result and
// whether it released the packet (false keeps the call counted as running
// until the lent packet's release). Without wait, an empty ring returns at
// once with nothing delivered.
Result<std::span<uint8_t>> NativeTun::Receive(uint32_t queue) {
  return queue == 0 ? session_.ReceivePacket() : session_.ReceiveQueuePacket(queue);
}

template <class Deliver>
Error NativeTun::ReadLoop(Deliver&& deliver, bool wait, uint32_t queue, size_t batch) {
  // Counted before close_ is looked at. In the other order Close could find a count of zero and
  // end the session while this call goes on to read from it.
  Enter();
  // The guard looks at this flag on every way out. Only a lent packet clears it, and its release
  // then does the Leave.
  bool leave = true;
  struct Guard {
    NativeTun* t;
    bool* leave;
    ~Guard() {
      if (*leave) t->Leave();
    }
  } guard{this, &leave};
  // Each pass starts after a wait with a fresh start time and spin decision. A wake says nothing
  // about its cause, so close_ and the ring are both looked at again.
  for (;;) {
    if (close_.load()) return exceptions::ErrFileClosed();
    int64_t start = Now();
    bool spin = rate_.SpinAllowed(start);
    // The last batch ended on an empty ring after its last delivery: a read
    // now would most likely find it empty again. The wait returns at once
    // for a packet that came meanwhile.
    if (wait && !spin && batch > 1 && drained_[queue].exchange(false, std::memory_order_relaxed)) {
      uintptr_t event = queue == 0 ? read_wait_ : queue_waits_[queue];
      (void)linuxtun::WaitForSingleObject(reinterpret_cast<void*>(event), linuxtun::kInfinite);
      continue;
    }
    for (int spins = 0;; ++spins) {
      if (close_.load()) return exceptions::ErrFileClosed();
      auto pkt = Receive(queue);
      if (pkt.Ok()) {
        bool released = true;
        Error err = deliver(pkt.Value(), released);
        leave = released;
        // A lent packet ends the call even inside a batch, because one call holds one count and
        // can pass it on to only one release.
        if (err || !released) return err;
        // The rest of a batch: what else waits, without waiting (a failure
        // is the next call's to report).
        for (size_t n = 1; n < batch && !close_.load(); ++n) {
          auto more = Receive(queue);
          // Any failure ends the batch with success, but only an empty ring sets the drained_
          // hint. After another failure the next call must read at once to report it.
          if (!more.Ok()) {
            if (winerror::WinErrorCode(more.Err()) == winerror::kErrorNoMoreItems)
              drained_[queue].store(true, std::memory_order_relaxed);
            break;
          }
          if (Error e = deliver(more.Value(), released)) return e;
        }
        return {};
      }
      switch (winerror::WinErrorCode(pkt.Err())) {
        case winerror::kErrorNoMoreItems:
          if (!wait) return {};
          break;
        case winerror::kErrorHandleEOF:
          return exceptions::ErrFileClosed();
        case winerror::kErrorInvalidData:
          return exceptions::New("send ring corrupt");
        default:
          return exceptions::Cause(pkt.Err(), "read failed");
      }
      // Without leave to spin, the first empty read goes straight to the wait. Otherwise spinning
      // ends by the clock or after kMaxSpins rounds. The break leaves the spin loop, and the outer
      // loop then starts over.
      if (!spin || Now() - start >= kSpinloopDuration || spins >= kMaxSpins) {
        uintptr_t event = queue == 0 ? read_wait_ : queue_waits_[queue];
        (void)linuxtun::WaitForSingleObject(reinterpret_cast<void*>(event), linuxtun::kInfinite);
        break;
      }
      SpinHint();
    }
  }
}

Result<size_t> NativeTun::Read(std::span<uint8_t> buffer) {
  size_t n = 0;
  Error err = ReadLoop([&](std::span<uint8_t> pkt, bool&) -> Error {
    // A packet that does not fit is an error, never a truncated packet.
    if (pkt.size() > buffer.size()) {
      // The packet is released although it was not copied, so it is gone: the next Read gets the
      // one after it.
      session_.ReleaseReceivePacket(pkt);
      return exceptions::ErrShortBuffer();
    }
    std::memcpy(buffer.data(), pkt.data(), pkt.size());
    n = pkt.size();
    session_.ReleaseReceivePacket(pkt);
    rate_.Update(n, Now());
    return {};
  });
  if (err) return err;
  return n;
}

// offload_ is set only after the adapter accepted the change, so a failed call can be repeated.
// The release store pairs with the acquire load in HeaderOf.
Error NativeTun::EnableOffload() {
  std::lock_guard lock(offload_mu_);
  if (offload_.load()) return {};
  if (Error err = adapter_->SetOffload(linuxtun::kOffloadChecksum | linuxtun::kOffloadTSO4 | linuxtun::kOffloadTSO6))
    return exceptions::Cause(err, "enable offload");
  offload_.store(true, std::memory_order_release);
  return {};
}

// Gives an all-zero header while the offloads are off or when the session returns an error for it.
// Call it before the packet is released, as the header is looked up through the packet's bytes.
VnetHeader NativeTun::HeaderOf(std::span<const uint8_t> pkt) {
  VnetHeader vh{};
  if (!offload_.load(std::memory_order_acquire)) return vh;
  std::array<uint8_t, 10> raw{};
  if (session_.ReceivePacketHeader(pkt, raw)) return vh;
  std::memcpy(&vh, raw.data(), sizeof(vh));
  if (vh.Segmented()) segmented_read_.fetch_add(1, std::memory_order_relaxed);
  return vh;
}

Result<LentPacket> NativeTun::Lend(bool wait) {
  LentPacket out;
  Error err = ReadLoop(
      [&](std::span<uint8_t> pkt, bool& released) -> Error {
        rate_.Update(pkt.size(), Now());
        const uint8_t* p = pkt.data();
        out.bytes = pkt;
        out.vnet = HeaderOf(pkt);
        // Must be called exactly once: a second call would lower running_ again and could let
        // Close go on too early. The ring slot is given back before Leave, while the count still
        // keeps the session open. The raw this stays valid because the destructor's Close waits
        // for that count.
        out.release = [this, p] {
          session_.ReleaseReceivePacket({p, 1});
          Leave();
        };
        released = false;
        return {};
      },
      wait);
  if (err) return err;
  return out;
}

Result<LentPacket> NativeTun::ReadPacket() { return Lend(true); }

Result<LentPacket> NativeTun::TryReadPacket() { return Lend(false); }

// fn runs while the call is counted in running_, so it must not call Close, which would wait for
// the very call it is running in.
Error NativeTun::ReadFunc(const std::function<void(std::span<const uint8_t>)>& fn) {
  return ReadLoop([&](std::span<uint8_t> pkt, bool&) -> Error {
    fn(pkt);
    session_.ReleaseReceivePacket(pkt);
    rate_.Update(pkt.size(), Now());
    return {};
  });
}

Error NativeTun::ReadFunc(const std::function<void(std::span<const uint8_t>, const VnetHeader&)>& fn) {
  return ReadLoop([&](std::span<uint8_t> pkt, bool&) -> Error {
    fn(pkt, HeaderOf(pkt));
    session_.ReleaseReceivePacket(pkt);
    rate_.Update(pkt.size(), Now());
    return {};
  });
}

// With max 8 and three packets waiting, the first is delivered, two more follow, and the fourth
// read finds the ring empty, so the result is 3. A max of 0 is treated as 1.
Result<size_t> NativeTun::ReadBatch(uint32_t queue, size_t max,
                                    const std::function<void(std::span<const uint8_t>, const VnetHeader&)>& fn) {
  if (queue >= Queues()) return exceptions::New("tun: no queue ", queue);
  size_t n = 0, bytes = 0;
  Error err = ReadLoop(
      [&](std::span<uint8_t> pkt, bool&) -> Error {
        fn(pkt, HeaderOf(pkt));
        session_.ReleaseReceivePacket(pkt);
        bytes += pkt.size();
        n++;
        return {};
      },
      true, queue, std::max<size_t>(max, 1));
  // The rate is updated once with the batch's total, which saves a clock reading per packet.
  if (n > 0) rate_.Update(bytes, Now());
  if (err) return err;
  return n;
}

// Only ever grows the number of queues; a count at or below the present one succeeds and changes
// nothing. Enter keeps Close from ending the session meanwhile.
Error NativeTun::SetQueues(uint32_t count) {
  std::lock_guard lock(queues_mu_);
  if (count <= Queues()) return {};
  if (count > queue_waits_.size()) return exceptions::New("tun: at most ", queue_waits_.size(), " queues");
  Enter();
  struct Guard {
    NativeTun* t;
    ~Guard() { t->Leave(); }
  } guard{this};
  if (close_.load()) return exceptions::ErrFileClosed();
  if (Error err = session_.SetQueues(count)) return exceptions::Cause(err, "set tun queues");
  // Queue 0 waits on read_wait_, so this starts at 1. The release store below comes last: a reader
  // that sees the new count through Queues() also sees its queue's event.
  for (uint32_t q = 1; q < count; ++q) queue_waits_[q] = session_.QueueReadWaitEvent(q);
  queues_.store(count, std::memory_order_release);
  return {};
}

// Common path of all writes. A full ring returns no error, so sent is what tells a dropped packet
// from a written one. It is cleared first because the callers pass it uninitialised.
Error NativeTun::WriteSlot(std::span<const std::span<const uint8_t>> pieces, bool& sent, const VnetHeader* vnet) {
  sent = false;
  Enter();
  struct Guard {
    NativeTun* t;
    ~Guard() { t->Leave(); }
  } guard{this};
  if (close_.load()) return exceptions::ErrFileClosed();
  size_t len = 0;
  for (auto p : pieces) len += p.size();
  rate_.Update(len, Now());
  // Only WriteOffload passes a header, so the other writes take the slot below. So does a packet
  // of more than 16 pieces, or one on a session that cannot send pieces.
  if (vnet != nullptr && direct_send_ && pieces.size() <= 16) {
    // The stacks' path: straight from the caller's bytes, no copy into a
    // send slot (the other writes keep the ring's behaviour).
    std::array<uint8_t, 10> raw{};
    const bool header = vnet != nullptr && !vnet->IsZero();
    if (header) std::memcpy(raw.data(), vnet, raw.size());
    if (Error err = session_.SendPieces(pieces, header ? &raw : nullptr)) {
      if (winerror::WinErrorCode(err) == winerror::kErrorHandleEOF) return exceptions::ErrFileClosed();
      return exceptions::Cause(err, "write failed");
    }
    if (header && vnet->Segmented()) segmented_written_.fetch_add(1, std::memory_order_relaxed);
    sent = true;
    return {};
  }
  // The length is clamped, not just cast: a cast would turn 2^32 into 0 and ask for a slot far
  // smaller than the bytes copied into it.
  auto slot = session_.AllocateSendPacket(static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX)));
  if (slot.Ok()) {
    uint8_t* d = slot.Value().data();
    for (auto p : pieces) {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!p.empty()) std::memcpy(d, p.data(), p.size());
      d += p.size();
    }
    if (vnet != nullptr && !vnet->IsZero()) {
      std::array<uint8_t, 10> raw;
      std::memcpy(raw.data(), vnet, raw.size());
      (void)session_.SetSendPacketHeader(slot.Value(), raw);  // the slot is ours: cannot fail
      if (vnet->Segmented()) segmented_written_.fetch_add(1, std::memory_order_relaxed);
    }
    // The bytes and the header have to be in place by now, since sending hands the slot over.
    session_.SendPacket(slot.Value());
    sent = true;
    return {};
  }
  switch (winerror::WinErrorCode(slot.Err())) {
    case winerror::kErrorHandleEOF:
      return exceptions::ErrFileClosed();
    case winerror::kErrorBufferOverflow:
      return {};  // ring full: the packet is dropped
    default:
      return exceptions::Cause(slot.Err(), "write failed");
  }
}

Error NativeTun::WritePieces(std::span<const std::span<const uint8_t>> pieces) {
  bool sent;
  return WriteSlot(pieces, sent);
}

Error NativeTun::WriteOffload(std::span<const std::span<const uint8_t>> pieces, const VnetHeader& vnet) {
  bool sent;
  return WriteSlot(pieces, sent, &vnet);
}

Result<size_t> NativeTun::Write(std::span<const uint8_t> packet) {
  std::span<const uint8_t> piece[1] = {packet};
  bool sent;
  if (Error err = WriteSlot(piece, sent)) return err;
  // A result of 0 without an error means the ring was full and the packet was dropped.
  return sent ? packet.size() : size_t(0);
}

Error NativeTun::WriteVectorised(std::vector<common::buf::BufferPtr> buffers) {
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(buffers.size());
  // The spans point into the buffers, which the by-value parameter keeps alive until return. No
  // header is passed, so the bytes have been copied into the slot by then.
  for (auto& b : buffers) pieces.push_back(b->Bytes());
  return WritePieces(pieces);  // the buffers are released on return
}

Result<std::shared_ptr<stack::LinkEndpoint>> NativeTun::NewEndpoint() {
  return std::shared_ptr<stack::LinkEndpoint>(std::make_shared<WintunEndpoint>(shared_from_this()));
}

// The order matters: close_ turns new calls away, the event wakes sleeping readers, and the wait
// lets running calls and lent packets finish before the session ends under them. A second caller
// blocks in call_once until the first is done, then returns without error.
Error NativeTun::Close() {
  std::call_once(close_once_, [this] {
    close_.store(1);
    (void)linuxtun::SetEvent(reinterpret_cast<void*>(read_wait_));
    {
      std::unique_lock lock(running_mu_);
      running_cv_.wait(lock, [&] { return running_.load() == 0; });
    }
    session_.End();
    (void)adapter_->Close();
    if (fwpm_session_ != 0) (void)internal::winsys::FwpmEngineClose0(fwpm_session_);
    // With auto route on, the resolver cache is flushed again, so that answers obtained while the
    // device was up do not outlast it.
    if (Options().AutoRoute) (void)common::windnsapi::FlushResolverCache();
  });
  return {};
}

void UseHostFirewall() { internal::winsys::engine::SetNftablesBacking(true); }

}  // namespace velkor::tun
