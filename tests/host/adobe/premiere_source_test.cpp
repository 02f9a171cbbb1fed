// The Premiere instance source: the clip's media path through the utility suite and the sequence
// graph, and the host-saved state with the effect node's state words.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/premiere_media_path.h"
#include "host/adobe/shared/state_storage.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::PremiereGraphHostTest;

// Fixes the arguments the lookup tests share: no effect state is passed and the three flags stay
// the same, so results differ only by the graph, the clip name and whether a graph record is asked
// for.
class MediaPathTest : public PremiereGraphHostTest {
 public:
  // The query runs inside the callback because that is where the in-data exists, and the captured
  // path carries its result out. A null graph_out asks for the path alone; a non-null one also has
  // the graph record filled.
  std::filesystem::path Lookup(PremiereGraphSource* graph_out) {
    std::filesystem::path path;
    WithInData([&](PF_InData& in) { path = QueryMediaPath(&in, graph_out, nullptr, false, true, false); });
    return path;
  }
};

TEST_F(MediaPathTest, AbsoluteNameNeedsNoGraph) {
  SimpleGraph("/media/take1.mov");
  graph().clip_file_name = "/volumes/card/take1.mov";
  EXPECT_EQ(Lookup(nullptr), "/volumes/card/take1.mov");
  // The graph holds a different path from the clip name, so the result above already shows which
  // one won. The call count adds that the sequence graph was not even opened for it.
  EXPECT_EQ(host_->broker().CallCount("AcquireVideoSegmentsID"), 0);
}

TEST_F(MediaPathTest, RelativeNameOrAGraphRecordTakesTheGraphsPath) {
  SimpleGraph("/media/take1.mov");
  graph().clip_file_name = "take1.mov";
  EXPECT_EQ(Lookup(nullptr), "/media/take1.mov");

  // The name is absolute again, as in the test before, but this time a record is asked for. That
  // alone makes the lookup walk the graph, and the graph's path then replaces the clip name.
  graph().clip_file_name = "/volumes/card/take1.mov";
  PremiereGraphSource source;
  EXPECT_EQ(Lookup(&source), "/media/take1.mov");
  EXPECT_TRUE(source.graph_available);
  EXPECT_TRUE(source.clock);

  graph().has_timeline = false;  // no graph: no path
  // Cleared because the earlier lookup left graph_available true; without this the last check
  // could not tell a fresh answer from a stale one.
  source = {};
  EXPECT_EQ(Lookup(&source), "");
  EXPECT_FALSE(source.graph_available);
}

TEST_F(MediaPathTest, FailedLookupsWriteTheirLine) {
  SimpleGraph();
  quorbelix::testing::CapturedDiagnosticLog log;
  graph().clip_file_name = "";  // the file-name query fails
  EXPECT_EQ(Lookup(nullptr), "");
  graph().clip_file_name = "/media/take1.mov";
  host_->broker().FailFunction("CopyToUTF8String", 9, 0, 1);
  EXPECT_EQ(Lookup(nullptr), "");  // the host string is disposed all the same (the audit checks)
  // Removing the function comes last: the two failures before it need the file-name query to be
  // present.
  host_->broker().RemoveFunction(kPFUtilitySuite, kPFUtilitySuiteVersion11, "GetClipFileName");
  EXPECT_EQ(Lookup(nullptr), "");
  // The superset match ignores order and allows other lines, so only the presence of these three
  // is required.
  EXPECT_THAT(log.Lines(), ::testing::IsSupersetOf({"adobe source lookup file_error=-2147483648",
                                                    "adobe source lookup file_error=515",
                                                    "adobe source lookup string_error=9"}));
}

// ---- the host-saved state with the node's words ----

ProjectState StateOf(std::uint64_t revision, std::uint8_t native_override, std::string receipt) {
  // Fields not set here keep their defaults, so two states differ only by revision, override and
  // receipt. The receipt serves as a label that tells which source a result came from.
  ProjectState state;
  state.receipt = std::move(receipt);
  state.revision = revision;
  state.native_override = native_override;
  return state;
}

