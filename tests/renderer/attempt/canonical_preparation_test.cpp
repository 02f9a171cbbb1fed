#include "renderer/attempt/canonical_preparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer/attempt/attempt_keys.h"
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
  LivePortraitDecoderDescriptor answers = Full();
  std::atomic<int> prepares{0};
  std::atomic<int> decodes{0};
  std::size_t refined_count = 203;
  std::function<void()> on_decode;
  std::mutex lease;
  std::latch* racers = nullptr;

  CanonicalReferenceModel Model() {
    CanonicalReferenceModel model;
    model.acquire_lease = [this]() -> std::shared_ptr<void> {
      if (racers != nullptr) {
        thread_local bool arrived = false;
        if (!arrived) {
          arrived = true;
          racers->arrive_and_wait();
        }
      }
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
      if (on_decode) on_decode();
      const cv::Mat image = testing::TexturedCrop(0.0F) + cv::Scalar::all(0.01 * controls.smile);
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
      landmarks.resize(refined_count, Point2d{256.0, 256.0});
      return Status();
    };
    return model;
  }
};

class CanonicalPreparationTest : public ::testing::Test {
 protected:
  CanonicalPreparationTest() : landmarks_(testing::SyntheticFaceLandmarks()) {
    crops_.crop = testing::TexturedCrop(0.0F);
    crop_.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    inference::DecodedResultSourceIdentity source;
    source.source_fingerprint = 0x1234;
    source.source_identity = "clip.mov#12";
    source.frame_time = 12.0;
    source.component_count = 4;
    controls_.smile = 0.5;
    Status running;
    context_.decode_key = DecodedResultKeyFor(source, 9, controls_, Full(), running);
    context_.current = [this] { return !purged_; };
    context_.epoch_current = [this] { return !purged_ && !epoch_moved_; };
    context_.reference_cache = &references_;
    context_.sources = &sources_;
    context_.descriptor = Full();
    context_.controls = controls_;
    context_.frame_position = [](int offset) { return 12.0 + offset; };
    context_.current_time = 12.0;
    context_.model = decoder_.Model();
    context_.counters = &counters_;
  }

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
  context_.frame_position = [](int) { return 20.0; };
  CanonicalFeatureInput a;
  CanonicalFeatureInput b;
  ASSERT_TRUE(Prepare(1, a).ok());
  ASSERT_TRUE(Prepare(-1, b).ok());
  EXPECT_EQ(decoder_.decodes, 2);
  EXPECT_EQ(a.neutral_reference, b.neutral_reference);

  landmarks_[150].x += 0.5;
  CanonicalFeatureInput moved;
  ASSERT_TRUE(Prepare(1, moved).ok());
  EXPECT_EQ(decoder_.decodes, 4);
  EXPECT_FALSE(moved.spatial_reference_key == a.spatial_reference_key);
}

TEST_F(CanonicalPreparationTest, TheAttemptsOwnFrameIsReusedWithoutDecoding) {
  cv::Mat resized;
  context_.own_prepared_identity = CanonicalPreparedSourceIdentity(crops_.crop, landmarks_, resized);
  auto own_edited = std::make_shared<LivePortraitDecodeResult>();
  ASSERT_TRUE(decoder_.Model().decode({}, controls_, *own_edited).ok());
  auto own_neutral = std::make_shared<LivePortraitDecodeResult>(*own_edited);
  std::fill(own_neutral->rgb.begin(), own_neutral->rgb.end(), 0.25F);
  context_.own_edited = own_edited;
  context_.own_neutral = own_neutral;
  decoder_.decodes = 0;

  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(0, input).ok());
  EXPECT_EQ(decoder_.decodes, 0);
  EXPECT_EQ(decoder_.prepares, 0);
  EXPECT_EQ(counters_.live_reuses, 2);
  EXPECT_EQ(input.neutral_reference->decode.rgb, own_neutral->rgb);
  EXPECT_EQ(input.spatial_reference->decode.rgb, own_edited->rgb);

  // At another time the own decodes do not stand for the frame.
  context_.current_time = 12.5;
  CanonicalFeatureInput later;
  context_.frame_position = [](int offset) { return 30.0 + offset; };
  ASSERT_TRUE(Prepare(0, later).ok());
  EXPECT_EQ(decoder_.decodes, 2);
}

