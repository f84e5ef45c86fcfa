// The dedicated-IP feature's sinks over the coordinator's parts.
#include <cctype>

#include "adapter/handshake.h"
#include "common/control/finder.h"
#include "common/exceptions/exceptions.h"
#include "coordinator/dedicatedtunnels.h"
#include "coordinator/dedicated/dedicated.h"
#include "coordinator/dedicated/endpoint.h"
#include "coordinator/dedicated/probes.h"
#include "coordinator/relaychoice.h"
#include "coordinator/legs/planner.h"
#include "coordinator/trackers/registry.h"
#include "coordinator/trackers/tracker.h"
#include "common/uuid/uuid.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "service/registry.h"

namespace velkor::coordinator {

using common::logger::Level;
namespace ex = common::exceptions;

namespace {

// The carrier a tunnel's endpoint reaches its one peer through.
class CarrierDialer final : public common::network::Dialer {
 public:
  using Dial = std::function<Result<std::shared_ptr<common::network::Conn>>(
      const runtime::Context&, std::string_view, const common::metadata::Socksaddr&)>;
  // Takes the dial function by value and keeps it for the dialer's lifetime, so whatever the
  // function captures must live as long as the dialer does.
  explicit CarrierDialer(Dial dial) : dial_(std::move(dial)) {}
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                              const common::metadata::Socksaddr& destination) override {
    return dial_(ctx, network, destination);
  }
  // The endpoint reaches its single peer through DialContext, so a request for an unconnected
  // packet socket is answered with an error instead of a socket.
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr&) override {
    return ex::New("a WireGuard config with one peer only");
  }

 private:
  Dial dial_;
};

// The peer's host as the saved configuration writes it; empty when the id
// is unknown or its text does not parse.
std::string WireGuardHostName(dedicated::DedicatedIP& d, const std::string& config_id) {
  std::optional<dedicated::SavedWireGuard> saved;
  {
    // The lock covers only the lookup. The configuration is copied into saved, so parsing below
    // runs without holding up other users of the store.
    std::lock_guard lock(d.Store().Mutex());
    saved = d.Store().FindLocked(config_id);
  }
  if (!saved) return {};
  auto cfg = dedicated::ParseWireGuardConfig(saved->Config);
  return cfg.Ok() ? cfg->Peer.Host : std::string();
}

// Takes its own copy and changes that, e.g. "de" comes back as "DE". The cast to unsigned char is
// needed because std::toupper is undefined for negative values, which a plain char may hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Chooses a relay without a profile: it builds a bare active profile state, narrows the relay pool
// for this destination and network, and picks by nearness to the destination. It sets no
// ConnectionID; WireGuardRelayMetadata adds one when it takes this path. An empty pool is an error
// here, never a direct connection.
Result<adapter::InboundContext> DedicatedTunnels::AppTunnelRelayMetadata(const std::string& network,
                                                                    const common::metadata::Socksaddr& destination) {
  // Shared because the returned metadata keeps the state after this function ends. It is filled in
  // before being handed over as const.
  auto state = std::make_shared<data::ProfileState>();
  state->set_active(true);
  std::string iface = legs_.EffectiveProfileDefaultInterface(state);
  if (!iface.empty()) state->set_default_interface(iface);
  adapter::InboundContext md;
  md.Inbound = "wireguard";
  md.Network = network;
  md.Destination = destination;
  md.ProfileState = std::shared_ptr<const data::ProfileState>(state);
  md.Credentials = session_.GetCredentials();
  NodeList pool = relays_.anyRelayPool(destination, network);
  if (pool.empty()) return ex::New("no Velkor relay reaches the WireGuard server");
  pool = relays_.relaysOutsideUserCountry(pool);
  auto node = relays_.pickBestRelayNearDestination(pool, network, state.get(), destination);
  if (!node) node = pool.front();
  md.Node = node;
  md.ServerVersion = versions_.GetServerVersion();
  // A route is worked out only once the server version is known; otherwise the metadata names a
  // relay but carries no route.
  if (md.ServerVersion) md.RelayRoute = relays_.policyRoute(*node, destination, network, state.get());
  return md;
}