// Each row gives the sequence, the parameter and the node their own state and names the winner. A
// node state comes before the parameter, but a sequence with the override set beats a node of
// lower revision: with the sequence at 7, node 5 loses and node 8 wins. Without the override, node
// 5 wins even against 7.
TEST_F(PremiereGraphHostTest, NodeStateWinsOverTheParameterUnderTheRevisionRule) {
  struct Row {
    const char* name;
    ProjectState sequence;
    std::optional<ProjectState> parameter;
    std::optional<ProjectState> node;
    bool graph_available = true;
    bool node_read = true;
    std::optional<ProjectState> result;  // nothing: false
  };
  const ProjectState seq7_override = StateOf(7, 1, "sequence");
  const ProjectState seq7 = StateOf(7, 0, "sequence");
  const ProjectState param5 = StateOf(5, 0, "parameter");
  const ProjectState node6 = StateOf(6, 0, "node");
  const ProjectState node5 = StateOf(5, 0, "node");
  const std::vector<Row> rows = {
      {"the node wins over the parameter", seq7, param5, node6, true, true, node6},
      {"an older node loses to an overriding sequence", seq7_override, param5, node5, true, true,
       seq7_override},
      {"an older node wins without the override", seq7, std::nullopt, node5, true, true, node5},
      {"a newer node wins over an overriding sequence", seq7_override, std::nullopt, StateOf(8, 0, "node"),
       true, true, StateOf(8, 0, "node")},
      {"no node words keep the parameter", seq7, param5, std::nullopt, true, true, param5},
      {"no node words and no parameter keep the sequence", seq7, std::nullopt, std::nullopt, true, true,
       seq7},
      {"node words unreadable", seq7, param5, std::nullopt, true, false, std::nullopt},
      {"no graph", seq7, param5, std::nullopt, false, true, std::nullopt},
  };
  const int row_index = state_parameter::kStateParameterIndex;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto record = SerializeProjectState(row.sequence);
    instance_->sequence_data = host_->handles().NewWithBytes(record);
    // Sized so that the state parameter is the last entry, matching num_params below. The elements
    // start zeroed, so a row without a parameter state leaves a null handle. The vector must not
    // grow once the pointers to its elements are taken.
    std::vector<PF_ParamDef> defs(row_index + 1);
    defs[row_index].param_type = PF_Param_ARBITRARY_DATA;
    if (row.parameter)
      defs[row_index].u.arb_d.value = host_->handles().NewWithBytes(SerializeProjectState(*row.parameter));
    std::vector<PF_ParamDef*> params;
    for (PF_ParamDef& def : defs) params.push_back(&def);
    PremiereGraphSource graph_source;
    graph_source.graph_available = row.graph_available;
    graph_source.node_state_queried = true;
    graph_source.node_state_read = row.node_read;
    graph_source.project_state = row.node;
    WithInData([&](PF_InData& in) {
      in.num_params = row_index + 1;
      // Revision 99 occurs in no row, so in the rows that expect false it proves that the output
      // was left untouched.
      ProjectState out = StateOf(99, 0, "untouched");
      EXPECT_EQ(ReadHostProjectState(&in, params.data(), out, nullptr, &graph_source),
                row.result.has_value());
      EXPECT_EQ(out, row.result.value_or(StateOf(99, 0, "untouched")));
    });
    host_->handles().Dispose(instance_->sequence_data);
    // Nulled after disposal so that neither the next row nor the fixture meets a dead handle.
    instance_->sequence_data = nullptr;
    if (defs[row_index].u.arb_d.value != nullptr) host_->handles().Dispose(defs[row_index].u.arb_d.value);
  }
}

TEST_F(PremiereGraphHostTest, NodeStateReadThroughTheWalkIsRememberedAsHostWritten) {
  SimpleGraph();
  const ProjectState stored = StateOf(4, 0, "node");
  graph().node(operator_).params[108].keys =
      quorbelix::testing::ValueCodedKeys(quorbelix::testing::NodeWords(stored));
  graph().clip_file_name = "/media/take1.mov";
  auto state = std::make_shared<ProductionEffectState>();
  WithInData([&](PF_InData& in) {
    PremiereGraphSource source;
    const auto path = QueryMediaPath(&in, &source, state.get(), true, true, false);
    EXPECT_EQ(path, "/media/take1.mov");
    // An ASSERT that fails in here returns from the lambda only, so the Shutdown after it still
    // runs.
    ASSERT_TRUE(source.project_state);
    ProjectState out;
    // No parameter list is passed, so the state can't come from a parameter; it has to be the one
    // the walk put into the source.
    ASSERT_TRUE(ReadHostProjectState(&in, nullptr, *state, out, &source));
    EXPECT_EQ(out, stored);
    state->rights().Source(path, out, true);
    EXPECT_EQ(state->rights().Project(), stored);
  });
  state->Shutdown();
}

}  // namespace
}  // namespace quorbelix::adobe
