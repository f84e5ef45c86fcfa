/*
 * Packs the probe results and slot events of a connection into compact, deflated messages. Samples
 * are appended to the trace as varints; a flush cuts each due trace into a message and restarts
 * it, and the collector's store receives those that have a session. Times are sent as steps from
 * the previous entry, so a trace's start, last time and sample bytes must change together.
 */
#include "coordinator/stats/traces.h"

#include "coordinator/stats/collector.h"
#include "data/stats.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {

namespace {

// Rounds down for negative times too, where plain division would round towards zero: 25 gives 20
// and -5 gives -10.
int64_t Floor10(int64_t ms) { return ms >= 0 ? ms / 10 * 10 : -((-ms + 9) / 10 * 10); }

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void Varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Keeps the sequence number. The last time is reset to the floored start, which is what a reader
// counts the first step from.
void RestartTrace(charts::ConnTrace& t, int64_t at) {
  t.start = at;
  t.last = Floor10(at);
  t.samples.clear();
}

}  // namespace

// The size is checked before appending, so the buffer may pass the limit by part of one sample but
// never ends in the middle of one.
void AddTraceSample(charts::ConnTrace& t, int64_t at, uint32_t slot, float latency) {
  if (t.done || t.samples.size() >= kTraceSampleBytes) return;
  int64_t rounded = Floor10(at);
  Varint(t.samples, ::data::ZigZag((rounded - t.last) / 10));
  Varint(t.samples, slot);
  Varint(t.samples, latency > 0 ? static_cast<uint64_t>(static_cast<double>(latency) + 0.5) : 0);
  t.last = rounded;
}

::data::StatsConnectionTrace CutTraceLocked(charts::ConnSlots& cs, const std::string& sessionID, int64_t now,
                                            const TraceRouteFunc& route, const std::string& connUUID) {
  charts::ConnTrace& t = cs.trace;
  int64_t end = t.closedAt != 0 ? t.closedAt : now;
  ::data::StatsConnectionTrace m;
  m.set_session_id(sessionID);
  m.set_connection_id(connUUID);
  m.set_seq(t.seq);
  m.set_relay_node_id(StatsRelayNodeID(cs.routeTag));
  m.set_started_at(Floor10(t.start));
  m.set_ended_at(Floor10(end));
  m.set_closed(t.closedAt != 0);
  // One route per slot, in order, because samples and events name a slot by its index; a slot
  // without an adapter therefore still takes an empty entry.
  for (const auto& slot : cs.slots) {
    auto* r = m.add_routes();
    if (slot.iface.empty()) continue;
    r->set_adapter_id(StatsAdapterID(slot.iface));
    TraceRouteInfo info = route ? route(slot.iface) : TraceRouteInfo{};
    r->set_network_kind(static_cast<::data::StatsNetworkKind>(info.kind));
    r->set_asn(info.asn);
  }
  m.set_samples(::data::Deflate(
      std::string_view(reinterpret_cast<const char*>(t.samples.data()), t.samples.size())));
  std::string events;
  int64_t prev = Floor10(t.start);
  std::vector<std::string> paths;
  for (const auto& e : cs.events) {
    // Events stay in the list after a cut, so each cut picks those of its own window, both ends
    // included.
    if (e.at < t.start || e.at > end) continue;
    std::string text = e.network + "|" + e.pathKey;
    // A path not seen yet gets the index it is about to take in the list.
    size_t index = std::find(paths.begin(), paths.end(), text) - paths.begin();
    if (index == paths.size()) paths.push_back(text);
    int64_t at = Floor10(e.at);
    ::data::AppendVarint(&events, ::data::ZigZag((at - prev) / 10));
    ::data::AppendVarint(&events, e.slot);
    ::data::AppendVarint(&events, static_cast<uint64_t>(e.kind));
    ::data::AppendVarint(&events, index);
    prev = at;
  }
  for (auto& p : paths) m.add_paths(std::move(p));
  m.set_events(::data::Deflate(events));
  ++t.seq;
  t.done = t.closedAt != 0;
  RestartTrace(t, end);
  return m;
}

std::vector<::data::StatsConnectionTrace> TakeTracesLocked(charts::RouteChartStore& store, int64_t now, bool force,
                                                           const TraceSessionFunc& session,
                                                           const TraceRouteFunc& route) {
  std::vector<::data::StatsConnectionTrace> out;
  for (auto& [profile, conns] : store.slots) {
    for (auto& [conn, cs] : conns) {
      charts::ConnTrace& t = cs.trace;
      if (t.done || t.start == 0) continue;
      bool closed = t.closedAt != 0;
      if (!force && !closed && now - t.start < kTraceSpanMs) continue;
      if (!t.samples.empty() || !cs.events.empty() || closed) {
        out.push_back(CutTraceLocked(cs, session ? session(profile) : std::string(), now, route, conn.String()));
      } else {
        // Nothing to send: the window moves on without using up a sequence number.
        RestartTrace(t, now);
      }
    }
  }
  return out;
}

void FlushTraces(charts::RouteChartStore& store, StatsCollector* collector, int64_t now, bool force,
                 const TraceRouteFunc& route) {
  if (!collector) return;
  bool enabled = collector->IsEnabled();
  std::vector<::data::StatsConnectionTrace> traces;
  {
    // The session callback runs under this lock, so a lock the collector takes there nests inside
    // it; the reverse order elsewhere could deadlock.
    std::lock_guard lock(store.mu);
    traces = TakeTracesLocked(
        store, now, force, [&](const std::string& profile) { return collector->RateableSession(profile, now); },
        route);
  }
  // These were cut already, so their samples are gone and their sequence numbers used.
  std::erase_if(traces, [](const auto& t) { return t.session_id().empty(); });
  if (enabled && !traces.empty()) collector->Store()->AddTraces(traces);
}

}  // namespace velkor::coordinator::statistics
