#include "platform/registry.h"

#include <gtest/gtest.h>
