/*
 * Drives the motion-blur slot and the UHD-application slot of a render attempt against a fake
 * host, then checks the attempt state, the log lines and the output image they leave. A test
 * adjusts the fixture's settings, services and readiness and calls Run, which fills the state
 * through Prepare, records what the reprojection is given, runs the two slots in order and copies
 * the results into an Outcome. Fixture members persist between runs of one test, so a loop has to
 * set again whatever an earlier pass changed. Logged counts from the last Mark, which keeps the
 * lines of successive runs apart.
 */
#include "renderer/attempt/uhd_application_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "detail/dense_flow_scope.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "imaging/crop_transform.h"
#include "imaging/plate_grain.h"
#include "platform/metal/metal.h"
#include "platform/system_facts.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/detail_consistency_stage.h"
#include "tests/renderer/attempt/attempt_fixture.h"
#include "tests/renderer/attempt/attempt_host_images.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/flow_images.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using testing::FakeFrame;
using testing::FakeHost;

// The same 320 by 240 as Texture, so Plate can index the texture directly with render coordinates.
constexpr RenderRect kRender{0, 0, 320, 240};
// Side of the prepared UHD detail. It differs from the decode's 512, so a reported 768 can only
// have come from the prepared detail.
constexpr int kNative = 768;

// A smooth texture the dense flow can follow, as the host's source frame.
const cv::Mat& Texture() {
  // Static because Plate asks for it per pixel and channel; the texture is generated once and
  // shared by the runs.
  static const cv::Mat texture = testing::FlowTexture(320, 240, CV_32FC3, 1.0, 11);
  return texture;
}
// Alpha is a constant 1, the other channels come from the texture, whose accessor takes the row
// first. Run also uses this as the expected value when it asks whether the output is the source
// again.
float Plate(std::int32_t x, std::int32_t y, std::int32_t c) {
  return c == 3 ? 1.0f : Texture().at<cv::Vec3f>(y, x)[c];
}

// A decode of the full tier with one flat colour and full visibility. Prepare copies the same
// buffers into the neutral, so the edited and the neutral face are equal and the edit changes
// nothing.
std::shared_ptr<inference::LivePortraitDecodeResult> FullDecode() {
  auto decode = std::make_shared<inference::LivePortraitDecodeResult>();
  decode->tier = static_cast<std::int32_t>(inference::LivePortraitDecodeTier::kFull);
  decode->native_dimension = 512;
  decode->public_dimension = 512;
  decode->rgb.assign(std::size_t{512} * 512 * 3, 0.4f);
  decode->visibility.assign(64 * 64, 1.0f);
  return decode;
}

// What a stage run leaves behind.
struct Outcome {
  StageResult first = StageResult::kNext;   // the motion-blur slot
  // Keeps its default when the first slot ended the attempt, so it means something only after
  // checking `first`.
  StageResult second = StageResult::kNext;  // the UHD-application slot, when the first went on
  bool reprojected = false;                 // the reprojection was called
  UhdDetailReprojectionInput input;         // as the reprojection saw it (pointers are stale after)
  bool support_given = false;
  bool velocity_given = false;
  std::array<bool, 4> carried{};  // alignment, edit motion, registration, transfer field
  UhdDetailExecutionOptions options;
  bool limit_requested = false;
  // Read before `after` runs, so it tells what the two slots did and not what a later paste or
  // completion changed.
  bool applied = false;
  // Read after `after` has run, so a test can include the effect of publication.
  bool eligible = false;
  // Two floats per pixel of the 512 crop, x first; empty when no velocity was estimated.
  std::vector<float> velocity;
  std::vector<float> pull_field;
  std::int32_t native_dimension = 0;
  Point2d registration{};
  RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;
  // True when the pixel that Run marked in the output holds the source value again.
  bool output_is_source = false;
  std::uint32_t transient_fallbacks = 0;
};

