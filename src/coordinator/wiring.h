// Which hooks the coordinator gave each of its services when it assembled
// them: for every std::function member of a hook record (nested records
// included) whether it was set. The wiring test reads it; a member is named
// by its path of field indexes ("3", "2.1"), which HookPath finds for a
// member the test names in code.
#pragma once

#include <boost/pfr.hpp>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace velkor::coordinator {

namespace wiring_detail {

template <class T>
struct IsFunction : std::false_type {};
template <class R, class... A>
struct IsFunction<std::function<R(A...)>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
constexpr bool kNested = std::is_class_v<T> && std::is_aggregate_v<T> && !IsArray<T>::value;

// Calls visit(path, field) for every std::function member, depth first.
template <class H, class Visit>
void EachFunction(H& hooks, const std::string& prefix, Visit& visit) {
  boost::pfr::for_each_field(hooks, [&](auto& field, size_t i) {
    using F = std::remove_cvref_t<decltype(field)>;
    std::string path = prefix + std::to_string(i);
    if constexpr (IsFunction<F>::value) {
      visit(path, field);
    } else if constexpr (kNested<F>) {
      EachFunction(field, path + ".", visit);
    }
  });
}

}  // namespace wiring_detail

struct HookRecord {
  std::type_index type = typeid(void);
  std::map<std::string, bool> set;  // path -> set
};

class HookWiring {
 public:
  // Notes the hooks one service was built with, under a name of its own.
  template <class H>
  void Note(const std::string& service, const H& hooks) {
    HookRecord record{typeid(H), {}};
    auto visit = [&](const std::string& path, const auto& fn) { record.set[path] = static_cast<bool>(fn); };
    wiring_detail::EachFunction(const_cast<H&>(hooks), "", visit);
    std::lock_guard lock(mu_);
    records_[service] = std::move(record);
  }

  std::map<std::string, HookRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, HookRecord> records_;
};

// The path of the std::function member that member (H& -> member&) picks
// out of a hook record; "" when it is not one.
template <class H, class Member>
std::string HookPath(Member member) {
  H probe{};
  const void* target = &member(probe);
  std::string found;
  auto visit = [&](const std::string& path, const auto& fn) {
    if (static_cast<const void*>(&fn) == target) found = path;
  };
  wiring_detail::EachFunction(probe, "", visit);
  return found;
}

}  // namespace velkor::coordinator
