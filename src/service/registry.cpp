/*
 * Stores services by contract type and carries the store inside a context. A lookup takes the
 * registry pointer from the context and then asks that registry by key, so a derived context
 * shares its parent's registrations unless it was given another registry. ClearingRegistry
 * forwards to an inner registry and notes the keys, which lets Clear empty them later.
 */
#include "service/registry.h"

#include <mutex>

#include "common/exceptions/error.h"

namespace velkor::service {

namespace {

class DefaultRegistry final : public Registry {
 public:
  std::any Get(Key key) override {
    std::shared_lock lock(access_);
    auto it = service_types_.find(key);
    return it == service_types_.end() ? std::any() : it->second;
  }

  std::any Register(Key key, std::any value) override {
    std::unique_lock lock(access_);
    std::any& slot = service_types_[key];
    // The old value goes to the caller, so its destructor runs after the lock is released.
    std::any old = std::move(slot);
    slot = std::move(value);
    return old;
  }

 private:
  std::unordered_map<Key, std::any> service_types_;
  std::shared_mutex access_;
};

const runtime::ContextKey<std::shared_ptr<Registry>> kRegistryKey;

}  // namespace

std::shared_ptr<Registry> NewDefaultRegistry() { return std::make_shared<DefaultRegistry>(); }

runtime::Context ContextWithDefaultRegistry(const runtime::Context& ctx) {
  if (RegistryFromContext(ctx)) return ctx;
  return runtime::WithValue(ctx, kRegistryKey, NewDefaultRegistry());
}

runtime::Context ContextWithRegistry(const runtime::Context& ctx, std::shared_ptr<Registry> registry) {
  return runtime::WithValue(ctx, kRegistryKey, std::move(registry));
}

std::shared_ptr<Registry> RegistryFromContext(const runtime::Context& ctx) {
  const auto* r = ctx.Get(kRegistryKey);
  return r ? *r : nullptr;
}

void detail::MissingRegistry() { Panic("missing service registry in context"); }

ClearingRegistry::ClearingRegistry(std::shared_ptr<Registry> inner)
    : inner_(inner ? std::move(inner) : NewDefaultRegistry()) {}

std::any ClearingRegistry::Get(Key key) { return inner_->Get(key); }

std::any ClearingRegistry::Register(Key key, std::any value) {
  {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }
  return inner_->Register(key, std::move(value));
}

void ClearingRegistry::Clear() {
  std::set<Key> keys;
  {
    std::lock_guard lock(mu_);
    keys.swap(keys_);
  }
  // mu_ is free here, so destructors of dropped components may call back into this object. Emptied
  // keys then read as absent.
  for (const auto& key : keys) inner_->Register(key, std::any());
}

}  // namespace velkor::service
