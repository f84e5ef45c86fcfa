/*
 * Carries datagrams through a SOCKS5 UDP relay. Sending puts three zero bytes and the destination
 * address before the payload; receiving strips that header again. The three receive paths
 * (caller's buffer, plain span and read waiter) share one parser, skip fragments and refused
 * senders, and record the accepted sender as the remote address under a mutex. A plain Write goes
 * to that recorded address, so its target follows the traffic received.
 */
#include "common/socks/association.h"

#include <cstring>

#include "common/bufio/bind.h"
#include "common/bufio/extended.h"
#include "common/bufio/read_waiter.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "common/upstream.h"

namespace velkor::common::socks {

namespace {

using metadata::Serializer;
using metadata::SocksaddrSerializer;

class AssociatePacketReadWaiter final : public network::PacketReadWaiter {
 public:
  AssociatePacketReadWaiter(std::shared_ptr<AssociatePacketConn> conn, std::shared_ptr<network::ReadWaiter> inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}

  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }

  Result<network::WaitPacket> WaitReadPacket() override {
    for (;;) {
      Result<BufferPtr> b = inner_->WaitReadBuffer();
      if (!b.Ok()) return b.Err();
      bool fragment = false;
      Result<Socksaddr> from = ParseDatagram(**b, &fragment);
      if (!from.Ok()) return from.Err();  // the handle releases the buffer
      // A skipped datagram's buffer is released as b goes out of scope, before the next wait.
      if (fragment || conn_->Refused(*from)) continue;
      conn_->SetRemoteAddr(*from);
      return network::WaitPacket{std::move(*b), std::move(*from)};
    }
  }

 private:
  // The inner waiter was created from a raw relay pointer, so this reference keeps the relay
  // alive.
  const std::shared_ptr<AssociatePacketConn> conn_;
  const std::shared_ptr<network::ReadWaiter> inner_;
};

}  // namespace

const Error& ErrInvalidPacket() {
  static const Error e = exceptions::New("socks5: invalid packet");
  return e;
}

// Leaves the buffer at the payload. The first two bytes are skipped unread and a nonzero third
// marks a fragment. For an IPv4 sender, 3 bytes plus type, address and port (1 + 4 + 2) remove 10
// in total. Input under 3 bytes fails without touching the fragment flag.
Result<Socksaddr> ParseDatagram(Buffer& datagram, bool* fragment) {
  if (datagram.Len() < 3) return ErrInvalidPacket();
  *fragment = datagram.Byte(2) != 0;
  datagram.Advance(3);
  Result<Socksaddr> addr = SocksaddrSerializer().ReadAddrPort(datagram);
  if (!addr.Ok()) return addr.Err();
  return addr;
}

// relay is copied, not moved, because two members are built from it.
AssociatePacketConn::AssociatePacketConn(std::shared_ptr<network::Conn> relay, Socksaddr remote,
                                         std::shared_ptr<network::Conn> control)
    : relay_(relay), ext_(bufio::NewExtendedConn(relay)), control_(std::move(control)), remote_(std::move(remote)) {}

std::shared_ptr<AssociatePacketConn> NewAssociatePacketConn(std::shared_ptr<network::Conn> relay, Socksaddr remote,
                                                            std::shared_ptr<network::Conn> control) {
  return std::make_shared<AssociatePacketConn>(std::move(relay), std::move(remote), std::move(control));
}

Result<Socksaddr> AssociatePacketConn::ReadPacket(Buffer& buffer) {
  // Remembered so that a skipped datagram can be undone. With start 100 and length 4, the datagram
  // lands at 104; restoring (100, 4) lets the next read append there again.
  const size_t start = buffer.Start(), len = buffer.Len();
  for (;;) {
    if (Error err = ext_->ReadBuffer(buffer)) return err;
    // The datagram is what the read appended behind the caller's content.
    buffer.Advance(len);
    bool fragment = false;
    Result<Socksaddr> from = ParseDatagram(buffer, &fragment);
    if (!from.Ok()) return from.Err();
    if (fragment || Refused(*from)) {
      buffer.Resize(start, len);
      continue;
    }
    SetRemoteAddr(*from);
    return from;
  }
}

