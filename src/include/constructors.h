// The components the engine builds itself, as this build has them, for the
// engine's constructor seam. The program registers them once at start:
//   engine::RegisterConstructors(include::EngineConstructors());
// Packet capture is not in this build: an engine that asks for it fails with
// "<name> is not included in this build".
#pragma once

#include "engine/constructors.h"

namespace velkor::include {

engine::Constructors EngineConstructors();

}  // namespace velkor::include
