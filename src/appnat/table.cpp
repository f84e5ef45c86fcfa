#include "appnat/table.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::appnat {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kLearnEvery = kSecond;
constexpr int64_t kRouteFresh = 120 * kSecond;
constexpr int kPortCandidates = 64;

uint16_t RandomPort() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return uint16_t(49152 + std::uniform_int_distribution<int>(0, 16383)(rng));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

common::netip::AddrPort AP(const IP& a, uint16_t port) { return {a.Addr(), port}; }

void SetMACs(std::span<uint8_t> frame, const HardwareAddr& dst, const HardwareAddr& src) {
  std::memcpy(frame.data(), dst.data(), 6);
  std::memcpy(frame.data() + 6, src.data(), 6);
}

}  // namespace

std::string PathKey(std::string_view path) {
  std::string key = Lower(path);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  // FNV-1a over the key's bytes.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  uint8_t head[6] = {k.proto, uint8_t(k.local.v6), uint8_t(k.lport >> 8), uint8_t(k.lport), uint8_t(k.rport >> 8),
                     uint8_t(k.rport)};
  mix(head, sizeof head);
  mix(k.local.b.data(), k.local.v6 ? 16 : 4);
  mix(k.remote.b.data(), k.remote.v6 ? 16 : 4);
  return size_t(h);
}

size_t Table::NICHash::operator()(const NIC& n) const {
  uint64_t v;
  std::memcpy(&v, n.data(), 8);
  return std::hash<uint64_t>{}(v);
}

Table::Table(Config cfg) : cfg_(std::move(cfg)) {}

