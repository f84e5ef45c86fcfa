/*
 * Ties NICs, routes, protocols and endpoints together. A received packet reaches
 * DeliverTransportPacket from the network layer and is offered in turn to the protocol's own
 * connections, the registered endpoints, the default handler and the protocol's fallback. A sender
 * asks FindRoute for a Route and writes through it. Lookups copy shared pointers under mu_ and use
 * them after unlocking, so that callbacks can re-enter the stack and a concurrent removal cannot
 * free what is in use. Close sets closed_ before it empties or detaches anything.
 */
#include "tun/stack/stack.h"

#include <mutex>

#include "tun/stack/errors.h"
#include "tun/stack/network.h"
#include "tun/stack/nic.h"
#include "tun/stack/udp.h"

namespace velkor::tun::stack {

std::shared_ptr<Stack> Stack::New(StackOptions options) {
  std::shared_ptr<Stack> s(new Stack(options));
  // Added here and not in the constructor, because the protocol is given a shared_ptr to the stack
  // and none exists until construction is done.
  if (options.UDP) s->AddTransportProtocol(NewUDPProtocol(s));
  return s;
}

Stack::Stack(StackOptions options)
    : options_(options),
      clock_(options.Clock ? options.Clock : &runtime::SystemClock()),
      ipv4_(std::make_unique<Network>(4)),
      ipv6_(std::make_unique<Network>(6)),
      timer_task_wanted_(clock_ == &runtime::SystemClock()) {}

// Close returns at once on a stack closed earlier, so StopTimerTask is called here too and has to
// bear a second call.
Stack::~Stack() {
  Close();
  StopTimerTask();
}

Error Stack::CreateNIC(NICID id, std::shared_ptr<LinkEndpoint> endpoint) {
  if (!endpoint) return ErrInvalidArgument();
  if (Closed()) return ErrAborted();
  auto nic = std::make_shared<NIC>(weak_from_this(), id, endpoint);
  {
    std::unique_lock lock(mu_);
    if (nics_.count(id)) return ErrDuplicateNICID();
    nics_[id] = nic;
    route_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Done last and without the lock: attaching starts delivery, which takes mu_ itself and should
  // find the NIC in the table.
  endpoint->Attach(nic);
  return {};
}

Error Stack::RemoveNIC(NICID id) {
  std::shared_ptr<NIC> nic;
  {
    std::unique_lock lock(mu_);
    auto it = nics_.find(id);
    if (it == nics_.end()) return ErrUnknownNICID();
    nic = it->second;
    nics_.erase(it);
    std::erase_if(routes_, [&](const RouteEntry& r) { return r.NIC == id; });
    // A Route handed out earlier still holds the NIC alive; the new generation is what tells its
    // holder to look up again.
    route_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  nic->Endpoint().Attach(nullptr);
  return {};
}

namespace {
// Runs fn on the NIC after mu_ is released; the copied pointer keeps the NIC alive if RemoveNIC
// runs meanwhile. An unknown id returns an error and fn is not called.
template <class F>
Error WithNIC(std::shared_mutex& mu, const std::unordered_map<NICID, std::shared_ptr<NIC>>& nics,
              NICID id, F fn) {
  std::shared_ptr<NIC> nic;
  {
    std::shared_lock lock(mu);
    auto it = nics.find(id);
    if (it == nics.end()) return ErrUnknownNICID();
    nic = it->second;
  }
  fn(*nic);
  return {};
}
}  // namespace

// Called after the change itself, so whoever reads the new number through RouteGeneration also
// sees what changed.
void Stack::RoutesChanged() { route_generation_.fetch_add(1, std::memory_order_acq_rel); }

Error Stack::AddProtocolAddress(NICID id, const AddressWithPrefix& addr) {
  if (addr.address.Len() != 4 && addr.address.Len() != 16) return ErrInvalidArgument();
  return WithNIC(mu_, nics_, id, [&](NIC& n) {
    n.AddAddress(addr);
    RoutesChanged();
  });
}

Error Stack::SetSpoofing(NICID id, bool on) {
  return WithNIC(mu_, nics_, id, [&](NIC& n) {
    n.SetSpoofing(on);
    RoutesChanged();
  });
}

// No generation change here, since FindRoute does not depend on promiscuous mode.
Error Stack::SetPromiscuousMode(NICID id, bool on) {
  return WithNIC(mu_, nics_, id, [&](NIC& n) { n.SetPromiscuous(on); });
}

void Stack::SetRouteTable(std::vector<RouteEntry> routes) {
  std::unique_lock lock(mu_);
  routes_ = std::move(routes);
  RoutesChanged();
}

void Stack::AddRoute(const RouteEntry& route) {
  std::unique_lock lock(mu_);
  routes_.push_back(route);
  RoutesChanged();
}

std::vector<RouteEntry> Stack::GetRouteTable() const {
  std::shared_lock lock(mu_);
  return routes_;
}

Result<Route> Stack::FindRoute(NICID nic_id, const Address& local, const Address& remote,
                               NetworkProtocolNumber proto, bool multicast_loop) const {
  int len = proto == kIPv4ProtocolNumber ? 4 : proto == kIPv6ProtocolNumber ? 16 : 0;
  if (len == 0 || remote.Len() != len || (local.Len() != 0 && local.Len() != len)) {
    return ErrNetworkUnreachable();
  }
  if ((len == 4 && !options_.IPv4) || (len == 16 && !options_.IPv6)) return ErrNetworkUnreachable();
  if (Closed()) return ErrAborted();
  std::shared_ptr<NIC> nic;
  {
    std::shared_lock lock(mu_);
    // Table order decides, as the owner installed it.
    for (const auto& r : routes_) {
      if (nic_id != 0 && r.NIC != nic_id) continue;
      if (!r.Destination.Contains(remote)) continue;
      auto it = nics_.find(r.NIC);
      if (it == nics_.end()) continue;
      nic = it->second;
      break;
    }
  }
  if (!nic) return ErrNoRoute();
  Route route;
  route.RemoteAddress = remote;
  route.NetProto = proto;
  route.NicID = nic->ID();
  if (local.Len() == 0) {
    route.LocalAddress = nic->PrimaryAddress(len);
    if (route.LocalAddress.Len() == 0) return ErrBadLocalAddress();
  } else {
    if (!nic->Spoofing() && !nic->HasAddress(local)) return ErrBadLocalAddress();
    route.LocalAddress = local;
  }
  route.nic_ = nic;
  // The route keeps only a weak reference, so a stored Route does not prolong the stack's life;
  // WritePacket locks it for each send.
  route.stack_ = std::const_pointer_cast<Stack>(shared_from_this());
  return route;
}

void Stack::AddTransportProtocol(std::shared_ptr<TransportProtocol> protocol) {
  if (!protocol) return;
  std::unique_lock lock(mu_);
  protocols_[protocol->Number() & 0xFF] = std::move(protocol);
}

std::shared_ptr<TransportProtocol> Stack::GetTransportProtocol(TransportProtocolNumber n) const {
  std::shared_lock lock(mu_);
  return n < 256 ? protocols_[n] : nullptr;
}

void Stack::SetTransportProtocolHandler(TransportProtocolNumber n, DefaultHandler handler) {
  if (n >= 256) return;
  auto h = handler ? std::make_shared<const DefaultHandler>(std::move(handler)) : nullptr;
  std::unique_lock lock(mu_);
  // Checked under mu_ because Close sets closed_ before it takes the lock to swap the handlers
  // out. A handler is thus either stored in time to be dropped there or refused here, and cannot
  // bring back the reference cycle.
  if (Closed()) return;
  handlers_[n] = std::move(h);
}

// Built only from fields that operator== compares, so equal keys hash alike. An empty address adds
// no bytes. The ports share one word, local 443 and remote 50000 giving 443 << 16 | 50000, so
// swapping them changes the value.
size_t Stack::EndpointKeyHash::operator()(const EndpointKey& k) const {
  size_t h = k.proto * 0x9E3779B97F4A7C15ull;
  auto mix = [&](std::span<const uint8_t> b) {
    for (uint8_t x : b) h = (h ^ x) * 0x100000001B3ull;
  };
  mix(k.id.LocalAddress.AsSlice());
  mix(k.id.RemoteAddress.AsSlice());
  h ^= (size_t(k.id.LocalPort) << 16 | k.id.RemotePort) * 0xC2B2AE3D27D4EB4Full;
  return h;
}

Error Stack::RegisterTransportEndpoint(TransportProtocolNumber proto, const TransportEndpointID& id,
                                       std::shared_ptr<TransportEndpoint> ep) {
  if (!ep) return ErrInvalidArgument();
  std::unique_lock lock(mu_);
  if (Closed()) return ErrAborted();
  // On a duplicate key the endpoint already registered stays in place.
  auto [it, inserted] = endpoints_.try_emplace(EndpointKey{proto, id}, std::move(ep));
  if (!inserted) return common::exceptions::Errno(EADDRINUSE);
  return {};
}

void Stack::UnregisterTransportEndpoint(TransportProtocolNumber proto, const TransportEndpointID& id) {
  // Declared ahead of lock and so destroyed after it: an endpoint destructor that calls back into
  // the stack does not block on mu_.
  std::shared_ptr<TransportEndpoint> dead;  // destroyed outside the lock
  std::unique_lock lock(mu_);
  auto it = endpoints_.find(EndpointKey{proto, id});
  if (it == endpoints_.end()) return;
  dead = std::move(it->second);
  endpoints_.erase(it);
}

std::vector<std::shared_ptr<TransportEndpoint>> Stack::Endpoints() const {
  std::vector<std::shared_ptr<TransportEndpoint>> out;
  std::array<std::shared_ptr<TransportProtocol>, 256> protocols;
  {
    std::shared_lock lock(mu_);
    out.reserve(endpoints_.size());
    for (const auto& [k, ep] : endpoints_) out.push_back(ep);
    protocols = protocols_;
  }
  for (auto& p : protocols)
    if (p)
      for (auto& ep : p->Endpoints()) out.push_back(std::move(ep));
  return out;
}

std::shared_ptr<TransportEndpoint> Stack::FindEndpoint(TransportProtocolNumber proto,
                                                       const TransportEndpointID& id) const {
  std::shared_lock lock(mu_);
  if (endpoints_.empty()) return nullptr;
  // Exact, then bound to the local address only, then to the port only.
  TransportEndpointID tries[3] = {id, {id.LocalPort, id.LocalAddress, 0, {}}, {id.LocalPort, {}, 0, {}}};
  for (const auto& t : tries) {
    auto it = endpoints_.find(EndpointKey{proto, t});
    if (it != endpoints_.end()) return it->second;
  }
  return nullptr;
}

void Stack::DeliverTransportPacket(NIC& nic, const NetworkInfo& net, TransportProtocolNumber proto,
                                   PacketBufferPtr pkt) {
  std::shared_ptr<TransportProtocol> tp;
  std::shared_ptr<const DefaultHandler> handler;
  {
    std::shared_lock lock(mu_);
    tp = protocols_[proto & 0xFF];
    handler = handlers_[proto & 0xFF];
  }
  // The mask only keeps the index in bounds: 262 would read slot 6, and is turned away here.
  if (!tp || proto >= 256) {
    stats_.IP.UnknownProtocolReceived.Increment();
    return;
  }
  pkt->transport_protocol = proto;
  bool verified = (nic.Endpoint().Capabilities() & kCapabilityRXChecksumOffload) || pkt->checksum_verified;
  uint16_t src_port = 0, dst_port = 0;
  if (!tp->Parse(*pkt, net, verified, src_port, dst_port)) return;
  stats_.IP.PacketsDelivered.Increment();
  // Seen from this side: the packet's destination becomes the local end and its source the remote
  // end.
  TransportEndpointID id{dst_port, net.destination, src_port, net.source};
  if (tp->DeliverToConnection(id, net, pkt)) return;
  if (auto ep = FindEndpoint(proto, id)) {
    ep->HandlePacket(id, std::move(pkt));
    return;
  }
  // The handler gets a reference to the pointer, so after a refusal the packet is still here for
  // the protocol's own answer.
  if (handler && (*handler)(id, pkt)) return;
  tp->HandleUnknownDestinationPacket(id, net, std::move(pkt));
}

Error Stack::SendPortUnreachable(const PacketBufferPtr& pkt) {
  if (!pkt) return ErrInvalidArgument();
  if (pkt->network_protocol == kIPv4ProtocolNumber) return SendICMPv4PortUnreachable(*this, pkt);
  return SendICMPv6PortUnreachable(*this, pkt);
}

Error Stack::SetTCPSettings(const TCPSettings& s) {
  // Both ranges are checked before anything is stored, so a refused call leaves the old settings
  // whole.
  for (const auto& r : {s.ReceiveBuffer, s.SendBuffer})
    if (r.Min <= 0 || r.Min > r.Default || r.Default > r.Max) return ErrInvalidArgument();
  std::unique_lock lock(mu_);
  tcp_ = s;
  return {};
}

TCPSettings Stack::GetTCPSettings() const {
  std::shared_lock lock(mu_);
  return tcp_;
}

void Stack::Close() {
  // The exchange lets a single caller do the teardown; later or concurrent calls return at once,
  // possibly before it has finished.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<NIC>> nics;
  std::array<std::shared_ptr<TransportProtocol>, 256> protocols;
  std::array<std::shared_ptr<const DefaultHandler>, 256> handlers;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, nic] : nics_) nics.push_back(nic);
    protocols = protocols_;
    handlers.swap(handlers_);  // they may hold this stack: break the cycle
  }
  for (auto& nic : nics) nic->Endpoint().Attach(nullptr);
  CancelTimers();
  StopTimerTask();
  for (auto& p : protocols)
    if (p) p->Close();
}

