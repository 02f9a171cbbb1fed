/*
 * Checks the parts the hold is built from: the weighted average over up to five frames, the
 * turning of tracked geometry into an analysis, and the gathering and analysing of single frames
 * around the render time. Lambdas take the place of the tracker, the clip and the analysis and
 * record their calls, so tests can compare the times, images, identities and matrices that were
 * used. A null analysis means that the offset is absent, and a separate flag tells cancellation
 * apart from other reasons. The fixture for single frames shares its state across the calls of a
 * test, as a hold does over its offsets.
 */
#include "renderer/attempt/reliability_hold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "renderer/content_fingerprints.h"
#include "tests/renderer/attempt/tracked_face.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {

// Builds a sample that is both present (second field) and usable (third field). Cases that need
// one of these false spell the sample out.
HoldSample Present(int offset, float value) { return {offset, true, true, value}; }

// The divisor is the sum of the weights that take part. In the second case -1 is absent, so -2 is
// dropped too, leaving (1.2 + 1.4 + 0.1) / 6 = 0.45. With all five the result is 2.7 / 9 = 0.3. A
// zero still counts as a value: 0.6 at the centre and 0 at +1 give 1.8 / 5 = 0.36.
TEST(HoldTriangular, WeighsOneTwoThreeTwoOneAndNeedsTheInnerSample) {
  const struct {
    const char* name;
    std::vector<HoldSample> samples;
    float expected;
  } cases[] = {
      {"centre only", {Present(0, 0.5F)}, 0.5F},
      {"outer sample without its inner one",
       {Present(-2, 1.0F), {-1, false, true, 0.9F}, Present(0, 0.4F), Present(1, 0.7F), Present(2, 0.1F)},
       static_cast<float>((3 * 0.4 + 2 * 0.7 + 0.1) / 6)},
      {"all five",
       {Present(-2, 0.1F), Present(-1, 0.2F), Present(0, 0.3F), Present(1, 0.4F), Present(2, 0.5F)},
       static_cast<float>((0.1 + 2 * 0.2 + 3 * 0.3 + 2 * 0.4 + 0.5) / 9)},
      {"centre marked unusable still counts",
       {{0, true, false, 0.6F}, Present(1, 0.0F)},
       static_cast<float>(3 * 0.6 / 5)},
      {"an unusable inner sample drops its side",
       {Present(0, 1.0F), {1, true, false, 0.0F}, Present(2, 0.0F)},
       1.0F},
      {"the later duplicate wins", {Present(0, 0.9F), Present(0, 0.3F)}, 0.3F},
      {"offsets beyond two are ignored", {Present(0, 0.3F), Present(3, 0.0F), Present(-3, 0.0F)}, 0.3F},
  };
  for (const auto& entry : cases) {
    EXPECT_FLOAT_EQ(HoldTriangular(entry.samples), entry.expected) << entry.name;
  }
}

// Without a centre the neighbours are not averaged on their own. NaN keeps this apart from a real
// value of 0, and it needs isnan because NaN is unequal even to itself.
TEST(HoldTriangular, NothingToHoldIsNaN) {
  EXPECT_TRUE(std::isnan(HoldTriangular({})));
  const std::vector<HoldSample> absent_centre = {{0, false, true, 0.5F}, Present(1, 0.5F)};
  EXPECT_TRUE(std::isnan(HoldTriangular(absent_centre)));
  const std::vector<HoldSample> no_centre = {Present(-1, 0.5F), Present(1, 0.5F)};
  EXPECT_TRUE(std::isnan(HoldTriangular(no_centre)));
}

FrameGeometry TrackedFace(std::int32_t track) {
  FrameGeometry geometry = testing::UsableTrackedFace(203, track);
  // Expected to come back as the fingerprint of the analysis.
  geometry.identity = 77;
  return geometry;
}

