// The per-application NAT table: moves the direct traffic of chosen programs
// from the adapter it would leave on (A) to another Ethernet adapter (B),
// rewriting whole frames in place (source NAT on B), and translates B's
// replies back so they arrive as if on A.
//
// Packet path: the capture stack's worker calls Learn for every frame the
// host sends, Outbound for every outgoing frame it does not capture and
// Inbound for every arriving one; frames belong to the caller. Locks:
// rules_mu_ (rules), nics_mu_ (adapter records), each record's mu (what it
// learned) and flows_mu_ (writers of both flow arrays), each taken alone (a
// record's fields mutex also inside nics_mu_). The packet path takes no lock
// for frames of existing flows: inside a grace section it reads active_,
// count_, one slot of one flat array, the Via record it names and B's last
// next hop, and writes the slot's last-seen time and flags; a flow is made
// (under flows_mu_) only for a new outbound flow.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapter/views.h"
#include "appnat/packet.h"
#include "common/grace/grace.h"
#include "common/netip/addr.h"
#include "runtime/context.h"

namespace velkor::appnat {

using NIC = std::array<uint8_t, 8>;
using HardwareAddr = std::array<uint8_t, 6>;

struct Adapter {
  appnat::NIC NIC{};
  std::string Name;
  HardwareAddr MAC{};
  int MTU = 0;
  bool Ethernet = false;
};

struct Config {
  // Receives each formatted line; absent: nothing is logged.
  std::function<void(const std::string& line)> Logf;
  // Nanoseconds; absent: the wall clock since the Unix epoch.
  std::function<int64_t()> Now;
};

// The path of the program owning a flow ("tcp" or "udp", local end, remote
// end), or empty when there is none or it is this program.
using PathFunc = std::function<std::string(std::string_view network, const common::netip::AddrPort& local,
                                           const common::netip::AddrPort& remote)>;

// Slashes become backslashes, lower case, no trailing backslashes.
std::string PathKey(std::string_view path);

struct FlowKey {
  uint8_t proto = 0;
  IP local;
  uint16_t lport = 0;
  IP remote;
  uint16_t rport = 0;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

class Table {
 public:
  explicit Table(Config cfg = {});
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void SetRules(const std::vector<adapter::AppRouteRule>& rules);
  void SetAdapters(const std::vector<Adapter>& adapters);
  void Learn(const NIC& nic, std::span<uint8_t> frame);
  // True and the adapter to send on when the frame was translated in place.
  std::pair<NIC, bool> Outbound(const NIC& nic, std::span<uint8_t> frame, const PathFunc& path);
  // True and the adapter to indicate the frame for when translated back.
  std::pair<NIC, bool> Inbound(const NIC& nic, std::span<uint8_t> frame);
  // Sweeps every 5 s on the context's clock until the context ends.
  void Run(const runtime::Context& ctx);
  // One sweep at time t (nanoseconds): idle flows past their limit go.
  void Sweep(int64_t t);
  int64_t Flows() const { return count_.load(std::memory_order_relaxed); }
  // Whether any rule is kept.
  bool Active() const { return active_.load(std::memory_order_relaxed); }
  // The interface (lower case) the rules move a program to; empty for none.
  // The TUN adapter's capture asks it per connection, as its programs'
  // traffic leaves through the engine's own sockets, not as frames.
  std::string InterfaceFor(const std::string& path);

 private:
  struct Rule {
    std::string kind, key, iface;
  };
  struct Learned {
    IP addr;
    bool set = false;
    HardwareAddr gw{};
    bool has_gw = false;
    int64_t at = 0;
  };
  // One adapter. Its handle and MAC never change for a record (a new MAC is a
  // new record); name, MTU and medium are one immutable value replaced as a
  // whole, so a reader sees the old or the new fields, never a mix. (A short
  // mutex rather than atomic<shared_ptr>, whose lock bit ThreadSanitizer
  // cannot see in this library.)
  struct NicRecord {
    explicit NicRecord(const Adapter& a) : nic(a.NIC), mac(a.MAC), fields_(std::make_shared<const Adapter>(a)) {}
    std::shared_ptr<const Adapter> Fields() {
      std::lock_guard lock(fields_mu_);
      return fields_;
    }
    void SetFields(const Adapter& a) {
      auto next = std::make_shared<const Adapter>(a);
      std::lock_guard lock(fields_mu_);
      fields_.swap(next);
    }
    const NIC nic;
    const HardwareAddr mac;
    std::mutex mu;
    Learned v4, v6;  // guarded by mu
    std::atomic<int64_t> learned_at{0};
    // The last next hop learned per family (6 bytes), for frames of existing flows.
    std::atomic<uint64_t> gw4{0}, gw6{0};

