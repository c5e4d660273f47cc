#include <gtest/gtest.h>

#include "host/instance.h"

TEST(Rescaler, Loads) {
  auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler"));
  EXPECT_EQ(lib->identity().id, "Rescaler");
}
