#include "renderer/attempt/generated_detail_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system_facts.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/attempt_paste.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/synthetic_feature_face.h"
#include "tests/support/uhd_reprojection_scene.h"

namespace quorbelix::native {
namespace {

constexpr int kSide = 512;
// Buffers are stored row by row, so pixel (x, y) sits at y * kSide + x; colour takes three floats
// a pixel, velocity two.
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;
// Row 256, column 256: index 131328, and the first of its three delta floats is at 393984.
constexpr std::size_t kCovered = 256 * kSide + 256;  // a pixel inside the feature square
constexpr float kDelta = 0.1f;
constexpr char kNotInstalled[] =
    "Generated detail models are not installed. Repair the Quorbelix model installation.";

// A stage context with a usable pack, a feature square in the middle of the crop and an enhancer
// that records its calls and answers a flat delta over the square (or the status it is told).
class GeneratedDetailStageTest : public ::testing::Test {
 public:
  // The context points at the fixture's own vectors, so a test changes the stage's input by
  // refilling a vector and need not wire the context again. The appearance, edit support, pull
  // field and velocity stay empty here, which the stage takes as having no such input.
  GeneratedDetailStageTest() {
    generation_.assign(kPixels * 3, 0.5f);
    feature_map_.assign(kPixels, 0.0f);
    for (int y = 200; y < 312; ++y) {
      for (int x = 200; x < 312; ++x) feature_map_[static_cast<std::size_t>(y) * kSide + x] = 1.0f;
    }
    context_.mode = 1;
    context_.edit_active = true;
    context_.pack = &pack_;
    context_.pack_path = "/packs/pack.json";
    context_.native_side = kSide;
    context_.generation = &generation_;
    context_.feature_map = &feature_map_;
    context_.appearance = &appearance_;
    context_.edit_support = &edit_support_;
    context_.pull_field = &pull_field_;
    context_.source = &source_;
    context_.alignment = {1.5, -2.0};
    context_.velocity = &velocity_;
    context_.cache = &cache_;
    // A shared_ptr built with a deleter runs it even for a null pointer, so `leases_` falls back
    // when the last copy goes. The tests expect 1 during the model call and 0 after the stage, on
    // the failing and cancelled paths too.
    context_.acquire_lease = [this] {
      ++leases_;
      return std::shared_ptr<void>(nullptr, [this](void*) { --leases_; });
    };
    context_.stage_cancelled = [this](const char* stage) { return stage == cancelled_stage_; };
    // Takes the model's place: it checks what the stage passes on, then fails or fills `detail`.
    // Its expectations run inside the stage, so a wrong argument fails the test that made the
    // call, whatever the result.
    context_.enhance = [this](inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey&,
                              const inference::GeneratedFeaturePack&, int choice,
                              const inference::ProviderSelection& provider, const cv::Mat& decode,
                              const cv::Mat& coverage, int side, cv::Point2d offset,
                              std::vector<float>& detail, const CancelCallback&, bool* hit) {
      ++calls_;
      EXPECT_EQ(&cache, &cache_);
      EXPECT_EQ(leases_, 1) << "the model runs under the runtime lease";
      EXPECT_EQ(choice, 1);
      EXPECT_EQ(provider.provider_name, "CPUExecutionProvider");
      EXPECT_EQ(decode.type(), CV_32FC3);
      EXPECT_EQ(decode.size(), cv::Size(512, 512));
      EXPECT_EQ(coverage.type(), CV_32FC1);
      EXPECT_EQ(side, kSide);
      EXPECT_EQ(offset, cv::Point2d(1.5, -2.0));
      *hit = true;
      if (!enhance_status_.ok()) return enhance_status_;
      detail.assign(kPixels * 3, 0.0f);
      for (std::size_t i = 0; i < kPixels; ++i) {
        if (feature_map_[i] > 0.0f) detail[i * 3] = detail[i * 3 + 1] = detail[i * 3 + 2] = kDelta;
      }
      return Status::Ok();
    };
  }

  struct Run {
    bool went_on = false;
    GeneratedDetailResult result;
    std::vector<std::string> lines;  // the stage's lines
  };

