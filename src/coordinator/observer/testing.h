// Test pingers for the route observer: scripted answers per path, a gate
// that holds a probe until the test lets it go, and probe counts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coordinator/observer/pool.h"
#include "coordinator/observer/targets.h"
#include "echo/vrn/packet.h"

namespace velkor::coordinator::observer::testing {

using namespace std::chrono_literals;

// What a path answers: a round trip, or nothing; held answers wait for
// Release (or the context's end through an error after the release).
struct Script {
  runtime::Duration rtt = 10ms;
  bool fail = false;
  bool hold = false;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  void Set(const std::string& entry, Script s) {
    std::lock_guard lock(mu_);
    scripts_[entry] = s;
  }
  // Lets one held probe to the entry answer.
  void Release(const std::string& entry) {
    std::lock_guard lock(mu_);
    released_[entry]++;
    cv_.notify_all();
  }
  // Lets every held probe answer, now and later.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  int Probes() const { return probes_.load(); }
  int Held() const { return held_.load(); }
  int Made() const { return made_.load(); }
  int Closed() const { return closed_.load(); }
  int Peak() const { return peak_.load(); }

  Result<echo::probe::Reply> Answer(const common::netip::Addr& dest, const std::vector<echo::vrn::ChainInfo>& chain,
                                    uint32_t id, uint32_t seq) {
    probes_++;
    int now = ++inflight_;
    for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n--; }
    } leave{inflight_};
    Script s;
    {
      std::unique_lock lock(mu_);
      auto it = scripts_.find(dest.String());
      if (it != scripts_.end()) s = it->second;
      if (s.hold && !all_) {
        std::string entry = dest.String();
        int ticket = tickets_[entry]++;
        held_++;
        cv_.wait(lock, [&] { return all_ || released_[entry] > ticket; });
      }
    }
    if (s.fail) return Error(common::exceptions::ErrIOTimeout());
    std::string body;
    for (const auto& c : chain) body += "HOP:" + c.Addr().String() + ":OK:1;";
    body += "VRN-PING-TEST";
    auto answer = echo::vrn::CreateVRNPacketWithIDs(
        2, id, seq, chain, echo::vrn::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    return echo::probe::Reply{s.rtt, std::move(answer)};
  }

  PingerHook Hook() {
    // Clients and close functions keep the peer: probes may outlive a test's
    // locals.
    return [self = shared_from_this()](const RouteProbeTarget&) -> std::pair<PingerRef, CloseFunc> {
      self->made_++;
      return {std::make_shared<Client>(self), [self] { self->closed_++; }};
    };
  }

 private:
  class Client final : public echo::probe::Pinger {
   public:
    explicit Client(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
    Result<echo::probe::Reply> Ping(const common::netip::Addr& dest, const std::vector<echo::vrn::ChainInfo>& chain,
                                    uint32_t id, uint32_t seq, echo::vrn::ConstBytes, int) override {
      return p_->Answer(dest, chain, id, seq);
    }
    Error Close() override { return {}; }

   private:
    std::shared_ptr<Peer> p_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> released_, tickets_;
  bool all_ = false;
  std::atomic<int> probes_{0}, held_{0}, made_{0}, closed_{0}, inflight_{0}, peak_{0};
};

// Pool hooks over the peer: every named interface is available (index 1),
// except those listed as missing for the family.
inline PoolHooks PeerPool(const std::shared_ptr<Peer>& peer, runtime::Clock* clock) {
  PoolHooks h;
  h.clock = clock;
  h.find_interface = [](std::string_view name, bool ipv6) -> std::optional<common::control::Interface> {
    if (name == "down" || (ipv6 && name == "v4only")) return std::nullopt;
    common::control::Interface i;
    i.Name = std::string(name);
    i.Index = name == "eth0" ? 2 : 3;
    return i;
  };
  auto hook = peer->Hook();
  h.new_pinger = [hook](const common::control::Interface*, const RouteProbeTarget& t) { return hook(t); };
  return h;
}

inline RouteProbeTarget To(const std::string& path, int64_t slot, std::string iface = "eth0") {
  RouteProbeTarget t;
  t.pathKey = path;
  t.route = RouteFromPathKey(path);
  t.slot = slot;
  t.network = "udp";
  t.iface = std::move(iface);
  return t;
}

// Bounded wait for a condition that other tasks make true.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 4000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

}  // namespace velkor::coordinator::observer::testing
