/*
 * Serves an accepted SOCKS connection until a handler takes it over. HandleConnectionEx sets the
 * time limit, reads the version byte and picks HandleSocks4 or HandleSocks5, which parse through
 * the buffered reader but answer directly on conn. A CONNECT is passed on unanswered, inside a
 * lazy connection that replies later, while Associate replies itself once the relay socket is open
 * and then waits for the first datagram. The reader must read from conn, because bytes it took in
 * ahead are put back in front of that stream.
 */
#include "common/socks/handshake.h"

#include <algorithm>
#include <cerrno>

#include "common/bufio/bind.h"
#include "common/bufio/cached.h"
#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "common/socks/association.h"
#include "common/socks/lazy_conn.h"
#include "common/socks/socks4/socks4.h"
#include "common/socks/socks5/socks5.h"
#include "runtime/task.h"

namespace velkor::common::socks {

namespace {

using exceptions::Cause;
using exceptions::New;

// Drops datagrams from any IP address but the client's, so that the relay
// never answers a stranger.
class ClientOnlyPacketConn final : public network::NetPacketConn, public WithUpstream {
 public:
  // Both sides of the later comparison are unmapped: a dual-stack socket may report an IPv4 client
  // as an IPv4-mapped IPv6 address, which would otherwise not equal the plain form.
  ClientOnlyPacketConn(std::shared_ptr<network::NetPacketConn> conn, netip::Addr client)
      : conn_(std::move(conn)), client_(client.Unmap()) {}