// Tests change the members below and then call Run, which reads them afresh each time.
class UhdApplicationStageTest : public testing::AttemptFixture {
 protected:
  using Setup = std::function<void(AttemptState&)>;
  using After = std::function<void(AttemptState&)>;

  UhdApplicationStageTest() {
    settings_.values["smile"] = 1.0;
    arguments_.render_rect = kRender;
    // The feature trajectory (which needs the model set) has nothing to do here.
    services_.feature_trajectory = [](AttemptState&) { return true; };
    // A neighbour crop is the current face crop moved two pixels along x per frame.
    services_.neighbour_crop = [](AttemptState& state, std::int32_t offset, cv::Mat& crop) {
      // The shift scales with the offset: the previous frame (-1) moves by -2 pixels and the next
      // (+1) by +2, which is a steady 2 pixels a frame. Returning false means that neighbour is
      // not available.
      cv::Mat current;
      if (!FootageCrop(state, current).ok()) return false;
      crop = testing::Shifted(current, 2.0 * offset, 0.0);
      return true;
    };
  }

  // Runs both slots on an attempt whose output holds the source (with one marked pixel, as if an
  // earlier stage had drawn there), a prepared face with its neutral and UHD readiness, and the
  // committed decode; the generated-detail slot between them is empty. `after` sees the state
  // once both ran.
  Outcome Run(const Setup& setup, const After& after = {}) {
    // A fresh host for each run, so neither the source nor the output carries over from an earlier
    // case.
    FakeHost host;
    host.AddSourceFrame(0.0, FakeFrame::Make(kRender, 4, false, Plate));
    FakeFrame output = FakeFrame::Make(kRender, 4, false, Plate);
    // The evidence for a restore: the pixel reads 2.0 until a stage writes the source back over
    // it.
    output.At(5, 5, 0) = 2.0f;
    host.SetOutputFrame(std::move(output));
    host.SetSettings(settings_);
    Outcome out;
    // A copy, so the recording wrapper below goes into this run only and does not pile up in
    // services_ over repeated runs.
    MotionUhdServices services = services_;
    const auto reproject = reproject_;
    // Records first and forwards afterwards, so the input is captured even when the reprojection
    // then fails or is cancelled.
    services.reproject = [&out, reproject](const UhdDetailReprojectionInput& input,
                                           std::vector<float>& detail,
                                           UhdDetailReprojectionDiagnostics* diagnostics,
                                           const UhdDetailExecutionOptions& options,
                                           const UhdDetailReprojectionOutputs& outputs) {
      out.reprojected = true;
      out.input = input;
      // Whether the pointers were set is noted during the call, as what they point to need not
      // outlive it.
      out.support_given = input.paste_back_support != nullptr;
      out.velocity_given = input.motion_blur_velocity != nullptr;
      out.carried = {input.alignment_override != nullptr, input.stabilized_edit_motion != nullptr,
                     input.carried_registration != nullptr, input.transfer_field != nullptr};
      out.options = options;
      out.limit_requested = outputs.generated_detail_limit != nullptr;
      // An empty reproject_ selects the real reprojection; a test that sets it replaces the result
      // without doing the work.
      return reproject ? reproject(input, detail, diagnostics, options, outputs)
                       : ReprojectUhdDetail(input, detail, diagnostics, options, outputs);
    };
    host.Render([&](RenderExchange& exchange) {
      // The state lives only inside this callback, so what a test wants to see has to be copied to
      // `out` before it returns.
      AttemptState state(*renderer_, exchange, arguments_, clock_.Now());
      Prepare(state);
      // The state keeps a plain pointer to this local, so it must stay alive through both slots
      // and `after`.
      ScopedDenseFlowExecution flows(flow_options_);
      state.paste.dense_flow = &flows;
      // Runs after Prepare, so a test can override anything Prepare has set. Both hooks may be
      // empty.
      if (setup) setup(state);
      out.first = EstimateMotionAndReprojectUhd(state, services);
      // The second slot runs only when the first lets the attempt go on; a cancelled attempt must
      // not reach it.
      if (out.first == StageResult::kNext) out.second = FinishUhdApplication(state);
      out.applied = state.paste.uhd_applied;
      out.velocity = state.paste.velocity;
      out.pull_field = state.paste.uhd_field;
      out.native_dimension = state.paste.uhd_native_dimension;
      out.registration = state.paste.uhd_registration;
      out.transient_fallbacks = flows.statistics().transient_fallbacks;
      if (after) after(state);
      // These two are read last on purpose: `after` may publish or complete the attempt, and that
      // can change them.
      out.eligible = state.records.completed_eligible;
      out.disposition = state.disposition();
      // Reports Ok even when a slot ended the attempt, because the tests judge the slot results in
      // `out` instead.
      return Status::Ok();
    });
    out.output_is_source = host.output().At(5, 5, 0) == Plate(5, 5, 0);
    return out;
  }

