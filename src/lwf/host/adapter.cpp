/*
 * Joins a TAP interface and a veth end to the filter, standing in for both the protocols above it
 * and the miniport below. Open acquires every descriptor, the list pool and the adapter's
 * identity; Bind then attaches and starts one reader thread per direction. A frame read from the
 * TAP enters as a protocol send and leaves through SendToWire, while a frame read from the wire
 * enters as a miniport receive and leaves through IndicateToProtocols. Both readers draw their
 * lists from one pool, and the filter's completions bring them back to FreeOwn. OID requests
 * reaching the bottom become interface ioctls on the pair.
 */
#include "lwf/host/adapter.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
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
#include <initializer_list>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "lwf/ndis/memory.h"
#include "lwf/records/le.h"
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

// Each byte becomes one UTF-16 unit with no decoding, so the text carries over unchanged only for
// ASCII names.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Hardware address and MTU through the interface ioctls, which answer for the
// calling thread's namespace (sysfs shows the namespace it was mounted in).
Error ReadLink(const std::string& name, uint8_t* mac, uint32_t* mtu) {
  // The socket carries no traffic; it only gives the interface ioctls a descriptor to act on.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return exceptions::SyscallError("socket", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  Error err;
  if (ioctl(s, SIOCGIFHWADDR, &ifr) != 0) {
    err = exceptions::SyscallError("SIOCGIFHWADDR " + name, errno);
  } else {
    // The address and the MTU share a union inside ifreq, so the address has to be copied out
    // before the MTU query overwrites it. A null mtu skips that query.
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (mtu != nullptr) {
      if (ioctl(s, SIOCGIFMTU, &ifr) != 0) err = exceptions::SyscallError("SIOCGIFMTU " + name, errno);
      else *mtu = uint32_t(ifr.ifr_mtu);
    }
  }
  close(s);
  return err;
}

constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106, OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
                   OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E, OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr NDIS_STATUS kNotSupported = static_cast<NDIS_STATUS>(0xC00000BB);
constexpr uint32_t kPacketFilterDirectedMulticastBroadcast = 0x0B;

// The kernel writes its answer into v through ifr_data. A failed query reads as "off", so an
// interface that doesn't know the command simply doesn't offer the feature.
bool GetFeature(int ctl, const std::string& dev, uint32_t cmd) {
  ethtool_value v{cmd, 0};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  return ioctl(ctl, SIOCETHTOOL, &ifr) == 0 && v.data != 0;
}

// The offload record both ends together offer, as an adapter would announce it.
NDIS_OFFLOAD OffloadOf(int ctl, const std::string& veth, const std::string& tap) {
  // A feature counts as present when either end has it on; ApplyOffloadParameters correspondingly
  // switches it off at both.
  auto on = [&](uint32_t cmd) { return GetFeature(ctl, veth, cmd) || GetFeature(ctl, tap, cmd); };
  NDIS_OFFLOAD o;
  o.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  o.Header.Revision = 3;
  o.Header.Size = sizeof o;
  constexpr uint32_t kIeee8023 = 2;
  if (on(ETHTOOL_GTXCSUM)) {
    o.IPv4Transmit = {kIeee8023, 1, 1, 1, 1, 1};
    o.IPv6Transmit = {kIeee8023, 1, 1, 1, 1};
  }
  if (on(ETHTOOL_GRXCSUM)) {
    o.IPv4Receive = {kIeee8023, 1, 1, 1, 1, 1};
    o.IPv6Receive = {kIeee8023, 1, 1, 1, 1};
  }
  // Generic segmentation maps to LSO version 1, TCP segmentation to version 2 for both IP
  // families, and generic receive offload to RSC for both.
  if (on(ETHTOOL_GGSO)) o.LsoV1IPv4Encapsulation = kIeee8023;
  if (on(ETHTOOL_GTSO)) o.LsoV2IPv4Encapsulation = o.LsoV2IPv6Encapsulation = kIeee8023;
  if (on(ETHTOOL_GGRO)) o.RscIPv4Enabled = o.RscIPv6Enabled = 1;
  return o;
}
}  // namespace

