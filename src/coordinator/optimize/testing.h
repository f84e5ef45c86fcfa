// Record builders of the optimisation tests, and the gates of the tests of
// what a closing coordinator may still start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "data/records.h"

namespace velkor::coordinator::testing {

// Waits, bounded (about 10 s), until cond holds; for tasks started by the
// code under test.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// Holds the callers of a hook until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, open = false;
  void Hold() {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Waits (bounded) until a caller is held.
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The part of the coordinator that a service's hooks reach into, freed by a
// test once the close has waited for the tasks: a task started later would
// touch freed memory.
struct ClosingCoordinator {
  std::atomic<int> calls{0};
};

inline std::shared_ptr<const data::Node> MakeNode(std::string id, std::string ipv4, std::string ipv6 = "") {
  auto n = std::make_shared<data::Node>();
  n->set_id(std::move(id));
  n->set_ipv4(std::move(ipv4));
  if (!ipv6.empty()) n->set_ipv6(std::move(ipv6));
  return n;
}

inline std::shared_ptr<const data::Route> MakeLeg(std::string from, std::string to, uint32_t avg, uint32_t min = 0,
                                                  data::IPVersion v = data::IPV4) {
  auto r = std::make_shared<data::Route>();
  r->set_edge_id(std::move(from));
  r->set_node_id(std::move(to));
  r->set_avg_latency(avg);
  r->set_min_latency(min);
  r->set_ip_version(v);
  return r;
}

inline data::NodeRoute MakePath(const std::vector<std::string>& hops, float avg, float loss = 0) {
  data::NodeRoute r;
  for (size_t i = 0; i < hops.size(); i++) {
    auto* h = r.add_hops();
    h->set_ip(hops[i]);
    h->set_hop_index(static_cast<int32_t>(i));
  }
  r.set_avg_latency(avg);
  r.set_packet_loss(loss);
  return r;
}

}  // namespace velkor::coordinator::testing
