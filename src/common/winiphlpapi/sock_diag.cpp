/*
 * Lists the kernel's sockets by asking NETLINK_SOCK_DIAG, and turns to the text of /proc/net when
 * that fails. A search enters at ReadSockets: DiagDump opens a socket, sends the message laid out
 * by DiagRequest and hands each datagram it receives to ParseDiagReplies, which appends to one
 * growing list until the kernel ends the dump. LocalPeerOwner sits on top and picks one connection
 * out of that list. Dumps share only a sequence counter, which ties replies to their request.
 */
#include "common/winiphlpapi/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/exceptions/exceptions.h"

namespace velkor::common::winiphlpapi {

namespace {

// Sizes in bytes that double as offsets: the request body starts at 16, right after the header,
// and a filter attribute at 16 + 56 = 72.
constexpr size_t kNlHdr = 16;
constexpr size_t kDiagMsg = 72;  // inet_diag_msg
constexpr size_t kDiagReq = 56;  // inet_diag_req_v2
constexpr int kDumpRounds = 100000;  // datagrams per dump; a kernel table is far smaller

// Netlink header fields are in host byte order and are copied with memcpy, so their address needs
// no alignment. The ports in a reply are big-endian and go through Net16.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint16_t Host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Net16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::atomic<uint32_t> g_seq{1};

// False for an open failure other than a missing file, which leaves out as it was and gives true.
bool ReadProc(const char* path, std::string& out) {
  std::ifstream f(path);
  if (!f) return errno == ENOENT;  // IPv6 disabled reads as empty
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

std::vector<uint8_t> DiagRequest(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter, uint32_t seq) {
  size_t alen = v6 ? 16 : 4;
  // One S_COND op: on a match jump to the end (accept), else past it (reject).
  size_t cond = filter ? 4 + 8 + (filter->any_addr ? 0 : alen) : 0;
  // An IPv4 address filter gives cond = 4 + 8 + 4 = 16 and attr = 20, so the message is 16 + 56 +
  // 20 = 92 bytes. With any_addr no address is sent and it is 88.
  size_t attr = filter ? 4 + cond : 0;
  std::vector<uint8_t> b(kNlHdr + kDiagReq + attr, 0);
  Put32(b, 0, uint32_t(b.size()));
  Put16(b, 4, SOCK_DIAG_BY_FAMILY);
  Put16(b, 6, NLM_F_REQUEST | NLM_F_DUMP);
  Put32(b, 8, seq);
  size_t r = kNlHdr;
  b[r] = v6 ? AF_INET6 : AF_INET;
  b[r + 1] = protocol;
  // One bit per TCP state: 0xFFF without bit 10 (listening) is 0xBFF, and bit 12, for requests
  // still in the handshake, makes it 0x1BFF.
  uint32_t states = protocol == IPPROTO_TCP ? (0xFFFu & ~(1u << 10)) | (1u << 12) : 0xFFFFFFFFu;
  Put32(b, r + 4, states);
  if (filter) {
    size_t a = kNlHdr + kDiagReq;
    Put16(b, a, uint16_t(attr));
    Put16(b, a + 2, INET_DIAG_REQ_BYTECODE);
    size_t op = a + 4;
    b[op] = INET_DIAG_BC_S_COND;
    // Both jumps count from this op. With cond = 16 a match jumps 16, exactly to the end, and a
    // mismatch 20, which is 4 past it.
    b[op + 1] = uint8_t(cond);
    Put16(b, op + 2, uint16_t(cond + 4));
    b[op + 4] = filter->any_addr ? AF_UNSPEC : (v6 ? AF_INET6 : AF_INET);
    b[op + 5] = filter->any_addr ? 0 : uint8_t(alen * 8);
    // The condition holds the port as a 32-bit int in host order, unlike the ports in replies.
    int32_t port = filter->port;
    std::memcpy(b.data() + op + 8, &port, 4);
    if (!filter->any_addr) std::memcpy(b.data() + op + 12, filter->addr.data(), alen);
  }
  return b;
}

DiagRead ParseDiagReplies(std::span<const uint8_t> data, uint32_t seq, std::vector<ProcSocket>& out) {
  size_t pos = 0;
  while (data.size() - pos >= kNlHdr) {
    const uint8_t* h = data.data() + pos;
    uint32_t len = Host32(h);
    uint16_t type = Host16(h + 4);
    if (len < kNlHdr || len > data.size() - pos) break;
    const uint8_t* body = h + kNlHdr;
    size_t body_len = len - kNlHdr;
    if (Host32(h + 8) == seq) {
      if (type == NLMSG_DONE) return {true, {}};
      if (type == NLMSG_ERROR) {
        int32_t code = 0;
        if (body_len >= 4) std::memcpy(&code, body, 4);
        // An error message with code 0 is an acknowledgement, so it ends the read without an
        // error.
        if (code == 0) return {true, {}};
        // The kernel sends errno negated, so -1 becomes 1. Widening first lets -2147483648 be
        // negated; the result does not fit an int and is reported as EPROTO.
        int64_t errno_value = code < 0 ? -int64_t(code) : code;  // INT_MIN too
        return {true, exceptions::SyscallError("sock_diag", errno_value > INT32_MAX ? EPROTO : int(errno_value))};
      }
      if (type == SOCK_DIAG_BY_FAMILY && body_len >= kDiagMsg) {
        ProcSocket s;
        bool v6 = body[0] == AF_INET6;
        if (body[0] == AF_INET || v6) {
          s.state = body[1];
          s.local_port = Net16(body + 4);
          s.remote_port = Net16(body + 6);
          std::memcpy(s.local.data(), body + 8, v6 ? 16 : 4);
          std::memcpy(s.remote.data(), body + 24, v6 ? 16 : 4);
          s.uid = Host32(body + 64);
          s.inode = Host32(body + 68);
          out.push_back(s);
        }
      }
    }
    // Messages start on 4-byte boundaries, so a length of 89 moves on by 92. Stopping when the
    // padding runs past the data keeps pos within it; otherwise the unsigned subtraction in the
    // loop condition would wrap.
    size_t step = (size_t(len) + 3) & ~size_t(3);
    if (step > data.size() - pos) break;
    pos += step;
  }
  return {};
}

Result<std::vector<ProcSocket>> DiagDump(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return exceptions::SyscallError("open sock_diag", errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval tv{2, 0};  // the kernel answers at once; never hang a search on it
  // The limit holds for each recv, not for the whole dump; when it expires, recv fails and the
  // dump returns that error.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint32_t seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  auto req = DiagRequest(v6, protocol, filter, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return exceptions::SyscallError("send sock_diag", errno);
  }
  std::vector<ProcSocket> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (int round = 0; round < kDumpRounds; round++) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return exceptions::SyscallError("read sock_diag", errno);
    }
    DiagRead r = ParseDiagReplies({buf.data(), size_t(n)}, seq, out);
    // Sockets gathered so far are dropped on an error, so the caller gets a complete dump or none.
    if (r.err) return r.err;
    if (r.done) return out;
  }
  return exceptions::New("sock_diag: dump did not end");
}

Result<std::vector<ProcSocket>> ReadSockets(bool v6, uint8_t protocol, const std::optional<DiagFilter>& filter) {
  auto diag = DiagDump(v6, protocol, filter);
  if (diag.Ok()) return diag;
  const char* path = protocol == IPPROTO_TCP ? (v6 ? "/proc/net/tcp6" : "/proc/net/tcp")
                                             : (v6 ? "/proc/net/udp6" : "/proc/net/udp");
  std::string text;
  if (!ReadProc(path, text)) return exceptions::Cause(diag.Err(), std::string("read ") + path);
  auto sockets = ParseProcNet(text, v6);
  // Listeners are dropped to match the state mask of the dump request. The filter is not applied
  // to these rows, so callers must compare the ends themselves.
  if (protocol == IPPROTO_TCP) std::erase_if(sockets, [](const ProcSocket& s) { return s.state == kLinuxTcpListen; });
  return sockets;
}

Result<uint32_t> LocalPeerOwner(bool v6, const std::array<uint8_t, 16>& peer, uint16_t peer_port,
                                const std::array<uint8_t, 16>& local, uint16_t local_port) {
  DiagFilter filter;
  filter.addr = peer;
  filter.port = peer_port;
  auto sockets = ReadSockets(v6, IPPROTO_TCP, filter);
  if (!sockets.Ok()) return sockets.Err();
  const size_t len = v6 ? 16 : 4;
  for (const auto& s : *sockets) {
    // The far end's own socket has the peer as its local end, so the roles are swapped. The remote
    // end has to be compared too, because one local port can carry several connections.
    if (s.local_port != peer_port || s.remote_port != local_port) continue;
    if (std::memcmp(s.local.data(), peer.data(), len) != 0 || std::memcmp(s.remote.data(), local.data(), len) != 0) {
      continue;
    }
    return s.uid;
  }
  return exceptions::New("no socket of this host at the connection's far end");
}

}  // namespace velkor::common::winiphlpapi