Result<std::unique_ptr<HostAdapter>> HostAdapter::Open(const AdapterPair& pair) {
  // The object exists before any descriptor is opened, so each early return below leaves the
  // cleanup to the destructor.
  std::unique_ptr<HostAdapter> a(new HostAdapter());
  a->pair_ = pair;
  // if_nametoindex gives 0 for an unknown name. TUNSETIFF would create a missing interface, so
  // both names are checked before it is called.
  a->tapIndex_ = int(if_nametoindex(pair.tap.c_str()));
  a->wireIndex_ = int(if_nametoindex(pair.veth.c_str()));
  if (a->tapIndex_ == 0) return exceptions::New("lwf host: no interface ", pair.tap);
  if (a->wireIndex_ == 0) return exceptions::New("lwf host: no interface ", pair.veth);

  a->tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (a->tap_ < 0) return exceptions::SyscallError("open /dev/net/tun", errno);
  ifreq ifr{};
  // IFF_NO_PI drops the 4-byte prefix, so reads and writes on the TAP begin directly at the
  // Ethernet header, as they do on the packet socket.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, pair.tap.c_str(), IFNAMSIZ - 1);
  if (ioctl(a->tap_, TUNSETIFF, &ifr) != 0) return exceptions::SyscallError("TUNSETIFF " + pair.tap, errno);

  // ETH_P_ALL also delivers frames leaving the interface, which is why ReadWire has to filter on
  // the packet type.
  a->wire_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (a->wire_ < 0) return exceptions::SyscallError("socket", errno);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = a->wireIndex_;
  if (bind(a->wire_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    return exceptions::SyscallError("bind " + pair.veth, errno);
  }
  // The filter is given the TAP's address rather than this interface's, so frames for another
  // hardware address must be accepted here. The membership belongs to the socket and ends when it
  // closes.
  packet_mreq mr{};
  mr.mr_ifindex = a->wireIndex_;
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(a->wire_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    return exceptions::SyscallError("PACKET_ADD_MEMBERSHIP", errno);
  }
  // 4 << 20 is 4194304 bytes, or 4 MiB. The results are ignored because the kernel may cap the
  // size, and a smaller buffer still works.
  int size = 4 << 20;
  setsockopt(a->wire_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(a->wire_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The wire end carries only what the host side sends: no addresses, no
  // neighbour discovery of its own.
  {
    // Best effort: if the file can't be opened, the write does nothing and Open goes on. The
    // enclosing block closes the stream, which flushes the setting before the next step.
    std::ofstream f("/proc/sys/net/ipv6/conf/" + pair.veth + "/disable_ipv6");
    f << "1\n";
  }

  uint32_t tapMtu = 0;
  // The adapter's identity is split: its hardware address comes from the TAP end and its MTU from
  // the wire end.
  if (Error e = ReadLink(pair.tap, a->mac_, &tapMtu)) return e;
  uint8_t wireMac[6];
  if (Error e = ReadLink(pair.veth, wireMac, &a->mtu_)) return e;

  a->ctl_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (a->ctl_ < 0) return exceptions::SyscallError("socket", errno);
  // Sampled before Bind, so the record shows the features as they stood before the filter asked
  // for any to be switched off.
  a->offload_ = OffloadOf(a->ctl_, pair.veth, pair.tap);

  a->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (a->stop_ < 0) return exceptions::SyscallError("eventfd", errno);
  NET_BUFFER_LIST_POOL_PARAMETERS pp;
  pp.PoolTag = kHostTag;
  // Each list carries room for a full 65536-byte read, so the readers fill it directly without
  // attaching memory.
  pp.DataSize = kFrameRoom;
  a->pool_ = NdisAllocateNetBufferListPool(nullptr, &pp);
  if (a->pool_ == nullptr) return exceptions::New("lwf host: no memory for lists");

  std::string guid = tun::internal::winipcfg::GUIDFromName(pair.tap).String();
  a->miniportName_ = Wide("\\DEVICE\\" + guid);
  a->friendlyName_ = Wide(pair.tap);
  namespace registry = tun::internal::winipcfg::registry;
  // Windows keeps a connection's display name under this key, in the value "Name"; here it is the
  // TAP's name.
  auto key = registry::Key::Create(std::string(kNetworkClass) + "\\" + guid + "\\Connection");
  if (!key.Ok()) return key.Err();
  if (Error e = key->SetStringValue("Name", pair.tap)) return e;
  return a;
}

Error HostAdapter::Bind() {
  NDIS_FILTER_ATTACH_PARAMETERS p;
  std::u16string module = miniportName_ + u"-VELKOR";
  // Both lengths of a UNICODE_STRING count bytes, not characters: a name of 4 units gives 8. The
  // text itself stays in the local string or in members.
  p.FilterModuleGuidName = {uint16_t(module.size() * 2), uint16_t(module.size() * 2), module.data()};
  p.BaseMiniportInstanceName = {uint16_t(friendlyName_.size() * 2), uint16_t(friendlyName_.size() * 2),
                                friendlyName_.data()};
  p.BaseMiniportName = {uint16_t(miniportName_.size() * 2), uint16_t(miniportName_.size() * 2), miniportName_.data()};
  p.BaseMiniportIfIndex = uint32_t(tapIndex_);
  p.MiniportMediaType = NdisMedium802_3;
  p.MacAddressLength = 6;
  std::memcpy(p.CurrentMacAddress, mac_, 6);
  p.MtuSize = mtu_;
  p.DefaultOffloadConfiguration = &offload_;
  NDIS_STATUS s;
  binding_ = BindAdapter(&p, this, &s);
  if (binding_ == nullptr) return exceptions::New("lwf host: attach refused with status ", uint32_t(s));
  // The requests need the binding, and they run before the readers start, so the TAP's MTU is
  // adjusted before ReadTap takes its first frame.
  AskAsProtocols();
  tapTask_ = std::thread([this] { ReadTap(); });
  wireTask_ = std::thread([this] { ReadWire(); });
  return {};
}

HostAdapter::~HostAdapter() {
  // The order matters: the threads use the binding and the pool, so they are joined first; the
  // filter's callbacks use the descriptors, so those close only after the unbind.
  if (stop_ >= 0) {
    uint64_t one = 1;
    // Neither reader consumes the event, so it stays readable and this single write wakes both
    // threads.
    [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
  }
  if (tapTask_.joinable()) tapTask_.join();
  if (wireTask_.joinable()) wireTask_.join();
  UnbindAdapter(binding_);
  if (pool_ != nullptr) NdisFreeNetBufferListPool(pool_);
  for (int fd : {tap_, wire_, stop_, ctl_}) {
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
    // Nothing has been read yet, so the frame stays queued in the descriptor for the next turn.
    if (l == nullptr) continue;
    NET_BUFFER* nb = l->FirstNetBuffer;
    ssize_t n = read(tap_, nb->CurrentMdl->MappedSystemVa, kFrameRoom);
    if (n <= 0) {
      NdisFreeNetBufferList(l);
      // Interrupted and would-block reads are retried; any other error ends this thread, while the
      // other direction keeps running.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      continue;
    }
    nb->DataLength = uint32_t(n);
    // The list belongs to the filter from here and must not be touched again; it returns through
    // CompleteToProtocols.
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
    // Readiness can be gone by the time of the read. MSG_DONTWAIT then yields EAGAIN instead of
    // blocking where the stop event could not wake the thread.
    ssize_t n = recvfrom(wire_, nb->CurrentMdl->MappedSystemVa, kFrameRoom, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) {  // our own sends come back here
      NdisFreeNetBufferList(l);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      continue;
    }
    nb->DataLength = uint32_t(n);
    // The count is 1 and the flags are 0, so the filter may hold the list until it hands it back
    // through ReturnToMiniport.
    MiniportReceive(binding_, l, 0, 1, 0);
  }
}

// Writes one net buffer as one frame, gathering its descriptors.
bool HostAdapter::WriteBuffer(int fd, const NET_BUFFER* nb, bool packet, int ifindex) {
  // A frame spread over more than 16 non-empty pieces leaves a remainder and is refused whole, so
  // no truncated frame goes out.
  iovec iov[16];
  int n = 0;
  uint32_t left = nb->DataLength, off = nb->CurrentMdlOffset;
  for (MDL* m = nb->CurrentMdl; m != nullptr && left > 0 && n < 16; m = m->Next) {
    uint8_t* va = MmGetSystemAddressForMdlSafe(m);
    if (va == nullptr) return false;
    if (m->ByteCount > off) {
      // Takes the smaller of what the descriptor holds and what the frame still needs. With 100
      // bytes at offset 14 over descriptors of 60 and 80 bytes, the pieces are 46 and 54.
      uint32_t k = m->ByteCount - off < left ? m->ByteCount - off : left;
      iov[n++] = {va + off, k};
      left -= k;
    }
    // The offset applies to the first descriptor only; later ones are read from their start.
    off = 0;
  }
  if (left != 0) return false;
  if (!packet) return writev(fd, iov, n) >= 0;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  // A raw packet socket sends the Ethernet header already in the frame, so the interface index
  // picks the way out and the address bytes stay zero.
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
      // The write stands before "&& ok" so that one failed frame doesn't keep the rest of the list
      // from being sent.
      ok = WriteBuffer(wire_, nb, true, wireIndex_) && ok;
    }
    l->Status = ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  }
  // The writes are synchronous, so the whole chain can be completed at once, after each list has
  // its status.
  MiniportSendComplete(binding_, lists, 0);
}

void HostAdapter::IndicateToProtocols(NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, uint32_t, uint32_t flags) {
  for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) {
    for (NET_BUFFER* nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) WriteBuffer(tap_, nb, false, 0);
  }
  // With the RESOURCES flag the caller keeps the lists and takes them back when this call returns.
  // That works because the frames have already been written by then.
  if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) ProtocolReturn(binding_, lists, 0);
}

