// The temporal detail step of the render attempt (detail consistency, alignment smoothing and the
// feature trajectory) after the real localisation, preparation and decode stages on the bundled
// photograph.

#include "renderer/attempt/detail_consistency_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "detail/flow/dense_flow_pair.h"
#include "renderer/attempt/uhd_application_stage.h"
#include "renderer/detail_frame_ledger.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"

namespace quorbelix::testing {
namespace {

using native::AttemptState;
using native::StageResult;

class DetailConsistencyStageTest : public AttemptStagesFixture {
 protected:
  // The controls the step reads, set where the attempt's intake would set them.
  struct Temporal {
    std::int32_t detail_consistency = 1;
    double motion_smoothing = 0.0;  // percent, mouth and eyes
  };
  static Stage SetTemporal(Temporal temporal) {
    return [temporal](AttemptState& state) {
      state.settings.detail_consistency = temporal.detail_consistency;
      state.settings.mouth_motion_smoothing = state.settings.eye_motion_smoothing = temporal.motion_smoothing;
      state.settings.motion_smoothing = {temporal.motion_smoothing / 100.0,
                                         temporal.motion_smoothing / 100.0};
      return StageResult::kNext;
    };
  }
  // The stages up to the edited decode with `temporal`, then `extra` before the step, which starts
  // from an eligible frame (the neighbour window of this build clears eligibility itself).
  static std::vector<Stage> Pipeline(Temporal temporal, const std::vector<Stage>& extra = {}) {
    std::vector<Stage> stages = {SetTemporal(temporal)};
    for (const Stage& stage : AllStages()) stages.push_back(stage);
    stages.insert(stages.end(), extra.begin(), extra.end());
    stages.push_back([](AttemptState& state) {
      state.records.completed_eligible = true;
      return StageResult::kNext;
    });
    return stages;
  }
  std::size_t Count(const std::string& text) { return LinesWith(text).size(); }
};

TEST_F(DetailConsistencyStageTest, ANeutralDecodeOfAnotherDecoderSkipsTheStepAndBlocksPublication) {
  // A neutral readiness published by another runtime set before the neutral decode stage, which
  // then takes it instead of decoding.
  const Stage foreign_neutral = [](AttemptState& state) {
    native::PreparedSourceCache::Value::NeutralReadiness neutral;
    const inference::LivePortraitDecoderDescriptor descriptor = state.decisions.descriptor;
    neutral.decoder = {descriptor.graph_identity, descriptor.backend, descriptor.runtime_identity + 1,
                       descriptor.native_dimension, descriptor.public_dimension};
    neutral.neutral_rgb.assign(512 * 512 * 3, 0.5f);
    neutral.neutral_visibility.assign(64 * 64, 1.0f);
    state.localisation.prepared->readiness.PublishFirstIfEmpty(std::move(neutral));
    return StageResult::kNext;
  };
  std::vector<Stage> stages = {SetTemporal({})};
  for (const Stage& stage : AllStages()) {
    if (stage.target<StageResult (*)(AttemptState&)>() != nullptr &&
        *stage.target<StageResult (*)(AttemptState&)>() == &native::DecodeNeutral) {
      stages.push_back(foreign_neutral);
    }
    stages.push_back(stage);
  }
  stages.push_back([](AttemptState& state) {
    state.records.completed_eligible = true;
    return StageResult::kNext;
  });
  stages.push_back(native::RunDetailConsistency);
  bool eligible = true;
  bool trajectory_done = true;
  const Outcome outcome = Run(stages, Settings(1.0), [&](AttemptState& state) {
    eligible = state.records.completed_eligible;
    trajectory_done = state.records.detail.feature_trajectory.done;
  });
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.stages_run, stages.size());
  EXPECT_EQ(outcome.result, StageResult::kNext);
  EXPECT_EQ(Count("render detail_consistency fallback=neutral-decoder-mismatch"), 1u);
  EXPECT_FALSE(eligible);
  EXPECT_FALSE(trajectory_done);  // left for the UHD application's first call
  EXPECT_EQ(Count("render stage=temporal_detail"), 0u);
  EXPECT_EQ(Count("render detail_consistency mode="), 0u);
}

TEST_F(DetailConsistencyStageTest, TheFeatureTrajectoryRunsOnceAndTheTemporalDetailLineFollowsWithoutDetail) {
  std::size_t landmarks_after_step = 0;
  std::size_t landmarks_after_second_call = 0;
  bool done = false;
  const std::vector<Stage> stages = [&] {
    std::vector<Stage> all = Pipeline({0, 50.0});
    all.push_back(native::RunDetailConsistency);
    all.push_back([&](AttemptState& state) {
      done = state.records.detail.feature_trajectory.done;
      landmarks_after_step = state.records.detail.feature_trajectory.source_crop_landmarks.size();
      EXPECT_TRUE(native::RunAttemptFeatureTrajectory(state, {}));
      landmarks_after_second_call = state.records.detail.feature_trajectory.source_crop_landmarks.size();
      return StageResult::kNext;
    });
    return all;
  }();
  const Outcome outcome = Run(stages, Settings(1.0));
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.stages_run, stages.size());
  EXPECT_TRUE(done);
  EXPECT_EQ(landmarks_after_step, 203u);
  EXPECT_EQ(landmarks_after_second_call, 203u);  // a second run would have added its own
  EXPECT_EQ(Count("render stage=temporal_detail elapsed_ms="), 1u);
  EXPECT_EQ(Count(" neighbors=0"), 1u);
  EXPECT_EQ(Count("render detail_consistency mode="), 0u);
}

