/*
 * Checks the walk over a window of neighbouring frames that decides which of them support the
 * current frame's detail. The first tests cover the small decisions around it: rejection, shot
 * membership, whether to walk at all, decoder identity and the current frame's own record. The
 * walk fixture then replaces fetching, classification, preparation and flow measurement with
 * callbacks whose faults are chosen per offset. A walk adds to the neighbours, enhanced records,
 * alignment samples and counts in walk_ and may clear complete_. The last test smooths the current
 * alignment with samples of the kind the walk collects.
 */
#include "renderer/attempt/detail_neighbours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "imaging/task_group.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

TEST(RejectDetailNeighbour, EveryWordIsLoggedAndOnlyRetryableOnesClearCompleteness) {
  const struct {
    const char* reason;
    bool retryable;
  } cases[] = {
      {"controls-or-detection-region", false},
      {"incompatible-without-consumer", false},
      {"detail-sampling", true},
      {"source-cut", false},
      {"face-association", false},
      {"decode-or-provider", true},
      {"opencv", true},
      {"allocation", true},
      {"cancelled", true},
      {"localization", true},
      {"face-unavailable", false},
      {"face-bridged", false},
      {"landmarks", true},
  };
  testing::CapturedDiagnosticLog log;
  std::int64_t rejected = 0;
  // The offset moves up by one per case, so the 13 cases run from -3 to 9 and each log line can be
  // matched to its word.
  int offset = -3;
  for (const auto& entry : cases) {
    // The flag starts afresh for each case, since one retryable reason would otherwise leave it
    // cleared for those that follow.
    bool complete = true;
    RejectDetailNeighbour(offset, entry.reason, complete, rejected);
    EXPECT_EQ(complete, !entry.retryable) << entry.reason;
    ++offset;
  }
  // The count rises for final and retryable reasons alike; the difference between them shows in
  // the flag alone.
  EXPECT_EQ(rejected, static_cast<std::int64_t>(std::size(cases)));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, ::testing::Contains(
                         "render detail_consistency neighbor=-3 rejected=controls-or-detection-region"));
  EXPECT_THAT(lines, ::testing::Contains("render detail_consistency neighbor=9 rejected=landmarks"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("render detail_consistency neighbor=");
                          }),
            static_cast<std::ptrdiff_t>(std::size(cases)));
}

TEST(NeighbourInCurrentShot, RoundsThePositionAndReadsWholeFramesBeyondTheRadius) {
  // Both ends belong to the shot: positions 8 and 12 are accepted below, 7 and 13 are not.
  const ShotRange shot{8, 12};
  // Render time 10.4 in frame 10: +2 is 12.4 (frame 12), +3 is 13.4 (frame 13, outside).
  EXPECT_TRUE(NeighbourInCurrentShot(10.4, 0, 100, 2, 2, false, shot));
  EXPECT_FALSE(NeighbourInCurrentShot(10.4, 0, 100, 3, 2, false, shot));
  // With the clip ending at frame 10, 10.5 - 3 = 7.5 rounds to 8, inside; as a whole frame
  // beyond the radius it counts from frame 10 and is 7, outside.
  EXPECT_TRUE(NeighbourInCurrentShot(10.5, 0, 10, -3, 2, false, shot));
  EXPECT_FALSE(NeighbourInCurrentShot(10.5, 0, 10, -3, 2, true, shot));
  // A position that is not a number cannot be rounded to a frame, so it counts as outside the
  // shot.
  EXPECT_FALSE(NeighbourInCurrentShot(std::nan(""), 0, 100, 1, 2, false, shot));
}

// The second and third arguments are two consumers, either of which is enough. The decoder is
// judged last: a mismatch clears completeness and writes a line just when neighbours are wanted
// and someone would use them.
TEST(DetailWalkRuns, NeedsWantedNeighboursAConsumerAndTheCurrentNeutralDecoder) {
  testing::CapturedDiagnosticLog log;
  bool complete = true;
  EXPECT_TRUE(DetailWalkRuns(true, true, false, true, complete));
  EXPECT_TRUE(DetailWalkRuns(true, false, true, true, complete));
  // The decoder does not match in this case or the next, but there is no walk to lose, so both
  // stay silent and leave completeness set.
  EXPECT_FALSE(DetailWalkRuns(false, true, true, false, complete));
  EXPECT_FALSE(DetailWalkRuns(true, false, false, false, complete));
  EXPECT_TRUE(complete);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(DetailWalkRuns(true, true, false, false, complete));
  EXPECT_FALSE(complete);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("render detail_consistency fallback=neutral-decoder-mismatch"));
}

