/*
 * Defines one global integer set to zero and registers no tests.
 */
#include <gtest/gtest.h>
int dummy_dialer_test = 0;
