#include "renderer/attempt/canonical_preparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "detail/antialiased_detail_crop.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/content_fingerprints.h"
#include "renderer/host_frame_conversion.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

using inference::LivePortraitDecoderDescriptor;
using inference::LivePortraitDecodeResult;

LivePortraitDecoderDescriptor Full() {
  return inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity());
}

// A decoder that answers the crop pattern (brightened by the smile control) and counts its work.
// Its lease is a mutex; a test may hold every first lease back until both racers arrived.
struct StandInDecoder {
  // Copied into each decode result. A test edits this after the model was handed out to make the
  // decoder appear to have changed.
  LivePortraitDecoderDescriptor answers = Full();
  std::atomic<int> prepares{0};
  std::atomic<int> decodes{0};
  // 203 equals the size of the synthetic landmark set. A test lowers it to 106 to have the refined
  // landmarks refused.
  std::size_t refined_count = 203;
  std::function<void()> on_decode;
  std::mutex lease;
  // Stays null outside the racing test, and then a lease goes straight to the mutex.
  std::latch* racers = nullptr;

  // The callbacks capture this object by pointer, so it must stay in place for as long as any
  // model taken from it is used. They read its fields at call time, which is why a test can set
  // answers, on_decode or racers after the fixture has stored the model.
  CanonicalReferenceModel Model() {
    CanonicalReferenceModel model;
    model.acquire_lease = [this]() -> std::shared_ptr<void> {
      if (racers != nullptr) {
        // The flag is per thread, so each racer counts the latch down once, on its first lease,
        // and passes freely afterwards. Without it a second lease in one thread would count a
        // latch of two below zero, which is undefined behaviour.
        thread_local bool arrived = false;
        if (!arrived) {
          arrived = true;
          racers->arrive_and_wait();
        }
      }
      // The shared pointer owns the lock, so the mutex is released when the last copy of the lease
      // goes away. Releasing has to happen on the thread that acquired it, as std::mutex requires.
      return std::make_shared<std::unique_lock<std::mutex>>(lease);
    };
    model.prepare_source = [this](const cv::Mat& crop256, inference::PreparedSource& prepared) {
      EXPECT_EQ(crop256.size(), cv::Size(256, 256));
      ++prepares;
      prepared.identity = 42;
      prepared.finite_certificate = true;
      return Status();
    };
    model.decode = [this](const inference::PreparedSource&, const inference::QuorbelixParameters& controls,
                          LivePortraitDecodeResult& result) {
      ++decodes;
      // The hook runs inside a counted decode that still goes on to succeed. A purge set here must
      // therefore be noticed by the caller, since no error status reports it.
      if (on_decode) on_decode();
      // The fixture's smile of 0.5 adds 0.005 to each channel and a smile of 0 adds nothing, so
      // the edited and neutral references differ in their pixels.
      const cv::Mat image = testing::TexturedCrop(0.0F) + cv::Scalar::all(0.01 * controls.smile);
      // One pointer range covers the whole image, which needs continuous storage; a matrix newly
      // allocated from an expression has it.
      result.rgb.assign(image.ptr<float>(), image.ptr<float>() + 512 * 512 * 3);
      result.visibility.assign(64 * 64, 1.0F);
      result.tier = static_cast<std::int32_t>(answers.tier);
      result.backend = answers.backend;
      result.native_dimension = answers.native_dimension;
      result.public_dimension = answers.public_dimension;
      result.graph_identity = answers.graph_identity;
      result.runtime_identity = answers.runtime_identity;
      result.precision = answers.precision;
      result.preprocessing_abi = answers.preprocessing_abi;
      return Status();
    };
    model.refine_landmarks = [this](const cv::Mat& decoded, std::vector<Point2d>& landmarks) {
      EXPECT_EQ(decoded.size(), cv::Size(512, 512));
      // Resizing gives this point to added elements only; any landmarks already in the vector keep
      // their values.
      landmarks.resize(refined_count, Point2d{256.0, 256.0});
      return Status();
    };
    return model;
  }
};

