// The per-application traffic meter: counts every frame the packet filter
// client handles, attributes flows (one per transport and local port) to
// the programs owning them, turns counts into per-second speeds, 60-second
// histories, totals per program and per adapter link, and daily and monthly
// usage; and on arriving frames enforces the download limits.
//
// Packet path (Inbound, Outbound, Delivered; any threads at once): no meter
// lock. Flows sit in a fixed table of 2 x 65,536 atomic pointers; a flow
// taken out of its slot (or a replaced rule) is freed only once every
// packet thread that may still hold it has moved on (grace.h: a sequence
// count per thread, no fence and no reference count per packet). Counters are atomic adds; the
// sampled peer is kept in place under a sequence count. The only locks are
// created_mu_ when a new local port is seen and a bucket's own mutex.
// Everything else (Tick, the views, the rule calls) serialises on mu_;
// lock order mu_, then created_mu_ or links_mu_.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/views.h"
#include "apptraffic/bucket.h"
#include "apptraffic/frame.h"
#include "common/grace/grace.h"
#include "apptraffic/usage.h"
#include "common/exceptions/error.h"
#include "compatible/map.h"
#include "runtime/context.h"

namespace velkor::apptraffic {

namespace grace = common::grace;

using PortOwners = std::unordered_map<uint16_t, uint32_t>;

// The port-ownership source.
class Owners {
 public:
  virtual ~Owners() = default;
  // The program path of a process; empty when it cannot be read.
  virtual std::string Path(uint32_t pid) = 0;
  // Local port -> owning process, for TCP and for UDP.
  virtual Error Ports(PortOwners& tcp, PortOwners& udp) = 0;
};

// The system's owner tables (IPv6 rows win over IPv4 rows of one port, but
// a row owned by no process never replaces an owner) and
// program paths from /proc; pids 0 and 4 have fixed names.
class SystemOwners : public Owners {
 public:
  std::string Path(uint32_t pid) override;
  Error Ports(PortOwners& tcp, PortOwners& udp) override;
};

struct Config {
  std::shared_ptr<apptraffic::Owners> Owners;
  uint32_t SelfPID = 0;
  // True when the program's traffic is captured for the tunnel; may be absent.
  std::function<bool(std::string_view path)> Routed;
  // Nanoseconds; absent: since the meter was made, on the monotonic clock.
  std::function<int64_t()> Now;
  std::string UsagePath;  // empty: no file
  // Absent: the system's time. Day and month keys are its local date.
  std::function<std::chrono::system_clock::time_point()> Wall;
};

// Slashes become backslashes, lower case, no trailing backslashes.
std::string PathKey(std::string_view path);
// ":System" -> "System"; else the part after the last slash of either kind.
std::string AppName(std::string_view path);

struct RuleState {
  adapter::AppLimitRule rule;
  std::string key;
  std::shared_ptr<Bucket> bucket;
  std::atomic<bool> active{false};
  bool Acts() const { return active.load(std::memory_order_acquire); }
};

struct Link {
  std::atomic<RuleState*> rule{nullptr};
  std::string name;  // as first given
  // Under the meter's links mutex.
  int64_t tickBytes = 0;
  int64_t speed = 0;
  std::array<int64_t, 60> history{};
  int head = 0;
};

class Meter {
 public:
  explicit Meter(Config cfg);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Ticks every second until the context ends, then saves the usage file.
  void Run(const runtime::Context& ctx);
  // One step of the loop; elapsed: nanoseconds since the previous one.
  void Tick(int64_t elapsed);

