/*
 * Exercises loading the enhanced detail reference of one frame and the key under which its
 * coverage is cached. The fixture fills a context with callbacks that count their calls and with a
 * real result cache, so a test can read the returned frame as well as the steps behind it: input
 * preparation, coverage lookup or computation, lease and enhancement. Tests alter the context or
 * the cache, run a load, then check the counters and whether a coverage entry was published. The
 * callbacks read the fixture's members when they are called, so a value changed between two loads
 * takes effect in the second.
 */
#include "renderer/attempt/enhanced_detail_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <memory>
#include <vector>

#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/canonical_references.h"
#include "tests/support/synthetic_feature_face.h"
#include "tests/support/uhd_reprojection_scene.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

constexpr std::size_t kCropPixels = 512 * 512;

// Goes through the two key builders in turn, the decode key first and the canonical keys from it,
// with constant arguments. The fixture and the key test can therefore both call it and get the
// same key.
inference::DecodedResultCacheKey SpatialKey() {
  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = 0x1234;
  source.source_identity = "clip.mov#12";
  source.frame_time = 12.0;
  source.component_count = 4;
  Status running;
  const inference::DecodedResultCacheKey decode_key = DecodedResultKeyFor(
      source, 9, {}, inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()),
      running);
  return BuildCanonicalReferenceKeys(decode_key, 77, 12.0, 0xfeed).spatial;
}

// The synthetic face with an opened mouth as a frame's references in an identity crop, the frame
// 640 x 512 with the face's landmarks, and an enhancer that records what it was given.
class EnhancedDetailReferenceTest : public ::testing::Test {
 protected:
  EnhancedDetailReferenceTest() : face_(testing::MakeFeatureFace({10.0, 0.0, 0.0, 1.0})) {
    auto neutral = std::make_shared<inference::ReferenceDecodeResult>();
    neutral->decode.rgb = testing::MatValues(face_.neutral_image);
    neutral->decode.visibility.assign(64 * 64, 1.0f);
    neutral->first_landmarks = face_.neutral;
    neutral->alignment = {0.0, 0.0, 0.9, true};
    // A copy of the neutral reference, so it shares the full visibility and the alignment and
    // differs in its image and landmarks alone.
    auto spatial = std::make_shared<inference::ReferenceDecodeResult>(*neutral);
    spatial->decode.rgb = testing::MatValues(face_.edited_image);
    spatial->first_landmarks = face_.edited;
    auto input = std::make_shared<CanonicalFeatureInput>();
    // With identity transforms and a size of 512, crop coordinates equal frame coordinates. The
    // size is part of the coverage digest, so CoverageKey has to repeat it.
    input->crop.forward = kIdentityMatrix3;
    input->crop.inverse = kIdentityMatrix3;
    input->crop.size = 512.0;
    input->detail_crop = face_.neutral_image.clone();
    input->crop_landmarks = face_.source;
    input->neutral_reference = neutral;
    input->spatial_reference = spatial;
    input->spatial_reference_key = SpatialKey();
    input_ = input;

    context_.current_landmarks = face_.source;
    context_.current_plan = std::make_shared<const FrameEdgeFillPlan>();
    // The context borrows the frame, the plan map and the cache by address. They are members
    // declared before context_, so they outlive it.
    context_.current_frame = &frame_;
    context_.plans = &plans_;
    context_.current = [this] { return current_; };
    // The path of the current frame. Comparing the data pointers shows that the frame arrives
    // without a pixel copy, and a neighbour sent this way would fail the offset check.
    context_.sample_and_prepare = [this](const cv::Mat& frame, std::span<const Point2d>, const CropTransform&,
                                         std::int32_t offset, CanonicalFeatureInput& out, CanonicalUse use) {
      EXPECT_EQ(frame.data, frame_.data);
      EXPECT_EQ(offset, 0);
      EXPECT_EQ(use, CanonicalUse::FeatureDetail);
      ++prepared_;
      out = *input_;
      return Status();
    };
    // The path of a neighbour, which starts from anchor crops instead of a frame. It raises the
    // same counter as the path above, so prepared_ counts both kinds.
    context_.prepare = [this](const CanonicalCrops&, std::span<const Point2d>, const CropTransform&,
                              std::int32_t, CanonicalFeatureInput& out, CanonicalUse) {
      ++prepared_;
      out = *input_;
      return Status();
    };
    context_.controls = {1, 0, 2, 0};
    context_.uhd_strength = 0.75;
    context_.reference_cache = &references_;
    context_.transient_fallbacks = [this] { return fallbacks_; };
    context_.epoch_current = [] { return true; };
    context_.acquire_lease = [this]() -> std::shared_ptr<void> {
      ++leases_;
      return std::make_shared<int>(0);
    };
    context_.choice = 1;
    context_.native_side = 512;
    context_.neighbour_cache_hits = &hits_;
    // Checks the arguments that should pass through the loader unchanged and keeps those it
    // derives, the coverage and its offset, for the tests to compare.
    context_.enhance =
        [this](inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey& key,
               const inference::GeneratedFeaturePack&, int choice, const inference::ProviderSelection&,
               const cv::Mat& decode, const cv::Mat& coverage, int side, cv::Point2d offset,
               std::vector<float>& detail, const CancelCallback&, bool* hit) {
          EXPECT_EQ(&cache, &references_);
          EXPECT_EQ(key, input_->spatial_reference_key);
          EXPECT_EQ(choice, 1);
          EXPECT_EQ(side, 512);
          EXPECT_EQ(decode.size(), cv::Size(512, 512));
          // Compared before the increment: at the first call one lease and no enhancement are
          // counted, at the second two and one. A lease taken too late or twice breaks the
          // equality.
          EXPECT_EQ(leases_, enhancements_ + 1);  // under the lease
          ++enhancements_;
          // Cloned because a cv::Mat copy shares its pixels, and the caller's buffer need not
          // outlive the call.
          enhanced_coverage_ = coverage.clone();
          enhanced_offset_ = offset;
          // Three floats per crop pixel, 512 * 512 * 3 = 786432 in all. The hit flag below is
          // false for the first enhancement and true for later ones, which lets a test see that
          // hits are counted.
          detail.assign(kCropPixels * 3, 0.0f);
          *hit = enhancements_ > 1;
          return Status();
        };
  }

