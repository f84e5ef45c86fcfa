// The generated records of the coordination schema, for source files only:
// this header brings in the Protocol Buffers runtime, which must not reach a
// header that other packages include (use "data/coordinator.h" there).
#pragma once

#include "data/coordinator.h"
#include "data/coordinator.pb.h"
