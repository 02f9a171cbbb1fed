// The loaded module (its own symbols hidden) and the host share one main queue, application
// state and window driver: work the module queues at first application is run by the host's UI
// thread, and a module that queued work stays mapped after the host closes it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/shell/ui_services.h"
#include "tests/host/adobe/plugin_host_fixture.h"
#include "tests/support/child_expect.h"
#include "tests/support/scripted_window_driver.h"

namespace quorbelix::testing {
namespace {

bool ModuleResident() {
  void* module = dlopen(QUORBELIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return false;
  dlclose(module);
  return true;
}

void QueueFromTheLoadedModule() {
  auto& queue = platform::MainQueue::Instance();
  {
    ScriptedWindowDriver driver;
    host_sim::HostOptions options;
    options.kind = host_sim::HostKind::kPremiere;
    PluginHost host(options);
    CHILD_EXPECT(host);
    host->InstallWindowDriver(&driver);
    host_sim::RegistrationRecord record;
    CHILD_EXPECT(host->Register(record) == PF_Err_NONE);
    CHILD_EXPECT(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer == PF_Err_NONE);
    host_sim::EffectInstance& effect = host->AddInstance();
    effect.filter_instance_id = 41;
    CHILD_EXPECT(host->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = &effect}).answer == PF_Err_NONE);
    CHILD_EXPECT(queue.pending() == 0);
    CHILD_EXPECT(host->SendOnUiThread(PF_Cmd_SEQUENCE_SETUP, {.instance = &effect}).answer == PF_Err_NONE);
    // The module queued its step on the process's queue; the host's UI thread runs it.
    CHILD_EXPECT(queue.pending() == 1);
    CHILD_EXPECT(host->AdvanceMainQueue(std::chrono::milliseconds(150)) == 1);
    CHILD_EXPECT(queue.pending() == 1);  // rescheduled: the source is not known yet
    CHILD_EXPECT(host->SendOnUiThread(PF_Cmd_SEQUENCE_SETDOWN, {.instance = &effect}).answer == PF_Err_NONE);
  }
  // Closed by the host, the module stays mapped: a queued callback never runs in unloaded code.
  CHILD_EXPECT(ModuleResident());
  std::_Exit(0);
}

TEST(SharedUiServicesTest, TheLoadedModuleQueuesOnTheHostsMainQueueAndStaysLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QueueFromTheLoadedModule(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorbelix::testing
