// The engine's DNS transports by tag: dependency-ordered start, the default
// and the single fake-IP transport, creation and removal while running.
//
// One read-write lock guards every field. Lookups take it for reading (the
// DNS router does for every query); Start and Close take it only for their
// bookkeeping and run the transports outside it; Create, Remove and
// SetDefault hold it for the whole call, so the stages of a late transport
// and the close of a replaced or removed one block lookups meanwhile.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"

namespace velkor::dns {

class TransportManager final : public adapter::DNSTransportManager {
 public:
  TransportManager(adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                   std::string default_tag);

  void Initialize(std::shared_ptr<adapter::DNSTransport> fallback);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  std::vector<std::shared_ptr<adapter::DNSTransport>> Transports() override;
  std::shared_ptr<adapter::DNSTransport> Transport(std::string_view tag) override;
  std::shared_ptr<adapter::DNSTransport> Default() override;
  std::shared_ptr<adapter::FakeIPTransport> FakeIP() override;
  Error Create(const runtime::Context& ctx, adapter::LoggerPtr logger, std::string tag, std::string type,
               adapter::OptionsValue options) override;
  Error Remove(std::string_view tag) override;
  Error SetDefault(std::string_view tag) override;

 private:
  Error StartTransports(const std::vector<std::shared_ptr<adapter::DNSTransport>>& transports);

  adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::DNSTransportRegistry> registry_;
  std::string default_tag_;

  std::shared_mutex access_;
  bool started_ = false;
  adapter::StartStage stage_{};
  std::vector<std::shared_ptr<adapter::DNSTransport>> transports_;
  std::map<std::string, std::shared_ptr<adapter::DNSTransport>, std::less<>> by_tag_;
  std::map<std::string, std::vector<std::string>, std::less<>> depend_by_tag_;
  std::shared_ptr<adapter::DNSTransport> default_;
  std::shared_ptr<adapter::DNSTransport> fallback_;
  std::shared_ptr<adapter::FakeIPTransport> fakeip_;
};

}  // namespace velkor::dns
