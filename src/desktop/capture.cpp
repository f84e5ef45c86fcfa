// Capture start and stop: the "ndis" or "tun" inbound of the running engine,
// and the DNS-proxy switch of that engine. capture_mu_ serialises the
// changes (the front end issues them one at a time, but a mode switch is
// several steps).
#include <malloc.h>

#include <cstdio>

#include "common/exceptions/exceptions.h"
#include "data/coordinator.pb.h"
#include "desktop/config.h"
#include "desktop/service.h"
#include "engine/engine.h"
#include "include/coordinator_start.h"
#include "route/network/manager.h"
#include "service/registry.h"

namespace velkor::desktop {

namespace ex = common::exceptions;

const char* const kNoFilterAdapters =
    "packet filter capture: the driver has no adapter to attach to (no adapter pairs are configured); "
    "capture with the TUN adapter instead";

namespace {

void SetTunCapture(const std::shared_ptr<engine::Velkor>& velkor, bool on) {
  if (auto m = std::dynamic_pointer_cast<route::network::Manager>(velkor->Network())) m->SetTunCapture(on);
}

}  // namespace

bool Service::IsProxyRunning() {
  Engine e = snapshot();
  if (!e.velkor) return false;
  auto inbounds = e.velkor->Inbound();
  return inbounds && (inbounds->Get("ndis") || inbounds->Get("tun"));
}

Error Service::StartProxy() {
  std::lock_guard lock(capture_mu_);
  Engine e = snapshot();
  if (!e.velkor) return ex::New("service is not running");
  Error result;
  if (virtual_adapter_.load()) {
    result = startVirtualAdapter(e);
  } else if (!options_.driver.HasAdapters()) {
    // A packet filter with nothing to attach to would capture nothing.
    result = ex::New(kNoFilterAdapters);
    e.velkor->Logger()->NewLogger("[ndis] packetfilter [in]")->Error(result.Text());
  } else {
    auto logger = e.velkor->Logger()->NewLogger("[ndis] packetfilter [in]");
    // The run context, not the base one: the inbound finds the engine's
    // services in the run's registry.
    result = e.velkor->Inbound()->Create(e.ctx, e.velkor->Router(), logger, "ndis", "ndis", NDISCaptureOptions());
    if (result) logger->Error("start capture: " + result.Text());
  }
  if (e.coordinator) include::CaptureStarted(*e.coordinator);
  return result;
}

Error Service::startVirtualAdapter(const Engine& e) {
  SetTunCapture(e.velkor, true);
  auto logger = e.velkor->Logger()->NewLogger("[tun]");
  Error err = e.velkor->Inbound()->Create(e.ctx, e.velkor->Router(), logger, "tun", "tun", TunCaptureOptions());
  if (err) {
    // The front end shows only that the start failed; the cause is here.
    logger->Error("start capture: " + err.Text());
    SetTunCapture(e.velkor, false);
  }
  return err;
}

Error Service::StopProxy() {
  std::lock_guard lock(capture_mu_);
  return stopProxyLocked(snapshot());
}

Error Service::stopProxyLocked(const Engine& e) {
  Error result;
  if (!e.velkor) {
    result = ex::New("ndis not found");
  } else if (e.velkor->Inbound()->Get("tun")) {
    result = e.velkor->Inbound()->Remove("tun");
    SetTunCapture(e.velkor, false);
  } else {
    result = e.velkor->Inbound()->Remove("ndis");
  }
  // The capture's buffers go back to the system.
  ::malloc_trim(0);
  return result;
}

Error Service::SetVirtualAdapter(bool enabled) {
  if (virtual_adapter_.load() == enabled) return {};
  virtual_adapter_.store(enabled);
  if (!IsProxyRunning()) return {};
  if (Error err = StopProxy()) return ex::Cause(err, "stop capture");
  Error started = StartProxy();
  if (!started) return {};
  // The other mode again, so that capture stays on.
  virtual_adapter_.store(!enabled);
  if (Error fallback = StartProxy()) return ex::Errors({started, fallback});
  return ex::Cause(started, enabled ? "start virtual adapter" : "start packet filter");
}

void Service::SetProxyDNSRequests(bool on) {
  proxy_dns_requests_.store(on);
  if (!proxy_dns_applied_.load() || proxy_dns_applied_value_.load() != on) {
    if (Error err = applyProxyDNSConfig()) {
      std::printf("proxy dns config update: %s\n", err.Text().c_str());
      std::fflush(stdout);
    }
  }
}

Error Service::applyProxyDNSConfig() {
  Engine e = snapshot();
  if (!e.velkor || !e.running || !e.log_factory) return {};
  const bool on = proxy_dns_requests_.load();
  if (auto pf = service::FromContext<adapter::PacketFilter>(e.ctx)) pf->SetProxyDNSRequests(on);
  auto transports = service::FromContext<adapter::DNSTransportManager>(e.ctx);
  if (!transports) return ex::New("dns transport manager unavailable");
  if (Error err = transports->Create(e.ctx, e.log_factory->Logger(), "remote-velkor", "udp",
                                     RemoteVelkorDNSOptions(on, options_.deployment)))
    return ex::Cause(err, "update remote-velkor dns transport");
  if (Error err = transports->SetDefault(on ? "remote-velkor" : "local"))
    return ex::Cause(err, "update default dns server");
  proxy_dns_applied_.store(true);
  proxy_dns_applied_value_.store(on);
  if (e.coordinator) (void)e.coordinator->Data().ApplyAllProfileStates();
  return {};
}

}  // namespace velkor::desktop
