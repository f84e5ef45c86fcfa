// The coordinator's part of the internet ping: the jobs of one cycle (one
// per verified interface, with the target of each list it stands in), one
// job's measurement, and the out-of-cycle poke. The cycle itself and the
// latency report belong to the interface-health checks (hooks here).
#include <random>
#include <set>

#include "common/netip/addr.h"
#include "coordinator/coordinator.h"
#include "echo/analysis/breakdown.h"
#include "echo/icmp/client.h"

namespace velkor::coordinator {

namespace {
constexpr std::string_view kInternetProbePayload = "VRN-INTERNET-PROBE";
}  // namespace

// Sends one echo through the given interface and returns the round trip in whole milliseconds.
// Every failure, from an unparsable address or a null interface to a missing reply, comes back as
// 0, so callers test for a value above 0.
float PingDNSTarget(std::string_view address, const common::control::Interface* iface,
                    std::shared_ptr<common::control::InterfaceFinder> finder) {
  auto addr = common::netip::ParseAddr(address);
  if (!addr.Ok() || !addr->IsValid() || !iface) return 0;
  auto client = echo::icmp::NewClientWithInterface(kInternetPingTimeout, std::move(finder), iface->Name, iface->Index);
  // One generator per thread, seeded on first use, so pings running in parallel share no generator
  // state and need no lock.
  static thread_local std::mt19937 random{std::random_device{}()};
  uint32_t packet_id = random();
  auto reply = client->Ping(*addr, {}, packet_id, 1,
                            echo::vrn::ConstBytes(reinterpret_cast<const uint8_t*>(kInternetProbePayload.data()),
                                                  kInternetProbePayload.size()),
                            0);
  (void)client->Close();
  if (!reply.Ok()) return 0;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(reply->rtt).count();
  auto breakdown = echo::analysis::ComputeHopBreakdown(reply->bytes, ms, {});
  // A reply alone is not enough: its hop breakdown must also parse and show all hops as OK.
  if (!breakdown.Ok() || !echo::analysis::AllHopsOK(breakdown->Hops)) return 0;
  return static_cast<float>(ms);
}

// Merges the two lists by interface name, so an interface in both gets one job with two targets.
// With eth0 in both and wlan0 only in the IPv4 list, the result is eth0 with both targets and
// wlan0 with the IPv4 one.
std::vector<InternetPingJob> Coordinator::InternetPingJobs(const std::string& ipv4_target,
                                                           const std::string& ipv6_target) {
  std::vector<common::control::Interface> v4, v6;
  auto lists = interfaces->Lists();
  v4 = std::move(lists.ipv4);
  v6 = std::move(lists.ipv6);
  std::vector<InternetPingJob> jobs;
  // The reference points into jobs and a later emplace_back can move the elements, so it must be
  // used before the next call.
  auto job_for = [&](const common::control::Interface& i) -> InternetPingJob& {
    for (auto& j : jobs) {
      if (j.iface.Name == i.Name) return j;
    }
    return jobs.emplace_back(InternetPingJob{i, {}, {}});
  };
  for (const auto& i : v4) {
    auto& j = job_for(i);
    if (!ipv4_target.empty()) j.ipv4_target = ipv4_target;
  }
  for (const auto& i : v6) {
    auto& j = job_for(i);
    if (!ipv6_target.empty()) j.ipv6_target = ipv6_target;
  }
  // An empty target is never filled in, so an interface listed only for that family has nothing to
  // ping and is dropped.
  std::erase_if(jobs, [](const InternetPingJob& j) { return j.ipv4_target.empty() && j.ipv6_target.empty(); });
  return jobs;
}

// Tries IPv4 first and turns to IPv6 only when there is no IPv4 target or its ping gave no
// positive time. If IPv4 fails and IPv6 answers in 31 ms, the result is 31.
float Coordinator::MeasureInternetPing(const common::control::Interface* iface, const std::string& ipv4_target,
                                       const std::string& ipv6_target) {
  if (!iface) return 0;
  auto ping = [&](const std::string& target) -> float {
    // The option replaces the real ping entirely, and the network is then not consulted.
    if (options_.ping_dns_target) return options_.ping_dns_target(target, *iface);
    auto network = Network();
    // The network may be gone by now; the ping then runs with a null finder.
    return PingDNSTarget(target, iface, network ? network->InterfaceFinder() : nullptr);
  };
  if (!ipv4_target.empty()) {
    if (float ms = ping(ipv4_target); ms > 0) return ms;
  }
  if (!ipv6_target.empty()) return ping(ipv6_target);
  return 0;
}

void Coordinator::PokeInternetPingObserver() {
  {
    std::lock_guard lock(poke_ping_mu_);
    auto now = clock_.Now();
    // A refused poke leaves the stamp alone, so a steady stream of pokes still gets one through
    // per period.
    if (poke_ping_last_ && now - *poke_ping_last_ < kPokePingPeriod) return;
    // Stamped before the task starts, so pokes arriving while it runs count against the same
    // period.
    poke_ping_last_ = now;
  }
  // Spawned after the lock is released; the ping runs before the report within the same task.
  Spawn("coordinator-ping-poke", [this] {
    if (options_.internet_health_ping) options_.internet_health_ping();
    if (options_.report_ping_metrics) options_.report_ping_metrics();
  });
}

}  // namespace velkor::coordinator