// The context holds bare pointers to the cache, source store and counters beside it, and its
// lambdas capture the fixture, so it is usable only while the fixture lives. A copy of the context
// shares all of these.
class CanonicalPreparationTest : public ::testing::Test {
 protected:
  CanonicalPreparationTest() : landmarks_(testing::SyntheticFaceLandmarks()) {
    crops_.crop = testing::TexturedCrop(0.0F);
    // An identity matrix, so frame coordinates and crop coordinates are the same and the landmarks
    // need no shift.
    crop_.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    inference::DecodedResultSourceIdentity source;
    source.source_fingerprint = 0x1234;
    source.source_identity = "clip.mov#12";
    source.frame_time = 12.0;
    source.component_count = 4;
    controls_.smile = 0.5;
    Status running;
    // The key takes in the controls, so the smile has to be set before this call for the key and
    // context_.controls to agree.
    context_.decode_key = DecodedResultKeyFor(source, 9, controls_, Full(), running);
    // A purge turns both checks false, while a moved epoch turns only the second one false. That
    // lets a test separate a cancelled preparation from one whose result is used but not cached.
    context_.current = [this] { return !purged_; };
    context_.epoch_current = [this] { return !purged_ && !epoch_moved_; };
    context_.reference_cache = &references_;
    context_.sources = &sources_;
    context_.descriptor = Full();
    context_.controls = controls_;
    // Offset 0 falls on 12.0, the current time, and offset 1 on 13.0.
    context_.frame_position = [](int offset) { return 12.0 + offset; };
    context_.current_time = 12.0;
    context_.model = decoder_.Model();
    context_.counters = &counters_;
  }

  // The attempt's own edited decode and a flat grey neutral one; the decode count starts again.
  void GiveOwnDecodes() {
    auto own_edited = std::make_shared<LivePortraitDecodeResult>();
    ASSERT_TRUE(decoder_.Model().decode({}, controls_, *own_edited).ok());
    auto own_neutral = std::make_shared<LivePortraitDecodeResult>(*own_edited);
    // A flat 0.25 cannot be mistaken for the texture, so a swap of the two references would show
    // in the pixel comparisons.
    std::fill(own_neutral->rgb.begin(), own_neutral->rgb.end(), 0.25F);
    context_.own_edited = own_edited;
    context_.own_neutral = own_neutral;
    decoder_.decodes = 0;
  }

  // Both references are the attempt's own decodes, and nothing was prepared or decoded.
  void ExpectOwnDecodesTaken(const CanonicalFeatureInput& input) {
    EXPECT_EQ(decoder_.decodes, 0);
    EXPECT_EQ(decoder_.prepares, 0);
    EXPECT_EQ(counters_.live_reuses, 2);
    // A failed assert returns from this helper only, so the calling test still runs on; here it
    // guards the dereferences below.
    ASSERT_NE(input.neutral_reference, nullptr);
    ASSERT_NE(input.spatial_reference, nullptr);
    // Pixels are compared rather than pointers because the reference holds the decode as a member
    // and is not the attempt's own object.
    EXPECT_EQ(input.neutral_reference->decode.rgb, context_.own_neutral->rgb);
    EXPECT_EQ(input.spatial_reference->decode.rgb, context_.own_edited->rgb);
  }

  // Reads the fixture's crop, landmarks and context at the time of the call, so a change to any of
  // them applies from the next call on.
  Status Prepare(int offset, CanonicalFeatureInput& input, CanonicalUse use = CanonicalUse::Keyframe) {
    return PrepareCanonicalFeatureInput(context_, crops_, landmarks_, crop_, offset, input, use);
  }

