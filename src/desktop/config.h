// The engine's options record, built in code: there is no configuration
// file. The coordinator adds rules at run time; the capture inbound comes
// with capture start.
#pragma once

#include "desktop/deployment.h"
#include "option/engine.h"

namespace velkor::desktop {

// The fixed DNS, route and outbound sections; proxy_dns_requests chooses the
// final DNS server and whether "remote-velkor" dials through the tunnel.
// Every call builds fresh records. The run context is left for the caller.
option::EngineOptions GenerateConfig(bool proxy_dns_requests, const Deployment& deployment);

// The "remote-velkor" server's options for the current switch.
option::OptionsValue RemoteVelkorDNSOptions(bool proxy_dns_requests, const Deployment& deployment);

// The capture inbounds' options.
option::OptionsValue TunCaptureOptions();
option::OptionsValue NDISCaptureOptions();

inline constexpr const char* kTunInterfaceName = "velkor";

}  // namespace velkor::desktop