  Result<Socksaddr> ReadPacket(Buffer& buffer) override {
    const size_t start = buffer.Start(), len = buffer.Len();
    for (;;) {
      Result<Socksaddr> from = conn_->ReadPacket(buffer);
      // The error is tested first, since a failed result has no address to compare. Only the IP
      // address counts; the client may send from any port.
      if (!from.Ok() || from->Addr.Unmap() == client_) return from;
      // The dropped datagram has changed the buffer. Putting start and length back gives the next
      // read the same room and keeps the stranger's bytes out of the result.
      buffer.Resize(start, len);
    }
  }
  network::ReadFromResult ReadFrom(io::Bytes p) override {
    for (;;) {
      network::ReadFromResult r = conn_->ReadFrom(p);
      if (r.err || r.addr.Addr.Unmap() == client_) return r;
    }
  }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<network::NetPacketConn> conn_;
  const netip::Addr client_;
};

// Bytes the reader took in behind the request belong to the stream.
std::shared_ptr<network::Conn> WithReadAhead(std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader) {
  // A client may send data right behind its request without waiting for the reply. Those bytes
  // already left the socket, so the handler would miss them if it read conn alone.
  BufferPtr ahead = reader.TakeBuffered();
  if (!ahead) return conn;
  return std::make_shared<bufio::CachedConn>(std::move(conn), std::move(ahead));
}

// The request goes on without the handshake's time limit.
void EndHandshakeDeadline(network::Conn& conn, const HandshakeOptions& options) {
  // With no time limit configured nothing was set, and a deadline the caller may have put on the
  // connection is left alone.
  if (options.handshake_timeout > runtime::Duration{}) (void)conn.SetDeadline(network::kNoDeadline);
}

Error HandleSocks4(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader,
                   const std::shared_ptr<auth::Authenticator>& authenticator, HandlerEx& handler,
                   network::CloseHandler on_close, const Socksaddr& source, const HandshakeOptions& options) {
  Result<socks4::Request> req = socks4::ReadRequest0(reader);
  if (!req.Ok()) return req.Err();
  if (req->Command != socks4::kCommandConnect) {
    // Refusals are answered at once on conn, as no lazy connection exists yet. If the write fails,
    // its error is returned instead of the reason for the refusal.
    if (Error err = socks4::WriteResponse(*conn, {socks4::kReplyCodeRejectedOrFailed, {}})) return err;
    return New("socks4: unsupported command ", static_cast<int>(req->Command));
  }
  // SOCKS 4 carries no password: only a user with an empty one passes.
  if (authenticator && !authenticator->Verify(req->Username, "")) {
    if (Error err = socks4::WriteResponse(*conn, {socks4::kReplyCodeRejectedOrFailed, {}})) return err;
    return New("socks4: authentication failed, username=", req->Username);
  }
  if (options.refuse_destination && options.refuse_destination(req->Destination)) {
    if (Error err = socks4::WriteResponse(*conn, {socks4::kReplyCodeRejectedOrFailed, {}})) return err;
    return New("socks4: destination not allowed: ", req->Destination.String());
  }
  runtime::Context user_ctx = auth::ContextWithUser(ctx, req->Username);
  // Must come before the next statement, which moves conn away. A deadline left in place would
  // later cut off the running stream.
  EndHandshakeDeadline(*conn, options);
  // No reply has been sent yet: the lazy connection writes it when the handler reports the
  // outbound's result or first reads or writes.
  handler.NewConnectionEx(user_ctx, NewLazyConn(WithReadAhead(std::move(conn), reader), socks4::kVersion), source,
                          req->Destination, std::move(on_close));
  return Error();
}

Error Associate(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, HandlerEx& handler,
                network::CloseHandler on_close, PacketListener* listener, const Socksaddr& source,
                const HandshakeOptions& options) {
  // The task below reads conn for the whole life of the association, so a handshake deadline left
  // on it would end the association when it expired.
  EndHandshakeDeadline(*conn, options);
  netip::Addr local = conn->LocalAddr().Addr;
  std::string network = local == netip::Addr::IPv4Unspecified() ? "udp4" : "udp";
  // The relay listens on the address the client reached over TCP. Port 0 lets the system choose a
  // free port, which is why the reply below takes its address from the opened relay.
  std::string address = metadata::SocksaddrFrom(local, 0).String();
  std::shared_ptr<network::DatagramConn> relay;
  // Without a listener the relay socket is opened directly, and ctx plays no part in that.
  if (listener) {
    auto r = listener->ListenPacket(ListenConfig{}, ctx, network, address);
    if (!r.Ok()) return Cause(r.Err(), "socks5: listen udp");
    relay = std::move(*r);
  } else {
    auto addr = socket::Address::Parse(local.String(), 0);
    if (!addr.Ok()) return Cause(addr.Err(), "socks5: listen udp");
    auto r = socket::ListenUDP(*addr);
    if (!r.Ok()) return Cause(r.Err(), "socks5: listen udp");
    relay = std::move(*r);
  }
  if (Error err = socks5::WriteResponse(*conn, {socks5::kReplyCodeSuccess, relay->LocalAddr()})) {
    (void)relay->Close();
    return Cause(err, "socks5: write response");
  }
  auto view = bufio::NewServerPacketConn(
      std::make_shared<ClientOnlyPacketConn>(bufio::NewPacketConn(relay), source.Addr));
  // The remote address starts out empty. From here on, closing the association closes the relay
  // and the control connection together.
  auto association = NewAssociatePacketConn(view, Socksaddr{}, conn);
  association->SetDestinationFilter(options.refuse_destination);

  // The association lives no longer than its control connection: whatever
  // ends that (the client's close, stray bytes, our own Close) ends both.
  if (Error err = runtime::TryGo(
          [association, conn] {
            // The bytes are thrown away; the read serves only to notice the end of conn. The
            // captured pointers keep both objects alive until then.
            uint8_t sink[64];
            while (!conn->Read(sink).err) {
            }
            (void)association->Close();
          },
          {"socks-control", runtime::kSmallStack})) {
    (void)association->Close();
    return Cause(err, "socks5: associate");
  }

  (void)view->SetReadDeadline(runtime::SystemClock().Now() + options.first_packet_timeout);
  BufferPtr first = buf::NewPacket();
  // The first datagram supplies the destination for the handler; the address in the ASSOCIATE
  // request is not used. The deadline is a fixed point in time, so dropped datagrams do not
  // prolong the wait: by default it ends 30 seconds after it began.
  Result<Socksaddr> destination = association->ReadPacket(*first);
  if (!destination.Ok()) {
    (void)view->Close();
    return Cause(destination.Err(), "socks5: read first packet");
  }
  (void)view->SetReadDeadline(network::kNoDeadline);
  // The first datagram is already off the socket, so it is handed over together with its
  // destination for the handler to read first.
  auto cached = std::make_shared<bufio::CachedPacketConn>(association, std::move(first), *destination);
  handler.NewPacketConnectionEx(ctx, cached, source, *destination, std::move(on_close));
  return Error();
}

Error HandleSocks5(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, bufio::BufferedReader& reader,
                   const std::shared_ptr<auth::Authenticator>& authenticator, HandlerEx& handler,
                   network::CloseHandler on_close, PacketListener* listener, const Socksaddr& source,
                   const HandshakeOptions& options) {
  Result<std::vector<uint8_t>> methods = socks5::ReadAuthRequest0(reader);
  if (!methods.Ok()) return methods.Err();
  runtime::Context user_ctx = ctx;
  // With an authenticator, user name and password is the only way in: a client that offers just
  // "no authentication" is turned away even before it names a user.
  if (authenticator) {
    if (std::find(methods->begin(), methods->end(), socks5::kAuthTypeUsernamePassword) == methods->end()) {
      if (Error err = socks5::WriteAuthResponse(*conn, socks5::kAuthTypeNoAcceptedMethods)) return err;
      return New("socks5: no acceptable authentication method");
    }
    if (Error err = socks5::WriteAuthResponse(*conn, socks5::kAuthTypeUsernamePassword)) return err;
    Result<socks5::UsernamePassword> cred = socks5::ReadUsernamePasswordAuthRequest(reader);
    if (!cred.Ok()) return cred.Err();
    user_ctx = auth::ContextWithUser(ctx, cred->Username);
    bool ok = authenticator->Verify(cred->Username, cred->Password);
    // The status goes out before the result is acted on, so a client with wrong credentials is
    // told so before the connection ends.
    if (Error err = socks5::WriteUsernamePasswordAuthResponse(
            *conn, ok ? socks5::kAuthStatusSuccess : socks5::kAuthStatusFailure)) {
      return err;
    }
    if (!ok) return New("socks5: authentication failed, username=", cred->Username);
  } else {
    if (Error err = socks5::WriteAuthResponse(*conn, socks5::kAuthTypeNotRequired)) return err;
  }
  Result<socks5::Request> req = socks5::ReadRequest(reader);
  if (!req.Ok()) return req.Err();
  // Both accepted commands carry user_ctx, so the handler can see which user passed the check.
  switch (req->Command) {
    case socks5::kCommandConnect:
      // Only CONNECT is checked here. For UDP the same function becomes the association's filter,
      // because the destination can differ with every datagram.
      if (options.refuse_destination && options.refuse_destination(req->Destination)) {
        if (Error err = socks5::WriteResponse(*conn, {socks5::kReplyCodeNotAllowed, {}})) return err;
        return New("socks5: destination not allowed: ", req->Destination.String());
      }
      EndHandshakeDeadline(*conn, options);
      handler.NewConnectionEx(user_ctx, NewLazyConn(WithReadAhead(std::move(conn), reader), socks5::kVersion),
                              source, req->Destination, std::move(on_close));
      return Error();
    case socks5::kCommandUDPAssociate:
      return Associate(user_ctx, std::move(conn), handler, std::move(on_close), listener, source, options);
    default:
      // BIND lands here too.
      if (Error err = socks5::WriteResponse(*conn, {socks5::kReplyCodeUnsupported, {}})) return err;
      return New("socks5: unsupported command ", static_cast<int>(req->Command));
  }
}

}  // namespace

Error HandleConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                         bufio::BufferedReader& reader, const std::shared_ptr<auth::Authenticator>& authenticator,
                         HandlerEx& handler, network::CloseHandler on_close, PacketListener* listener,
                         const metadata::Socksaddr& source, const HandshakeOptions& options) {
  if (options.handshake_timeout > runtime::Duration{}) {
    (void)conn->SetDeadline(runtime::SystemClock().Now() + options.handshake_timeout);
  }
  // This takes the version byte off the reader, so the version's own parser starts at the byte
  // after it. SOCKS 4 and 4a share the value 4 and are told apart while the request is read.
  Result<uint8_t> version = reader.ReadByte();
  if (!version.Ok()) return version.Err();
  switch (*version) {
    case socks4::kVersion:
      return HandleSocks4(ctx, std::move(conn), reader, authenticator, handler, std::move(on_close), source, options);
    case socks5::kVersion:
      return HandleSocks5(ctx, std::move(conn), reader, authenticator, handler, std::move(on_close), listener, source,
                          options);
    default:
      // An unknown version gets no reply, as there is no known format to answer in.
      return exceptions::Errno(EINVAL);
  }
}

}  // namespace velkor::common::socks
