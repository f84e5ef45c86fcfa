// Start runs one stage over every component before the next stage begins,
// in a fixed order per stage, with the internal services (the coordinator)
// at each stage; Close takes everything down in a fixed order.
#include <chrono>

#include "adapter/lifecycle.h"
#include "adapter/outbound/manager.h"
#include "common/exceptions/exceptions.h"
#include "common/format/format.h"
#include "common/taskmonitor/monitor.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace velkor::engine {

namespace ex = common::exceptions;
using adapter::StartStage;

std::shared_ptr<adapter::Lifecycle> Velkor::Component(Part part) const {
  switch (part) {
    case kNetwork: return network_;
    case kDNSTransport: return dns_transport_;
    case kDNSRouter: return dns_router_;
    case kConnection: return connection_;
    case kRouter: return router_;
    case kOutbound: return outbound_;
    case kInbound: return inbound_;
    case kEndpoint: return endpoint_;
    case kService: return service_;
  }
  return nullptr;
}

Error Velkor::StartOver(StartStage stage, std::initializer_list<Part> order) {
  // A stop asked for during start-up (SIGTERM while many rules load) ends it
  // here; Start then closes what started.
  if (Error err = ctx_.Err()) return err;
  std::vector<std::shared_ptr<adapter::Lifecycle>> list;
  for (Part p : order) list.push_back(Component(p));
  return adapter::Start(stage, list);
}

Error Velkor::PreStartSteps() {
  {
    common::taskmonitor::Monitor monitor(logger_, std::chrono::seconds(10), clock_);
    monitor.Start("start logger");
    Error err = log_factory_->Start();
    monitor.Finish();
    if (err) return ex::Cause(err, "start logger");
  }
  if (Error err = adapter::StartNamed(adapter::StartStateInitialize, internal_services_)) return err;
  if (Error err = StartOver(adapter::StartStateInitialize, {kNetwork, kDNSTransport, kDNSRouter, kConnection,
                                                            kRouter, kOutbound, kInbound, kEndpoint, kService})) {
    return err;
  }
  return StartOver(adapter::StartStateStart, {kOutbound, kDNSTransport, kDNSRouter, kNetwork, kConnection, kRouter});
}

Error Velkor::StartSteps() {
  if (Error err = PreStartSteps()) return err;
  if (Error err = ctx_.Err()) return err;
  if (Error err = adapter::StartNamed(adapter::StartStateStart, internal_services_)) return err;
  if (Error err = StartOver(adapter::StartStateStart, {kInbound, kEndpoint, kService})) return err;
  if (Error err = StartOver(adapter::StartStatePostStart, {kOutbound, kNetwork, kDNSTransport, kDNSRouter,
                                                           kConnection, kRouter, kInbound, kEndpoint, kService})) {
    return err;
  }
  if (Error err = ctx_.Err()) return err;
  if (Error err = adapter::StartNamed(adapter::StartStatePostStart, internal_services_)) return err;
  if (Error err = StartOver(adapter::StartStateStarted, {kNetwork, kDNSTransport, kDNSRouter, kConnection, kRouter,
                                                         kOutbound, kInbound, kEndpoint, kService})) {
    return err;
  }
  if (Error err = ctx_.Err()) return err;
  return adapter::StartNamed(adapter::StartStateStarted, internal_services_);
}

namespace {
std::string SecondsSince(runtime::Clock& clock, runtime::MonoTime since) {
  return common::format::Seconds(std::chrono::duration<double>(clock.Now() - since).count());
}
}  // namespace

Error Velkor::Start() {
  if (Error err = StartSteps()) {
    (void)Close();
    return err;
  }
  logger_->Info("velkor started (", SecondsSince(*clock_, created_at_), "s)");
  return {};
}

Error Velkor::PreStart() {
  if (Error err = PreStartSteps()) {
    (void)Close();
    return err;
  }
  logger_->Info("velkor pre-started (", SecondsSince(*clock_, created_at_), "s)");
  return {};
}

Error Velkor::Close() {
  // Of the components' failures only the last survives, as it came.
  Error last;
  for (Part p : {kService, kInbound, kOutbound, kEndpoint, kRouter, kConnection, kDNSRouter, kDNSTransport,
                 kNetwork}) {
    if (auto c = Component(p)) {
      if (Error err = c->Close()) last = err;
    }
  }
  std::vector<Error> errs{last};
  for (const auto& s : internal_services_) {
    if (Error err = s->Close()) errs.push_back(ex::Cause(err, "close ", s->Name()));
  }
  // The driver handle and its adapter watcher go with the engine, so that a
  // reload does not leak them.
  if (auto filter = std::exchange(packet_filter_, nullptr)) {
    if (Error err = ClosePacketFilter(filter.get())) errs.push_back(ex::Cause(err, "close packet filter"));
  }
  if (log_factory_) {
    if (Error err = log_factory_->Close()) errs.push_back(ex::Cause(err, "close logger"));
  }
  return ex::Errors(errs);
}

}  // namespace velkor::engine
