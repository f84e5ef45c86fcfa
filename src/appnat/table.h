// The per-application NAT table: moves the direct traffic of chosen programs
// from the adapter it would leave on (A) to another Ethernet adapter (B),
// rewriting whole frames in place (source NAT on B), and translates B's
// replies back so they arrive as if on A.
//
// Packet path: the capture stack's worker calls Learn for every frame the
// host sends, Outbound for every outgoing frame it does not capture and
// Inbound for every arriving one; frames belong to the caller. Locks: rules_mu_
// (rules), nics_mu_ (adapter records), each record's mu (what it learned),
// flows_mu_ (writers of both flow maps) and the maps' shard locks, taken only
// alone or inside flows_mu_. The packet path reads active_, count_, the
// records' last next hops and the flow atomics without locks and takes only
// the read side of one shard's lock per map; a flow is made only for a new
// outbound flow.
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
  struct Route {
    bool ok = false;
    IP addr;
    HardwareAddr gw{};
  };
  struct Flow {
    std::shared_ptr<NicRecord> a, b;
    FlowKey a_key, b_key;
    HardwareAddr a_mac{}, a_gw{};
    std::atomic<int64_t> last_seen{0};
    std::atomic<bool> fin_out{false}, fin_in{false}, reset{false}, answered{false};
  };
  struct NICHash {
    size_t operator()(const NIC& n) const;
  };
  // Flows by key in shards, each under its own read-write lock, so packet
  // threads on different flows do not share one lock's cache line.
  class FlowMap {
   public:
    std::shared_ptr<Flow> Find(const FlowKey& k) const {
      const Shard& s = ShardOf(k);
      std::shared_lock lock(s.mu);
      auto it = s.map.find(k);
      return it == s.map.end() ? nullptr : it->second;
    }
    void Insert(const FlowKey& k, std::shared_ptr<Flow> f) {
      Shard& s = ShardOf(k);
      std::unique_lock lock(s.mu);
      s.map[k] = std::move(f);
    }
    void Erase(const FlowKey& k) {
      Shard& s = ShardOf(k);
      std::unique_lock lock(s.mu);
      s.map.erase(k);
    }
    // Erases the flows pred picks, shard by shard; gives them.
    template <class Pred>
    std::vector<std::shared_ptr<Flow>> EraseIf(Pred&& pred) {
      std::vector<std::shared_ptr<Flow>> out;
      for (Shard& s : shards_) {
        std::unique_lock lock(s.mu);
        for (auto it = s.map.begin(); it != s.map.end();) {
          if (pred(*it->second)) {
            out.push_back(it->second);
            it = s.map.erase(it);
          } else {
            ++it;
          }
        }
      }
      return out;
    }

   private:
    static constexpr size_t kShards = 64;
    struct alignas(64) Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> map;  // guarded by mu
    };
    Shard& ShardOf(const FlowKey& k) { return shards_[FlowKeyHash{}(k) >> 7 & (kShards - 1)]; }
    const Shard& ShardOf(const FlowKey& k) const { return shards_[FlowKeyHash{}(k) >> 7 & (kShards - 1)]; }
    std::array<Shard, kShards> shards_;
  };

  int64_t Now() const;
  std::string InterfaceFor(const std::string& path);
  std::shared_ptr<NicRecord> Nic(const NIC& nic);
  std::shared_ptr<NicRecord> NicByName(std::string_view name);
  static Route RouteOf(NicRecord& n, bool v6, int64_t t);
  std::shared_ptr<Flow> NewFlow(Pkt& p, const PathFunc& path, const NIC& a_nic, const FlowKey& key);
  std::pair<NIC, bool> InboundICMP(const NIC& nic, Pkt& p);

  Config cfg_;
  std::shared_mutex rules_mu_;
  std::vector<Rule> rules_;  // guarded by rules_mu_
  std::atomic<bool> active_{false};
  std::shared_mutex nics_mu_;
  std::unordered_map<NIC, std::shared_ptr<NicRecord>, NICHash> nics_;  // guarded by nics_mu_
  std::mutex flows_mu_;  // serialises the writers of both maps and flows_
  FlowMap by_a_;
  FlowMap by_b_;
  int64_t flows_ = 0;  // guarded by flows_mu_
  std::atomic<int64_t> count_{0};
  std::mutex warned_mu_;
  std::unordered_set<std::string> warned_;  // guarded by warned_mu_
};

}  // namespace velkor::appnat