  // The log is captured around the one call. The filter looks anywhere in the line, not just at
  // its start: the motion blur line begins with "render motion_blur" but names generated_detail
  // further on, and has to be kept for the cases that forbid or expect it.
  Run RunStage() {
    testing::CapturedDiagnosticLog log;
    Run run;
    run.went_on = RunGeneratedDetail(context_, run.result);
    for (const std::string& line : log.Lines()) {
      if (line.find("generated_detail") != std::string::npos ||
          line.find("enhanced_detail_temporal") != std::string::npos) {
        run.lines.push_back(line);
      }
    }
    return run;
  }

  static bool HasLine(const Run& run, const std::string& start) {
    for (const std::string& line : run.lines) {
      // rfind from position 0 can match only at the start, so this is a prefix test; expected
      // lines can stop at "elapsed_ms=" and leave the measured time open.
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  std::vector<float> generation_, feature_map_, appearance_, edit_support_, pull_field_, velocity_;
  inference::GeneratedFeaturePack pack_;
  UhdDetailSource source_;
  inference::DecodedResultCache cache_{64ULL << 20};
  GeneratedDetailContext context_;
  Status enhance_status_;
  std::string cancelled_stage_;
  int calls_ = 0;
  int leases_ = 0;
};

// Walks the stage through its endings. A step that was wanted and failed makes the result
// unpublishable, while one that was not wanted leaves it publishable. A missing pack, a failed
// model or a refused appearance support also empties the delta and sets a notice; a refused band
// join or temporal pass keeps the delta and sets no notice.
TEST_F(GeneratedDetailStageTest, OutcomesAndNotices) {
  struct Case {
    const char* name;
    std::function<void(GeneratedDetailStageTest&)> setup;
    int calls;
    float delta;  // at a covered pixel; < 0: the delta is empty
    std::string notice;
    bool publishable;
    std::vector<std::string> lines;     // lines that start so
    std::vector<std::string> no_lines;  // and lines that must not be written
  };
  const std::string unavailable = kGeneratedDetailUnavailableNotice;
  const Case cases[] = {
      {"usable pack",
       {},
       1,
       kDelta,
       "",
       true,
       {"render generated_detail mode=1 cache_hit=1 pack_path_normalized=0 provider=CPUExecutionProvider "
        "elapsed_ms="},
       {"render enhanced_detail_temporal", "render generated_detail band_join", "render motion_blur"}},
      {"preservation 0.5 halves the delta",
       [](auto& t) { t.context_.preservation = 0.5; },
       1,
       kDelta * 0.5f,
       "",
       true,
       {},
       {}},
      {"unavailable pack, with every later step wanted",
       [](auto& t) {
         // The temporal pass and the band join are both asked for, yet neither may write its line:
         // without a delta they have nothing to work on.
         t.context_.pack_status = Status::Error(StatusCode::kFailedPrecondition, kNotInstalled);
         t.context_.detail_consistency_active = true;
         t.context_.reference_image = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.5));
         t.context_.automatic_mouth = true;
         t.pull_field_.assign(kPixels * 6, 0.0f);
       },
       0,
       -1.0f,
       unavailable + kNotInstalled,
       false,
       {"render generated_detail mode=1 cache_hit=0 pack_path_normalized=0 provider= elapsed_ms="},
       {"render enhanced_detail_temporal", "render generated_detail band_join"}},
      {"model failure",
       [](auto& t) {
         t.enhance_status_ = Status::Error(StatusCode::kInternal, "Malformed Real-ESRGAN output.");
       },
       1,
       -1.0f,
       unavailable + "Malformed Real-ESRGAN output.",
       false,
       {},
       {}},
      {"appearance support refused",
       [](auto& t) {
         // An appearance of 1.0 reaches beyond an edit support of 0.5, so it is not contained, and
         // the whole delta is dropped rather than cut back.
         t.appearance_.assign(kPixels, 1.0f);
         t.edit_support_.assign(kPixels, 0.5f);
       },
       1,
       -1.0f,
       kGeneratedDetailUnsafeNotice,
       false,
       {"render generated_detail appearance_support fallback reason=UHD appearance support must be finite, "
        "bounded, and contained in edit support."},
       {}},
      {"appearance support limits",
       [](auto& t) {
         // 0.25 lies within 1.0, so the limit is accepted and scales the delta: 0.1 * 0.25 =
         // 0.025.
         t.appearance_.assign(kPixels, 0.25f);
         t.edit_support_.assign(kPixels, 1.0f);
       },
       1,
       kDelta * 0.25f,
       "",
       true,
       {},
       {"render generated_detail appearance_support"}},
      {"band join refused keeps the delta",
       [](auto& t) {
         // The refusal shows as levels=0 and an empty region; the delta stays as the enhancer gave
         // it, but the result may no longer be published.
         t.context_.automatic_mouth = true;
         t.pull_field_.assign(kPixels * 6, 0.0f);
       },
       1,
       kDelta,
       "",
       false,
       {"render generated_detail band_join levels=0 roi=0,0,0,0 mean_change=0.000000 elapsed_ms="},
       {}},
      {"enhanced temporal without feature classes",
       [](auto& t) {
         // The context has no landmarks, from which the feature classes are built, so the pass
         // ends with nothing accepted or rejected. It keeps the delta, blocks publication and
         // reports no retryable failure.
         t.context_.detail_consistency_active = true;
         t.context_.detail_consistency_mode = 2;
         t.context_.reference_image = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.5));
       },
       1,
       kDelta,
       "",
       false,
       {"render enhanced_detail_temporal mode=2 accepted=0 rejected=0 changed_pixels=0 neighbor_cache_hits=0 "
        "retryable_failure=0 elapsed_ms="},
       {}},
      {"edit inactive", [](auto& t) { t.context_.edit_active = false; }, 0, -1.0f, "", true, {}, {"render"}},
      {"mode off", [](auto& t) { t.context_.mode = 0; }, 0, -1.0f, "", true, {}, {"render"}},
      {"no feature pixel",
       [](auto& t) { t.feature_map_.assign(kPixels, 0.0f); },
       0,
       -1.0f,
       "",
       true,
       {},
       {"render"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedDetailStageTest& t = *this;
    // Cases edit the shared fixture, so the context and the feature map are put back from these
    // copies and the other vectors cleared at the end of the round; a case that changes anything
    // else, such as generation_, needs its own reset.
    const GeneratedDetailContext saved = context_;
    const std::vector<float> saved_map = feature_map_;
    if (c.setup) c.setup(t);
    calls_ = 0;
    const Run run = RunStage();
    EXPECT_TRUE(run.went_on);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(leases_, 0);
    if (c.delta < 0.0f) {
      EXPECT_TRUE(run.result.delta.empty());
    } else {
      ASSERT_EQ(run.result.delta.size(), kPixels * 3);
      EXPECT_NEAR(run.result.delta[kCovered * 3], c.delta, 1e-6);
      EXPECT_EQ(run.result.delta[0], 0.0f);
    }
    EXPECT_EQ(run.result.notice, c.notice);
    EXPECT_EQ(run.result.publishable, c.publishable);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(run, line)) << line;
    for (const std::string& line : c.no_lines) EXPECT_FALSE(HasLine(run, line)) << line;
    if (!run.lines.empty()) {
      // The mode line has to come first in the log. Its status is "ok" unless the notice carries
      // the unavailable prefix: an appearance refusal comes after a good model run, so that line
      // still says ok. With the prefix, the rest of the notice must equal the text after "
      // status=", which is 8 characters long.
      const std::string& mode_line = run.lines.front();
      const std::string status =
          c.notice.rfind(unavailable, 0) == 0 ? c.notice.substr(unavailable.size()) : std::string("ok");
      EXPECT_EQ(mode_line.substr(mode_line.rfind(" status=") + 8), status) << mode_line;
    }
    context_ = saved;
    feature_map_ = saved_map;
    appearance_.clear();
    edit_support_.clear();
    pull_field_.clear();
    enhance_status_ = Status::Ok();
  }
}

TEST_F(GeneratedDetailStageTest, MotionBlurSpreadsTheDeltaAlongTheVelocity) {
  velocity_.assign(kPixels * 2, 0.0f);
  for (std::size_t i = 0; i < kPixels; ++i) velocity_[i * 2] = 8.0f;  // 8 px a frame to the right
  // Half a frame of exposure turns 8 px a frame into a 4 px streak, the max_streak_px in the line.
  context_.shutter_fraction = 0.5;
  const Run run = RunStage();
  ASSERT_TRUE(run.went_on);
  ASSERT_EQ(run.result.delta.size(), kPixels * 3);
  EXPECT_TRUE(HasLine(run,
                      "render motion_blur generated_detail gpu_passes=0 cpu_passes=1 fallbacks=0 "
                      "max_streak_px=4.000000 status=ok"));
  // The square's left edge (x = 200) is smeared over a few pixels to both sides; its middle keeps
  // the full delta.
  const auto at = [&](int x) { return run.result.delta[(256 * static_cast<std::size_t>(kSide) + x) * 3]; };
  // Two pixels outside the edge gains some delta and one pixel inside loses some, both within the
  // 4 px streak; x = 256 is 56 px from the edge, beyond its reach.
  EXPECT_GT(at(198), 0.0f);
  EXPECT_LT(at(201), kDelta);
  EXPECT_NEAR(at(256), kDelta, 1e-6);
  EXPECT_TRUE(run.result.publishable);
}

// Cancellation is not treated as failed detail: the stage returns false without a notice and gives
// the lease back. `calls` tells on which side of the model run it stopped.
TEST_F(GeneratedDetailStageTest, CancellationEndsTheStage) {
  struct Case {
    const char* name;
    Status pack;
    Status enhance;
    std::string checkpoint;
    int calls;
  };
  const Case cases[] = {
      {"pack read cancelled", Status::Error(StatusCode::kCancelled, "cancelled"), {}, "", 0},
      {"checkpoint under the lease", {}, {}, "generated-detail", 0},
      {"model run cancelled",
       {},
       Status::Error(StatusCode::kCancelled, "Generated feature enhancement cancelled."),
       "",
       1},
      {"detail motion blur checkpoint", {}, {}, "detail-motion-blur", 1},
  };
  // Velocity and shutter are set for the whole table so that the run gets as far as the motion
  // blur checkpoint in the last case.
  velocity_.assign(kPixels * 2, 1.0f);
  context_.shutter_fraction = 0.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.pack_status = c.pack;
    enhance_status_ = c.enhance;
    cancelled_stage_ = c.checkpoint;
    calls_ = 0;
    GeneratedDetailResult result;
    EXPECT_FALSE(RunGeneratedDetail(context_, result));
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(leases_, 0);
    EXPECT_TRUE(result.notice.empty());
  }
}

