/*
 * Runs at most one tunnel per configuration ID, shared by all its users, and gives each tunnel a
 * background task. Join and Stop change the users and running_ under the store's mutex, collect
 * the tunnels to close and the owners to follow, and act on both lists after unlocking. The task
 * waits for Ready, resolves the peer, creates the endpoint, tries again after a failure, and then
 * probes until the tunnel's context ends. A tunnel ends when its last user leaves, when its
 * configuration text changes, or in CloseAll.
 */
#include "coordinator/dedicated/tunnels.h"

#include <openssl/sha.h>

#include "common/exceptions/exceptions.h"
#include "coordinator/dedicated/config.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace velkor::coordinator::dedicated {
namespace {

namespace ex = common::exceptions;
namespace netip = common::netip;

// Profiles and application rules share one set of users, and the prefix alone tells them apart:
// "app:r1" is a rule, "p1" a profile.
bool IsAppUser(std::string_view user) { return user.starts_with(kAppUserPrefix); }

}  // namespace

// The tag depends on the ID alone, so a tunnel restarted with a changed text gets the same tag as
// the one it replaces.
std::string WireGuardTag(std::string_view config_id) { return "wg-" + std::string(config_id); }

// Join compares digests to see whether a running tunnel was started from the same text.
std::string ConfigDigest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0xa5 becomes "a5".
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Races the context against a timer that fires a signal. Select returns the index of the case: 0
// for the context, 1 for the timer. The callback shares ownership of the signal, so the signal
// lives as long as the callback does.
bool WaitFor(const runtime::Context& ctx, runtime::Clock& clock, runtime::Duration d) {
  auto expired = std::make_shared<runtime::Signal>();
  runtime::TimerId id = clock.Schedule(clock.Now() + d, [expired] { expired->Fire(); });
  runtime::SignalCase done(ctx.Done());
  runtime::SignalCase ticked(*expired);
  int which = runtime::Select({&done, &ticked});
  // When the context ended first, the timer is still pending and would stay on the clock until its
  // time came.
  clock.Cancel(id);
  return which == 1;
}

WireGuardTunnels::WireGuardTunnels(WireGuardStoreState* store, TunnelHost* host) : store_(store), host_(host) {}

// The order matters: CloseAll cancels the contexts the tasks wait on, and without that WaitTasks
// would block on tasks still in their probe loop.
WireGuardTunnels::~WireGuardTunnels() {
  CloseAll();
  WaitTasks();
}

