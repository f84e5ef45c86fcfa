// The table behind the four component registries (inbound, outbound,
// endpoint, service) and the DNS transport registry: per type word, a maker
// of an empty options record and a constructor. Register wraps a constructor
// that takes its own options record type, so every constructor works on its
// own copy of the record.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/exceptions/exceptions.h"
#include "option/registry.h"

namespace velkor::adapter {

// Args are the constructor's arguments before the options value.
template <class Component, class... Args>
class TypeTable {
 public:
  using OptionsConstructor = std::function<option::OptionsValue()>;
  using Constructor = std::function<Result<std::shared_ptr<Component>>(Args..., const std::any& options)>;

  // The four component registries all say "outbound type not found: ",
  // whatever their kind; the DNS transport registry has its own text.
  explicit TypeTable(std::string not_found = "outbound type not found: ") : not_found_(std::move(not_found)) {}

  // A second registration of a word replaces the first.
  void RegisterRaw(std::string type, OptionsConstructor options, Constructor constructor) {
    std::lock_guard lock(access_);
    options_[type] = std::move(options);
    constructors_[std::move(type)] = std::move(constructor);
  }

  // A new empty record of the word's type, or nothing for an unknown word.
  std::optional<option::OptionsValue> NewOptions(std::string_view type) {
    std::lock_guard lock(access_);
    auto it = options_.find(type);
    if (it == options_.end()) return std::nullopt;
    return it->second();
  }

  // The constructor runs under the table's lock, so one registry never runs
  // two constructors at once; a constructor must not call back into it.
  Result<std::shared_ptr<Component>> Create(std::string_view type, Args... args, const std::any& options) {
    std::lock_guard lock(access_);
    auto it = constructors_.find(type);
    if (it == constructors_.end()) return common::exceptions::New(not_found_, type);
    return it->second(std::forward<Args>(args)..., options);
  }

 private:
  const std::string not_found_;
  std::mutex access_;
  std::map<std::string, OptionsConstructor, std::less<>> options_;
  std::map<std::string, Constructor, std::less<>> constructors_;
};

namespace detail {
// The record a constructor gets: the zero record for an empty value, else a
// copy of the record the value refers to. Anything else is a programming error.
template <class T>
T OptionsCopy(const std::any& options) {
  if (!options.has_value()) return T{};
  if (const auto* v = std::any_cast<option::OptionsValue>(&options)) {
    if (v->Empty()) return T{};
    if (T* t = v->Get<T>()) return *t;
  } else if (const auto* p = std::any_cast<std::shared_ptr<T>>(&options)) {
    if (*p) return **p;
    return T{};
  } else if (const auto* t = std::any_cast<T>(&options)) {
    return *t;
  }
  Panic("options of another type than the registered one");
}
}  // namespace detail

// Registers a constructor taking (Args..., T) under the word. F may return a
// result of any component type convertible to the table's.
template <class T, class Component, class... Args, class F>
void RegisterTyped(TypeTable<Component, Args...>& table, std::string type, F constructor) {
  table.RegisterRaw(
      std::move(type), [] { return option::OptionsValue::New<T>(); },
      [constructor = std::move(constructor)](Args... args,
                                             const std::any& options) -> Result<std::shared_ptr<Component>> {
        auto made = constructor(std::forward<Args>(args)..., detail::OptionsCopy<T>(options));
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<Component>(std::move(made).Value());
      });
}

}  // namespace velkor::adapter
