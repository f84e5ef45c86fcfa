// The service registry: one per engine, carried in the context. Components are
// registered under the contract they are used through and found by contract.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "runtime/context.h"

namespace velkor::service {

using Key = std::type_index;

class Registry {
 public:
  virtual ~Registry() = default;
  // The stored value (a std::shared_ptr<T> for key T), or an empty any.
  virtual std::any Get(Key key) = 0;
  // Stores value under key and returns what was there before.
  virtual std::any Register(Key key, std::any value) = 0;
};

std::shared_ptr<Registry> NewDefaultRegistry();

// A registry over another (a new default one when none is given) that
// remembers what was registered through it, so Clear can drop exactly that:
// components keep the context whose registry keeps them, and only this
// breaks the cycle at the end of a run.
class ClearingRegistry final : public Registry {
 public:
  explicit ClearingRegistry(std::shared_ptr<Registry> inner = nullptr);
  std::any Get(Key key) override;
  std::any Register(Key key, std::any value) override;
  void Clear();

 private:
  std::shared_ptr<Registry> inner_;
  std::mutex mu_;
  std::set<Key> keys_;  // guarded by mu_
};

// The context unchanged when it carries a registry, else a child with a new one.
runtime::Context ContextWithDefaultRegistry(const runtime::Context& ctx);
std::shared_ptr<Registry> RegistryFromContext(const runtime::Context& ctx);
// A child context whose registry is the given one, whatever ctx carried.
runtime::Context ContextWithRegistry(const runtime::Context& ctx, std::shared_ptr<Registry> registry);

namespace detail {
[[noreturn]] void MissingRegistry();
}

// Registers service under contract T, creating the registry (and a child
// context carrying it) when there is none. Returns the context to go on with.
template <class T>
runtime::Context ContextWith(const runtime::Context& ctx, std::shared_ptr<T> service) {
  runtime::Context out = ContextWithDefaultRegistry(ctx);
  RegistryFromContext(out)->Register(Key(typeid(T)), std::any(std::move(service)));
  return out;
}

// The service registered under contract T, or null.
template <class T>
std::shared_ptr<T> FromContext(const runtime::Context& ctx) {
  auto registry = RegistryFromContext(ctx);
  if (!registry) return nullptr;
  std::any v = registry->Get(Key(typeid(T)));
  if (!v.has_value()) return nullptr;
  // Keyed by T, so the stored type is always std::shared_ptr<T>.
  return std::any_cast<std::shared_ptr<T>>(v);
}

// Registers service under contract T; a missing registry is a programming error.
template <class T>
void MustRegister(const runtime::Context& ctx, std::shared_ptr<T> service) {
  auto registry = RegistryFromContext(ctx);
  if (!registry) detail::MissingRegistry();
  registry->Register(Key(typeid(T)), std::any(std::move(service)));
}

}  // namespace velkor::service