TEST_F(GeneratedDetailStageTest, EnhancedTemporalAsksItsReferencesAndAFailedOneBlocksPublication) {
  // The synthetic face's edited decode with its landmarks, so that the feature classes are built.
  const testing::FeatureFace face = testing::MakeFeatureFace({10.0, 0.0, 0.0, 1.0});
  generation_ = testing::MatValues(face.edited_image);
  context_.landmarks = face.edited;
  context_.detail_consistency_active = true;
  context_.detail_consistency_mode = 1;
  context_.reference_image = face.neutral_image.clone();
  context_.references = {{-1, 0.5f}, {1, 0.5f}};
  std::vector<int> asked;
  context_.loader = [&asked](int offset, EnhancedDetailFrame&) {
    asked.push_back(offset);
    return Status::Error(StatusCode::kUnavailable, "Reference decoder or landmarks changed");
  };
  const Run run = RunStage();
  ASSERT_TRUE(run.went_on);
  // The refusal of -1 must not keep the stage from asking for 1.
  EXPECT_EQ(asked, (std::vector<int>{-1, 1}));
  EXPECT_TRUE(HasLine(run,
                      "render enhanced_detail_temporal mode=1 accepted=0 rejected=2 changed_pixels=0 "
                      "neighbor_cache_hits=0 retryable_failure=1 elapsed_ms="));
  // The delta is usable but not stabilised by its neighbours, so it is kept for this result and
  // barred from publication.
  EXPECT_FALSE(run.result.publishable);
  ASSERT_EQ(run.result.delta.size(), kPixels * 3);
  EXPECT_NEAR(run.result.delta[kCovered * 3], kDelta, 1e-6);  // nothing stabilised, nothing added
}