TEST(NeutralDecoderMatches, ComparesEveryFieldTheReadinessRecords) {
  const inference::LivePortraitDecoderDescriptor current =
      DescriptorOf(inference::LivePortraitDecodeResult{});
  PreparedSourceCache::Value::NeutralReadiness neutral;
  neutral.decoder = {current.graph_identity, current.backend, current.runtime_identity,
                     current.native_dimension, current.public_dimension};
  EXPECT_TRUE(NeutralDecoderMatches(&neutral, current));
  // Without recorded readiness there is nothing to compare, which counts as a mismatch.
  EXPECT_FALSE(NeutralDecoderMatches(nullptr, current));
  using Identity = PreparedSourceCache::Value::DecoderIdentity;
  // Each entry alters one of the five identity fields, so a comparison that leaves a field out
  // fails on that entry. Lambdas without captures convert to the plain function pointers stored
  // here.
  const std::vector<void (*)(Identity&)> changes = {
      [](Identity& d) { d.graph_identity += 1; }, [](Identity& d) { d.backend = 1; },
      [](Identity& d) { d.runtime_identity += 1; }, [](Identity& d) { d.native_dimension = 1024; },
      [](Identity& d) { d.public_dimension = 256; }};
  for (const auto& change : changes) {
    // Every change works on a fresh copy, so the differences do not add up and hide a field that
    // is not compared.
    PreparedSourceCache::Value::NeutralReadiness other = neutral;
    change(other.decoder);
    EXPECT_FALSE(NeutralDecoderMatches(&other, current));
  }
}

