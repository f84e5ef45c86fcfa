// This build's engine components and the additions a program may give the
// engine, for the programs' assemblies:
//   auto components = include::EngineComponents();
//   engine::Velkor::New(options, *components, {.accounting = include::AppAccounting()});
#pragma once

#include <memory>

#include "engine/components.h"

namespace velkor::include {

// The connection tracker (common/conntrack), the DNS transport manager and
// DNS router (DNS rules built by route/rule), the network, connection
// manager and router of src/route, the fallback direct outbound and the
// "local" transport (the system resolver).
std::shared_ptr<engine::Components> EngineComponents();

// The traffic meter (apptraffic) and the application NAT table (appnat).
std::shared_ptr<engine::Accounting> AppAccounting();

// The packet filter client: opens the driver's control device.
Result<std::shared_ptr<adapter::PacketFilter>> OpenPacketFilter(const runtime::Context& ctx);

// Everything this build can add, for tools, tests and benchmarks that build
// an engine of their own: packet capture, accounting, and the coordinator
// with its default settings.
engine::Additions EveryAddition();

}  // namespace velkor::include