void HostAdapter::FreeOwn(NET_BUFFER_LIST* lists) {
  while (lists != nullptr) {
    // The link is saved first, since the list can't be read once it is freed.
    NET_BUFFER_LIST* next = lists->Next;
    lists->Next = nullptr;
    // Undoes the shortening done by the readers, so the list goes back to the pool describing its
    // full room.
    lists->FirstNetBuffer->DataLength = kFrameRoom;
    NdisFreeNetBufferList(lists);
    lists = next;
  }
}

void HostAdapter::ReturnToMiniport(NET_BUFFER_LIST* lists, uint32_t) { FreeOwn(lists); }
void HostAdapter::CompleteToProtocols(NET_BUFFER_LIST* lists, uint32_t) { FreeOwn(lists); }
// There is one status slot, so ProtocolRequest must have only one request outstanding at a time.
void HostAdapter::CompleteOidToProtocols(NDIS_OID_REQUEST*, NDIS_STATUS status) { protocolStatus_ = status; }

// The filter answers every request from above pending; an adapter that
// answers at once completes it before the call returns.
NDIS_STATUS HostAdapter::ProtocolRequest(uint32_t type, uint32_t oid, uint32_t* value) {
  NDIS_OID_REQUEST r;
  r.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  r.Header.Revision = 1;
  r.RequestType = type;
  r.Oid = oid;
  uint8_t buf[8] = {};
  records::Put32(buf, *value);
  r.InformationBuffer = buf;
  // The hardware address needs 6 of the 8 buffer bytes; the caller gets only the first 4 back
  // through value.
  r.InformationBufferLength = oid == OID_802_3_CURRENT_ADDRESS ? 6 : 4;
  // Set before the call because the completion stores its status during it; setting it afterwards
  // would erase the result.
  protocolStatus_ = NDIS_STATUS_PENDING;
  NDIS_STATUS s = ProtocolOidRequest(binding_, &r);
  if (s == NDIS_STATUS_PENDING) s = protocolStatus_;
  *value = records::Get32(buf);
  return s;
}

