// Sniffing and resolving for routing: the sniff action (and the default
// sniff of packet flows), resolving a sniffed domain through the relay
// network's DNS path, the resolve action, and the filter that keeps only
// usable answers. A packet sniff reads on a task of its own while the
// routing task waits for it or for the end of the context; the read task
// owns its buffer until it signals done.
#include <array>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "route/router.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "sniff/sniff.h"

namespace velkor::route {

namespace exceptions = common::exceptions;
using common::netip::Addr;

namespace {

// Bounds both the bytes peeked from a stream and the room for one datagram.
constexpr size_t kSniffBufferSize = 16384;
// Destination ports on which ActionSniff returns at once, before it reads anything, for streams
// and packets alike.
constexpr std::array<uint16_t, 8> kNoSniffPorts = {25, 110, 143, 465, 587, 993, 995, 3724};

// Defaults for an action that lists no stream sniffers; a list in the action replaces this set
// rather than adding to it.
constexpr std::array<sniff::StreamSniffer, 6> kStreamSniffers = {
    sniff::TLSClientHello, sniff::HTTPHost, sniff::StreamDomainNameQuery, sniff::BitTorrent, sniff::SSH, sniff::RDP};
constexpr std::array<sniff::PacketSniffer, 7> kPacketSniffers = {
    sniff::DomainNameQuery, sniff::QUICClientHello, sniff::STUNMessage, sniff::UTP,
    sniff::UDPTracker,      sniff::DTLSRecord,      sniff::NTP};
// Used for the second datagram in place of the defaults and of the action's own list.
constexpr std::array<sniff::PacketSniffer, 1> kQUICOnly = {sniff::QUICClientHello};

// Seeds the sniffers with what is already known, so a field they leave alone survives when
// TakeSniffed writes all four back.
sniff::Metadata SniffView(const InboundContext& m) { return {m.Protocol, m.Domain, m.Client, m.SniffContext}; }

void TakeSniffed(InboundContext& m, sniff::Metadata&& s) {
  m.Protocol = std::move(s.Protocol);
  m.Domain = std::move(s.Domain);
  m.Client = std::move(s.Client);
  m.SniffContext = std::move(s.SniffContext);
}

std::string JoinAddrs(const std::vector<Addr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) out += ' ';
    out += addrs[i].String();
  }
  return out;
}

// One datagram read with its destination, shared with the read task.
struct PacketRead {
  // The buffer is moved out once the read is done, so a PacketRead serves for a single read.
  common::buf::BufferPtr buffer = common::buf::NewSize(kSniffBufferSize);
  Error err;
  common::metadata::Socksaddr destination;
  runtime::Signal done;
};

}  // namespace