  std::vector<Point2d> landmarks_;
  CanonicalCrops crops_;
  CropTransform crop_;
  inference::QuorbelixParameters controls_;
  inference::DecodedResultCache references_{512ULL << 20};
  ReferenceSources sources_{12, true};
  StandInDecoder decoder_;
  CanonicalReferenceCounters counters_;
  CanonicalPreparationContext context_;
  bool purged_ = false;
  bool epoch_moved_ = false;
};

// One preparation makes two decodes, edited and neutral, from a single prepared source. The repeat
// must return the very same objects, which the pointer comparisons check. The counters add up over
// both calls, hence 2 decodes and 2 cache hits at the end.
TEST_F(CanonicalPreparationTest, ASecondPreparationOfTheFrameDecodesNothing) {
  CanonicalFeatureInput first;
  ASSERT_TRUE(Prepare(1, first).ok());
  EXPECT_EQ(decoder_.prepares, 1);
  EXPECT_EQ(decoder_.decodes, 2);
  ASSERT_NE(first.neutral_reference, nullptr);
  ASSERT_NE(first.spatial_reference, nullptr);
  EXPECT_EQ(first.spatial_reference_key.source.source_identity, "spatial-raw-v2");
  EXPECT_EQ(first.spatial_reference_key.source.frame_time, 13.0);
  EXPECT_EQ(first.spatial_reference_key.controls, controls_);
  EXPECT_EQ(first.crop_landmarks.size(), 203U);
  EXPECT_EQ(first.aligned_landmarks.size(), 203U);
  EXPECT_NE(first.neutral_reference->decode.rgb, first.spatial_reference->decode.rgb);  // neutral vs smile
  EXPECT_EQ(sources_.Size(), 1U);

  CanonicalFeatureInput second;
  ASSERT_TRUE(Prepare(1, second).ok());
  EXPECT_EQ(decoder_.decodes, 2);
  EXPECT_EQ(decoder_.prepares, 1);
  EXPECT_EQ(second.neutral_reference, first.neutral_reference);
  EXPECT_EQ(second.spatial_reference, first.spatial_reference);
  EXPECT_EQ(counters_.raw_decodes, 2);
  EXPECT_EQ(counters_.raw_cache_hits, 2);
  EXPECT_EQ(counters_.source_prepares, 1);
}

TEST_F(CanonicalPreparationTest, IdenticalCropsShareReferencesAndAMovedLandmarkDecodesAgain) {
  // The frame time is part of the key, so offsets 1 and -1 can share references only when both
  // report the same position.
  context_.frame_position = [](int) { return 20.0; };
  CanonicalFeatureInput a;
  CanonicalFeatureInput b;
  ASSERT_TRUE(Prepare(1, a).ok());
  ASSERT_TRUE(Prepare(-1, b).ok());
  EXPECT_EQ(decoder_.decodes, 2);
  EXPECT_EQ(a.neutral_reference, b.neutral_reference);

  // Half a pixel on one landmark changes the crop digest carried by both keys. Neither reference
  // is found, and the count goes from 2 to 4.
  landmarks_[150].x += 0.5;
  CanonicalFeatureInput moved;
  ASSERT_TRUE(Prepare(1, moved).ok());
  EXPECT_EQ(decoder_.decodes, 4);
  EXPECT_FALSE(moved.spatial_reference_key == a.spatial_reference_key);
}

TEST_F(CanonicalPreparationTest, TheAttemptsOwnFrameIsReusedWithoutDecoding) {
  cv::Mat resized;
  // Computed from the same crop and landmarks that Prepare passes on, so offset 0 presents a
  // matching source.
  context_.own_prepared_identity = CanonicalPreparedSourceIdentity(crops_.crop, landmarks_, resized);
  GiveOwnDecodes();

  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(0, input).ok());
  ExpectOwnDecodesTaken(input);

  // At another time the own decodes do not stand for the frame.
  context_.current_time = 12.5;
  CanonicalFeatureInput later;
  // At 30.0 the frame is away from the current time of 12.5 and no earlier call left references
  // there, so both have to be decoded.
  context_.frame_position = [](int offset) { return 30.0 + offset; };
  ASSERT_TRUE(Prepare(0, later).ok());
  EXPECT_EQ(decoder_.decodes, 2);
}