  // Fills the state with what the two slots expect to find: host images, settings, generation,
  // presentation, decisions, a prepared face and the committed decode.
  void Prepare(AttemptState& state) {
    testing::TakeHostImages(state, kRender);
    state.settings = ReadAttemptSettings(SettingsForRender(state.exchange, state.arguments, false));
    // Set after the settings are read, or the read would overwrite them. The fraction agrees with
    // the angle: 180 of 360 degrees is 0.5.
    state.settings.motion_blur = 2;
    state.settings.motion_blur_shutter_angle = 180.0;
    state.settings.motion_blur_shutter_fraction = 0.5;
    state.generations.admitted = admitted_;
    state.epochs.prepared_source = renderer_->PreparedSources().Epoch();
    auto presentation = std::make_unique<AttemptPresentationState>(*renderer_, state.exchange,
                                                                   state.arguments, state.telemetry);
    presentation->clock = clock_.Function();
    presentation->requested_generation = admitted_;
    state.presentation = std::move(presentation);
    // Built from *state.presentation, so the presentation has to be moved into the state first.
    state.commits = std::make_unique<AttemptCommits>(*state.presentation, AttemptPasteFace(state));
    state.cancellation = std::make_unique<AttemptCancellation>(*renderer_, state.exchange, state.arguments,
                                                               admitted_, t_face_pastes);

    state.decisions.non_default_controls = true;
    state.decisions.preserving = true;
    state.decisions.detail_gate = true;
    auto prepared = std::make_shared<PreparedSourceCache::Value>();
    prepared->landmarks = testing::SyntheticFaceLandmarks({{160.0, 110.0}, 90.0, 0.0});
    EXPECT_TRUE(ComputeLandmarkCropTransform(prepared->landmarks, prepared->crop, 512, 2.3, 0, -0.125).ok());
    // Takes the decode's own colours and visibility, which makes the difference between edited and
    // neutral zero.
    PreparedSourceCache::Value::NeutralReadiness neutral;
    neutral.neutral_rgb = decode_->rgb;
    neutral.neutral_visibility = decode_->visibility;
    prepared->readiness.PublishFirstIfEmpty(std::move(neutral));
    // With kMissing the second readiness slot stays empty while the neutral is still there.
    if (uhd_readiness_ != Readiness::kMissing) {
      PreparedSourceCache::Value::UhdDetailReadiness uhd;
      // Prepared for this attempt's UHD detail settings, or for another plate grain.
      uhd.header = AttemptUhdDetailHeader(state);
      // One differing header field is enough for the detail to count as not prepared for this
      // attempt; the fallback is then the same as for missing detail.
      if (uhd_readiness_ == Readiness::kOtherSettings) uhd.header.plate_grain = !uhd.header.plate_grain;
      uhd.source.dimension = kNative;
      // Uneven values with opposite signs, so a swapped axis or a lost sign shows up in the
      // registration the tests compare.
      uhd.source.alignment_dx = 1.5;
      uhd.source.alignment_dy = -0.5;
      uhd.source.photograph.assign(std::size_t{kNative} * kNative * 3, 0.5f);
      uhd.source.support.assign(std::size_t{kNative} * kNative, 1.0f);
      // The predicate accepts whatever the slot holds, so the detail is published without a
      // condition.
      prepared->readiness.PublishSecondIf([](const auto*, const auto&) { return true; }, std::move(uhd));
    }
    state.localisation.prepared = std::move(prepared);
    state.decode.edited = decode_;
    state.decode.committed_current = true;
    // These records differ from one another so that a test can tell which one reached which
    // reprojection input: the activation it receives is 0.8, the effective one, and not 1.0.
    state.records.preservation = 0.6;
    state.records.activation = 1.0;
    state.records.effective_activation = 0.8;
    state.records.head_pose_coverage = 0.25;
    state.records.motion_blur_neighbour = 1;
    // Starts true, so a false in the Outcome proves that something during the run withdrew it.
    state.records.completed_eligible = true;
    state.records.reason = "mouse-release";
  }

