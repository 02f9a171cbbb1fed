#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(PluginModuleTest, LoadsAndExportsTheEntryPoints) {
  void* module = dlopen(QUORBELIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "PluginDataEntryFunction2"), nullptr);
  EXPECT_NE(dlsym(module, "EffectMain"), nullptr);
  EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
