#include "tools/reg_tool.h"
#include <gtest/gtest.h>