// What a scripted stabiliser answers, and what the step keeps of it.
struct StabiliserCase {
  const char* name;
  Status status;
  bool retryable_failure;
  StageResult result;
  bool adopted;
  bool eligible;
};

class DetailConsistencyStabiliserTest : public DetailConsistencyStageTest,
                                        public ::testing::WithParamInterface<StabiliserCase> {};

TEST_P(DetailConsistencyStabiliserTest, AdoptsOnlyASuccessAndBlocksPublicationOnAnyFailure) {
  const StabiliserCase& c = GetParam();
  native::DetailConsistencyServices services;
  services.stabilize = [&c](const DetailOutputFrame& frame, std::span<const DetailOutputNeighbor> neighbours,
                            std::span<const Point2d>, int mode, bool detail_absent,
                            DetailConsistencyResult& result, const CancelCallback&, int, bool,
                            const cv::Mat* keyframe_amount) {
    EXPECT_TRUE(neighbours.empty());
    EXPECT_TRUE(keyframe_amount != nullptr && keyframe_amount->at<float>(7, 7) == 0.5f);
    EXPECT_EQ(mode, 1);
    EXPECT_FALSE(detail_absent);
    EXPECT_EQ(frame.source_crop.size(), cv::Size(512, 512));
    result.detail = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.25));
    result.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.75));
    result.retryable_failure = c.retryable_failure;
    return c.status;
  };
  std::shared_ptr<const inference::LivePortraitDecodeResult> decoded;
  std::shared_ptr<const inference::LivePortraitDecodeResult> current;
  cv::Mat support;
  bool eligible = false;
  std::vector<Stage> stages = Pipeline({1, 0.0});
  stages.push_back([&](AttemptState& state) {
    decoded = state.decode.edited;
    state.records.keyframe_amount = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.5));
    return StageResult::kNext;
  });
  stages.push_back(native::DetailConsistencyStage(services));
  const Outcome outcome = Run(stages, Settings(1.0), [&](AttemptState& state) {
    current = state.decode.edited;
    support = state.paste.support;
    eligible = state.records.completed_eligible;
  });
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result, c.result);
  ASSERT_TRUE(decoded && current);
  if (c.adopted) {
    EXPECT_NE(current, decoded);
    EXPECT_EQ(current->rgb, std::vector<float>(512 * 512 * 3, 0.25f));
    EXPECT_EQ(current->visibility, decoded->visibility);
    EXPECT_EQ(current->graph_identity, decoded->graph_identity);
    ASSERT_EQ(support.size(), cv::Size(512, 512));
    EXPECT_EQ(support.at<float>(100, 100), 0.75f);
  } else {
    EXPECT_EQ(current, decoded);
    EXPECT_TRUE(support.empty());
  }
  EXPECT_EQ(eligible, c.eligible);
  const bool cancelled = c.status.code == StatusCode::kCancelled;
  const std::vector<std::string> summary = LinesWith("render detail_consistency mode=1 ");
  if (cancelled) {
    EXPECT_TRUE(summary.empty());
  } else {
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0],
                ::testing::EndsWith(c.status.ok() ? " status=ok" : " status=" + c.status.message));
    EXPECT_THAT(summary[0],
                ::testing::HasSubstr(c.retryable_failure ? "retryable_failure=1" : "retryable_failure=0"));
  }
  EXPECT_EQ(Count("render stage=temporal_detail elapsed_ms="), cancelled ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetailConsistencyStabiliserTest,
    ::testing::Values(StabiliserCase{"Success", Status(), false, StageResult::kNext, true, true},
                      StabiliserCase{"RetryableFailure", Status(), true, StageResult::kNext, true, false},
                      StabiliserCase{"Error", Status::Error(StatusCode::kInternal, "Flow failed."), false,
                                     StageResult::kNext, false, false},
                      StabiliserCase{"Cancelled",
                                     Status::Error(StatusCode::kCancelled, "Detail consistency cancelled"),
                                     false, StageResult::kEnd, false, true}),
    [](const ::testing::TestParamInfo<StabiliserCase>& param) { return std::string(param.param.name); });

