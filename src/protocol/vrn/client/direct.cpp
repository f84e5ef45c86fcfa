// Direct dialing: a connection without a relay route goes straight to its
// destination, bound to the interface its profile chooses.
#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/client.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;

namespace {

// A connected UDP socket as a packet connection; every datagram is reported
// to come from the reply destination, and every write goes to the peer.
class clientDirectPacketConn final : public network::NetPacketConn, public common::WithUpstream {
 public:
  clientDirectPacketConn(std::shared_ptr<network::Conn> conn, Socksaddr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  // The socket is connected and has a single peer, so the source is filled in from the stored
  // destination instead of being read per datagram. On an error the byte count is still passed on,
  // with an empty address.
  network::ReadFromResult ReadFrom(io::Bytes p) override {
    io::IoResult r = conn_->Read(p);
    if (r.err) return {r.n, {}, r.err};
    return {r.n, Socksaddr{destination_.Addr, destination_.Port, ""}, Error()};
  }
  Result<Socksaddr> ReadPacket(network::Buffer& buffer) override {
    io::IoResult r = conn_->Read(buffer.FreeBytes());
    if (r.err) return r.err;
    // The read lands in the free space behind the existing content, so the new length is the old
    // one plus the bytes read: 20 bytes held and 1200 read give 1220. On an error the length stays
    // as it was.
    buffer.Truncate(buffer.Len() + r.n);
    return destination_;
  }
  // The address argument is ignored, as a connected socket can send to its peer alone.
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr&) override { return conn_->Write(p); }
  Error WritePacket(network::BufferPtr buffer, const Socksaddr&) override {
    Error err = conn_->Write(buffer->Bytes()).err;
    // Released after the write has used the bytes, and on a failed write too, so the caller never
    // has to give the buffer back.
    buffer.Release();
    return err;
  }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  // Returns a plain pointer that conn_ owns; it is valid only as long as something holds the
  // connection.
  common::Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<network::Conn> conn_;
  const Socksaddr destination_;
};

}  // namespace

// Gives a DNS connection that has no profile state one holding just the default interface. It
// changes the caller's metadata, and a second call does nothing because the state is then set, so
// both dial methods and bindInterfaceForDirect can call it freely.
void Multipath::ensureDNSProfileState(InboundContext& metadata) {
  // The coordinator's client settings always exist, so their check is moot.
  if (metadata.ProfileState || !isDNSConnection(metadata) || !coordinator_) return;
  auto state = std::make_shared<data::ProfileState>();
  state->set_default_interface(coordinator_->Planning().EffectiveProfileDefaultInterface(nullptr));
  metadata.ProfileState = std::move(state);
}

// An empty result means no interface was chosen. With a coordinator, DNS takes the effective
// default interface and other connections the one planned for their profile; without one, the
// state's own default is used if it has any.
std::string Multipath::bindInterfaceForDirect(InboundContext& metadata) {
  ensureDNSProfileState(metadata);
  if (!metadata.ProfileState) return "";
  if (coordinator_) {
    if (isDNSConnection(metadata)) return coordinator_->Planning().EffectiveProfileDefaultInterface(metadata.ProfileState);
    return coordinator_->Planning().ProfileConnectionInterface(metadata.Profile, metadata.ProfileState);
  }
  return metadata.ProfileState->has_default_interface() ? metadata.ProfileState->default_interface() : "";
}

Result<std::shared_ptr<network::Conn>> Multipath::DialDirectEarlyConn(const runtime::Context& ctx,
                                                                      std::shared_ptr<InboundContext> metadata) {
  ensureDNSProfileState(*metadata);
  // Only DNS may go on without a profile state. That happens when there is no coordinator to build
  // one: the interface then comes back empty and the dial proceeds with it.
  if (!metadata->ProfileState && !isDNSConnection(*metadata)) return ex::New("no profile-state");
  std::string iface = bindInterfaceForDirect(*metadata);
  // Recorded before the dial, so the chosen interface is known even for a connection that fails to
  // open.
  if (coordinator_) coordinator_->Stats().RecordConnectionInterface(metadata->ConnectionID, iface);
  LegDialerOptions o;
  o.iface = iface;
  o.tcp_fast_open = true;
  o.tcp_multipath = true;
  auto dialer = newDialer(o);
  if (!dialer.Ok()) return ex::Cause(dialer.Err(), "failed to create dialer");
  return (*dialer)->DialContext(ctx, "tcp", metadata->Destination);
}

// Follows the same steps as the TCP dial, but leaves the two TCP options unset and wraps the
// connected socket so that callers see a packet connection.
Result<std::shared_ptr<network::NetPacketConn>> Multipath::DialDirectPacketConn(
    const runtime::Context& ctx, std::shared_ptr<InboundContext> metadata) {
  ensureDNSProfileState(*metadata);
  if (!metadata->ProfileState && !isDNSConnection(*metadata)) return ex::New("no profile-state");
  std::string iface = bindInterfaceForDirect(*metadata);
  if (coordinator_) coordinator_->Stats().RecordConnectionInterface(metadata->ConnectionID, iface);
  LegDialerOptions o;
  o.iface = iface;
  auto dialer = newDialer(o);
  if (!dialer.Ok()) return ex::Cause(dialer.Err(), "failed to create dialer");
  auto conn = (*dialer)->DialContext(ctx, "udp", metadata->Destination);
  if (!conn.Ok()) return ex::Cause(conn.Err(), "failed to dial packet conn");
  Socksaddr remote = (*conn)->RemoteAddr();
  // Replies must appear to come from the address the application sent to, which can differ from
  // the one the socket is connected to. The socket's remote address is only a fallback.
  Socksaddr reply = replyDestination(metadata.get(), &remote);
  return std::shared_ptr<network::NetPacketConn>(std::make_shared<clientDirectPacketConn>(*conn, reply));
}

// Takes the first IP address in this order: the original destination before routing, the
// destination, the socket's remote address. If the destination is a host name and no original
// address is kept, the remote one is used. With no IP at all, the name itself is returned.
Socksaddr replyDestination(const InboundContext* metadata, const Socksaddr* remote) {
  if (metadata != nullptr && metadata->RouteOriginalDestination.IsIP()) return metadata->RouteOriginalDestination;
  if (metadata != nullptr && metadata->Destination.IsIP()) return metadata->Destination;
  // Unmap turns an IPv4 address written in IPv6 form back into plain IPv4, so the reply source has
  // the family an IPv4 sender expects.
  if (remote != nullptr && remote->IsIP()) return Socksaddr{remote->Addr.Unmap(), remote->Port, ""};
  if (metadata != nullptr) return metadata->Destination;
  return {};
}

}  // namespace velkor::protocol::vrn::client