TEST(TrackedHoldAnalysis, KeepsOnlyMeasuredFramesOfTheCurrentTrack) {
  // The current frame sits at time 10, so the offsets 1, 2, -1 and -2 ask for 11, 12, 9 and 8. The
  // neighbour at 11 is acceptable, and each of the others has one defect.
  const FrameGeometry current = TrackedFace(4);
  std::map<double, FrameGeometry> neighbours;
  neighbours[11.0] = TrackedFace(4);
  neighbours[12.0] = TrackedFace(5);  // another person's track
  neighbours[9.0] = TrackedFace(4);
  neighbours[9.0].landmarks_exact = false;  // bridged across the frame
  neighbours[8.0] = TrackedFace(4);
  // Too few points: the current frame has 203.
  neighbours[8.0].landmarks.resize(105);
  std::vector<std::pair<double, bool>> queries;
  TrackedHoldInputs inputs{10.0, 0, 20, &current, [&](double time, bool compute, FrameGeometry& out) {
                             queries.emplace_back(time, compute);
                             // The lookup throws for a time that is not listed, so an unexpected
                             // query fails the test.
                             out = neighbours.at(time);
                             return Status::Ok();
                           }};
  bool cancelled = false;
  // Offset 0 is answered from `current`; time 10 does not appear among the queries below.
  const HoldAnalysis centre = TrackedHoldAnalysis(inputs, 0, cancelled);
  ASSERT_NE(centre, nullptr);
  EXPECT_TRUE(centre->landmarks_valid);
  EXPECT_EQ(centre->fingerprint, 77U);
  // Tracked geometry brings no detection list, so no index is selected.
  EXPECT_EQ(centre->selected, -1);
  EXPECT_EQ(centre->face.input_width, 640);
  EXPECT_EQ(centre->landmarks.size(), 203U);
  EXPECT_NE(TrackedHoldAnalysis(inputs, 1, cancelled), nullptr);
  EXPECT_EQ(TrackedHoldAnalysis(inputs, 2, cancelled), nullptr);
  EXPECT_EQ(TrackedHoldAnalysis(inputs, -1, cancelled), nullptr);
  // Each offset is judged on its own here: -2 is queried even though -1 was refused.
  EXPECT_EQ(TrackedHoldAnalysis(inputs, -2, cancelled), nullptr);
  // A refused neighbour is merely absent and must not look like a cancellation.
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(queries,
            (std::vector<std::pair<double, bool>>{{11.0, true}, {12.0, true}, {9.0, true}, {8.0, true}}));

  inputs.render_time = 0.0;  // a neighbour before the clip is not queried
  queries.clear();
  EXPECT_EQ(TrackedHoldAnalysis(inputs, -1, cancelled), nullptr);
  // The time would be -1, before the clip's first frame at 0, so the offset is dropped before the
  // callback is reached.
  EXPECT_TRUE(queries.empty());

  inputs.render_time = 10.0;
  inputs.geometry_at = [](double, bool, FrameGeometry&) {
    return Status::Error(StatusCode::kCancelled, "gone");
  };
  EXPECT_EQ(TrackedHoldAnalysis(inputs, 1, cancelled), nullptr);
  // A cancelled status gives the same null result as a refusal, so only the flag lets the caller
  // stop.
  EXPECT_TRUE(cancelled);
}

// Sets up a clip from 0 to 20 with the render time at 10 and a picture of 8 by 6, so offset n
// means time 10 + n.
class SingleFrameHold : public ::testing::Test {
 protected:
  SingleFrameHold() {
    inputs.render_time = 10.0;
    inputs.clip_first = 0;
    inputs.clip_last = 20;
    inputs.rect = {0, 0, 8, 6};
    inputs.denoise_radius = 1;
    // The inputs point at fixture members, so a test can fill `hosts` or `eager` later and the
    // next call sees it.
    inputs.current_image = &current;
    inputs.current_identity = "current";
    inputs.current_matrix = &current_matrix;
    inputs.host_sources = &hosts;
    inputs.eager_frames = &eager;
    inputs.exchange_cancelled = [] { return false; };
    inputs.fetch_source_frame = [this](double time) -> std::unique_ptr<RenderImage> {
      // Recorded before anything else, so frames that are later rejected for their size count as
      // well.
      fetched_times.push_back(time);
      auto image = std::make_unique<RenderImage>();
      image->bounds = fetched_bounds;
      image->components = 4;
      image->owned_pixels.assign(
          static_cast<std::size_t>(fetched_bounds.width() * fetched_bounds.height() * 4), 0.5F);
      // Must follow the assignment above, which allocates the buffer this points into.
      image->data = image->owned_pixels.data();
      // For the usual width of 8 this is 8 * 4 * 4 = 128 bytes.
      image->row_bytes = fetched_bounds.width() * 4 * static_cast<std::int64_t>(sizeof(float));
      return image;
    };
    inputs.analyze = [this](double time, const RenderImage* image, cv::Mat& matrix, bool is_current,
                            std::string_view identity, const RenderRect&, double, HoldAnalysis& out) {
      // The matrix is recorded as it arrives, before the stub fills it, which shows whether the
      // caller already had a conversion.
      calls.push_back({time, image, is_current, std::string(identity), matrix.empty(), matrix.data});
      // Returns before the matrix or the result is touched, so a failed analysis leaves both as
      // they were.
      if (!analysis_failure.ok()) return analysis_failure;
      // Acts as the conversion the analysis makes when it gets none. The caller can then hand the
      // filled matrix back.
      if (matrix.empty()) matrix = cv::Mat(6, 8, CV_32FC3, cv::Scalar::all(0.25));
      auto value = std::make_shared<TemporalAnalysisValue>();
      value->time = time;
      out = value;
      return Status::Ok();
    };
  }