TEST(BuildCurrentDetailOutputFrame, TakesTheFootageCropOnlyWithAUhdDetailSource) {
  CurrentDetailFrameInputs inputs;
  inputs.frame = testing::TexturedCrop(0.0F);
  inputs.crop.forward = {1.0, 0.0, -40.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // the crop 40 px to the right
  inputs.edited = testing::TexturedCrop(3.0F);
  inputs.alignment = {0.5, 0.25, 0.97, true};
  inputs.coverage = 0.5;
  const cv::Mat footage = testing::TexturedCrop(9.0F);
  inputs.sample_footage_crop = [&footage](cv::Mat& out) {
    // Assigning a cv::Mat shares its buffer, which lets the pointer check further down prove that
    // the footage crop was used as it is.
    out = footage;
    return Status();
  };
  DetailOutputFrame frame;
  // The footage sampler is already set here, but with the UHD flag off it is ignored and the crop
  // is warped from the frame.
  ASSERT_TRUE(BuildCurrentDetailOutputFrame(inputs, frame).ok());
  // The warp: crop pixel (x, y) reads frame pixel (x + 40, y).
  EXPECT_EQ(frame.source_crop.at<cv::Vec3f>(100, 10), inputs.frame.at<cv::Vec3f>(100, 50));
  EXPECT_EQ(frame.decode.edited.data, inputs.edited.data);
  EXPECT_DOUBLE_EQ(frame.decode.alignment->dy, 0.25);
  EXPECT_EQ(frame.coverage, 0.5);

  inputs.uhd_detail_active = true;
  ASSERT_TRUE(BuildCurrentDetailOutputFrame(inputs, frame).ok());
  EXPECT_EQ(frame.source_crop.data, footage.data);
  inputs.sample_footage_crop = [](cv::Mat&) {
    return Status::Error(StatusCode::kHostInputMissing, "no frame");
  };
  // A failed footage sample is passed on with its own message; the call does not fall back to
  // warping the frame.
  EXPECT_EQ(BuildCurrentDetailOutputFrame(inputs, frame).message, "no frame");
}

// 203 landmarks on a circle of radius 90 around (cx, cy).
std::vector<Point2d> FaceLandmarks(double cx, double cy) {
  std::vector<Point2d> points;
  for (int i = 0; i < 203; ++i) {
    // The step is a full turn divided by 203, so the last point stops one step short of the first
    // and no landmark is doubled.
    const double angle = 2.0 * M_PI * i / 203.0;
    points.push_back({cx + 90.0 * std::cos(angle), cy + 90.0 * std::sin(angle)});
  }
  return points;
}

std::shared_ptr<const inference::ReferenceDecodeResult> AlignedReference(float shift, double dx) {
  // The shared reference is const, so a copy is made to carry its own alignment and landmarks. The
  // face is centred at (256, 256), the middle of a 512 crop.
  auto reference = std::make_shared<inference::ReferenceDecodeResult>(*testing::TexturedReference(shift));
  reference->alignment = {dx, 0.0, 1.0, true};
  reference->first_landmarks = FaceLandmarks(256.0, 256.0);
  return reference;
}

// By default every callback succeeds for a neighbour that looks like the current frame. A test
// makes one offset fail by putting it into the matching set or map, and the recorded offsets show
// how far the walk got with it.
class DetailNeighbourWalkTest : public ::testing::Test {
 protected:
  DetailNeighbourWalkTest() {
    EXPECT_TRUE(
        ComputeLandmarkCropTransform(FaceLandmarks(400, 300), context_.current_crop, 512, 2.3, 0.0, -0.125)
            .ok());
    // The two references have different dx values, 0.5 and 0.0, so a test can tell that a reported
    // alignment came from the neutral one.
    neutral_ = AlignedReference(0.0F, 0.5);
    spatial_ = AlignedReference(1.0F, 0.0);
    // The expected decoder is taken from the neutral reference itself, so prepared references
    // match until a test changes one.
    context_.descriptor = DescriptorOf(neutral_->decode);
    context_.frame_size = cv::Size(800, 600);
    context_.neighbour_radius = 2;
    context_.detail_radius = 2;
    context_.detail_active = true;
    context_.stage_cancelled = [this](const char* stage) {
      polls_.push_back(stage);
      return cancel_at_ == stage;
    };
    context_.acquire = [this](std::int32_t offset, const std::string&, cv::Mat& frame) {
      acquired_.insert(offset);
      // The frame is filled whatever the status says, and its size comes from the fixture, so a
      // test can deliver one that disagrees with context_.frame_size.
      frame = cv::Mat(frame_size_, CV_32FC3, cv::Scalar::all(0.5));
      return acquire_status_;
    };
    context_.controls = [this](std::int32_t offset) {
      // The first flag says whether the neighbour may take part at all, the second whether it is
      // compatible with use for detail.
      return controls_.contains(offset) ? controls_[offset] : NeighbourControls{true, true};
    };
    context_.in_current_shot = [this](std::int32_t offset) { return !cut_.contains(offset); };
    context_.classify = [this](const DetailNeighborStorage& storage, std::vector<Point2d>& out) {
      // A far face lies 300 px to the right and fails the association with the current one; a
      // moved face lies 10 px to the right and is still accepted, with a crop of its own.
      out = FaceLandmarks(far_.contains(storage.offset) ? 700 : (moved_.contains(storage.offset) ? 410 : 400),
                          300);
      // An empty optional means that the face was accepted; a string is the word the neighbour is
      // rejected with.
      return reasons_.contains(storage.offset) ? std::optional(reasons_[storage.offset]) : std::nullopt;
    };
    context_.sample_and_prepare = [this](const cv::Mat& frame, std::span<const Point2d>,
                                         const CropTransform& crop, std::int32_t offset,
                                         CanonicalFeatureInput& input, CanonicalUse use) {
      EXPECT_FALSE(frame.empty());
      return Prepare(crop, offset, input, use);
    };
    // This callback receives finished crops where the one above receives a frame. Both end in
    // Prepare, so the recorded uses and the chosen faults apply to either route.
    context_.prepare = [this](const CanonicalCrops&, std::span<const Point2d>, const CropTransform& crop,
                              std::int32_t offset, CanonicalFeatureInput& input,
                              CanonicalUse use) { return Prepare(crop, offset, input, use); };
    // Measurements run on tasks of their own, at the same time as each other and the walk.
    context_.measure_flows = [this](const DetailNeighbourFlowSource& source, const CanonicalFeatureInput&,
                                    const Matrix3&, DetailOutputNeighbor& out) {
      {
        // The lock covers the shared set alone. It is released before measure_ runs, since holding
        // it there would stop measurements from overlapping.
        const std::lock_guard lock(measured_mutex_);
        measured_.insert(source.offset);
      }
      if (measure_) return measure_(source.offset, out);
      // The flow is set before a possibly failing status is returned, so a test can check that the
      // walk discards the flow of a failed measurement.
      out.supplied_source_forward_flow = cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(0));
      return flow_status_;
    };
  }

  Status Prepare(const CropTransform& crop, std::int32_t offset, CanonicalFeatureInput& input,
                 CanonicalUse use) {
    // The use is recorded before any fault is raised, so a missing entry means that the walk never
    // came to prepare this neighbour.
    uses_[offset].push_back(use);
    if (throw_opencv_.contains(offset)) {
      throw cv::Exception(cv::Error::StsError, "stand-in", "Prepare", __FILE__, __LINE__);
    }
    if (throw_allocation_.contains(offset)) {
      throw std::bad_alloc();
    }
    if (prepare_status_.contains(offset)) {
      return prepare_status_[offset];
    }
    input.crop = crop;
    input.neutral_reference = neutral_;
    input.spatial_reference = spatial_;
    if (foreign_.contains(offset)) {
      // The reference is copied before the change because spatial_ is shared by all neighbours of
      // the test; the new graph identity then disagrees with the decoder the walk expects.
      auto changed = std::make_shared<inference::ReferenceDecodeResult>(*spatial_);
      changed->decode.graph_identity = 77;
      input.spatial_reference = changed;
    }
    return Status();
  }

  // Walks a window of `offsets`, adding to what earlier walks left.
  Status Walk(std::vector<std::int32_t> offsets) {
    // The window is replaced, but walk_ and complete_ carry over. A test that wants a fresh result
    // resets them before calling again.
    context_.window.clear();
    for (std::int32_t offset : offsets) {
      // A negative offset keeps its sign after the dash, so -1 is labelled frame--1, and a ledger
      // entry for it has to use the same text.
      context_.window.push_back({offset, "frame-" + std::to_string(offset)});
    }
    return WalkDetailNeighbours(context_, walk_, complete_);
  }

  std::vector<std::string> Rejections() {
    std::vector<std::string> words;
    for (const std::string& line : log_.Lines()) {
      if (line.starts_with("render detail_consistency neighbor=")) {
        // The common prefix is cut off, leaving text such as neighbor=1 rejected=opencv. The log
        // is not reset between walks, so the list covers all walks of a test so far.
        words.push_back(line.substr(std::string("render detail_consistency ").size()));
      }
    }
    return words;
  }

  testing::CapturedDiagnosticLog log_;
  DetailNeighbourWalkContext context_;
  DetailNeighbourWalk walk_;
  bool complete_ = true;
  cv::Size frame_size_{800, 600};
  std::shared_ptr<const inference::ReferenceDecodeResult> neutral_;
  std::shared_ptr<const inference::ReferenceDecodeResult> spatial_;
  std::string cancel_at_;
  std::vector<std::string> polls_;
  Status acquire_status_;
  Status flow_status_;
  std::map<std::int32_t, NeighbourControls> controls_;
  std::map<std::int32_t, std::string> reasons_;
  std::map<std::int32_t, Status> prepare_status_;
  std::set<std::int32_t> cut_, far_, moved_, foreign_, throw_opencv_, throw_allocation_;
  std::set<std::int32_t> acquired_, measured_;
  std::mutex measured_mutex_;
  // Replaces the stand-in measurement when set; runs on any thread.
  std::function<Status(std::int32_t offset, DetailOutputNeighbor& out)> measure_;
  std::map<std::int32_t, std::vector<CanonicalUse>> uses_;
};

