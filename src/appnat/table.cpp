/*
 * Sends the traffic of chosen programs out through another adapter by network address translation.
 * Outbound looks up a frame's flow and, for a new one, has NewFlow match the program against the
 * rules, take the route Learn saw on the target adapter and store two entries: one in out_ under
 * the program's addresses, one in in_ under the translated ones for Inbound. Packet threads look
 * up without a lock inside a grace section, while the flow arrays are changed under flows_mu_ and
 * unlinked memory goes through retirer_. Sweep expires idle flows and must run regularly, which
 * Run sees to.
 */
#include "appnat/table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>

#include <sys/mman.h>

#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::appnat {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kLearnEvery = kSecond;
constexpr int64_t kRouteFresh = 120 * kSecond;
// The program's own port is tried first, then up to 63 random ones.
constexpr int kPortCandidates = 64;

// Draws from 49152 to 65535, so the sum fits 16 bits. The generator is shared and has no locking
// of its own, hence the mutex.
uint16_t RandomPort() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return uint16_t(49152 + std::uniform_int_distribution<int>(0, 16383)(rng));
}

// Folds ASCII letters alone. Bytes of UTF-8 sequences pass unchanged, so other letters still
// compare case-sensitively.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

common::netip::AddrPort AP(const IP& a, uint16_t port) { return {a.Addr(), port}; }

// A slot goes from empty to live to dead and is not reused; dead slots vanish when Rebuild copies
// the array.
constexpr uint32_t kEmpty = 0, kLive = 1, kDead = 2;
constexpr uint32_t kFin = 1, kRst = 2, kAnswered = 4;
constexpr size_t kMinSlots = 64;
constexpr size_t kHugePage = size_t(2) << 20;

// Bits of w[0]: protocol 0 to 7, IPv6 flag 8, local port 16 to 31, remote port 32 to 47. TCP over
// IPv4 from port 40000 to 443 gives 0x1BB9C400006. FrameWords must build identical words for the
// same flow, or frames would miss the entries stored under a key made here.
void Words(uint8_t proto, const IP& local, uint16_t lport, const IP& remote, uint16_t rport, uint64_t w[5]) {
  w[0] = uint64_t(proto) | uint64_t(local.v6) << 8 | uint64_t(lport) << 16 | uint64_t(rport) << 32;
  std::memcpy(&w[1], local.b.data(), 16);
  std::memcpy(&w[3], remote.b.data(), 16);
}

// The key as the frame holds it, without going through IP values (whose
// narrow stores the wide loads of Words could not take over). reversed: the
// frame's destination is the local end.
void FrameWords(const Pkt& p, bool reversed, uint64_t w[5]) {
  const uint8_t* f = p.buf.data();
  uint16_t lport = reversed ? p.dport : p.sport, rport = reversed ? p.sport : p.dport;
  w[0] = uint64_t(p.proto) | uint64_t(p.ipv6) << 8 | uint64_t(lport) << 16 | uint64_t(rport) << 32;
  if (p.ipv6) {
    // After the 14-byte Ethernet header the IPv6 source lies at 22 and the destination at 38; the
    // IPv4 ones below lie at 26 and 30.
    std::memcpy(&w[1], f + (reversed ? 38 : 22), 16);
    std::memcpy(&w[3], f + (reversed ? 22 : 38), 16);
    return;
  }
  uint32_t src, dst;
  std::memcpy(&src, f + 26, 4);
  std::memcpy(&dst, f + 30, 4);
  // The four bytes keep their memory order and are widened with zeros, which on a little-endian
  // machine equals the 16-byte copy in Words for an IPv4 address padded with zeros.
  w[1] = reversed ? dst : src;
  w[3] = reversed ? src : dst;
  w[2] = w[4] = 0;
}