// Peeks at a stream or at up to two datagrams and records the findings in m. What was read comes
// back in the outcome, since those bytes are gone from the connection and must be replayed to the
// next hop. A stream takes precedence if both are passed; with neither, the outcome is empty.
Router::SniffOutcome Router::ActionSniff(const runtime::Context& ctx, InboundContext& m,
                                         const rule::RuleActionSniff& action, common::network::Conn* conn,
                                         std::shared_ptr<common::network::PacketConn> packet_conn) {
  SniffOutcome out;
  for (uint16_t p : kNoSniffPorts) {
    if (m.Destination.Port == p) return out;
  }
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  if (conn) {
    auto buffer = common::buf::NewSize(kSniffBufferSize);
    std::span<const sniff::StreamSniffer> sniffers = kStreamSniffers;
    if (!action.StreamSniffers.empty()) sniffers = action.StreamSniffers;
    sniff::Metadata s = SniffView(m);
    Error err = sniff::PeekStream(ctx, s, *conn, *buffer, action.Timeout, sniffers, clock);
    TakeSniffed(m, std::move(s));
    if (!err && logger_) {
      if (!m.Domain.empty() && !m.Client.empty()) {
        logger_->DebugContext(ctx, "sniffed protocol: ", m.Protocol, ", domain: ", m.Domain, ", client: ", m.Client);
      } else if (!m.Domain.empty()) {
        logger_->DebugContext(ctx, "sniffed protocol: ", m.Protocol, ", domain: ", m.Domain);
      } else {
        logger_->DebugContext(ctx, "sniffed protocol: ", m.Protocol);
      }
    }
    // Handed back even when sniffing failed. The error itself is dropped: not recognising the
    // protocol is no reason to end the connection.
    if (!buffer->IsEmpty()) out.Stream = std::move(buffer);
    return out;
  }
  if (!packet_conn) return out;
  runtime::Duration timeout = action.Timeout;
  // An unset, zero or negative timeout would put the deadline at or before now and make the read
  // fail at once.
  if (timeout < std::chrono::nanoseconds(1)) timeout = sniff::kDefaultPeekTimeout;
  // The second round runs only when the first datagram ended in ErrNeedMoreData. SniffContext
  // passes through m from one round to the next, so the sniffer can pick up where it stopped.
  for (int index = 0; index < 2; index++) {
    auto read = std::make_shared<PacketRead>();
    // The read may outlive this call (the context can end first), so it
    // takes only what it owns.
    runtime::MonoTime deadline = clock.Now() + timeout;
    runtime::Go(
        [read, packet_conn, deadline] {
          (void)packet_conn->SetReadDeadline(deadline);
          auto from = packet_conn->ReadPacket(*read->buffer);
          (void)packet_conn->SetReadDeadline({});
          if (from.Ok()) {
            read->destination = *from;
          } else {
            read->err = from.Err();
          }
          // Must come last: err, destination and buffer are written without a lock, and the
          // waiting task reads them once this fires. The read deadline is already cleared by then,
          // so it can't cut short later reads.
          read->done.Fire();
        },
        {.name = "sniff-packet", .stack_size = runtime::kSmallStack});
    runtime::SignalCase done(read->done);
    runtime::SignalCase canceled(ctx.Done());
    // Index 1 is the canceled case, following the order of the list. If the read finished at the
    // same moment its datagram is kept; otherwise closing the connection releases the task still
    // blocked in ReadPacket.
    if (runtime::Select({&done, &canceled}) == 1 && !read->done.Fired()) {
      (void)packet_conn->Close();
      out.Err = ctx.Err();
      return out;
    }
    if (read->err) {
      // A time-out means that no datagram came in time, which is not an error. Datagrams from an
      // earlier round are still in the outcome and must be passed on.
      if (!exceptions::IsTimeout(read->err)) out.Err = read->err;
      return out;
    }
    // An address that is not global unicast, such as an unspecified one, is no use for routing, so
    // the datagram's own destination takes its place.
    if (!m.Destination.Addr.IsGlobalUnicast()) m.Destination = read->destination;
    sniff::Metadata s = SniffView(m);
    std::span<const sniff::PacketSniffer> sniffers = kPacketSniffers;
    if (!action.PacketSniffers.empty()) sniffers = action.PacketSniffers;
    if (index == 1) sniffers = kQUICOnly;
    Error err = sniff::PeekPacket(ctx, s, read->buffer->Bytes(), sniffers);
    TakeSniffed(m, std::move(s));
    auto packet = common::network::NewPacketBuffer();
    // Moving the buffer is allowed here since the read task has signalled done, and the sniffers
    // have finished with its bytes.
    packet->Buffer = std::move(read->buffer);
    packet->Destination = read->destination;
    out.Packets.push_back(std::move(packet));
    if (index == 0 && exceptions::Is(err, sniff::ErrNeedMoreData())) {
      if (logger_) logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
      continue;
    }
    break;
  }
  if (m.Protocol.empty() || !logger_) return out;
  std::string line = "sniffed packet protocol: " + m.Protocol;
  if (!m.Domain.empty()) line += ", domain: " + m.Domain;
  if (!m.Client.empty()) line += ", client: " + m.Client;
  logger_->DebugContext(ctx, line);
  return out;
}

// Reads the relay choice out of m, so FindBestNodeForDNS has to run first. Null means that no
// transport is named; an unknown tag is logged and also gives null, and the lookup goes ahead
// without one.
std::shared_ptr<adapter::DNSTransport> Router::DNSTransportForResolve(const runtime::Context& ctx,
                                                                      const InboundContext& m) {
  if (!relays_ || !dns_transport_) return nullptr;
  std::string tag = relays_->DNSServerForMetadata(m);
  if (tag.empty()) return nullptr;
  auto transport = dns_transport_->Transport(tag);
  if (!transport && logger_) logger_->WarnContext(ctx, "dns transport not found: ", tag);
  return transport;
}

