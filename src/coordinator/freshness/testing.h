// Record builders of the freshness tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "coordinator/freshness/merge.h"
#include "data/records.h"

namespace velkor::coordinator::freshness::testing {

// Loss and received are independent: setting one does not adjust the other. Path always reports 10
// packets sent, so the default of 10 received describes a path that lost none.
struct PathSpec {
  std::vector<std::string> hops;
  float avg = 0;
  float loss = 0;
  int32_t score = 0;
  int32_t received = 10;
  float rank = 0;
};

// Hops are numbered from 0 in the order given, so the entry comes first and the relay last.
inline data::NodeRoute Path(const PathSpec& s) {
  data::NodeRoute r;
  for (size_t i = 0; i < s.hops.size(); i++) {
    auto* h = r.add_hops();
    h->set_ip(s.hops[i]);
    h->set_hop_index(static_cast<int32_t>(i));
  }
  r.set_avg_latency(s.avg);
  r.set_packet_loss(s.loss);
  r.set_score(s.score);
  r.set_packet_received(s.received);
  r.set_packet_sent(10);
  r.set_rank_latency(s.rank);
  return r;
}

inline PathPtr Ptr(const PathSpec& s) { return std::make_shared<data::NodeRoute>(Path(s)); }

// A path list may be empty, which gives a route without paths.
inline RelayRoutePtr Route(const std::string& tag, const std::vector<PathSpec>& paths, const std::string& addr = "") {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  r->set_addr(addr);
  for (const auto& p : paths) *r->add_routes() = Path(p);
  return r;
}

// The path keys of a route, in order.
inline std::vector<std::string> Keys(const data::RelayRoute* r) {
  // A null route gives an empty list, the same as a route without paths.
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& p : r->routes()) {
    std::string k;
    for (const auto& h : p.hops()) k += (k.empty() ? "" : "->") + h.ip();
    out.push_back(k);
  }
  return out;
}

}  // namespace velkor::coordinator::freshness::testing