// The latch keeps either thread from taking the lease until both have asked for it. The thread
// that comes second must look for existing results once it holds the lease; if it relied on what
// it saw beforehand, the counts below would double.
TEST_F(CanonicalPreparationTest, TwoRacingRendersPrepareAndDecodeOnce) {
  std::latch racers(2);
  decoder_.racers = &racers;
  // Each render is an attempt with records of its own; the caches, sources and model are shared.
  CanonicalReferenceCounters counters[2];
  CanonicalPreparationContext contexts[2] = {context_, context_};
  Status statuses[2];
  CanonicalFeatureInput inputs[2];
  const auto render = [&](int k) {
    // The copies still point at the fixture's counters. Redirecting each before its call keeps the
    // threads from writing to one record and lets the sums below be taken.
    contexts[k].counters = &counters[k];
    statuses[k] = PrepareCanonicalFeatureInput(contexts[k], crops_, landmarks_, crop_, 1, inputs[k],
                                               CanonicalUse::Keyframe);
  };
  std::thread first(render, 0);
  std::thread second(render, 1);
  // Joining both threads first makes it valid to read the statuses, inputs and counters without a
  // lock.
  first.join();
  second.join();
  ASSERT_TRUE(statuses[0].ok()) << statuses[0].message;
  ASSERT_TRUE(statuses[1].ok()) << statuses[1].message;
  EXPECT_EQ(decoder_.prepares, 1);
  EXPECT_EQ(decoder_.decodes, 2);
  EXPECT_EQ(inputs[0].spatial_reference, inputs[1].spatial_reference);
  // Between them the two renders prepared the source once and decoded each reference once.
  EXPECT_EQ(counters[0].raw_decodes + counters[1].raw_decodes, 2);
  EXPECT_EQ(counters[0].source_prepares + counters[1].source_prepares, 1);
}

TEST_F(CanonicalPreparationTest, APurgeCancelsAndKeepsNothing) {
  CanonicalFeatureInput warm;
  ASSERT_TRUE(Prepare(1, warm).ok());

  // Both references found, then the caches are purged before the final check.
  int calls = 0;
  // The first check answers true and the second false. The warm call has already cached both
  // references, so the cancellation comes from a later check and not from a decode.
  context_.current = [&] { return ++calls < 2; };
  CanonicalFeatureInput input;
  Status status = Prepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Reference preparation canceled");
  // The input was fresh, so empty fields show that a cancelled call wrote neither references nor
  // landmarks into it.
  EXPECT_EQ(input.neutral_reference, nullptr);
  EXPECT_TRUE(input.crop_landmarks.empty());

  // A purge during a decode stops before anything is published.
  context_.current = [this] { return !purged_; };
  // The flag is raised during the first decode of this call, and the message names the spatial
  // one, so that reference is decoded before the neutral.
  decoder_.on_decode = [this] { purged_ = true; };
  status = Prepare(2, input);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Spatial decode canceled");
  // The hook has to go as well as the flag, or the next decode would purge again.
  decoder_.on_decode = nullptr;
  purged_ = false;
  const int decodes = decoder_.decodes;
  ASSERT_TRUE(Prepare(2, input).ok());
  // Two further decodes show that the result finished during the purge was not kept.
  EXPECT_EQ(decoder_.decodes, decodes + 2);
}

// Only the epoch check fails here, so the call succeeds and hands out its references without
// caching them. The repeat with the epoch restored must decode both again, giving 2 + 2 = 4.
TEST_F(CanonicalPreparationTest, AResultMadeAfterAnEpochChangeIsUsedButNotRetained) {
  epoch_moved_ = true;
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input).ok());
  EXPECT_NE(input.spatial_reference, nullptr);
  epoch_moved_ = false;
  ASSERT_TRUE(Prepare(1, input).ok());
  EXPECT_EQ(decoder_.decodes, 4);
}

