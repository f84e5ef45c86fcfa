/*
 * Each flow of the TUN stack gets a decision word in a table keyed by transport and the program's
 * port, and its packets read that word to learn how they are metered. Admit writes a first guess
 * and Routed overwrites it once RouteWatch passes on the router's outbound, so Admit has to come
 * first. ToDevice loads the word without a lock and adds accepted direct bytes to the flow's link
 * entry. Sample, under its own mutex, drains those bytes and books the rest of the interface's
 * growth as the engine's own download.
 */
#include "protocol/tun/feed.h"

#include <algorithm>
#include <cctype>

#include "appnat/table.h"
#include "apptraffic/frame.h"
#include "apptraffic/meter.h"
#include "common/exceptions/exceptions.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/system.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::protocol::tun {

namespace netip = common::netip;
namespace control = common::control;
namespace winipcfg = ::velkor::tun::internal::winipcfg;

namespace {

constexpr uintptr_t kTunnelled = 1;  // LinkEntry pointers are aligned: bit 0 is free

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The transport has to be 0 or 1, since the table holds 2 x 65,536 words: transport 1 with port
// 443 lands at 65,536 + 443 = 65,979.
size_t Slot(uint8_t transport, uint16_t port) { return size_t(transport) << 16 | port; }

Result<CaptureFeed::Counters> SystemCounters(int index) {
  winipcfg::MibIfRow2 row;
  row.InterfaceIndex = uint32_t(index);
  if (uint32_t code = winipcfg::Sys().GetIfEntry2(&row)) {
    return common::exceptions::New("interface ", index, " counters: error ", code);
  }
  return CaptureFeed::Counters{row.InOctets, row.OutOctets};
}

}  // namespace

CaptureFeed::CaptureFeed(Config cfg)
    : cfg_(std::move(cfg)), flows_(std::make_unique<std::array<std::atomic<uintptr_t>, 2 * 65536>>()) {
  for (auto& f : *flows_) f.store(0, std::memory_order_relaxed);
}

CaptureFeed::~CaptureFeed() = default;

// Entries are never erased and each is its own allocation, so the raw pointer returned stays valid
// in the flow table while the feed lives. The lower-case key makes "WLAN0" and "wlan0" share one
// entry; the meter gets the spelling of whoever asked first. An empty name has an entry too, with
// a null link.
CaptureFeed::LinkEntry* CaptureFeed::EntryFor(const std::string& name) {
  std::string key = Lower(name);
  std::lock_guard lock(links_mu_);
  auto& slot = links_[key];
  if (!slot) {
    slot = std::make_unique<LinkEntry>();
    if (cfg_.meter && !name.empty()) slot->link = cfg_.meter->Link(name);
  }
  return slot.get();
}

// The rules keep interface names in lower case; the system's own spelling
// is what a socket binds to.
std::string CaptureFeed::SystemName(std::string_view lower) {
  if (!cfg_.finder) return {};
  auto list = cfg_.finder->Interfaces();
  if (!list) return {};
  for (const auto& iface : *list) {
    // Skipping the device keeps a rule that names the TUN adapter from binding a socket to it,
    // which would send the engine's traffic back into its own stack.
    if (Lower(iface.Name) == lower && iface.Name != cfg_.device) return iface.Name;
  }
  return {};
}

CaptureFeed::Admission CaptureFeed::Admit(bool tcp, const netip::AddrPort& source, const netip::AddrPort& destination,
                                          std::string_view path) {
  Admission a;
  // Unmap lets an IPv4-mapped IPv6 destination be compared with IPv4 ranges.
  a.tunnelled = destination.port == 53 || (cfg_.fakeIP && cfg_.fakeIP(destination.addr.Unmap()));
  if (!a.tunnelled && RoutesActive() && !path.empty()) {
    std::string wanted = cfg_.routes->InterfaceFor(std::string(path));
    // A rule naming an interface the finder does not list leaves this empty, so the flow falls
    // back to the default one.
    if (!wanted.empty()) a.interface = SystemName(wanted);
  }
  Decide(tcp, source.port, a.tunnelled, a.interface);
  return a;
}

void CaptureFeed::Routed(bool tcp, const netip::AddrPort& source, bool direct, const std::string& interface) {
  Decide(tcp, source.port, !direct, interface);
}

bool CaptureFeed::RoutesActive() const { return cfg_.routes && cfg_.routes->Active(); }

void CaptureFeed::Decide(bool tcp, uint16_t port, bool tunnelled, const std::string& interface) {
  if (!cfg_.meter) return;
  uintptr_t decision = kTunnelled;
  if (!tunnelled) {
    std::string link = interface;
    // The default is resolved when the decision is made; a later change of default interface does
    // not move a flow already decided.
    if (link.empty() && cfg_.defaultInterface) link = cfg_.defaultInterface();
    decision = reinterpret_cast<uintptr_t>(EntryFor(link));
  }
  (*flows_)[Slot(tcp ? apptraffic::kTCP : apptraffic::kUDP, port)].store(decision, std::memory_order_release);
}

void CaptureFeed::FromDevice(std::span<const uint8_t> head, size_t size) {
  if (cfg_.meter) cfg_.meter->OutboundPacket(head, size);
}

