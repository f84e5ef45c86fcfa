#include "tun/stack/tcp/tcb.h"
#include <gtest/gtest.h>
