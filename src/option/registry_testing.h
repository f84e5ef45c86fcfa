// An options registry for tests: type words mapped to record types.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "option/registry.h"

namespace velkor::option::testing {

template <class Contract>
class MapOptionsRegistry : public Contract {
 public:
  template <class T>
  void Register(const std::string& type) {
    make_[type] = [] { return OptionsValue::New<T>(); };
  }
  std::pair<OptionsValue, bool> CreateOptions(const std::string& type) override {
    auto it = make_.find(type);
    if (it == make_.end()) return {OptionsValue(), false};
    return {it->second(), true};
  }

 private:
  std::map<std::string, std::function<OptionsValue()>> make_;
};

}  // namespace velkor::option::testing
