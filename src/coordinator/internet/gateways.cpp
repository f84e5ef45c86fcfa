/*
 * Finds the default gateway of each adapter and keeps a rolling record of echo times to it. Tick
 * renews the cached gateway table when it is old, picks verified interfaces without a ping under
 * way and hands one task for each to hooks_.go. The task pings without holding the mutex, then
 * stores the result in the interface's ring, which Snapshot turns into points, averages and a
 * quality word. The tasks capture this, so the GatewayPings object must outlive them.
 */
#include "coordinator/internet/gateways.h"

#include <random>
#include <set>

#include "common/winerror/winerror.h"
#include "echo/icmp/client.h"
#include "tun/internal/winipcfg/system.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::coordinator::internet {

namespace winipcfg = tun::internal::winipcfg;
using common::netip::Addr;

namespace {
constexpr std::string_view kGatewayProbePayload = "VRN-GATEWAY-PROBE";
}  // namespace

std::map<int, Addr> GatewaysOfAdapters(const std::vector<const winipcfg::IPAdapterAddresses*>& adapters) {
  std::map<int, Addr> out;
  for (const auto* a : adapters) {
    std::optional<Addr> v4, v6;
    // The walk ends at the first IPv4 gateway. An IPv6 one met earlier is only remembered, and is
    // used if no IPv4 one follows.
    for (const auto* g = a->FirstGatewayAddress; g != nullptr && !v4; g = g->Next) {
      const auto* sa = g->Address.Sockaddr;
      if (sa == nullptr) continue;
      // 16 and 28 bytes are the sizes of the IPv4 and IPv6 socket addresses; a shorter entry would
      // be read past its end.
      bool ok = (sa->Family == winipcfg::AFInet && g->Address.SockaddrLength >= 16) ||
                (sa->Family == winipcfg::AFInet6 && g->Address.SockaddrLength >= 28);
      if (!ok) continue;
      Addr addr = sa->Addr();
      if (!addr.IsValid()) continue;
      addr = addr.Unmap();
      if (addr.IsUnspecified()) continue;
      if (addr.Is4()) {
        v4 = addr;
      } else if (!v6) {
        v6 = addr;
      }
    }
    auto gw = v4 ? v4 : v6;
    if (!gw) continue;
    uint32_t index = a->IfIndex != 0 ? a->IfIndex : a->IPv6IfIndex;
    if (index == 0) continue;
    out[static_cast<int>(index)] = *gw;
  }
  return out;
}

std::map<int, Addr> LookupGateways() {
  uint32_t size = 15000;
  for (int call = 0; call < 3; call++) {
    // 64-bit elements give the alignment the structures need, and the division rounds up: 15001
    // bytes take 1876 elements.
    auto buffer = std::make_unique<uint64_t[]>((size + 7) / 8);
    auto* first = reinterpret_cast<winipcfg::IPAdapterAddresses*>(buffer.get());
    uint32_t have = size;
    uint32_t code = winipcfg::Sys().GetAdaptersAddresses(winipcfg::AFUnspec, kGatewayTableFlags, nullptr, first, &size);
    // On overflow the call has put the needed length into size, and the next round allocates that
    // much. If size did not grow, another try would fail the same way.
    if (code == common::winerror::kErrorBufferOverflow && size > have) continue;
    if (code != 0 || size == 0) return {};
    // These pointers lead into buffer, so they must be used up before this round of the loop ends
    // and frees it.
    std::vector<const winipcfg::IPAdapterAddresses*> list;
    for (const auto* a = first; a != nullptr; a = a->Next) list.push_back(a);
    return GatewaysOfAdapters(list);
  }
  return {};
}

float PingGateway(const Addr& gateway, const common::control::Interface& iface,
                  std::shared_ptr<common::control::InterfaceFinder> finder) {
  auto client = echo::icmp::NewClientWithInterface(kGatewayPingTimeout, std::move(finder), iface.Name, iface.Index);
  static thread_local std::mt19937 random{std::random_device{}()};
  auto reply = client->Ping(gateway, {}, random(), 1,
                            echo::vrn::ConstBytes(reinterpret_cast<const uint8_t*>(kGatewayProbePayload.data()),
                                                  kGatewayProbePayload.size()),
                            0);
  (void)client->Close();
  if (!reply.Ok()) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(reply->rtt).count();
  // 0 means failure to the callers, so an answer must never round down to it. 40 µs gives 0.1 and
  // 2500 µs gives 2.5.
  return std::max(0.1f, static_cast<float>(us) / 1000.f);
}