  // The log lines holding `text` written since the last Mark.
  std::vector<std::string> Logged(const std::string& text) {
    const std::vector<std::string> lines = log_.Lines();
    std::vector<std::string> out;
    for (std::size_t i = mark_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }
  // Remembers the number of lines so far. Without a call the mark is 0 and Logged searches the
  // whole log of the test.
  void Mark() { mark_ = log_.Lines().size(); }

  // Makes the attempt's classification at the stage report a moving request.
  void MakeMoving() {
    // Sets both the interactive argument and the held pointer button before Run creates the
    // attempt.
    arguments_.interactive = true;
    platform::SetPointerButtonDown(true);
  }
  // Leaves the eye pixels as the only UHD pixels asked for. Under this policy a failed UHD
  // application restores the source instead of keeping the plain face.
  void SourceOnlyPolicy() {
    settings_.values["automatic_mouth_source"] = 0.0;
    settings_.values["uhd_mouth_pixels"] = 0.0;
    settings_.values["uhd_eye_pixels"] = 1.0;
  }
  // Turning off the eye pixels is enough to leave the source-only policy, even when the mouth
  // settings are still 0 from an earlier case.
  void NotSourceOnlyPolicy() { settings_.values["uhd_eye_pixels"] = 0.0; }

  RenderSettings settings_ = testing::DefaultAttemptSettings();
  // Taken once when the fixture is built, so repeated runs in a test belong to the same
  // generation.
  std::uint64_t admitted_ = Edit();
  std::shared_ptr<inference::LivePortraitDecodeResult> decode_ = FullDecode();
  enum class Readiness { kMissing, kOtherSettings, kCurrent };
  Readiness uhd_readiness_ = Readiness::kCurrent;
  MotionUhdServices services_;
  // Empty means the real reprojection; see the wrapper in Run.
  MotionUhdServices::Reproject reproject_;
  DenseFlowOptions flow_options_{};
  std::size_t mark_ = 0;
};

// The skipped work is still reported: the fallback line and the stage line each appear once, while
// eligibility falls from true to false.
TEST_F(UhdApplicationStageTest, AMovingRequestSkipsVelocityAndUhdAndIsNotPublished) {
  MakeMoving();
  const Outcome out = Run({});
  EXPECT_EQ(out.first, StageResult::kNext);
  EXPECT_FALSE(out.reprojected);
  EXPECT_TRUE(out.velocity.empty());
  EXPECT_FALSE(out.applied);
  EXPECT_FALSE(out.eligible);
  EXPECT_TRUE(Logged("render motion_blur").empty());
  EXPECT_EQ(Logged("render uhd_detail fallback reason=prepared detail unavailable").size(), 1u);
  EXPECT_EQ(Logged("render stage=uhd-application").size(), 1u);
}

TEST_F(UhdApplicationStageTest, MotionLineTellsWhichNeighbourCropsWereThere) {
  struct Case {
    const char* name;
    bool previous;
    bool next;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"only the previous frame", true, false, "previous=1 next=0"},
      {"both neighbours", true, true, "previous=1 next=1"},
      {"no neighbour", false, false, "previous=0 next=0"},
  };
  // A copy of the original service. The replacement below must call this one, since going through
  // services_.neighbour_crop would make it call itself.
  const auto shifted = services_.neighbour_crop;
  // Only the velocity and its log line matter here, so the reprojection fails at once; its input
  // has been recorded by then.
  reproject_ = [](auto&&...) { return Status::Error(StatusCode::kInternal, "not wanted here"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    services_.neighbour_crop = [&](AttemptState& state, std::int32_t offset, cv::Mat& crop) {
      // A neighbour that the case leaves out returns false before the crop is touched.
      return (offset < 0 ? c.previous : c.next) && shifted(state, offset, crop);
    };
    const Outcome out = Run({});
    const auto lines = Logged("render motion_blur mode=2 shutter_angle=180.000000 ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" status=ok"), std::string::npos) << lines[0];
    ASSERT_EQ(out.velocity.size(), std::size_t{512} * 512 * 2) << "the velocity is estimated all the same";
    EXPECT_TRUE(out.velocity_given) << "the reprojection blurs along it";
    if (c.previous || c.next) {
      // The face moves +2 pixels a frame along x, and so does the centre of the crop.
      const std::size_t centre = (std::size_t{256} * 512 + 256) * 2;
      // The index is the x component at row 256, column 256: (256 * 512 + 256) * 2 = 262656. One
      // neighbour or two must give the same 2 pixels a frame, as the estimate is per frame;
      // without neighbours there is no motion to compare.
      EXPECT_NEAR(out.velocity[centre], 2.0f, 0.6f);
    }
  }
}

TEST_F(UhdApplicationStageTest, ReprojectionHandsItsComponentsToPasteBackAndGeneratedDetail) {
  for (const bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generated feature detail on" : "generated feature detail off");
    settings_.values["generated_feature_detail"] = generated ? 1.0 : 0.0;
    // A uniform support, there only so that the reprojection has one to receive.
    const Outcome out =
        Run([](AttemptState& state) { state.paste.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.5f)); });
    ASSERT_TRUE(out.reprojected);
    EXPECT_TRUE(out.applied);
    EXPECT_TRUE(out.eligible);
    EXPECT_EQ(out.second, StageResult::kNext);
    // The identity pull field of an edit that changes nothing: stride 6, weight 1.
    ASSERT_EQ(out.pull_field.size(), std::size_t{512} * 512 * 6);
    // The third of the first pixel's six values is the weight.
    EXPECT_EQ(out.pull_field[2], 1.0f);
    EXPECT_EQ(out.limit_requested, generated) << "generated detail's feature map and appearance input";
    // The prepared detail's 768, not the 512 of the decode.
    EXPECT_EQ(out.native_dimension, kNative);
    EXPECT_EQ(out.registration.x, 1.5);
    EXPECT_EQ(out.registration.y, -0.5);
    EXPECT_EQ(out.input.activation, 0.8);
    EXPECT_EQ(out.input.source_preservation, 0.6);
    EXPECT_EQ(out.input.head_pose_coverage, 0.25);
    EXPECT_TRUE(out.support_given) << "preservation below 1 carries the support";
    EXPECT_TRUE(out.options.component_outputs && out.options.refine && out.options.plate_grain);
    EXPECT_FALSE(out.options.serial_rows || out.options.native_refinement);
    EXPECT_EQ(Logged("optical_flow_ms=").size(), 1u) << "the reprojection's timings";
    const auto stage = Logged("render stage=uhd-application");
    ASSERT_EQ(stage.size(), 1u);
    EXPECT_NE(stage[0].find(" activation=0.800000 applied=true"), std::string::npos) << stage[0];
    // Without this the second pass would also count the first pass's lines, and the checks for
    // exactly one would fail.
    Mark();
  }
}