  // Has to be built from the same values as the loader's own key. A mismatch would make a lookup
  // return null, which the tests that expect no entry would take for success; the test that
  // expects an entry guards against that.
  inference::DecodedResultCacheKey CoverageKey() const {
    return EnhancedCoverageKey(input_->spatial_reference_key, context_.controls, 512.0,
                               context_.uhd_strength);
  }

  testing::FeatureFace face_;
  std::shared_ptr<const CanonicalFeatureInput> input_;
  cv::Mat frame_ = cv::Mat::zeros(512, 640, CV_32FC3);
  std::map<std::int32_t, EdgeFillPlanPtr> plans_;
  inference::DecodedResultCache references_{512ULL << 20};
  EnhancedDetailReferenceContext context_;
  bool current_ = true;
  std::uint32_t fallbacks_ = 0;
  int prepared_ = 0;
  int leases_ = 0;
  int enhancements_ = 0;
  std::int64_t hits_ = 0;
  cv::Mat enhanced_coverage_;
  cv::Point2d enhanced_offset_;
};

TEST_F(EnhancedDetailReferenceTest, TheCurrentFrameNeedsNoAnchorAndItsCoverageIsComputedOnce) {
  EnhancedDetailFrame frame;
  ASSERT_TRUE(LoadEnhancedDetailReference(context_, 0, frame).ok());
  EXPECT_EQ(prepared_, 1);
  // The plan of the current frame is entered in the shared map under offset 0 as the same object,
  // not as a copy.
  EXPECT_EQ(plans_.at(0), context_.current_plan);
  ASSERT_EQ(enhancements_, 1);
  ASSERT_TRUE(frame.Valid());
  EXPECT_TRUE(frame.HasGeometry());
  EXPECT_EQ(frame.source.size(), cv::Size(512, 512));

  // The coverage entry: floats in the weight mask, the offset in the alignment, the classes.
  const auto entry = references_.LookupReference(CoverageKey());
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->weight_mask.size(), kCropPixels);
  EXPECT_EQ(entry->label_map.size(), kCropPixels);
  EXPECT_TRUE(entry->decode.rgb.empty());
  // Wraps the cached floats in a matrix header without copying. The constructor wants a non-const
  // pointer, hence the cast, but the data is only read. A largest difference of 0 means that the
  // enhancer received exactly what was cached.
  EXPECT_EQ(
      cv::norm(enhanced_coverage_, cv::Mat(512, 512, CV_32FC1, const_cast<float*>(entry->weight_mask.data())),
               cv::NORM_INF),
      0.0);
  EXPECT_EQ(enhanced_offset_, cv::Point2d(entry->alignment.dx, entry->alignment.dy));
  EXPECT_EQ(hits_, 0);

  // The second load takes the cached coverage (a transient fallback now would change nothing)
  // and counts the enhancement's cache hit.
  fallbacks_ = 5;
  // Each reading now raises the counter, so a value still at 5 after the load proves that the
  // callback was not read at all.
  context_.transient_fallbacks = [this] { return fallbacks_++; };
  EnhancedDetailFrame again;
  ASSERT_TRUE(LoadEnhancedDetailReference(context_, 0, again).ok());
  EXPECT_EQ(fallbacks_, 5u);
  // A cached coverage spares its computation, not the enhancement call, which does its own cache
  // lookup through the key it is given.
  EXPECT_EQ(enhancements_, 2);
  EXPECT_EQ(hits_, 1);
  EXPECT_EQ(cv::norm(frame.weight, again.weight, cv::NORM_INF), 0.0);
}

