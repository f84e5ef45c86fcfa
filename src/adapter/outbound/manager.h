// The outbound manager: the engine's outbounds by tag, the default outbound,
// and the dependencies between outbounds. At the stage "start" it starts the
// outbounds and the endpoints in dependency order; lookups by tag fall back
// to the endpoints.
//
// access (read-write) guards everything below it. Start and Close run on the
// engine's thread; the stages of an outbound run without the lock, since an
// outbound may look others up while it starts.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/lifecycle.h"
#include "runtime/clock.h"

namespace velkor::adapter::outbound {

class Manager : public adapter::OutboundManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<adapter::OutboundRegistry> registry,
          std::shared_ptr<adapter::EndpointManager> endpoint, std::string default_tag,
          runtime::Clock* clock = nullptr);

  // The outbound Default gives when there is no default.
  void Initialize(std::shared_ptr<adapter::Outbound> fallback);

  Error Start(StartStage stage) override;
  Error Close() override;
  Error Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, LoggerPtr logger,
               std::string tag, std::string type, OptionsValue options) override;
  // Refused, changing nothing, while other outbounds depend on the tag.
  Error Remove(std::string_view tag) override;
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override;
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override;
  std::shared_ptr<adapter::Outbound> Default() override;

 private:
  Error StartOutbounds(const std::vector<std::shared_ptr<adapter::Outbound>>& list);
  Error Diagnose(const std::vector<std::shared_ptr<adapter::Outbound>>& list, const std::vector<std::string>& started);
  void EraseLocked(const std::string& tag);
  void DropDependenciesLocked(const adapter::Outbound& outbound);

  const LoggerPtr logger_;
  const std::shared_ptr<adapter::OutboundRegistry> registry_;
  const std::shared_ptr<adapter::EndpointManager> endpoint_;
  const std::string default_tag_;
  runtime::Clock* const clock_;

  std::shared_mutex access_;
  bool started_ = false;
  StartStage stage_{};
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds_;
  std::map<std::string, std::shared_ptr<adapter::Outbound>, std::less<>> by_tag_;
  std::map<std::string, std::vector<std::string>, std::less<>> depend_by_tag_;
  std::shared_ptr<adapter::Outbound> default_;
  std::shared_ptr<adapter::Outbound> fallback_;
};

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::OutboundRegistry> registry,
                                    std::shared_ptr<adapter::EndpointManager> endpoint, std::string default_tag,
                                    runtime::Clock* clock = nullptr);

}  // namespace velkor::adapter::outbound
