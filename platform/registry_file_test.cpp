#include "platform/registry_file.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {}  // namespace
}  // namespace portavo