TEST_F(EnhancedDetailReferenceTest, ATransientFallbackDuringTheCoveragePublishesNothing) {
  // Successive readings give 0, 1, 2 and so on, so a reading after the coverage computation
  // differs from one before it. That change is what keeps the coverage out of the cache.
  context_.transient_fallbacks = [this] { return fallbacks_++; };
  EnhancedDetailFrame frame;
  ASSERT_TRUE(LoadEnhancedDetailReference(context_, 0, frame).ok());
  EXPECT_EQ(enhancements_, 1);  // used for this render
  EXPECT_TRUE(frame.Valid());
  EXPECT_EQ(references_.LookupReference(CoverageKey()), nullptr);
}

TEST_F(EnhancedDetailReferenceTest, AllZeroCoverageSkipsTheEnhancement) {
  inference::ReferenceDecodeResult zero;
  zero.weight_mask.assign(kCropPixels, 0.0f);
  inference::DecodedResultPublicationContext publication;
  // Both flags are set so that the cache accepts the entry; the assertion on the publication below
  // makes sure the load really finds it.
  publication.generation_current = true;
  publication.epoch_current = true;
  ASSERT_NE(references_.PublishReference(CoverageKey(), zero, publication), nullptr);
  EnhancedDetailFrame frame;
  // A 1 x 1 marker: a load that wrote a reference would replace it with a larger image.
  frame.decode = cv::Mat(1, 1, CV_32FC3);
  ASSERT_TRUE(LoadEnhancedDetailReference(context_, 0, frame).ok());
  EXPECT_EQ(enhancements_, 0);
  EXPECT_EQ(leases_, 0);
  EXPECT_EQ(frame.decode.size(), cv::Size(1, 1));  // untouched: no reference
}