  // True: drop the frame, it exceeded a download limit. link may be null.
  bool Inbound(std::span<const uint8_t> frame, apptraffic::Link* link);
  void Outbound(std::span<const uint8_t> frame);
  // A frame the userspace stack writes toward a local program (tunnel replies).
  void Delivered(std::span<const uint8_t> frame);
  // The same three for IP packets without a link header (the TUN adapter's):
  // head holds at least the IP header and the first 4 bytes of the
  // transport header, size is the whole packet's length (what is counted).
  bool InboundPacket(std::span<const uint8_t> head, size_t size, apptraffic::Link* link);
  void OutboundPacket(std::span<const uint8_t> head, size_t size);
  void DeliveredPacket(std::span<const uint8_t> head, size_t size);
  // Download of the program's own sockets on a link, for the next tick:
  // where no frame of them passes the meter (TUN capture sees only the
  // programs' side), the capture adds them from the link's counters.
  void AddSelfDownload(apptraffic::Link* link, int64_t bytes);
  // One link per adapter name, case ignored; lives as long as the meter.
  apptraffic::Link* Link(std::string_view adapter_name);

  adapter::AppTrafficSnapshot Snapshot(bool with_history);
  std::vector<adapter::TrafficConnection> Connections();
  void SetGaming(bool gaming);
  bool Gaming() const { return gaming_.load(); }
  void SaveUsage();

  void SetRules(const std::vector<adapter::AppLimitRule>& rules);
  int64_t ProfileDelay(const std::string& profile_id, int64_t n);
  bool ProfileCapped(const std::string& profile_id);
  int64_t TunnelDelay(std::string_view program_path, int64_t n);

  friend std::vector<std::string> SeenPrograms(Meter* m);

 private:
  struct App;
  struct Flow;
  struct PidEntry {
    App* app = nullptr;
    int64_t seen = 0;
  };
  struct ProfileCaps {
    RuleState* def = nullptr;
    std::unordered_map<std::string, RuleState*> own;
  };

  int64_t NowNanos() const { return cfg_.Now(); }
  Flow* FlowFor(uint8_t transport, uint16_t port);
  enum class Direction { kArrived, kDelivered, kUp };
  // One packet of n bytes on its flow (head: the frame, read as Frames
  // says); true: an arrival a limit refused.
  template <class Frames>
  bool Count(std::span<const uint8_t> head, int64_t n, Direction d, apptraffic::Link* link);
  // A download packet of n bytes on the flow: limits, then the count.
  bool Arrived(Flow* f, int64_t n, apptraffic::Link* link);
  void Resolve();
  App* AppFor(uint32_t pid);
  void ApplyRules();     // under mu_
  void ActivateRules();  // under mu_
  void RetireRules(std::vector<RuleState*> old, ProfileCaps* old_caps);

  Config cfg_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<std::array<std::atomic<Flow*>, 2 * 65536>> slots_;
  std::mutex created_mu_;
  std::vector<Flow*> created_;  // guarded by created_mu_
  std::atomic<bool> gaming_{false};

  std::mutex mu_;
  std::vector<Flow*> flows_;                             // guarded by mu_
  std::map<std::string, std::unique_ptr<App>> apps_;     // guarded by mu_
  std::unordered_map<uint32_t, PidEntry> pids_;          // guarded by mu_
  std::vector<RuleState*> rules_;                        // guarded by mu_; owned
  RuleState* pc_ = nullptr;                              // guarded by mu_
  std::atomic<ProfileCaps*> profile_caps_{nullptr};      // written under mu_
  compatible::Map<std::string, std::shared_ptr<Bucket>> profile_buckets_;
  std::mutex links_mu_;
  std::map<std::string, std::unique_ptr<apptraffic::Link>> links_;  // guarded by links_mu_
  Usage usage_;                                          // guarded by mu_
  std::unique_ptr<App> self_;
  int64_t ticks_ = 0;       // guarded by mu_
  int64_t last_table_ = 0;  // guarded by mu_
  grace::Retirer retired_;  // guarded by mu_
};

// Program keys ranked by use (usage file and this run), keys starting with
// ":" left out. A null meter gives none.
std::vector<std::string> SeenPrograms(Meter* m);

}  // namespace velkor::apptraffic
