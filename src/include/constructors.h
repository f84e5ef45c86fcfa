// The components the engine builds itself, as this build has them, for the
// engine's constructor seam. The program registers them once at start:
//   engine::RegisterConstructors(include::EngineConstructors());
// Packet capture has its traffic meter and application NAT table here but no
// packet filter client yet: an engine that asks for one fails with "<name> is
// not included in this build".
#pragma once

#include "engine/constructors.h"

namespace velkor::include {

engine::Constructors EngineConstructors();

}  // namespace velkor::include
