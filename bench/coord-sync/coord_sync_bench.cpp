// A catalogue of 5,000 nodes (about 0.8 MiB), 500 node groups, 300 titles
// and 50 regions replayed through the coordinator's data handlers (a fresh
// catalogue each round: parse, id set, store walk, one RFC 3339 parse per
// record, the nodes event snapshot) beside the floor: the same section
// bytes parsed by protobuf and each record put into a plain map. Both in
// one loop, alternating which goes first. The first sync of the same
// catalogue from tools/coordserver (HTTP transport, session check, nine
// steps) is printed too. Ratio: the floor's median time over ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "common/bench.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/stores.h"
#include "data/records.h"

namespace bench_coord_sync {

using namespace velkor;
using namespace velkor::coordinator;

// The node count is also the pass mark: a replay, a plain parse and the first sync each count as
// failed unless they end with exactly kNodes nodes.
constexpr int kNodes = 5000, kGroups = 500, kTitles = 300, kRegions = 50;

// The remainders keep every field valid for RFC 3339: day 1 to 28, hour 0 to 23, minute 0 to 59.
// Record 61 gets 2026-12-06T13:01:00Z. The text is 20 characters, so it fits the buffer with its
// terminator.
std::string Stamp(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-12-%02dT%02d:%02d:00Z", 1 + i % 28, i % 24, i % 60);
  return text;
}

struct Sections {
  std::string regions, titles, groups, nodes;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and both sides of the pair parse the very same bytes.
const Sections& Catalogue() {
  static const Sections s = [] {
    Sections out;
    data::RegionsDataPayload r;
    for (int i = 0; i < kRegions; ++i) {
      auto* x = r.add_regions();
      x->set_tag("region-" + std::to_string(i));
      (*x->mutable_name())["en"] = "Region " + std::to_string(i);
      x->set_active(true);
      x->set_updated_at(Stamp(i));
      // Each section lists the id of every record it carries, so the id list and the records
      // agree. Regions go by their tag here, the other three by id.
      r.add_current_ids(x->tag());
    }
    r.mutable_update()->mutable_last_update_at()->set_seconds(1765879200);
    out.regions = r.SerializeAsString();
    data::TitlesDataPayload t;
    for (int i = 0; i < kTitles; ++i) {
      auto* x = t.add_titles();
      x->set_id("title-" + std::to_string(i));
      x->set_enabled(true);
      x->set_flags(1);
      (*x->mutable_name())["en"] = "Game " + std::to_string(i);
      x->set_updated_at(Stamp(i));
      t.add_current_ids(x->id());
    }
    t.mutable_update()->mutable_last_update_at()->set_seconds(1765879200);
    out.titles = t.SerializeAsString();
    data::NodeGroupsDataPayload g;
    for (int i = 0; i < kGroups; ++i) {
      auto* x = g.add_node_groups();
      x->set_id("group-" + std::to_string(i));
      x->set_name("Group " + std::to_string(i));
      // Four consecutive nodes per group, starting 7 further on for each: group 1 holds node-7 to
      // node-10, group 499 node-3493 to node-3496. The remainder keeps every id inside the nodes
      // section if the counts change.
      for (int k = 0; k < 4; ++k) x->add_node_ids("node-" + std::to_string((i * 7 + k) % kNodes));
      x->set_updated_at(Stamp(i));
      g.add_current_ids(x->id());
    }
    g.mutable_update()->mutable_last_update_at()->set_seconds(1765879200);
    out.groups = g.SerializeAsString();
    data::NodesDataPayload n;
    for (int i = 0; i < kNodes; ++i) {
      auto* x = n.add_nodes();
      x->set_id("node-" + std::to_string(i));
      x->set_name("Relay " + std::to_string(i));
      // Spreads the nodes evenly, 100 to a region, and names only regions that the regions section
      // holds.
      x->set_region("region-" + std::to_string(i % kRegions));
      x->set_country("NL");
      (*x->mutable_city())["en"] = "Amsterdam";
      x->set_latitude(52.37);
      x->set_longitude(4.89);
      // Both octets stay in range and no two nodes share an address: node 4999 gets 203.0.19.249.
      // This holds up to 64,000 nodes, where i / 250 would pass 255.
      x->set_ipv4("203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
      x->set_flags(static_cast<data::NodeFlag>(3));
      x->set_updated_at(Stamp(i));
      x->set_provider_id("p" + std::to_string(i % 9));
      // The decimal digits are read as one hexadecimal group, which takes at most four of them, so
      // this form is valid only for indexes below 10,000.
      x->set_ipv6("2001:db8::" + std::to_string(i));
      x->add_additional_ips("198.51.100." + std::to_string(i % 250));
      n.add_current_ids(x->id());
    }
    n.mutable_update()->mutable_last_update_at()->set_seconds(1765879200);
    out.nodes = n.SerializeAsString();
    return out;
  }();
  return s;
}

// Wraps section bytes as a successful server message, the form in which the catalogue's data
// handlers take them.
data::SMCMessage Answer(data::ServerMessage type, const std::string& payload) {
  data::SMCMessage m;
  m.set_type(type);
  m.set_success(true);
  m.set_payload(payload);
  return m;
}

// Ours: a fresh catalogue fed the four data answers.
bool Ours(const std::vector<data::SMCMessage>& answers) {
  CatalogHooks hooks;
  // Consumes each emitted value, so the compiler can't drop the work of building it.
  hooks.emit = [](std::string_view, std::any value) { benchmark::DoNotOptimize(value); };
  Catalog c{std::move(hooks)};
  // A handler's result tests true on error, and the first error skips the rest. The indexes rely
  // on the order in which BM_Pair fills the vector: regions, titles, groups, nodes.
  bool ok = !c.HandleRegionsData(answers[0]) && !c.HandleTitlesData(answers[1]) &&
            !c.HandleNodeGroupsData(answers[2]) && !c.HandleNodesData(answers[3]);
  return ok && c.GetNodes().size() == size_t(kNodes);
}

// P has to be named by the caller; R and F are deduced from the map and the accessor. The accessor
// returns the mutable list, because the records are moved out of the payload, not copied.
template <class P, class R, class F>
void Floor(const std::string& bytes, std::map<std::string, std::shared_ptr<const R>>& into, F records) {
  P p;
  p.ParseFromString(bytes);
  for (auto& r : *records(p)) {
    // The slot is looked up before the move below, while the record still holds its id. A repeated
    // id would replace the earlier record.
    auto& slot = into[r.id()];
    slot = std::make_shared<const R>(std::move(r));
  }
}

// The floor: parse each section and keep its records in plain maps.
bool Plain(const Sections& s) {
  std::map<std::string, std::shared_ptr<const data::Region>> regions;
  std::map<std::string, std::shared_ptr<const data::Title>> titles;
  std::map<std::string, std::shared_ptr<const data::NodeGroup>> groups;
  std::map<std::string, std::shared_ptr<const data::Node>> nodes;
  {
    // Written out because Floor keys its map by id(), while regions are keyed by tag().
    data::RegionsDataPayload p;
    p.ParseFromString(s.regions);
    for (auto& r : *p.mutable_regions()) {
      auto& slot = regions[r.tag()];
      slot = std::make_shared<const data::Region>(std::move(r));
    }
  }
  Floor<data::TitlesDataPayload>(s.titles, titles, [](auto& p) { return p.mutable_titles(); });
  Floor<data::NodeGroupsDataPayload>(s.groups, groups, [](auto& p) { return p.mutable_node_groups(); });
  Floor<data::NodesDataPayload>(s.nodes, nodes, [](auto& p) { return p.mutable_nodes(); });
  benchmark::DoNotOptimize(regions);
  return nodes.size() == size_t(kNodes) && regions.size() == size_t(kRegions);
}

using velkor::bench::Median;

// One iteration runs both sides, so the library's own time covers the pair. Each side is therefore
// timed by hand and its median published as a counter, which the summary reads.
void BM_Pair(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& s = Catalogue();
  std::vector<data::SMCMessage> answers = {Answer(data::CMD_REGIONS_DATA, s.regions),
                                           Answer(data::CMD_TITLES_DATA, s.titles),
                                           Answer(data::CMD_NODE_GROUPS_DATA, s.groups),
                                           Answer(data::CMD_NODES_DATA, s.nodes)};
  std::vector<double> ours, plain;
  bool ok = true;
  int64_t n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      auto t = Clock::now();
      // On even n ours runs at turn 0; on odd n the test is false at turn 0 and true at turn 1, so
      // the plain side goes first. Either way each side runs once per iteration.
      if ((turn == 0) == (n % 2 == 0)) {
        ok &= Ours(answers);
        // The clock is read after the call has returned, so tearing down the catalogue is part of
        // our time, as freeing the maps is part of the floor's.
        ours.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
      } else {
        ok &= Plain(s);
        plain.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
      }
    }
    ++n;
  }
  if (!ok) state.SkipWithError("a replay or parse failed");
  state.counters["nodes_bytes"] = double(s.nodes.size());
  state.counters["ours_ns"] = Median(&ours);
  state.counters["floor_ns"] = Median(&plain);
}

// The same pair under another name, run first so that the measured run starts with the sections
// built and the process warm. The summary doesn't read its counters.
BENCHMARK(BM_Pair)->Name("BM_WarmUp")->MinTime(0.5);
BENCHMARK(BM_Pair)->MinTime(6);

// The first sync of the same catalogue from the test server, once.
double FirstSyncMs() {
  const auto& s = Catalogue();
  testing::CoordServer server;
  // Without an HTTP port there is nothing to sync from; -1 is the failure value throughout this
  // function.
  if (!server.http) return -1;
  auto json = [](const google::protobuf::Message& m, const char* field) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(m, &text);
    // {"field":[...],...}: the list alone.
    size_t at = text.find(std::string("\"") + field + "\":");
    // The JSON printer leaves out an empty list by default, so a missing field means no records.
    if (at == std::string::npos) return std::string("[]");
    size_t begin = text.find('[', at);
    // Counts brackets because records hold lists of their own, such as a node's additional IPs:
    // the depth goes 1, 2, 1 and reaches 0 only at the outer list's end. Brackets inside strings
    // would be counted too, but the catalogue's texts have none.
    int depth = 0;
    for (size_t i = begin; i < text.size(); ++i) {
      if (text[i] == '[') ++depth;
      if (text[i] == ']' && --depth == 0) return text.substr(begin, i - begin + 1);
    }
    return std::string("[]");
  };
  data::RegionsDataPayload r;
  r.ParseFromString(s.regions);
  data::TitlesDataPayload t;
  t.ParseFromString(s.titles);
  data::NodeGroupsDataPayload g;
  g.ParseFromString(s.groups);
  data::NodesDataPayload n;
  n.ParseFromString(s.nodes);
  // The server gets its catalogue before the coordinator connects. The lists are looked up by
  // their JSON names, hence nodeGroups, while the request body uses node_groups.
  server.Control("POST", "/catalog",
                 R"({"regions":)" + json(r, "regions") + R"(,"titles":)" + json(t, "titles") + R"(,"node_groups":)" +
                     json(g, "nodeGroups") + R"(,"nodes":)" + json(n, "nodes") + "}");
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  for (uint8_t stage : {1, 2}) (void)c->Start({stage});
  c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.http)});
  c->Parts().session->SetToken("bench");
  // Started only now, so that launching the server, loading its catalogue and starting the
  // coordinator stay out of the figure.
  auto began = std::chrono::steady_clock::now();
  Error err = c->Parts().session->Connect();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  // Counted before the cancel and Close below, while the coordinator is still running.
  bool whole = c->Catalogue().GetNodes().size() == size_t(kNodes);
  cancel();
  (void)c->Close();
  return err || !whole ? -1 : ms;
}

// The initializer runs before main and is there for its side effect, registering the summary; the
// value itself means nothing.
const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::Counter;
    using velkor::bench::Report;
    // The library builds this name from the registration, minimum time included, so changing
    // MinTime(6) above means changing it here too.
    std::string run = "BM_Pair/min_time:6.000";
    double ours = Counter(run, "ours_ns"), floor = Counter(run, "floor_ns");
    Report("nodes_section_bytes", Counter(run, "nodes_bytes"));
    Report("replay_ms", ours / 1e6);
    Report("floor_ms", floor / 1e6);
    Report("first_sync_ms", FirstSyncMs());
    // Times are lower-is-better, so the floor goes on top: a floor of 8 ms against our 10 ms gives
    // 0.8, and 1 would mean no cost beyond the plain parse.
    Report("ratio", floor / ours);
  });
  return 0;
}();

}  // namespace bench_coord_sync
