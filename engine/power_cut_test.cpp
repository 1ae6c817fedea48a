// A power cut in the middle of an import or a restore: only what was made
// durable survives, and the next recovery leaves the installation exactly as
// before or exactly as imported.
#include <gtest/gtest.h>
