/*
 * Turns a planned path into a connected relay leg and sends packets on it. A dial first maps the
 * interface name to an index, from the network manager's list or else the coordinator's, then
 * dials the entry bound to that index and wraps the connection in layers: marking, traffic
 * counters and, for TCP, a frame writer. sendPacket later chooses between a plain write, the
 * writer's queue and a direct framed write.
 */
#include "protocol/vrn/client/plan/leg_dial.h"

#include <atomic>
#include <strings.h>

#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "adapter/router.h"
#include "common/control/interface.h"
#include "dialer/detour.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "data/records.h"
#include "protocol/vrn/wire/wire.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client::plan {

namespace ex = common::exceptions;
namespace control = common::control;

namespace {

std::atomic<uint64_t> legIDs{0};
std::atomic<int64_t> interfaceRefreshNs{0};  // monotonic nanoseconds of the last refresh; 0: never

int64_t nanos(runtime::MonoTime t) { return t.time_since_epoch().count(); }

bool sameNameFold(std::string_view a, std::string_view b) {
  // strncasecmp gets a length because a string_view need not end in a zero byte; sizes are
  // compared first so that a mere prefix does not match.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool runningNotLoopback(uint32_t flags) {
  return (flags & control::kFlagRunning) != 0 && (flags & control::kFlagLoopback) == 0;
}

std::shared_ptr<adapter::NetworkManager> networkManager(const runtime::Context& ctx, const runtime::Context& own) {
  if (auto nm = service::FromContext<adapter::NetworkManager>(ctx)) return nm;
  return service::FromContext<adapter::NetworkManager>(own);
}

}  // namespace

Error tcpLegConn::Close() {
  w_->close(wire::ErrTCPCarrierClosed());
  return {};
}

void setTCPNoDelay(common::Object* conn) {
  if (auto* tcp = common::Cast<common::socket::StreamConn>(conn)) (void)tcp->SetNoDelay(true);
}

bindLookup bindIndexFrom(control::InterfaceFinder& finder, std::string_view name) {
  // An exact name wins even when the interface is not running; ready is then false, which lets the
  // caller refresh and look again.
  if (auto hit = finder.ByName(name); hit.Ok()) {
    return {hit->Index, runningNotLoopback(hit->Flags), true};
  }
  auto list = finder.Interfaces();
  if (list) {
    for (const auto& i : *list) {
      if (sameNameFold(i.Name, name) && runningNotLoopback(i.Flags)) return {i.Index, true, true};
    }
  }
  return {};
}

bool updateInterfaceList(control::InterfaceFinder& finder, runtime::Clock& clock) {
  int64_t now = nanos(clock.Now());
  int64_t last = interfaceRefreshNs.load();
  if (last != 0 && now - last < kInterfaceRefreshMin.count()) return false;
  // Claims the refresh by moving the stamp before reading: of several callers that saw the same
  // stamp one wins, and the others return false and go on with the list as it is.
  if (!interfaceRefreshNs.compare_exchange_strong(last, now)) return false;
  (void)finder.Update();  // a failed read keeps the old list
  return true;
}

void resetInterfaceRefreshForTesting() { interfaceRefreshNs.store(0); }

legDialer::legDialer(const relayPlanner& planner) : p_(planner), o_(planner.options()) {}

Result<int> legDialer::resolveBindInterfaceIndex(const runtime::Context& ctx, std::string_view iface) const {
  if (iface.empty()) return 0;
  if (auto nm = networkManager(ctx, o_.ctx)) {
    if (auto finder = nm->InterfaceFinder()) {
      runtime::Clock& clock = runtime::ClockFrom(ctx);
      int64_t last = interfaceRefreshNs.load();
      if (last == 0 || nanos(clock.Now()) - last > kInterfaceListTrust.count()) updateInterfaceList(*finder, clock);
      bindLookup hit = bindIndexFrom(*finder, iface);
      // The list may predate the interface coming up, so a known but stopped one gets one more
      // look, if the 250 ms limit allows the refresh.
      if (hit.found && !hit.ready && updateInterfaceList(*finder, clock)) hit = bindIndexFrom(*finder, iface);
      if (hit.found && hit.ready) return hit.index;
      // A known interface that is still down ends the search here; a name the finder lacks goes on
      // to the coordinator's list.
      if (hit.found) return ex::New("interface not running: ", iface);
    }
  }
  if (o_.coordinator) {
    for (const auto& i : o_.coordinator->Planning().GetAvailableInterfaces()) {
      if (i.Index > 0 && sameNameFold(i.Name, iface)) return i.Index;
    }
  }
  return ex::New("interface not ready: ", iface);
}