// One neighbour of the window and how the window's services see it.
struct NeighbourCase {
  std::int32_t offset;
  native::NeighbourControls controls;
  bool in_shot;
  bool fresh;                         // fetched now (its detail crop fails), else from the products
  std::optional<std::string> reason;  // the products' classification
  bool far_face;                      // its face lies far from the current one
  const char* rejected;
  bool retryable;
};

TEST_F(DetailConsistencyStageTest, EveryRejectionIsOneWordOfOneTable) {
  const native::NeighbourControls same{true, true};
  const std::vector<NeighbourCase> cases = {
      {-3, {false, false}, true, false, std::nullopt, false, "controls-or-detection-region", false},
      {-2, {true, false}, true, false, std::nullopt, false, "incompatible-without-consumer", false},
      {-1, same, true, true, std::nullopt, false, "detail-sampling", true},
      {1, same, false, false, std::nullopt, false, "source-cut", false},
      {2, same, true, false, "landmarks", false, "landmarks", true},
      {3, same, true, false, "face-unavailable", false, "face-unavailable", false},
      {4, same, true, false, std::nullopt, true, "face-association", false},
  };
  std::vector<Stage> stages = Pipeline({1, 0.0});
  std::vector<bool> eligible;
  stages.push_back([&](AttemptState& state) {
    for (const NeighbourCase& c : cases) {
      state.records.completed_eligible = true;
      std::map<std::int32_t, native::GeometryProducts> products;
      if (!c.fresh) {
        native::GeometryProducts& p = products[c.offset];
        p.reason = c.reason;
        p.landmarks = state.localisation.prepared->landmarks;
        for (Point2d& point : p.landmarks) point.x += c.far_face ? 5000.0 : 2.0;
      }
      native::DetailConsistencyServices services;
      services.neighbours = [&](AttemptState&, native::DetailNeighbourSources& sources) {
        native::DetailNeighbourWalkContext& walk = sources.walk;
        walk.window = {{c.offset, "neighbour"}};
        walk.neighbour_radius = 4;
        walk.trajectory_consumes = false;
        walk.uhd_detail_active = true;
        walk.products = &products;
        walk.controls = [&c](std::int32_t) { return c.controls; };
        walk.in_current_shot = [&c](std::int32_t) { return c.in_shot; };
        walk.acquire = [&walk](std::int32_t, const std::string&, cv::Mat& frame) {
          frame = cv::Mat::zeros(walk.frame_size, CV_32FC3);
          return Status();
        };
        walk.native_detail_crop = [](std::int32_t, const cv::Mat*, cv::Mat&) { return false; };
        sources.shot = {0, 0};
      };
      EXPECT_EQ(native::DetailConsistencyStage(services)(state), StageResult::kNext) << c.offset;
      eligible.push_back(state.records.completed_eligible);
    }
    return StageResult::kNext;
  });
  const Outcome outcome = Run(stages, Settings(1.0));
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(eligible.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NeighbourCase& c = cases[i];
    EXPECT_THAT(LinesWith("neighbor=" + std::to_string(c.offset) + " "),
                ::testing::ElementsAre("render detail_consistency neighbor=" + std::to_string(c.offset) +
                                       " rejected=" + c.rejected));
    EXPECT_EQ(eligible[i], !c.retryable) << c.rejected;
  }
  // Each step's summary counts its one rejection with the stabiliser's own.
  EXPECT_EQ(Count("render detail_consistency mode=1 retryable_failure=0 accepted=0 rejected=1 "),
            cases.size());
  EXPECT_EQ(Count("render stage=temporal_detail elapsed_ms="), cases.size());
}

