/*
 * Sends probes as ICMP echo requests and waits for the matching answer. Ping wraps a VRN packet in
 * an echo message, opens the socket for the address family on first use and keeps it for later
 * calls. It then reads until an answer matches, the network refuses the probe or the read fails,
 * for instance at the deadline.
 */
#include "echo/icmp/client.h"

#include <netinet/in.h>

#include "common/exceptions/exceptions.h"

namespace velkor::echo::icmp {

namespace exceptions = common::exceptions;
using common::exceptions::Errno;

const Error& ErrPermissionDenied() {
  static const Error e = exceptions::New("permission denied");
  return e;
}

// Tries a raw socket first and falls back to a datagram one. If neither opens, both causes are
// replaced by a single permission error.
Error Client::Open(bool v4, Sock& s) {
  const int family = v4 ? AF_INET : AF_INET6;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  // The hook tells the families apart by "ip4" and "ip6".
  const std::string_view network = v4 ? "ip4" : "ip6";
  auto raw = probe::OpenDatagram(family, SOCK_RAW, proto, network, binding_, false);
  if (raw.Ok()) {
    // Raw IPv4 sockets deliver the IP header with each packet, raw IPv6 sockets do not, hence v4
    // as the header flag.
    s = Sock{*raw, v4, true};
    return {};
  }
  auto dgram = probe::OpenDatagram(family, SOCK_DGRAM, proto, network, binding_, false);
  if (dgram.Ok()) {
    s = Sock{*dgram, false, false};
    (void)probe::ReportICMPErrors(*s.conn);
    return {};
  }
  return ErrPermissionDenied();
}

Result<probe::Reply> Client::Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain,
                                  uint32_t packet_id, uint32_t seq, vrn::ConstBytes data, int) {
  const auto pkt = vrn::CreateVRNPacketWithIDs(vrn::kTypeProbe, packet_id, seq, chain, data);
  const bool v4 = probe::IsIPv4(dest);
  const auto msg = CreatePacket(v4 ? kEchoRequest : kEchoRequestV6, static_cast<uint16_t>(packet_id),
                                static_cast<uint16_t>(seq), pkt);
  Sock& s = v4 ? v4_ : v6_;
  if (!s.conn) {
    if (Error err = Open(v4, s)) return err;
  }
  auto to = probe::SocketAddress(dest, 0);
  if (!to.Ok()) return to.Err();
  const auto deadline = runtime::MonoTime(std::chrono::steady_clock::now().time_since_epoch()) + Timeout;
  if (!s.raw) (void)probe::TakeQueuedErrors(*s.conn, dest, 0);  // left over from an earlier probe
  (void)s.conn->SetDeadline(deadline);
  const auto start = std::chrono::steady_clock::now();
  if (auto w = s.conn->WriteToAddress(msg, *to); w.err) return w.err;
  uint8_t buf[2048];
  // The deadline is one fixed point in time, so unrelated packets cannot prolong the wait.
  for (;;) {
    (void)s.conn->SetReadDeadline(deadline);
    auto r = s.conn->ReadFromAddress(common::io::Bytes(buf, sizeof buf), nullptr);
    if (r.err && !s.raw) {
      // A datagram socket hears of a refused probe as a queued error.
      const auto queued = probe::TakeQueuedErrors(*s.conn, dest, 0);
      if (queued.refused != 0) return Errno(queued.refused);
      // The queued errors did not refuse this probe, so the wait goes on.
      if (queued.seen > 0) continue;
    }
    if (r.err) return r.err;
    ConstBytes m(buf, r.n);
    if (s.ip_header) {
      if (m.empty()) continue;
      // The low four bits count 32-bit words: 0x45 gives 5, or 20 bytes, the smallest valid
      // header.
      const size_t ihl = static_cast<size_t>(m[0] & 0x0F) * 4;
      if (ihl < 20 || ihl > m.size()) continue;
      m = m.subspan(ihl);
    }
    // The network refused the probe: it has ended, no reply will come.
    if (int code = RefusedEcho(m, dest, static_cast<uint16_t>(packet_id), static_cast<uint16_t>(seq))) {
      return Errno(code);
    }
    auto icmp = ParsePacket(m);
    if (!icmp.Ok() || icmp->header.Type != kEchoReply) continue;
    auto answer = vrn::ParseVrnPacket(icmp->Payload);
    // The ICMP header holds only the low 16 bits of both numbers, so 65537 looks like 1 there; the
    // full values are compared in the payload.
    if (!answer.Ok() || answer->Header.UniquePacketID != packet_id || answer->Header.SeqNumber != seq) continue;
    probe::Reply reply;
    reply.rtt = std::chrono::steady_clock::now() - start;
    reply.bytes = std::move(icmp->Payload);
    return reply;
  }
}

// Closes both sockets even if the first fails, and returns the first error. A later Ping opens new
// ones.
Error Client::Close() {
  Error first;
  for (Sock* s : {&v4_, &v6_}) {
    if (!s->conn) continue;
    Error err = s->conn->Close();
    if (err && !first) first = err;
    s->conn.reset();
  }
  return first;
}

}  // namespace velkor::echo::icmp