// The slot in an attempt on the photograph: the production stages up to the edited decode, a
// UHD application standing in for the reprojection (the decode as its output, a feature square),
// the generated-detail slot with the suite's installed pack and upscaler, and the paste-back.
class GeneratedDetailSlotTest : public testing::AttemptStagesFixture {
 public:
  struct Slot {
    std::string notice;
    bool eligible = false;
    std::size_t delta = 0;
    bool pasted = false;  // the output differs from the source
  };

  // What the UHD application leaves for the slot: generated detail asked for with the pack at
  // `pack_path`, the decode as the applied UHD output and a feature square.
  static void StandInUhdApplication(AttemptState& state, const std::string& pack_path) {
    state.settings.generated_feature_detail = true;
    state.settings.uhd_detail_reprojection = 1;
    state.settings.generated_detail_pack_path = pack_path;
    state.records.preservation = 1.0;
    state.records.completed_eligible = true;
    AttemptPasteRecord& paste = state.paste;
    paste.uhd_applied = true;
    paste.uhd_rgb = state.decode.edited->rgb;
    paste.uhd_native_dimension = kSide;
    state.records.uhd_feature_map.assign(kPixels, 0.0f);
    for (int y = 300; y < 360; ++y) {
      for (int x = 200; x < 312; ++x)
        state.records.uhd_feature_map[static_cast<std::size_t>(y) * kSide + x] = 1.0f;
    }
  }