  struct Call {
    double time;
    const RenderImage* image;
    bool current;
    std::string identity;
    bool matrix_was_empty;
    const unsigned char* pixels;
  };

  RenderImage current;
  RenderImage host;
  // Already filled, so the current frame needs no new conversion.
  cv::Mat current_matrix = cv::Mat(6, 8, CV_32FC3, cv::Scalar::all(0.1));
  std::vector<HoldHostSource> hosts;
  std::map<std::int32_t, HoldEagerFrame> eager;
  // Equal to `inputs.rect` by default; a test changes it to get a frame of the wrong size.
  RenderRect fetched_bounds{0, 0, 8, 6};
  std::vector<double> fetched_times;
  std::vector<Call> calls;
  Status analysis_failure;
  SingleFrameHoldInputs inputs;
  // Carried from call to call, so fetches, conversions and the cancelled flag add up within a
  // test.
  SingleFrameHoldState state;
};

TEST_F(SingleFrameHold, ReusesTheWindowsFramesAndHandsConversionsBack) {
  // Offset 1 is listed twice. The entry without an image has to be passed over for the one that
  // still has it. Offset -1 has no image either, but its matrix is in `eager`.
  hosts = {{1, nullptr, "released", 4}, {1, &host, "host", 3}, {-1, nullptr, "eager-id", 4}};
  eager[-1] = {Status::Ok(), cv::Mat(6, 8, CV_32FC3, cv::Scalar::all(0.5))};
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 0, state), nullptr);
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 1, state), nullptr);
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, -1, state), nullptr);
  // Offset 2 is in neither collection, so this is the one frame that has to be fetched.
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 2, state), nullptr);
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_TRUE(calls[0].current);
  EXPECT_EQ(calls[0].image, &current);
  EXPECT_FALSE(calls[0].matrix_was_empty);
  EXPECT_EQ(calls[1].image, &host);
  EXPECT_EQ(calls[1].identity, "host");
  // The host image comes without a matrix, so the analysis has to convert it.
  EXPECT_TRUE(calls[1].matrix_was_empty);
  EXPECT_EQ(calls[2].image, nullptr);  // the eager conversion, no host image
  EXPECT_EQ(calls[2].identity, "eager-id");
  EXPECT_FALSE(calls[2].matrix_was_empty);
  EXPECT_EQ(calls[2].pixels, eager[-1].matrix.data);  // read in place, not copied
  EXPECT_EQ(calls[3].time, 12.0);
  EXPECT_FALSE(calls[3].identity.empty());  // the fetched frame's content identity
  EXPECT_EQ(fetched_times, std::vector<double>{12.0});
  EXPECT_EQ(state.fetches, 1);
  // Only the new conversion within the denoise radius goes back to the window.
  ASSERT_EQ(state.conversions.size(), 1U);
  // The other three stay out: 0 and -1 arrived with a matrix, and +2 lies outside the radius of 1.
  EXPECT_EQ(state.conversions[0].time, 11.0);
  EXPECT_EQ(state.conversions[0].identity, "host");
  EXPECT_EQ(state.conversions[0].components, 3);
  EXPECT_FALSE(state.conversions[0].matrix.empty());
  EXPECT_FALSE(state.hold_cancelled);
}

TEST_F(SingleFrameHold, AMisSizedFrameIsAbsentWithoutALineAndAFailedAnalysisWritesOne) {
  quorbelix::testing::CapturedDiagnosticLog log;
  // One pixel wider than the expected 8, so the frame is fetched but dropped before the analysis.
  fetched_bounds = {0, 0, 9, 6};
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, 1, state), nullptr);
  EXPECT_TRUE(calls.empty());
  fetched_bounds = {0, 0, 8, 6};
  analysis_failure = Status::Error(StatusCode::kOperationFailed, "no detector");
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, 1, state), nullptr);
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, 30, state), nullptr);  // beyond the clip: not fetched
  // The wrong-sized frame and the failed analysis account for both fetches. Offset 30 would be
  // time 40, past the last frame at 20.
  EXPECT_EQ(fetched_times.size(), 2U);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("render reliability_hold offset=1 absent=analysis detail=no detector"));
  // An ordinary failure makes only this frame absent, whereas the cancelled status below ends the
  // hold.
  EXPECT_FALSE(state.hold_cancelled);
  analysis_failure = Status::Error(StatusCode::kCancelled, "cancelled");
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, 0, state), nullptr);
  EXPECT_TRUE(state.hold_cancelled);
}

