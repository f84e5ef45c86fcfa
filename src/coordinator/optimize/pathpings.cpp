/*
 * Builds the rows of the path pings view and checks requests to probe a single leg. The listing
 * makes a client leg per interface and reachable entry node, then a server leg per usable route of
 * the table, and sorts them last. Results in the measured cache win over entry times, stored entry
 * routes and table values. They are found by leg key alone, so whoever stores a row must build its
 * key with the same functions as the listing. The cache has its own lock; the other functions work
 * on what the caller passes in.
 */
#include "coordinator/optimize/pathpings.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "data/names.h"
#include "data/records.h"
#include "json/decode.h"

namespace velkor::coordinator {

namespace {

// The result points into the caller's characters, so it must not outlive them.
std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank input has to stop here: substr with a start of npos would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int kindRank(const std::string& kind) {
  if (kind == "user_edge") return 0;
  if (kind == "edge_edge") return 1;
  if (kind == "edge_relay") return 2;
  // An unknown kind sorts after the known ones.
  return 3;
}

std::string lower(const std::string& s) {
  std::string out = s;
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// -1, 0 or 1; names differing only in letter case compare equal.
int compareNames(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  std::string la = lower(a), lb = lower(b);
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

}  // namespace

std::string pathPingLegKey(std::string_view kind, std::string_view from, std::string_view to, int version) {
  return common::format::ToString(kind, "|", from, "|", to, "|", version);
}

// The version is fixed at 4, because client legs are measured over IPv4 only.
std::string userEdgeLegKey(std::string_view iface, std::string_view entry_id) {
  return pathPingLegKey("user_edge", iface.empty() ? std::string_view("user") : iface, entry_id, 4);
}

std::string pathPingNodeCity(const data::Node& node) {
  std::string city = data::NodeCity(node);
  return city.empty() ? node.name() : city;
}

// Kind and Iface must be set before the call, since they decide how a missing source is filled in.
// A null node on a server leg leaves that side's fields as they were.
void fillPathPingEndpoints(PathPingRow& row, const data::Node* from, const data::Node* to) {
  if (from) {
    row.FromID = from->id();
    row.FromName = from->name();
    row.FromCountry = from->country();
    row.FromCity = pathPingNodeCity(*from);
  } else if (row.Kind == "user_edge") {
    if (!row.Iface.empty()) {
      row.FromID = row.FromName = row.Iface;
      row.FromCity = "NIC";
    } else {
      row.FromID = "user";
      row.FromName = "You";
      row.FromCity = "Client";
    }
  }
  if (to) {
    row.ToID = to->id();
    row.ToName = to->name();
    row.ToCountry = to->country();
    row.ToCity = pathPingNodeCity(*to);
  }
}

// Fills the row from the fastest transport and marks each one that answered. Without a usable time
// the row is left untouched, so earlier values survive.
void applyIfaceEntryRTTToPathPing(PathPingRow* row, std::string_view iface, std::string_view entry_id,
                                  const EntryRTTLookup& lookup) {
  if (!row || iface.empty() || entry_id.empty() || !lookup) return;
  float best = 0;
  bool udp = false, tcp = false, icmp = false;
  for (auto [transport, mark] : {std::pair<const char*, bool*>{"udp", &udp}, {"tcp", &tcp}, {"icmp", &icmp}}) {
    float ms = lookup(iface, entry_id, "ipv4", transport);
    if (ms <= 0) continue;
    *mark = true;
    // best stays 0 until a first time is found, hence the extra test. With udp 31.7 and icmp 28.4
    // it ends at 28.4.
    if (best <= 0 || ms < best) best = ms;
  }
  if (best <= 0) return;
  row->AvgLatency = best;
  // There is one figure per transport and no spread, so both bounds take the best time with its
  // fraction cut off: 28.4 gives 28.
  row->MinLatency = row->MaxLatency = int32_t(best);
  row->TCP = tcp;
  row->UDP = udp;
  row->ICMP = icmp;
  row->PacketLoss = 0;
  row->Ok = true;
}

void sortPathPingRows(std::vector<PathPingRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const PathPingRow& a, const PathPingRow& b) {
    int ka = kindRank(a.Kind), kb = kindRank(b.Kind);
    if (ka != kb) return ka < kb;
    // Names that differ only in case count as equal here and fall through to the next criterion,
    // so "B" to "w" comes before "b" to "x".
    if (int c = compareNames(a.FromName, b.FromName)) return c < 0;
    if (int c = compareNames(a.ToName, b.ToName)) return c < 0;
    return a.IPVersion < b.IPVersion;
  });
}

Result<PathProbeRequest> checkPathProbe(std::string_view kind_in, std::string_view from_in, std::string_view to_in) {
  // Trimming comes first, so " user " is recognised as "user" below and a blank destination counts
  // as missing.
  PathProbeRequest req{std::string(trimView(kind_in)), std::string(trimView(from_in)), std::string(trimView(to_in))};
  if (req.to.empty()) return common::exceptions::New("missing to_id");
  if (req.kind == "edge_edge" || req.kind == "edge_relay") {
    // "user" stands for the client, which cannot be the source of a leg between servers.
    if (req.from.empty() || req.from == "user") return common::exceptions::New("missing from_id");
    return req;
  }
  if (req.kind == "user_edge") {
    if (req.from == "user") req.from.clear();
    return req;
  }
  return common::exceptions::New("unknown path kind ", json::QuoteText(req.kind));
}

std::vector<PathPingRow> listPathPingRows(const PathPingSources& src) {
  std::vector<PathPingRow> rows;
  auto aliases = nodeAliasMap(&src.nodes);
  NodeMap edges;
  for (const auto& [id, node] : src.nodes)
    if (node && (node->flags() & data::NODE_FLAG_EDGE)) edges[id] = node;
  // Starts from the flagged edges and adds the entry nodes derived from the route table, so a node
  // without the edge flag can still get client legs.
  NodeMap edge_set = edges;
  for (const auto& [id, node] : routeEntryNodes(src.nodes, edges, src.table)) edge_set[id] = node;

  // With no interfaces the list becomes one empty name, which yields a single "user" leg per entry
  // node instead of none.
  std::vector<std::string> names = src.iface_names.empty() ? std::vector<std::string>{""} : src.iface_names;
  for (const auto& name : names) {
    for (const auto& [id, node] : edge_set) {
      if (!nodeHasReachableIP(node.get())) continue;
      PathPingRow row;
      row.Key = userEdgeLegKey(name, id);
      row.Kind = "user_edge";
      row.Iface = name;
      row.Source = "client";
      fillPathPingEndpoints(row, nullptr, node.get());
      // A probed client leg replaces the whole row, endpoints included, unlike the server legs
      // further down.
      if (auto cached = src.cache ? src.cache->load(row.Key) : std::nullopt) {
        rows.push_back(*cached);
        continue;
      }
      // A named interface takes its values from the entry times; the unnamed leg takes them from
      // the stored entry route. With neither, the row is still listed, without a measurement.
      if (!name.empty()) {
        applyIfaceEntryRTTToPathPing(&row, name, id, src.entry_rtt);
      } else if (auto entry = src.entry_route ? src.entry_route(id) : nullptr) {
        row.AvgLatency = entry->avg_latency();
        row.MinLatency = entry->min_latency();
        row.MaxLatency = entry->max_latency();
        row.PacketLoss = entry->packet_loss();
        row.TCP = entry->tcp_available();
        row.UDP = entry->udp_available();
        row.ICMP = entry->icmp_available();
        row.Ok = entry->packet_received() > 0;
      }
      rows.push_back(std::move(row));
    }
  }

  // Routes may name a node by an alias such as its address, so the name is turned into an id first
  // and then looked up. Either step failing gives null.
  auto resolve = [&](const std::string& name) -> std::shared_ptr<const data::Node> {
    auto a = aliases.find(name);
    if (a == aliases.end()) return nullptr;
    auto n = src.nodes.find(a->second);
    return n == src.nodes.end() ? nullptr : n->second;
  };
  for (const auto& route : src.table) {
    if (!route || route->edge_id().empty() || route->node_id().empty()) continue;
    auto from = resolve(route->edge_id()), to = resolve(route->node_id());
    // Ids are compared after resolving, so a route from a node's address to its own id is also
    // dropped as a leg to itself.
    if (!from || !to || from->id() == to->id()) continue;
    bool relay = (to->flags() & data::NODE_FLAG_RELAY) != 0;
    bool edge = edge_set.count(to->id()) || (to->flags() & data::NODE_FLAG_EDGE);
    PathPingRow row;
    // The relay flag wins over edge status, and a node that is neither counts as a relay.
    row.Kind = relay || !edge ? "edge_relay" : "edge_edge";
    int version = static_cast<int>(route->ip_version());
    // A route without a version shares the key of version 4, so an IPv4 probe result reaches it
    // too. IPVersion below still shows the table's own 0.
    row.Key = pathPingLegKey(row.Kind, from->id(), to->id(), version == 0 ? 4 : version);
    row.Source = "server";
    fillPathPingEndpoints(row, from.get(), to.get());
    row.AvgLatency = static_cast<float>(route->avg_latency());
    row.MinLatency = static_cast<int32_t>(route->min_latency());
    row.MaxLatency = static_cast<int32_t>(route->max_latency());
    row.PacketLoss = static_cast<float>(route->packet_loss());
    row.TCP = route->tcp();
    row.UDP = route->udp();
    row.ICMP = route->icmp();
    row.IPVersion = static_cast<uint32_t>(version);
    // An average of 0 means nothing was measured, so low loss alone is not enough.
    row.Ok = route->packet_loss() < 100 && route->avg_latency() > 0;
    // Only the measured values and their source are taken over; endpoints and IP version stay
    // those of the table.
    if (auto cached = src.cache ? src.cache->load(row.Key) : std::nullopt) {
      row.AvgLatency = cached->AvgLatency;
      row.MinLatency = cached->MinLatency;
      row.MaxLatency = cached->MaxLatency;
      row.PacketLoss = cached->PacketLoss;
      row.TCP = cached->TCP;
      row.UDP = cached->UDP;
      row.ICMP = cached->ICMP;
      row.Ok = cached->Ok;
      row.Source = cached->Source;
    }
    rows.push_back(std::move(row));
  }
  sortPathPingRows(rows);
  return rows;
}

// Returns a copy, so the caller can use the row after the lock is released and a later store
// cannot change it.
std::optional<PathPingRow> PathPingCache::load(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

// Replaces the row under the same key whole, so row.Key must be filled in beforehand.
void PathPingCache::store(const PathPingRow& row) {
  std::unique_lock lock(mu_);
  rows_[row.Key] = row;
}

}  // namespace velkor::coordinator
