/*
 * Measures how well a node or a relay chain answers echo probes and condenses the replies into one
 * NodeRoute. Entry probing settles on a list of interfaces, tries ICMP, UDP and TCP in turn over
 * them, and keeps the best answering interface of each transport before choosing between UDP and
 * TCP. Chain verification skips that selection and pings the whole chain once through a single
 * pinger. Both paths meet in doPing, which filters the replies and derives loss, statistics and
 * score. A null route means nothing usable was measured, but a non-null one may still hold zero
 * replies, so callers check packet_received first.
 */
#include "coordinator/optimize/probing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probed.h"
#include "data/records.h"
#include "echo/analysis/breakdown.h"
#include "echo/icmp/client.h"
#include "echo/tcp/client.h"
#include "echo/udp/client.h"
#include "runtime/task.h"

namespace velkor::coordinator {

namespace netip = common::netip;
using common::control::Interface;

// Dropped samples also vanish from the neighbour comparison: {10, 0, 20, 13} keeps 10, 20, 13,
// giving average 43 / 3 = 14 and jitter (10 + 7) / 2 = 8.5. With nothing above 0 every field stays
// 0.
PingStats stats(const std::vector<int32_t>& samples) {
  std::vector<int32_t> kept;
  kept.reserve(samples.size());
  for (int32_t s : samples)
    if (s > 0) kept.push_back(s);
  if (kept.empty()) return {};
  int64_t sum = 0;
  int64_t steps = 0;
  PingStats out;
  out.min = kept[0];
  out.max = kept[0];
  for (size_t i = 0; i < kept.size(); i++) {
    sum += kept[i];
    out.min = std::min(out.min, kept[i]);
    out.max = std::max(out.max, kept[i]);
    // Widened before subtracting, so the difference of two 32-bit samples cannot overflow.
    if (i > 0) steps += std::abs(static_cast<int64_t>(kept[i]) - kept[i - 1]);
  }
  out.avg = static_cast<int32_t>(sum / static_cast<int64_t>(kept.size()));
  // A single sample has no neighbour, so its jitter stays 0 and the division by size - 1 is never
  // by zero.
  if (kept.size() >= 2) out.jitter = static_cast<float>(steps) / static_cast<float>(kept.size() - 1);
  return out;
}

namespace {
float capPenalty(float v, float cap) { return std::clamp(v, 0.0f, cap); }
}  // namespace

// Example: avg 100, min 80, max 120, jitter 10, loss 0 gives penalties 12.5, 3, 1 (spread 40) and
// 0.75 (floor 30 above 50), so 100 - 17.25 = 82.75, rounded to 83.
int32_t scoreFromMetrics(int32_t avg, int32_t min, int32_t max, float jitter, float loss) {
  float loss_p = capPenalty(0.55f * loss, 55);
  float avg_p = capPenalty(static_cast<float>(avg) / 200.0f * 25.0f, 25);
  float jitter_p = capPenalty(jitter / 100.0f * 30.0f, 20);
  float spread = max > min ? static_cast<float>(max - min) : 0.0f;
  float spread_p = capPenalty(spread / 200.0f * 5.0f, 5);
  float floor_p = min > 50 ? capPenalty(static_cast<float>(min - 50) / 200.0f * 5.0f, 5) : 0.0f;
  // Float addition depends on order, so regrouping these sums could move a score across a rounding
  // boundary.
  float sum = avg_p + loss_p;
  sum += jitter_p;
  sum += spread_p;
  sum += floor_p;
  // The caps add up to 110, so the lower clamp is needed when every penalty is at its limit.
  float score = std::clamp(100.0f - sum, 0.0f, 100.0f);
  return static_cast<int32_t>(score + 0.5f);
}

// The first address is the ping's destination and is not part of the chain, so a lone target gives
// an empty chain.
std::vector<echo::vrn::ChainInfo> toChains(const std::vector<netip::Addr>& addrs) {
  std::vector<echo::vrn::ChainInfo> out;
  if (addrs.size() < 2) return out;
  for (size_t i = 1; i < addrs.size(); i++) {
    echo::vrn::ChainInfo c;
    c.IPVersion = echo::probe::IsIPv4(addrs[i]) ? 4 : 6;
    c.IP = addrs[i].AsSlice();
    c.Status = 0;
    out.push_back(c);
  }
  return out;
}

// A context without a deadline has no limit. Exactly 80 ms left is still enough for another ping;
// 79 ms is not.
bool probeBudgetLeft(const runtime::Context& ctx) {
  if (ctx.Err()) return false;
  auto deadline = ctx.Deadline();
  if (!deadline) return true;
  // The time comes from the context's own clock, so a fake clock in a test governs this check too.
  return *deadline - runtime::ClockFrom(ctx).Now() >= kProbeBudget;
}

// A probe without replies or with a zero average changes nothing, so the route keeps its earlier
// measurements.
void applyChainProbeMetrics(data::NodeRoute* route, const data::NodeRoute* probe) {
  if (route == nullptr || probe == nullptr || probe->packet_received() <= 0 || probe->avg_latency() <= 0) return;
  route->set_packet_sent(probe->packet_sent());
  route->set_packet_received(probe->packet_received());
  route->set_packet_loss(probe->packet_loss());
  route->set_avg_latency(probe->avg_latency());
  route->set_min_latency(probe->min_latency());
  route->set_max_latency(probe->max_latency());
  route->set_jitter(probe->jitter());
  route->set_score(probe->score());
  route->set_rank_latency(probe->rank_latency());
  // With one hop the path's round trip is also the hop's, rounded to the nearest millisecond. On
  // longer routes it cannot be assigned to a single hop, so their hop latencies stay.
  if (route->hops_size() == 1) route->mutable_hops(0)->set_latency(static_cast<int32_t>(route->avg_latency() + 0.5f));
}

int accuracyCount(int accuracy) {
  switch (accuracy) {
    case data::OPTIMIZE_ACCURACY_VERY_LOW:
      return 1;
    case data::OPTIMIZE_ACCURACY_LOW:
      return 3;
    case data::OPTIMIZE_ACCURACY_MEDIUM:
      return 5;
    case data::OPTIMIZE_ACCURACY_HIGH:
      return 8;
    default:
      return 3;
  }
}

// Returns null when no ping was sent, and a timed-out route with 100 percent loss when pings were
// sent but none counted. The pinger stays open; closing it is up to the caller.
RoutePtr doPing(const runtime::Context& ctx, const std::vector<netip::Addr>& addrs, echo::probe::Pinger* pinger,
                int count) {
  if (pinger == nullptr || ctx.Err() || count <= 0 || addrs.empty()) return nullptr;
  const auto chain = toChains(addrs);
  const auto* payload = reinterpret_cast<const uint8_t*>(kProbePayload.data());
  std::vector<int32_t> samples;
  int sent = 0;
  for (int i = 0; i < count; i++) {
    if (ctx.Err() || !probeBudgetLeft(ctx)) break;
    uint32_t id = echo::vrn::GenerateUniquePacketID();
    auto reply = pinger->Ping(addrs[0], chain, id, static_cast<uint32_t>(i + 1),
                              echo::vrn::ConstBytes(payload, kProbePayload.size()), kProbePort);
    // Counted before the reply is judged, so errors and rejected replies raise the loss. Pings
    // skipped by an early stop do not: with count 5, 3 sent and 2 accepted, the loss is 33.3
    // percent.
    sent++;
    if (!reply.Ok()) continue;
    // Whole milliseconds, truncated: a reply under 1 ms counts as lost.
    int64_t rtt = std::chrono::duration_cast<std::chrono::milliseconds>(reply->rtt).count();
    if (rtt <= 0) continue;
    // A reply that came back still counts as lost if its breakdown fails or some hop in it is not
    // OK, so a sample stands for a fully working chain.
    auto breakdown = echo::analysis::ComputeHopBreakdown(reply->bytes, rtt, {});
    if (!breakdown.Ok() || !echo::analysis::AllHopsOK(breakdown->Hops)) continue;
    samples.push_back(static_cast<int32_t>(rtt));
  }
  if (sent == 0) return nullptr;
  auto route = std::make_shared<data::NodeRoute>();
  // Only the first address becomes a hop, even for a chain. That is why applyChainProbeMetrics
  // leaves the hop list of its route alone.
  auto* hop = route->add_hops();
  hop->set_ip(addrs[0].String());
  hop->set_hop_index(0);
  route->set_packet_sent(sent);
  if (samples.empty()) {
    hop->set_status(data::HOP_STATUS_TIMEOUT);
    route->set_packet_loss(100);
    // Only the loss penalty applies here, so the score is 100 - 55 = 45, not 0. The score alone
    // does not reveal a silent target.
    route->set_score(scoreFromMetrics(0, 0, 0, 0, 100));
    return route;
  }
  PingStats st = stats(samples);
  int received = static_cast<int>(samples.size());
  float loss = static_cast<float>(static_cast<double>(sent - received) / sent * 100.0);
  hop->set_status(data::HOP_STATUS_OK);
  hop->set_latency(st.avg);
  route->set_packet_received(received);
  route->set_packet_loss(loss);
  route->set_avg_latency(static_cast<float>(st.avg));
  route->set_min_latency(st.min);
  route->set_max_latency(st.max);
  route->set_jitter(st.jitter);
  route->set_score(scoreFromMetrics(st.avg, st.min, st.max, st.jitter, loss));
  route->set_rank_latency(rankOfSamples(samples, st.avg));
  return route;
}

PingerPtr NewEchoClient(std::string_view transport, runtime::Duration timeout, const Interface* iface,
                        std::shared_ptr<common::control::InterfaceFinder> finder) {
  echo::probe::Binding binding;
  // Without an interface the binding stays default and the finder is ignored.
  if (iface != nullptr) binding = echo::probe::Binding{std::move(finder), iface->Name, iface->Index};
  if (transport == "icmp") return std::make_unique<echo::icmp::Client>(timeout, std::move(binding));
  if (transport == "tcp") return std::make_unique<echo::tcp::Client>(timeout, std::move(binding));
  return std::make_unique<echo::udp::Client>(timeout, std::move(binding));
}

// clock_ reads hooks_, since the parameter has been moved from by then; this relies on hooks_
// being declared before clock_. A clock passed in must outlive the prober.
EntryProber::EntryProber(ProbeHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void EntryProber::Debug(const std::string& text) {
  if (hooks_.logger) hooks_.logger->Debug(text);
}

PingerPtr EntryProber::NewPinger(std::string_view transport, runtime::Duration timeout, const Interface* iface,
                                 std::shared_ptr<common::control::InterfaceFinder> finder) {
  if (hooks_.new_pinger) return hooks_.new_pinger(transport, timeout, iface, std::move(finder));
  return NewEchoClient(transport, timeout, iface, std::move(finder));
}

// The returned factory captures this, so it must not outlive the prober.
PingerFactory EntryProber::EntryFactory(std::string_view transport) {
  runtime::Duration timeout = transport == "tcp" ? kEntryTCPTimeout
                              : transport == "icmp" ? kEntryICMPTimeout
                                                    : kEntryUDPTimeout;
  // Copied because the factory may be called after the caller's view has ended.
  std::string t(transport);
  return [this, t, timeout](const Interface* iface) {
    std::shared_ptr<common::control::InterfaceFinder> finder;
    if (iface != nullptr && hooks_.interface_finder) finder = hooks_.interface_finder();
    return NewPinger(t, timeout, iface, std::move(finder));
  };
}

// With no hook or no available interface the list is empty, and the probes go out unbound.
RoutePtr EntryProber::OptimizeRoute(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                    const data::Node& node) {
  std::vector<Interface> ifaces;
  if (hooks_.available_interfaces) ifaces = hooks_.available_interfaces(request.ip() == data::OPTIMIZE_PROTOCOL_IPV6);
  return optimizeRouteWithIfaces(ctx, request, node, ifaces);
}

RoutePtr EntryProber::optimizeRouteOnInterface(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                               const data::Node& node, std::string_view iface) {
  std::optional<Interface> found;
  if (hooks_.lookup_usable_interface) found = hooks_.lookup_usable_interface(iface);
  // Unlike OptimizeRoute, an unusable interface ends the probe here; an empty list would measure
  // over an unbound socket instead.
  if (!found) return nullptr;
  return optimizeRouteWithIfaces(ctx, request, node, {*found});
}

namespace {
bool hasReplies(const RoutePtr& r) { return r && r->packet_received() > 0; }
std::string avgText(const RoutePtr& r) {
  if (!hasReplies(r)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0fms", static_cast<double>(r->avg_latency()));
  return buf;
}
}  // namespace

// Returns null if the address is absent or unparsable, or if neither UDP nor TCP answers.
RoutePtr EntryProber::optimizeRouteWithIfaces(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                              const data::Node& node, const std::vector<Interface>& ifaces) {
  bool v6 = request.ip() == data::OPTIMIZE_PROTOCOL_IPV6;
  std::string target_text;
  if (v6) {
    if (!node.has_ipv6()) return nullptr;
    target_text = node.ipv6();
  } else {
    target_text = node.ipv4();
  }
  auto target = netip::ParseAddr(target_text);
  if (!target.Ok()) return nullptr;
  const std::vector<netip::Addr> targets{*target};
  const char* version = v6 ? "ipv6" : "ipv4";

  int acc = accuracyCount(request.accuracy());
  int protocol = request.protocol();
  // The requested transport gets the full count and the others one ping each, enough for their
  // availability flags. UDP at high accuracy means 1 ICMP, 8 UDP and 1 TCP ping, or 8 TCP pings if
  // UDP stays silent.
  int icmp_count = protocol == data::OPTIMIZE_PROTOCOL_ICMP ? acc : 1;
  int udp_count = protocol == data::OPTIMIZE_PROTOCOL_UDP ? acc : 1;
  int tcp_count = protocol == data::OPTIMIZE_PROTOCOL_TCP ? acc : 1;

  // ICMP feeds only the availability flag and the debug line; a node answering ICMP alone yields
  // no route.
  auto icmp = doBestPingNetworkForNode(ctx, targets, icmp_count, node.id(), ifaces, version, "icmp",
                                       EntryFactory("icmp"));
  auto udp = doBestPingNetworkForNode(ctx, targets, udp_count, node.id(), ifaces, version, "udp",
                                      EntryFactory("udp"));
  // Without a UDP answer TCP carries the measurement.
  if (!hasReplies(udp)) tcp_count = acc;
  auto tcp = doBestPingNetworkForNode(ctx, targets, tcp_count, node.id(), ifaces, version, "tcp",
                                      EntryFactory("tcp"));

  RoutePtr chosen;
  // The requested transport wins if it answered; otherwise UDP is preferred to TCP, whatever their
  // latencies.
  if (protocol == data::OPTIMIZE_PROTOCOL_UDP && hasReplies(udp)) {
    chosen = udp;
  } else if (protocol == data::OPTIMIZE_PROTOCOL_TCP && hasReplies(tcp)) {
    chosen = tcp;
  } else if (hasReplies(udp)) {
    chosen = udp;
  } else if (hasReplies(tcp)) {
    chosen = tcp;
  }
  std::string head = "probe " + target->String() + ": icmp=" + avgText(icmp) + " udp=" + avgText(udp) +
                     " tcp=" + avgText(tcp) + " -> ";
  if (!chosen) {
    Debug(head + "none");
    return nullptr;
  }
  // The measured route is const and shared, so the flags are set on a copy.
  auto out = std::make_shared<data::NodeRoute>(*chosen);
  out->set_tcp_available(hasReplies(tcp));
  out->set_udp_available(hasReplies(udp));
  out->set_icmp_available(hasReplies(icmp));
  char buf[32];
  std::snprintf(buf, sizeof buf, " %.0fms", static_cast<double>(out->avg_latency()));
  Debug(head + (chosen == udp ? "udp" : "tcp") + buf);
  return out;
}

RoutePtr EntryProber::doBestPingNetworkForNode(const runtime::Context& ctx, const std::vector<netip::Addr>& targets,
                                               int count, std::string_view node_id,
                                               const std::vector<Interface>& ifaces, std::string_view version,
                                               std::string_view transport, const PingerFactory& factory) {
  // The unbound probe reports to no hook, and its route is returned even without replies, whereas
  // the interface path below returns null then.
  if (ifaces.empty()) {
    PingerPtr p = factory(nullptr);
    auto route = doPing(ctx, targets, p.get(), count);
    if (p) (void)p->Close();
    return route;
  }
  // Sized up front so each probe writes its own element; the tasks then need no lock.
  std::vector<RoutePtr> routes(ifaces.size());
  {
    std::vector<runtime::Task> tasks;
    tasks.reserve(ifaces.size());
    for (size_t i = 0; i < ifaces.size(); i++) {
      // i is captured by value because the loop moves on while tasks run. The factory is called
      // from several tasks at once, so the hooks behind it must allow that.
      auto probe = [&, i] {
        PingerPtr p = factory(&ifaces[i]);
        routes[i] = doPing(ctx, targets, p.get(), count);
        if (p) (void)p->Close();
      };
      // Without a task of its own the interface is probed here.
      auto task = runtime::Task::TrySpawn(probe, {"entry-probe", runtime::kSmallStack});
      if (task.Ok()) {
        tasks.push_back(std::move(*task));
      } else {
        probe();
      }
    }
    // The tasks refer to this frame and fill routes, so they must all end before the results are
    // read or the function returns.
    for (auto& t : tasks) t.Join();
  }
  RoutePtr best;
  for (size_t i = 0; i < ifaces.size(); i++) {
    const auto& r = routes[i];
    if (hasReplies(r)) {
      if (!transport.empty() && !node_id.empty() && r->avg_latency() > 0) {
        if (hooks_.store_entry_rtt) hooks_.store_entry_rtt(ifaces[i].Name, node_id, version, transport, r->avg_latency());
        if (hooks_.edge_ping) hooks_.edge_ping(ifaces[i].Name, node_id, version, transport, r->avg_latency(), clock_.Wall());
      }
      // The strict comparison keeps the earlier interface on a tie.
      if (!best || rankLatency(r.get()) < rankLatency(best.get())) best = r;
    } else if (!transport.empty() && hooks_.edge_ping) {
      // A failure is reported as 0 here but never passed to store_entry_rtt.
      hooks_.edge_ping(ifaces[i].Name, node_id, version, transport, 0, clock_.Wall());
    }
  }
  return best;
}

RoutePtr EntryProber::verifyRelayChainOnInterface(const runtime::Context& ctx, const data::NodeRoute* chain,
                                                  std::string_view transport, int count, std::string_view iface) {
  if (chain == nullptr || ctx.Err()) return nullptr;
  auto addrs = routeChainIPs(chain);
  if (addrs.empty()) return nullptr;
  std::optional<Interface> found;
  if (hooks_.lookup_usable_interface) found = hooks_.lookup_usable_interface(iface);
  std::shared_ptr<common::control::InterfaceFinder> finder;
  if (hooks_.interface_finder) finder = hooks_.interface_finder();
  // Binding needs both the interface and a finder. If either is missing the chain is still probed,
  // unbound and with a shorter time-out.
  bool bound = found.has_value() && finder != nullptr;
  PingerPtr p;
  if (transport == "tcp") {
    p = bound ? NewPinger("tcp", kChainTCPBoundTimeout, &*found, finder)
              : NewPinger("tcp", kChainTCPUnboundTimeout, nullptr, nullptr);
  } else {
    p = bound ? NewPinger("udp", kChainUDPBoundTimeout, &*found, finder)
              : NewPinger("udp", kChainUDPUnboundTimeout, nullptr, nullptr);
  }
  // A count of zero or less becomes one ping, since doPing would otherwise return null.
  auto route = doPing(ctx, addrs, p.get(), count <= 0 ? 1 : count);
  if (p) (void)p->Close();
  return route;
}

}  // namespace velkor::coordinator
