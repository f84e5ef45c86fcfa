// The table that turns a DNS transport's type word and options record into
// a transport. One mutex guards the table and is held while a constructor
// runs, so a constructor must not call back into the registry.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "option/registry.h"

namespace velkor::dns {

using adapter::LoggerPtr;

template <class O>
using TransportConstructorFunc = std::function<Result<std::shared_ptr<adapter::DNSTransport>>(
    const runtime::Context& ctx, LoggerPtr logger, std::string tag, O options)>;

class TransportRegistry final : public adapter::DNSTransportRegistry, public option::DNSTransportOptionsRegistry {
 public:
  using OptionsConstructor = std::function<option::OptionsValue()>;
  using Constructor = std::function<Result<std::shared_ptr<adapter::DNSTransport>>(
      const runtime::Context& ctx, LoggerPtr logger, std::string tag, const std::any& options)>;

  // adapter::DNSTransportRegistry: the options value is an option::OptionsValue.
  std::optional<adapter::OptionsValue> CreateOptions(std::string_view type) override;
  Result<std::shared_ptr<adapter::DNSTransport>> CreateDNSTransport(const runtime::Context& ctx, LoggerPtr logger,
                                                                    std::string tag, std::string type,
                                                                    adapter::OptionsValue options) override;
  // option::DNSTransportOptionsRegistry
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override;

  void Register(std::string type, OptionsConstructor options, Constructor constructor);

 private:
  std::mutex access_;
  std::map<std::string, OptionsConstructor, std::less<>> options_type_;
  std::map<std::string, Constructor, std::less<>> constructors_;
};

// The typed options in an untyped value: none gives a zero record; an
// option::OptionsValue, a shared pointer, a pointer or a value of O give a
// copy. Anything else is a programming error.
template <class O>
O OptionsFrom(const std::any& options) {
  if (!options.has_value()) return O{};
  if (auto* v = std::any_cast<option::OptionsValue>(&options)) {
    if (v->Empty()) return O{};
    if (O* o = v->Get<O>()) return *o;
  } else if (auto* p = std::any_cast<std::shared_ptr<O>>(&options)) {
    return *p ? **p : O{};
  } else if (auto* raw = std::any_cast<O*>(&options)) {
    return *raw ? **raw : O{};
  } else if (auto* o = std::any_cast<O>(&options)) {
    return *o;
  }
  common::exceptions::Panic("invalid DNS transport options");
}

template <class O>
void RegisterTransport(TransportRegistry& registry, std::string type, TransportConstructorFunc<O> constructor) {
  registry.Register(
      std::move(type), [] { return option::OptionsValue::New<O>(); },
      [constructor = std::move(constructor)](const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                             const std::any& options) {
        return constructor(ctx, std::move(logger), std::move(tag), OptionsFrom<O>(options));
      });
}

}  // namespace velkor::dns
