#include "coordinator/views/location.h"

#include <gtest/gtest.h>