TEST_F(CanonicalPreparationTest, ADecoderChangeGivesTheUnavailableTexts) {
  // Flipping the lowest bit is certain to give a value other than the expected one.
  decoder_.answers.runtime_identity ^= 1;
  CanonicalFeatureInput input;
  Status status = Prepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Spatial decoder changed");
  EXPECT_EQ(input.neutral_reference, nullptr);

  // The descriptor is restored first, so the landmark count is the only thing left to refuse.
  decoder_.answers = Full();
  decoder_.refined_count = 106;
  context_.landmarks_required = true;
  status = Prepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Reference decoder or landmarks changed");
}

TEST_F(CanonicalPreparationTest, OnlyUsesThatKeepTheirSourceAddItToReferenceSources) {
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input, CanonicalUse::ReferencesOnly).ok());
  EXPECT_EQ(sources_.Size(), 0U);
  // Offset 2 has another frame time, so this call cannot be answered by the references that the
  // first one cached.
  ASSERT_TRUE(Prepare(2, input, CanonicalUse::FeatureDetail).ok());
  EXPECT_EQ(sources_.Size(), 1U);
}

// Offset 1 is flagged, so its spatial reference goes to the separate cache and must not be visible
// in the shared one. Both caches are asked with the same key, which makes the place of storage the
// only difference.
TEST_F(CanonicalPreparationTest, AFrameLocalOffsetKeepsItsSpatialReferenceApart) {
  inference::DecodedResultCache frame_local(512ULL << 20);
  const std::map<int, bool> flags = {{1, true}};
  // The context keeps bare pointers to these locals, so it may be used with them only inside this
  // test body.
  context_.frame_local_cache = &frame_local;
  context_.frame_local_flags = &flags;
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input).ok());
  EXPECT_NE(frame_local.LookupReference(input.spatial_reference_key), nullptr);
  EXPECT_EQ(references_.LookupReference(input.spatial_reference_key), nullptr);
  ASSERT_TRUE(Prepare(1, input).ok());
  // The repeat counts a single frame-local hit although two references are needed.
  EXPECT_EQ(counters_.frame_local_hits, 1);
}

TEST_F(CanonicalPreparationTest, AlignmentSamplesComeFromNeighboursOfTheCurrentDecoder) {
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input).ok());
  // The cache hands out this same object to later callers, so the alignment is set on a copy and
  // the cached reference stays unchanged.
  auto aligned = std::make_shared<inference::ReferenceDecodeResult>(*input.neutral_reference);
  aligned->alignment = {1.5, -0.5, 0.95, true};
  input.neutral_reference = aligned;
  // Both crops centred on frame pixel (256, 256); the neighbour's covers half the frame span.
  const auto centred_crop = [](double size) {
    // A size of 256 gives a scale of 2, a size of 512 a scale of 1. The offset 256 - s * 256 pins
    // the centre: with s = 2, frame pixel 256 maps to 2 * 256 - 256 = 256.
    const double s = 512.0 / size;
    CropTransform crop;
    crop.forward = {s, 0.0, 256.0 - s * 256.0, 0.0, s, 256.0 - s * 256.0, 0.0, 0.0, 1.0};
    crop.inverse = {1.0 / s, 0.0, 256.0 - 256.0 / s, 0.0, 1.0 / s, 256.0 - 256.0 / s, 0.0, 0.0, 1.0};
    crop.center_x = crop.center_y = 256.0;
    crop.size = size;
    return crop;
  };
  input.crop = centred_crop(256.0);
  const CropTransform current = centred_crop(512.0);

  std::vector<FaceAlignmentSample> samples;
  AddNeighbourAlignmentSample(0, input, current, Full(), samples);  // the current frame itself
  LivePortraitDecoderDescriptor other = Full();
  other.precision = 1;
  AddNeighbourAlignmentSample(1, input, current, other, samples);  // another decoder
  EXPECT_TRUE(samples.empty());

  AddNeighbourAlignmentSample(1, input, current, Full(), samples);
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0].frame_offset, 1);
  // The neighbour's scale is 2, so a shift of 1.5 crop pixels is 0.75 frame pixels, and the
  // current crop's scale of 1 leaves it at 0.75. In the same way -0.5 becomes -0.25.
  EXPECT_NEAR(samples[0].result.dx, 0.75, 1e-9);  // a neighbour-crop pixel is half a current-crop pixel
  EXPECT_NEAR(samples[0].result.dy, -0.25, 1e-9);
  EXPECT_TRUE(samples[0].result.valid);
}