// Both halves of a 64 by 64-bit product folded together.
uint64_t Mum(uint64_t a, uint64_t b) {
  __uint128_t r = __uint128_t(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}

// Three independent multiplies of word pairs, then one more: the chain of a
// multiply per word cost several nanoseconds per frame.
uint64_t MixWords(uint64_t seed, const uint64_t w[5]) {
  // The seed enters all four products, so tables with different seeds place the same flows in
  // different slots.
  uint64_t h = Mum(w[0] ^ seed ^ 0xA0761D6478BD642Full, w[1] ^ 0xE7037ED1A0B428DBull) ^
               Mum(w[2] ^ 0x8EBC6AF09C88C6E3ull, w[3] ^ seed ^ 0x589965CC75374CC3ull) ^
               Mum(w[4] ^ 0x1D8E4E27C47D124Full, seed ^ 0x9E3779B97F4A7C15ull);
  return Mum(h ^ 0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull ^ seed);
}

// Makes one word, so a slot holds it in a single atomic: port in bits 0 to 15, three flags in 16
// to 18, the sums in 32 to 47 and 48 to 63. Read and Translate take it apart and must follow a
// change of layout.
uint64_t PackRewrite(const PlannedRewrite& r) {
  return uint64_t(r.port) | uint64_t(r.addr.v6) << 16 | uint64_t(r.addr_changes) << 17 |
         uint64_t(r.port_changes) << 18 | uint64_t(r.ip_sum) << 32 | uint64_t(r.l4_sum) << 48;
}

uint64_t Pack(const NIC& n) {
  uint64_t v;
  std::memcpy(&v, n.data(), 8);
  return v;
}
NIC Unpack(uint64_t v) {
  NIC n;
  std::memcpy(n.data(), &v, 8);
  return n;
}

uint64_t Seed() {
  std::random_device rd;
  return uint64_t(rd()) << 32 | rd();
}

}  // namespace

// Makes rule paths and program paths comparable: C:/Games/ and c:\games both become c:\games. The
// separator check in InterfaceFor relies on the trailing backslash being gone.
std::string PathKey(std::string_view path) {
  std::string key = Lower(path);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t w[5];
  Words(k.proto, k.local, k.lport, k.remote, k.rport, w);
  return size_t(MixWords(0, w));
}

size_t Table::NICHash::operator()(const NIC& n) const {
  uint64_t v;
  std::memcpy(&v, n.data(), 8);
  return std::hash<uint64_t>{}(v);
}

Table::Table(Config cfg) : cfg_(std::move(cfg)), seed_(Seed()) {}

// Frees the arrays and vias at once, without the retirer, so no packet thread may still be in a
// lookup.
Table::~Table() {
  delete out_.load();
  delete in_.load();
  for (Via* p : vias_) delete p;
}

int64_t Table::Now() const {
  // A configured clock replaces the system one and must count nanoseconds too, as the limits do.
  if (cfg_.Now) return cfg_.Now();
  // Every frame reads it: the coarse wall clock (a few milliseconds' steps)
  // costs a quarter of the fine one and is ample for limits of 10 s and more.
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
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
  // Flows outlive the rules that made them: Outbound still serves them while count_ is not 0.
  active_.store(any);
}