TEST_F(DetailNeighbourWalkTest, AnAcceptedNeighbourCarriesItsDecodesWeightAndFlows) {
  // With a trajectory consumer an accepted neighbour also leaves an enhanced record, next to its
  // entry among the detail neighbours.
  context_.trajectory_consumes = true;
  ASSERT_TRUE(Walk({1}).ok());
  EXPECT_TRUE(complete_);
  EXPECT_EQ(walk_.rejected, 0);
  ASSERT_EQ(walk_.neighbours.size(), 1U);
  const DetailOutputNeighbor& neighbour = walk_.neighbours[0];
  EXPECT_EQ(neighbour.offset, 1);
  EXPECT_TRUE(neighbour.usable && neighbour.sources_match && neighbour.sources_match_supplied);
  EXPECT_DOUBLE_EQ(neighbour.weight, 1.0);
  EXPECT_EQ(neighbour.frame.source_crop.size(), cv::Size(512, 512));
  // The decode matrix points straight into the reference's pixels, so the reference has to live as
  // long as the neighbour. walk_.references holds both the neutral and the spatial one for that
  // reason.
  EXPECT_EQ(neighbour.frame.decode.neutral.data, reinterpret_cast<const uchar*>(neutral_->decode.rgb.data()));
  EXPECT_FALSE(neighbour.supplied_source_forward_flow.empty());
  EXPECT_EQ(measured_, std::set<std::int32_t>{1});
  EXPECT_EQ(walk_.references.size(), 2U);
  EXPECT_EQ(walk_.own_crop_neighbors, 1);
  // The neighbour's own crop equals the current crop here, so it counts as an own-crop neighbour
  // and as an identity map as well.
  EXPECT_EQ(walk_.own_crop_identity, 1);
  // The frame has 800 * 600 pixels of three 4-byte floats, 5760000 bytes in all.
  EXPECT_EQ(walk_.acquired_bytes, 800U * 600U * 3U * sizeof(float));
  ASSERT_EQ(walk_.alignment_samples.size(), 1U);
  EXPECT_DOUBLE_EQ(walk_.alignment_samples[0].result.dx, 0.5);
  // The trajectory's record: references only, landmarks of both references in the current crop.
  ASSERT_EQ(walk_.enhanced.size(), 1U);
  EXPECT_EQ(uses_[1], std::vector<CanonicalUse>{CanonicalUse::ReferencesOnly});
  EXPECT_TRUE(walk_.enhanced[0].usable_for_detail);
  EXPECT_EQ(walk_.enhanced[0].neutral_landmarks.size(), 203U);
  EXPECT_EQ(walk_.enhanced[0].crop_landmarks.size(), 203U);
  EXPECT_DOUBLE_EQ(walk_.enhanced[0].alignment.dx, 0.5);

  // A face 10 px to the right: its decodes come through the crop map, sampled in its own crop.
  moved_.insert(-1);
  // The second walk appends to the first, so the moved neighbour is found at index 1 and the
  // counts continue from 1.
  ASSERT_TRUE(Walk({-1}).ok());
  ASSERT_EQ(walk_.neighbours.size(), 2U);
  const DetailOutputNeighbor& moved = walk_.neighbours[1];
  EXPECT_TRUE(moved.own_crop);
  // The expected map is computed again from the crop in the enhanced record, which ties the
  // neighbour's map to the crop its references were prepared in.
  Matrix3 map{};
  ASSERT_TRUE(RequestingToOwnCropMap(context_.current_crop, walk_.enhanced[1].crop, map).ok());
  EXPECT_FALSE(IsIdentityCropMap(map));
  EXPECT_TRUE(std::equal(moved.own_crop_map.begin(), moved.own_crop_map.end(), map.begin()));
  EXPECT_EQ(moved.frame.decode.own_neutral.data, reinterpret_cast<const uchar*>(neutral_->decode.rgb.data()));
  EXPECT_EQ(walk_.own_crop_neighbors, 2);
  // The own-crop count rose to 2, but a shifted face has no identity map, so this one stays at 1.
  EXPECT_EQ(walk_.own_crop_identity, 1);
  EXPECT_TRUE(complete_);
}