// A 768 x 640 frame whose face crop, 128 pixels in and 64 down, is the textured 512 crop; the
// synthetic face sits in that crop as the fixture's landmarks sit in its crop.
class CanonicalSamplingTest : public CanonicalPreparationTest {
 protected:
  CanonicalSamplingTest() {
    // The borders come in the order top, bottom, left, right: 512 + 2 * 64 = 640 rows and 512 + 2
    // * 128 = 768 columns.
    cv::copyMakeBorder(testing::TexturedCrop(0.0F), frame_, 64, 64, 128, 128, cv::BORDER_REFLECT);
    // Frame pixel (384, 320), the crop's centre, maps to (384 - 128, 320 - 64) = (256, 256). The
    // inverse adds the same offsets back and must be kept in step with this matrix.
    frame_crop_.forward = {1.0, 0.0, -128.0, 0.0, 1.0, -64.0, 0.0, 0.0, 1.0};
    frame_crop_.inverse = {1.0, 0.0, 128.0, 0.0, 1.0, 64.0, 0.0, 0.0, 1.0};
    frame_crop_.center_x = 384.0;
    frame_crop_.center_y = 320.0;
    frame_crop_.size = 512.0;
    // The origin maps to (384 - 128, 284 - 64) = (256, 220) in the crop.
    frame_landmarks_ = testing::SyntheticFaceLandmarks({.origin = {384.0, 284.0}});
    context_.plans = &plans_;
    // The plan is recorded and then left out of the sampling, so tests can check which plan each
    // offset received without the plan altering any pixels.
    context_.sample_crop = [this](const cv::Mat& frame, const Matrix3& frame_to_crop, std::int32_t size,
                                  const EdgeFillPlanPtr& plan, cv::Mat& out) {
      sampled_plans_.push_back(plan);
      SampleFaceCrop(frame, frame_to_crop, size, out);
    };
  }

  Status SampleAndPrepare(int offset, CanonicalFeatureInput& input,
                          CanonicalUse use = CanonicalUse::Keyframe) {
    return SampleAndPrepareCanonicalFeatureInput(context_, frame_, frame_landmarks_, frame_crop_, offset,
                                                 input, use);
  }

  // Builds the expected detail crop straight from the frame, giving the tests a value to compare
  // with that did not pass through the preparation.
  cv::Mat DetailCrop(const CropTransform& crop) const {
    cv::Mat detail;
    EXPECT_TRUE(SampleAntialiasedDetailCrop(FrameView(frame_), crop, 512, detail, DetailCropBorder::kConstant,
                                            DetailCropKernel::kBilinear)
                    .ok());
    return detail;
  }

  cv::Mat frame_;
  CropTransform frame_crop_;
  std::vector<Point2d> frame_landmarks_;
  std::map<std::int32_t, EdgeFillPlanPtr> plans_;
  std::vector<EdgeFillPlanPtr> sampled_plans_;
};

