// The NDIS-shaped layer the filter core is written against.
#pragma once

#include "lwf/ndis/device.h"
#include "lwf/ndis/event.h"
#include "lwf/ndis/filter.h"
#include "lwf/ndis/memory.h"
#include "lwf/ndis/registry.h"
#include "lwf/ndis/sync.h"
#include "lwf/ndis/types.h"
