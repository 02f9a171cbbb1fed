/*
 * Runs real decodes of a prepared photo and checks the picture, the keypoints handed to the
 * decoder, the network run counts and the statuses of failed calls. Controls edit the expression,
 * which is turned into driving keypoints and stitched before the full decoder warps and generates
 * the face. The fixture's tests share one loaded runtime and one prepared source, so they compare
 * counters as differences and alter copies of the source. Tests that need an unloaded decoder, a
 * replaced warping model or a fake clock build their own runtime. The offset and output conversion
 * helpers are tested on plain vectors, without a runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "tests/inference/liveportrait/runtime_test_support.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::inference {
namespace {

using namespace testing_support;

// Loads the models and prepares the photo once for the whole suite. The state outlives each test:
// the decoder stays resident and the run counters keep growing, so no test may assume a counter
// starts at zero or that its decode is the first.
class EditedDecodeTest : public ::testing::Test {
 protected:
  // The source is prepared by the loaded runtime, so Load has to come first. A failed ASSERT
  // leaves this function at once and skips the steps after it.
  static void SetUpTestSuite() {
    runtime_ = new LivePortraitRuntime();
    ASSERT_TRUE(runtime_->Load(ModelDirectory()).ok());
    source_ = new PreparedSource();
    ASSERT_TRUE(runtime_->PrepareSource(PhotoCrop().data(), *source_, {}).ok());
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete source_;
  }

  // Reads a running total, not the runs of one decode; callers take it before and after a call and
  // compare the difference.
  static std::uint64_t StitchingRuns() {
    return LivePortraitRuntimeTestAccess::State(*runtime_).stitching_runs.load();
  }

  // Decodes and returns the driving keypoints handed to the decoder.
  static KeypointValues Driving(const QuorbelixParameters& controls,
                                LivePortraitDecodeResult* out = nullptr) {
    LivePortraitDecodeResult result;
    LivePortraitDecodeInputs inputs;
    // The empty fourth argument is the cancellation callback, so nothing can stop this decode; the
    // sixth receives the inputs given to the decoder.
    const Status status =
        runtime_->ApplyControlsAndDecodeDetailed(*source_, controls, result, {}, nullptr, &inputs);
    // EXPECT is used because ASSERT can't appear in a function that returns a value. After a
    // failed decode the keypoints are returned as the call left them, and the test is already
    // marked as failed.
    EXPECT_TRUE(status.ok()) << status.message;
    if (out) *out = std::move(result);
    return inputs.driving_keypoints;
  }

  static inline LivePortraitRuntime* runtime_ = nullptr;
  static inline PreparedSource* source_ = nullptr;
};

// Mean absolute difference of two interleaved 512 faces over a box in keypoint coordinates.
double MeanDifference(const std::vector<float>& a, const std::vector<float>& b, float x0, float y0, float x1,
                      float y1) {
  // Maps -1..1 to 0..512, so -0.35 becomes 0.65 x 256 = 166.4, cut to 166. The clamp keeps a box
  // that sticks out of the face inside the buffer; 512 is allowed because the loops treat the
  // upper edge as exclusive.
  auto pixel = [](float v) { return std::clamp(static_cast<int>((v + 1.0f) * 256.0f), 0, 512); };
  double sum = 0;
  int count = 0;
  for (int y = pixel(y0); y < pixel(y1); ++y) {
    for (int x = pixel(x0); x < pixel(x1); ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(a[(y * 512 + x) * 3 + c] - b[(y * 512 + x) * 3 + c]);
      count += 3;
    }
  }
  // The box must cover at least one pixel, since an empty one would divide zero by zero. The
  // result is per channel value, on the same 0..1 scale as the faces.
  return sum / count;
}

// Writes the two faces side by side when QUORBELIX_TEST_IMAGE_DIR names a folder, for a person
// to look at.
void WriteSideBySide(const std::vector<float>& left, const std::vector<float>& right, const char* name) {
  const char* folder = std::getenv("QUORBELIX_TEST_IMAGE_DIR");
  if (folder == nullptr) return;
  cv::Mat image(512, 1024, CV_8UC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      // Columns 0 to 511 come from the left face and 512 to 1023 from the right. The remainder
      // below brings the column back into one face: x = 600 reads column 88 of the right one.
      const auto& face = x < 512 ? left : right;
      const float* p = &face[(y * 512 + x % 512) * 3];
      // OpenCV writes three-channel images in blue, green, red order while the faces hold red
      // first, so the channels are reversed. saturate_cast rounds and limits to 0..255 instead of
      // wrapping around.
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(p[2] * 255.0f), cv::saturate_cast<uchar>(p[1] * 255.0f),
                    cv::saturate_cast<uchar>(p[0] * 255.0f));
    }
  }
  cv::imwrite((std::filesystem::path(folder) / name).string(), image);
}

TEST_F(EditedDecodeTest, NeutralAndSmileDecodeToTheFullTierAndTheSmileMovesTheMouth) {
  QuorbelixParameters smile;
  smile.smile = 1.0;
  LivePortraitDecodeResult neutral_result, smile_result;

  // Read right before the decode, so the difference counts this call's runs and none from tests
  // that ran earlier.
  const std::uint64_t before_neutral = StitchingRuns();
  Driving({}, &neutral_result);
  EXPECT_EQ(StitchingRuns() - before_neutral, 1u);  // the anchor is the driving set itself
  const std::uint64_t before_smile = StitchingRuns();
  // The request counter belongs to the class, not to one runtime, so it too is compared as a
  // difference.
  const std::uint64_t load_requests = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
  Driving(smile, &smile_result);
  EXPECT_EQ(StitchingRuns() - before_smile, 2u);  // the smile moves the driving set off its anchor
  // A request answered by the resident pair still counts.
  EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting() - load_requests, 1u);

  for (const LivePortraitDecodeResult* result : {&neutral_result, &smile_result}) {
    ASSERT_EQ(result->rgb.size(), 512u * 512u * 3u);
    ASSERT_EQ(result->visibility.size(), 4096u);
    EXPECT_TRUE(
        std::all_of(result->rgb.begin(), result->rgb.end(), [](float v) { return v >= 0.0f && v <= 1.0f; }));
    EXPECT_TRUE(std::all_of(result->visibility.begin(), result->visibility.end(),
                            [](float v) { return v >= 0.0f && v <= 1.0f; }));
    EXPECT_EQ(result->public_dimension, 512);
    EXPECT_EQ(result->native_dimension, 512);
    EXPECT_EQ(result->backend, 0);
    EXPECT_EQ(result->tier, 0);
    // The number is written out, so a change of the graph identity fails here even though the
    // moving-tier test, which compares with the named constant, would still pass.
    EXPECT_EQ(result->graph_identity, 0x37f255e1c98c1a1dULL);
    EXPECT_EQ(result->runtime_identity, LivePortraitOnnxRuntimeSetIdentity());
    EXPECT_EQ(result->preprocessing_abi, 1);
  }
  WriteSideBySide(neutral_result.rgb, smile_result.rgb, "neutral_and_smile.png");

  // The mouth corners (keypoints 3 and 7) move; the forehead stays.
  const KeypointValues& k = source_->canonical_keypoints;
  // Entries 3k and 3k + 1 are the x and y of keypoint k. Reaching 0.08 to each side gives a box
  // 0.16 wide, about 41 pixels.
  auto corner_box = [&](int keypoint) {
    return MeanDifference(neutral_result.rgb, smile_result.rgb, k[3 * keypoint] - 0.08f,
                          k[3 * keypoint + 1] - 0.08f, k[3 * keypoint] + 0.08f, k[3 * keypoint + 1] + 0.08f);
  };
  // Covers columns 166 to 344 and rows 102 to 178, well above the mouth. It measures how much the
  // picture changes where a smile should leave it nearly alone.
  const double forehead = MeanDifference(neutral_result.rgb, smile_result.rgb, -0.35f, -0.6f, 0.35f, -0.3f);
  // On the 0..1 scale 0.004 is about one step of an 8-bit channel, averaged over the box.
  EXPECT_GT(corner_box(3), 0.004);
  EXPECT_GT(corner_box(7), 0.004);
  // Guards against a change spread over the whole picture, which could pass the absolute limits:
  // with a forehead difference of 0.002 the corner has to exceed 0.01.
  EXPECT_GT(corner_box(3), 5.0 * forehead);
}

TEST_F(EditedDecodeTest, AnExpressionEditTakesItsWholeFaceShiftFromThePoseOnlyAnchor) {
  QuorbelixParameters smile;
  smile.smile = 1.0;
  const KeypointValues driving = Driving(smile);

  // Recompute the pipeline by hand through the networks themselves.
  auto& state = LivePortraitRuntimeTestAccess::State(*runtime_);
  KeypointValues expression = source_->expression;
  // Edits a copy, so the shared source keeps its own expression for the anchor below. The mixes
  // have to be applied first, because the delta function takes control values as they are.
  ApplyFaceExpressionDeltas(expression, EffectiveQuorbelixParameters(smile));
  KeypointValues edited, anchor;
  TransformComfyUiDrivingKeypoints(source_->canonical_keypoints, expression, source_->scale,
                                   source_->translation, source_->pitch, source_->yaw, source_->roll, edited);
  // Same pose, scale and translation as the edited set, but with the source's unedited expression.
  // Whatever differs between the two stitching results therefore comes from the expression edit.
  TransformComfyUiDrivingKeypoints(source_->canonical_keypoints, source_->expression, source_->scale,
                                   source_->translation, source_->pitch, source_->yaw, source_->roll, anchor);
  // Feeds the stitching network 126 values, the 63 source keypoint values first and the 63 driving
  // ones after them. The tensor is given a pointer into the local vector, which has to stay alive
  // and unresized until Run returns.
  auto stitch = [&](const KeypointValues& keypoints) {
    std::vector<float> features(source_->transformed_source_keypoints.begin(),
                                source_->transformed_source_keypoints.end());
    features.insert(features.end(), keypoints.begin(), keypoints.end());
    std::vector<std::vector<float>> outputs;
    EXPECT_TRUE(liveportrait_internal::Run(state.stitching,
                                           std::vector<TensorInput>{{features.data(), {1, 126}}}, outputs,
                                           nullptr, false)
                    .ok());
    return outputs.at(0);
  };
  const std::vector<float> delta = stitch(edited);
  const std::vector<float> anchor_delta = stitch(anchor);
  ASSERT_NE(delta[64], anchor_delta[64]);  // otherwise this test could not tell the two apart
  for (int k = 0; k < kLivePortraitKeypointCount; ++k) {
    // Each value takes its own offset from the edited run, while the shift of the whole face comes
    // from the anchor run: entry 63 for x, entry 64 for y and none for z. Taking the shift from
    // the edited run would let an expression move the whole head. EXPECT_FLOAT_EQ allows four
    // units in the last place.
    EXPECT_FLOAT_EQ(driving[3 * k], edited[3 * k] + delta[3 * k] + anchor_delta[63]);
    EXPECT_FLOAT_EQ(driving[3 * k + 1], edited[3 * k + 1] + delta[3 * k + 1] + anchor_delta[64]);
    EXPECT_FLOAT_EQ(driving[3 * k + 2], edited[3 * k + 2] + delta[3 * k + 2]);
  }
}

TEST_F(EditedDecodeTest, RetargetingRunsOnlyAboveItsThreshold) {
  struct Case {
    const char* name;
    double mouth;
    double eyes;
    double mouth_mix;
    std::uint64_t runs;
  };
  // The limit is strict and works on the magnitude: 1e-12 runs nothing, 2e-12 runs once and -2e-12
  // counts like a positive value. A mouth value of 1 with a mix of 0 becomes 0 and is skipped.
  // Mouth and eyes run separately, so using both gives 2.
  for (const Case& c : {Case{"mouth 1e-12", 1e-12, 0, 1, 0}, Case{"mouth 2e-12", 2e-12, 0, 1, 1},
                        Case{"mouth 1 muted", 1, 0, 0, 0}, Case{"eyes -1e-12", 0, -1e-12, 1, 0},
                        Case{"eyes -2e-12", 0, -2e-12, 1, 1}, Case{"both", 0.5, 0.5, 1, 2}}) {
    QuorbelixParameters controls;
    controls.retargeting_mouth = c.mouth;
    controls.retargeting_eyes = c.eyes;
    controls.mouth_mix = c.mouth_mix;
    const std::uint64_t before = LivePortraitRuntimeTestAccess::State(*runtime_).retargeting_runs.load();
    Driving(controls);
    EXPECT_EQ(LivePortraitRuntimeTestAccess::State(*runtime_).retargeting_runs.load() - before, c.runs)
        << c.name;
  }
}

TEST(RetargetingOffsetsTest, RequireExactlyOneOffsetPerKeypointValue) {
  KeypointValues driving{};
  // Starts one entry at 1 to show that offsets are added and do not replace the value: 1 + 0.5 =
  // 1.5, while entry 62 goes from 0 to 0.5.
  driving[5] = 1.0f;
  const std::vector<std::vector<float>> good = {std::vector<float>(63, 0.5f)};
  ASSERT_TRUE(AddRetargetingOffsets(good, driving).ok());
  EXPECT_EQ(driving[5], 1.5f);
  EXPECT_EQ(driving[62], 0.5f);
  // Nothing, one too few and one too many. The keypoints must still be all zero afterwards, so the
  // count has to be checked before the first addition.
  for (std::size_t count : {std::size_t{0}, std::size_t{62}, std::size_t{64}}) {
    KeypointValues untouched{};
    const Status status =
        AddRetargetingOffsets(std::vector<std::vector<float>>{std::vector<float>(count, 1.0f)}, untouched);
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message, "Retargeting shape mismatch");
    EXPECT_EQ(untouched, KeypointValues{});
  }
  KeypointValues none{};
  // An empty list of outputs is refused as well, so the function has to check that a first output
  // exists before reading its size.
  EXPECT_EQ(AddRetargetingOffsets({}, none).code, StatusCode::kFailedPrecondition);
}

TEST_F(EditedDecodeTest, LipRetargetingOpensTheMouth) {
  QuorbelixParameters open;
  open.retargeting_mouth = 1.0;
  const KeypointValues neutral = Driving({});
  const KeypointValues opened = Driving(open);
  // Entries 58 and 52 are the y of keypoints 19 and 17 (3 x 19 + 1 and 3 x 17 + 1). y grows
  // downwards, so a larger value lies lower in the face.
  EXPECT_GT(opened[58], neutral[58]);  // chin down
  EXPECT_LT(opened[52], neutral[52]);  // upper lip up
}

TEST_F(EditedDecodeTest, RefusesInvalidSourcesAndControlsBeforeAnyNetworkRuns) {
  const std::uint64_t stitching = StitchingRuns();
  const std::uint64_t loads = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
  LivePortraitDecodeResult result;
  // Each bad source is a copy with one field spoiled, which leaves the shared source valid for the
  // other tests and shows that either field alone is enough for a refusal.
  PreparedSource no_identity = *source_;
  no_identity.identity = 0;
  PreparedSource uncertified = *source_;
  uncertified.finite_certificate = false;
  for (const PreparedSource* bad : {&no_identity, &uncertified}) {
    const Status status = runtime_->ApplyControlsAndDecodeDetailed(*bad, {}, result, {});
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Prepared source feature identity or finite certificate is invalid");
  }
  QuorbelixParameters nan_controls;
  nan_controls.eyebrow = std::numeric_limits<double>::quiet_NaN();
  const Status status = runtime_->ApplyControlsAndDecodeDetailed(*source_, nan_controls, result, {});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "A control contains NaN or infinity");
  // Unchanged counters show that the refusals came before stitching and before the full decoder
  // was asked for, not after wasted work.
  EXPECT_EQ(StitchingRuns(), stitching);
  EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), loads);

  LivePortraitRuntime unloaded;
  EXPECT_EQ(unloaded.ApplyControlsAndDecodeDetailed(*source_, {}, result, {}).message,
            "Runtime is not loaded");
  // Filled with stale values on purpose: the refused call has to empty the vector, so a caller
  // can't take old pixels for a new face. The same vector is then filled by a decode that
  // succeeds.
  std::vector<float> rgb(3, 1.0f);
  EXPECT_EQ(unloaded.ApplyControlsAndDecode(*source_, {}, rgb, {}).code, StatusCode::kFailedPrecondition);
  EXPECT_TRUE(rgb.empty());
  ASSERT_TRUE(runtime_->ApplyControlsAndDecode(*source_, {}, rgb, {}).ok());
  EXPECT_EQ(rgb.size(), 512u * 512u * 3u);
}

TEST_F(EditedDecodeTest, EveryCancellationCheckpointAnswersItsOwnMessage) {
  Driving({});  // the full decoder is resident: its load asks nothing
  // Listed in the order in which a decode asks, so the n-th question matches entry n - 1. Adding,
  // removing or moving a checkpoint means changing this list and the loop limit together.
  const char* const resident_checkpoints[] = {"Decode cancelled",
                                              "Decode cancelled before stitching",
                                              "Decode cancelled before decoder dispatch",
                                              "Decode cancelled before warping",
                                              "Decode cancelled before generation",
                                              "Decode cancelled before output conversion"};
  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    int calls = 0;
    LivePortraitDecodeResult result;
    // The callback answers true on one call only. With stop_at = 3 it answers false, false, true,
    // so the decode passes two checkpoints and stops before decoder dispatch.
    const Status status =
        runtime_->ApplyControlsAndDecodeDetailed(*source_, {}, result, [&] { return ++calls == stop_at; });
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, resident_checkpoints[stop_at - 1]);
    EXPECT_TRUE(result.rgb.empty());
  }
  // On a runtime whose full decoder is not loaded yet, the fourth question is the load's.
  LivePortraitRuntime fresh;
  ASSERT_TRUE(fresh.Load(ModelDirectory()).ok());
  int calls = 0;
  LivePortraitDecodeResult result;
  // Stopping at the same fourth question on the resident runtime gives "Decode cancelled before
  // warping". Here the load asks first, so its own message comes back.
  const Status status =
      fresh.ApplyControlsAndDecodeDetailed(*source_, {}, result, [&] { return ++calls == 4; });
  EXPECT_EQ(status.message, "Full decoder load was cancelled");
  EXPECT_FALSE(result.full_decoder_backing_off);
  // A cancelled load starts no back-off: the next decode loads at once.
  EXPECT_TRUE(fresh.ApplyControlsAndDecodeDetailed(*source_, {}, result, {}).ok());
}

TEST_F(EditedDecodeTest, AMovingTierIsServedByTheFullDecoderAtTierZero) {
  for (auto tier : {LivePortraitDecodeTier::kPreview, LivePortraitDecodeTier::kEconomy}) {
    LivePortraitDecodeResult result;
    // The requested tier is the last argument, which is why the two optional pointers before it
    // are passed as null. The result reports the tier that was served, not the one asked for.
    const Status status =
        runtime_->ApplyControlsAndDecodeDetailed(*source_, {}, result, {}, nullptr, nullptr, tier);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(result.tier, 0);
    EXPECT_EQ(result.public_dimension, 512);
    EXPECT_EQ(result.graph_identity, kOnnxFullDecoderGraphIdentity);
  }
}

// What the boundary probe throws, and where.
struct ThrowingProbe {
  enum class Kind { kAllocation, kStandard, kOther };
  // Probe is a static function handed over by address and carries no state of its own, so the test
  // sets these two fields before each call to choose where and what it throws.
  static inline const char* where = "";
  static inline Kind kind = Kind::kAllocation;
  static void Probe(const char* at) {
    // Compares the text of the labels, not their addresses. Boundaries with another label return
    // normally, so one installed probe can serve both the decode and the warm-up cases.
    if (std::string_view(at) != where) return;
    if (kind == Kind::kAllocation) throw std::bad_alloc();
    if (kind == Kind::kStandard) throw std::runtime_error("probe failure");
    // An int is not derived from std::exception, so only a catch-all handler can stop it.
    throw 7;
  }
};

TEST_F(EditedDecodeTest, ExceptionsInsideTheDecodeAndTheWarmUpComeBackAsStatuses) {
  struct Case {
    const char* where;
    ThrowingProbe::Kind kind;
    const char* message;
  };
  // The three kinds need three handlers: an allocation failure gets a prefix before its text, a
  // standard exception passes on its own text, and anything else gets a fixed message. All of them
  // end as kOperationFailed.
  const Case cases[] = {
      {"decode", ThrowingProbe::Kind::kAllocation, "Decoder output conversion failed: std::bad_alloc"},
      {"decode", ThrowingProbe::Kind::kStandard, "probe failure"},
      {"decode", ThrowingProbe::Kind::kOther, "unknown exception"},
      {"warm-up", ThrowingProbe::Kind::kAllocation, "Decoder output conversion failed: std::bad_alloc"},
  };
  // The destructor removes the probe however the test is left, including by an exception.
  // Otherwise it would stay installed and make later decodes in this process throw.
  struct ProbeGuard {
    ProbeGuard() { liveportrait_internal::SetBoundaryProbeForTesting(&ThrowingProbe::Probe); }
    ~ProbeGuard() { liveportrait_internal::SetBoundaryProbeForTesting(nullptr); }
  } guard;
  for (const Case& c : cases) {
    ThrowingProbe::where = c.where;
    ThrowingProbe::kind = c.kind;
    SCOPED_TRACE(std::string(c.where) + ": " + c.message);
    Status status;
    LivePortraitDecodeResult result;
    result.rgb.assign(12, 0.5f);  // a stale image must not survive the failure
    if (std::string_view(c.where) == "decode") {
      EXPECT_NO_THROW(status = runtime_->ApplyControlsAndDecodeDetailed(*source_, {}, result, {}));
      EXPECT_TRUE(result.rgb.empty());
    } else {
      EXPECT_NO_THROW(status = runtime_->WarmUp(nullptr, {}));
    }
    EXPECT_EQ(status.code, StatusCode::kOperationFailed);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST(FullDecoderLoadTest, AFailingLoadBacksOffOneThenTwoSeconds) {
  // A warping override whose digest is wrong fails verification on every attempt.
  auto warping = OverrideFor(ModelDirectory() / "warping_module.onnx");
  warping.expected_sha256 = std::string(64, '0');
  LivePortraitRuntime runtime;
  // Loading succeeds despite the wrong digest, because the warping model is only verified when the
  // first decode asks for the full decoder.
  ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), Cpu(), {warping}, {}).ok());
  quorbelix::testing::FakeSteadyClock clock;
  // Replaced before the first decode, so the failure time and every later check use the same clock
  // and the test needs no real waiting.
  LivePortraitRuntimeTestAccess::State(runtime).clock = clock.Function();
  PreparedSource source;
  ASSERT_TRUE(runtime.PrepareSource(PhotoCrop().data(), source, {}).ok());

  auto decode = [&](LivePortraitDecodeResult& result) {
    return runtime.ApplyControlsAndDecodeDetailed(source, {}, result, {});
  };
  LivePortraitDecodeResult result;
  const Status first = decode(result);
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(result.full_decoder_backing_off);
  // While waiting, the answer quotes the failure that began the wait. Every real attempt here
  // fails with the same text, so one expected string serves both waits.
  const std::string backing_off = "Full decoder load is backing off after: " + first.message;

  struct Step {
    std::chrono::milliseconds advance;
    bool backing_off;
  };
  // 0.5 s: backing off; 1 s after the first failure: a new attempt, which fails and waits 2 s.
  for (const Step& step :
       {Step{std::chrono::milliseconds(500), true}, Step{std::chrono::milliseconds(500), false},
        Step{std::chrono::milliseconds(1999), true}, Step{std::chrono::milliseconds(1), false}}) {
    clock.Advance(step.advance);
    const std::uint64_t requests = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
    const Status status = decode(result);
    // A request is counted even when the back-off refuses it without trying to load.
    EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), requests + 1);
    EXPECT_EQ(status.code, first.code);
    EXPECT_EQ(result.full_decoder_backing_off, step.backing_off);
    EXPECT_EQ(status.message, step.backing_off ? backing_off : first.message);
    if (step.backing_off) {
      EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
    }
  }
}

TEST(ConvertLivePortraitOnnxDecoderOutputsTest, InterleavesClampsAndRefusesNonFiniteValues) {
  // 786,432 is three planes of 512 x 512 = 262,144 values, red, then green, then blue. The
  // conversion has to regroup them by pixel.
  std::vector<float> planar(786'432, 0.5f);
  planar[0] = 1.7f;                 // R of pixel 0
  planar[262'144 + 1] = -0.2f;      // G of pixel 1
  planar[2 * 262'144 + 5] = 0.25f;  // B of pixel 5
  std::vector<float> visibility(4096, 0.5f);
  visibility[7] = 3.0f;
  std::vector<float> rgb, map;
  ASSERT_TRUE(ConvertLivePortraitOnnxDecoderOutputs(planar, visibility, rgb, map).ok());
  EXPECT_EQ(rgb[0], 1.0f);
  // Green of pixel 1 moves from 262,145 in the planes to 3 x 1 + 1 = 4 in the result, and -0.2 is
  // raised to 0. Blue of pixel 5 likewise lands at 17, unchanged because it is already in range.
  EXPECT_EQ(rgb[3 * 1 + 1], 0.0f);
  EXPECT_EQ(rgb[3 * 5 + 2], 0.25f);
  EXPECT_EQ(rgb[3 * 5], 0.5f);
  EXPECT_EQ(map[7], 1.0f);

  struct Case {
    std::size_t rgb_count;
    std::size_t visibility_count;
    int nan_in;  // 0 none, 1 rgb, 2 visibility
    StatusCode code;
    const char* message;
  };
  // One value too few in the picture, one too many in the visibility map, then a bad value in
  // each. The differing messages tell which network produced it.
  for (const Case& c :
       {Case{786'431, 4096, 0, StatusCode::kFailedPrecondition, "ONNX decoder output shape mismatch"},
        Case{786'432, 4097, 0, StatusCode::kFailedPrecondition, "ONNX decoder output shape mismatch"},
        Case{786'432, 4096, 1, StatusCode::kOperationFailed, "Generator returned non-finite values"},
        Case{786'432, 4096, 2, StatusCode::kOperationFailed,
             "Warping returned non-finite visibility values"}}) {
    std::vector<float> r(c.rgb_count, 0.5f), v(c.visibility_count, 0.5f);
    if (c.nan_in == 1) r[400'000] = std::numeric_limits<float>::quiet_NaN();
    // Put in the last entry, so the check has to scan to the end. Infinity must be refused and not
    // clamped to 1 as the finite 3.0 above was.
    if (c.nan_in == 2) v[4095] = std::numeric_limits<float>::infinity();
    // Both outputs start with stale values and must be empty after any refusal, even when only the
    // other input was bad.
    std::vector<float> rgb_out(3, 1.0f), visibility_out(2, 1.0f);
    const Status status = ConvertLivePortraitOnnxDecoderOutputs(r, v, rgb_out, visibility_out);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(rgb_out.empty());
    EXPECT_TRUE(visibility_out.empty());
  }
}

TEST(FullDecoderRunTest, NonFiniteNetworkOutputsAreRefused) {
  LivePortraitRuntime runtime;
  const auto warping =
      OverrideFor(quorbelix::testing::BuildPath("test-models/nan_outputs/warping_module.onnx"));
  // Only the warping model is replaced; the rest come from the usual directory, so preparing the
  // source works and the failure appears in the decode.
  ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), Cpu(), {warping}, {}).ok());
  PreparedSource source;
  ASSERT_TRUE(runtime.PrepareSource(PhotoCrop().data(), source, {}).ok());
  LivePortraitDecodeResult result;
  const Status status = runtime.ApplyControlsAndDecodeDetailed(source, {}, result, {});
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  // Looks for the shared part of the text, since the conversion has one message for the generator
  // and another for the visibility map.
  EXPECT_NE(status.message.find("non-finite"), std::string::npos) << status.message;
  EXPECT_TRUE(result.rgb.empty());
}

}  // namespace
}  // namespace quorbelix::inference