std::string Table::InterfaceFor(const std::string& path) {
  if (path.empty()) return {};
  std::string key = PathKey(path);
  std::shared_lock lock(rules_mu_);
  // An exact exe rule returns at once and so beats a folder rule wherever it stands in the list.
  // Among folders the longest key wins, and the first of equal length. The separator check keeps
  // folder c:\app from matching c:\apple\x.exe, where the character at index 6 is an l and not a
  // backslash.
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
    // Keeps the record while the MAC is the same, so its learned route survives; a new MAC starts
    // afresh. A record that drops out lives on while a flow in held_ or a caller still owns it.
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

// Takes an adapter's address and next hop from a frame it sends: towards a public destination, the
// source is its own address and the destination MAC is the router's.
void Table::Learn(const NIC& nic, std::span<uint8_t> frame) {
  auto rec = Nic(nic);
  if (!rec || !rec->Fields()->Ethernet) return;
  int64_t t = Now();
  int64_t last = rec->learned_at.load();
  if (t - last < kLearnEvery) return;
  Pkt p;
  // Checked before the time is claimed, so an unusable frame does not use up this second's turn.
  if (!Parse(frame, p) || !Public(p.dst) || !GlobalUnicast(p.src)) return;
  // Of several threads that read the same old time, one wins the exchange and the others leave.
  if (!rec->learned_at.compare_exchange_strong(last, t)) return;
  std::lock_guard lock(rec->mu);
  Learned& l = p.ipv6 ? rec->v6 : rec->v4;
  l.addr = p.src;
  l.set = true;
  std::memcpy(l.gw.data(), frame.data(), 6);
  l.has_gw = true;
  // The MAC also goes into an atomic, its upper two bytes zero, so Outbound can read it without
  // the record's lock.
  uint64_t gw = 0;
  std::memcpy(&gw, l.gw.data(), 6);
  (p.ipv6 ? rec->gw6 : rec->gw4).store(gw, std::memory_order_relaxed);
  l.at = t;
}

Table::Route Table::RouteOf(NicRecord& n, bool v6, int64_t t) {
  std::lock_guard lock(n.mu);
  const Learned& l = v6 ? n.v6 : n.v4;
  // A route still counts at exactly 120 s. After that new flows are refused, while existing ones
  // go on with the stored next hop.
  if (!l.set || !l.has_gw || t - l.at > kRouteFresh) return {};
  return {true, l.addr, l.gw};
}

// n must be a power of two, because mask replaces the modulo when probing.
Table::Slots::Slots(size_t n)
    : mask(n - 1), at(static_cast<Slot*>(std::aligned_alloc(n * sizeof(Slot) >= kHugePage ? kHugePage : alignof(Slot),
                                                             n * sizeof(Slot)))) {
  if (!at) throw std::bad_alloc();
  if (n * sizeof(Slot) >= kHugePage) madvise(at, n * sizeof(Slot), MADV_HUGEPAGE);  // a hint: refusals are fine
  // aligned_alloc gives raw memory, so the slots are constructed in place; the destructor likewise
  // has to destroy and free them, not delete them.
  std::uninitialized_default_construct_n(at, n);
}

Table::Slots::~Slots() {
  std::destroy_n(at, mask + 1);
  std::free(at);
}

uint64_t Table::Hash(const Key& k) const { return MixWords(seed_, k.w); }

// Find has read the state with acquire, so relaxed loads see the published key. IPv4 packs the
// local address low and the remote one high into key[1], which leaves two comparisons; the family
// bit in w[0] keeps the two layouts apart.
bool Table::Matches(const Slot& x, const Key& k) {
  if (x.key[0].load(std::memory_order_relaxed) != k.w[0]) return false;
  if (!(k.w[0] >> 8 & 1)) return x.key[1].load(std::memory_order_relaxed) == (k.w[1] | k.w[3] << 32);
  return x.key[1].load(std::memory_order_relaxed) == k.w[1] && x.key[2].load(std::memory_order_relaxed) == k.w[2] &&
         x.remote6[0].load(std::memory_order_relaxed) == k.w[3] &&
         x.remote6[1].load(std::memory_order_relaxed) == k.w[4];
}

// Undoes the packing done by Write. Rebuild needs the full key for hashing, Sweep for finding the
// other direction.
void Table::KeyOf(const Slot& x, Key& k) {
  k.w[0] = x.key[0].load(std::memory_order_relaxed);
  uint64_t w1 = x.key[1].load(std::memory_order_relaxed);
  if (!(k.w[0] >> 8 & 1)) {
    k.w[1] = w1 & 0xFFFFFFFF;
    k.w[3] = w1 >> 32;
    k.w[2] = k.w[4] = 0;
    return;
  }
  k.w[1] = w1;
  k.w[2] = x.key[2].load(std::memory_order_relaxed);
  k.w[3] = x.remote6[0].load(std::memory_order_relaxed);
  k.w[4] = x.remote6[1].load(std::memory_order_relaxed);
}

void Table::Read(const Slot& x, Entry& e) {
  uint64_t w = x.rw.load(std::memory_order_relaxed);
  e.rw.port = uint16_t(w);
  e.rw.addr.v6 = w >> 16 & 1;
  e.rw.addr_changes = w >> 17 & 1;
  e.rw.port_changes = w >> 18 & 1;
  e.rw.ip_sum = uint16_t(w >> 32);
  e.rw.l4_sum = uint16_t(w >> 48);
  uint64_t a[2] = {x.addr.load(std::memory_order_relaxed), e.rw.addr.v6 ? x.addr6.load(std::memory_order_relaxed) : 0};
  std::memcpy(e.rw.addr.b.data(), a, 16);
  e.via = reinterpret_cast<Via*>(x.via.load(std::memory_order_relaxed));
}

// Fills a vacant slot. Its key and rewrite do not change afterwards, so readers need no lock. For
// IPv4 remote6 stays unwritten, as Matches and KeyOf do not read it then.
void Table::Write(Slot& x, const Key& k, const Entry& e, int64_t last, uint32_t flags) {
  x.key[0].store(k.w[0], std::memory_order_relaxed);
  if (!(k.w[0] >> 8 & 1)) {
    x.key[1].store(k.w[1] | k.w[3] << 32, std::memory_order_relaxed);
    x.key[2].store(0, std::memory_order_relaxed);
  } else {
    x.key[1].store(k.w[1], std::memory_order_relaxed);
    x.key[2].store(k.w[2], std::memory_order_relaxed);
    x.remote6[0].store(k.w[3], std::memory_order_relaxed);
    x.remote6[1].store(k.w[4], std::memory_order_relaxed);
  }
  uint64_t a[2];
  std::memcpy(a, e.rw.addr.b.data(), 16);
  x.addr.store(a[0], std::memory_order_relaxed);
  x.addr6.store(a[1], std::memory_order_relaxed);
  x.rw.store(PackRewrite(e.rw), std::memory_order_relaxed);
  x.via.store(reinterpret_cast<uintptr_t>(e.via), std::memory_order_relaxed);
  x.last.store(last, std::memory_order_relaxed);
  x.flags.store(flags, std::memory_order_relaxed);
  x.state.store(kLive, std::memory_order_release);  // publishes the words above
}

// Probes linearly from the hash and wraps at the end. Dead slots are stepped over, since an entry
// may have been stored beyond one while it was live. The caller must hold flows_mu_ or stay in a
// grace section for as long as it uses the result.
Table::Slot* Table::Find(Slots* s, const Key& k) const {
  if (!s) return nullptr;
  size_t i = Hash(k) & s->mask;
  const bool v6 = k.w[0] >> 8 & 1;
  for (size_t n = 0; n <= s->mask; n++, i = (i + 1) & s->mask) {
    Slot& x = s->at[i];
    if (v6) __builtin_prefetch(reinterpret_cast<const char*>(&x) + 64);  // its half, fetched beside the first
    uint32_t state = x.state.load(std::memory_order_acquire);
    if (state == kEmpty) return nullptr;  // entries are never moved back to empty
    if (state != kLive || !Matches(x, k)) continue;
    return &x;
  }
  return nullptr;
}

// Passes over dead slots as well: a thread may still be reading one, and reuse would change the
// key under it. It does not look for duplicates, so NewFlow runs Find first.
Table::Slot* Table::Vacant(Slots& s, const Key& k) const {
  size_t i = Hash(k) & s.mask;
  for (size_t n = 0; n <= s.mask; n++, i = (i + 1) & s.mask) {
    if (s.at[i].state.load(std::memory_order_relaxed) == kEmpty) return &s.at[i];
  }
  return nullptr;  // not reached: arrays are kept at most three quarters used
}

// Copies the live entries into an array whose size is the smallest power of two that is at least
// 64 and twice need, so it starts at most half full. need must cover the live entries, and
// flows_mu_ must be held.
Table::Slots* Table::Rebuild(std::atomic<Slots*>& dir, size_t need) {
  size_t n = kMinSlots;
  while (n < 2 * need) n *= 2;
  Slots* old = dir.load(std::memory_order_relaxed);
  auto* next = new Slots(n);
  if (old) {
    for (size_t i = 0; i <= old->mask; i++) {
      const Slot& x = old->at[i];
      if (x.state.load(std::memory_order_relaxed) != kLive) continue;
      Key k;
      KeyOf(x, k);
      Entry e;
      Read(x, e);
      // A packet thread still in the old array may set a time or flag there
      // after this copy; the next frame of the flow sets it again.
      Write(*Vacant(*next, k), k, e, x.last.load(std::memory_order_relaxed), x.flags.load(std::memory_order_relaxed));
      next->used++;
      next->live++;
    }
    retirer_.Retire(old, [](void* p) { delete static_cast<Slots*>(p); });
  }
  // Pairs with the acquire loads in Outbound and Inbound, so a thread that gets the new array also
  // sees its contents.
  dir.store(next, std::memory_order_release);
  return next;
}

Table::Slot* Table::Insert(std::atomic<Slots*>& dir, const Key& k, const Entry& e, int64_t last) {
  Slots* s = dir.load(std::memory_order_relaxed);
  // Dead slots count towards the load, since they lengthen probes too. With 64 slots and 48 used,
  // 4 * 49 = 196 exceeds 192 and the array is rebuilt: to 128 slots if those 48 are live, but
  // still to 64 if at most 31 are.
  if (!s || 4 * (s->used + 1) > 3 * (s->mask + 1)) s = Rebuild(dir, (s ? s->live : 0) + 1);
  Slot* x = Vacant(*s, k);
  Write(*x, k, e, last, 0);
  s->used++;
  s->live++;
  return x;
}

// Flows with an equal Via share one object. The caller must add its use to flows, which Unref
// takes off again.
Table::Via* Table::Intern(const Via& p) {
  for (Via* q : vias_) {
    if (q->Same(p)) return q;
  }
  vias_.push_back(new Via(p));
  return vias_.back();
}

void Table::Unref(Via* p) {
  if (!p || --p->flows > 0) return;
  // It leaves the list first, so Intern cannot hand it out again.
  vias_.erase(std::find(vias_.begin(), vias_.end(), p));
  // Packet threads may still be reading it through a removed entry.
  retirer_.Retire(p, [](void* q) { delete static_cast<Via*>(q); });
}

// held_ owns the record that the raw rec pointers in both vias of a flow refer to, with one count
// per flow. The last flow moves that ownership into a heap object, because the retirer takes a
// plain pointer.
void Table::Drop(NicRecord* rec) {
  auto it = held_.find(rec);
  if (it == held_.end() || --it->second.flows > 0) return;
  // Packet threads may still be reading the record through a removed entry.
  retirer_.Retire(new std::shared_ptr<NicRecord>(std::move(it->second.rec)),
                  [](void* p) { delete static_cast<std::shared_ptr<NicRecord>*>(p); });
  held_.erase(it);
}

// Writes destination and source MAC in one copy of 12 bytes. For outbound flows NewFlow fills in
// just the source half, so Outbound has to pass gw.
void Table::Translate(const Slot& x, Pkt& p, End which, const uint64_t* gw) {
  const Via& via = ViaOf(x);
  uint64_t m[2] = {via.mac[0], via.mac[1]};
  if (gw) std::memcpy(m, gw, 6);
  std::memcpy(p.buf.data(), m, 12);
  PlannedRewrite r;
  uint64_t w = x.rw.load(std::memory_order_relaxed);
  r.port = uint16_t(w);
  r.addr.v6 = w >> 16 & 1;
  r.addr_changes = w >> 17 & 1;
  r.port_changes = w >> 18 & 1;
  r.ip_sum = uint16_t(w >> 32);
  r.l4_sum = uint16_t(w >> 48);
  uint64_t a[2] = {x.addr.load(std::memory_order_relaxed), r.addr.v6 ? x.addr6.load(std::memory_order_relaxed) : 0};
  std::memcpy(r.addr.b.data(), a, 16);
  ApplyRewrite(p, which, r);
}

void Table::Touch(Slot& x, int64_t t, uint32_t f) {
  // Frames of a burst read the same coarse time: the line stays clean.
  if (x.last.load(std::memory_order_relaxed) != t) x.last.store(t, std::memory_order_relaxed);
  // Bits are added and not cleared, so a FIN from either side is still known when Sweep looks.
  // Testing first avoids an atomic write for bits already set.
  if ((x.flags.load(std::memory_order_relaxed) & f) != f) x.flags.fetch_or(f, std::memory_order_relaxed);
}

std::pair<NIC, bool> Table::Outbound(const NIC& nic, std::span<uint8_t> frame, const PathFunc& path) {
  // Passes frames on cheaply while there are neither rules nor flows. A false result leaves the
  // frame unchanged, since writing starts at Translate.
  if (!active_.load(std::memory_order_relaxed) && count_.load(std::memory_order_relaxed) == 0) return {{}, false};
  Pkt p;
  if (!Parse(frame, p) || (p.proto != kProtoTCP && p.proto != kProtoUDP) || !Public(p.dst)) return {{}, false};
  Key key;
  FrameWords(p, false, key.w);
  common::grace::Section section;
  Slot* flow = Find(out_.load(std::memory_order_acquire), key);
  if (flow && ViaOf(*flow).here != Pack(nic)) flow = nullptr;
  if (!flow) {
    // A TCP connection can be moved at its opening SYN but not later, when the peer already knows
    // the old address. UDP has no such mark, so a datagram may open a flow at any time.
    bool opens = p.proto == kProtoUDP || ((p.tcpFlags & kTCPSyn) && !(p.tcpFlags & kTCPAck));
    if (!active_.load() || !opens) return {{}, false};
    flow = NewFlow(p, path, nic, key);
    if (!flow) return {{}, false};
  }
  uint32_t f = 0;
  if (p.proto == kProtoTCP) f = (p.tcpFlags & kTCPFin ? kFin : 0) | (p.tcpFlags & kTCPRst ? kRst : 0);
  Touch(*flow, Now(), f);
  const Via& via = ViaOf(*flow);
  NicRecord& b = *via.rec;
  // The last next hop B learned, even when its route has gone stale.
  uint64_t gw = (p.ipv6 ? b.gw6 : b.gw4).load(std::memory_order_relaxed);
  Translate(*flow, p, End::Src, &gw);
  if (p.proto == kProtoTCP && (p.tcpFlags & kTCPSyn)) ClampMSS(p, MssFor(b.Fields()->MTU, p.ipv6));
  return {Unpack(via.there), true};
}

Table::Slot* Table::NewFlow(Pkt& p, const PathFunc& path, const NIC& a_nic, const Key& key) {
  auto a = Nic(a_nic);
  if (!a || !a->Fields()->Ethernet || !path) return nullptr;
  IP local = p.src, remote = p.dst;
  uint16_t lport = p.sport, rport = p.dport;
  // The callback runs before flows_mu_ is taken, so it does not hold up other new flows.
  std::string program = path(p.proto == kProtoTCP ? "tcp" : "udp", AP(local, lport), AP(remote, rport));
  std::string iface = InterfaceFor(program);
  if (iface.empty()) return nullptr;
  auto b = NicByName(iface);
  if (!b || b->nic == a->nic) return nullptr;
  auto b_fields = b->Fields();
  if (!b_fields->Ethernet) return nullptr;
  int64_t t = Now();
  Route r = RouteOf(*b, p.ipv6, t);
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
  // Outbound: from the program's key to B's address and port, B's MAC (the
  // destination is B's next hop at each frame).
  Via out_via;
  out_via.here = Pack(a->nic);
  out_via.there = Pack(b->nic);
  std::memcpy(reinterpret_cast<uint8_t*>(out_via.mac) + 6, b->mac.data(), 6);
  out_via.rec = b.get();
  // Inbound: from B's key back to the program's address and port, A's MACs.
  Via in_via;
  in_via.here = Pack(b->nic);
  in_via.there = Pack(a->nic);
  // The reply's destination is this frame's source MAC, and its source is this frame's next hop,
  // so it looks as if it came from A's router.
  std::memcpy(in_via.mac, p.buf.data() + 6, 6);
  std::memcpy(reinterpret_cast<uint8_t*>(in_via.mac) + 6, p.buf.data(), 6);
  in_via.rec = b.get();
  Entry out, in;
  std::lock_guard lock(flows_mu_);
  // Two threads can get here with packets of one flow; the second takes the entry the first made.
  if (Slot* made = Find(out_.load(std::memory_order_relaxed), key)) return made;
  for (int i = 0; i < kPortCandidates; i++) {
    // Port 40000 stays 40000 unless B's side already has a flow from that port to the same remote
    // address and port.
    uint16_t port = i == 0 ? lport : RandomPort();
    Key b_key;
    Words(p.proto, r.addr, port, remote, rport, b_key.w);
    if (Find(in_.load(std::memory_order_relaxed), b_key)) continue;
    out.rw = PlanRewrite(local, lport, r.addr, port);
    in.rw = PlanRewrite(r.addr, port, local, lport);
    // References are taken once a free port is found, so giving up after 64 tries leaves nothing
    // to undo.
    Held& h = held_[b.get()];
    if (!h.rec) h.rec = b;
    h.flows++;
    out.via = Intern(out_via);
    in.via = Intern(in_via);
    out.via->flows++;
    in.via->flows++;
    Insert(in_, b_key, in, t);  // B first: a reply finds its flow once A's side is there
    Slot* made = Insert(out_, key, out, t);
    // Inbound returns early while this is 0, so it is raised after both entries can be found.
    count_.store(++flows_);
    return made;
  }
  return nullptr;
}

std::pair<NIC, bool> Table::Inbound(const NIC& nic, std::span<uint8_t> frame) {
  if (count_.load(std::memory_order_relaxed) == 0) return {{}, false};
  Pkt p;
  if (!Parse(frame, p)) return {{}, false};
  if (p.proto != kProtoTCP && p.proto != kProtoUDP) return InboundICMP(nic, p);
  Key key;
  FrameWords(p, true, key.w);
  common::grace::Section section;
  Slot* flow = Find(in_.load(std::memory_order_acquire), key);
  if (!flow || ViaOf(*flow).here != Pack(nic)) return {{}, false};
  // A reply raises Sweep's limit for an open TCP flow from 30 to 600 s.
  uint32_t f = kAnswered;
  if (p.proto == kProtoTCP) f |= (p.tcpFlags & kTCPFin ? kFin : 0) | (p.tcpFlags & kTCPRst ? kRst : 0);
  Touch(*flow, Now(), f);
  Translate(*flow, p, End::Dst, nullptr);
  const Via& via = ViaOf(*flow);
  // The peer's SYN-ACK is clamped to B's MTU as well, so the program does not send segments too
  // big for B: an MTU of 1280 allows 1240 over IPv4.
  if (p.proto == kProtoTCP && (p.tcpFlags & kTCPSyn)) ClampMSS(p, MssFor(via.rec->Fields()->MTU, p.ipv6));
  return {Unpack(via.there), true};
}

std::pair<NIC, bool> Table::InboundICMP(const NIC& nic, Pkt& p) {
  Quoted q;
  if (!ICMPError(p, q)) return {{}, false};
  Key key;
  // The quoted packet is one that left through B, so its source is already the local end and
  // nothing is reversed. The flow's time is not updated: an error does not keep it alive.
  Words(q.proto, q.src, q.sport, q.dst, q.dport, key.w);
  common::grace::Section section;
  Slot* flow = Find(in_.load(std::memory_order_acquire), key);
  if (!flow) return {{}, false};
  Entry e;
  Read(*flow, e);
  if (e.via->here != Pack(nic)) return {{}, false};
  std::memcpy(p.buf.data(), e.via->mac, 12);
  RewriteICMPError(p, e.rw.addr, e.rw.port, q);
  return {Unpack(e.via->there), true};
}

void Table::Sweep(int64_t t) {
  std::lock_guard lock(flows_mu_);
  Slots* out = out_.load(std::memory_order_relaxed);
  Slots* in = in_.load(std::memory_order_relaxed);
  for (size_t i = 0; out && i <= out->mask; i++) {
    Slot& x = out->at[i];
    if (x.state.load(std::memory_order_relaxed) != kLive) continue;
    Key a_key, b_key;
    KeyOf(x, a_key);
    Entry e;
    Read(x, e);
    // B's key: the same remote end, B's address and port.
    b_key = a_key;
    // Bits 16 to 31 get the translated port, while protocol, family and remote port stay: with
    // port 50001, 0x1BB9C400006 becomes 0x1BBC3510006.
    b_key.w[0] = (a_key.w[0] & ~uint64_t(0xFFFF0000)) | uint64_t(e.rw.port) << 16;
    std::memcpy(&b_key.w[1], e.rw.addr.b.data(), 16);
    Slot* y = Find(in, b_key);
    uint32_t out_flags = x.flags.load(), in_flags = y ? y->flags.load() : 0;
    // Traffic in one direction is enough to keep both entries, which are removed together.
    int64_t last = std::max(x.last.load(), y ? y->last.load() : int64_t(0));
    int64_t limit;
    // A reset, or a FIN from both sides, leaves 10 s for late segments. One FIN alone does not
    // shorten the limit, since the other side may go on sending. A SYN without an answer lasts 30
    // s.
    if (uint8_t(a_key.w[0]) == kProtoUDP) {
      limit = 120 * kSecond;
    } else if (((out_flags | in_flags) & kRst) || ((out_flags & kFin) && (in_flags & kFin))) {
      limit = 10 * kSecond;
    } else if (in_flags & kAnswered) {
      limit = 600 * kSecond;
    } else {
      limit = 30 * kSecond;
    }
    if (t - last < limit) continue;
    // Threads already holding the slot can finish their frame with it, as its via and record are
    // freed later through the retirer.
    x.state.store(kDead, std::memory_order_relaxed);
    out->live--;
    if (y) {
      y->state.store(kDead, std::memory_order_relaxed);
      in->live--;
    }
    // Reads through e.via, so it comes before Unref. It runs once per flow, matching the one count
    // NewFlow took.
    Drop(e.via->rec);
    Unref(e.via);
    if (y) Unref(reinterpret_cast<Via*>(y->via.load(std::memory_order_relaxed)));
    flows_--;
  }
  count_.store(flows_);
  // Arrays mostly dead are rebuilt smaller, which is what frees removed entries.
  for (auto* dir : {&out_, &in_}) {
    Slots* s = dir->load(std::memory_order_relaxed);
    // The second condition spares nearly empty arrays from being copied again and again. 64 slots
    // with 20 used and 5 live qualify: 15 dead exceed 5, and 20 exceeds 16.
    if (s && s->used - s->live > s->live && s->used > (s->mask + 1) / 4) Rebuild(*dir, s->live);
  }
  retirer_.Reclaim();
}

void Table::Run(const runtime::Context& ctx) {
  // A flow can outlast its limit by about 5 s, the time between two passes.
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