// The next frame repeats the photograph inside the clip [0, 2] and the declared window. The walk
// takes it through the attempt's own services (fetch, analysis, reference decodes, flows); only
// the window's hand-over is replaced: the frame is fetched by the walk itself and the shot record
// spans the clip. It is accepted, and the alignment window is clipped at the shot's first frame.
// With the feature trajectory on, the UHD application's feature-reference line reports the
// references the walk's preparation made for that neighbour.
TEST_F(DetailConsistencyStageTest, AnIdenticalNextFrameThroughTheAttemptsOwnServicesIsAccepted) {
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 2.0;
  neighbours_[1.0] = source_;
  neighbours_[2.0] = source_;  // the shot index reads one frame beyond the window
  native::DetailConsistencyServices services;
  services.neighbours = [](AttemptState& state, native::DetailNeighbourSources& sources) {
    state.frame_window = {0, 2};
    state.records.shot = {0, 2};
    native::BindAttemptDetailNeighbours(state, sources);
    sources.walk.window = {{1, ""}};
    sources.walk.ledger = nullptr;
    sources.walk.offset_needed = nullptr;
  };
  std::vector<Stage> stages = Pipeline({1, 50.0});
  // The window is declared before the neighbour window runs, so its shot index sees frame 1.
  stages.insert(stages.begin(), [](AttemptState& state) {
    state.frame_window = {0, 2};
    return StageResult::kNext;
  });
  stages.push_back(native::DetailConsistencyStage(services));
  bool eligible = false;
  std::optional<NeutralAlignmentResult> alignment;
  stages.push_back([&](AttemptState& state) {
    eligible = state.records.completed_eligible;
    alignment = state.records.detail.alignment_offset;
    return StageResult::kNext;
  });
  stages.push_back(native::FinishUhdApplication);
  const Outcome outcome = Run(stages, Settings(1.0));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result, StageResult::kNext);
  EXPECT_EQ(Count("render detail_consistency neighbor="), 0u);
  EXPECT_EQ(Count("render detail_consistency mode=1 retryable_failure=0 accepted=1 rejected=0 "
                  "own_crop_neighbors=1 own_crop_identity=1 "),
            1u);
  EXPECT_EQ(Count(" source_flows_measured=1 "), 1u);
  // The feature trajectory's radius reaches frame 2; the shot clips the window's start at 0.
  EXPECT_EQ(Count(" window=0..2 smoothed=1 bridged=0 status=ok"), 1u);
  EXPECT_EQ(Count("render stage=temporal_detail elapsed_ms="), 1u);
  EXPECT_EQ(Count(" neighbors=1"), 1u);
  EXPECT_TRUE(eligible);
  ASSERT_TRUE(alignment.has_value());
  EXPECT_TRUE(alignment->valid);
  EXPECT_THAT(LinesWith("render feature_references "),
              ::testing::ElementsAre("render feature_references raw_cache_hits=0 raw_decodes=2 live_reuses=0 "
                                     "source_prepares=1"));
}