int64_t Table::Now() const {
  if (cfg_.Now) return cfg_.Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Table::SetRules(const std::vector<adapter::AppRouteRule>& rules) {
  std::vector<Rule> kept;
  for (const auto& r : rules) {
    if (!r.Enabled || r.Path.empty() || r.Interface.empty()) continue;
    if (r.Kind != "exe" && r.Kind != "folder") continue;
    kept.push_back({r.Kind, PathKey(r.Path), Lower(r.Interface)});
  }
  bool any = !kept.empty();
  {
    std::unique_lock lock(rules_mu_);
    rules_ = std::move(kept);
  }
  active_.store(any);
}

std::string Table::InterfaceFor(const std::string& path) {
  if (path.empty()) return {};
  std::string key = PathKey(path);
  std::shared_lock lock(rules_mu_);
  const Rule* folder = nullptr;
  for (const Rule& r : rules_) {
    if (r.kind == "exe") {
      if (r.key == key) return r.iface;
    } else if (key.size() > r.key.size() && key.compare(0, r.key.size(), r.key) == 0 && key[r.key.size()] == '\\') {
      if (!folder || r.key.size() > folder->key.size()) folder = &r;
    }
  }
  return folder ? folder->iface : std::string();
}

void Table::SetAdapters(const std::vector<Adapter>& adapters) {
  std::unique_lock lock(nics_mu_);
  std::unordered_map<NIC, std::shared_ptr<NicRecord>, NICHash> next;
  for (const Adapter& a : adapters) {
    auto it = nics_.find(a.NIC);
    if (it != nics_.end() && it->second->mac == a.MAC) {
      it->second->SetFields(a);
      next[a.NIC] = it->second;
    } else {
      next[a.NIC] = std::make_shared<NicRecord>(a);
    }
  }
  nics_ = std::move(next);
}

std::shared_ptr<Table::NicRecord> Table::Nic(const NIC& nic) {
  std::shared_lock lock(nics_mu_);
  auto it = nics_.find(nic);
  return it == nics_.end() ? nullptr : it->second;
}

std::shared_ptr<Table::NicRecord> Table::NicByName(std::string_view name) {
  std::shared_lock lock(nics_mu_);
  for (const auto& [_, rec] : nics_) {
    if (EqualFold(rec->Fields()->Name, name)) return rec;
  }
  return nullptr;
}

void Table::Learn(const NIC& nic, std::span<uint8_t> frame) {
  auto rec = Nic(nic);
  if (!rec || !rec->Fields()->Ethernet) return;
  int64_t t = Now();
  int64_t last = rec->learned_at.load();
  if (t - last < kLearnEvery) return;
  Pkt p;
  if (!Parse(frame, p) || !Public(p.dst) || !GlobalUnicast(p.src)) return;
  if (!rec->learned_at.compare_exchange_strong(last, t)) return;
  std::lock_guard lock(rec->mu);
  Learned& l = p.ipv6 ? rec->v6 : rec->v4;
  l.addr = p.src;
  l.set = true;
  std::memcpy(l.gw.data(), frame.data(), 6);
  l.has_gw = true;
  uint64_t gw = 0;
  std::memcpy(&gw, l.gw.data(), 6);
  (p.ipv6 ? rec->gw6 : rec->gw4).store(gw, std::memory_order_relaxed);
  l.at = t;
}

Table::Route Table::RouteOf(NicRecord& n, bool v6, int64_t t) {
  std::lock_guard lock(n.mu);
  const Learned& l = v6 ? n.v6 : n.v4;
  if (!l.set || !l.has_gw || t - l.at > kRouteFresh) return {};
  return {true, l.addr, l.gw};
}

std::pair<NIC, bool> Table::Outbound(const NIC& nic, std::span<uint8_t> frame, const PathFunc& path) {
  if (!active_.load(std::memory_order_relaxed) && count_.load(std::memory_order_relaxed) == 0) return {{}, false};
  Pkt p;
  if (!Parse(frame, p) || (p.proto != kProtoTCP && p.proto != kProtoUDP) || !Public(p.dst)) return {{}, false};
  FlowKey key{p.proto, p.src, p.sport, p.dst, p.dport};
  std::shared_ptr<Flow> flow = by_a_.Find(key);
  if (flow && flow->a->nic != nic) flow = nullptr;
  if (!flow) {
    bool opens = p.proto == kProtoUDP || ((p.tcpFlags & kTCPSyn) && !(p.tcpFlags & kTCPAck));
    if (!active_.load() || !opens) return {{}, false};
    flow = NewFlow(p, path, nic, key);
    if (!flow) return {{}, false};
  }
  int64_t t = Now();
  flow->last_seen.store(t, std::memory_order_relaxed);
  if (p.proto == kProtoTCP) {
    if (p.tcpFlags & kTCPFin) flow->fin_out.store(true, std::memory_order_relaxed);
    if (p.tcpFlags & kTCPRst) flow->reset.store(true, std::memory_order_relaxed);
  }
  NicRecord& b = *flow->b;
  // The last next hop B learned, even when its route has gone stale.
  HardwareAddr gw{};
  uint64_t packed = (p.ipv6 ? b.gw6 : b.gw4).load(std::memory_order_relaxed);
  std::memcpy(gw.data(), &packed, 6);
  SetMACs(frame, gw, b.mac);
  SetSrc(p, flow->b_key.local, flow->b_key.lport);
  if (p.proto == kProtoTCP && (p.tcpFlags & kTCPSyn)) ClampMSS(p, MssFor(b.Fields()->MTU, p.ipv6));
  return {b.nic, true};
}

std::shared_ptr<Table::Flow> Table::NewFlow(Pkt& p, const PathFunc& path, const NIC& a_nic, const FlowKey& key) {
  auto a = Nic(a_nic);
  if (!a || !a->Fields()->Ethernet || !path) return nullptr;
  std::string program = path(p.proto == kProtoTCP ? "tcp" : "udp", AP(key.local, key.lport), AP(key.remote, key.rport));
  std::string iface = InterfaceFor(program);
  if (iface.empty()) return nullptr;
  auto b = NicByName(iface);
  if (!b || b->nic == a->nic) return nullptr;
  auto b_fields = b->Fields();
  if (!b_fields->Ethernet) return nullptr;
  Route r = RouteOf(*b, p.ipv6, Now());
  if (!r.ok) {
    const char* family = p.ipv6 ? "IPv6" : "IPv4";
    bool first;
    {
      std::lock_guard lock(warned_mu_);
      first = warned_.insert(iface + "|" + family).second;
    }
    if (first && cfg_.Logf) {
      cfg_.Logf("app internet: " + b_fields->Name + " has no " + family + " internet seen yet; " + program +
                " stays on the default internet");
    }
    return nullptr;
  }
  auto flow = std::make_shared<Flow>();
  flow->a = a;
  flow->b = b;
  flow->a_key = key;
  std::memcpy(flow->a_mac.data(), p.buf.data() + 6, 6);
  std::memcpy(flow->a_gw.data(), p.buf.data(), 6);
  std::lock_guard lock(flows_mu_);
  if (auto made = by_a_.Find(key)) return made;
  for (int i = 0; i < kPortCandidates; i++) {
    FlowKey candidate{key.proto, r.addr, i == 0 ? key.lport : RandomPort(), key.remote, key.rport};
    if (by_b_.Find(candidate)) continue;
    flow->b_key = candidate;
    by_b_.Insert(candidate, flow);  // B first: a reply finds its flow once A's side is there
    by_a_.Insert(key, flow);
    count_.store(++flows_);
    return flow;
  }
  return nullptr;
}

std::pair<NIC, bool> Table::Inbound(const NIC& nic, std::span<uint8_t> frame) {
  if (count_.load(std::memory_order_relaxed) == 0) return {{}, false};
  Pkt p;
  if (!Parse(frame, p)) return {{}, false};
  if (p.proto != kProtoTCP && p.proto != kProtoUDP) return InboundICMP(nic, p);
  FlowKey key{p.proto, p.dst, p.dport, p.src, p.sport};
  std::shared_ptr<Flow> flow = by_b_.Find(key);
  if (!flow || flow->b->nic != nic) return {{}, false};
  flow->last_seen.store(Now(), std::memory_order_relaxed);
  flow->answered.store(true, std::memory_order_relaxed);
  if (p.proto == kProtoTCP) {
    if (p.tcpFlags & kTCPFin) flow->fin_in.store(true, std::memory_order_relaxed);
    if (p.tcpFlags & kTCPRst) flow->reset.store(true, std::memory_order_relaxed);
  }
  SetMACs(frame, flow->a_mac, flow->a_gw);
  SetDst(p, flow->a_key.local, flow->a_key.lport);
  if (p.proto == kProtoTCP && (p.tcpFlags & kTCPSyn)) ClampMSS(p, MssFor(flow->b->Fields()->MTU, p.ipv6));
  return {flow->a->nic, true};
}

std::pair<NIC, bool> Table::InboundICMP(const NIC& nic, Pkt& p) {
  Quoted q;
  if (!ICMPError(p, q)) return {{}, false};
  FlowKey key{q.proto, q.src, q.sport, q.dst, q.dport};
  std::shared_ptr<Flow> flow = by_b_.Find(key);
  if (!flow || flow->b->nic != nic) return {{}, false};
  SetMACs(p.buf, flow->a_mac, flow->a_gw);
  RewriteICMPError(p, flow->a_key.local, flow->a_key.lport, q);
  return {flow->a->nic, true};
}

void Table::Sweep(int64_t t) {
  std::lock_guard lock(flows_mu_);
  auto gone = by_a_.EraseIf([t](const Flow& f) {
    int64_t limit;
    if (f.a_key.proto == kProtoUDP) {
      limit = 120 * kSecond;
    } else if (f.reset.load() || (f.fin_out.load() && f.fin_in.load())) {
      limit = 10 * kSecond;
    } else if (f.answered.load()) {
      limit = 600 * kSecond;
    } else {
      limit = 30 * kSecond;
    }
    return t - f.last_seen.load() >= limit;
  });
  for (const auto& f : gone) by_b_.Erase(f->b_key);
  flows_ -= int64_t(gone.size());
  count_.store(flows_);
}

void Table::Run(const runtime::Context& ctx) {
  auto ticker = runtime::Ticker::New(runtime::ClockFrom(ctx), std::chrono::seconds(5));
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    if (runtime::Select({&done, &ticked}) == 0) break;
    Sweep(Now());
  }
  ticker->Stop();
}

}  // namespace velkor::appnat
