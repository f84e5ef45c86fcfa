/*
 * Holds the lookup tables between network constants and their names, and the idle time-outs of UDP
 * flows. Each table is built inside its accessor on first use, and the name-to-value tables are
 * derived from the value-to-name ones, so a new constant is entered once. A flow's time-out takes
 * two lookups: port to protocol name, then name to duration.
 */
#include "constant/network.h"

namespace velkor::constant {

namespace {
template <class K, class V>
std::map<V, K> Reverse(const std::map<K, V>& m) {
  std::map<V, K> out;
  // emplace keeps the first entry, so if two values shared a name, the lower value would win and
  // the other be lost; names must stay distinct.
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}
}  // namespace

const std::map<InterfaceType, std::string>& InterfaceTypeToString() {
  static const std::map<InterfaceType, std::string> m = {
      {InterfaceTypeWIFI, "wifi"},
      {InterfaceTypeCellular, "cellular"},
      {InterfaceTypeEthernet, "ethernet"},
      {InterfaceTypeOther, "other"},
  };
  return m;
}

const std::map<std::string, InterfaceType>& StringToInterfaceType() {
  static const std::map<std::string, InterfaceType> m = Reverse(InterfaceTypeToString());
  return m;
}

const std::map<NetworkStrategy, std::string>& NetworkStrategyToString() {
  static const std::map<NetworkStrategy, std::string> m = {
      {NetworkStrategyDefault, "default"},
      {NetworkStrategyFallback, "fallback"},
      {NetworkStrategyHybrid, "hybrid"},
  };
  return m;
}

const std::map<std::string, NetworkStrategy>& StringToNetworkStrategy() {
  static const std::map<std::string, NetworkStrategy> m = Reverse(NetworkStrategyToString());
  return m;
}

std::string InterfaceType::String() const {
  auto it = InterfaceTypeToString().find(*this);
  // An unknown value prints as its number: InterfaceType{7} gives "7", as uint8_t is promoted to
  // an integer.
  return it != InterfaceTypeToString().end() ? it->second : std::to_string(value);
}

std::string NetworkStrategy::String() const {
  auto it = NetworkStrategyToString().find(*this);
  return it != NetworkStrategyToString().end() ? it->second : std::to_string(value);
}

const std::map<uint16_t, std::string>& PortProtocolTable() {
  static const std::map<uint16_t, std::string> m = {
      {53, "dns"},
      {123, "ntp"},
      {3478, "stun"},
      {443, "quic"},
  };
  return m;
}

const std::map<std::string, runtime::Duration>& ProtocolTimeoutTable() {
  using std::chrono::seconds;
  // "dtls" has a time-out but no port in PortProtocolTable, so a lookup by port does not lead to
  // it.
  static const std::map<std::string, runtime::Duration> m = {
      {"dns", seconds(10)}, {"ntp", seconds(10)}, {"stun", seconds(10)}, {"quic", seconds(30)}, {"dtls", seconds(30)},
  };
  return m;
}

}  // namespace velkor::constant