// Detail consistency without UHD detail: the neighbour window files the next frame for the walk
// (the detail-consistency bit), and the walk takes it from the ledger without a violation.
TEST_F(DetailConsistencyStageTest, TheWindowFilesItsNeighboursForTheWalkWithoutUhdDetail) {
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 2.0;
  neighbours_[1.0] = source_;
  neighbours_[2.0] = source_;
  std::vector<Stage> stages = Pipeline({1, 0.0});
  stages.insert(stages.begin(), [](AttemptState& state) {
    state.frame_window = {0, 2};
    return StageResult::kNext;
  });
  bool preserving = true;
  std::vector<std::int32_t> filed;
  stages.push_back([&](AttemptState& state) {
    preserving = state.decisions.preserving;
    for (const auto* entry : state.records.ledger->FramesFor(native::kDetailConsistencyStage))
      filed.push_back(entry->frame.offset);
    return StageResult::kNext;
  });
  stages.push_back(native::DetailConsistencyStage(native::DetailConsistencyServices{}));
  const Outcome outcome = Run(stages, Settings(1.0));
  ASSERT_EQ(outcome.error, "");
  EXPECT_FALSE(preserving) << "no UHD detail in this render";
  EXPECT_EQ(filed, std::vector<std::int32_t>{1});
  EXPECT_EQ(Count("render frame_ledger violation"), 0u);
  EXPECT_EQ(Count("render detail_consistency mode=1 "), 1u);
}