// Turns a tunnel's owner into the metadata its carrier dials with. An empty owner, one with the
// application prefix, or an id the catalogue doesn't know takes the profile-less path; a known
// profile goes through its own rules and title. For a profile, success may also mean no relay at
// all, so callers must check Node before using it.
Result<adapter::InboundContext> DedicatedTunnels::WireGuardRelayMetadata(const std::string& owner,
                                                                    const std::string& network,
                                                                    const common::metadata::Socksaddr& destination) {
  // The prefix is tested first, so an application owner is never looked up as a profile id.
  auto profile = owner.empty() || owner.starts_with(dedicated::kAppUserPrefix) ? nullptr : catalog_.GetProfile(owner);
  if (!profile) {
    auto md = AppTunnelRelayMetadata(network, destination);
    if (md.Ok()) md->ConnectionID = common::uuid::NewV6(clock_);
    return md;
  }
  auto state = rules_.GetProfileState(owner);
  auto title = catalog_.GetTitle(profile->title_id());
  auto title_state = user_data_.GetTitleState(profile->title_id());
  // Relay choice for a profile needs its state, its title and the title's state together. If one
  // is missing the dial fails, rather than falling back to the profile-less choice.
  if (!state || !title || !title_state) return ex::New("profile not ready");
  adapter::InboundContext md;
  md.Inbound = "wireguard";
  md.Network = network;
  md.Destination = destination;
  md.Title = title;
  md.TitleState = title_state;
  md.Profile = profile;
  md.ProfileState = state;
  md.Credentials = session_.GetCredentials();
  md.ConnectionID = common::uuid::NewV6(clock_);
  md.IPVersion = destination.Addr.Unmap().Is4() ? 4 : 6;
  // Writes its outcome into md. A route means a relay was found; no route with a rejected issue is
  // an error; no route without one leaves the carrier direct.
  relays_.FindBestNode(md);
  if (!md.RelayRoute.load() && md.RelayIssue.Rejected()) {
    return ex::New("no Velkor relay reaches the WireGuard server");
  }
  return md;  // no route and no issue: the carrier goes direct
}

// Takes the configuration's text, not its id, so callers copy the text under the store's lock and
// call this after releasing it. Resolving the host may wait on the network.
Result<common::metadata::Socksaddr> DedicatedTunnels::WireGuardPeerAddr(const std::string& text) {
  auto cfg = dedicated::ParseWireGuardConfig(text);
  if (!cfg.Ok()) return cfg.Err();
  auto addr = ip_->Resolve(ctx_, cfg->Peer.Host);
  if (!addr.Ok()) return addr.Err();
  return common::metadata::SocksaddrFrom(*addr, cfg->Peer.Port);
}

