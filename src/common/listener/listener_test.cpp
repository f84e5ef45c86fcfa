/*
 * Compiles listener.h as the first include, so the header must stand on its own.
 */
#include "common/listener/listener.h"

#include <gtest/gtest.h>

int dummy_listener_test = 0;
