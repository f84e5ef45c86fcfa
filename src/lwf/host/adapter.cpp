#include "lwf/host/adapter.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/exceptions/exceptions.h"
#include "lwf/ndis/memory.h"
#include "tun/internal/winipcfg/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::lwf::host {

namespace exceptions = common::exceptions;
using namespace ndis;

namespace {
constexpr uint32_t kHostTag = Tag("Host");
constexpr uint32_t kFrameRoom = 65536;  // a read never truncates; the filter judges the size
constexpr const char* kNetworkClass =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Hardware address and MTU through the interface ioctls, which answer for the
// calling thread's namespace (sysfs shows the namespace it was mounted in).
Error ReadLink(const std::string& name, uint8_t* mac, uint32_t* mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return exceptions::SyscallError("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  Error err;
  if (ioctl(s, SIOCGIFHWADDR, &ifr) != 0) {
    err = exceptions::SyscallError("SIOCGIFHWADDR " + name, errno);
  } else {
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (mtu != nullptr) {
      if (ioctl(s, SIOCGIFMTU, &ifr) != 0) err = exceptions::SyscallError("SIOCGIFMTU " + name, errno);
      else *mtu = uint32_t(ifr.ifr_mtu);
    }
  }
  close(s);
  return err;
}
}  // namespace

Result<std::unique_ptr<HostAdapter>> HostAdapter::Open(const AdapterPair& pair) {
  std::unique_ptr<HostAdapter> a(new HostAdapter());
  a->pair_ = pair;
  a->tapIndex_ = int(if_nametoindex(pair.tap.c_str()));
  a->wireIndex_ = int(if_nametoindex(pair.veth.c_str()));
  if (a->tapIndex_ == 0) return exceptions::New("lwf host: no interface ", pair.tap);
  if (a->wireIndex_ == 0) return exceptions::New("lwf host: no interface ", pair.veth);

  a->tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (a->tap_ < 0) return exceptions::SyscallError("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, pair.tap.c_str(), IFNAMSIZ - 1);
  if (ioctl(a->tap_, TUNSETIFF, &ifr) != 0) return exceptions::SyscallError("TUNSETIFF " + pair.tap, errno);

  a->wire_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (a->wire_ < 0) return exceptions::SyscallError("socket", errno);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = a->wireIndex_;
  if (bind(a->wire_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    return exceptions::SyscallError("bind " + pair.veth, errno);
  }
  packet_mreq mr{};
  mr.mr_ifindex = a->wireIndex_;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(a->wire_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    return exceptions::SyscallError("PACKET_ADD_MEMBERSHIP", errno);
  }
  int size = 4 << 20;
  setsockopt(a->wire_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(a->wire_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The wire end carries only what the host side sends: no addresses, no
  // neighbour discovery of its own.
  {
    std::ofstream f("/proc/sys/net/ipv6/conf/" + pair.veth + "/disable_ipv6");
    f << "1\n";
  }

  uint32_t tapMtu = 0;
  if (Error e = ReadLink(pair.tap, a->mac_, &tapMtu)) return e;
  uint8_t wireMac[6];
  if (Error e = ReadLink(pair.veth, wireMac, &a->mtu_)) return e;

  a->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (a->stop_ < 0) return exceptions::SyscallError("eventfd", errno);
  NET_BUFFER_LIST_POOL_PARAMETERS pp;
  pp.PoolTag = kHostTag;
  pp.DataSize = kFrameRoom;
  a->pool_ = NdisAllocateNetBufferListPool(nullptr, &pp);
  if (a->pool_ == nullptr) return exceptions::New("lwf host: no memory for lists");

  std::string guid = tun::internal::winipcfg::GUIDFromName(pair.tap).String();
  a->miniportName_ = Wide("\\DEVICE\\" + guid);
  a->friendlyName_ = Wide(pair.tap);
  namespace registry = tun::internal::winipcfg::registry;
  auto key = registry::Key::Create(std::string(kNetworkClass) + "\\" + guid + "\\Connection");
  if (!key.Ok()) return key.Err();
  if (Error e = key->SetStringValue("Name", pair.tap)) return e;
  return a;
}

Error HostAdapter::Bind() {
  NDIS_FILTER_ATTACH_PARAMETERS p;
  std::u16string module = miniportName_ + u"-VELKOR";
  p.FilterModuleGuidName = {uint16_t(module.size() * 2), uint16_t(module.size() * 2), module.data()};
  p.BaseMiniportInstanceName = {uint16_t(friendlyName_.size() * 2), uint16_t(friendlyName_.size() * 2),
                                friendlyName_.data()};
  p.BaseMiniportName = {uint16_t(miniportName_.size() * 2), uint16_t(miniportName_.size() * 2), miniportName_.data()};
  p.BaseMiniportIfIndex = uint32_t(tapIndex_);
  p.MiniportMediaType = NdisMedium802_3;
  p.MacAddressLength = 6;
  std::memcpy(p.CurrentMacAddress, mac_, 6);
  p.MtuSize = mtu_;
  NDIS_STATUS s;
  binding_ = BindAdapter(&p, this, &s);
  if (binding_ == nullptr) return exceptions::New("lwf host: attach refused with status ", uint32_t(s));
  tapTask_ = std::thread([this] { ReadTap(); });
  wireTask_ = std::thread([this] { ReadWire(); });
  return {};
}

HostAdapter::~HostAdapter() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
  }
  if (tapTask_.joinable()) tapTask_.join();
  if (wireTask_.joinable()) wireTask_.join();
  UnbindAdapter(binding_);
  if (pool_ != nullptr) NdisFreeNetBufferListPool(pool_);
  for (int fd : {tap_, wire_, stop_}) {
    if (fd >= 0) close(fd);
  }
}

void HostAdapter::ReadTap() {
  pollfd fds[2] = {{tap_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    NET_BUFFER_LIST* l = NdisAllocateNetBufferList(pool_, 0, 0);
    if (l == nullptr) continue;
    NET_BUFFER* nb = l->FirstNetBuffer;
    ssize_t n = read(tap_, nb->CurrentMdl->MappedSystemVa, kFrameRoom);
    if (n <= 0) {
      NdisFreeNetBufferList(l);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      continue;
    }
    nb->DataLength = uint32_t(n);
    ProtocolSend(binding_, l, 0, 0);
  }
}

void HostAdapter::ReadWire() {
  pollfd fds[2] = {{wire_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    NET_BUFFER_LIST* l = NdisAllocateNetBufferList(pool_, 0, 0);
    if (l == nullptr) continue;
    NET_BUFFER* nb = l->FirstNetBuffer;
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(wire_, nb->CurrentMdl->MappedSystemVa, kFrameRoom, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) {  // our own sends come back here
      NdisFreeNetBufferList(l);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      continue;
    }
    nb->DataLength = uint32_t(n);
    MiniportReceive(binding_, l, 0, 1, 0);
  }
}

// Writes one net buffer as one frame, gathering its descriptors.
bool HostAdapter::WriteBuffer(int fd, const NET_BUFFER* nb, bool packet, int ifindex) {
  iovec iov[16];
  int n = 0;
  uint32_t left = nb->DataLength, off = nb->CurrentMdlOffset;
  for (MDL* m = nb->CurrentMdl; m != nullptr && left > 0 && n < 16; m = m->Next) {
    uint8_t* va = MmGetSystemAddressForMdlSafe(m);
    if (va == nullptr) return false;
    if (m->ByteCount > off) {
      uint32_t k = m->ByteCount - off < left ? m->ByteCount - off : left;
      iov[n++] = {va + off, k};
      left -= k;
    }
    off = 0;
  }
  if (left != 0) return false;
  if (!packet) return writev(fd, iov, n) >= 0;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex;
  to.sll_halen = 6;
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = iov;
  msg.msg_iovlen = size_t(n);
  return sendmsg(fd, &msg, 0) >= 0;
}

void HostAdapter::SendToWire(NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, uint32_t) {
  for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) {
    bool ok = true;
    for (NET_BUFFER* nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
      ok = WriteBuffer(wire_, nb, true, wireIndex_) && ok;
    }
    l->Status = ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  }
  MiniportSendComplete(binding_, lists, 0);
}

void HostAdapter::IndicateToProtocols(NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, uint32_t, uint32_t flags) {
  for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) {
    for (NET_BUFFER* nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) WriteBuffer(tap_, nb, false, 0);
  }
  if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) ProtocolReturn(binding_, lists, 0);
}

void HostAdapter::FreeOwn(NET_BUFFER_LIST* lists) {
  while (lists != nullptr) {
    NET_BUFFER_LIST* next = lists->Next;
    lists->Next = nullptr;
    lists->FirstNetBuffer->DataLength = kFrameRoom;
    NdisFreeNetBufferList(lists);
    lists = next;
  }
}

void HostAdapter::ReturnToMiniport(NET_BUFFER_LIST* lists, uint32_t) { FreeOwn(lists); }
void HostAdapter::CompleteToProtocols(NET_BUFFER_LIST* lists, uint32_t) { FreeOwn(lists); }
NDIS_STATUS HostAdapter::OidRequest(NDIS_OID_REQUEST*) { return NDIS_STATUS_SUCCESS; }

}  // namespace velkor::lwf::host