// Each row turns on one fault and every fault the walk checks after it: the neighbour is
// rejected with the first one's word alone, and only retryable words clear completeness.
TEST_F(DetailNeighbourWalkTest, RejectionsComeInTheWalksOrder) {
  // The order of these values is the order in which the walk checks, and the tests compare them as
  // numbers. A new check has to be inserted at its true place.
  enum Fault { kControls, kIncompatible, kSampling, kCut, kReason, kAssociation, kPrepare, kDecoder };
  const struct {
    Fault first;
    const char* reason;  // the classification's word
    const char* word;
    bool retryable;
  } rows[] = {
      {kControls, "landmarks", "controls-or-detection-region", false},
      {kIncompatible, "landmarks", "incompatible-without-consumer", false},
      {kSampling, "landmarks", "detail-sampling", true},
      {kCut, "landmarks", "source-cut", false},
      {kReason, "landmarks", "landmarks", true},
      {kReason, "face-bridged", "face-bridged", false},
      {kReason, "localization", "localization", true},
      {kAssociation, "", "face-association", false},
      {kPrepare, "", "decode-or-provider", true},
      {kDecoder, "", "decode-or-provider", true},
  };
  bool sampling_fails = false;
  context_.uhd_detail_active = true;
  // The flag is captured by reference because it is set anew for each row, after this callback has
  // been installed.
  context_.native_detail_crop = [&sampling_fails](std::int32_t, const cv::Mat*, cv::Mat& out) {
    out = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.5));
    return !sampling_fails;
  };
  std::int32_t offset = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    ++offset;  // a new neighbour per row keeps each row's line apart
    // Both radii grow with the offset, so the neighbour of the tenth row, at offset 10, is still
    // within reach and its rejection cannot be due to distance.
    context_.neighbour_radius = context_.detail_radius = offset;
    // A fault is on from the row's first one onwards. For kSampling, value 2, the controls at 0
    // and 1 stay good while sampling, the cut and all later faults are on.
    const auto on = [&row](Fault fault) { return fault >= row.first; };
    controls_[offset] = {!on(kControls), !on(kIncompatible)};
    sampling_fails = on(kSampling);
    if (on(kCut)) cut_.insert(offset);
    if (on(kReason) && *row.reason != '\0') reasons_[offset] = row.reason;
    if (on(kAssociation)) far_.insert(offset);
    if (on(kPrepare)) prepare_status_[offset] = Status::Error(StatusCode::kOperationFailed, "stand-in");
    // A foreign decoder is rejected with the same word as a failed preparation, so the last two
    // rows differ in their cause and not in their line.
    if (on(kDecoder)) foreign_.insert(offset);
    complete_ = true;
    walk_ = {};
    ASSERT_TRUE(Walk({offset}).ok());
    EXPECT_EQ(complete_, !row.retryable);
    EXPECT_EQ(walk_.rejected, 1);
    EXPECT_TRUE(walk_.neighbours.empty());
    EXPECT_THAT(Rejections(),
                ::testing::Contains("neighbor=" + std::to_string(offset) + " rejected=" + row.word));
  }
  // One line per row over the whole test shows that the later faults, though switched on, did not
  // add lines of their own.
  EXPECT_EQ(Rejections().size(), std::size(rows));
}

std::vector<std::int32_t> Offsets(const auto& records) {
  std::vector<std::int32_t> offsets;
  for (const auto& record : records) {
    // Alignment samples call their offset frame_offset and the other records call it offset. The
    // branch is chosen at compile time, so the member a type lacks is never compiled for it.
    if constexpr (requires { record.frame_offset; }) {
      offsets.push_back(record.frame_offset);
    } else {
      offsets.push_back(record.offset);
    }
  }
  return offsets;
}

// Detail radius 1 and feature radius 3 (1 without smoothing): +-1 are detail neighbours, +-2 and
// +-3 feature-geometry records with an input and an alignment sample, an enhanced-detail reference
// at -4 a lightweight record, and +5 (not a reference) is never fetched.
TEST_F(DetailNeighbourWalkTest, TheRadiiSendEachNeighbourToItsConsumers) {
  context_.neighbour_radius = 3;
  context_.detail_radius = 1;
  context_.feature_radius = 3;
  context_.plain_feature_radius = 1;
  context_.feature_geometry_active = true;
  context_.enhanced_detail_active = true;
  // Offset -4 lies outside all the radii set above, so being a reference is its one reason to be
  // visited.
  context_.enhanced_reference = [](std::int32_t offset) { return offset == -4; };
  ASSERT_TRUE(Walk({-4, -3, -2, -1, 1, 2, 3, 5}).ok());
  EXPECT_TRUE(complete_);
  EXPECT_EQ(Offsets(walk_.neighbours), (std::vector<std::int32_t>{-1, 1}));
  EXPECT_EQ(Offsets(walk_.enhanced), (std::vector<std::int32_t>{-4, -3, -2, 2, 3}));
  // The lightweight record carries no prepared input, and -4 is accordingly missing from the
  // alignment samples and from the recorded uses.
  EXPECT_EQ(walk_.enhanced[0].input, nullptr);
  EXPECT_NE(walk_.enhanced[1].input, nullptr);
  EXPECT_EQ(Offsets(walk_.alignment_samples), (std::vector<std::int32_t>{-3, -2, -1, 1, 2, 3}));
  EXPECT_FALSE(acquired_.contains(5));
  EXPECT_FALSE(uses_.contains(-4));
  EXPECT_EQ(uses_[2], std::vector<CanonicalUse>{CanonicalUse::FeatureDetail});
  // Flows are measured for the two detail neighbours alone; feature geometry and enhanced
  // references do without them.
  EXPECT_EQ(measured_, (std::set<std::int32_t>{-1, 1}));
}

