/*
 * Answers echo probes over UDP, TCP and raw ICMP sockets, with one thread per socket and one per
 * accepted TCP connection. Start opens the requested sockets before it launches threads. The
 * serving loops strip their transport's framing, pass the payload to Answer, let Drop count the
 * probe and perhaps discard it, wait in Delay and send the reply. mu_ guards threads_ and conns_,
 * which the accept loop extends while running. Stop closes the sockets to end the loops, then
 * joins the threads.
 */
#include "responder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "echo/vrn/packet.h"

namespace velkor::tools::echoresponder {

namespace vrn = echo::vrn;
namespace socket = common::socket;
namespace exceptions = common::exceptions;

namespace {

// Ones' complement sum of big-endian 16-bit words, an odd last byte counting as the high half of a
// word. Carries are folded back in: 0xFFFF + 0xFFFF = 0x1FFFE becomes 0xFFFF, and the result is 0.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
  if (n & 1) s += static_cast<uint32_t>(p[n - 1]) << 8;
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

}  // namespace

std::vector<uint8_t> Responder::Answer(common::io::ConstBytes probe, const std::set<std::string>& failed_hops) {
  auto p = vrn::ParseVrnPacket(probe);
  if (!p.Ok() || p->Header.PacketType != vrn::kTypeProbe) return {};
  std::string data;
  for (const auto& c : p->Chains) {
    auto a = c.Addr();
    std::string text = a.IsValid() ? a.Unmap().String() : std::string("?");
    data += "HOP:" + text + (failed_hops.count(text) > 0 ? ":TIMEOUT:0;" : ":OK:0;");
  }
  data.append(p->Data.begin(), p->Data.end());
  return vrn::CreateVRNPacketWithIDs(vrn::kTypeAnswer, p->Header.UniquePacketID, p->Header.SeqNumber, p->Chains,
                                     common::io::AsBytes(data));
}

Result<std::unique_ptr<Responder>> Responder::Start(const Options& o) {
  std::unique_ptr<Responder> r(new Responder());
  r->opts_ = o;
  auto addr = socket::Address::Parse(o.listen, o.port);
  if (!addr.Ok()) return addr.Err();
  if (o.udp) {
    auto u = socket::ListenUDP(*addr);
    if (!u.Ok()) return u.Err();
    r->udp_ = *u;
    r->udp_port_ = r->udp_->LocalAddress().Port();
  }
  if (o.tcp) {
    // With port 0, TCP first tries the port UDP was given, so that both share a number; if that is
    // taken, the next line settles for another.
    auto t = socket::ListenTCP(o.port == 0 && o.udp ? addr->WithPort(r->udp_port_) : *addr);
    if (!t.Ok()) t = socket::ListenTCP(*addr);
    if (!t.Ok()) return t.Err();
    r->tcp_ = *t;
    r->tcp_port_ = r->tcp_->LocalAddress().Port();
  }
  std::vector<std::pair<int, bool>> icmp;
  if (o.icmp) {
    for (bool v4 : {true, false}) {
      // Raw sockets need elevated rights; without them Start fails as a whole, even if UDP and TCP
      // are already open.
      int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6));
      if (fd < 0) return exceptions::SyscallError("socket", errno);
      r->icmp_.push_back(socket::UDPConn::Adopt(fd));
      icmp.emplace_back(fd, v4);
    }
  }
  // ServeTCP can accept a connection and add to threads_ as soon as it runs, so the lock is held
  // until the list is filled.
  std::lock_guard lock(r->mu_);
  if (r->udp_) r->threads_.emplace_back([p = r.get()] { p->ServeUDP(); });
  if (r->tcp_) r->threads_.emplace_back([p = r.get()] { p->ServeTCP(); });
  for (size_t i = 0; i < icmp.size(); i++) {
    r->threads_.emplace_back([p = r.get(), i, v4 = icmp[i].second] { p->ServeICMP(static_cast<int>(i), v4); });
  }
  return r;
}

void Responder::Delay() const {
  if (opts_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts_.delay_ms));
}