bool legDialer::interfaceReadyForBind(const runtime::Context& ctx, std::string_view iface) const {
  return iface.empty() || resolveBindInterfaceIndex(ctx, iface).Ok();
}

std::pair<runtime::Context, runtime::CancelFunc> legDialer::relayDialContext(const runtime::Context* ctx) const {
  // A finished context would fail the dial at once, so the plan's own takes its place, as it does
  // for a null one.
  if (ctx == nullptr || ctx->Err()) return runtime::WithTimeout(o_.ctx, kRelayDialTimeout);
  // Free of the caller's cancellation: a fresh context that keeps what the
  // dials read of the caller's (its service registry and clock).
  runtime::Context base = runtime::WithClock(runtime::Background(), runtime::ClockFrom(*ctx));
  if (auto registry = service::RegistryFromContext(*ctx)) base = service::ContextWithRegistry(base, registry);
  return runtime::WithTimeout(base, kRelayDialTimeout);
}

Result<relayPath> legDialer::dialRelayPathSpec(const runtime::Context& ctx, const InboundContext& md,
                                               const relayPathSpec& spec) const {
  int index = 0;
  if (!spec.iface.empty()) {
    auto r = resolveBindInterfaceIndex(ctx, spec.iface);
    if (!r.Ok()) return r.Err();
    index = *r;
  }
  dialer::DialerSetup setup;
  setup.Context = ctx;
  setup.Options.BindInterface = spec.iface;
  setup.Options.BindInterfaceIndex = index;
  auto dialer = dialer::NewWithOptions(setup);
  if (!dialer.Ok()) return dialer.Err();

  Result<std::shared_ptr<common::network::Conn>> dialed = ex::New("not dialed");
  if (spec.isTCP) {
    auto [dctx, cancel] = runtime::WithTimeout(ctx, kTCPLegConnectTimeout);
    dialed = (*dialer)->DialContext(dctx, "tcp", spec.entry);
    cancel();  // the time-out covers the connect only
  } else {
    dialed = (*dialer)->DialContext(ctx, "udp", spec.entry);
  }
  if (!dialed.Ok()) return dialed.Err();
  std::shared_ptr<common::network::Conn> conn = *dialed;
  if (spec.isTCP) setTCPNoDelay(conn.get());
  // From here on each layer wraps the one before, so the counters sit on the marked connection and
  // the TCP writer below on the counted one.
  if (o_.markGamingLeg) conn = o_.markGamingLeg(conn, md);
  std::shared_ptr<common::network::ExtendedConn> ext = common::bufio::NewExtendedConn(conn);
  if (o_.coordinator && md.Profile) {
    auto [upload, download] = o_.coordinator->Selection().RelayLegCounters(md.Profile->id(), spec.iface);
    std::vector<common::network::CountFunc> reads, writes;
    if (download) reads.push_back(download);
    if (upload) writes.push_back(upload);
    if (!reads.empty() || !writes.empty()) ext = common::bufio::NewCounterConn(ext, reads, writes);
  }
  relayPath leg;
  // fetch_add returns the old value, so the first leg gets 1.
  leg.id = legIDs.fetch_add(1) + 1;
  leg.conn = ext;
  leg.hops = spec.hops;
  leg.entry = spec.entry;
  leg.iface = spec.iface;
  leg.isTCP = spec.isTCP;
  leg.slot = spec.slot;
  leg.backup = spec.backup;
  if (spec.isTCP) {
    leg.tcp = wire::syncWriter::New(ext, wire::tcpLegWriteTimeout);
    // Replaces the plain connection so that closing the leg also closes its writer.
    leg.conn = std::make_shared<tcpLegConn>(ext, leg.tcp);
  }
  return leg;
}

Error relayPath::sendPacket(std::span<const uint8_t> payload, std::function<void()> sent) const {
  if (!conn) return ex::ErrNetClosed();
  Error err;
  if (!isTCP) {
    err = conn->Write(payload).err;
  } else if (tcp) {
    auto frame = wire::encodeTCPRelayFrame(payload);
    if (!frame.Ok()) return frame.Err();
    // The writer takes over both the frame and sent, so success here means handed over, not
    // written; that is why this branch returns before the sent call below.
    if (!tcp->enqueueThen(std::move(*frame), std::move(sent))) return tcp->err();  // a full queue drops silently
    return {};
  } else {
    // A TCP leg without a writer frames the payload straight onto the connection, within this
    // call.
    err = wire::writeTCPRelayFrame(conn.get(), nullptr, payload);
  }
  if (!err && sent) sent();
  return err;
}

}  // namespace velkor::protocol::vrn::client::plan