TEST_F(DetailNeighbourWalkTest, OtherControlsTakePartInTheTrajectoryOnlyWithItsConsumer) {
  // The neighbour may take part but is not compatible with use for detail, so its fate depends on
  // whether another consumer wants it.
  controls_[1] = {true, false};
  ASSERT_TRUE(Walk({1}).ok());
  EXPECT_THAT(Rejections(), ::testing::ElementsAre("neighbor=1 rejected=incompatible-without-consumer"));
  EXPECT_TRUE(complete_);

  context_.trajectory_consumes = true;
  walk_ = {};
  ASSERT_TRUE(Walk({1}).ok());
  EXPECT_TRUE(walk_.neighbours.empty());
  // The trajectory needs the references and the alignment but no flow, so nothing is measured for
  // a neighbour that cannot support the detail.
  EXPECT_TRUE(measured_.empty());
  ASSERT_EQ(walk_.enhanced.size(), 1U);
  EXPECT_FALSE(walk_.enhanced[0].usable_for_detail);
  EXPECT_DOUBLE_EQ(walk_.enhanced[0].alignment.dx, 0.5);
  EXPECT_EQ(walk_.own_crop_neighbors, 1);
}

TEST_F(DetailNeighbourWalkTest, GeometryProductsAreUsedWithoutAFetchOrANeighbourImage) {
  std::map<std::int32_t, GeometryProducts> products;
  // No reason means that the face was accepted, and the landmarks equal those of the current face,
  // so products 1 describe an ordinary neighbour.
  products[1].reason.reset();
  products[1].landmarks = FaceLandmarks(400, 300);
  products[2] = products[1];
  // Offset 2 is a copy of the good products with a failed detail crop, so that failure alone
  // decides what happens to it.
  products[2].detail_status = Status::Error(StatusCode::kInvalidArgument, "detail crop failed");
  products[-1].conversion = Status::Error(StatusCode::kOperationFailed, "conversion failed");
  context_.products = &products;
  context_.feature_geometry_active = true;
  context_.feature_radius = context_.plain_feature_radius = 2;
  // The products already hold the crops, so the walk has to take the prepare route; a call that
  // samples a frame fails the test here.
  context_.sample_and_prepare = [](const cv::Mat&, std::span<const Point2d>, const CropTransform&,
                                   std::int32_t, CanonicalFeatureInput&, CanonicalUse) {
    ADD_FAILURE() << "a neighbour with products is prepared from its crops";
    return Status();
  };
  ASSERT_TRUE(Walk({-1, 1, 2}).ok());
  EXPECT_TRUE(acquired_.empty());
  // -1: its conversion failed, skipped without a line; 2: its failed detail crop rejects it.
  EXPECT_FALSE(complete_);
  EXPECT_THAT(Rejections(), ::testing::ElementsAre("neighbor=2 rejected=decode-or-provider"));
  EXPECT_FALSE(uses_.contains(-1));
  // The failed detail crop is noticed before preparation, so no references are asked for on behalf
  // of offset 2.
  EXPECT_FALSE(uses_.contains(2));
  ASSERT_EQ(Offsets(walk_.neighbours), std::vector<std::int32_t>{1});
  // No frame was fetched, so the neighbour has no image of its own and leaves its source crop
  // empty.
  EXPECT_TRUE(walk_.neighbours[0].frame.source_crop.empty());
  EXPECT_EQ(uses_[1], std::vector<CanonicalUse>{CanonicalUse::FeatureDetail});
}

TEST_F(DetailNeighbourWalkTest, LedgerFramesAreTakenAndAReleasedOneIsAViolation) {
  RenderMemoryFrameCounters counters;
  DetailFrameLedger ledger(&counters);
  ledger.Store(1, cv::Mat(frame_size_, CV_32FC3, cv::Scalar::all(0.5)), "frame-1", kDetailConsistencyStage);
  // This frame is stored for stage 1 and not for the walk's stage, so asking for it counts as
  // asking for a frame that was already given up.
  ledger.Store(-1, cv::Mat(frame_size_, CV_32FC3, cv::Scalar::all(0.5)), "frame--1", 1);
  context_.ledger = &ledger;
  ASSERT_TRUE(Walk({-1, 1}).ok());
  // The ledger replaces fetching altogether: even the frame it refuses is not acquired by another
  // route.
  EXPECT_TRUE(acquired_.empty());
  EXPECT_EQ(Offsets(walk_.neighbours), std::vector<std::int32_t>{1});
  EXPECT_FALSE(complete_);
  EXPECT_EQ(counters.ledger_violations, 1);
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains("render frame_ledger violation stage=detail_consistency offset=-1"));
  // A violation costs the neighbour and completeness but is not counted as a rejection, which is
  // kept for neighbours that were judged.
  EXPECT_EQ(walk_.rejected, 0);
}

TEST_F(DetailNeighbourWalkTest, AFrameThatCannotBeHadIsSkippedWithoutALine) {
  context_.offset_needed = [](std::int32_t offset) { return offset == -1; };
  // The walk expects frames of 800 by 600, so a 640 by 480 one cannot be used although its fetch
  // reports success.
  frame_size_ = cv::Size(640, 480);
  ASSERT_TRUE(Walk({-1, 1}).ok());
  EXPECT_EQ(acquired_, std::set<std::int32_t>{1});  // -1 was the window's to fetch
  EXPECT_FALSE(complete_);                          // +1 came in another size
  EXPECT_TRUE(walk_.neighbours.empty());
  EXPECT_TRUE(Rejections().empty());
  // The frame in the wrong size was fetched, but it does not count towards the acquired bytes.
  EXPECT_EQ(walk_.acquired_bytes, 0U);
}

