// A host may send a command with fewer parameter rows than the effect declares: before parameter
// setup, or after an add_param that failed part way. The array then holds exactly num_params rows
// (the simulated host allocates it so, so the address sanitizer sees any read past it), and every
// command must answer without reading beyond them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/setup_command.h"
#include "tests/host/adobe/plugin_host_fixture.h"

namespace quorbelix::adobe {
namespace {

using generated::kPreviewResolutionRow;
using generated::kProjectStateRow;
using generated::kSetupRow;
using generated::kStateRefreshRow;
using host_sim::HostKind;

PF_ParamDef Popup(PF_ParamValue value) {
  PF_ParamDef def{};
  def.param_type = PF_Param_POPUP;
  def.u.pd.value = value;
  return def;
}

TEST(HostParameterRowTest, NoRowAtOrBeyondTheHostsCountOrWithoutTheRecords) {
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  PF_ParamDef setup = Popup(3);
  std::vector<PF_ParamDef*> rows(kSetupRow + 1, &layer);
  rows[kSetupRow] = &setup;
  PF_InData in{};
  in.num_params = kSetupRow + 1;
  EXPECT_EQ(HostParameterRow(&in, rows.data(), 0), &layer);
  EXPECT_EQ(HostParameterRow(&in, rows.data(), kSetupRow), &setup);
  EXPECT_EQ(SetupPopupValue(&in, rows.data()), 3u);
  EXPECT_EQ(HostParameterRow(&in, rows.data(), -1), nullptr);
  EXPECT_EQ(HostParameterRow(nullptr, rows.data(), 0), nullptr);
  EXPECT_EQ(HostParameterRow(&in, nullptr, 0), nullptr);
  EXPECT_EQ(SetupPopupValue(nullptr, rows.data()), 0u);

  // The host's count, not the effect's declaration, bounds the array.
  in.num_params = kSetupRow;
  EXPECT_EQ(HostParameterRow(&in, rows.data(), kSetupRow), nullptr);
  EXPECT_EQ(SetupPopupValue(&in, rows.data()), 0u);
  in.num_params = 0;
  EXPECT_EQ(HostParameterRow(&in, rows.data(), 0), nullptr);

  // A row of another kind is no popup value; a negative value reads as 0.
  in.num_params = kSetupRow + 1;
  rows[kSetupRow] = &layer;
  EXPECT_EQ(SetupPopupValue(&in, rows.data()), 0u);
  setup.u.pd.value = -2;
  rows[kSetupRow] = &setup;
  EXPECT_EQ(SetupPopupValue(&in, rows.data()), 0u);
}

// How many rows the host holds: add_param fails after `declared` rows were added, so the array
// is the input layer and those rows.
struct ShortRows {
  const char* name;
  int declared;
};

// Parameters print as the case they name.
void PrintTo(const ShortRows& rows, std::ostream* os) { *os << rows.name; }

class ShortParameterRowsTest : public ::testing::TestWithParam<std::tuple<HostKind, ShortRows>> {};

TEST_P(ShortParameterRowsTest, EveryCommandThatReadsRowsAnswersWithinTheHostsRows) {
  const auto& [kind, rows] = GetParam();
  testing::PluginHost host([kind = kind] {
    host_sim::HostOptions options;
    options.kind = kind;
    return options;
  }());
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  host_sim::EffectInstance& effect = host->AddInstance();
  effect.filter_instance_id = 41;
  host_sim::HostWorld& input =
      host->AddWorld({8, 6,
                      kind == HostKind::kPremiere ? host_sim::WorldFormat::kPremiereBgra8
                                                  : host_sim::WorldFormat::kAeArgb8});
  input.FillPattern(5);
  host_sim::HostWorld& output =
      host->AddWorld({8, 6,
                      kind == HostKind::kPremiere ? host_sim::WorldFormat::kPremiereBgra8
                                                  : host_sim::WorldFormat::kAeArgb8});
  effect.input_frame = [&input](A_long) { return &input; };

  host->broker().FailFunction("add_param", PF_Err_OUT_OF_MEMORY, rows.declared);
  EXPECT_EQ(host->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = &effect}).answer, PF_Err_OUT_OF_MEMORY);
  ASSERT_EQ(effect.parameters.size(), static_cast<std::size_t>(rows.declared) + 1);

  const bool premiere = kind == HostKind::kPremiere;
  struct Command {
    std::string name;
    PF_Cmd command;
    int changed_row;  // user-changed-parameter only
    PF_Err answer;
  };
  const std::vector<Command> commands = {
      {"dialog", PF_Cmd_DO_DIALOG, 0, PF_Err_NONE},
      // The popup reads as 0 (no row); Premiere Pro's saved state is unreadable without the
      // clip's graph, which this host does not model, so the setup answers 516.
      {"setup popup changed", PF_Cmd_USER_CHANGED_PARAM, kSetupRow,
       premiere ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE},
      {"preview resolution changed", PF_Cmd_USER_CHANGED_PARAM, kPreviewResolutionRow, PF_Err_NONE},
      {"state refresh changed", PF_Cmd_USER_CHANGED_PARAM, kStateRefreshRow, PF_Err_NONE},
      {"project state changed", PF_Cmd_USER_CHANGED_PARAM, kProjectStateRow, PF_Err_NONE},
      {"update parameters UI", PF_Cmd_UPDATE_PARAMS_UI, 0, PF_Err_NONE},
      {"render", PF_Cmd_RENDER, 0, PF_Err_NONE},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    PF_UserChangedParamExtra change{command.changed_row};
    host_sim::CommandOptions options{.instance = &effect, .output = output.world()};
    if (command.command == PF_Cmd_USER_CHANGED_PARAM) options.extra = &change;
    const host_sim::CommandResult result = host->SendOnUiThread(command.command, options);
    EXPECT_THAT(result.problems, ::testing::IsEmpty());
    EXPECT_EQ(result.answer, command.answer);
    if (command.command == PF_Cmd_RENDER) {
      // Both renders answer with the source, which the layer row (always there) carries; Premiere
      // Pro's says why it did not edit.
      EXPECT_EQ(output.PictureBytes(), input.PictureBytes());
      EXPECT_EQ(result.message(),
                premiere ? "Quorbelix setup state is invalid. Restore the effect from a saved project." : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothHosts, ShortParameterRowsTest,
    ::testing::Combine(::testing::Values(HostKind::kAfterEffects, HostKind::kPremiere),
                       ::testing::Values(ShortRows{"OnlyTheLayer", 0},
                                         ShortRows{"EndsBeforeTheSetupPopup", kSetupRow - 1},
                                         ShortRows{"EndsAtTheSetupPopup", kSetupRow},
                                         ShortRows{"EndsBeforeTheStateRefresh", kStateRefreshRow - 1})),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param) == HostKind::kAfterEffects ? "AfterEffects"
                                                                                  : "Premiere") +
             std::get<1>(param_info.param).name;
    });

}  // namespace
}  // namespace quorbelix::adobe
