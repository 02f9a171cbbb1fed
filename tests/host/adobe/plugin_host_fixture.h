#pragma once
// A simulated host around the built effect module, with the module's diagnostic log pointed at
// a scratch folder so a test can read the lines the module wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host_sim/simulated_host.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {

// Host parameters print as the host's name, never as raw bytes.
inline void PrintTo(HostKind kind, std::ostream* os) {
  *os << (kind == HostKind::kAfterEffects ? "AfterEffects" : "Premiere");
}

}  // namespace quorbelix::host_sim

namespace quorbelix::testing {

class PluginHost {
 public:
  explicit PluginHost(host_sim::HostOptions options)
      : state_home_("XDG_STATE_HOME", scratch_.path().c_str()) {
    std::unique_ptr<host_sim::PluginModule> module;
    const Status loaded = host_sim::PluginModule::Load(QUORBELIX_PLUGIN_PATH, module);
    EXPECT_TRUE(loaded.ok()) << loaded.message;
    if (!loaded.ok()) return;
    const Status created = host_sim::SimulatedHost::Create(std::move(module), std::move(options), host_);
    EXPECT_TRUE(created.ok()) << created.message;
  }

  // Hosts end with global setdown before they unload a module; it stops the module's log, which
  // would otherwise outlive this scratch folder. Anything the module left outstanding then (a
  // suite held, a parameter checked out, a handle leaked or misused) fails the test.
  ~PluginHost() {
    if (host_ == nullptr) return;
    host_->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << "host audit: " << problem;
  }
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  host_sim::SimulatedHost& operator*() { return *host_; }
  host_sim::SimulatedHost* operator->() { return host_.get(); }
  explicit operator bool() const { return host_ != nullptr; }

  // The module's log lines; complete once the module has stopped its log (global setdown).
  std::vector<std::string> LogLines() const {
    std::ifstream in(scratch_.path() / "Logs" / "Halvane" / "Quorbelix" / "Quorbelix.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  ScratchDirectory scratch_;
  ScopedEnvironment state_home_;
  std::unique_ptr<host_sim::SimulatedHost> host_;
};

}  // namespace quorbelix::testing
