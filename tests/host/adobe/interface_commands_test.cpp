// The interface commands of the dispatch linked into this program, whose log can be captured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

TEST(InterfaceCommandsTest, LogTheChangedRowAndTheDialogRequestAndAnswerZero) {
  host_sim::HostOptions options;
  options.kind = host_sim::HostKind::kPremiere;
  std::unique_ptr<host_sim::SimulatedHost> host;
  ASSERT_TRUE(host_sim::SimulatedHost::Create(
                  host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host)
                  .ok());
  testing::CapturedDiagnosticLog log;
  PF_UserChangedParamExtra change{7};
  EXPECT_EQ(host->Send(PF_Cmd_USER_CHANGED_PARAM, {.extra = &change}).answer, PF_Err_NONE);
  EXPECT_EQ(host->Send(PF_Cmd_USER_CHANGED_PARAM).answer, PF_Err_NONE);
  EXPECT_EQ(host->Send(PF_Cmd_UPDATE_PARAMS_UI).answer, PF_Err_NONE);
  EXPECT_EQ(host->Send(PF_Cmd_DO_DIALOG).answer, PF_Err_NONE);
  // The dialog request of a fresh Premiere Pro instance is the automatic setup, which waits until
  // the instance can be observed (this host names no clip).
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines())
    if (line.starts_with("adobe ")) lines.push_back(line);
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "adobe user change parameter=7", "adobe user change parameter=-1",
                         "adobe setup dialog requested", "adobe source lookup file_error=-2147483648",
                         "adobe automatic setup deferred until applied instance is observable"));
}

}  // namespace
}  // namespace quorbelix::adobe