// Moves a running tunnel when its owner would now pick another relay. It notes the current relay
// under the lock, resolves and chooses without it, then checks again under the lock before
// clearing the session. Noted "A" and picked "A" changes nothing; noted "A" and picked "B" clears
// the session and prompts the endpoint. A failure on the way leaves the tunnel where it is.
void DedicatedTunnels::FollowWireGuardOwner(const std::string& config_id) {
  std::string noted, owner, tag, text;
  {
    std::lock_guard lock(ip_->Store().Mutex());
    auto& running = ip_->Tunnels().RunningLocked();
    auto it = running.find(config_id);
    if (it == running.end() || !it->second->session) return;
    // An empty id stands for a session without a relay, so a change between direct and relayed
    // also counts as a move.
    noted = it->second->session->node ? it->second->session->node->id() : std::string();
    owner = it->second->owner;
    tag = it->second->tag;
    auto saved = ip_->Store().FindLocked(config_id);
    if (!saved) return;
    text = saved->Config;
  }
  auto peer = WireGuardPeerAddr(text);
  if (!peer.Ok()) return;
  auto md = WireGuardRelayMetadata(owner, "udp", *peer);
  if (!md.Ok()) return;
  if ((md->Node ? md->Node->id() : std::string()) == noted) return;
  // The endpoint is found before the session is touched. If it is gone or takes no interface
  // updates, the recorded session stays as it was.
  auto endpoints = service::FromContext<adapter::EndpointManager>(ctx_);
  auto listener = std::dynamic_pointer_cast<adapter::InterfaceUpdateListener>(endpoints ? endpoints->Get(tag) : nullptr);
  if (!listener) return;
  {
    // Two followers of one claim (a join and its claim) move it once: the
    // first clears the session the second then no longer finds.
    std::lock_guard lock(ip_->Store().Mutex());
    // Looked up afresh: the tunnel may have been stopped or replaced while the lock was released,
    // so the earlier iterator can't be reused.
    auto& running = ip_->Tunnels().RunningLocked();
    auto it = running.find(config_id);
    if (it == running.end() || !it->second->session) return;
    if ((it->second->session->node ? it->second->session->node->id() : std::string()) != noted) return;
    it->second->session.reset();
    it->second->echo_at.clear();
  }
  Log(Level::kInfo, "dedicated IP: tunnel moves to the relay its profile picks now");
  // Called after the lock is released. A new dial goes through the upstream dialer, and
  // WireGuardHostName there takes the same store lock.
  listener->InterfaceUpdated();
}

DedicatedTunnels::DedicatedTunnels(const runtime::Context& ctx, runtime::Clock& clock, Catalog& catalog,
                                   ProfileRules& rules, UserData& user_data, Session& session, Versions& versions,
                                   RelayChooser& relays, legs::LegPlanner& legs,
                                   std::shared_ptr<trackers::Registry> trackers, EventBus& events,
                                   InterfaceChoice& interfaces, TaskGroup& tasks, DedicatedTunnelsOptions options)
    : ctx_(ctx),
      clock_(clock),
      catalog_(catalog),
      rules_(rules),
      user_data_(user_data),
      session_(session),
      versions_(versions),
      relays_(relays),
      legs_(legs),
      trackers_(std::move(trackers)),
      events_(events),
      interfaces_(interfaces),
      tasks_(tasks),
      options_(std::move(options)) {
  // Built in the body, once all other members are set, because Sinks reads them and its callbacks
  // capture this. ip_ is also the last member declared, so it is destroyed first, while the parts
  // those callbacks use still exist.
  ip_ = std::make_unique<dedicated::DedicatedIP>(Sinks());
}

void DedicatedTunnels::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