void GatewayPings::Tick(bool watched, const std::vector<common::control::Interface>& verified) {
  std::vector<std::pair<common::control::Interface, std::shared_ptr<Ring>>> chosen;
  {
    std::lock_guard lock(mu_);
    ticks_++;
    // Ticks are counted even while unwatched, but this return comes before the lookup, so the
    // table is not read then.
    if (!watched || ticks_ % 2 != 0) return;
    auto now = hooks_.clock->Now();
    if (!by_index_ || now - refreshed_ >= kGatewayTableAge) {
      by_index_ = hooks_.lookup();
      refreshed_ = now;
    }
    std::set<std::string> seen;
    for (const auto& iface : verified) {
      if (iface.Name.empty() || !seen.insert(iface.Name).second) continue;
      auto gw = by_index_->find(iface.Index);
      if (gw == by_index_->end()) {
        rings_.erase(iface.Name);
        continue;
      }
      auto& ring = rings_[iface.Name];
      if (!ring || ring->addr != gw->second) {
        // A new ring, not a cleared one: a ping still running for the old address holds the old
        // ring and writes its late result there.
        ring = std::make_shared<Ring>();
        ring->addr = gw->second;
      }
      if (!ring->busy) {
        ring->busy = true;
        chosen.emplace_back(iface, ring);
      }
    }
    std::erase_if(rings_, [&](const auto& kv) { return !seen.contains(kv.first); });
  }
  // Done after the lock is released, because go might run a task at once and the task locks mu_
  // itself.
  for (auto& [iface, ring] : chosen) {
    hooks_.go([this, iface, ring] {
      Addr addr;
      {
        std::lock_guard lock(mu_);
        addr = ring->addr;
      }
      // May take up to the ping timeout, so it runs unlocked and holds up neither Tick nor
      // Snapshot.
      float ms = hooks_.ping(addr, iface);
      std::lock_guard lock(mu_);
      ring->busy = false;
      ring->samples[ring->head] = ms;
      ring->head = (ring->head + 1) % kGatewaySamples;
      ring->count = std::min(ring->count + 1, kGatewaySamples);
      ring->lastAt =
          std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.clock->Wall().time_since_epoch()).count();
    });
  }
}

adapter::InterfaceGateway GatewayPings::Snapshot(const std::string& name) {
  adapter::InterfaceGateway g;
  std::lock_guard lock(mu_);
  auto it = rings_.find(name);
  if (it == rings_.end()) return g;
  const Ring& r = *it->second;
  g.Address = r.addr.String();
  g.End = r.lastAt;
  // Places without a sample are filled with -1 in front, which keeps Points at 60 entries and sets
  // them apart from a failed ping.
  g.Points.assign(kGatewaySamples - r.count, -1.f);
  // The oldest held sample sits count places before head.
  int start = (r.head - r.count + kGatewaySamples) % kGatewaySamples;
  int failures = 0, answers = 0;
  float sum = 0, max = 0;
  for (int j = 0; j < r.count; j++) {
    float v = r.samples[(start + j) % kGatewaySamples];
    g.Points.push_back(v);
    if (v <= 0) {
      failures++;
    } else {
      answers++;
      sum += v;
      max = std::max(max, v);
    }
  }
  // Before the first finished ping there is an address but no quality, and the division by count
  // below would have a zero divisor.
  if (r.count == 0) return g;
  g.Now = std::max(0.f, g.Points.back());
  g.Loss = static_cast<float>(failures) / static_cast<float>(r.count) * 100;
  if (answers > 0) {
    g.Avg = sum / static_cast<float>(answers);
    g.Max = max;
  }
  // The worst grade is tested first, so loss or delay alone can lower it: an average of 3 ms with
  // 2% loss is "fair", not "excellent".
  if (answers == 0) {
    g.Quality = "down";
  } else if (g.Loss > 5 || g.Avg > 40) {
    g.Quality = "poor";
  } else if (g.Loss > 1 || g.Avg > 15) {
    g.Quality = "fair";
  } else if (g.Avg <= 5) {
    g.Quality = "excellent";
  } else {
    g.Quality = "good";
  }
  return g;
}

}  // namespace velkor::coordinator::internet