TEST_F(CanonicalPreparationTest, TwoRacingRendersPrepareAndDecodeOnce) {
  std::latch racers(2);
  decoder_.racers = &racers;
  Status statuses[2];
  CanonicalFeatureInput inputs[2];
  std::thread first([&] { statuses[0] = Prepare(1, inputs[0]); });
  std::thread second([&] { statuses[1] = Prepare(1, inputs[1]); });
  first.join();
  second.join();
  ASSERT_TRUE(statuses[0].ok()) << statuses[0].message;
  ASSERT_TRUE(statuses[1].ok()) << statuses[1].message;
  EXPECT_EQ(decoder_.prepares, 1);
  EXPECT_EQ(decoder_.decodes, 2);
  EXPECT_EQ(inputs[0].spatial_reference, inputs[1].spatial_reference);
}

TEST_F(CanonicalPreparationTest, APurgeCancelsAndKeepsNothing) {
  CanonicalFeatureInput warm;
  ASSERT_TRUE(Prepare(1, warm).ok());

  // Both references found, then the caches are purged before the final check.
  int calls = 0;
  context_.current = [&] { return ++calls < 2; };
  CanonicalFeatureInput input;
  Status status = Prepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Reference preparation canceled");
  EXPECT_EQ(input.neutral_reference, nullptr);
  EXPECT_TRUE(input.crop_landmarks.empty());

  // A purge during a decode stops before anything is published.
  context_.current = [this] { return !purged_; };
  decoder_.on_decode = [this] { purged_ = true; };
  status = Prepare(2, input);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Spatial decode canceled");
  decoder_.on_decode = nullptr;
  purged_ = false;
  const int decodes = decoder_.decodes;
  ASSERT_TRUE(Prepare(2, input).ok());
  EXPECT_EQ(decoder_.decodes, decodes + 2);
}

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
  decoder_.answers.runtime_identity ^= 1;
  CanonicalFeatureInput input;
  Status status = Prepare(1, input);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Spatial decoder changed");
  EXPECT_EQ(input.neutral_reference, nullptr);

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
  ASSERT_TRUE(Prepare(2, input, CanonicalUse::FeatureDetail).ok());
  EXPECT_EQ(sources_.Size(), 1U);
}

TEST_F(CanonicalPreparationTest, AFrameLocalOffsetKeepsItsSpatialReferenceApart) {
  inference::DecodedResultCache frame_local(512ULL << 20);
  const std::map<int, bool> flags = {{1, true}};
  context_.frame_local_cache = &frame_local;
  context_.frame_local_flags = &flags;
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input).ok());
  EXPECT_NE(frame_local.LookupReference(input.spatial_reference_key), nullptr);
  EXPECT_EQ(references_.LookupReference(input.spatial_reference_key), nullptr);
  ASSERT_TRUE(Prepare(1, input).ok());
  EXPECT_EQ(counters_.frame_local_hits, 1);
}

TEST_F(CanonicalPreparationTest, AlignmentSamplesComeFromNeighboursOfTheCurrentDecoder) {
  CanonicalFeatureInput input;
  ASSERT_TRUE(Prepare(1, input).ok());
  auto aligned = std::make_shared<inference::ReferenceDecodeResult>(*input.neutral_reference);
  aligned->alignment = {1.5, -0.5, 0.95, true};
  input.neutral_reference = aligned;
  // Both crops centred on frame pixel (256, 256); the neighbour's covers half the frame span.
  const auto centred_crop = [](double size) {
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
  EXPECT_NEAR(samples[0].result.dx, 0.75, 1e-9);  // a neighbour-crop pixel is half a current-crop pixel
  EXPECT_NEAR(samples[0].result.dy, -0.25, 1e-9);
  EXPECT_TRUE(samples[0].result.valid);
}

}  // namespace
}  // namespace quorbelix::native
