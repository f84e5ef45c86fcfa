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

}  // namespace velkor::service
