/*
 * Reads interfaces from the kernel in two ways: getifaddrs supplies the names and addresses, and
 * ioctl calls in Query supply index, MTU, flags and hardware address for one name. Interfaces()
 * runs Query on each link entry, and the lookups by name and index end in the same function, so
 * their records are built alike. No state is kept between calls; each result describes the moment
 * it was read.
 */
#include "common/control/platform.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::common::control::platform {

namespace {

// Frees the getifaddrs list on every return path. The entries, including their names and
// addresses, point into that list and must be copied out before this goes out of scope.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

// Translates bit by bit, so callers see only the kFlag values; other kernel flags are dropped.
uint32_t FlagsFromLinux(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

// MTU and flags by name, through an ioctl on a throwaway socket.
Result<NetInterface> Query(std::string_view name) {
  // The name needs room for its terminating NUL: with IFNAMSIZ at 16, 15 bytes is the longest
  // accepted.
  if (name.empty() || name.size() >= IFNAMSIZ) return exceptions::Errno(ENODEV);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return exceptions::Errno(errno);
  // Zeroing supplies the terminator that the memcpy below does not write.
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  NetInterface out;
  out.Name = std::string(name);
  Error err;
  if (ioctl(fd, SIOCGIFINDEX, &req) < 0) {
    // errno is saved before close(), which may overwrite it.
    err = exceptions::Errno(errno);
  } else {
    // The ioctl results share one union inside req, so each must be copied out before the next
    // call overwrites it.
    out.Index = req.ifr_ifindex;
    // From here on failures are tolerated: the field keeps its default and the record is still
    // returned.
    if (ioctl(fd, SIOCGIFMTU, &req) == 0) out.MTU = req.ifr_mtu;
    // ifr_flags is a signed short; going through uint16_t stops a set top bit from spreading into
    // the upper bits.
    if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) out.Flags = FlagsFromLinux(static_cast<uint16_t>(req.ifr_flags));
    if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) {
      const auto* hw = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
      // Ethernet-like links have 6 bytes; loopback and tunnels report zeros.
      if (!std::all_of(hw, hw + 6, [](uint8_t b) { return b == 0; })) out.HardwareAddr.assign(hw, hw + 6);
    }
  }
  close(fd);
  if (err) return err;
  return out;
}

metadata::NetAddr PrefixRecord(const sockaddr* addr, const sockaddr* mask) {
  metadata::IPNet net;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* p = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    net.IP.assign(p, p + 4);
    if (mask) {
      const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
      net.Mask.assign(m, m + 4);
    }
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* p = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    net.IP.assign(p, p + 16);
    if (mask) {
      const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
      net.Mask.assign(m, m + 16);
    }
  }
  return net;
}

}  // namespace

Result<std::vector<NetInterface>> Interfaces() {
  IfAddrs ifs;
  if (getifaddrs(&ifs.list) != 0) return exceptions::Errno(errno);
  // Every link appears once as a packet-family entry, or as an entry with
  // no address when it has no link-layer address (a TUN device); order by
  // index.
  std::map<int, NetInterface> links;
  for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family != AF_PACKET) continue;
    auto q = Query(a->ifa_name);
    if (!q.Ok()) continue;  // vanished meanwhile
    // The map sorts by index, and emplace keeps the first record if an index turns up twice.
    links.emplace(q->Index, std::move(*q));
  }
  std::vector<NetInterface> out;
  for (auto& [index, link] : links) out.push_back(std::move(link));
  return out;
}

Result<std::vector<metadata::NetAddr>> InterfaceAddrs(const NetInterface& iface) {
  IfAddrs ifs;
  if (getifaddrs(&ifs.list) != 0) return exceptions::Errno(errno);
  std::vector<metadata::NetAddr> out;
  for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
    // Entries may lack an address, so the null test has to come before the family is read.
    if (!a->ifa_addr || iface.Name != a->ifa_name) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    out.push_back(PrefixRecord(a->ifa_addr, a->ifa_netmask));
  }
  return out;
}

Result<NetInterface> InterfaceByName(std::string_view name) { return Query(name); }

Result<NetInterface> InterfaceByIndex(int index) {
  char name[IF_NAMESIZE];
  // Zero and negative indexes are refused before the cast, which would turn -1 into a huge
  // unsigned value.
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return exceptions::Errno(ENXIO);
  }
  return Query(name);
}

}  // namespace velkor::common::control::platform
