#pragma once
// A simulated host around the dispatch linked into the test program, so that a test can reach
// the module's registries and functions directly.

#include <gtest/gtest.h>

#include <memory>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"

namespace quorbelix::testing {

inline std::unique_ptr<host_sim::SimulatedHost> InProcessHost(host_sim::HostKind kind) {
  host_sim::HostOptions options;
  options.kind = kind;
  std::unique_ptr<host_sim::SimulatedHost> host;
  EXPECT_TRUE(host_sim::SimulatedHost::Create(
                  host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host)
                  .ok());
  return host;
}

}  // namespace quorbelix::testing