   private:
    std::mutex fields_mu_;
    std::shared_ptr<const Adapter> fields_;  // guarded by fields_mu_
  };
  struct NICHash {
    size_t operator()(const NIC& n) const;
  };
  struct Route {
    bool ok = false;
    IP addr;
    HardwareAddr gw{};
  };
  // A flow key as five words: proto, family and both ports; the local
  // address; the remote address.
  struct Key {
    uint64_t w[5];
  };
  // What the frames of flows between the same two adapters and MACs go via:
  // the adapters, the MACs and B's record. Interned and immutable once a
  // slot published it; counted by the slots that point at it (under
  // flows_mu_) and retired through the grace scheme with its last flow.
  struct Via {
    uint64_t here = 0;   // the adapter frames of the flow must come on
    uint64_t there = 0;  // the adapter they go to
    uint64_t mac[2] = {};  // destination and source MACs, 12 bytes
    NicRecord* rec = nullptr;  // B's record (next hop, MTU)
    int64_t flows = 0;         // guarded by flows_mu_
    bool Same(const Via& o) const {
      return here == o.here && there == o.there && mac[0] == o.mac[0] && mac[1] == o.mac[1] && rec == o.rec;
    }
  };
  // One direction's entry of a flow, inline in a flat open-addressed array.
  // Written whole while its slot is still empty, then published by its state
  // (release) and never rewritten, so the packet path reads it without a lock
  // and without a retry; removal marks it dead. Dead slots are dropped when
  // the array is rebuilt, and the old array is freed through the grace
  // scheme. An IPv4 flow lives in the first 64 bytes, so its frame costs one
  // line; an IPv6 flow's remote address and the end of its new address sit
  // in the second. The packet path writes only the last-seen time (when the
  // coarse clock moved) and a flag once.
  struct alignas(128) Slot {
    std::atomic<uint32_t> state{0};  // kEmpty, kLive, kDead
    std::atomic<uint32_t> flags{0};  // kFin, kRst, kAnswered: set by the packet path
    // Key word 0; IPv4: both addresses (local low) in word 1, word 2 zero;
    // IPv6: the local address.
    std::atomic<uint64_t> key[3];
    // The port the frame gets; bit 16: IPv6, 17 and 18: the address and the
    // port change; bits 32-47 and 48-63: the planned checksum sums.
    std::atomic<uint64_t> rw{0};
    std::atomic<uint64_t> addr{0};   // the address the frame gets: IPv4 whole, IPv6 its first half
    std::atomic<uintptr_t> via{0};   // its Via
    std::atomic<int64_t> last{0};    // last frame seen, set by the packet path
    alignas(64) std::atomic<uint64_t> remote6[2];  // IPv6: the remote address (key words 3 and 4)
    std::atomic<uint64_t> addr6{0};                 // IPv6: the second half of the address
  };
  // An entry as it is written to and read out of its slot.
  struct Entry {
    PlannedRewrite rw;  // the address and port the frames get
    Via* via = nullptr;
  };
  // Arrays of 2 MiB and more sit on huge pages where the kernel allows, so a
  // frame's lookup does not also miss the TLB.
  struct Slots {
    explicit Slots(size_t n);
    ~Slots();
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    const size_t mask;
    Slot* const at;
    size_t used = 0, live = 0;  // guarded by flows_mu_
  };
  // A B record flows point at: kept until its last flow goes, then retired.
  struct Held {
    std::shared_ptr<NicRecord> rec;
    int64_t flows = 0;
  };

  int64_t Now() const;
  std::shared_ptr<NicRecord> Nic(const NIC& nic);
  std::shared_ptr<NicRecord> NicByName(std::string_view name);
  static Route RouteOf(NicRecord& n, bool v6, int64_t t);
  // Inside a grace section: the entry's slot, or null.
  Slot* NewFlow(Pkt& p, const PathFunc& path, const NIC& a_nic, const Key& key);
  std::pair<NIC, bool> InboundICMP(const NIC& nic, Pkt& p);
  uint64_t Hash(const Key& k) const;
  // The live slot of k in s, or null.
  Slot* Find(Slots* s, const Key& k) const;
  // Rewrites a frame of the slot's flow: MACs (the destination from gw when
  // given), then the planned end.
  static void Translate(const Slot& x, Pkt& p, End which, const uint64_t* gw);
  static const Via& ViaOf(const Slot& x) {
    return *reinterpret_cast<const Via*>(x.via.load(std::memory_order_relaxed));
  }
  // Sets the last-seen time and the flags the frame adds.
  static void Touch(Slot& x, int64_t t, uint32_t f);
  // Under flows_mu_.
  Slot* Insert(std::atomic<Slots*>& dir, const Key& k, const Entry& e, int64_t last);
  Via* Intern(const Via& p);
  void Unref(Via* p);
  // A new array for at least need flows with the live entries of the old
  // one, which is retired.
  Slots* Rebuild(std::atomic<Slots*>& dir, size_t need);
  Slot* Vacant(Slots& s, const Key& k) const;
  void Drop(NicRecord* rec);
  static void Write(Slot& x, const Key& k, const Entry& e, int64_t last, uint32_t flags);
  static void Read(const Slot& x, Entry& e);
  static bool Matches(const Slot& x, const Key& k);
  static void KeyOf(const Slot& x, Key& k);

  Config cfg_;
  const uint64_t seed_;
  std::shared_mutex rules_mu_;
  std::vector<Rule> rules_;  // guarded by rules_mu_
  std::shared_mutex nics_mu_;
  std::unordered_map<NIC, std::shared_ptr<NicRecord>, NICHash> nics_;  // guarded by nics_mu_
  // Read by every frame; written rarely.
  alignas(64) std::atomic<bool> active_{false};
  std::atomic<int64_t> count_{0};
  std::atomic<Slots*> out_{nullptr};  // by the program's key (A)
  std::atomic<Slots*> in_{nullptr};   // by the key on B
  alignas(64) std::mutex flows_mu_;   // serialises the writers of both arrays
  int64_t flows_ = 0;                 // guarded by flows_mu_
  std::unordered_map<NicRecord*, Held> held_;  // guarded by flows_mu_
  std::vector<Via*> vias_;                   // guarded by flows_mu_
  common::grace::Retirer retirer_;            // guarded by flows_mu_
  std::mutex warned_mu_;
  std::unordered_set<std::string> warned_;  // guarded by warned_mu_
};

}  // namespace velkor::appnat
