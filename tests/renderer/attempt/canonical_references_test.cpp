/*
 * Checks the rules that decide when reference decodes may be shared, retried or kept apart for one
 * frame, without running a decoder or a cache. Tests start from a base key, crop or set of
 * controls, change an input and compare the resulting keys and flags. Crop identity and digest are
 * computed from pixels and landmarks first and then passed to the key builder, so a change in
 * either must reach the finished keys. The last tests turn control differences into per-offset
 * flags and format the counters as a log line.
 */
#include "renderer/attempt/canonical_references.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/parameter_schema.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

// The completed fields are set to the opposite of what a reference key must hold: true, true, mode
// 3 and stabilize 0 against false, false, 0 and 1. A field that the key builder forgot to replace
// would therefore show. The smile and pose mix likewise differ from their neutral values.
inference::DecodedResultCacheKey DecodeKey() {
  inference::DecodedResultCacheKey key;
  key.source.source_identity = "clip.mov#12";
  key.source.prepared_source_identity = 77;
  key.source.frame_time = 12.0;
  key.controls.smile = 0.6;
  key.controls.pose_mix = 0.5;
  key.completed.completed = true;
  key.completed.generated = true;
  key.completed.reference_mode = 3;
  key.completed.temporal_stabilize = 0;
  return key;
}

// The word before an opening bracket decides, so motion-fit with details in brackets is as final
// as the bare word. With "(source-cut)" nothing stands before the bracket and the reason stays
// retryable. An empty or unlisted reason is retryable too, so a new final reason has to be added
// to the rule explicitly.
TEST(IsRetryableReferenceRejection, FinalWordsAndEverythingElse) {
  const struct {
    std::string reason;
    bool retryable;
  } cases[] = {
      {"appearance", false},
      {"motion-fit(\"fit lacks data\")", false},
      {"motion-fit", false},
      {"source-cut", false},
      {"unavailable", false},
      {"face-bridged", false},
      {"face-unavailable", false},
      {"face-association", false},
      {"controls-or-detection-region", false},
      {"incompatible-without-consumer", false},
      {"", true},
      {"cancelled", true},
      {"localization", true},
      {"landmarks", true},
      {"decode-or-provider", true},
      {"opencv", true},
      {"allocation", true},
      {"detail-sampling", true},
      {"source-cuts", true},  // only the whole word is final
      {"(source-cut)", true},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(detail::IsRetryableReferenceRejection(entry.reason), entry.retryable) << entry.reason;
  }
}

TEST(CanonicalReferenceKeys, ReplaceSourceAndCompletedFieldsAndNeutraliseControls) {
  const CanonicalReferenceKeys keys = BuildCanonicalReferenceKeys(DecodeKey(), 0xabc, 12.25, 0x5eed);
  // Both keys must pass the same checks, because they may differ in nothing but their controls.
  for (const inference::DecodedResultCacheKey* key : {&keys.spatial, &keys.neutral}) {
    EXPECT_EQ(key->source.source_identity, "spatial-raw-v2");
    EXPECT_EQ(key->source.prepared_source_identity, 0xabcU);
    EXPECT_EQ(key->source.frame_time, 12.25);  // unrounded
    EXPECT_EQ(key->completed.temporal_fingerprint, 0x5eedU);
    EXPECT_FALSE(key->completed.completed);
    EXPECT_FALSE(key->completed.generated);
    EXPECT_FALSE(key->completed.generated_model);
    EXPECT_TRUE(key->completed.reference);
    EXPECT_EQ(key->completed.reference_mode, 0);
    EXPECT_EQ(key->completed.temporal_stabilize, 1);
  }
  EXPECT_EQ(keys.spatial.controls, DecodeKey().controls);
  EXPECT_EQ(keys.neutral.controls, NeutralFaceControls());
  // Putting the render's controls into the neutral key must give exactly the spatial key, which
  // proves that no other field separates the two.
  inference::DecodedResultCacheKey neutral_with_render_controls = keys.neutral;
  neutral_with_render_controls.controls = keys.spatial.controls;
  EXPECT_EQ(neutral_with_render_controls, keys.spatial);

  const inference::DecodedResultCacheKey flows = EditFlowKeyFor(keys.spatial);
  // Mode 2 keeps edit flows apart from the spatial reference, which is stored under mode 0 with
  // the same source and controls.
  EXPECT_EQ(flows.completed.reference_mode, 2);
  EXPECT_FALSE(flows == keys.spatial);
}

