/*
 * Asks the system which interface it would use toward each destination and decides whether that
 * interface belongs to another program's tunnel. DetectTrafficTakeover reaches the system only
 * through TakeoverHooks, which SystemTakeoverHooks fills with the Windows calls, and TakesTraffic
 * gives the verdict on one adapter. TakeoverWatch::Check stores each answer under mu_, then logs
 * and emits it outside the lock when it differs from the previous one.
 */
#include "coordinator/internet/takeover.h"

#include <array>
#include <cctype>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator::internet {

namespace winipcfg = tun::internal::winipcfg;
using common::logger::Level;

namespace {

// Lower case, because the adapter text is lowercased before it is searched for these.
constexpr std::array<std::string_view, 4> kHypervisorWords = {"vethernet", "hyper-v", "vmware", "virtualbox"};

}  // namespace

bool TakesTraffic(std::string_view name, std::string_view description, uint32_t type, bool hardware, uint64_t) {
  std::string t = std::string(name) + " " + std::string(description);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The program's own adapter is ruled out first, since its type alone could otherwise pass below.
  if (t.find("velkor") != std::string::npos) return false;
  for (auto w : kHypervisorWords) {
    if (t.find(w) != std::string::npos) return false;
  }
  // The type outranks the hardware flag: a virtual or tunnel type counts even when hardware is
  // true.
  if (type == winipcfg::IfTypePropVirtual || type == winipcfg::IfTypeTunnel) return true;
  if (hardware) return false;
  return TextLooksVPN({name, description});
}

TakeoverHooks SystemTakeoverHooks() {
  TakeoverHooks h;
  h.adapters = []() -> Result<std::vector<TakeoverAdapter>> {
    auto list = winipcfg::GetAdaptersAddresses(winipcfg::AFUnspec, 6);
    if (!list.Ok()) return common::exceptions::Cause(list.Err(), "getadaptersaddresses");
    std::vector<TakeoverAdapter> out;
    for (const auto* a : list->adapters) {
      TakeoverAdapter t{a->IfIndex, a->IPv6IfIndex, {}, a->FirstDNSServerAddress != nullptr};
      t.friendlyName = winipcfg::FromUTF16(a->FriendlyName, SIZE_MAX);
      out.push_back(std::move(t));
    }
    return out;
  };
  h.best_interface = [](const common::netip::Addr& a) { return winipcfg::GetBestInterfaceEx(a); };
  h.adapter_info = LookupAdapterInfo;
  h.destinations = {*common::netip::ParseAddr("8.8.8.8"), *common::netip::ParseAddr("2001:4860:4860::8888")};
  return h;
}

adapter::TrafficTakeover DetectTrafficTakeover(const TakeoverHooks& hooks) {
  auto adapters = hooks.adapters();
  // A failed list gives the same answer as no takeover, so Check reports a running takeover as
  // ended.
  if (!adapters.Ok()) return {};
  for (const auto& dst : hooks.destinations) {
    auto index = hooks.best_interface(dst);
    if (!index.Ok()) continue;
    const TakeoverAdapter* found = nullptr;
    for (const auto& a : *adapters) {
      // An adapter can have different indexes per family: with ifIndex 0 and ipv6IfIndex 5, only
      // the second matches an IPv6 route through 5.
      if (a.ifIndex == *index || a.ipv6IfIndex == *index) {
        found = &a;
        break;
      }
    }
    if (!found) continue;
    AdapterInfo info = hooks.adapter_info(static_cast<int>(*index), found->friendlyName);
    if (!TakesTraffic(found->friendlyName, info.description, info.type, info.hardware, info.speed)) continue;
    // The first destination that matches decides, so with the system hooks an IPv4 takeover hides
    // a different IPv6 one.
    return {true, found->friendlyName, true, found->dns};
  }
  return {};
}

void TakeoverWatch::Check() {
  adapter::TrafficTakeover next = DetectTrafficTakeover(hooks_);
  adapter::TrafficTakeover old;
  {
    std::lock_guard lock(mu_);
    old = current_;
    current_ = next;
  }
  // DNS is compared too, so a tunnel that only gains DNS servers is reported again.
  if (old.Active == next.Active && old.Adapter == next.Adapter && old.Route == next.Route && old.DNS == next.DNS) {
    return;
  }
  if (next.Active) {
    log_(Level::kWarn,
         std::string("another VPN holds the internet route") + (next.DNS ? " and DNS" : "") + ": " + next.Adapter);
  } else {
    log_(Level::kInfo, "no other VPN holds the internet route");
  }
  // current_ is already replaced and mu_ released, so the callback may call Current() and sees the
  // new answer.
  emit_(next);
}

adapter::TrafficTakeover TakeoverWatch::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace velkor::coordinator::internet