// A final render with the feature trajectory on and no other temporal stage: offsets 1 to 4 are
// read only by the feature radius, so the window builds their geometry products from its one
// conversion and files no ledger frame; the walk takes the products and neither fetches,
// classifies nor samples those neighbours again. Its records and the stabilised face equal those
// of the same render whose walk is denied the products and does that work itself.
TEST_F(DetailConsistencyStageTest, AFinalRenderHandsTheFeatureOnlyNeighboursToTheWalkAsProducts) {
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 4.0;
  arguments_.sequential = true;
  const cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  for (int k = 1; k <= 4; ++k) {
    neighbours_[k] = FakeFrame::Make(source_.bounds, 4, false, [&](int x, int y, int c) {
      if (c == 3) return 1.0f;
      const int sx = std::clamp(x - k, 0, bgr.cols - 1);
      return bgr.at<cv::Vec3b>(bgr.rows - 1 - y, sx)[2 - c] / 255.0f;
    });
  }
  struct Counts {
    int acquired = 0;
    int classified = 0;
    int sampled = 0;
    int prepared = 0;
    std::int32_t refetches = 0;  // of frames the window had gathered
  };
  struct Result {
    Counts counts;
    std::vector<std::int32_t> products;  // the offsets the window built products for
    std::vector<std::int32_t> filed;     // the offsets filed for the walk in the ledger
    std::vector<native::EnhancedNeighborInput> enhanced;
    std::vector<float> edited;
  };
  const auto render = [&](bool hand_over) {
    Result result;
    native::RenderMemoryReport memory(*renderer_);
    native::DetailConsistencyServices services;
    services.neighbours = [&](AttemptState& state, native::DetailNeighbourSources& sources) {
      native::BindAttemptDetailNeighbours(state, sources);
      native::DetailNeighbourWalkContext& walk = sources.walk;
      if (!hand_over) walk.products = nullptr;
      walk.acquire = [&, acquire = walk.acquire](std::int32_t offset, const std::string& identity,
                                                 cv::Mat& frame) {
        ++result.counts.acquired;
        return acquire(offset, identity, frame);
      };
      walk.classify = [&, classify = walk.classify](const native::DetailNeighborStorage& neighbour,
                                                    std::vector<Point2d>& landmarks) {
        ++result.counts.classified;
        return classify(neighbour, landmarks);
      };
      walk.sample_and_prepare = [&, inner = walk.sample_and_prepare](auto&&... args) {
        ++result.counts.sampled;
        return inner(args...);
      };
      walk.prepare = [&, inner = walk.prepare](auto&&... args) {
        ++result.counts.prepared;
        return inner(args...);
      };
    };
    std::vector<Stage> stages = Pipeline({0, 50.0});
    stages.insert(stages.begin(), [&memory](AttemptState& state) {
      state.frame_window = {0, 4};
      state.memory = &memory;
      return StageResult::kNext;
    });
    stages.push_back([&](AttemptState& state) {
      for (const auto& [offset, products] : state.records.geometry_products) {
        EXPECT_TRUE(products.conversion.ok()) << offset;
        EXPECT_FALSE(products.reason.has_value()) << offset;
        EXPECT_EQ(products.crops.crop.size(), cv::Size(512, 512)) << offset;
        EXPECT_EQ(products.crops.detail_crop.size(), cv::Size(512, 512)) << offset;
        result.products.push_back(offset);
      }
      for (const auto* entry : state.records.ledger->FramesFor(native::kDetailConsistencyStage))
        result.filed.push_back(entry->frame.offset);
      return StageResult::kNext;
    });
    stages.push_back(native::DetailConsistencyStage(services));
    stages.push_back([&](AttemptState& state) {
      result.enhanced = state.records.detail.enhanced_neighbours;
      result.edited = state.decode.edited->rgb;
      return StageResult::kNext;
    });
    const Outcome outcome = Run(stages, Settings(1.0));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, StageResult::kNext);
    result.counts.refetches = memory.refetches;
    return result;
  };
  const auto same_points = [](const std::vector<Point2d>& a, const std::vector<Point2d>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const Point2d& p, const Point2d& q) { return p.x == q.x && p.y == q.y; });
  };
  const Result handed = render(true);
  renderer_ = MakeRenderer(clock_);
  const Result redone = render(false);

  EXPECT_EQ(handed.products, (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(handed.filed.empty());
  EXPECT_EQ(handed.counts.acquired, 0);
  EXPECT_EQ(handed.counts.classified, 0);
  EXPECT_EQ(handed.counts.sampled, 0);
  EXPECT_EQ(handed.counts.prepared, 4);
  EXPECT_EQ(handed.counts.refetches, 0);
  // Denied the products, the walk fetches, classifies and samples each neighbour itself.
  EXPECT_EQ(redone.counts.acquired, 4);
  EXPECT_EQ(redone.counts.classified, 4);
  EXPECT_EQ(redone.counts.sampled, 4);
  EXPECT_EQ(redone.counts.prepared, 0);
  EXPECT_EQ(redone.counts.refetches, 4) << "each frame the window had gathered is asked for again";

  ASSERT_EQ(handed.enhanced.size(), 4u);
  ASSERT_EQ(redone.enhanced.size(), handed.enhanced.size());
  for (std::size_t i = 0; i < handed.enhanced.size(); ++i) {
    const native::EnhancedNeighborInput& a = handed.enhanced[i];
    const native::EnhancedNeighborInput& b = redone.enhanced[i];
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_TRUE(same_points(a.landmarks, b.landmarks)) << a.offset;
    EXPECT_EQ(a.weight, b.weight) << a.offset;
    ASSERT_NE(a.input, nullptr) << a.offset;
    ASSERT_NE(b.input, nullptr) << b.offset;
    EXPECT_TRUE(a.input->spatial_reference_key == b.input->spatial_reference_key) << a.offset;
    EXPECT_TRUE(same_points(a.input->crop_landmarks, b.input->crop_landmarks)) << a.offset;
    EXPECT_EQ(cv::norm(a.input->detail_crop, b.input->detail_crop, cv::NORM_INF), 0.0) << a.offset;
  }
  EXPECT_EQ(handed.edited, redone.edited);
}

// The caches outlive a render. Two renders of frame 0 whose next frame holds other pictures (the
// host's footage changed between them, no purge) see the second picture's face: its analysis and
// its source flow are measured for it, not served from the first render's under the offset.
TEST_F(DetailConsistencyStageTest, AFiledNeighbourIsAnalysedByItsContentNotByItsOffset) {
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 2.0;
  neighbours_[2.0] = source_;
  // The flow-pair cache is process-wide: earlier suites may hold pairs of this photograph.
  ProcessDenseFlowPairCache().Clear();
  const cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  const auto shifted = [&](int dx) {
    return FakeFrame::Make(source_.bounds, 4, false, [&, dx](int x, int y, int c) {
      if (c == 3) return 1.0f;
      return bgr.at<cv::Vec3b>(bgr.rows - 1 - y, std::clamp(x - dx, 0, bgr.cols - 1))[2 - c] / 255.0f;
    });
  };
  const auto render = [&](int dx) {
    neighbours_[1.0] = shifted(dx);
    std::vector<Point2d> landmarks;
    native::DetailConsistencyServices services;
    services.neighbours = [&](AttemptState& state, native::DetailNeighbourSources& sources) {
      native::BindAttemptDetailNeighbours(state, sources);
      sources.walk.classify = [&, classify = sources.walk.classify](
                                  const native::DetailNeighborStorage& neighbour, std::vector<Point2d>& out) {
        const auto reason = classify(neighbour, out);
        if (neighbour.offset == 1) landmarks = out;
        return reason;
      };
    };
    std::vector<Stage> stages = Pipeline({1, 0.0});
    stages.insert(stages.begin(), [](AttemptState& state) {
      state.frame_window = {0, 2};
      return StageResult::kNext;
    });
    stages.push_back(native::DetailConsistencyStage(services));
    const Outcome outcome = Run(stages, Settings(1.0));
    EXPECT_EQ(outcome.error, "");
    return landmarks;
  };
  constexpr int kShift = 24;
  const std::vector<Point2d> first = render(0);
  const std::vector<Point2d> second = render(kShift);
  ASSERT_EQ(first.size(), 203u);
  ASSERT_EQ(second.size(), first.size());
  double dx = 0.0;
  double dy = 0.0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    dx += (second[i].x - first[i].x) / static_cast<double>(first.size());
    dy += (second[i].y - first[i].y) / static_cast<double>(first.size());
  }
  EXPECT_NEAR(dx, kShift, 2.0) << "the second picture's face is found where it is";
  EXPECT_NEAR(dy, 0.0, 2.0);
  EXPECT_EQ(Count("render detail_consistency mode=1 retryable_failure=0 accepted=1 "), 2u);
  EXPECT_EQ(Count(" source_flows_measured=1 source_flow_reuses=0 "), 2u) << "each picture has its own flow";
}

