// Helpers of the chart tests: connection ids, probe slots and legs.
#pragma once

#include <chrono>

#include "coordinator/charts/store.h"
#include "runtime/clock.h"

namespace velkor::coordinator::charts::testing {

// A Unix time in ms that is a multiple of every chart step.
inline constexpr int64_t T0 = 1'700'000'010'000;

inline ConnID Conn(uint8_t n, uint8_t first = 0) {
  ConnID id;
  id.bytes[0] = first;
  id.bytes[15] = n;
  return id;
}

inline ProbedRouteSlot Probe(std::string iface, std::string network, std::string path, float latency,
                             float loss = 0) {
  ProbedRouteSlot s;
  s.Iface = std::move(iface);
  s.Network = std::move(network);
  s.PathKey = std::move(path);
  s.Latency = latency;
  s.PacketLoss = loss;
  return s;
}

inline adapter::RelayLeg Leg(std::string iface, std::string network, std::string path, bool backup = false) {
  return {std::move(iface), std::move(network), std::move(path), backup};
}

inline int64_t WallMs(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

}  // namespace velkor::coordinator::charts::testing