  // The reprojection's check: a readiness of this attempt's settings (a flat grey photograph of
  // the crop's side), published and held for the slot.
  static void HoldCheckedReadiness(AttemptState& state) {
    PreparedSourceCache::Value::UhdDetailReadiness checked;
    // The header is taken from the state as it stands, so the settings have to be final before
    // this call, or the readiness would describe other settings.
    checked.header = AttemptUhdDetailHeader(state);
    checked.source.dimension = kSide;
    checked.source.photograph.assign(kPixels * 3, 0.5f);
    checked.source.support.assign(kPixels, 1.0f);
    auto& slot = state.localisation.prepared->readiness;
    // The condition accepts whatever is in the slot, so the publication goes through without a
    // comparison. It must come before the load below, which fetches the entry for the attempt to
    // hold.
    slot.PublishSecondIf([](const auto*, const auto&) { return true; }, std::move(checked));
    state.paste.uhd_readiness = slot.LoadBoth().second;
  }

  // `hide_pack` points both known pack folders at empty scratch folders while the slot runs.
  Slot RunSlot(const std::string& pack_path, bool refuse_appearance, bool hide_pack) {
    Slot slot;
    std::vector<Stage> stages = AllStages();
    stages.push_back([&](AttemptState& state) {
      StandInUhdApplication(state, pack_path);
      if (refuse_appearance) {
        state.records.uhd_appearance.assign(kPixels, 1.0f);
        state.records.uhd_edit_support.assign(kPixels, 0.5f);
      }
      return StageResult::kNext;
    });
    stages.push_back([&](AttemptState& state) {
      testing::ScratchDirectory empty;
      // The optional starts the override just for runs that hide the pack. It is declared after
      // `empty`, so the override is gone before the folder is, and both end with this stage.
      std::optional<platform::ScopedPlatformOverrides> hidden;
      if (hide_pack) {
        platform::PlatformOverrides overrides = platform::CurrentPlatformOverrides();
        overrides.local_application_support = empty.path() / "local";
        hidden.emplace(overrides);
      }
      const StageResult result = GenerateFeatureDetail(state);
      // Recorded right after the slot and ahead of the paste-back, so they show the slot's own
      // result.
      slot.notice = state.paste.generated_detail_notice;
      slot.eligible = state.records.completed_eligible;
      slot.delta = state.paste.uhd_generated_correction.size();
      return result;
    });
    stages.push_back(PasteBackFace);
    const Outcome outcome = Run(stages, Settings(1.0));
    EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    EXPECT_EQ(outcome.stages_run, stages.size());
    slot.pasted = outcome.output != source_.pixels;
    return slot;
  }