void HostAdapter::AskAsProtocols() {
  uint32_t frame = 0, address = 0, filter = kPacketFilterDirectedMulticastBroadcast;
  // The TAP is where the protocols are: it carries the MTU they are told.
  if (ProtocolRequest(NDIS_REQUEST_QUERY, OID_GEN_MAXIMUM_FRAME_SIZE, &frame) == NDIS_STATUS_SUCCESS && frame >= 68) {
    // 68 bytes is the smallest MTU IPv4 permits, so a lower answer leaves the TAP as it was.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, pair_.tap.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = int(frame);
    ioctl(ctl_, SIOCSIFMTU, &ifr);
  }
  ProtocolRequest(NDIS_REQUEST_QUERY, OID_802_3_CURRENT_ADDRESS, &address);
  ProtocolRequest(NDIS_REQUEST_SET, OID_GEN_CURRENT_PACKET_FILTER, &filter);
}

// Switches off every feature whose name starts with one of the prefixes, as
// "ethtool -K" does: by name, so that features a kernel adds to a group
// (a new kind of TCP segmentation) go off with it.
bool HostAdapter::SetFeaturesOff(const std::string& dev, std::initializer_list<const char*> prefixes) {
  auto call = [&](void* data) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = static_cast<char*>(data);
    return ioctl(ctl_, SIOCETHTOOL, &ifr) == 0;
  };
  // The set-info record ends in one u32 per set asked for.
  alignas(8) uint8_t info[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  auto* si = reinterpret_cast<ethtool_sset_info*>(info);
  si->cmd = ETHTOOL_GSSET_INFO;
  si->sset_mask = 1ULL << ETH_SS_FEATURES;
  if (!call(si)) return false;
  uint32_t n;
  std::memcpy(&n, info + sizeof(ethtool_sset_info), 4);
  // The count stays zero when the kernel has no feature set for the device. The upper bound limits
  // the allocations sized from it.
  if (n == 0 || n > 1024) return false;
  std::vector<uint8_t> strings(sizeof(ethtool_gstrings) + size_t(n) * ETH_GSTRING_LEN);
  auto* gs = reinterpret_cast<ethtool_gstrings*>(strings.data());
  gs->cmd = ETHTOOL_GSTRINGS;
  gs->string_set = ETH_SS_FEATURES;
  gs->len = n;
  if (!call(gs)) return false;
  // Rounds up to whole 32-bit blocks: 64 features need 2, 65 need 3.
  const uint32_t blocks = (n + 31) / 32;
  std::vector<uint8_t> set(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* sf = reinterpret_cast<ethtool_sfeatures*>(set.data());
  sf->cmd = ETHTOOL_SFEATURES;
  sf->size = blocks;
  for (uint32_t i = 0; i < n; i++) {
    // A name may fill its whole fixed-width field without a terminator, so the length is bounded
    // by the field.
    std::string name(reinterpret_cast<const char*>(gs->data + size_t(i) * ETH_GSTRING_LEN),
                      strnlen(reinterpret_cast<const char*>(gs->data + size_t(i) * ETH_GSTRING_LEN), ETH_GSTRING_LEN));
    for (const char* p : prefixes) {
      // Only the valid bit is set and the requested bit stays zero, which means "change this to
      // off"; unmatched features keep their state. Feature 37 is bit 5 of block 1.
      if (name.rfind(p, 0) == 0) sf->features[i / 32].valid |= 1u << (i % 32);
    }
  }
  // A positive answer only says some features could not change as asked
  // (those the device fixes); the rest changed.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(sf);
  return ioctl(ctl_, SIOCETHTOOL, &ifr) >= 0;
}

NDIS_STATUS HostAdapter::ApplyOffloadParameters(const uint8_t* p, uint32_t length) {
  // Checked first because the lambda below indexes the record without bounds.
  if (p == nullptr || length < kOffloadParametersSize) return NDIS_STATUS_INVALID_PARAMETER;
  auto off = [&](size_t i) { return p[i] == 1 || p[i] == 2; };
  bool ok = true;
  for (const std::string& dev : {pair_.veth, pair_.tap}) {
    // Features go off by group: a single matching checksum field switches off transmit and receive
    // checksums for both IP families.
    if (off(kOpIPv4Checksum) || off(kOpTcpIPv4Checksum) || off(kOpUdpIPv4Checksum) || off(kOpTcpIPv6Checksum) ||
        off(kOpUdpIPv6Checksum)) {
      ok = SetFeaturesOff(dev, {"tx-checksum", "rx-checksum"}) && ok;
    }
    if (off(kOpLsoV1) || off(kOpLsoV2IPv4) || off(kOpLsoV2IPv6)) {
      ok = SetFeaturesOff(dev, {"tx-tcp", "tx-generic-segmentation", "tx-udp-segmentation"}) && ok;
    }
    if (off(kOpRscIPv4) || off(kOpRscIPv6)) ok = SetFeaturesOff(dev, {"rx-gro"}) && ok;
  }
  // The TAP hands the reader only whole frames with real checksums.
  ok = ioctl(tap_, TUNSETOFFLOAD, 0) == 0 && ok;
  return ok ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// Requests of the filter answered as the adapter pair stands.
NDIS_STATUS HostAdapter::OidRequest(NDIS_OID_REQUEST* r) {
  // The filter pushes its offload parameters at the end of attach, so a request can arrive while
  // Bind is still waiting for its binding. This path therefore relies only on what Open filled in.
  auto* b = static_cast<uint8_t*>(r->InformationBuffer);
  // A missing buffer counts as length 0, so the size checks below cover it too.
  const uint32_t n = b == nullptr ? 0 : r->InformationBufferLength;
  const bool query = r->RequestType == NDIS_REQUEST_QUERY;
  switch (r->Oid) {
    case OID_TCP_OFFLOAD_PARAMETERS:
      if (query) return kNotSupported;
      r->BytesRead = n;
      return ApplyOffloadParameters(b, n);
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE: {
      if (!query) return kNotSupported;
      if (n < 4) {
        r->BytesNeeded = 4;
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      uint32_t mtu = mtu_;
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, pair_.veth.c_str(), IFNAMSIZ - 1);
      // The MTU is asked for afresh, so a change since Open is seen; the stored value serves only
      // if the query fails.
      if (ioctl(ctl_, SIOCGIFMTU, &ifr) == 0) mtu = uint32_t(ifr.ifr_mtu);
      // The total size adds the 14-byte Ethernet header: an MTU of 1500 is reported as 1514.
      records::Put32(b, r->Oid == OID_GEN_MAXIMUM_FRAME_SIZE ? mtu : mtu + 14);
      r->BytesWritten = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_802_3_CURRENT_ADDRESS:
      if (!query) return kNotSupported;
      if (n < 6) {
        r->BytesNeeded = 6;
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      std::memcpy(b, mac_, 6);
      r->BytesWritten = 6;
      return NDIS_STATUS_SUCCESS;
    case OID_GEN_CURRENT_PACKET_FILTER:
      // The wire end is promiscuous already; any filter is accepted.
      r->BytesRead = n < 4 ? n : 4;
      return query ? kNotSupported : NDIS_STATUS_SUCCESS;
    default:
      return kNotSupported;
  }
}

}  // namespace velkor::lwf::host
