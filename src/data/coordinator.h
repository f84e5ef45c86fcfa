// Records of the coordination schema that other packages hold references to.
// The types generated from the schema take the place of these stand-ins
// under the same names and with the same accessors (`user_id()`,
// `set_user_id(...)`, `has_route_connections()`, `hops()`, `add_hops()` …),
// so code written against them needs no change when they arrive. Records
// without fields here carry nothing yet.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace velkor::data {

// The shape of a generated repeated field: iteration, size(), indexing, Add().
template <class T>
class Repeated {
 public:
  using value_type = T;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  int size() const { return static_cast<int>(items_.size()); }
  bool empty() const { return items_.empty(); }
  const T& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  const T& Get(int i) const { return (*this)[i]; }
  T* Mutable(int i) { return &items_[static_cast<size_t>(i)]; }
  T* Add() { return &items_.emplace_back(); }
  void Add(T v) { items_.push_back(std::move(v)); }
  void Clear() { items_.clear(); }

 private:
  std::vector<T> items_;
};

#define VELKOR_DATA_FIELD(type, name)                        \
 public:                                                     \
  const type& name() const { return name##_; }               \
  void set_##name(type v) { name##_ = std::move(v); }        \
  type* mutable_##name() { return &name##_; }                \
                                                             \
 private:                                                    \
  type name##_{};

#define VELKOR_DATA_OPTIONAL(type, name)                                  \
 public:                                                                  \
  bool has_##name() const { return has_##name##_; }                       \
  const type& name() const { return name##_; }                            \
  void set_##name(type v) {                                               \
    name##_ = std::move(v);                                               \
    has_##name##_ = true;                                                 \
  }                                                                       \
  void clear_##name() {                                                   \
    name##_ = type{};                                                     \
    has_##name##_ = false;                                                \
  }                                                                       \
                                                                          \
 private:                                                                 \
  type name##_{};                                                         \
  bool has_##name##_ = false;