// Builds the callbacks through which the feature reaches the coordinator. They hold this and look
// most things up when called, so this object must outlive every use of them.
dedicated::DedicatedSinks DedicatedTunnels::Sinks() {
  dedicated::DedicatedSinks s;
  s.clock = &clock_;
  s.base = ctx_;
  s.path = options_.wireguard_path ? *options_.wireguard_path : dedicated::WireGuardPath();
  s.profile_known = [this](std::string_view id) { return catalog_.GetProfile(id) != nullptr; };
  // A profile without a state is skipped silently. A failed apply is only logged, since this
  // callback returns nothing.
  s.reapply_profile = [this](std::string_view id) {
    auto state = rules_.GetProfileState(id);
    if (!state) return;
    if (Error err = rules_.ApplyProfileState(state)) Log(Level::kError, "apply profile state: " + err.Text());
  };
  s.close_profile_udp = [this](std::string_view id) { return trackers_->CloseProfileUDP(id); };
  s.emit = [this](std::string_view event, std::any value) { events_.Emit(event, std::move(value)); };
  s.log = [this](Level level, std::string_view text) { Log(level, std::string(text)); };
  // Names go to the DNS-over-HTTPS resolvers first, over connections
  // dialed on the coordinator's interface, then to the system resolver.
  std::vector<dedicated::AddrLookup> doh;
  for (const auto& [address, path] : options_.doh_resolvers) {
    dedicated::DoHResolver r{address, path};
    // Each lookup keeps its own copy of the resolver's address and path, as the local r ends with
    // its loop turn. The roots are read from options_ at call time.
    doh.push_back([this, r](const runtime::Context& ctx, std::string_view name) {
      auto dial = [this](const runtime::Context& c, const std::string&, const std::string& address) {
        return session_.Dialing().CoordinatorDialContext(c, address);
      };
      return dedicated::LookupDoH(ctx, r, name, dial, options_.doh_roots);
    });
  }
  // Captures the list by value because doh is local to Sinks while this callback lives on. The
  // same resolve also serves server and ping_server below.
  auto resolve = [doh](const runtime::Context& ctx, std::string_view host) {
    return dedicated::ResolveWireGuardHost(ctx, host, doh, dedicated::SystemLookup);
  };
  s.resolve = resolve;
  // The five seconds bound the name lookup only. An unresolved host gives an empty result; a
  // resolved one without a router, a GeoIP reader or a matching record still gives its address,
  // with the country left empty.
  s.server = [this, resolve](std::string_view host) {
    auto [ctx, cancel] = runtime::WithTimeout(ctx_, std::chrono::seconds(5), &clock_);
    auto addr = resolve(ctx, host);
    cancel();
    if (!addr.Ok()) return dedicated::StoreHost::Server{};
    dedicated::StoreHost::Server out{addr->String(), {}};
    auto router = service::FromContext<adapter::Router>(ctx_);
    if (auto reader = router ? router->GeoIPReader() : nullptr) {
      if (auto geo = reader->Lookup(*addr); geo.Ok() && *geo) out.country = Upper((*geo)->Country);
    }
    return out;
  };
  // Fetched from the context at each use, not held from construction, so each callback below
  // handles a missing manager itself.
  auto endpoints = [this] { return service::FromContext<adapter::EndpointManager>(ctx_); };
  s.create_endpoint = [this, endpoints](const std::string& tag, option::WireGuardEndpointOptions o) -> Error {
    auto manager = endpoints();
    if (!manager) return common::exceptions::New("WireGuard is not available");
    return manager->Create(ctx_, service::FromContext<adapter::Router>(ctx_), nullptr, tag, "wireguard",
                           std::any(std::move(o)));
  };
  s.has_endpoint = [endpoints](const std::string& tag) {
    auto manager = endpoints();
    return manager && manager->Get(tag) != nullptr;
  };
  s.remove_endpoint = [endpoints](const std::string& tag) {
    if (auto manager = endpoints()) (void)manager->Remove(tag);
  };
  // Returns null when the endpoint is missing or can't report handshakes; casting a null pointer
  // just gives null. The returned probe holds both endpoint and reporter, so they stay alive while
  // it is in use.
  s.probe_endpoint = [this, endpoints](const std::string& tag) -> std::shared_ptr<dedicated::ProbeEndpoint> {
    auto manager = endpoints();
    auto endpoint = manager ? manager->Get(tag) : nullptr;
    auto reporter = std::dynamic_pointer_cast<adapter::HandshakeReporter>(endpoint);
    if (!reporter) return nullptr;
    return std::make_shared<dedicated::TunnelEndpoint>(
        endpoint, [reporter] { return reporter->LastHandshake(); }, options_.geolocation_host,
        dedicated::SystemLookupIPv4);
  };
  // Prefers the saved endpoint address, which needs no name lookup, and resolves the configured
  // host only when that address doesn't parse. The six seconds cover resolving, not the ping
  // itself. It returns 0 when no address is found.
  s.ping_server = [this, resolve](const dedicated::SavedWireGuard& config) -> int64_t {
    auto [ctx, cancel] = runtime::WithTimeout(ctx_, std::chrono::seconds(6), &clock_);
    std::optional<common::netip::Addr> addr;
    if (auto saved = common::netip::ParseAddr(config.EndpointIP); saved.Ok()) {
      addr = *saved;
    } else if (auto parsed = dedicated::ParseWireGuardConfig(config.Config); parsed.Ok()) {
      if (auto r = resolve(ctx, parsed->Peer.Host); r.Ok()) addr = *r;
    }
    cancel();
    if (!addr) return 0;
    std::shared_ptr<common::control::InterfaceFinder> finder;
    if (auto network = options_.network.lock()) finder = network->InterfaceFinder();
    // With no usable interface the ping gets an empty name and index -1.
    std::string name;
    int index = -1;
    if (auto iface = interfaces_.LookupUsableInterface(interfaces_.BindInterfaceName())) {
      name = iface->Name;
      index = iface->Index;
    }
    return dedicated::PingWireGuardAddr(*addr, std::move(finder), name, index);
  };
  // Makes the dialer that carries one tunnel. Each dial picks the relay anew, notes the session,
  // connects through the "vrn" outbound and wraps the connection in a tracker. The id is copied
  // because the dialer outlives the view passed in.
  s.upstream = [this](std::string_view config_id) -> std::shared_ptr<common::network::Dialer> {
    return std::make_shared<CarrierDialer>([this, id = std::string(config_id)](
                                               const runtime::Context& ctx, std::string_view network,
                                               const common::metadata::Socksaddr& destination)
                                               -> Result<std::shared_ptr<common::network::Conn>> {
      // The owner is asked for at dial time, so a redial after the tunnel changes hands uses the
      // new owner's relay.
      auto md = WireGuardRelayMetadata(ip_->Tunnels().Owner(id), std::string(network), destination);
      if (!md.Ok()) {
        std::string text = md.Err().Text();
        ip_->Tunnels().SetStatus(id, [&](adapter::WireGuardStatus& st) {
          st.State = "failed";
          st.Error = text;
        });
        return md.Err();
      }
      // Recorded before the connection is tried, so a failed dial still leaves a noted session.
      ip_->Tunnels().NoteSession(id, *md, dedicated::RelayEchoAddr(md->Node.get()));
      auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_);
      auto vrn = outbounds ? outbounds->Outbound("vrn") : nullptr;
      if (!vrn) return ex::New("Velkor outbound missing");
      // The context gets its own copy of the metadata, since md is still needed below for the
      // tracked version.
      auto conn = vrn->DialContext(adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(*md)), network,
                                   destination);
      if (!conn.Ok()) return conn;
      // Shown and counted like routed traffic, but under no profile: the
      // profile's own connections inside the tunnel are tracked already.
      adapter::InboundContext tracked = *md;
      tracked.InboundType = "wireguard";
      // The destination holds only a resolved address, so the name shown comes from the saved
      // configuration.
      tracked.Domain = WireGuardHostName(*ip_, id);
      tracked.Profile = nullptr;
      tracked.Title = nullptr;
      tracked.TitleState = nullptr;
      return std::shared_ptr<common::network::Conn>(
          trackers::TCPConn::New(std::move(*conn), trackers_, 0, nullptr, tracked, vrn, /*dialed=*/true));
    });
  };
  // Runs as its own task because following resolves names and takes the store's lock. The id is
  // copied since the view may be gone before the task starts.
  s.follow_owner = [this](std::string_view config_id) {
    (void)tasks_.Spawn("wireguard-follow-owner", [this, id = std::string(config_id)] { FollowWireGuardOwner(id); });
  };
  // Finds an address to measure the tunnel's path with. The owner's relay comes first and is
  // returned with its id. A direct tunnel, or a relay without an echo address, falls back to the
  // profile-less choice, whose empty id tells the caller that this isn't the owner's relay.
  s.echo_target = [this](const std::string& config_id) -> Result<dedicated::HealthHost::EchoTarget> {
    std::string owner, text;
    bool direct = false;
    {
      std::lock_guard lock(ip_->Store().Mutex());
      auto& running = ip_->Tunnels().RunningLocked();
      auto it = running.find(config_id);
      if (it == running.end()) return ex::New("WireGuard is off");
      owner = it->second->owner;
      // True only when a session exists and has no relay. A tunnel without a session yet stays
      // false, so its owner's choice is still asked.
      direct = it->second->session && !it->second->session->node;
      auto saved = ip_->Store().FindLocked(config_id);
      if (!saved) return ex::New("WireGuard is off");
      text = saved->Config;
    }
    auto peer = WireGuardPeerAddr(text);
    if (!peer.Ok()) return peer.Err();
    if (!direct) {
      auto md = WireGuardRelayMetadata(owner, "udp", *peer);
      if (!md.Ok()) return md.Err();
      if (auto at = dedicated::RelayEchoAddr(md->Node.get()); !at.empty()) {
        return dedicated::HealthHost::EchoTarget{at, md->Node->id()};
      }
    }
    auto md = AppTunnelRelayMetadata("udp", *peer);
    if (!md.Ok()) return md.Err();
    auto at = dedicated::RelayEchoAddr(md->Node.get());
    if (at.empty()) return ex::New("no relay");
    return dedicated::HealthHost::EchoTarget{at, ""};
  };
  // Application rules: the packet filter's and the router's rules, through
  // the engine's sinks the profiles use.
  s.packet_filter = [this]() -> std::shared_ptr<void> {
    // The filter is opened only if rules can also be set on it; otherwise the caller gets null.
    const auto& ps = options_.profile_sinks;
    if (!ps.packet_filter || !ps.set_filter_rule) return nullptr;
    return ps.packet_filter();
  };
  s.set_filter_rule = [this](const dedicated::AppRouterRule& r) {
    if (!options_.profile_sinks.set_filter_rule) return;
    ProfileFilterRule f;
    f.profile_id = r.tag;
    f.process_paths = r.process_paths;
    // An empty pattern leaves the list empty, rather than putting an empty string in it.
    if (!r.process_pattern.empty()) f.path_patterns = {r.process_pattern};
    options_.profile_sinks.set_filter_rule(f);
  };
  s.remove_filter_rule = [this](const std::string& tag) {
    if (options_.profile_sinks.remove_filter_rule) options_.profile_sinks.remove_filter_rule(tag);
  };
  // Translates an application rule into a router rule that sends matching processes to the tunnel.
  // A rule with path /usr/bin/app and outbound "wg1" becomes a "default" rule with that
  // ProcessPath and the action "route" to "wg1". Unlike the filter callbacks, missing sinks are
  // reported as an error.
  s.upsert_router_rule = [this](const dedicated::AppRouterRule& r) -> Error {
    const auto& ps = options_.profile_sinks;
    if (!ps.build_rule || !ps.upsert_rule) return ex::New("no router");
    option::Rule rule;
    rule.Tag = r.tag;
    rule.Order = r.order;
    rule.Type = "default";
    auto& d = rule.DefaultOptions;
    if (!r.process_paths.empty()) d.ProcessPath = r.process_paths;
    if (!r.process_pattern.empty()) d.ProcessPathRegex = std::vector<std::string>{r.process_pattern};
    d.Action = "route";
    d.RouteOptions.Outbound = r.outbound;
    // The rule is built before anything is inserted, so one that can't be built returns its error
    // without reaching upsert_rule.
    auto built = ps.build_rule(rule, {});
    if (!built.Ok()) return built.Err();
    return ps.upsert_rule(*built);
  };
  // Does nothing without a router sink, and drops the removal's result because the callback has no
  // way to return it.
  s.remove_router_rule = [this](const std::string& tag) {
    if (options_.profile_sinks.remove_rule) (void)options_.profile_sinks.remove_rule(tag);
  };
  return s;
}

}  // namespace velkor::coordinator