  // Declared before data_home_, whose initialiser takes its path; members are built in this order
  // and destroyed in reverse.
  testing::ScratchDirectory user_data_;
  testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", (user_data_.path() / "data").c_str()};
};

TEST_F(GeneratedDetailSlotTest, DegradedDetailKeepsThePlainUhdPasteAndBlocksPublication) {
  // The three runs use different pack paths. The path is part of the key under which the pack
  // cache keeps an answer, a failure included, for a second, so the hidden pack of the first run
  // cannot answer the next two.
  const Slot unavailable = RunSlot("slot-unavailable", false, true);
  EXPECT_EQ(unavailable.notice, std::string(kGeneratedDetailUnavailableNotice) +
                                    "Generated detail model pack is missing or invalid.");
  EXPECT_FALSE(unavailable.eligible);
  EXPECT_EQ(unavailable.delta, 0u);
  EXPECT_TRUE(unavailable.pasted);

  const Slot refused = RunSlot("slot-refused", true, false);
  EXPECT_EQ(refused.notice, kGeneratedDetailUnsafeNotice);
  EXPECT_FALSE(refused.eligible);
  EXPECT_EQ(refused.delta, 0u);
  EXPECT_TRUE(refused.pasted);
  EXPECT_EQ(LinesWith("render generated_detail appearance_support fallback reason=").size(), 1u);

  const Slot applied = RunSlot("slot-applied", false, false);
  EXPECT_EQ(applied.notice, "");
  EXPECT_TRUE(applied.eligible);
  EXPECT_EQ(applied.delta, kPixels * 3);
  EXPECT_TRUE(applied.pasted);
  const std::vector<std::string> lines = LinesWith("render generated_detail mode=1 ");
  // One mode line a run, in the order of the runs: the refused run writes it too, since its
  // appearance support is judged after the model has run.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" status=Generated detail model pack is missing or invalid."), std::string::npos);
  EXPECT_NE(lines[2].find(" status=ok"), std::string::npos) << lines[2];
}

// The stage reads the UHD readiness the reprojection checked and used, not the prepared source's
// slot again: here another attempt replaces the slot with a readiness for other settings (whose
// source the band join refuses) between the check and the stage.
TEST_F(GeneratedDetailSlotTest, TheStageKeepsTheReadinessTheReprojectionChecked) {
  std::vector<Stage> stages = AllStages();
  stages.push_back([](AttemptState& state) {
    StandInUhdApplication(state, "slot-held");
    // These settings and the zero pull field below make the slot attempt the band join, whose
    // status tells which readiness was used.
    state.settings.uhd_pixel_policy.mouth = 0;
    state.settings.uhd_pixel_policy.automatic_source = true;
    state.paste.uhd_field.assign(kPixels * kUhdPullChannels, 0.0f);
    HoldCheckedReadiness(state);
    return StageResult::kNext;
  });
  stages.push_back([](AttemptState& state) {
    // Differs from the held readiness in one header flag and has a default source. If the stage
    // loaded the slot again it would get this one, and the join would be refused.
    PreparedSourceCache::Value::UhdDetailReadiness other;
    other.header = AttemptUhdDetailHeader(state);
    other.header.plate_grain = !other.header.plate_grain;
    state.localisation.prepared->readiness.PublishSecondIf([](const auto*, const auto&) { return true; },
                                                           std::move(other));
    return StageResult::kNext;
  });
  bool eligible = false;
  stages.push_back([&](AttemptState& state) {
    const StageResult result = GenerateFeatureDetail(state);
    eligible = state.records.completed_eligible;
    return result;
  });
  const Outcome outcome = Run(stages, Settings(1.0));
  EXPECT_TRUE(outcome.error.empty()) << outcome.error;
  ASSERT_EQ(outcome.stages_run, stages.size());
  const std::vector<std::string> joins = LinesWith("render generated_detail band_join ");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find(" status=ok"), std::string::npos) << joins[0];
  EXPECT_TRUE(eligible);
}