// The count is shared by all transports: with drop_every 3, the 3rd, 6th and 9th probes go
// unanswered wherever they arrive. Callers test for an empty answer first, so other packets do not
// count.
bool Responder::Drop() {
  uint64_t n = ++probes_;
  return opts_.drop_every > 0 && n % static_cast<uint64_t>(opts_.drop_every) == 0;
}

void Responder::ServeUDP() {
  uint8_t buf[2048];
  while (!stopping_) {
    socket::Address from;
    auto r = udp_->ReadFromAddress(common::io::Bytes(buf, sizeof buf), &from);
    if (r.err) return;
    auto answer = Answer(common::io::ConstBytes(buf, r.n), opts_.failed_hops);
    if (answer.empty() || Drop()) continue;
    Delay();
    (void)udp_->WriteToAddress(answer, from);
    answers_++;
  }
}

void Responder::ServeTCP() {
  while (!stopping_) {
    auto c = tcp_->Accept();
    if (!c.Ok()) return;
    tcp_conns_++;
    std::lock_guard lock(mu_);
    // Checked again under the lock: Stop sets the flag before it takes mu_ and empties threads_,
    // so a thread added after that would never be joined.
    if (stopping_) return;
    conns_.push_back(*c);
    threads_.emplace_back([this, conn = *c] { ServeConn(conn); });
  }
}

void Responder::ServeConn(std::shared_ptr<socket::StreamConn> c) {
  std::vector<uint8_t> buf;
  while (!stopping_) {
    uint8_t len[2];
    if (common::io::ReadFull(*c, common::io::Bytes(len, 2)).err) return;
    // A frame is a two-byte big-endian length and then the packet: 01 2C announces 300 bytes.
    buf.resize(static_cast<size_t>(len[0]) << 8 | len[1]);
    if (common::io::ReadFull(*c, buf).err) return;
    auto answer = Answer(buf, opts_.failed_hops);
    if (answer.empty() || Drop()) continue;
    Delay();
    std::vector<uint8_t> frame = {static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())};
    frame.insert(frame.end(), answer.begin(), answer.end());
    if (common::io::WriteAll(*c, frame).err) return;
    answers_++;
  }
}

void Responder::ServeICMP(int i, bool v4) {
  auto& s = icmp_[static_cast<size_t>(i)];
  uint8_t buf[2048];
  while (!stopping_) {
    socket::Address from;
    auto r = s->ReadFromAddress(common::io::Bytes(buf, sizeof buf), &from);
    if (r.err) return;
    size_t off = 0;
    if (v4) {
      if (r.n < 20) continue;
      // A raw IPv4 socket delivers the IP header too; its low four bits count 32-bit words, so
      // 0x45 gives 20 bytes. IPv6 delivers none, and off stays 0.
      off = static_cast<size_t>(buf[0] & 0x0F) * 4;
    }
    if (r.n < off + 8) continue;
    uint8_t* m = buf + off;
    const size_t n = r.n - off;
    // Lets through echo requests alone; a raw socket also receives other ICMP messages, such as
    // replies.
    if (m[0] != (v4 ? 8 : 128) || m[1] != 0) continue;
    auto answer = Answer(common::io::ConstBytes(m + 8, n - 8), opts_.failed_hops);
    if (answer.empty() || Drop()) continue;
    std::vector<uint8_t> reply = {static_cast<uint8_t>(v4 ? 0 : 129), 0, 0, 0, m[4], m[5], m[6], m[7]};
    reply.insert(reply.end(), answer.begin(), answer.end());  // identifier and sequence kept above
    // Summed while bytes 2 and 3 are still zero, as the checksum requires.
    const uint16_t sum = Checksum(reply.data(), reply.size());  // the kernel fills it for ICMPv6
    reply[2] = static_cast<uint8_t>(sum >> 8);
    reply[3] = static_cast<uint8_t>(sum);
    Delay();
    (void)s->WriteToAddress(reply, from);
    answers_++;
  }
}

void Responder::Stop() {
  if (stopping_.exchange(true)) return;
  if (udp_) (void)udp_->Close();
  if (tcp_) (void)tcp_->Close();
  for (auto& s : icmp_) (void)s->Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    threads.swap(threads_);
  }
  // Joined without mu_, since ServeTCP may be waiting for it and could then never end.
  for (auto& t : threads) t.join();
}

}  // namespace velkor::tools::echoresponder