#define VELKOR_DATA_REPEATED(type, name)                                  \
 public:                                                                  \
  const Repeated<type>& name() const { return name##_; }                  \
  Repeated<type>* mutable_##name() { return &name##_; }                   \
  int name##_size() const { return name##_.size(); }                      \
  type* add_##name() { return name##_.Add(); }                            \
  void add_##name(type v) { name##_.Add(std::move(v)); }                  \
                                                                          \
 private:                                                                 \
  Repeated<type> name##_;

struct Title {};
struct TitleState {};

// Bits of Profile::flags.
enum ProfileFlag : uint32_t {
  PROFILE_FLAG_NONE = 0,
  PROFILE_PUBLIC = 1,
  PROFILE_MULTIPATH = 2,
  PROFILE_PREVENT_DISCONNECT = 64,
};

struct Profile {
  VELKOR_DATA_FIELD(std::string, id)
  VELKOR_DATA_FIELD(uint32_t, flags)
  VELKOR_DATA_FIELD(std::string, title_id)
  VELKOR_DATA_FIELD(uint32_t, order)
  VELKOR_DATA_FIELD(std::string, route_action)
  VELKOR_DATA_FIELD(std::string, created_at)
  VELKOR_DATA_FIELD(std::string, updated_at)
  VELKOR_DATA_REPEATED(std::string, node_group_ids)
};

struct ProfileState {
  VELKOR_DATA_FIELD(bool, active)
  VELKOR_DATA_FIELD(std::string, titleId)
  VELKOR_DATA_FIELD(std::string, profileId)
  VELKOR_DATA_REPEATED(std::string, regions)
  VELKOR_DATA_REPEATED(std::string, countries)
  VELKOR_DATA_REPEATED(std::string, cities)
  VELKOR_DATA_OPTIONAL(uint32_t, tcp_connections)
  VELKOR_DATA_OPTIONAL(uint32_t, udp_connections)
  VELKOR_DATA_REPEATED(std::string, network_interfaces)
  VELKOR_DATA_OPTIONAL(bool, allow_local_routes)
  VELKOR_DATA_OPTIONAL(std::string, default_interface)
  VELKOR_DATA_OPTIONAL(std::string, node_id)
  VELKOR_DATA_OPTIONAL(bool, relay_transport_fallback)
  VELKOR_DATA_OPTIONAL(uint32_t, route_connections)
};

struct CredentialsPayload {
  VELKOR_DATA_FIELD(std::string, user_id)
  VELKOR_DATA_FIELD(std::string, session_id)
  VELKOR_DATA_FIELD(uint32_t, routes)
  VELKOR_DATA_FIELD(std::string, started_at)
  VELKOR_DATA_OPTIONAL(std::string, expires_at)
};

struct Hop {
  VELKOR_DATA_FIELD(std::string, ip)
  VELKOR_DATA_FIELD(int32_t, status)
  VELKOR_DATA_FIELD(int32_t, latency)
  VELKOR_DATA_FIELD(int32_t, hop_index)
};

struct NodeRoute {
  VELKOR_DATA_REPEATED(Hop, hops)
  VELKOR_DATA_FIELD(int32_t, packet_sent)
  VELKOR_DATA_FIELD(int32_t, packet_received)
  VELKOR_DATA_FIELD(float, packet_loss)
  VELKOR_DATA_FIELD(float, avg_latency)
  VELKOR_DATA_FIELD(int32_t, min_latency)
  VELKOR_DATA_FIELD(int32_t, max_latency)
  VELKOR_DATA_FIELD(float, jitter)
  VELKOR_DATA_FIELD(int32_t, score)
  VELKOR_DATA_FIELD(bool, tcp_available)
  VELKOR_DATA_FIELD(bool, udp_available)
  VELKOR_DATA_FIELD(bool, icmp_available)
  VELKOR_DATA_FIELD(float, rank_latency)
};

struct RelayRoute {
  VELKOR_DATA_FIELD(std::string, tag)
  VELKOR_DATA_FIELD(std::string, addr)
  VELKOR_DATA_REPEATED(NodeRoute, routes)
};

struct ServerVersion {
  VELKOR_DATA_FIELD(uint32_t, id)
  VELKOR_DATA_FIELD(std::string, name)
  VELKOR_DATA_FIELD(std::string, version)
  VELKOR_DATA_FIELD(std::string, revision)
  VELKOR_DATA_FIELD(int32_t, port)
  VELKOR_DATA_FIELD(int64_t, deployed_at)
  VELKOR_DATA_FIELD(int64_t, retire_at)
  VELKOR_DATA_FIELD(std::string, updated_at)
};

struct Node {
  VELKOR_DATA_FIELD(std::string, id)
  VELKOR_DATA_FIELD(std::string, name)
  VELKOR_DATA_FIELD(std::string, region)
  VELKOR_DATA_FIELD(std::string, area)
  VELKOR_DATA_FIELD(std::string, country)
  VELKOR_DATA_FIELD(double, latitude)
  VELKOR_DATA_FIELD(double, longitude)
  VELKOR_DATA_FIELD(std::string, ipv4)
  VELKOR_DATA_OPTIONAL(std::string, ipv6)
  VELKOR_DATA_REPEATED(std::string, additional_ips)
  VELKOR_DATA_FIELD(uint32_t, flags)
  VELKOR_DATA_FIELD(std::string, updated_at)
  VELKOR_DATA_FIELD(std::string, provider_id)
};

#undef VELKOR_DATA_FIELD
#undef VELKOR_DATA_OPTIONAL
#undef VELKOR_DATA_REPEATED

inline void JSONDescribe(json::Record<Title>& r) { r.Name("data.Title"); }
inline void JSONDescribe(json::Record<Profile>& r) { r.Name("data.Profile"); }
inline void JSONDescribe(json::Record<TitleState>& r) { r.Name("data.TitleState"); }
inline void JSONDescribe(json::Record<ProfileState>& r) { r.Name("data.ProfileState"); }

}  // namespace velkor::data