TEST_F(UhdApplicationStageTest, CarriedAlignmentAndFlowsReachTheReprojection) {
  const Outcome plain = Run({});
  EXPECT_EQ(plain.carried, (std::array<bool, 4>{false, false, false, false}));
  EXPECT_EQ(plain.registration.x, 1.5) << "the prepared detail's own alignment";
  // Zero flows move no pixel, so this run checks that the carried data is handed over and not what
  // it does to the image.
  const Outcome carried = Run([](AttemptState& state) {
    state.records.detail.alignment_offset = NeutralAlignmentResult{2.0, -1.0, 0.5, true};
    state.records.keyframe_edit_flow = cv::Mat(512, 512, CV_32FC4, cv::Scalar::all(0.0f));
    state.records.keyframe_edit_flow_weight = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.5f));
    state.records.keyframe_registration = cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(0.0f));
  });
  // The order is alignment, edit motion, registration, transfer field; the setup provides nothing
  // for the last one.
  EXPECT_EQ(carried.carried, (std::array<bool, 4>{true, true, true, false}));
  EXPECT_TRUE(carried.applied);
  // The carried offset takes the place of the prepared 1.5 and -0.5.
  EXPECT_EQ(carried.registration.x, 2.0) << "the smoothed alignment";
  EXPECT_EQ(carried.registration.y, -1.0);
}