TEST_F(DetailNeighbourWalkTest, AFailedFlowKeepsTheNeighbourWithoutFlows) {
  flow_status_ = Status::Error(StatusCode::kInvalidArgument, "Invalid frame for crop resampling");
  ASSERT_TRUE(Walk({1}).ok());
  ASSERT_EQ(walk_.neighbours.size(), 1U);
  EXPECT_TRUE(walk_.neighbours[0].supplied_source_forward_flow.empty());
  EXPECT_FALSE(complete_);
  EXPECT_EQ(walk_.rejected, 0);
}

TEST_F(DetailNeighbourWalkTest, ALibraryFailureRejectsOnlyItsNeighbour) {
  throw_opencv_.insert(-1);
  throw_allocation_.insert(1);
  // Both exceptions are caught per neighbour: the walk goes on, and offset 2 is accepted after the
  // two failures before it.
  ASSERT_TRUE(Walk({-1, 1, 2}).ok());
  EXPECT_THAT(Rejections(),
              ::testing::ElementsAre("neighbor=-1 rejected=opencv", "neighbor=1 rejected=allocation"));
  EXPECT_EQ(Offsets(walk_.neighbours), std::vector<std::int32_t>{2});
  EXPECT_FALSE(complete_);
}

TEST_F(DetailNeighbourWalkTest, ACancellationStopsTheWalk) {
  // The first three rows cancel when the walk polls at a named stage; the other three return a
  // cancelled status from fetching, preparing or measuring.
  const struct {
    const char* stage;
    StatusCode acquire;
    StatusCode prepare;
    StatusCode flows;
  } rows[] = {
      {"neighbour-acquisition", StatusCode::kOk, StatusCode::kOk, StatusCode::kOk},
      {"feature-geometry", StatusCode::kOk, StatusCode::kOk, StatusCode::kOk},
      {"detail-consistency", StatusCode::kOk, StatusCode::kOk, StatusCode::kOk},
      {"", StatusCode::kCancelled, StatusCode::kOk, StatusCode::kOk},
      {"", StatusCode::kOk, StatusCode::kCancelled, StatusCode::kOk},
      {"", StatusCode::kOk, StatusCode::kOk, StatusCode::kCancelled},
  };
  // Measured in turn, a cancelled measurement stops the walk at once.
  const ScopedSequentialTasks in_turn;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.stage) + " " + std::to_string(static_cast<int>(row.acquire)) +
                 std::to_string(static_cast<int>(row.prepare)) + std::to_string(static_cast<int>(row.flows)));
    cancel_at_ = row.stage;
    acquire_status_ = row.acquire == StatusCode::kOk ? Status() : Status::Error(row.acquire, "stand-in");
    // The entry left by an earlier row is removed, or the row that cancels the flow measurement
    // would already stop at preparation.
    prepare_status_.clear();
    if (row.prepare != StatusCode::kOk) prepare_status_[1] = Status::Error(row.prepare, "stand-in");
    flow_status_ = row.flows == StatusCode::kOk ? Status() : Status::Error(row.flows, "stand-in");
    walk_ = {};
    EXPECT_EQ(Walk({1, 2}).code, StatusCode::kCancelled);
    EXPECT_TRUE(walk_.enhanced.empty());
    // A cancelled neighbour was not judged, so it is not counted as rejected.
    EXPECT_EQ(walk_.rejected, 0);
    // The first neighbour stopped the walk: the second was never reached.
    EXPECT_TRUE(walk_.neighbours.empty());
    // The recorded uses are not cleared between rows, so this also holds for the rows before.
    EXPECT_FALSE(uses_.contains(2));
  }
}