TEST_F(EnhancedDetailReferenceTest, ANeighbourNeedsAnAnchorAndAUsableWalkInput) {
  std::map<int, AnchorCrops> anchors;
  anchors[2].available = true;
  anchors[2].frame_width = 640;
  anchors[2].frame_height = 512;
  anchors[-1].available = false;
  anchors[-1].status = Status::Error(StatusCode::kHostInputMissing, "anchor frame missing");
  std::vector<EnhancedNeighborInput> neighbours(4);
  neighbours[0].offset = 2;  // usable, its input prepared from the anchor crops
  neighbours[0].usable_for_detail = true;
  neighbours[0].landmarks = face_.source;
  neighbours[1].offset = 3;  // usable, but without an anchor
  neighbours[1].usable_for_detail = true;
  neighbours[2].offset = -1;  // usable, its anchor unavailable
  neighbours[2].usable_for_detail = true;
  neighbours[3].offset = -2;  // rejected by the walk
  // An available anchor for the rejected neighbour, so the walk's rejection is the one reason left
  // for the missing reference at -2.
  anchors[-2].available = true;
  context_.anchors = &anchors;
  context_.neighbours = &neighbours;

  // A neighbour that was rejected, has no anchor or is not listed, like 4, loads with an ok status
  // and no reference. An anchor that exists but is unavailable passes its own error on, as at -1.
  const struct {
    int offset;
    StatusCode code;
    int prepared;
    bool reference;
  } cases[] = {
      {3, StatusCode::kOk, 0, false}, {-2, StatusCode::kOk, 0, false},
      {4, StatusCode::kOk, 0, false}, {-1, StatusCode::kHostInputMissing, 0, false},
      {2, StatusCode::kOk, 1, true},
  };
  for (const auto& entry : cases) {
    prepared_ = 0;
    EnhancedDetailFrame frame;
    const Status status = LoadEnhancedDetailReference(context_, entry.offset, frame);
    EXPECT_EQ(status.code, entry.code) << entry.offset;
    EXPECT_EQ(prepared_, entry.prepared) << entry.offset;
    EXPECT_EQ(frame.Valid() && !frame.source.empty(), entry.reference) << entry.offset;
  }
  // Of the five cases only offset 2 reached the enhancer.
  EXPECT_EQ(enhancements_, 1);

  // A walk input that is kept is taken as it is.
  neighbours[0].input = input_;
  prepared_ = 0;
  EnhancedDetailFrame frame;
  ASSERT_TRUE(LoadEnhancedDetailReference(context_, 2, frame).ok());
  EXPECT_EQ(prepared_, 0);
  EXPECT_EQ(enhancements_, 2);
}

TEST_F(EnhancedDetailReferenceTest, CancellationStopsTheLoadAndPublishesNothing) {
  // A context that is no longer current ends the load before any input is prepared.
  current_ = false;
  EnhancedDetailFrame frame;
  Status status = LoadEnhancedDetailReference(context_, 0, frame);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Enhanced neighbor canceled");
  EXPECT_EQ(prepared_, 0);

  current_ = true;
  // The second way to cancel: the context is current again, but the cancel callback answers true.
  // The checks below cover both loads.
  context_.cancel = [] { return true; };
  status = LoadEnhancedDetailReference(context_, 0, frame);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(enhancements_, 0);
  EXPECT_EQ(references_.LookupReference(CoverageKey()), nullptr);
}

TEST(EnhancedCoverageKey, RefoldsTheDigestWithTheCropSizeAndStrength) {
  const inference::DecodedResultCacheKey spatial = SpatialKey();
  const EnhancedCoverageControls controls{1, 1, 2, 1};
  const inference::DecodedResultCacheKey key = EnhancedCoverageKey(spatial, controls, 700.5, 0.25);
  EXPECT_EQ(key.source.source_identity, "feature-coverage-v3");
  EXPECT_EQ(key.completed.uhd_mouth_pixels, 1);
  EXPECT_EQ(key.completed.uhd_eye_pixels, 1);
  EXPECT_EQ(key.completed.automatic_mouth_source, 2);
  EXPECT_EQ(key.completed.frame_edge_fill, 1);
  const std::uint64_t d = spatial.completed.temporal_fingerprint;
  // The size is folded in first and the strength second, each by an exclusive or with the bits of
  // the double and a multiplication that wraps at 64 bits. Swapping the two or rounding 700.5
  // would give another digest.
  const std::uint64_t expected =
      ((d ^ std::bit_cast<std::uint64_t>(700.5)) * 0x100000001b3ULL ^ std::bit_cast<std::uint64_t>(0.25)) *
      0x100000001b3ULL;
  EXPECT_EQ(key.completed.temporal_fingerprint, expected);
  // Everything else is the spatial key's.
  inference::DecodedResultCacheKey back = key;
  // Puts the two changed parts back, so that the comparison of whole keys fails if any other
  // compared field was altered.
  back.source.source_identity = spatial.source.source_identity;
  back.completed = spatial.completed;
  EXPECT_EQ(back, spatial);
  EXPECT_NE(EnhancedCoverageKey(spatial, controls, 700.5, 0.5).completed.temporal_fingerprint, expected);
}

}  // namespace
}  // namespace quorbelix::native