// Two renders of neighbouring frames ask for the same neighbour crop at the same position: their
// decode keys differ in everything that names the asking frame, their reference keys not at all.
TEST(CanonicalReferenceKeys, TheFrameThatAsksDoesNotNameTheReference) {
  inference::DecodedResultCacheKey other = DecodeKey();
  other.source.source_fingerprint = 0x1234;
  other.source.source_identity = "clip.mov#13";
  other.source.prepared_source_identity = 78;
  other.source.frame_time = 13.0;
  other.source.temporal_fingerprint = 0x5678;
  const CanonicalReferenceKeys first = BuildCanonicalReferenceKeys(DecodeKey(), 0xabc, 14.0, 0x5eed);
  const CanonicalReferenceKeys second = BuildCanonicalReferenceKeys(other, 0xabc, 14.0, 0x5eed);
  // Without this equality two renders would each decode the same neighbour crop and the cache
  // would hold it twice.
  EXPECT_EQ(first.spatial, second.spatial);
  EXPECT_EQ(first.neutral, second.neutral);
  // The smile goes from 0.6 to 0.7. That must change the spatial key, which is decoded with the
  // render's controls, and leave the neutral key alone, since its controls are replaced.
  other.controls.smile = 0.7;
  EXPECT_FALSE(BuildCanonicalReferenceKeys(other, 0xabc, 14.0, 0x5eed).spatial == first.spatial)
      << "the controls still name the spatial reference";
  EXPECT_EQ(BuildCanonicalReferenceKeys(other, 0xabc, 14.0, 0x5eed).neutral, first.neutral);
}

TEST(CanonicalReferenceKeys, NeutralControlsZeroEveryEditAndKeepTheMixesAtOne) {
  const inference::QuorbelixParameters neutral = NeutralFaceControls();
  // Going through the member list means that a control added to it is checked for 0 without a
  // change here, and one that should rest at 1 has to be named below.
  for (std::size_t i = 0; i < inference::kFaceControlMembers.size(); ++i) {
    const double value = neutral.*inference::kFaceControlMembers[i];
    // A mix of 0 would mute the controls it governs, so the neutral value of the three mixes is 1
    // and not 0.
    const bool mix = inference::kFaceControlMembers[i] == &inference::QuorbelixParameters::pose_mix ||
                     inference::kFaceControlMembers[i] == &inference::QuorbelixParameters::eyes_mix ||
                     inference::kFaceControlMembers[i] == &inference::QuorbelixParameters::mouth_mix;
    EXPECT_EQ(value, mix ? 1.0 : 0.0) << i;
  }
}

TEST(CanonicalReferenceKeys, IdenticalCropsShareKeysAndAMovedLandmarkChangesThem) {
  const std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks();
  ASSERT_EQ(landmarks.size(), 203U);
  const cv::Mat crop = testing::TexturedCrop(0.0F);
  cv::Mat resized;
  const std::uint64_t identity = CanonicalPreparedSourceIdentity(crop, landmarks, resized);
  // The identity is taken along with a 256-pixel version of the crop, returned through the last
  // argument so that the caller need not resize again.
  EXPECT_EQ(resized.size(), cv::Size(256, 256));
  // The values 0 and 1 are never expected as an identity.
  EXPECT_GE(identity, 2U);
  cv::Mat resized_again;
  // A clone has the same pixels at another address, so equality here shows that the contents are
  // hashed and not the buffer.
  EXPECT_EQ(CanonicalPreparedSourceIdentity(crop.clone(), landmarks, resized_again), identity);
  // The shifted texture must change the identity while the landmarks stay the same; the digest is
  // held to the same demand below.
  EXPECT_NE(CanonicalPreparedSourceIdentity(testing::TexturedCrop(0.125F), landmarks, resized_again),
            identity);

  const std::uint64_t digest = CanonicalCropDigest(crop, landmarks);
  EXPECT_EQ(CanonicalCropDigest(crop.clone(), landmarks), digest);
  EXPECT_NE(CanonicalCropDigest(testing::TexturedCrop(0.125F), landmarks), digest);

  std::vector<Point2d> moved = landmarks;
  moved[150].x += 0.5;  // outside the three openings: only the digest sees it
  EXPECT_EQ(CanonicalPreparedSourceIdentity(crop, moved, resized_again), identity);
  const std::uint64_t moved_digest = CanonicalCropDigest(crop, moved);
  EXPECT_NE(moved_digest, digest);
  // The identity is equal on both sides, so the digest alone has to tell these two keys apart.
  // Without it, a reference made with other landmarks would be reused.
  EXPECT_FALSE(BuildCanonicalReferenceKeys(DecodeKey(), identity, 12.0, moved_digest).neutral ==
               BuildCanonicalReferenceKeys(DecodeKey(), identity, 12.0, digest).neutral);

  std::vector<Point2d> opened = landmarks;
  // The openings feed the identity, so moving this landmark by 4 pixels changes it although the
  // crop's pixels are the same.
  opened[102].y += 4.0;  // the lip opening
  EXPECT_NE(CanonicalPreparedSourceIdentity(crop, opened, resized_again), identity);
}