TEST_F(UhdApplicationStageTest, AnAppliedUhdFaceCompletesAsEnhanced) {
  // Paste and completion need the live state, so they run in `after`. A failed assertion leaves
  // only this lambda; the completion line is then missing and the count below fails too.
  const Outcome out = Run({}, [](AttemptState& state) {
    ASSERT_EQ(PasteBackFace(state), StageResult::kNext);
    CompleteAttempt(state);
  });
  ASSERT_TRUE(out.applied);
  const auto lines = Logged("render complete ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" uhd_detail=enhanced uhd_activation="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" uhd_native_dimension=768 "), std::string::npos) << lines[0];
}

// An applied UHD face is pasted with the plate grain of the prepared detail the reprojection used,
// seeded by the source and the frame time at the grain-mix strength; a plain face takes none.
TEST_F(UhdApplicationStageTest, AnAppliedUhdFaceIsPastedWithThePreparedPlateGrain) {
  settings_.values["plate_grain_mix"] = 0.25;
  for (const bool uhd : {true, false}) {
    SCOPED_TRACE(uhd ? "applied" : "plain");
    uhd_readiness_ = uhd ? Readiness::kCurrent : Readiness::kMissing;
    // Declared outside the hooks because the state, and the paste result in it, is gone when Run
    // returns.
    std::optional<SourcePullGrain> grain;
    std::uint64_t seed = 0;
    const Outcome out = Run(
        [](AttemptState& state) {
          // Has to be the same text as the one given to PlateGrainSeed below, or the seeds could
          // not match.
          state.source_identity = "plate";
          // Null in the plain case, where nothing was published; returning early keeps the slot
          // empty.
          const auto held = state.localisation.prepared->readiness.LoadBoth().second;
          if (held == nullptr) return;
          // Works on a copy and publishes that as a new value, instead of changing the readiness
          // already held.
          PreparedSourceCache::Value::UhdDetailReadiness noisy = *held;
          noisy.source.plate_noise.valid = true;
          noisy.source.plate_noise.grain_sigma = 0.75f;
          noisy.source.grain_share.assign(std::size_t{512} * 512, 0.5f);
          state.localisation.prepared->readiness.PublishSecondIf(
              [](const auto*, const auto&) { return true; }, std::move(noisy));
        },
        [&](AttemptState& state) {
          // Another attempt replaces the slot after the reprojection checked it: the paste keeps
          // the grain of the readiness the reprojection used.
          PreparedSourceCache::Value::UhdDetailReadiness other;
          other.header = AttemptUhdDetailHeader(state);
          other.header.plate_grain = !other.header.plate_grain;
          other.source.plate_noise.valid = true;
          // Differs from the 0.75 above, so the sigma found in the paste tells which of the two
          // readiness values supplied the grain.
          other.source.plate_noise.grain_sigma = 2.0f;
          state.localisation.prepared->readiness.PublishSecondIf(
              [](const auto*, const auto&) { return true; }, std::move(other));
          EXPECT_EQ(PasteBackFace(state), StageResult::kNext);
          grain = state.paste.grain;
          seed = PlateGrainSeed("plate", state.arguments.frame_time);
        });
    ASSERT_EQ(out.applied, uhd);
    ASSERT_EQ(grain.has_value(), uhd);
    // In the plain case `grain` is empty and must not be dereferenced.
    if (!uhd) continue;
    EXPECT_TRUE(grain->model.valid);
    EXPECT_EQ(grain->model.grain_sigma, 0.75f);
    EXPECT_EQ(grain->grain_share.size(), std::size_t{512} * 512);
    EXPECT_EQ(grain->seed, seed);
    // The plate_grain_mix setting from the top of the test.
    EXPECT_EQ(grain->amount, 0.25f);
  }
}

// Three causes, each under both policies. The cause decides the log line when the plain face is
// kept; under the source-only policy the line is the same for the three of them.
TEST_F(UhdApplicationStageTest, FallbacksKeepThePlainFaceOrTheSource) {
  struct Case {
    const char* name;
    bool source_only;
    Readiness readiness;
    StatusCode reprojection;
    const char* line;      // the fallback's own line
    bool source_restored;  // the source-only fallback ends the attempt with the source
  };
  const std::vector<Case> cases = {
      {"readiness missing", false, Readiness::kMissing, StatusCode::kOk,
       "fallback reason=prepared detail unavailable", false},
      {"readiness missing, source only", true, Readiness::kMissing, StatusCode::kOk,
       "source_only=true fallback=original-source", true},
      {"readiness prepared for other settings", false, Readiness::kOtherSettings, StatusCode::kOk,
       "fallback reason=prepared detail unavailable", false},
      {"readiness prepared for other settings, source only", true, Readiness::kOtherSettings, StatusCode::kOk,
       "source_only=true fallback=original-source", true},
      {"reprojection fails", false, Readiness::kCurrent, StatusCode::kInternal,
       "reprojection fallback reason=broken", false},
      {"reprojection fails, source only", true, Readiness::kCurrent, StatusCode::kInternal,
       "source_only=true fallback=original-source", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    // Both branches set the policy explicitly, because the settings of the previous case are still
    // in place.
    if (c.source_only) {
      SourceOnlyPolicy();
    } else {
      NotSourceOnlyPolicy();
    }
    uhd_readiness_ = c.readiness;
    // For the readiness cases the kOk here is never returned, as the reprojection is not called
    // without current detail.
    reproject_ = [&c](auto&&...) { return Status::Error(c.reprojection, "broken"); };
    const Outcome out = Run({});
    EXPECT_EQ(out.reprojected, c.readiness == Readiness::kCurrent);
    EXPECT_EQ(Logged(c.line).size(), 1u);
    EXPECT_FALSE(out.applied);
    EXPECT_FALSE(out.eligible);
    EXPECT_TRUE(out.pull_field.empty());
    // A failure does not stop the first slot; it is the second one that ends a source-only
    // attempt.
    EXPECT_EQ(out.second, c.source_restored ? StageResult::kEnd : StageResult::kNext);
    EXPECT_EQ(out.output_is_source, c.source_restored);
    EXPECT_EQ(out.disposition, RenderTerminalDisposition::kPartial);
    const auto stage = Logged("render stage=uhd-application");
    // An attempt that ends with the source writes its fallback line but no stage line.
    EXPECT_EQ(stage.size(), c.source_restored ? 0u : 1u);
    if (!stage.empty()) {
      EXPECT_NE(stage[0].find(" applied=false"), std::string::npos) << stage[0];
    }
  }
}

// Not wanting the UHD detail is no failure: unlike the fallbacks above, it logs no missing detail
// and leaves the attempt eligible.
TEST_F(UhdApplicationStageTest, WithoutPreservationNothingIsReprojectedAndTheStageStillReports) {
  const Outcome out = Run([](AttemptState& state) { state.decisions.preserving = false; });
  EXPECT_FALSE(out.reprojected);
  EXPECT_TRUE(out.eligible);
  EXPECT_TRUE(Logged("prepared detail unavailable").empty());
  EXPECT_EQ(Logged("applied=false").size(), 1u);
}

TEST_F(UhdApplicationStageTest, CancellationEndsTheAttemptWithoutALineOrDisposition) {
  for (const bool in_reprojection : {true, false}) {
    SCOPED_TRACE(in_reprojection ? "the reprojection was cancelled"
                                 : "the feature trajectory stopped the attempt");
    Mark();
    if (in_reprojection) {
      // The status code makes the difference: kInternal falls back and goes on to the second slot,
      // kCancelled ends the attempt in the first.
      reproject_ = [](auto&&...) { return Status::Error(StatusCode::kCancelled, "cancelled"); };
    } else {
      // Drops the cancelling function of the first pass, so that only the feature trajectory can
      // stop this one.
      reproject_ = nullptr;
      services_.feature_trajectory = [](AttemptState&) { return false; };
    }
    const Outcome out = Run({});
    EXPECT_EQ(out.first, StageResult::kEnd);
    EXPECT_EQ(out.disposition, RenderTerminalDisposition::kPartial);
    EXPECT_FALSE(out.applied);
    EXPECT_TRUE(Logged("optical_flow_ms=").empty());
    EXPECT_TRUE(Logged("render stage=uhd-application").empty());
  }
}

// The velocity is complete in both passes, so only the eligibility shows that a result reached
// through a passing GPU fault is not to be published.
TEST_F(UhdApplicationStageTest, ATransientGpuFallbackInTheVelocityBlocksPublication) {
  // Outside the loop, so the emulated device is there for both passes.
  platform::metal::ScopedEmulatedMetal metal(true);
  flow_options_ = {DenseFlowBackend::kAuto, 0};
  reproject_ = [](auto&&...) { return Status::Error(StatusCode::kInternal, "not wanted here"); };
  NotSourceOnlyPolicy();
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "the GPU run fails once" : "the GPU runs");
    // Each pass starts without the accelerator or the creation back-off that an earlier run may
    // have left, so the fault alone makes the difference.
    ReleaseDenseFlowAccelerator();
    ClearGpuCreationBackoff();
    // Filled only in the failing pass and destroyed at the end of it, which takes the fault away
    // again.
    std::optional<platform::metal::ScopedMetalFaults> faults;
    if (fault) faults.emplace(platform::metal::MetalFaults{.execute_failure = "GPU hang"});
    // Preservation is off so that no UHD fallback can clear the eligibility; what remains is the
    // effect of the velocity's fallback when the face is published.
    const Outcome out = Run([](AttemptState& state) { state.decisions.preserving = false; },
                            [](AttemptState& state) { PublishCompletedFace(state); });
    EXPECT_EQ(out.velocity.size(), std::size_t{512} * 512 * 2) << "the CPU repeats the work";
    EXPECT_EQ(out.transient_fallbacks > 0, fault);
    EXPECT_EQ(out.eligible, !fault);
  }
  // The accelerator may have been created under the emulated device, so it is released before that
  // scope ends and other tests run.
  ReleaseDenseFlowAccelerator();
  ClearGpuCreationBackoff();
}

}  // namespace
}  // namespace quorbelix::native
