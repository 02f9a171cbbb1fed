#pragma once
// A Premiere Pro host with the effect linked into the test program, and a sequence graph built
// the way Premiere builds one: a clip node carrying effect operators over a media node, inside a
// segment of the effect's timeline. TearDown fails the test when any suite, segment list, node,
// property value, host string or host image was not handed back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/project_state.h"
#include "host_sim/premiere_effect_node.h"
#include "host_sim/premiere_graph.h"
#include "host_sim/premiere_node_words.h"
#include "host_sim/simulated_host.h"
#include "tests/host/adobe/in_process_host.h"
#include "tests/rights/rights_test_files.h"

namespace quorbelix::testing {

inline constexpr std::int32_t kFilterId = 4242;

using host_sim::EffectNodeParams;

// Only the rows a node of `count` parameters lists (109, 97 without group starts, 85 without
// group rows).
inline std::vector<host_sim::GraphParam> LayoutParams(std::vector<host_sim::GraphParam> full, int count) {
  if (count >= 109) return full;
  std::vector<host_sim::GraphParam> kept;
  for (std::size_t row = 0; row < full.size(); ++row) {
    const auto kind = adobe::generated::kPresentation[row].kind;
    if (kind == adobe::generated::PresentationKind::kGroupStart) continue;
    if (count == 85 && kind == adobe::generated::PresentationKind::kGroupEnd) continue;
    kept.push_back(full[row]);
  }
  return kept;
}

// The node state words of a state, as Premiere stores them.
inline std::vector<std::uint64_t> NodeWords(const adobe::ProjectState& state) {
  return host_sim::NodeStateWords(adobe::SerializeProjectState(state));
}
using host_sim::TimeCodedKeys;
using host_sim::ValueCodedKeys;

class PremiereGraphHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    host_ = InProcessHost(host_sim::HostKind::kPremiere);
    ASSERT_NE(host_, nullptr);
    instance_ = &host_->AddInstance();
    instance_->filter_instance_id = kFilterId;
    instance_->time_step = 1;
    instance_->time_scale = 24;
    graph().ticks_per_second = 2400;  // 100 ticks per frame
  }
  // Also used between the rows of a table, which start again with SetUp.
  void TearDown() override {
    if (host_ == nullptr) return;
    graph().JoinCompletions();
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << problem;
    host_.reset();
  }

  host_sim::PremiereGraph& graph() { return host_->premiere_graph(); }

  // A media node over `path` with in and out points.
  int Media(const std::string& path, std::optional<std::int64_t> in, std::optional<std::int64_t> out) {
    host_sim::GraphNode media;
    media.type = host_sim::kMediaNodeType;
    media.hash = "media-" + std::to_string(graph().node_count());
    media.properties["MediaNode::MediaInstanceString"] = path;
    if (in) media.properties["MediaNode::InPointMediaTimeAsTicks"] = std::to_string(*in);
    if (out) media.properties["MediaNode::OutPointMediaTimeAsTicks"] = std::to_string(*out);
    return graph().AddNode(std::move(media));
  }
  // An effect operator with a runtime instance id.
  int Operator(std::int64_t id, const std::string& hash = "effect-hash") {
    host_sim::GraphNode op;
    op.type = "EffectNode";
    op.hash = hash;
    op.properties["EffectNode::RuntimeInstanceID"] = std::to_string(id);
    op.params = EffectNodeParams();
    return graph().AddNode(std::move(op));
  }
  // A clip node over inputs, carrying operators, playing forwards at speed 1.
  int Clip(std::vector<int> inputs, std::vector<int> operators, const std::string& hash = "clip-hash") {
    host_sim::GraphNode clip;
    clip.type = host_sim::kClipNodeType;
    clip.hash = hash;
    clip.inputs = std::move(inputs);
    clip.operators = std::move(operators);
    clip.properties["ClipNode::ClipSpeed"] = "1";
    clip.properties["ClipNode::ClipBackwards"] = "0";
    clip.properties["ClipNode::UntrimmedDuration"] = "1000000";
    clip.properties["ClipNode::TrackItemStartAsTicks"] = "0";
    return graph().AddNode(std::move(clip));
  }
  void Segment(int root, PrTime start = 0, PrTime end = PrTime{1} << 50) {
    graph().segments.push_back({start, end, 0, "segment-" + std::to_string(graph().segments.size()), root});
  }
  // The usual graph: one segment, one clip with this instance's operator over one media file.
  // Returns the clip node's key.
  int SimpleGraph(const std::string& path = "/media/take1.mov", std::int64_t in = 0,
                  std::int64_t out = 1000) {
    operator_ = Operator(kFilterId);
    const int clip = Clip({Media(path, in, out)}, {operator_});
    Segment(clip);
    return clip;
  }

  // What a render test starts from: global and parameter setup, a media file at `media` shown by
  // the usual graph, and a 16 x 12 BGRA8 input world with a pattern, which the instance's layer
  // shows at every time. The caller saves a state for the clip.
  host_sim::HostWorld* SetUpRenderableClip(const std::filesystem::path& media) {
    EXPECT_EQ(host_->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
    EXPECT_EQ(host_->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = instance_}).answer, PF_Err_NONE);
    rights::testing::WriteFile(media, rights::testing::PatternBytes(4000, 7));
    SimpleGraph(media.native());
    graph().clip_file_name = media.native();
    host_sim::HostWorld* input = &host_->AddWorld({16, 12, host_sim::WorldFormat::kPremiereBgra8});
    input->FillPattern(11);
    instance_->input_frame = [input](A_long) { return input; };
    return input;
  }

  // Runs `body` with the in data of a render call of the instance.
  void WithInData(const std::function<void(PF_InData&)>& body) {
    host_sim::CommandOptions options;
    options.instance = instance_;
    options.prepare = [&body](PF_InData& in, PF_OutData&) { body(in); };
    host_->Send(PF_Cmd_FRAME_SETUP, options);
  }
  adobe::PremiereGraphSource Query(const adobe::PremiereGraphQuery& query) {
    adobe::PremiereGraphSource source;
    WithInData([&](PF_InData& in) { source = adobe::QueryPremiereGraphSource(&in, query); });
    return source;
  }

  // What a render call learns of its source: the current segment's walk with the clock.
  adobe::PremiereGraphSource ClockedSource(const std::string& path = "/media/take1.mov") {
    adobe::PremiereGraphQuery query;
    query.media_path = path;
    query.want_clock = true;
    query.current_segment_only = true;
    return Query(query);
  }

  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* instance_ = nullptr;
  int operator_ = -1;
};

}  // namespace quorbelix::testing