// A frame filed for the walk is released when the walk is skipped, not held to the end of the
// attempt.
TEST_F(DetailConsistencyStageTest, ASkippedWalkReleasesTheFramesFiledForIt) {
  struct Case {
    const char* name;
    std::function<void(AttemptState&)> skip;
  };
  const std::vector<Case> cases = {
      {"nothing wants the walk",
       [](AttemptState& state) {
         state.decisions.detail_gate = false;
         state.records.feature_trajectory = false;
       }},
      {"a replayed completed result", [](AttemptState& state) { state.decode.completed_hit = true; }},
  };
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 2.0;
  neighbours_[1.0] = source_;
  neighbours_[2.0] = source_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Stage> stages = Pipeline({1, 0.0});
    stages.insert(stages.begin(), [](AttemptState& state) {
      state.frame_window = {0, 2};
      return StageResult::kNext;
    });
    std::size_t filed = 0;
    std::size_t held = 99;
    stages.push_back([&](AttemptState& state) {
      filed = state.records.ledger->FramesFor(native::kDetailConsistencyStage).size();
      c.skip(state);
      return StageResult::kNext;
    });
    stages.push_back(native::DetailConsistencyStage(native::DetailConsistencyServices{}));
    const Outcome outcome = Run(stages, Settings(1.0), [&](AttemptState& state) {
      held = state.records.ledger->FramesFor(native::kDetailConsistencyStage).size();
    });
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(filed, 1u);
    EXPECT_EQ(held, 0u);
  }
  EXPECT_EQ(Count("render detail_consistency mode="), 0u);
}

}  // namespace
}  // namespace quorbelix::testing