// References are shared by key with the stages and renders that come later: the enhanced-detail
// references the slot prepares for the current frame of a render whose feature trajectory
// consumes neighbours carry landmarks refined on their decoded face, so that the next frame's walk,
// which finds them in the cache, reads the face where the decode shows it.
TEST_F(GeneratedDetailSlotTest, TheEnhancedReferencesItPreparesCarryLandmarksOfTheDecodedFace) {
  std::vector<Stage> stages = AllStages();
  stages.push_back([](AttemptState& state) {
    StandInUhdApplication(state, "slot-references");
    for (int y = 150; y < 450; ++y) {
      for (int x = 100; x < 412; ++x)
        state.records.uhd_feature_map[static_cast<std::size_t>(y) * kSide + x] = 1.0f;
    }
    // Enhanced-detail consistency on frame 0 (its one reference is the frame itself) in a render
    // that preserves the source, so that the feature trajectory consumes neighbours.
    state.settings.detail_consistency = 2;
    state.decisions.detail_gate = true;
    state.decisions.preserving = true;
    const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
    state.paste.refined_landmarks = CropLandmarks(prepared.crop, prepared.landmarks);
    HoldCheckedReadiness(state);
    return StageResult::kNext;
  });
  stages.push_back(GenerateFeatureDetail);
  CanonicalReferenceCounters found;
  CanonicalFeatureInput input;
  stages.push_back([&](AttemptState& state) {
    // What a later walk does: the same frame's references through the attempt's preparation,
    // with refined landmarks required.
    AttemptNeighbourServices services(state);
    BindCanonicalPreparation(state, true, services);
    // The counters already hold the slot's own work, so the test takes the difference across this
    // one call.
    const CanonicalReferenceCounters before = state.records.feature_references;
    const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
    CropTransform crop;
    EXPECT_TRUE(ComputeLandmarkCropTransform(prepared.landmarks, crop, 512, 2.3, 0.0, -0.125).ok());
    const Status status = services.SampleAndPrepare()(state.records.frame, prepared.landmarks, crop, 0, input,
                                                      CanonicalUse::FeatureDetail);
    EXPECT_TRUE(status.ok()) << status.message;
    found.raw_cache_hits = state.records.feature_references.raw_cache_hits - before.raw_cache_hits;
    found.raw_decodes = state.records.feature_references.raw_decodes - before.raw_decodes;
    return StageResult::kNext;
  });
  const Outcome outcome = Run(stages, Settings(1.0));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  ASSERT_EQ(outcome.stages_run, stages.size());
  ASSERT_EQ(LinesWith("render enhanced_detail_temporal mode=2 ").size(), 1u);
  // Without a decode here, the landmarks checked below are those the slot stored.
  EXPECT_EQ(found.raw_cache_hits, 2) << "both references were made by the slot";
  EXPECT_EQ(found.raw_decodes, 0);
  ASSERT_NE(input.spatial_reference, nullptr);
  const std::vector<Point2d>& refined = input.spatial_reference->first_landmarks;
  ASSERT_EQ(refined.size(), input.crop_landmarks.size());
  // Takes the largest distance between a stored landmark and the crop landmark of the same index.
  // Had the crop landmarks been stored, it would be 0; a single point shifted by (0.6, 0.8) gives
  // 1.0 and passes.
  double moved = 0.0;
  for (std::size_t i = 0; i < refined.size(); ++i) {
    moved = std::max(moved, std::hypot(refined[i].x - input.crop_landmarks[i].x,
                                       refined[i].y - input.crop_landmarks[i].y));
  }
  EXPECT_GT(moved, 0.5) << "the crop landmarks were stored in place of the decoded face's";
}

}  // namespace
}  // namespace quorbelix::native
