/*
 * Decides for each frame the driver hands over whether it passes, leaves by another adapter, or is
 * dropped because a userspace stack took it. Frames from the host enter at processOut; those that
 * filterPacket and decide choose go through the adapter's endpoint into its stack, whose
 * forwarders give connections to the handler, and the answers return to the host through
 * WritePackets. Frames from the wire enter at processIn. filterMu_ orders Start, adapter changes
 * and the filter's closing, and is taken before the endpoint and traffic locks. The handler must
 * be set before Start, which passes it to the forwarders.
 */
#include "protocol/ndis/stack.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/exceptions/exceptions.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "tun/stack/errors.h"
#include "tun/tcp_forwarder.h"
#include "tun/udp_forwarder.h"
#include "tun/userspace_stack.h"

namespace velkor::protocol::ndis {

namespace ex = common::exceptions;
namespace netip = common::netip;
namespace tstack = tun::stack;
using fa::driver::kVerdictDrop;
using fa::driver::kVerdictPass;

namespace {

// Lifetimes of cached owner lookups. A miss is kept for a shorter time, so a socket that was not
// yet listed when its first packet left is soon looked up again.
constexpr runtime::Duration kFoundFor = std::chrono::seconds(10);
constexpr runtime::Duration kMissFor = std::chrono::seconds(2);
// How long later fragments may follow a captured first one.
constexpr runtime::Duration kFragmentFor = std::chrono::seconds(5);
constexpr size_t kMaxFragmentDecisions = 1024;
// An address fills bits 0 to 47, so bit 63 is free to say that one was stored; even an all-zero
// address then packs to a nonzero value.
constexpr uint64_t kLearned = uint64_t(1) << 63;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The app NAT names adapters by NIC. The handle's raw bytes serve as that name, and HandleOf
// copies them back out unchanged.
appnat::NIC NicOf(Handle h) {
  appnat::NIC n;
  std::memcpy(n.data(), &h, sizeof h);
  return n;
}

Handle HandleOf(const appnat::NIC& n) {
  Handle h;
  std::memcpy(&h, n.data(), sizeof h);
  return h;
}

// The first octet lands in the lowest bits: 02:00:00:00:00:01 becomes 0x8000010000000002, mark
// included. One 64-bit value lets an address be read and replaced atomically without the
// endpoint's lock.
uint64_t PackMac(const uint8_t* p) {
  uint64_t v = kLearned;
  for (int i = 0; i < 6; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void UnpackMac(uint64_t v, uint8_t* out) {
  for (int i = 0; i < 6; i++) out[i] = uint8_t(v >> (8 * i));
}

std::string InternalName(const fa::TcpAdapterList& list, uint32_t i) {
  return std::string(list.AdapterNameList[i].data(), list.AdapterNameList[i].size());
}

// The records WritePackets sends up: made zeroed in reachable memory when the
// pool is empty, reused after each send. Process-wide, never freed.
class RecordPool {
 public:
  fa::IntermediateBuffer* Get() {
    std::lock_guard lock(mu_);
    // Grows by 16 records at a time. chunks_ owns the memory and memory_ holds its registration as
    // caller memory, so both must live as long as any record is in use.
    if (free_.empty()) {
      constexpr size_t kChunk = 16;
      auto chunk = std::make_unique<fa::IntermediateBuffer[]>(kChunk);
      std::memset(static_cast<void*>(chunk.get()), 0, sizeof(fa::IntermediateBuffer) * kChunk);
      memory_.emplace_back(chunk.get(), sizeof(fa::IntermediateBuffer) * kChunk);
      for (size_t i = 0; i < kChunk; i++) free_.push_back(&chunk[i]);
      chunks_.push_back(std::move(chunk));
    }
    // A reused record still holds its last frame, so the caller has to set the length and adapter
    // each time.
    fa::IntermediateBuffer* r = free_.back();
    free_.pop_back();
    return r;
  }
  void Put(fa::IntermediateBuffer* r) {
    std::lock_guard lock(mu_);
    free_.push_back(r);
  }

 private:
  std::mutex mu_;
  std::vector<fa::IntermediateBuffer*> free_;
  std::vector<std::unique_ptr<fa::IntermediateBuffer[]>> chunks_;
  std::vector<fa::system::CallerMemory> memory_;
};

RecordPool& Pool() {
  static auto* pool = new RecordPool();
  return *pool;
}

}  // namespace

// An FNV-1a style mix, xor then multiply, over address bytes and whole ports. The order of mixing
// counts, so a pair and its reverse normally hash apart.
size_t sourceDestinationHash::operator()(const sourceDestination& k) const {
  size_t h = 1469598103934665603ull;
  auto mix = [&h](const netip::AddrPort& a) {
    for (uint8_t b : a.addr.AsSlice()) h = (h ^ b) * 1099511628211ull;
    h = (h ^ a.port) * 1099511628211ull;
  };
  mix(k.source);
  mix(k.destination);
  return h;
}

// Speeds are bytes per second since the last update: going from 1000 to 6000 bytes in 2 s gives
// 2500. A call within 0.1 s keeps the old speeds and baseline, which also avoids dividing by zero.
void adapterTraffic::updateSpeed(runtime::MonoTime now) {
  std::lock_guard lock(speedMu);
  double elapsed = std::chrono::duration<double>(now - lastUpdate).count();
  if (elapsed < 0.1) return;
  int64_t up = upload.load(), down = download.load();
  uploadSpeed.store(int64_t(double(up - lastUpload) / elapsed));
  downloadSpeed.store(int64_t(double(down - lastDownload) / elapsed));
  lastUpload = up;
  lastDownload = down;
  lastUpdate = now;
}

// ---- ndisEndpoint

ndisEndpoint::ndisEndpoint(std::weak_ptr<Stack> stack, uint32_t mtu, fa::MacAddress address, Handle defaultAdapter)
    : stack_(std::move(stack)), mtu_(mtu), address_(address), defaultAdapter_(defaultAdapter) {}

tstack::LinkAddress ndisEndpoint::GetLinkAddress() const {
  std::lock_guard lock(mu_);
  tstack::LinkAddress a;
  std::copy(address_.begin(), address_.end(), a.bytes.begin());
  a.len = 6;
  return a;
}

void ndisEndpoint::SetLinkAddress(const tstack::LinkAddress& a) {
  std::lock_guard lock(mu_);
  // Cleared first, so an address shorter than six bytes leaves zeros behind it and no old octets.
  address_ = {};
  std::copy_n(a.bytes.begin(), std::min<size_t>(a.len, 6), address_.begin());
}

// A null dispatcher detaches the endpoint; from then on processOut lets the adapter's frames pass.
void ndisEndpoint::Attach(std::shared_ptr<tstack::NetworkDispatcher> dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

bool ndisEndpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

// Feeds a frame sent by the host into the userspace stack as if it had arrived on a link. False
// means that the stack did not take it, and the caller must let it go on.
bool ndisEndpoint::Deliver(std::span<const uint8_t> frame) {
  if (frame.size() < 14) return false;
  std::shared_ptr<tstack::NetworkDispatcher> d;
  fa::MacAddress own;
  {
    // Copied under the lock and used after it: the dispatcher may call back into this endpoint,
    // whose methods take mu_, and the shared pointer keeps it alive if it is detached meanwhile.
    std::lock_guard lock(mu_);
    d = dispatcher_;
    own = address_;
  }
  if (!d) return false;
  tstack::PacketType type;
  const uint8_t* dst = frame.data();
  if (std::all_of(dst, dst + 6, [](uint8_t b) { return b == 0xFF; })) {
    type = tstack::PacketType::kBroadcast;
  } else if (dst[0] & 1) {
    // The low bit of the first octet marks a group address. Broadcast has that bit too, so it is
    // tested first.
    type = tstack::PacketType::kMulticast;
  } else {
    type = std::equal(own.begin(), own.end(), dst) ? tstack::PacketType::kHost : tstack::PacketType::kOtherHost;
    // The host sends from its own address to its next hop: answers go back
    // the other way.
    hostMac_.store(PackMac(frame.data() + 6), std::memory_order_relaxed);
    hopMac_.store(PackMac(dst), std::memory_order_relaxed);
  }
  tstack::PacketBufferPtr pkt = tstack::PacketBuffer::New(0, frame);
  if (!pkt->ConsumeLinkHeader(14)) return false;
  pkt->packet_type = type;
  // The EtherType comes from the caller's frame, which is still whole after the packet's own link
  // header was consumed.
  d->DeliverNetworkPacket(Be16(frame.data() + 12), std::move(pkt));
  return true;
}

// Builds the Ethernet header of an answer. If the packet names no remote address and a host frame
// has been seen, that frame's addresses are swapped: after a frame from A to B, the answer goes to
// A and appears to come from B. Otherwise the packet's own addresses are used, with zeros where
// one is missing.
void ndisEndpoint::AddHeader(tstack::PacketBuffer& pkt) {
  std::span<uint8_t> h = pkt.PushLinkHeader(14);
  uint64_t host = hostMac_.load(std::memory_order_relaxed), hop = hopMac_.load(std::memory_order_relaxed);
  if (pkt.egress_remote.len == 0 && (host & kLearned)) {
    UnpackMac(host, h.data());
    UnpackMac(hop, h.data() + 6);
  } else {
    std::memset(h.data(), 0, 12);
    std::copy_n(pkt.egress_remote.bytes.begin(), std::min<size_t>(pkt.egress_remote.len, 6), h.data());
    std::copy_n(pkt.egress_local.bytes.begin(), std::min<size_t>(pkt.egress_local.len, 6), h.data() + 6);
  }
  // High byte first, as on the wire: 0x0800 is written as 08 00.
  h[12] = uint8_t(pkt.network_protocol >> 8);
  h[13] = uint8_t(pkt.network_protocol);
}

bool ndisEndpoint::ParseHeader(tstack::PacketBuffer& pkt) { return pkt.ConsumeLinkHeader(14); }

// Hands the stack's packets to the host's own network stack, one pooled record at a time. A failed
// send ends the batch with ErrAborted; by then the record is back in the pool.
tstack::WriteResult ndisEndpoint::WritePackets(std::span<const tstack::PacketBufferPtr> pkts) {
  // The stack owns its endpoints, so they refer back weakly to avoid a cycle. Once it is gone the
  // counting is skipped, but the sending is not.
  auto stack = stack_.lock();
  for (const auto& p : pkts) {
    fa::IntermediateBuffer* r = Pool().Get();
    size_t n = 0;
    for (std::span<const uint8_t> piece : p->AsSlices()) {
      // Limits the joined pieces to the room in the record; once that is full, take is 0 for the
      // rest.
      size_t take = std::min(piece.size(), size_t(fa::kMaxEtherFrame) - n);
      std::memcpy(r->Buffer() + n, piece.data(), take);
      n += take;
    }
    r->SetAdapter(defaultAdapter_);
    r->SetLength(uint32_t(n));
    if (stack && n > 0) stack->countDelivered(defaultAdapter_, {r->Buffer(), n});
    bool sent = sendUp ? sendUp(r) : false;
    Pool().Put(r);
    if (!sent) return {0, tstack::ErrAborted()};
  }
  return {pkts.size(), {}};
}

// ---- Stack

std::shared_ptr<Stack> Stack::New(StackConfig cfg) { return std::shared_ptr<Stack>(new Stack(std::move(cfg))); }

Stack::Stack(StackConfig cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : &runtime::ClockFrom(cfg_.ctx);
  // A child context: Close can stop the loops and whatever was made from ctx_ without cancelling
  // the caller's context.
  auto [ctx, cancel] = runtime::WithCancel(cfg_.ctx);
  ctx_ = ctx;
  cancel_ = cancel;
}

Stack::~Stack() { (void)Close(); }

void Stack::SetTrafficReport(std::function<void(adapter::NetworkTraffic)> report) {
  std::lock_guard lock(reportMu_);
  trafficReport_ = std::move(report);
}

// Runs tick once per period on the calling task until the context ends.
void Stack::loop(runtime::Duration period, const std::function<void()>& tick) {
  auto ticker = runtime::Ticker::New(*clock_, period);
  for (;;) {
    std::optional<runtime::MonoTime> t;
    bool closed = false;
    runtime::RecvCase<runtime::MonoTime> recv(ticker->C(), t, &closed);
    runtime::SignalCase done(ctx_.Done());
    // When a tick and the cancellation are both ready, Select may report the tick, so the context
    // is checked again before running it.
    if (runtime::Select({&recv, &done}) != 0 || closed || ctx_.Err()) break;
    tick();
  }
  ticker->Stop();
}

// Brings up the two loops, the adapter filter, the endpoints and then the change hook. Needs a
// stack owned by a shared_ptr, since it calls weak_from_this. The loops start first, so after a
// failed Start it is still Close, or the destructor, that ends them.
Error Stack::Start() {
  std::lock_guard lock(filterMu_);
  tasks_.push_back(runtime::Task::Spawn([this] { loop(std::chrono::seconds(5), [this] { sweepProcessCache(); }); },
                                        {.name = "ndis-cache"}));
  tasks_.push_back(runtime::Task::Spawn(
      [this] {
        loop(std::chrono::seconds(1), [this] {
          std::function<void(adapter::NetworkTraffic)> report;
          {
            // The callback is copied and then run without the lock, so it may itself call
            // SetTrafficReport.
            std::lock_guard l(reportMu_);
            report = trafficReport_;
          }
          if (report) report(adapter::NetworkTraffic{.Interfaces = snapshotTraffic()});
        });
      },
      {.name = "ndis-traffic"}));

  std::shared_ptr<fa::FilterApi> api = cfg_.packetFilter ? cfg_.packetFilter->FilterApi() : nullptr;
  if (!api) return ex::New("get adapters info: no driver handle");
  auto list = api->GetTcpipBoundAdaptersInfo();
  if (!list.Ok()) return ex::Cause(list.Err(), "get adapters info");
  // Names are stored before any frame flows, because getOrCreateTraffic needs them to link a
  // counter.
  refreshAdapterNames(list.Value());

  // Both callbacks hold a bare this, so the filter has to be closed before the stack is destroyed;
  // Close sees to that.
  auto made = fa::driver::QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(
      ctx_, api, list.Value(), [this](Handle h, fa::IntermediateBuffer& r) { return processIn(h, r); },
      [this](Handle h, fa::IntermediateBuffer& r) { return processOut(h, r); });
  if (!made.Ok()) return made.Err();
  filter_ = std::move(made).Value();
  const fa::TcpAdapterList& l = list.Value();
  for (uint32_t i = 0; i < l.AdapterCount; i++) filter_->FilterNetworkAdapter(InternalName(l, i));
  // Frames may arrive from here on although no endpoint exists yet. processOut finds none for the
  // handle and passes them.
  if (Error err = filter_->StartFilter({})) {
    (void)filter_->Close();
    filter_.reset();
    return err;
  }
  // Asks the filter which adapters it really took; only those get an endpoint.
  std::vector<std::string> filtered = filter_->GetFilteredAdapters();
  std::set<std::string> set(filtered.begin(), filtered.end());
  {
    std::unique_lock el(endpointsMutex_);
    for (uint32_t i = 0; i < l.AdapterCount; i++) {
      std::string name = InternalName(l, i);
      if (!set.contains(name)) continue;
      std::string friendly = fa::ConvertWindows2000AdapterName(name);
      makeStackEntry(l.AdapterHandle[i], friendly, l.MTU[i], l.CurrentAddress[i]);
      if (stackEndpoints_.contains(l.AdapterHandle[i]) && cfg_.logger)
        cfg_.logger->Info("created stack for filtered adapter ", friendly);
    }
  }
  std::weak_ptr<Stack> weak = weak_from_this();
  // The weak pointer keeps the service's hook from prolonging the stack's life. updateInterfaces
  // needs filterMu_, so a change on another thread waits until Start has returned.
  hook_ = cfg_.packetFilter->RegisterAdapterChangeHook([weak](const std::any& v) {
    if (auto s = weak.lock()) s->updateInterfaces(v);
  });
  return {};
}

// Joins endpoint, userspace stack and forwarders for one adapter. The caller holds endpointsMutex_
// exclusively. If the stack can't be made, no entry is stored and the adapter's frames simply
// pass.
void Stack::makeStackEntry(Handle handle, const std::string& friendlyName, uint32_t mtu, const fa::MacAddress& mac) {
  auto ep = std::make_shared<ndisEndpoint>(weak_from_this(), mtu, mac, handle);
  std::weak_ptr<adapter::PacketFilter> pf = cfg_.packetFilter;
  // Counts as sent only when the driver reports exactly one packet taken. A service that is gone
  // or has no driver handle gives false, which WritePackets turns into an abort.
  ep->sendUp = [pf](fa::IntermediateBuffer* r) {
    auto f = pf.lock();
    auto api = f ? f->FilterApi() : nullptr;
    uint32_t sent = 0;
    return api && api->SendPacketsToMstcpUnsorted(&r, 1, &sent) && sent == 1;
  };
  auto s = tun::NewUserspaceStack(ep, clock_);
  if (!s.Ok()) {
    if (cfg_.logger) cfg_.logger->Error("create userspace stack for ", friendlyName, ": ", s.Err().Text());
    return;
  }
  if (auto tcp = tun::TCPForwarder::NewTCPForwarderWithLoopback(ctx_, s.Value(), handler_, {}, {}, nullptr)) {
    tcp->Install();
  }
  tun::UDPForwarder::NewUDPForwarder(ctx_, s.Value(), handler_, cfg_.udpTimeout, clock_, cfg_.logger)->Install();
  stackEndpoints_[handle] = stackEndpoint{ep, s.Value(), handle};
}

void Stack::AddEndpointForTesting(Handle handle, std::shared_ptr<ndisEndpoint> endpoint,
                                  std::shared_ptr<tstack::Stack> stack) {
  std::unique_lock lock(endpointsMutex_);
  stackEndpoints_[handle] = stackEndpoint{std::move(endpoint), std::move(stack), handle};
}

size_t Stack::EndpointCount() {
  std::shared_lock lock(endpointsMutex_);
  return stackEndpoints_.size();
}

// Frames made by the userspace stack count as the adapter's download, just like those processIn
// sees from the wire.
void Stack::countDelivered(Handle handle, std::span<const uint8_t> frame) {
  getOrCreateTraffic(handle)->download.fetch_add(int64_t(frame.size()), std::memory_order_relaxed);
  if (cfg_.appTraffic) cfg_.appTraffic->Delivered(frame);
}

void Stack::refreshAdapterNames(const fa::TcpAdapterList& list) {
  std::vector<appnat::Adapter> adapters;
  {
    std::unique_lock lock(trafficMutex_);
    for (uint32_t i = 0; i < list.AdapterCount; i++) {
      std::string friendly = fa::ConvertWindows2000AdapterName(InternalName(list, i));
      // Entries are added or replaced but not removed, so an adapter that has gone keeps its name
      // in later snapshots.
      adapterNames_[list.AdapterHandle[i]] = friendly;
      appnat::Adapter a;
      a.NIC = NicOf(list.AdapterHandle[i]);
      a.Name = friendly;
      a.MAC = list.CurrentAddress[i];
      a.MTU = list.MTU[i];
      a.Ethernet = list.AdapterMediumList[i] == 0;
      adapters.push_back(std::move(a));
    }
  }
  if (cfg_.appNat) cfg_.appNat->SetAdapters(adapters);
}

// Runs for nearly every frame, so an existing counter is found under the shared lock. Only a new
// handle takes the exclusive lock, and it looks again, as another thread may have filled the slot
// in between.
std::shared_ptr<adapterTraffic> Stack::getOrCreateTraffic(Handle handle) {
  auto link = [&](adapterTraffic& t) {
    // Under either side of trafficMutex_; the link is set once.
    if (!cfg_.appTraffic || t.link.load(std::memory_order_acquire) != nullptr) return;
    auto it = adapterNames_.find(handle);
    if (it == adapterNames_.end() || it->second.empty()) return;
    apptraffic::Link* l = cfg_.appTraffic->Link(it->second);
    apptraffic::Link* none = nullptr;
    // Threads holding the shared lock may race here; the first link stays. If the adapter's name
    // was not known yet, a later call tries again.
    t.link.compare_exchange_strong(none, l);
  };
  {
    std::shared_lock lock(trafficMutex_);
    if (adapterTraffic_) {
      if (auto it = adapterTraffic_->find(handle); it != adapterTraffic_->end()) {
        link(*it->second);
        return it->second;
      }
    }
  }
  std::unique_lock lock(trafficMutex_);
  if (!adapterTraffic_) adapterTraffic_ = std::make_unique<std::unordered_map<Handle, std::shared_ptr<adapterTraffic>>>();
  auto& slot = (*adapterTraffic_)[handle];
  if (!slot) {
    slot = std::make_shared<adapterTraffic>();
    // Starts the clock at creation, so the first speed covers only the counter's own lifetime.
    slot->lastUpdate = clock_->Now();
  }
  link(*slot);
  return slot;
}

// Also moves each counter's speed baseline forward, so readers share it: a second snapshot within
// 0.1 s shows the same speeds. Empty until the first counter exists.
std::vector<adapter::InterfaceNetworkTraffic> Stack::snapshotTraffic() {
  runtime::MonoTime now = clock_->Now();
  std::vector<adapter::InterfaceNetworkTraffic> out;
  std::shared_lock lock(trafficMutex_);
  if (!adapterTraffic_) return out;
  for (const auto& [handle, t] : *adapterTraffic_) {
    t->updateSpeed(now);
    adapter::InterfaceNetworkTraffic e;
    auto it = adapterNames_.find(handle);
    e.Name = it == adapterNames_.end() || it->second.empty() ? "unknown" : it->second;
    e.Upload = t->upload.load();
    e.Download = t->download.load();
    e.UploadSpeed = t->uploadSpeed.load();
    e.DownloadSpeed = t->downloadSpeed.load();
    out.push_back(std::move(e));
  }
  return out;
}

// Judges a frame sent by the host. Drop means that the userspace stack has it and the wire must
// not; every other outcome ends in a pass. A record shorter than an Ethernet header passes
// uncounted.
Verdict Stack::processOut(Handle handle, fa::IntermediateBuffer& record) {
  uint32_t length = std::min(record.Length(), fa::kMaxEtherFrame);
  if (length < 14) return {kVerdictPass, std::nullopt};
  std::span<uint8_t> frame(record.Buffer(), length);
  // Both see the frame before the capture decision, so captured traffic is observed too.
  if (cfg_.appTraffic) cfg_.appTraffic->Outbound(frame);
  if (cfg_.appNat) cfg_.appNat->Learn(NicOf(handle), frame);
  std::shared_ptr<ndisEndpoint> ep;
  {
    // The copy keeps the endpoint alive after the lock is released, so an adapter change need not
    // wait for the delivery.
    std::shared_lock lock(endpointsMutex_);
    if (auto it = stackEndpoints_.find(handle); it != stackEndpoints_.end()) ep = it->second.endpoint;
  }
  if (!ep || !ep->IsAttached() || filterPacket(frame)) return passOut(handle, record);
  // A dispatcher detached in between: the frame goes on as if not captured.
  if (!ep->Deliver(frame)) return passOut(handle, record);
  getOrCreateTraffic(handle)->upload.fetch_add(length, std::memory_order_relaxed);
  return {kVerdictDrop, std::nullopt};
}

// Lets an uncaptured frame go out, after the app NAT has had the chance to choose another adapter
// for it. The upload is counted on the adapter it leaves by, and a handle is returned only if that
// differs from the one it came with.
Verdict Stack::passOut(Handle handle, fa::IntermediateBuffer& record) {
  uint32_t length = std::min(record.Length(), fa::kMaxEtherFrame);
  Handle out = handle;
  if (cfg_.appNat) {
    std::span<uint8_t> frame(record.Buffer(), length);
    auto [nic, moved] = cfg_.appNat->Outbound(
        NicOf(handle), frame, [this](std::string_view network, const netip::AddrPort& s, const netip::AddrPort& d) {
          return appPath(network, s, d);
        });
    if (moved) out = HandleOf(nic);
  }
  getOrCreateTraffic(out)->upload.fetch_add(length, std::memory_order_relaxed);
  return {kVerdictPass, out == handle ? std::nullopt : std::optional<Handle>(out)};
}

// Judges a frame from the wire. The app NAT may move it to another adapter, but the download is
// counted where it arrived.
Verdict Stack::processIn(Handle handle, fa::IntermediateBuffer& record) {
  uint32_t length = std::min(record.Length(), fa::kMaxEtherFrame);
  if (length == 0) return {kVerdictPass, std::nullopt};
  std::span<uint8_t> frame(record.Buffer(), length);
  Handle result = handle;
  if (cfg_.appNat) {
    auto [nic, moved] = cfg_.appNat->Inbound(NicOf(handle), frame);
    if (moved) result = HandleOf(nic);
  }
  auto traffic = getOrCreateTraffic(handle);
  traffic->download.fetch_add(length, std::memory_order_relaxed);
  // Comes after the count, so a frame dropped here is still part of the adapter's download.
  if (cfg_.appTraffic && cfg_.appTraffic->Inbound(frame, traffic->link.load(std::memory_order_acquire)))
    return {kVerdictDrop, std::nullopt};
  return {kVerdictPass, result == handle ? std::nullopt : std::optional<Handle>(result)};
}

// True lets the frame pass, false captures it. Whatever can't be read as IPv4 or IPv6, isn't TCP
// or UDP, or has no global unicast destination stays with the host's network.
bool Stack::filterPacket(std::span<const uint8_t> frame) {
  if (frame.size() <= 14) return true;
  std::span<const uint8_t> ip = frame.subspan(14);
  int version = ip[0] >> 4;
  size_t header;
  uint8_t transport;
  netip::Addr dst;
  if (version == 4) {
    if (ip.size() < 20) return true;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. A length below 20
    // or beyond the packet passes.
    header = size_t(ip[0] & 0x0F) * 4;
    if (header < 20 || header > ip.size()) return true;
    transport = ip[9];
    dst = netip::Addr::From4({ip[16], ip[17], ip[18], ip[19]});
  } else if (version == 6) {
    if (ip.size() < 40) return true;
    // Only the fixed IPv6 header is read. If an extension header follows, its number stands in the
    // transport's place and the packet passes below.
    header = 40;
    transport = ip[6];
    std::array<uint8_t, 16> d;
    std::copy_n(ip.begin() + 24, 16, d.begin());
    dst = netip::Addr::From16(d);
  } else {
    return true;
  }
  if (!dst.IsGlobalUnicast()) return true;
  if (transport != 6 && transport != 17) return true;

  if (version == 4) {
    // Bit 0x2000 says that more fragments follow, and the low 13 bits are the offset in units of 8
    // bytes. 0x2000 is a first fragment; 0x20B9 is a middle one at 185 * 8 = 1480 bytes.
    uint16_t fragment = Be16(&ip[6]);
    bool more = fragment & 0x2000;
    uint16_t offset = fragment & 0x1FFF;
    if (more || offset != 0) {
      // Source, destination, protocol and identification: the fields that tie IPv4 fragments of
      // one datagram together.
      fragmentKey key{{ip[12], ip[13], ip[14], ip[15]}, {ip[16], ip[17], ip[18], ip[19]}, transport, Be16(&ip[4])};
      runtime::MonoTime now = clock_->Now();
      if (offset != 0) {
        // Later fragments carry no ports: they follow their first one.
        std::lock_guard lock(fragMu_);
        for (const auto& [k, until] : capturedFragments_)
          if (k == key && now < until) return false;
        // Only captures are remembered, so no live entry means that the first fragment passed or
        // hasn't been seen, and this one passes as well.
        return true;
      }
      bool pass = decide(version, ip, header, transport);
      if (!pass) {
        std::lock_guard lock(fragMu_);
        // Drops expired entries and any older one with this key, so a key is held once, with its
        // new expiry.
        std::erase_if(capturedFragments_, [&](const auto& e) { return e.second <= now || e.first == key; });
        // New entries go to the back, so the front is the oldest and makes room at 1024.
        if (capturedFragments_.size() >= kMaxFragmentDecisions) capturedFragments_.erase(capturedFragments_.begin());
        capturedFragments_.emplace_back(key, now + kFragmentFor);
      }
      return pass;
    }
  }
  return decide(version, ip, header, transport);
}

// Applies the rules in order, and the first that matches decides; true means pass. Moving a rule
// changes which traffic is captured.
bool Stack::decide(int version, std::span<const uint8_t> ip, size_t header, uint8_t transport) {
  // TCP and UDP both begin with the two ports, so four bytes are enough.
  if (ip.size() < header + 4) return true;
  netip::AddrPort src, dst;
  if (version == 4) {
    src.addr = netip::Addr::From4({ip[12], ip[13], ip[14], ip[15]});
    dst.addr = netip::Addr::From4({ip[16], ip[17], ip[18], ip[19]});
  } else {
    std::array<uint8_t, 16> s, d;
    std::copy_n(ip.begin() + 8, 16, s.begin());
    std::copy_n(ip.begin() + 24, 16, d.begin());
    src.addr = netip::Addr::From16(s);
    dst.addr = netip::Addr::From16(d);
  }
  src.port = Be16(&ip[header]);
  dst.port = Be16(&ip[header + 2]);
  bool tcp = transport == 6;

  // Comes first so that a TCP connection already taken in stays captured to its end, even if the
  // rules have changed since.
  if (tcp && cfg_.trackerIn && cfg_.trackerIn->CheckConn(src, dst)) return false;
  if (cfg_.trackerOut) {
    // What trackerOut knows passes. This has to precede the auto-route and DNS rules, which would
    // capture the same packets.
    if (cfg_.trackerOut->CheckDestination(dst)) return true;
    if (tcp && cfg_.trackerOut->CheckConn(src, dst)) return true;
    if (!tcp && dst.port == 53 && cfg_.trackerOut->CheckPacketConn(src)) return true;
  }
  // Names the DNS router gave out as fake addresses lead nowhere on the
  // network: whoever connects to one is captured and routed by the name.
  if (cfg_.fakeIP && cfg_.fakeIP(dst.addr)) return false;
  // Everything left is captured without an owner lookup. In this mode the process's own traffic
  // isn't recognised by its ID below, only by trackerOut above.
  if (cfg_.autoRoute) return false;
  if (auto owner = processOf(tcp ? "tcp" : "udp", src, dst)) {
    // This process's own packets pass; otherwise its dials would come back into the stack they
    // serve.
    if (owner->ProcessID == cfg_.processID) return true;
    if (cfg_.packetFilter && cfg_.packetFilter->Match(owner->ProcessPath, dst.addr)) return false;
  }
  // DNS is captured for any other program, named by a rule or not, and also when no owner was
  // found, unless it comes from a loopback address.
  if (dst.port == 53 && !src.addr.IsLoopback()) return false;
  return true;
}

// Finds the program behind a flow, from the cache when the entry is fresh and otherwise from the
// searcher. Without a searcher, or when it fails, the answer is empty.
std::optional<process::Info> Stack::processOf(std::string_view network, const netip::AddrPort& source,
                                              const netip::AddrPort& destination) {
  sourceDestination key{source, network == "udp" ? netip::AddrPort{} : destination};
  runtime::MonoTime now = clock_->Now();
  {
    std::shared_lock lock(cacheMutex_);
    if (auto it = processCache_.find(key); it != processCache_.end() && now < it->second.expiresAt)
      return it->second.processInfo;
  }
  std::optional<process::Info> answer;
  if (cfg_.processSearcher) {
    // Searched without the cache lock, so other flows aren't held up. Two threads may search for
    // the same key, and the later answer replaces the earlier.
    auto found = cfg_.processSearcher->FindProcessInfo(ctx_, network, source, destination);
    if (found.Ok()) answer = found.Value();
  }
  std::unique_lock lock(cacheMutex_);
  processCache_[key] = processCacheEntry{answer, now + (answer ? kFoundFor : kMissFor)};
  return answer;
}

// Gives the app NAT a path to match; an unknown owner and this process itself both appear as an
// empty string.
std::string Stack::appPath(std::string_view network, const netip::AddrPort& source,
                           const netip::AddrPort& destination) {
  auto owner = processOf(network, source, destination);
  if (!owner || owner->ProcessID == cfg_.processID) return "";
  return owner->ProcessPath;
}

void Stack::sweepProcessCache() {
  runtime::MonoTime now = clock_->Now();
  std::unique_lock lock(cacheMutex_);
  // processOf already ignores stale entries, so this only keeps the cache from growing.
  std::erase_if(processCache_, [now](const auto& e) { return e.second.expiresAt < now; });
}

// Brings the filter and the endpoints in line with a new adapter list. A value of any other type
// is ignored.
void Stack::updateInterfaces(const std::any& value) {
  const auto* list = std::any_cast<fa::TcpAdapterList>(&value);
  if (list == nullptr) return;
  std::lock_guard lock(filterMu_);
  // No filter exists before Start has made one or after Close, and a late change then does
  // nothing.
  if (!filter_) return;
  filter_->UpdateAdapters(*list);
  refreshAdapterNames(*list);
  std::map<std::string, Handle> present;
  for (uint32_t i = 0; i < list->AdapterCount; i++) present[InternalName(*list, i)] = list->AdapterHandle[i];
  std::vector<std::string> filteredList = filter_->GetFilteredAdapters();
  std::set<std::string> filtered(filteredList.begin(), filteredList.end());
  // Adapters that left the list are unfiltered. erase returns the next iterator, so the loop
  // doesn't advance on that path.
  for (auto it = filtered.begin(); it != filtered.end();) {
    if (present.contains(*it)) {
      ++it;
      continue;
    }
    filter_->UnfilterNetworkAdapter(*it);
    it = filtered.erase(it);
  }
  for (const auto& [name, _] : present) {
    if (filtered.contains(name)) continue;
    filter_->FilterNetworkAdapter(name);
    filtered.insert(name);
  }
  std::vector<std::shared_ptr<tstack::Stack>> gone;
  {
    std::unique_lock el(endpointsMutex_);
    // Endpoints are kept by handle, not by name: if an adapter returns with handle 9 instead of 5,
    // the entry for 5 is removed here and a new one is made for 9 below.
    std::set<Handle> keep;
    for (const auto& name : filtered) keep.insert(present[name]);
    for (auto it = stackEndpoints_.begin(); it != stackEndpoints_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.stack) gone.push_back(it->second.stack);
      it = stackEndpoints_.erase(it);
    }
    for (uint32_t i = 0; i < list->AdapterCount; i++) {
      std::string name = InternalName(*list, i);
      if (!filtered.contains(name)) continue;
      Handle h = list->AdapterHandle[i];
      // An adapter that stays is updated in place, so its connections survive a change of address
      // or MTU.
      if (auto it = stackEndpoints_.find(h); it != stackEndpoints_.end()) {
        tstack::LinkAddress a;
        std::copy(list->CurrentAddress[i].begin(), list->CurrentAddress[i].end(), a.bytes.begin());
        a.len = 6;
        it->second.endpoint->SetLinkAddress(a);
        it->second.endpoint->SetMTU(list->MTU[i]);
        continue;
      }
      std::string friendly = fa::ConvertWindows2000AdapterName(name);
      if (cfg_.logger) cfg_.logger->Info("adding new filtered adapter ", friendly);
      makeStackEntry(h, friendly, list->MTU[i], list->CurrentAddress[i]);
    }
  }
  // Closed outside the endpoint lock: aborting connections calls back into
  // the handler, and packets of other adapters go on meanwhile.
  for (auto& s : gone) s->CloseAndAbort();
  filter_->UpdateAdaptersFilterState();
}

// Takes everything down in dependency order. The filter is closed before endpoints and counters
// are cleared, since its callbacks use both. A repeated call finds nothing left to do, which lets
// the destructor call it again.
Error Stack::Close() {
  SetTrafficReport(nullptr);
  // Done without holding filterMu_, which a hook already running may be waiting for.
  if (hook_ && cfg_.packetFilter) cfg_.packetFilter->UnregisterAdapterChangeHook(*hook_);
  hook_.reset();
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  {
    std::lock_guard lock(filterMu_);
    if (filter_) {
      (void)filter_->Close();
      filter_.reset();
    }
  }
  // The cancellation above is what ends the loops; without it these joins would wait forever.
  for (auto& t : tasks_) t.Join();
  tasks_.clear();
  {
    std::unique_lock lock(trafficMutex_);
    adapterTraffic_.reset();
  }
  std::vector<std::shared_ptr<tstack::Stack>> stacks;
  {
    std::unique_lock lock(endpointsMutex_);
    for (auto& [_, e] : stackEndpoints_)
      if (e.stack) stacks.push_back(e.stack);
    stackEndpoints_.clear();
  }
  for (auto& s : stacks) s->CloseAndAbort();
  return {};
}

}  // namespace velkor::protocol::ndis