TEST_F(CanonicalSamplingTest, TheCurrentFootageCropIsSampledOnceAndHandedOutAsACopyOfItsOwn) {
  cv::Mat converted = frame_.clone();
  int conversions = 0;
  CurrentFootageCrop footage;
  // The callback passes back a pointer and no copy, so the converted frame has to outlive the
  // sampling call.
  footage.converted_frame = [&](const cv::Mat*& frame) {
    ++conversions;
    frame = &converted;
    return Status();
  };
  footage.crop = frame_crop_;
  cv::Mat first;
  ASSERT_TRUE(SampleCurrentFootageCrop(footage, first).ok());
  // The infinity norm is the largest absolute difference in any channel, so 0.0 demands exact
  // equality.
  EXPECT_EQ(cv::norm(first, DetailCrop(frame_crop_), cv::NORM_INF), 0.0);
  const cv::Mat original = first.clone();

  // Copies of a cv::Mat share pixels. If the kept crop were handed out itself, or sampled again
  // from the frame, one of these two overwrites would show in the second result.
  first.setTo(cv::Scalar::all(9.0));      // the caller changes its crop
  converted.setTo(cv::Scalar::all(7.0));  // and the converted frame changes
  cv::Mat second;
  ASSERT_TRUE(SampleCurrentFootageCrop(footage, second).ok());
  EXPECT_EQ(cv::norm(second, original, cv::NORM_INF), 0.0);
  // The first result came from the call that sampled, this one from the kept crop, so overwriting
  // it covers the other way a shared buffer could leak.
  second.setTo(cv::Scalar::all(5.0));
  cv::Mat third;
  ASSERT_TRUE(SampleCurrentFootageCrop(footage, third).ok());
  EXPECT_EQ(cv::norm(third, original, cv::NORM_INF), 0.0);
  EXPECT_EQ(conversions, 1);
}

TEST_F(CanonicalSamplingTest, SamplingFailuresAreReturnedAndLeaveNothingBehind) {
  // The footage crop: a failed conversion, then a failed crop; neither is kept, so the first
  // success converts again.
  bool conversion_fails = true;
  int conversions = 0;
  CurrentFootageCrop footage;
  footage.converted_frame = [&](const cv::Mat*& frame) {
    ++conversions;
    // The frame is set even when the conversion fails, so the failure has to be taken from the
    // status and not from a null pointer.
    frame = &frame_;
    return conversion_fails
               ? Status::Error(StatusCode::kInvalidArgument, "Temporal source image is not 32-bit float.")
               : Status();
  };
  footage.crop = frame_crop_;
  // The crop is invalid from the start, yet the first error is the conversion's, which fixes the
  // order: convert, then sample.
  footage.crop.crop_size = 0;
  const cv::Mat untouched(4, 4, CV_32FC3, cv::Scalar::all(1.0));
  // This shares the buffer of untouched, so an unchanged data pointer later proves that the failed
  // calls did not replace the output.
  cv::Mat out = untouched;
  Status status = SampleCurrentFootageCrop(footage, out);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Temporal source image is not 32-bit float.");
  conversion_fails = false;
  status = SampleCurrentFootageCrop(footage, out);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid antialiased detail crop");
  EXPECT_EQ(out.data, untouched.data);
  EXPECT_TRUE(footage.kept.empty());
  footage.crop.crop_size = 512;
  ASSERT_TRUE(SampleCurrentFootageCrop(footage, out).ok());
  // Two failed calls and one success each converted the frame.
  EXPECT_EQ(conversions, 3);

  // The canonical crops.
  CropTransform no_detail = frame_crop_;
  no_detail.crop_size = 0;  // the edge-filled crop reads only the matrix
  // The last two rows use the same unusable crop size: it fails when a detail crop is wanted and
  // does no harm otherwise.
  const struct {
    const char* what;
    cv::Mat frame;
    CropTransform crop;
    CanonicalUse use;
    StatusCode code;
    const char* message;
  } cases[] = {
      {"no frame", cv::Mat(), frame_crop_, CanonicalUse::Keyframe, StatusCode::kInvalidArgument,
       "Canonical crops need a float RGB frame"},
      {"an 8-bit frame", cv::Mat(640, 768, CV_8UC3, cv::Scalar::all(1)), frame_crop_, CanonicalUse::Keyframe,
       StatusCode::kInvalidArgument, "Canonical crops need a float RGB frame"},
      {"a detail crop that cannot be sampled", frame_, no_detail, CanonicalUse::FeatureDetail,
       StatusCode::kInvalidArgument, "Invalid antialiased detail crop"},
      {"no detail crop wanted", frame_, no_detail, CanonicalUse::Keyframe, StatusCode::kOk, ""},
  };
  for (const auto& c : cases) {
    CanonicalCrops crops{untouched, untouched};
    status = SampleCanonicalCrops(context_.sample_crop, c.frame, c.crop, nullptr, c.use, crops);
    EXPECT_EQ(status.code, c.code) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
    // Both crops start on the shared buffer, so the pointer must be unchanged exactly when the
    // call failed.
    EXPECT_EQ(crops.crop.data == untouched.data, !status.ok()) << c.what;
  }

  // A stale attempt samples nothing.
  purged_ = true;
  // The successful table case went through the same recording callback, so the list is emptied
  // before checking that a stale attempt samples nothing.
  sampled_plans_.clear();
  CanonicalFeatureInput input;
  status = SampleAndPrepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Reference preparation canceled");
  EXPECT_TRUE(sampled_plans_.empty());
}

