/*
 * Includes GoogleTest and defines a single global integer, without test cases.
 */
#include <gtest/gtest.h>
int dummy_netns_test = 0;
