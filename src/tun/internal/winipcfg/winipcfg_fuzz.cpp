// Fuzz entry for the readers of outside input: rtnetlink messages (as the
// notification socket, the dumps and route lookups deliver them, and the
// default gateways read from routes), the child's output of
// the netsh fallback and the resolver configuration file. What parses must give rows that read back cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tun/internal/winipcfg/linux_rtnl.h"
#include "tun/internal/winipcfg/netsh.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace {

using namespace velkor::tun::internal::winipcfg;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Messages are read from a 4-byte aligned buffer, as recv gives them.
  std::vector<uint32_t> aligned((size + 3) / 4);
  if (size > 0) std::memcpy(aligned.data(), data, size);
  std::map<uint32_t, rtnl::Link> links;
  // The walk checks lengths as unsigned values: libmnl's mnl_nlmsg_ok takes
  // a length above 2^31 for a negative one.
  const auto* base = reinterpret_cast<const uint8_t*>(aligned.data());
  for (size_t off = 0; size - off >= sizeof(nlmsghdr);) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(base + off);
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > size - off) break;
    off += std::min<size_t>(MNL_ALIGN(nlh->nlmsg_len), size - off);
    rtnl::Link link;
    if (rtnl::ParseLink(nlh, &link)) links[link.index] = link;
    MibUnicastIPAddressRow addr;
    if (rtnl::ParseAddress(nlh, links, &addr)) {
      Check(addr.Address.Addr().IsValid());
      Check(addr.OnLinkPrefixLength <= addr.Address.Addr().BitLen());
    }
    MibIPforwardRow2 route;
    if (rtnl::ParseRoute(nlh, links, &route)) {
      Check(route.DestinationPrefix.Prefix().IsValid());
      Check(route.NextHop.Addr().IsValid());
      Check(route.InterfaceLUID.Index() == route.InterfaceIndex);
      netip::Addr gateway = rtnl::DefaultGateway(route);
      if (gateway.IsValid()) {
        Check(!gateway.IsUnspecified() && gateway.Is4() == route.DestinationPrefix.Prefix().GetAddr().Is4());
        RawSockaddrInet sa;
        Check(!sa.SetAddr(gateway) && sa.Addr().WithZone("") == gateway.WithZone(""));
      }
    }
    uint32_t oif = 0;
    if (rtnl::ParseRouteLookup(nlh, &oif)) Check(oif != 0 && oif <= kMaxLUIDIndex);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string clean = CleanNetshOutput(text);
  Check(clean.find("netsh>") == std::string::npos || text.find("netsh>") != std::string::npos);
  std::string quoted = QuoteText(clean);
  Check(quoted.size() >= 2);
  ResolvConf conf = ParseResolvConf(text);
  for (const auto& a : conf.servers) Check(a.IsValid() && a.Zone().empty());
  for (const auto* words : {&conf.search, &conf.options}) {
    for (const auto& w : *words) Check(!w.empty() && w.find_first_of(" \t\r\n;#") == std::string::npos);
  }
  return 0;
}