TEST_F(CanonicalSamplingTest, EachOffsetIsSampledWithItsPlanAndOnlyFeatureDetailGetsTheDetailCrop) {
  // An empty plan will do, since only its pointer is compared.
  const auto plan = std::make_shared<const FrameEdgeFillPlan>();
  plans_[1] = plan;
  CanonicalFeatureInput with_plan;
  ASSERT_TRUE(SampleAndPrepare(1, with_plan, CanonicalUse::FeatureDetail).ok());
  CanonicalFeatureInput without_plan;
  ASSERT_TRUE(SampleAndPrepare(2, without_plan).ok());
  ASSERT_EQ(sampled_plans_.size(), 2U);
  EXPECT_EQ(sampled_plans_[0], plan);
  // Offset 2 has no entry in the plans, and sampling must go ahead with a null plan.
  EXPECT_EQ(sampled_plans_[1], nullptr);

  EXPECT_EQ(cv::norm(with_plan.detail_crop, DetailCrop(frame_crop_), cv::NORM_INF), 0.0);
  EXPECT_TRUE(without_plan.detail_crop.empty());
  // The sampled crop is the fixture's crop, and the landmarks land where its own do.
  EXPECT_EQ(with_plan.spatial_reference_key.completed.temporal_fingerprint,
            CanonicalCropDigest(testing::TexturedCrop(0.0F), with_plan.crop_landmarks));
  EXPECT_NEAR(with_plan.crop_landmarks[150].x, landmarks_[150].x, 1e-9);
}

TEST_F(CanonicalSamplingTest, TheAttemptsOwnFrameDecodesNothing) {
  // The attempt's prepared-source identity as its source preparation computes it from the frame.
  cv::Mat crop;
  SampleFaceCrop(frame_, frame_crop_.forward, 512, crop);
  cv::Mat small;
  cv::resize(crop, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  inference::PreparedSource prepared;
  // The pixel fingerprint is set first and the identity is read back only after the ratios are
  // stamped, because the matching identity also depends on the landmark openings. Frame landmarks
  // serve here as the crop only shifts them.
  prepared.identity = DenseFloatFingerprint(small);
  ASSERT_TRUE(StampPreparedSourceRatios(prepared, frame_landmarks_));
  context_.own_prepared_identity = prepared.identity;
  GiveOwnDecodes();

  CanonicalFeatureInput input;
  ASSERT_TRUE(SampleAndPrepare(0, input).ok());
  ExpectOwnDecodesTaken(input);
}

}  // namespace
}  // namespace quorbelix::native
