// Typed options by component type word. Each component kind has an options
// registry contract, found through the context's service registry, that
// makes an empty options record for a type word; the engine's type
// registries implement them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "json/json.h"

namespace velkor::option {

// An options record of any type, with the descriptor the codec reads and
// writes it by. Copies share the record.
class OptionsValue {
 public:
  OptionsValue() = default;
  template <class T>
  static OptionsValue Of(std::shared_ptr<T> record) {
    OptionsValue v;
    v.type_ = json::TypeOf<T>();
    v.value_ = std::move(record);
    return v;
  }
  template <class T>
  static OptionsValue New() {
    return Of(std::make_shared<T>());
  }

  bool Empty() const { return value_ == nullptr; }
  const json::TypeInfo* Type() const { return type_; }
  void* Data() const { return value_.get(); }
  // The record when it is a T, else null.
  template <class T>
  T* Get() const {
    return type_ == json::TypeOf<T>() ? static_cast<T*>(value_.get()) : nullptr;
  }

 private:
  const json::TypeInfo* type_ = nullptr;
  std::shared_ptr<void> value_;
};

class OptionsRegistry {
 public:
  virtual ~OptionsRegistry() = default;
  // A new empty record of the type registered under the word and true, or
  // nothing and false.
  virtual std::pair<OptionsValue, bool> CreateOptions(const std::string& type) = 0;
};

class InboundOptionsRegistry : public OptionsRegistry {};
class OutboundOptionsRegistry : public OptionsRegistry {};
class EndpointOptionsRegistry : public OptionsRegistry {};
class DNSTransportOptionsRegistry : public OptionsRegistry {};
class ServiceOptionsRegistry : public OptionsRegistry {};

}  // namespace velkor::option
