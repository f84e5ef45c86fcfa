// The context-aware JSON codec: the public header.
#pragma once

#include "json/decode.h"
#include "json/encode.h"
#include "json/scanner.h"
#include "json/stream.h"
#include "json/types.h"