void Stack::CloseAndAbort() {
  Close();
  // Endpoints returns a copy, so endpoints that unregister themselves in Abort do not disturb this
  // loop. Close has run first, which stops new registrations.
  for (auto& ep : Endpoints()) ep->Abort();
}

// Route

size_t Route::MaxHeaderLength() const {
  // IP headers without options or extensions: a 14-byte link header gives 34 for IPv4 and 54 for
  // IPv6. Reserving less than is pushed makes Push panic.
  size_t ip = NetProto == kIPv4ProtocolNumber ? 20 : 40;
  return (nic_ ? nic_->Endpoint().MaxHeaderLength() : 0) + ip;
}

bool Route::RequiresTXTransportChecksum() const {
  return !nic_ || !(nic_->Endpoint().Capabilities() & kCapabilityTXChecksumOffload);
}

uint32_t Route::MTU() const { return nic_ ? nic_->Endpoint().MTU() : 0; }

uint32_t Route::GSOMaxSize() const { return nic_ ? nic_->Endpoint().GSOMaxSize() : 0; }

SendShape Route::ShapeOf(size_t total, uint16_t gso_size) const {
  return nic_ ? ShapeOfSend(nic_->Endpoint(), total, gso_size) : SendShape{false, false};
}

bool Route::GathersWrites() const { return nic_ && (nic_->Endpoint().Capabilities() & kCapabilityGatherWrite); }

Error Route::WritePacket(const NetworkHeaderParams& params, PacketBufferPtr pkt) const {
  // Holds the stack for the whole write. A default-made Route has neither stack nor NIC and fails
  // here.
  auto stack = stack_.lock();
  if (!stack || !nic_) return ErrAborted();
  if (stack->Closed()) return ErrAborted();
  if (NetProto == kIPv4ProtocolNumber) return WriteIPv4(*stack, *nic_, *this, params, std::move(pkt));
  return WriteIPv6(*stack, *nic_, *this, params, std::move(pkt));
}

}  // namespace velkor::tun::stack