// Looks up the sniffed domain as if the connection were itself a DNS query, so that relay
// selection and the DNS router see matching metadata. Without a domain it succeeds and changes
// nothing.
Error Router::ResolveAfterSniff(const runtime::Context& ctx, InboundContext& m) {
  if (m.Domain.empty()) return {};
  // Set once, so a destination recorded earlier is not overwritten.
  if (!m.RouteOriginalDestination.IsValid()) m.RouteOriginalDestination = m.Destination;
  // Looks like a DNS query while the relay for it is chosen; put back on
  // every way out.
  struct Saved {
    // Has to stay the first member: the initializers below copy their values through it, and
    // members are initialized in declaration order. The object must also exist before the first
    // field of m is changed.
    InboundContext& m;
    std::string protocol = m.Protocol;
    common::metadata::Socksaddr destination = m.Destination;
    std::string network = m.Network;
    decltype(m.Node) node = m.Node;
    decltype(m.RelayRoute) relay_route = m.RelayRoute;
    decltype(m.ServerVersion) server_version = m.ServerVersion;
    adapter::RelayIssue relay_issue = m.RelayIssue;
    // Runs on the error returns as well. DestinationAddresses is not among the saved fields, so
    // the resolved addresses stay in m.
    ~Saved() {
      m.Protocol = std::move(protocol);
      m.Destination = std::move(destination);
      m.Network = std::move(network);
      m.Node = std::move(node);
      m.RelayRoute = std::move(relay_route);
      m.ServerVersion = std::move(server_version);
      m.RelayIssue = std::move(relay_issue);
    }
  } saved{m};
  m.Protocol = "dns";
  m.Destination = common::metadata::SocksaddrFrom(Addr::V4(8, 8, 8, 8), 53);
  m.Network = "udp";
  if (relays_) {
    m.Credentials = server_link_->GetCredentials();
    relays_->FindBestNodeForDNS(m);
  }
  if (!dns_) return exceptions::New("missing DNS router");
  adapter::DNSQueryOptions options;
  options.Transport = DNSTransportForResolve(ctx, m);
  options.Strategy = 1;  // prefer_ipv4
  options.DisableCache = true;
  // The copy is taken while m still poses as a DNS query, so the lookup sees that view and is
  // unaffected by the later restore.
  auto lookup_ctx = adapter::WithContext(ctx, std::make_shared<InboundContext>(m));
  auto answers = dns_->Lookup(lookup_ctx, m.Domain, options);
  if (!answers.Ok()) return answers.Err();
  auto addrs = SelectResolveAddresses(*answers, 1);
  if (addrs.empty()) {
    return exceptions::New("no usable addresses for ", m.Domain, " (DNS response may be poisoned)");
  }
  m.DestinationAddresses = addrs;
  ApplySniffResolvedDestination(m, saved.destination.Port);
  if (logger_) logger_->InfoContext(ctx, "sniff resolved ", m.Domain, " => [", JoinAddrs(addrs), "]");
  return {};
}