// Measurements that run beside the walk leave the neighbours, rejections and flags of a walk that
// measures each neighbour in turn: results are taken in window order whatever finishes first.
TEST_F(DetailNeighbourWalkTest, MeasurementsAtTheSameTimeLeaveWhatMeasurementsInTurnLeave) {
  context_.trajectory_consumes = true;
  // -2 measures, -1 fails, 1 throws an OpenCV error, 2 runs out of memory, 3 measures.
  const std::vector<std::int32_t> window{-2, -1, 1, 2, 3};
  context_.neighbour_radius = 3;
  context_.detail_radius = 3;
  struct Outcome {
    std::vector<std::int32_t> neighbours;  // offsets in order
    // A measured flow holds its offset plus 10, which is positive for the whole window, so -1
    // cannot be mistaken for a real value.
    std::vector<float> flows;              // each neighbour's first flow value, -1 without flows
    std::vector<std::int32_t> enhanced;
    std::vector<std::string> lines;
    std::int64_t rejected = 0;
    bool complete = true;
    bool operator==(const Outcome&) const = default;
  };
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int expected = 0;  // measurements that must all have started before any ends
  measure_ = [&](std::int32_t offset, DetailOutputNeighbor& out) {
    {
      std::unique_lock lock(mutex);
      // Each measurement counts itself and then waits until the expected number has started. With
      // 5 expected, none can end before all five are running, which proves the overlap.
      ++started;
      changed.notify_all();
      // Bounded only so that measurements that cannot overlap fail instead of hanging.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started >= expected; }))
          << "measurement " << offset << " never overlapped the others";
    }
    if (offset == 1) throw cv::Exception(cv::Error::StsError, "stand-in", "Measure", __FILE__, __LINE__);
    if (offset == 2) throw std::bad_alloc();
    out.supplied_source_forward_flow = cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(offset + 10.0));
    // Both flows are set together, so the check after the walk can demand that a failed
    // measurement loses both and a good one keeps both.
    out.frame.supplied_forward_edit_flow = out.supplied_source_forward_flow;
    return offset == -1 ? Status::Error(StatusCode::kOperationFailed, "stand-in") : Status();
  };
  const auto walk = [&](int overlapping) {
    walk_ = {};
    complete_ = true;
    started = 0;
    // The counters are set before the walk starts a measurement; expecting more than can run at
    // once would make the wait time out.
    expected = overlapping;
    // The log keeps the lines of earlier walks, so its present length marks where the lines of
    // this one begin.
    const std::size_t earlier = log_.Lines().size();
    EXPECT_TRUE(Walk(window).ok());
    Outcome outcome;
    for (const DetailOutputNeighbor& neighbour : walk_.neighbours) {
      outcome.neighbours.push_back(neighbour.offset);
      const cv::Mat& flow = neighbour.supplied_source_forward_flow;
      outcome.flows.push_back(flow.empty() ? -1.0F : flow.at<cv::Vec2f>(0, 0)[0]);
      EXPECT_EQ(flow.empty(), neighbour.frame.supplied_forward_edit_flow.empty());
    }
    for (const EnhancedNeighborInput& record : walk_.enhanced) outcome.enhanced.push_back(record.offset);
    const std::vector<std::string> lines = log_.Lines();
    outcome.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(earlier), lines.end());
    outcome.rejected = walk_.rejected;
    outcome.complete = complete_;
    return outcome;
  };
  const Outcome together = walk(static_cast<int>(window.size()));
  Outcome in_turn;
  {
    const ScopedSequentialTasks sequential;
    // In turn, a single start has to be enough, since the next measurement begins after the one
    // before it has ended.
    in_turn = walk(1);
  }
  // The comparison covers the order of neighbours and log lines too, so results taken in order of
  // completion could make it fail.
  EXPECT_EQ(together, in_turn);
  EXPECT_EQ(in_turn.neighbours, (std::vector<std::int32_t>{-2, -1, 3}));
  // Offset -2 gives -2 + 10 = 8 and offset 3 gives 13. Offset -1 failed with a status, so it stays
  // in the list but without flows, while the two that threw are gone.
  EXPECT_EQ(in_turn.flows, (std::vector<float>{8.0F, -1.0F, 13.0F}));
  EXPECT_EQ(in_turn.enhanced, (std::vector<std::int32_t>{-2, -1, 3}));
  EXPECT_EQ(in_turn.rejected, 2);
  EXPECT_FALSE(in_turn.complete);
  EXPECT_THAT(in_turn.lines, ::testing::Contains("render detail_consistency neighbor=1 rejected=opencv"));
  EXPECT_THAT(in_turn.lines, ::testing::Contains("render detail_consistency neighbor=2 rejected=allocation"));

  // A measurement cancelled beside the walk still ends it as cancelled.
  measure_ = [](std::int32_t offset, DetailOutputNeighbor&) {
    // The cancelled measurement is the second of the window while the others succeed, so one
    // cancellation is enough to decide the result of the whole walk.
    return offset == -1 ? Status::Error(StatusCode::kCancelled, "stand-in") : Status();
  };
  walk_ = {};
  EXPECT_EQ(Walk(window).code, StatusCode::kCancelled);
}

TEST(SmoothNeighbourAlignment, SmoothsWithinTheShotAndSaysSo) {
  testing::CapturedDiagnosticLog log;
  NeighbourAlignmentSmoothing inputs;
  inputs.neighbour_radius = 6;
  inputs.frame_index = 20;
  // The shot begins one frame before frame 20, so the window reaches back to 19 - 20 = -1 and not
  // the full radius of 6.
  inputs.shot = {19, 40};
  inputs.own = {1.0, -1.0, 0.93, true};
  // Without neighbour samples there is nothing to smooth with; the result is empty and no line is
  // written.
  EXPECT_FALSE(SmoothNeighbourAlignment(inputs, {}).has_value());
  EXPECT_TRUE(log.Lines().empty());

  const std::vector<FaceAlignmentSample> samples = {{-1, {0.0, 0.0, 0.99, true}},
                                                    {1, {0.0, 0.0, 0.99, true}}};
  const std::optional<NeutralAlignmentResult> smoothed = SmoothNeighbourAlignment(inputs, samples);
  ASSERT_TRUE(smoothed.has_value());
  // The samples at -1 and 1 both have dx 0.0, so smoothing pulls the frame's own 1.0 towards them
  // without reaching 0.
  EXPECT_LT(smoothed->dx, 1.0);
  EXPECT_GT(smoothed->dx, 0.0);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("render face_alignment own_response=0.930000 own_weight=0.500000 "
                                    "own_dx=1.000000 own_dy=-1.000000 smoothed_dx="));
  // Three measurements are the frame's own alignment and the two samples.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" measurements=3 window=-1..4 smoothed=1 bridged=0 status=ok"));
}

}  // namespace
}  // namespace quorbelix::native
