#include "protocol/vrn/client/shared_routes.h"

#include <gtest/gtest.h>

int placeholder_shared_routes = 0;