bool CaptureFeed::ToDevice(std::span<const uint8_t> head, size_t size) {
  if (!cfg_.meter) return true;
  apptraffic::PortOf p = apptraffic::LocalPortIP(head);
  if (!p.ok) return true;
  // Acquire pairs with the release store in Decide: a thread that sees an entry's pointer also
  // sees the link written into that entry before.
  uintptr_t decision = (*flows_)[Slot(p.transport, p.port)].load(std::memory_order_acquire);
  if (decision == kTunnelled) {
    cfg_.meter->DeliveredPacket(head, size);
    return true;
  }
  // A word of 0, a port nobody admitted, becomes a null entry: the packet still goes through the
  // meter's limits but counts for no link.
  auto* entry = reinterpret_cast<LinkEntry*>(decision);
  if (cfg_.meter->InboundPacket(head, size, entry ? entry->link : nullptr)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Reached only for packets the meter accepted, so refused bytes never enter the direct count.
  if (entry) entry->direct.fetch_add(int64_t(size), std::memory_order_relaxed);
  return true;
}

adapter::NetworkTraffic CaptureFeed::Sample(runtime::MonoTime now) {
  adapter::NetworkTraffic out;
  if (!cfg_.finder) return out;
  auto list = cfg_.finder->Interfaces();
  if (!list) return out;
  const auto& read = cfg_.counters ? cfg_.counters : SystemCounters;
  // EntryFor takes links_mu_ while this lock is held; nothing that holds links_mu_ may take
  // sample_mu_, or the two could deadlock.
  std::lock_guard lock(sample_mu_);
  for (const control::Interface& iface : *list) {
    if (!(iface.Flags & control::kFlagUp) || (iface.Flags & control::kFlagLoopback) || iface.Name == cfg_.device) {
      continue;
    }
    auto counters = read(iface.Index);
    // The interface is left out of this report, but its state stays in the map, so its totals go
    // on when the counters can be read again.
    if (!counters.Ok()) continue;
    auto [it, first] = interfaces_.try_emplace(iface.Name);
    InterfaceState& s = it->second;
    // A counter that went back belongs to an interface made anew.
    int64_t in = 0, out_bytes = 0;
    // A first sample only sets the baseline. After it, a counter going from 1000 to 5000 in two
    // seconds adds 4000 at a speed of 2000; one falling from 5000 to 100 adds 100.
    if (!first) {
      in = int64_t(counters->in >= s.lastIn ? counters->in - s.lastIn : counters->in);
      out_bytes = int64_t(counters->out >= s.lastOut ? counters->out - s.lastOut : counters->out);
      double elapsed = std::chrono::duration<double>(now - s.at).count();
      // Two samples at the same instant would otherwise divide by zero.
      if (elapsed <= 0) elapsed = 1;
      s.downloadSpeed = int64_t(double(in) / elapsed);
      s.uploadSpeed = int64_t(double(out_bytes) / elapsed);
    }
    s.lastIn = counters->in;
    s.lastOut = counters->out;
    s.at = now;
    s.download += in;
    s.upload += out_bytes;
    if (cfg_.meter) {
      LinkEntry* entry = EntryFor(iface.Name);
      // Reading and zeroing in one step loses no bytes that ToDevice adds meanwhile: they fall
      // into the next sample.
      int64_t direct = entry->direct.exchange(0, std::memory_order_relaxed);
      // With 4000 received and 1500 of it direct, 2500 is the engine's own. The direct bytes are
      // counted at the TUN side and may exceed this interval's growth, hence the floor at zero.
      cfg_.meter->AddSelfDownload(entry->link, std::max<int64_t>(0, in - direct));
    }
    out.Interfaces.push_back({iface.Name, s.upload, s.download, s.uploadSpeed, s.downloadSpeed});
  }
  return out;
}

std::shared_ptr<RouteWatch> RouteWatch::For(const runtime::Context& ctx, adapter::Router& router) {
  if (auto watch = service::FromContext<RouteWatch>(ctx)) return watch;
  auto watch = std::make_shared<RouteWatch>();
  router.AppendTracker(watch);
  service::MustRegister<RouteWatch>(ctx, watch);
  return watch;
}

void RouteWatch::Attach(std::weak_ptr<CaptureFeed> feed) {
  std::lock_guard lock(mu_);
  feed_ = std::move(feed);
}

void RouteWatch::Detach(const CaptureFeed* feed) {
  std::lock_guard lock(mu_);
  // An old capture that ends after a new one has attached finds another pointer here and leaves it
  // alone.
  if (feed_.lock().get() == feed) feed_.reset();
}

void RouteWatch::Tell(bool tcp, const adapter::InboundContext& metadata,
                      const std::shared_ptr<adapter::Outbound>& outbound) {
  if (metadata.InboundType != "tun" || !outbound) return;
  std::shared_ptr<CaptureFeed> feed;
  {
    std::lock_guard lock(mu_);
    // The strong reference keeps the feed alive for the call below, which then runs without mu_
    // held.
    feed = feed_.lock();
  }
  if (feed) feed->Routed(tcp, metadata.Source.AddrPort(), outbound->Type() == "direct", metadata.BindInterface);
}

std::shared_ptr<adapter::Conn> RouteWatch::RoutedConnection(const runtime::Context&, std::shared_ptr<adapter::Conn> conn,
                                                            const adapter::InboundContext& metadata,
                                                            std::shared_ptr<adapter::Rule>,
                                                            std::shared_ptr<adapter::Outbound> outbound) {
  Tell(true, metadata, outbound);
  return conn;
}

std::shared_ptr<adapter::PacketConn> RouteWatch::RoutedPacketConnection(const runtime::Context&,
                                                                        std::shared_ptr<adapter::PacketConn> conn,
                                                                        const adapter::InboundContext& metadata,
                                                                        std::shared_ptr<adapter::Rule>,
                                                                        std::shared_ptr<adapter::Outbound> outbound) {
  Tell(false, metadata, outbound);
  return conn;
}

}  // namespace velkor::protocol::tun
