/*
 * Decides which network interfaces may be probed for internet access and keeps the IPv4 and IPv6
 * lists of those that answered. RunningCandidates filters interfaces by their flags, then by
 * IsVirtualAdapter on what a caller-supplied lookup such as LookupAdapterInfo reports.
 * RefreshVerifiedLists drops lost interfaces and returns the ones to probe, and AddVerified takes
 * the probe results into the same lists. The lists belong to the caller, who passes them in on
 * each run.
 */
#include "coordinator/internet/availability.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::coordinator::internet {

namespace winipcfg = tun::internal::winipcfg;

namespace {

// Compared with the start of a lower-cased name when the system reports no type, so an entry with
// a capital letter would match nothing.
constexpr std::array<std::string_view, 21> kVirtualNamePrefixes = {
    "lo",   "docker", "br-",  "veth",      "virbr", "vmnet", "vboxnet", "utun", "tun",    "tap", "wg",
    "zt",   "tailscale", "ipsec", "gif", "stf", "awdl", "llw",  "bridge", "anpi", "ap1"};

// Searched for anywhere in a lower-cased text, so these too must be lower case.
constexpr std::array<std::string_view, 27> kVPNWords = {
    "vpn",       "tap-windows", "tap adapter", "wireguard", "wintun",     "tailscale",      "zerotier",
    "openvpn",   "hamachi",     "radmin",      "nordlynx",  "protonvpn",  "mullvad",        "expressvpn",
    "surfshark", "cloudflare warp", "vethernet", "hyper-v", "vmware",     "virtualbox",     "npcap",
    "loopback",  "velkor",      "teredo",      "isatap",    "6to4",       "pseudo-interface"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a signed char is negative
  // for bytes above 127, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const PingTargetPresets& DefaultPingTargetPresets() {
  // Built on the first call and not freed, so the returned reference stays valid even while other
  // static objects are destroyed at exit.
  static const PingTargetPresets* table = new PingTargetPresets{
      {"pisgaman", "5.202.100.100", ""},
      {"zirsakht1", "217.218.127.127", ""},
      {"zirsakht2", "217.218.155.155", ""},
      {"google", "8.8.8.8", "2001:4860:4860::8888"},
      {"cloudflare", "1.1.1.1", "2606:4700:4700::1111"},
      {"quad9", "9.9.9.9", "2620:fe::fe"},
      {"opendns", "208.67.222.222", "2620:119:35::35"},
      {"adguard", "94.140.14.14", "2a10:50c0::ad1:ad1:ad1:ad1"},
  };
  return *table;
}

std::vector<std::string> PresetAddresses(const PingTargetPresets& presets, bool ipv6) {
  std::vector<std::string> out;
  for (const auto& p : presets) {
    const std::string& a = ipv6 ? p.ipv6 : p.ipv4;
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

bool TextLooksVPN(const std::vector<std::string_view>& texts) {
  for (auto t : texts) {
    std::string lower = Lower(t);
    for (auto w : kVPNWords) {
      if (lower.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

bool IsVirtualAdapter(std::string_view name, std::string_view description, uint32_t type, bool hardware,
                      uint64_t) {
  // Without a type the name alone decides; description and hardware flag are ignored. "Docker0"
  // matches the prefix "docker", while "myvpn" matches no prefix but holds the word "vpn".
  if (type == 0) {
    std::string lower = Lower(name);
    for (auto p : kVirtualNamePrefixes) {
      if (lower.starts_with(p)) return true;
    }
    return TextLooksVPN({name});
  }
  // Must stay ahead of the hardware test, since these types count as virtual even when the
  // hardware flag is set.
  if (type == winipcfg::IfTypeSoftwareLoopback || type == winipcfg::IfTypePropVirtual ||
      type == winipcfg::IfTypeTunnel) {
    return true;
  }
  if (hardware) return false;
  // A PPP link may be a real dial-up line or a VPN, so its texts decide.
  if (type == winipcfg::IfTypePPP) return TextLooksVPN({name, description});
  // Mobile broadband passes without the hardware flag; other types without it, Ethernet included,
  // end up as virtual.
  if (type == winipcfg::IfTypeWWANPP || type == winipcfg::IfTypeWWANPP2) return false;
  return true;
}

AdapterInfo LookupAdapterInfo(int index, const std::string& name) {
  // On either early return the type stays 0, which sends IsVirtualAdapter to its name rules.
  AdapterInfo info{name};
  if (index <= 0) return info;
  auto row = winipcfg::GetIfEntry2Ex(winipcfg::MibIfEntryNormalWithoutStatistics, static_cast<uint32_t>(index));
  if (!row.Ok()) return info;
  info.description = row->Description();
  info.type = row->Type;
  info.hardware = (row->InterfaceAndOperStatusFlags_ & winipcfg::IfFlagHardwareInterface) != 0;
  info.speed = row->ReceiveLinkSpeed;
  return info;
}

Candidates RunningCandidates(const std::vector<Interface>& interfaces,
                             const std::function<AdapterInfo(int, const std::string&)>& lookup) {
  namespace control = common::control;
  Candidates out;
  for (const auto& i : interfaces) {
    if (i.Flags & control::kFlagLoopback) continue;
    // One of the two flags is enough. Testing them before the lookup spares a system query for
    // interfaces that are down.
    if (!(i.Flags & (control::kFlagUp | control::kFlagRunning))) continue;
    AdapterInfo a = lookup(i.Index, i.Name);
    if (IsVirtualAdapter(a.name, a.description, a.type, a.hardware, a.speed)) continue;
    out[i.Name] = i;
  }
  return out;
}

bool VerifiedLists::Contains(std::string_view name) const {
  auto has = [&](const std::vector<Interface>& l) {
    return std::any_of(l.begin(), l.end(), [&](const Interface& i) { return i.Name == name; });
  };
  return has(ipv4) || has(ipv6);
}

std::vector<Interface> RefreshVerifiedLists(VerifiedLists& lists, const Candidates& candidates, bool* changed) {
  // Entries can only be lost here, so comparing sizes finds a removal. A record replaced by one
  // with a new index does not count as a change.
  auto rebuild = [&](std::vector<Interface>& list) {
    size_t before = list.size();
    std::vector<Interface> kept;
    for (const auto& i : list) {
      auto c = candidates.find(i.Name);
      if (c != candidates.end()) kept.push_back(c->second);
    }
    list = std::move(kept);
    return list.size() < before;
  };
  // Both results are stored first, because a direct || between the calls would skip the IPv6
  // rebuild whenever the IPv4 list shrank.
  bool shrank4 = rebuild(lists.ipv4);
  bool shrank6 = rebuild(lists.ipv6);
  *changed = shrank4 || shrank6;
  std::vector<Interface> verify;
  for (const auto& [name, i] : candidates) {
    // Membership in one list is enough to be left out, so an interface verified for IPv4 alone is
    // not returned again for IPv6.
    if (!lists.Contains(name)) verify.push_back(i);
  }
  return verify;
}

std::vector<std::string> AddVerified(VerifiedLists& lists, const std::vector<ProbeResult>& results,
                                     const std::function<void(const std::string& line)>& log) {
  std::vector<std::string> added;
  auto add = [&](std::vector<Interface>& list, const Interface& i, const char* family) {
    if (std::any_of(list.begin(), list.end(), [&](const Interface& x) { return x.Name == i.Name; })) return;
    list.push_back(i);
    // An interface new to both families passes here twice but is named once, while the log gets
    // one line per family.
    if (std::find(added.begin(), added.end(), i.Name) == added.end()) added.push_back(i.Name);
    if (log) log(std::string("interface available (") + family + "): " + i.Name);
  };
  for (const auto& r : results) {
    if (r.ipv4OK) add(lists.ipv4, r.iface, "ipv4");
    if (r.ipv6OK) add(lists.ipv6, r.iface, "ipv6");
  }
  return added;
}

}  // namespace velkor::coordinator::internet
