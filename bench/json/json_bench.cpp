// Decoding and encoding a realistic options document (a few hundred route
// rules) into typed records, against nlohmann-json's parse plus conversion
// into the same records (and conversion plus dump for encoding).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "common/alloc_count.h"
#include "common/bench.h"
#include "json/json.h"

namespace bench_json {

using velkor::json::Record;

// One route rule. The member defaults double as the meaning of an absent key: the encoders leave
// out empty, false or zero members, and a decoder that finds no key leaves the default in place. A
// rule with order 0 therefore loses its "order" key and still comes back as 0.
struct Rule {
  std::string type;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> ip_cidr;
  std::vector<uint16_t> port;
  std::vector<std::string> process_name;
  std::string network;
  bool invert = false;
  std::string outbound;
  int64_t order = 0;
};
// The keys in these tags have to stay the same as those in from_json and to_json below, because
// the peer parses the document written from these descriptions. A key renamed only here would make
// Opt leave the default without an error.
inline void JSONDescribe(Record<Rule>& r) {
  r.Name("option.Rule");
  r.Field("Type", &Rule::type, "type,omitempty");
  r.Field("Domain", &Rule::domain, "domain,omitempty");
  r.Field("DomainSuffix", &Rule::domain_suffix, "domain_suffix,omitempty");
  r.Field("IPCIDR", &Rule::ip_cidr, "ip_cidr,omitempty");
  r.Field("Port", &Rule::port, "port,omitempty");
  r.Field("ProcessName", &Rule::process_name, "process_name,omitempty");
  r.Field("Network", &Rule::network, "network,omitempty");
  r.Field("Invert", &Rule::invert, "invert,omitempty");
  r.Field("Outbound", &Rule::outbound, "outbound,omitempty");
  r.Field("Order", &Rule::order, "order,omitempty");
}

struct DNSServer {
  std::string tag;
  std::string address;
  std::string detour;
  uint32_t timeout_ms = 0;
};
// "tag" and "address" carry no omitempty because from_json reads them with at(), which throws when
// the key is missing.
inline void JSONDescribe(Record<DNSServer>& r) {
  r.Name("option.DNSServer");
  r.Field("Tag", &DNSServer::tag, "tag");
  r.Field("Address", &DNSServer::address, "address");
  r.Field("Detour", &DNSServer::detour, "detour,omitempty");
  r.Field("TimeoutMs", &DNSServer::timeout_ms, "timeout_ms,omitempty");
}

struct Outbound {
  std::string type;
  std::string tag;
  std::string server;
  uint16_t server_port = 0;
  std::vector<std::string> interfaces;
  double weight = 0;
};
inline void JSONDescribe(Record<Outbound>& r) {
  r.Name("option.Outbound");
  r.Field("Type", &Outbound::type, "type");
  r.Field("Tag", &Outbound::tag, "tag");
  r.Field("Server", &Outbound::server, "server,omitempty");
  r.Field("ServerPort", &Outbound::server_port, "server_port,omitempty");
  r.Field("Interfaces", &Outbound::interfaces, "interfaces,omitempty");
  r.Field("Weight", &Outbound::weight, "weight,omitempty");
}

struct Options {
  std::string log_level;
  std::vector<DNSServer> dns_servers;
  std::vector<Rule> rules;
  std::vector<Outbound> outbounds;
  std::string final;
};
// None of the five keys has omitempty, which matches the at() calls in from_json for Options.
inline void JSONDescribe(Record<Options>& r) {
  r.Name("option.Options");
  r.Field("LogLevel", &Options::log_level, "log_level");
  r.Field("DNSServers", &Options::dns_servers, "dns_servers");
  r.Field("Rules", &Options::rules, "rules");
  r.Field("Outbounds", &Options::outbounds, "outbounds");
  r.Field("Final", &Options::final, "final");
}

// The peer's conversions, written as a user of nlohmann would.
template <class T>
void Opt(const nlohmann::json& j, const char* key, T& out) {
  // find() returns end() for an absent key and also when j is not an object, so out keeps its
  // value in both cases. A key that is present with null is not treated as absent: get_to throws a
  // type error for the strings, numbers and lists used here.
  auto it = j.find(key);
  if (it != j.end()) it->get_to(out);
}
void from_json(const nlohmann::json& j, Rule& r) {
  Opt(j, "type", r.type);
  Opt(j, "domain", r.domain);
  Opt(j, "domain_suffix", r.domain_suffix);
  Opt(j, "ip_cidr", r.ip_cidr);
  Opt(j, "port", r.port);
  Opt(j, "process_name", r.process_name);
  Opt(j, "network", r.network);
  Opt(j, "invert", r.invert);
  Opt(j, "outbound", r.outbound);
  Opt(j, "order", r.order);
}
void to_json(nlohmann::json& j, const Rule& r) {
  // A default json value is null, so without this a rule with only default members would be
  // encoded as null instead of {}.
  j = nlohmann::json::object();
  if (!r.type.empty()) j["type"] = r.type;
  if (!r.domain.empty()) j["domain"] = r.domain;
  if (!r.domain_suffix.empty()) j["domain_suffix"] = r.domain_suffix;
  if (!r.ip_cidr.empty()) j["ip_cidr"] = r.ip_cidr;
  if (!r.port.empty()) j["port"] = r.port;
  if (!r.process_name.empty()) j["process_name"] = r.process_name;
  if (!r.network.empty()) j["network"] = r.network;
  if (r.invert) j["invert"] = r.invert;
  if (!r.outbound.empty()) j["outbound"] = r.outbound;
  if (r.order) j["order"] = r.order;
}
void from_json(const nlohmann::json& j, DNSServer& s) {
  j.at("tag").get_to(s.tag);
  j.at("address").get_to(s.address);
  Opt(j, "detour", s.detour);
  Opt(j, "timeout_ms", s.timeout_ms);
}
void to_json(nlohmann::json& j, const DNSServer& s) {
  // nlohmann turns a list of pairs that each start with a string into an object. Both keys are
  // written even when their values are empty, as the at() calls in from_json need.
  j = {{"tag", s.tag}, {"address", s.address}};
  if (!s.detour.empty()) j["detour"] = s.detour;
  if (s.timeout_ms) j["timeout_ms"] = s.timeout_ms;
}
void from_json(const nlohmann::json& j, Outbound& o) {
  j.at("type").get_to(o.type);
  j.at("tag").get_to(o.tag);
  Opt(j, "server", o.server);
  Opt(j, "server_port", o.server_port);
  Opt(j, "interfaces", o.interfaces);
  Opt(j, "weight", o.weight);
}
void to_json(nlohmann::json& j, const Outbound& o) {
  j = {{"type", o.type}, {"tag", o.tag}};
  if (!o.server.empty()) j["server"] = o.server;
  if (o.server_port) j["server_port"] = o.server_port;
  if (!o.interfaces.empty()) j["interfaces"] = o.interfaces;
  if (o.weight != 0) j["weight"] = o.weight;
}
// The vectors are converted element by element through the from_json overloads above, found by
// argument-dependent lookup; they must stay in the namespace of the records.
void from_json(const nlohmann::json& j, Options& o) {
  j.at("log_level").get_to(o.log_level);
  j.at("dns_servers").get_to(o.dns_servers);
  j.at("rules").get_to(o.rules);
  j.at("outbounds").get_to(o.outbounds);
  j.at("final").get_to(o.final);
}
void to_json(nlohmann::json& j, const Options& o) {
  j = {{"log_level", o.log_level},
       {"dns_servers", o.dns_servers},
       {"rules", o.rules},
       {"outbounds", o.outbounds},
       {"final", o.final}};
}

// Builds the input from loop counters alone, so its content is the same in each process. The 300
// rules split into four shapes of 75, so that strings, lists, numbers and absent keys all occur.
std::string MakeDocument() {
  Options o;
  o.log_level = "error";
  o.final = "direct";
  for (int i = 0; i < 8; i++) {
    o.dns_servers.push_back({"dns-" + std::to_string(i), "tls://1.1.1." + std::to_string(i), "direct", 5000});
  }
  for (int i = 0; i < 300; i++) {
    Rule r;
    r.order = i;
    // Every third rule goes to "direct": i = 0, 3, 6 and so on, 100 of the 300.
    r.outbound = i % 3 ? "vrn" : "direct";
    switch (i % 4) {
      case 0:
        r.domain_suffix = {"game" + std::to_string(i) + ".example.com", "cdn" + std::to_string(i) + ".example.net"};
        r.domain = {"login.title" + std::to_string(i) + ".example.org"};
        break;
      case 1:
        r.ip_cidr = {"10." + std::to_string(i % 256) + ".0.0/16", "2001:db8:" + std::to_string(i) + "::/48",
                     "192.0.2." + std::to_string(i % 256) + "/32"};
        // The cast is needed because narrowing a non-constant int inside braces does not compile.
        // The highest value is 27297, at i = 297.
        r.port = {static_cast<uint16_t>(27000 + i), 443, 3478};
        r.network = "udp";
        break;
      case 2:
        r.process_name = {"Title" + std::to_string(i) + ".exe", "Launcher" + std::to_string(i) + ".exe"};
        // This case sees i = 2, 6, 10, 14 and so on; every second one (2, 10, 18) is inverted, and
        // the others omit the key.
        r.invert = i % 8 == 2;
        break;
      default:
        r.type = "default";
        r.domain = {"a" + std::to_string(i) + ".example", "b" + std::to_string(i) + ".example"};
        r.port = {80, 8080};
    }
    o.rules.push_back(std::move(r));
  }
  for (int i = 0; i < 20; i++) {
    // The weights run from 1.0 down to 0.05. Many, such as 1/3, have no exact binary form, so long
    // fractions are part of the work, and none is 0, which would drop the key.
    o.outbounds.push_back({"vrn", "node-" + std::to_string(i), "relay" + std::to_string(i) + ".example.com",
                           static_cast<uint16_t>(4000 + i), {"eth0", "wlan0"}, 1.0 / (i + 1)});
  }
  return *velkor::json::Marshal(o);
}

// The static is built on the first call. The benchmarks call this ahead of their timed loops, so
// building the document is not measured.
const std::string& Document() {
  static const std::string doc = MakeDocument();
  return doc;
}

void BM_OursDecode(benchmark::State& state) {
  const std::string& doc = Document();
  uint64_t allocs = 0;
  for (auto _ : state) {
    // A fresh record per iteration keeps a decode from reusing the capacity of the previous one's
    // strings and vectors.
    Options o;
    uint64_t before = velkor::bench::Allocations();
    velkor::Error err = velkor::json::Unmarshal(doc, &o);
    // Overwritten each time, so the counter reports the last iteration's allocations, not a sum.
    // Destroying o comes after this reading but still falls within the timed loop.
    allocs = velkor::bench::Allocations() - before;
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(o);
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_OursDecode);

void BM_NlohmannDecode(benchmark::State& state) {
  const std::string& doc = Document();
  uint64_t allocs = 0;
  for (auto _ : state) {
    Options o;
    uint64_t before = velkor::bench::Allocations();
    // Two steps are measured together: parsing into a generic tree, then copying from that tree
    // into the records.
    nlohmann::json::parse(doc).get_to(o);
    allocs = velkor::bench::Allocations() - before;
    benchmark::DoNotOptimize(o);
  }
  state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_NlohmannDecode);

void BM_OursEncode(benchmark::State& state) {
  // Decoded once outside the loop; both encode benchmarks start from equal records.
  Options o;
  (void)velkor::json::Unmarshal(Document(), &o);
  for (auto _ : state) {
    auto out = velkor::json::Marshal(o);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OursEncode);

void BM_NlohmannEncode(benchmark::State& state) {
  Options o;
  (void)velkor::json::Unmarshal(Document(), &o);
  for (auto _ : state) {
    // Builds the whole tree from the records before dumping it. nlohmann's default object sorts
    // its keys, so "dns_servers" comes out before "final".
    std::string out = nlohmann::json(o).dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannEncode);

// The variable exists for its initializer, which registers the summary callback during static
// initialization. The callback looks results up by name, so these strings must follow any renaming
// of the benchmark functions.
const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::NsPerOp;
    using velkor::bench::Report;
    double od = NsPerOp("BM_OursDecode"), nd = NsPerOp("BM_NlohmannDecode");
    double oe = NsPerOp("BM_OursEncode"), ne = NsPerOp("BM_NlohmannEncode");
    double bytes = velkor::bench::Counter("BM_OursDecode", "bytes");
    double allocs = velkor::bench::Counter("BM_OursDecode", "allocs");
    Report("document_bytes", bytes);
    // Bytes per nanosecond times 1000 gives megabytes of 10^6 bytes per second: 60000 bytes in
    // 100000 ns are 0.6 bytes/ns, or 600 MB/s.
    Report("decode_mb_per_s", bytes / od * 1e3);
    Report("decode_allocs", allocs);
    // Here a kB is 1024 bytes, unlike the decimal megabytes above.
    Report("decode_allocs_per_kb", allocs / (bytes / 1024));
    Report("nlohmann_decode_allocs", velkor::bench::Counter("BM_NlohmannDecode", "allocs"));
    // Peer time over our time, so above 1 means ours is faster: 300000 ns against 100000 ns gives
    // 3.
    Report("decode_ratio", nd / od);
    Report("encode_ratio", ne / oe);
    // The headline ratio repeats the decoding figure; encoding does not enter it.
    Report("ratio", nd / od);
  });
  return 0;
}();

}  // namespace bench_json