TEST(CanonicalReferenceKeys, CropLandmarksFollowTheForwardMatrix) {
  CropTransform crop;
  // The matrix is stored row by row. Point (1, 2) gives x = 2 * 1 - 10 = -8 and y = 2 * 2 + 4 = 8;
  // point (10, 0) gives x = 2 * 10 - 10 = 10 and y = 0 + 4 = 4.
  crop.forward = {2.0, 0.0, -10.0, 0.0, 2.0, 4.0, 0.0, 0.0, 1.0};
  const std::vector<Point2d> mapped = CropLandmarks(crop, std::vector<Point2d>{{1.0, 2.0}, {10.0, 0.0}});
  ASSERT_EQ(mapped.size(), 2U);
  EXPECT_DOUBLE_EQ(mapped[0].x, -8.0);
  EXPECT_DOUBLE_EQ(mapped[0].y, 8.0);
  EXPECT_DOUBLE_EQ(mapped[1].x, 10.0);
  EXPECT_DOUBLE_EQ(mapped[1].y, 4.0);
}

TEST(FrameLocalFlag, OnlyNonZeroOffsetsWithASetEntry) {
  // Offset 0 is set to true on purpose: the current frame is never local to itself, whatever the
  // map says. Offset 2 has no entry and must read as false.
  const std::map<int, bool> flags = {{0, true}, {1, true}, {-1, false}};
  EXPECT_FALSE(FrameLocalFlag(flags, 0));
  EXPECT_TRUE(FrameLocalFlag(flags, 1));
  EXPECT_FALSE(FrameLocalFlag(flags, -1));
  EXPECT_FALSE(FrameLocalFlag(flags, 2));
}

// The window rule counts both control and detection region differences, the keyframe rule only
// control differences. A neighbour stays comparable when finite controls differ, and stops being
// so when a control is not finite or the region differs.
TEST(ControlsMakeFrameLocal, CanonicalEffectiveControlsAndTheDetectionRegion) {
  const FrameLocalControls current = [] {
    FrameLocalControls values;
    values.controls.smile = 0.5;
    // The region starts with non-zero values, so the edge cases below are compared with a region
    // that is really in use.
    values.detection_region = {0.1, 0.0, 0.2, 0.0};
    return values;
  }();
  using Change = std::function<void(FrameLocalControls&)>;
  // Each row changes the frame's side, the current side or both, and then lists the expected
  // answer of both rules and of the neighbour comparison.
  const struct {
    const char* what;
    Change at_frame;
    Change at_current;
    bool window;
    bool keyframe;
    bool comparable;  // as a detail-consistency neighbour
  } cases[] = {
      {"the same values", [](FrameLocalControls&) {}, [](FrameLocalControls&) {}, false, false, true},
      {"an edit control differs", [](FrameLocalControls& v) { v.controls.smile = 0.6; },
       [](FrameLocalControls&) {}, true, true, true},
      {"a mix differs", [](FrameLocalControls& v) { v.controls.eyes_mix = 0.5; }, [](FrameLocalControls&) {},
       true, true, true},
      {"the frame's control is not a number", [](FrameLocalControls& v) { v.controls.blink = NAN; },
       [](FrameLocalControls&) {}, true, true, false},
      {"the current control is infinite", [](FrameLocalControls&) {},
       [](FrameLocalControls& v) { v.controls.rotate_yaw = INFINITY; }, true, true, false},
      // Effective values: a mouth control under a mouth mix of 0 changes nothing.
      {"a muted mouth control differs",
       [](FrameLocalControls& v) {
         v.controls.smile = 0.9;
         v.controls.mouth_mix = 0.0;
       },
       [](FrameLocalControls& v) { v.controls.mouth_mix = 0.0; }, false, false, true},
      // Canonical values: both clamp to the hard limit; -0 reads as +0.
      {"both beyond the hard limit", [](FrameLocalControls& v) { v.controls.smile = 20.0; },
       [](FrameLocalControls& v) { v.controls.smile = 30.0; }, false, false, true},
      {"minus zero", [](FrameLocalControls& v) { v.controls.blink = -0.0; }, [](FrameLocalControls&) {},
       false, false, true},
      {"the left detection edge differs", [](FrameLocalControls& v) { v.detection_region.left = 0.15; },
       [](FrameLocalControls&) {}, true, false, false},
      {"the bottom detection edge differs", [](FrameLocalControls& v) { v.detection_region.bottom = 0.05; },
       [](FrameLocalControls&) {}, true, false, false},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one case's changes from reaching the next.
    FrameLocalControls at_frame = current;
    FrameLocalControls at_current = current;
    c.at_frame(at_frame);
    c.at_current(at_current);
    EXPECT_EQ(ControlsMakeFrameLocal(at_frame, at_current, FrameLocalRule::kNeighbourWindow), c.window)
        << c.what;
    EXPECT_EQ(ControlsMakeFrameLocal(at_frame, at_current, FrameLocalRule::kKeyframe), c.keyframe) << c.what;
    const NeighbourControls neighbour = CompareNeighbourControls(at_frame, at_current);
    EXPECT_EQ(neighbour.comparable, c.comparable) << c.what;
    // The two functions must agree: a neighbour is the same exactly when the window rule does not
    // make it local. A value that is not a number therefore counts as different.
    EXPECT_EQ(neighbour.same, !c.window) << c.what;
  }
}