void WireGuardTunnels::WaitTasks() {
  // The tasks use this object until they return.
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

// Created on first use by whichever comes first, Ready or a task. ready_ is not replaced
// afterwards, so the reference stays valid once the lock is released.
runtime::Signal& WireGuardTunnels::ReadyGate() {
  std::lock_guard lock(gate_mu_);
  if (!ready_) ready_ = std::make_unique<runtime::Signal>();
  return *ready_;
}

void WireGuardTunnels::Ready() {
  if (ReadyGate().Fire()) host_->LogDebug("dedicated IP: app started, tunnels may start");
}

bool WireGuardTunnels::IsReady() { return ReadyGate().Fired(); }

// Leaves the profile's tunnel and returns an empty tag when nothing is selected or the action is
// anything but "route".
std::string WireGuardTunnels::ProfileTunnel(std::string_view profile_id, std::string_view route_action) {
  auto selected = store_->Selected(profile_id);
  if (selected && route_action == "route") return Join(profile_id, *selected);
  Stop(profile_id);
  return {};
}

// The caller holds the store's mutex. Returns the tunnel to close when the last user left,
// otherwise null. If the owner left and others remain, a new owner is chosen, and follow is set
// only when a carrier session has been recorded.
std::shared_ptr<WireGuardTunnels::Tunnel> WireGuardTunnels::LeaveLocked(Tunnel& t, const std::string& user,
                                                                          bool* follow) {
  t.users.erase(user);
  if (t.users.empty()) {
    auto it = running_.find(t.config_id);
    std::shared_ptr<Tunnel> out = it != running_.end() ? it->second : nullptr;
    if (it != running_.end() && it->second.get() == &t) running_.erase(it);
    return out;
  }
  if (t.owner != user) return nullptr;
  // A profile is preferred; among several the first in id order.
  std::string next;
  // The set is sorted: with "app:r1", "p2" and "p3" left, "p2" becomes the owner. With rules
  // alone, the first of them does.
  for (const auto& u : t.users) {
    if (!IsAppUser(u)) {
      next = u;
      break;
    }
  }
  if (next.empty()) next = *t.users.begin();
  t.owner = next;
  t.status.Owner = next;
  if (t.session && follow) *follow = true;
  return nullptr;
}

// Puts the user into the configuration's tunnel and returns its tag at once; the endpoint comes
// later, from the task. The user first leaves tunnels of other configurations, so switching does
// not keep the old one open.
std::string WireGuardTunnels::Join(std::string_view user_view, const SavedWireGuard& config) {
  std::string user(user_view);
  std::string tag = WireGuardTag(config.ID);
  std::string digest = ConfigDigest(config.Config);
  std::vector<std::shared_ptr<Tunnel>> to_close;
  std::vector<std::string> follow;
  std::shared_ptr<Tunnel> started;
  {
    std::lock_guard lock(store_->Mutex());
    // Collected first because LeaveLocked can erase from running_, which would invalidate the
    // loop's iterator.
    std::vector<std::shared_ptr<Tunnel>> others;
    for (auto& [id, t] : running_) {
      if (id != config.ID && t->users.count(user)) others.push_back(t);
    }
    for (auto& t : others) {
      bool f = false;
      if (auto closed = LeaveLocked(*t, user, &f)) to_close.push_back(closed);
      if (f) follow.push_back(t->config_id);
    }
    auto it = running_.find(config.ID);
    if (it != running_.end() && it->second->digest == digest) {
      Tunnel& t = *it->second;
      t.users.insert(user);
      // A profile takes over from an application rule, but not from another profile: "p1" replaces
      // "app:r1", while a later "p2" leaves "p1" as owner.
      if (IsAppUser(t.owner) && !IsAppUser(user)) {
        t.owner = user;
        t.status.Owner = user;
        follow.push_back(config.ID);
      }
    } else {
      if (it != running_.end()) {
        to_close.push_back(it->second);
        running_.erase(it);
      }
      auto t = std::make_shared<Tunnel>();
      t->config_id = config.ID;
      t->tag = tag;
      t->digest = digest;
      auto [ctx, cancel] = runtime::WithCancel(host_->BaseContext());
      t->ctx = ctx;
      t->cancel = cancel;
      t->users.insert(user);
      t->owner = user;
      t->status.ConfigID = config.ID;
      t->status.State = "connecting";
      t->status.Owner = user;
      running_[config.ID] = t;
      started = t;
    }
  }
  // Must come before the new task starts. A replaced tunnel has the same tag, and closing it later
  // could remove the new endpoint.
  Close(to_close);
  for (const auto& id : follow) host_->FollowOwner(id);
  if (started) {
    {
      // Counted before the task starts, so WaitTasks cannot see zero while a task is about to run.
      std::lock_guard lock(tasks_mu_);
      ++tasks_;
    }
    runtime::Go(
        [this, started, config] {
          Run(started, config);
          // Notifying under the lock keeps tasks_cv_ alive through the call: a destructor waiting
          // in WaitTasks needs this lock before it can go on.
          std::lock_guard lock(tasks_mu_);
          if (--tasks_ == 0) tasks_cv_.notify_all();
        },
        {.name = "wg-tunnel"});
  }
  return tag;
}

void WireGuardTunnels::Stop(std::string_view user_view) {
  std::string user(user_view);
  std::vector<std::shared_ptr<Tunnel>> to_close;
  std::vector<std::string> follow;
  {
    std::lock_guard lock(store_->Mutex());
    std::vector<std::shared_ptr<Tunnel>> mine;
    for (auto& [id, t] : running_) {
      if (t->users.count(user)) mine.push_back(t);
    }
    for (auto& t : mine) {
      bool f = false;
      if (auto closed = LeaveLocked(*t, user, &f)) to_close.push_back(closed);
      if (f) follow.push_back(t->config_id);
    }
  }
  Close(to_close);
  for (const auto& id : follow) host_->FollowOwner(id);
}

void WireGuardTunnels::Close(const std::vector<std::shared_ptr<Tunnel>>& tunnels) {
  for (const auto& t : tunnels) {
    // Cancelling comes before taking endpoint_mu_. Either StartEndpoint already holds the lock and
    // its endpoint is removed below, or it gets the lock later, sees the cancelled context and
    // creates nothing.
    if (t->cancel) t->cancel();
    {
      std::lock_guard lock(endpoint_mu_);
      if (host_->HasEndpoint(t->tag)) host_->RemoveEndpoint(t->tag);
    }
    adapter::WireGuardStatus off;
    off.ConfigID = t->config_id;
    off.State = "off";
    host_->EmitStatus(off);
  }
}

// Empties running_ before closing, so a task that fails late finds no entry in SetStatus and emits
// nothing after "off". A second call has nothing to close.
void WireGuardTunnels::CloseAll() {
  std::vector<std::shared_ptr<Tunnel>> all;
  {
    std::lock_guard lock(store_->Mutex());
    for (auto& [id, t] : running_) all.push_back(t);
    running_.clear();
  }
  Close(all);
}

// The task's body. It holds its own reference to the tunnel and a copy of the configuration, so
// both outlive the tunnel's removal from running_.
void WireGuardTunnels::Run(std::shared_ptr<Tunnel> t, SavedWireGuard config) {
  runtime::SignalCase done(t->ctx.Done());
  runtime::SignalCase ready(ReadyGate());
  if (runtime::Select({&done, &ready}) == 0) return;
  while (true) {
    if (t->ctx.Err()) return;
    Error err = StartEndpoint(t->ctx, config.ID, t->tag, config.Config);
    if (!err) break;
    if (t->ctx.Err()) return;  // closed: the status is another tunnel's now
    std::string text = err.Text();
    SetStatus(config.ID, [&](adapter::WireGuardStatus& s) {
      s.State = "failed";
      s.Error = text;
    });
    if (!WaitFor(t->ctx, host_->Clock(), kEndpointRetry)) return;
  }
  // Blocks until the context ends, so the task lasts as long as its tunnel.
  host_->ProbeLoop(t->ctx, config.ID, t->tag);
}

option::WireGuardEndpointOptions WireGuardTunnels::EndpointOptions(const WireGuardConfig& cfg, const netip::Addr& peer,
                                                                   std::shared_ptr<common::network::Dialer> upstream) {
  option::WireGuardEndpointOptions o;
  o.System = false;
  // The limit is also the default: 0 and 1420 both give 1280, while 1000 stays 1000.
  o.MTU = (cfg.MTU == 0 || cfg.MTU > kTunnelMTU) ? kTunnelMTU : cfg.MTU;
  std::vector<json::badoption::Prefix> addresses;
  for (const auto& a : cfg.Addresses) addresses.push_back(json::badoption::Prefix{a});
  o.Address = std::move(addresses);
  o.PrivateKey = cfg.PrivateKey;
  option::WireGuardPeer p;
  p.Address = peer.String();
  p.Port = cfg.Peer.Port;
  p.PublicKey = cfg.Peer.PublicKey;
  p.PreSharedKey = cfg.Peer.PresharedKey;
  std::vector<json::badoption::Prefix> allowed;
  for (const auto& a : cfg.Peer.AllowedIPs) allowed.push_back(json::badoption::Prefix{a});
  p.AllowedIPs = std::move(allowed);
  // Zero means the default here, so a keepalive of 0 becomes 25.
  p.PersistentKeepaliveInterval = cfg.Peer.Keepalive == 0 ? kDefaultKeepalive : cfg.Peer.Keepalive;
  p.Reserved = cfg.Peer.Reserved;
  o.Peers.push_back(std::move(p));
  o.UpstreamDialer = std::move(upstream);
  return o;
}

Error WireGuardTunnels::StartEndpoint(const runtime::Context& ctx, const std::string& config_id, const std::string& tag,
                                      const std::string& text) {
  if (!host_->HasEndpointManager()) return ex::New("WireGuard is not available");
  auto cfg = ParseWireGuardConfig(text);
  if (!cfg.Ok()) return cfg.Err();
  auto peer = EndpointIP(ctx, config_id, cfg->Peer.Host);
  if (!peer.Ok()) return peer.Err();
  auto options = EndpointOptions(*cfg, *peer, host_->Upstream(config_id));
  // Taken only after the lookup, which may be slow. The context check and the creation must share
  // one hold of the lock, or Close could slip in between them.
  std::lock_guard lock(endpoint_mu_);
  // The tunnel may have closed while its peer resolved (a cancelled lookup
  // falls back to the last address): nothing would remove a late endpoint.
  if (Error err = ctx.Err()) return err;
  return host_->CreateEndpoint(tag, std::move(options));
}

// Looks the host up before locking, so a slow name does not hold the store's mutex. A success is
// saved when it differs from the stored address; a failure returns the stored address if that
// parses, else the lookup's error. An unknown ID gets the lookup's result unchanged.
Result<netip::Addr> WireGuardTunnels::EndpointIP(const runtime::Context& ctx, const std::string& config_id,
                                                 std::string_view host) {
  auto resolved = host_->ResolveHost(ctx, host);
  std::lock_guard lock(store_->Mutex());
  auto& s = store_->StoreLocked();
  if (!s.Configs) return resolved;
  for (auto& c : *s.Configs) {
    if (c.ID != config_id) continue;
    if (!resolved.Ok()) {
      auto last = netip::ParseAddr(c.EndpointIP);
      if (last.Ok()) return *last;
      return resolved.Err();
    }
    if (resolved->String() != c.EndpointIP) {
      c.EndpointIP = resolved->String();
      (void)store_->SaveLocked();
    }
    return resolved;
  }
  return resolved;
}

// edit runs under the store's mutex and should only change the status. The copy is emitted after
// unlocking; a tunnel no longer running is ignored.
void WireGuardTunnels::SetStatus(std::string_view config_id,
                                 const std::function<void(adapter::WireGuardStatus&)>& edit) {
  adapter::WireGuardStatus copy;
  {
    std::lock_guard lock(store_->Mutex());
    auto it = running_.find(std::string(config_id));
    if (it == running_.end()) return;
    edit(it->second->status);
    copy = it->second->status;
  }
  host_->EmitStatus(copy);
}

adapter::WireGuardStatus WireGuardTunnels::Status(std::string_view profile_id) {
  std::lock_guard lock(store_->Mutex());
  for (auto& [id, t] : running_) {
    if (t->users.count(std::string(profile_id))) return t->status;
  }
  // With no tunnel in use, the status still names the profile's selected configuration, if the
  // store has an entry for the profile.
  adapter::WireGuardStatus off;
  auto& s = store_->StoreLocked();
  if (auto it = s.Profiles->find(std::string(profile_id)); it != s.Profiles->end()) off.ConfigID = it->second.Selected;
  off.State = "off";
  return off;
}

std::string WireGuardTunnels::Owner(std::string_view config_id) {
  std::lock_guard lock(store_->Mutex());
  auto it = running_.find(std::string(config_id));
  return it == running_.end() ? std::string() : it->second->owner;
}

// Unlike Join, this takes ownership from another profile too, but only in tunnels the profile
// already uses.
void WireGuardTunnels::Claim(std::string_view profile_id) {
  std::string user(profile_id);
  std::vector<std::string> follow;
  {
    std::lock_guard lock(store_->Mutex());
    for (auto& [id, t] : running_) {
      if (!t->users.count(user)) continue;
      t->owner = user;
      t->status.Owner = user;
      follow.push_back(id);
    }
  }
  for (const auto& id : follow) host_->FollowOwner(id);
}

// A null Node means a direct connection: the relay and the echo address are then cleared and
// Direct is set. Nothing is emitted here; the change shows in the next status read or sent.
void WireGuardTunnels::NoteSession(std::string_view config_id, const adapter::InboundContext& md,
                                   std::string echo_addr) {
  std::lock_guard lock(store_->Mutex());
  auto it = running_.find(std::string(config_id));
  if (it == running_.end()) return;
  Tunnel& t = *it->second;
  t.session = WireGuardSession{md.Node, md.RelayRoute.load(), md.ServerVersion, md.ConnectionID};
  t.echo_at = md.Node ? std::move(echo_addr) : std::string();
  t.status.Relay = md.Node ? md.Node->id() : std::string();
  t.status.Direct = !md.Node;
  t.status.Session = md.ConnectionID.String();
}

// Copies the carrier's session into a connection routed through the tunnel. md stays untouched
// when the tag is unknown or no session has been recorded.
void WireGuardTunnels::TunnelSession(std::string_view tag, adapter::InboundContext& md) {
  std::lock_guard lock(store_->Mutex());
  for (auto& [id, t] : running_) {
    if (t->tag != tag || !t->session) continue;
    md.Node = t->session->node;
    md.RelayRoute = t->session->relay_route;
    md.ServerVersion = t->session->server_version;
    md.ConnectionID = t->session->connection_id;
    return;
  }
}

}  // namespace velkor::coordinator::dedicated
