/*
 * Sends one probe as a UDP datagram and waits for the answer that matches it. Ping picks the IPv4
 * or IPv6 socket by the destination, opens it if its slot is empty, clears old error reports,
 * writes, and then reads until an answer matches, the probe is refused or the read fails. The
 * family's mutex is held throughout, so Close and LocalAddress wait for a running probe of that
 * family.
 */
#include "echo/udp/client.h"

#include <netinet/in.h>

#include "common/exceptions/exceptions.h"

namespace velkor::echo::udp {

namespace exceptions = common::exceptions;

Result<probe::Reply> Client::Ping(const netip::Addr& dest, const std::vector<vrn::ChainInfo>& chain,
                                  uint32_t packet_id, uint32_t seq, vrn::ConstBytes data, int port) {
  const auto pkt = vrn::CreateVRNPacketWithIDs(vrn::kTypeProbe, packet_id, seq, chain, data);
  const bool v4 = probe::IsIPv4(dest);
  // Converted before the lock, so a bad address opens no socket.
  auto to = probe::SocketAddress(dest, port == 0 ? probe::kDefaultPort : port);
  if (!to.Ok()) return to.Err();

  // The mutex and the slot must be chosen by the same test, as each mutex guards just its own
  // family's socket.
  std::lock_guard lock(v4 ? mu4_ : mu6_);
  auto& slot = v4 ? c4_ : c6_;
  if (!slot) {
    auto s = probe::OpenDatagram(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0, v4 ? "udp4" : "udp6", binding_, true);
    if (!s.Ok()) return s.Err();
    slot = *s;
    (void)probe::ReportICMPErrors(*slot);
  }
  // May empty the slot, so a caller must return its result at once and not touch the socket again.
  auto failed = [&](Error err) -> Result<probe::Reply> {
    if (!exceptions::IsTimeout(err)) {
      (void)slot->Close();
      slot.reset();
    }
    return err;
  };
  // A report left over from an earlier probe must not fail this one.
  (void)probe::TakeQueuedErrors(*slot, dest, 0);
  (void)slot->SetWriteDeadline(std::chrono::steady_clock::now() + Timeout);
  const auto start = std::chrono::steady_clock::now();
  if (auto w = slot->WriteToAddress(pkt, *to); w.err) return failed(w.err);
  (void)slot->SetReadDeadline(std::chrono::steady_clock::now() + Timeout);
  uint8_t buf[2048];
  // The read deadline is set once, before the loop, so skipped datagrams and reports do not extend
  // the wait.
  for (;;) {
    auto r = slot->ReadFromAddress(common::io::Bytes(buf, sizeof buf), nullptr);
    if (r.err) {
      // The network refused this probe (an ICMP error about it): it has
      // ended. A report about another destination is no answer to it.
      const auto queued = probe::TakeQueuedErrors(*slot, dest, port == 0 ? probe::kDefaultPort : port);
      if (queued.refused != 0) return failed(common::exceptions::Errno(queued.refused));
      if (queued.seen > 0) continue;
      return failed(r.err);
    }
    auto answer = vrn::ParseVrnPacket(vrn::ConstBytes(buf, r.n));
    // The socket is kept after a time-out, so a late answer to sequence number 1 can arrive while
    // 2 is awaited; it is skipped here.
    if (!answer.Ok() || answer->Header.PacketType != vrn::kTypeAnswer || answer->Header.UniquePacketID != packet_id ||
        answer->Header.SeqNumber != seq) {
      continue;
    }
    probe::Reply reply;
    reply.rtt = std::chrono::steady_clock::now() - start;
    // Copied out, because buf ends with this call and the parsed answer merely views it.
    reply.bytes.assign(buf, buf + r.n);
    return reply;
  }
}

Error Client::Close() {
  std::shared_ptr<common::socket::UDPConn> a, b;
  {
    std::lock_guard lock(mu4_);
    // The move leaves the slot null, which makes the next Ping open a socket. The two mutexes are
    // taken in turn, never together.
    a = std::move(c4_);
  }
  {
    std::lock_guard lock(mu6_);
    b = std::move(c6_);
  }
  Error first;
  for (auto* c : {&a, &b}) {
    if (!*c) continue;
    Error err = (*c)->Close();
    if (err && !first) first = err;
  }
  return first;
}

common::socket::Address Client::LocalAddress(bool v4) {
  std::lock_guard lock(v4 ? mu4_ : mu6_);
  auto& slot = v4 ? c4_ : c6_;
  return slot ? slot->LocalAddress() : common::socket::Address();
}

}  // namespace velkor::echo::udp
