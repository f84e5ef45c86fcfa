#include "coordinator/views/profilechart.h"

#include <gtest/gtest.h>