// A frame the hold fetches itself is converted beside its content identity, and the analysis
// gets that frame to take the conversion from; the conversion is dropped once the analysis is
// done, and also when the identity is cancelled (with no analysis). Frames the window or the
// attempt already hold start no conversion.
TEST_F(SingleFrameHold, AFetchedFrameIsConvertedBesideItsIdentityAndDroppedBeforeItGoes) {
  std::vector<std::string> events;
  // Holds the address of the converted image, so the analysis can be checked to receive that very
  // frame and not a copy.
  const RenderImage* ahead = nullptr;
  inputs.convert_ahead = [&](const RenderImage& image) {
    events.push_back("convert");
    ahead = &image;
  };
  inputs.drop_conversion = [&] { events.push_back("drop"); };
  // A copy of the fixture's stub, taken before the replacement. Forwarding to `inputs.analyze`
  // itself would make the wrapper call itself.
  const auto analyze = inputs.analyze;
  inputs.analyze = [&](double time, const RenderImage* image, cv::Mat& matrix, bool is_current,
                       std::string_view identity, const RenderRect& rect, double ratio, HoldAnalysis& out) {
    events.push_back(image != nullptr && image == ahead ? "analyze ahead" : "analyze");
    return analyze(time, image, matrix, is_current, identity, rect, ratio, out);
  };
  hosts = {{1, &host, "host", 3}};
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 0, state), nullptr);
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 1, state), nullptr);
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 2, state), nullptr);
  // The first two offsets show a bare analysis, since their frames were already held. Only the
  // fetched one is converted, and its drop comes after the analysis.
  EXPECT_THAT(events, ::testing::ElementsAre("analyze", "analyze", "convert", "analyze ahead", "drop"));

  events.clear();
  inputs.exchange_cancelled = [] { return true; };
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, -2, state), nullptr);
  EXPECT_TRUE(state.hold_cancelled);
  // The conversion has already started when the cancellation is noticed, so it still has to be
  // dropped, though no analysis follows.
  EXPECT_THAT(events, ::testing::ElementsAre("convert", "drop"));
}

// With an analysis ahead, a fetched frame is analysed between its conversion and its analysis
// while its identity is hashed elsewhere; the analysis gets the identity the frame's pixels give,
// and a cancelled identity still drops what was made ahead.
TEST_F(SingleFrameHold, AFetchedFrameIsAnalysedAheadWhileItsIdentityIsHashed) {
  std::vector<std::string> events;
  const RenderImage* converting = nullptr;
  inputs.convert_ahead = [&](const RenderImage& image) {
    events.push_back("convert");
    converting = &image;
  };
  inputs.analyze_ahead = [&](double time, const RenderImage& image) {
    // Names the frame time in the event and compares addresses, so both the right frame and the
    // right moment are checked.
    events.push_back(&image == converting ? "ahead " + std::to_string(time) : "ahead of another frame");
  };
  inputs.drop_conversion = [&] { events.push_back("drop"); };
  const auto analyze = inputs.analyze;
  inputs.analyze = [&](double time, const RenderImage* image, cv::Mat& matrix, bool is_current,
                       std::string_view identity, const RenderRect& rect, double ratio, HoldAnalysis& out) {
    events.push_back(image == converting ? "analyze" : "analyze another frame");
    return analyze(time, image, matrix, is_current, identity, rect, ratio, out);
  };
  ASSERT_NE(SingleFrameHoldAnalysis(inputs, 2, state), nullptr);
  EXPECT_THAT(events, ::testing::ElementsAre("convert", "ahead " + std::to_string(12.0), "analyze", "drop"));
  // The stub gives the same pixels on every fetch, so hashing a second copy yields the identity
  // that the analysis should have received.
  const std::unique_ptr<RenderImage> same = inputs.fetch_source_frame(12.0);
  std::string expected;
  ASSERT_TRUE(ImageContentIdentity(*same, same->components, {}, expected).ok());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().identity, expected);

  events.clear();
  inputs.exchange_cancelled = [] { return true; };
  EXPECT_EQ(SingleFrameHoldAnalysis(inputs, -2, state), nullptr);
  EXPECT_TRUE(state.hold_cancelled);
  // The work ahead does not wait for the identity, so it appears even here. The drop must come
  // last, after that work has finished with the frame.
  EXPECT_THAT(events, ::testing::ElementsAre("convert", "ahead " + std::to_string(8.0), "drop"));
}

}  // namespace
}  // namespace quorbelix::native