// Resolves the destination's name, or the sniffed domain if the destination is not a name, and
// points the connection at the result. With no name at all it succeeds without a change.
Error Router::ActionResolve(const runtime::Context& ctx, InboundContext& m, const rule::RuleActionResolve& action) {
  std::string name = m.Destination.IsDomain() && !m.Destination.IsIP() ? m.Destination.Fqdn : m.Domain;
  if (name.empty()) return {};
  std::shared_ptr<adapter::DNSTransport> transport;
  if (!action.Server.empty()) {
    if (dns_transport_) transport = dns_transport_->Transport(action.Server);
    // A server named by the rule must exist, unlike in ResolveAfterSniff, where an unknown tag
    // leads to a lookup without a transport.
    if (!transport) return exceptions::New("DNS server not found: ", action.Server);
  }
  if (!dns_) return exceptions::New("missing DNS router");
  adapter::DNSQueryOptions options;
  options.Transport = transport;
  options.Strategy = action.Strategy;
  options.DisableCache = action.DisableCache;
  options.RewriteTTL = action.RewriteTTL;
  options.ClientSubnet = action.ClientSubnet;
  auto lookup_ctx = adapter::WithContext(ctx, std::make_shared<InboundContext>(m));
  auto answers = dns_->Lookup(lookup_ctx, name, options);
  if (!answers.Ok()) return answers.Err();
  auto addrs = SelectResolveAddresses(*answers, action.Strategy == 0 ? 1 : action.Strategy);
  if (addrs.empty()) return exceptions::New("no usable addresses for ", name, " (DNS response may be poisoned)");
  m.DestinationAddresses = addrs;
  // Keeps the name, as the next step replaces the destination with an address and the name would
  // be lost.
  if (m.Domain.empty()) m.Domain = name;
  ApplySniffResolvedDestination(m, m.Destination.Port);
  if (logger_) logger_->DebugContext(ctx, "resolved [", JoinAddrs(addrs), "]");
  // Has to follow the change of destination, so that the version describes the address chosen.
  if (m.Destination.IsIPv4()) {
    m.IPVersion = 4;
  } else if (m.Destination.IsIP()) {
    m.IPVersion = 6;
  }
  return {};
}

std::vector<Addr> SelectResolveAddresses(const std::vector<Addr>& addresses, uint8_t strategy) {
  if (addresses.empty()) return addresses;
  std::vector<Addr> v4, v6;
  for (const Addr& a : addresses) {
    if (IsPoisonedResolveAddress(a)) continue;
    if (a.Is4() || a.Is4In6()) {
      v4.push_back(a.Unmap());
    } else if (a.IsValid()) {
      v6.push_back(a);
    }
  }
  switch (strategy) {
    case 2:  // prefer_ipv6
      v6.insert(v6.end(), v4.begin(), v4.end());
      return v6;
    case 3: return v4;  // ipv4_only
    case 4: return v6;  // ipv6_only
    // IPv6 is returned here only if no IPv4 address is left; the two are not mixed.
    default: return v4.empty() ? v6 : v4;
  }
}

namespace {

bool PrivateOrLoopback4(const Addr& a) { return a.IsPrivate() || a.IsLoopback(); }

}  // namespace

bool IsPoisonedResolveAddress(const Addr& address) {
  if (!address.IsValid() || address.IsUnspecified()) return true;
  Addr a = address.Unmap();
  if (a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast()) return true;
  if (a.Is4()) return false;
  auto b = a.As16();
  // An IPv4 address hidden in the low 32 bits.
  Addr tail = Addr::V4(b[12], b[13], b[14], b[15]);
  // For example, 2001:db8::a00:1 ends in the bytes 10, 0, 0, 1 and is rejected.
  if (PrivateOrLoopback4(tail)) return true;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x41 && b[3] == 0x88) return true;  // 2001:4188::/32
  // Or spread over the last four groups, one byte each.
  if (b[8] == 0 && b[10] == 0 && b[12] == 0 && b[14] == 0) {
    if (Addr::V4(b[9], b[11], b[13], b[15]).IsPrivate()) return true;
  }
  return false;
}

// Replaces the destination with the first IPv4 address, or with the front entry if there is none.
// A zero port falls back to the current destination's port, then to that of the original
// destination.
void ApplySniffResolvedDestination(InboundContext& m, uint16_t port) {
  // Leaves the destination alone and guards the front() call below, which needs a non-empty list.
  if (m.DestinationAddresses.empty()) return;
  if (port == 0) port = m.Destination.Port;
  if (port == 0 && m.RouteOriginalDestination.IsValid()) port = m.RouteOriginalDestination.Port;
  Addr chosen = m.DestinationAddresses.front();
  for (const Addr& a : m.DestinationAddresses) {
    if (a.Is4() || a.Is4In6()) {
      chosen = a;
      break;
    }
  }
  m.Destination = common::metadata::SocksaddrFrom(chosen, port);
}

}  // namespace velkor::route