Error AssociatePacketConn::WritePacket(BufferPtr buffer, const Socksaddr& destination) {
  if (!destination.IsValid()) return exceptions::New("unsupported address");
  // The buffer needs this much free room in front of its payload, for example 10 bytes for an IPv4
  // destination.
  const size_t n = 3 + Serializer::AddrPortLen(destination);
  io::Bytes header = buffer->ExtendHeader(n);
  header[0] = header[1] = header[2] = 0;
  // The view covers the rest of the header memory, so the address is written in place and the
  // payload never moves.
  BufferPtr view = buf::With(header.subspan(3));
  if (Error err = SocksaddrSerializer().WriteAddrPort(*view, destination)) return err;
  return ext_->WriteBuffer(std::move(buffer));
}

// The raw datagram is read into p itself, so p must have room for the header too: 100 bytes from
// an IPv4 sender need 110.
network::ReadFromResult AssociatePacketConn::ReadFrom(io::Bytes p) {
  for (;;) {
    io::IoResult res = relay_->Read(p);
    if (res.err) return {res.n, {}, res.err};
    BufferPtr view = buf::As(p.first(res.n));
    bool fragment = false;
    Result<Socksaddr> from = ParseDatagram(*view, &fragment);
    if (!from.Ok()) return {res.n, {}, from.Err()};
    if (fragment || Refused(*from)) continue;
    SetRemoteAddr(*from);
    size_t payload = view->Len();
    // Source and target overlap within p, which memmove allows and memcpy does not.
    std::memmove(p.data(), view->Bytes().data(), payload);
    return {payload, std::move(*from), Error()};
  }
}

io::IoResult AssociatePacketConn::WriteTo(io::ConstBytes p, const Socksaddr& addr) {
  const Socksaddr& dst = addr;
  if (!dst.IsValid()) return {0, exceptions::New("unsupported address")};
  // Sized exactly for header, address and payload.
  BufferPtr b = buf::NewSize(3 + Serializer::AddrPortLen(dst) + p.size());
  (void)b->WriteZeroN(3);
  if (Error err = SocksaddrSerializer().WriteAddrPort(*b, dst)) return {0, err};
  (void)b->Write(p);
  io::IoResult res = relay_->Write(b->Bytes());
  if (res.err) return {0, res.err};
  // Counts the payload only: 5 bytes to an IPv4 address put 15 on the relay but report 5.
  return {p.size(), Error()};
}

// The sender is not returned, but ReadFrom has recorded it, so a following Write answers it.
io::IoResult AssociatePacketConn::Read(io::Bytes p) {
  network::ReadFromResult r = ReadFrom(p);
  return {r.n, r.err};
}

io::IoResult AssociatePacketConn::Write(io::ConstBytes p) { return WriteTo(p, RemoteAddr()); }

// Returns a copy, since a receive on another thread may replace the address once the lock is
// released.
Socksaddr AssociatePacketConn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void AssociatePacketConn::SetRemoteAddr(Socksaddr addr) {
  std::lock_guard lock(mu_);
  remote_ = std::move(addr);
}

Error AssociatePacketConn::Close() { return common::Close(relay_, control_); }

std::shared_ptr<network::PacketReadWaiter> AssociatePacketConn::CreatePacketReadWaiter() {
  std::shared_ptr<network::ReadWaiter> inner = bufio::CreateReadWaiter(relay_.get());
  // Without a waiter for the relay the result is null, and callers have to use the ordinary read
  // methods.
  if (!inner) return nullptr;
  // shared_from_this requires this object to be owned by a shared_ptr, as the factory function
  // ensures.
  return std::make_shared<AssociatePacketReadWaiter>(shared_from_this(), std::move(inner));
}

}  // namespace velkor::common::socks