TEST(ControlsMakeFrameLocal, ReadsSampledSettingsAndAMissingControlCannotBeCanonicalised) {
  RenderSettings settings;
  // Loading each default first means that the later erase leaves exactly one control missing.
  for (const FaceParameterSpec& spec : FaceParameterSchema()) settings.values[spec.id] = spec.default_value;
  settings.values["smile"] = 0.4;
  settings.values["face_detection_crop_left"] = 0.0;
  settings.values["face_detection_crop_right"] = 0.1;
  settings.values["face_detection_crop_top"] = 0.2;
  settings.values["face_detection_crop_bottom"] = 0.3;
  const FrameLocalControls read = FrameLocalControlsOf(settings);
  EXPECT_EQ(read.controls.smile, 0.4);
  EXPECT_EQ(read.controls.mouth_mix, 1.0);
  EXPECT_EQ(read.detection_region.right, 0.1);
  EXPECT_EQ(read.detection_region.bottom, 0.3);
  // Comparing the values with themselves would still give true if any control had been read as not
  // a number, so this also shows that all of them were found.
  EXPECT_FALSE(ControlsMakeFrameLocal(read, read, FrameLocalRule::kNeighbourWindow));

  settings.values.erase("wink");
  const FrameLocalControls missing = FrameLocalControlsOf(settings);
  // A missing setting becomes NaN and not a default, so the frame is treated as local and not
  // wrongly matched with one that has a value.
  EXPECT_TRUE(std::isnan(missing.controls.wink));
  EXPECT_TRUE(ControlsMakeFrameLocal(missing, read, FrameLocalRule::kKeyframe));
}

TEST(RecordFrameLocalFlags, WindowOffsetsByTheWindowRuleAndOtherKeyframeOffsetsByTheirs) {
  FrameLocalControls current;
  FrameLocalControls moved_region = current;
  // Only the region moves here, which the window rule counts and the keyframe rule ignores. The
  // flag of an offset thus shows which rule was applied to it.
  moved_region.detection_region.top = 0.25;
  FrameLocalControls edited = current;
  edited.controls.wink = 0.3;
  // Every frame but -2 has the detection region moved; -2 is edited.
  std::vector<std::int32_t> sampled;
  const auto at_offset = [&](std::int32_t offset) {
    sampled.push_back(offset);
    return offset == -2 ? edited : moved_region;
  };
  const std::vector<std::int32_t> window = {-2, -1, 0, 1};
  const std::vector<std::int32_t> keyframes = {-1, 6};
  // The old entry for 6 is true and must be overwritten with false, since flags left from an
  // earlier call would otherwise persist.
  std::map<int, bool> flags = {{6, true}};
  RecordFrameLocalFlags(window, keyframes, at_offset, current, flags);
  // Offset -1 is in both lists and gets the window rule, hence true. Offset 6 is a keyframe only,
  // so its moved region does not count. Offset 0 gets no entry.
  const std::map<int, bool> expected = {{-2, true}, {-1, true}, {1, true}, {6, false}};
  EXPECT_EQ(flags, expected);
  // Offset -1 appears once although both lists name it, so its controls are sampled a single time.
  EXPECT_EQ(sampled, (std::vector<std::int32_t>{-2, -1, 1, 6}));  // the current frame is never sampled
}

TEST(FeatureReferencesLine, WrittenWhenSmoothingIsActiveOrACounterMoved) {
  EXPECT_EQ(FeatureReferencesLine({}, false), "");
  // The fourth value is the number of source prepares, which is reported in the line but does not
  // cause it to be written.
  EXPECT_EQ(FeatureReferencesLine({0, 0, 0, 4, 0}, false), "");  // prepares alone write nothing
  EXPECT_EQ(FeatureReferencesLine({}, true),
            "render feature_references raw_cache_hits=0 raw_decodes=0 live_reuses=0 source_prepares=0");
  // The four distinct places in the list map to hits, decodes, reuses and prepares in that order;
  // the fifth value has no field in the line.
  EXPECT_EQ(FeatureReferencesLine({3, 2, 1, 1, 0}, false),
            "render feature_references raw_cache_hits=3 raw_decodes=2 live_reuses=1 source_prepares=1");
}

}  // namespace
}  // namespace quorbelix::native
