/*
 * Checks how a frame near the rendered one is judged usable, and which word is reported when it is
 * not. The code under test reaches its surroundings through callbacks in NeighbourGeometryContext,
 * so the fixture fills these with fakes that return preset answers and record their calls. With
 * tracking on, the geometry comes from the tracker callback; with it off, from the analyze
 * callback. Successful geometry leaves an entry in the context's plans by offset, which
 * EdgeFillPlanForOffset reads back, and the detail products are built on the same classification.
 */
#include "renderer/attempt/neighbour_geometry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/renderer/attempt/tracked_face.h"
#include "tests/renderer/production_renderer_fixture.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {

// The count matters because 106 landmarks are enough and 105 are not; tests pass smaller counts to
// fall short of that.
FrameGeometry Tracked(std::size_t landmarks = 203) { return testing::UsableTrackedFace(landmarks); }

// The callbacks capture the fixture, so a test sets status, stale, answer or analysis before a
// call and reads keyed, queries and releases after it.
class NeighbourGeometry : public ::testing::Test {
 protected:
  NeighbourGeometry() {
    // The clip covers frames 10 to 20 and the render sits at 12, so small offsets stay inside
    // unless a test moves the render time.
    context.layout.first_frame = 10;
    context.layout.last_frame = 20;
    context.clip_first = 10;
    context.clip_last = 20;
    context.render_time = 12.0;
    context.whole_frame = true;
    context.current_frame = 12;
    context.tracking = true;
    context.frame_key = [this](std::int64_t frame, FrameRecordKey&) {
      keyed.push_back(frame);
      return Status::Ok();
    };
    context.tracker = [this](double time, bool compute, const std::optional<FrameRecordKey>& key,
                             FrameGeometry& out) {
      queries.push_back({time, compute, key.has_value()});
      // Runs after the query is recorded and before it returns, which lets a test change the
      // context in the middle of a query.
      if (during_query) during_query();
      // The geometry is handed over even when status is an error, so the caller has to look at the
      // status first.
      out = answer;
      return status;
    };
    context.release_frame = [this] { ++releases; };
    context.neighbour_time = [this](std::int32_t offset) { return context.render_time + offset; };
    context.attempt_is_stale = [this] { return stale; };
    // A neighbour must be analysed without an output image and not as the current frame. With no
    // analysis set, the result stays null while the status can still be ok, which is the "no
    // value" case.
    context.analyze = [this](double, const RenderImage* image, cv::Mat&, bool current, std::string_view,
                             const RenderRect&, double, HoldAnalysis& out) {
      EXPECT_EQ(image, nullptr);
      EXPECT_FALSE(current);
      if (analysis) out = std::make_shared<TemporalAnalysisValue>(*analysis);
      return status;
    };
  }

  // The defaulted comparison lets whole query lists be compared in one expectation, order
  // included.
  struct Query {
    double time;
    bool compute;
    bool keyed;
    bool operator==(const Query&) const = default;
  };

  NeighbourGeometryContext context;
  FrameGeometry answer = Tracked();
  Status status;
  bool stale = false;
  std::function<void()> during_query;
  std::optional<TemporalAnalysisValue> analysis;
  std::vector<std::int64_t> keyed;
  std::vector<Query> queries;
  int releases = 0;
};

TEST_F(NeighbourGeometry, TrackedGeometryAtAllowsOneFrameOfSlackAndKeysOnlyTheCurrentFrame) {
  FrameGeometry out;
  EXPECT_TRUE(TrackedGeometryAt(context, 9.0, true, out).ok());    // one before the clip
  EXPECT_TRUE(TrackedGeometryAt(context, 21.0, false, out).ok());  // one after
  EXPECT_TRUE(TrackedGeometryAt(context, 12.0, true, out).ok());   // the rendered frame
  // Frames 9 and 21 are one step outside the clip and still reach the tracker, but without a key;
  // only frame 12, the one being rendered, carries one.
  EXPECT_EQ(queries, (std::vector<Query>{{9.0, true, false}, {21.0, false, false}, {12.0, true, true}}));
  EXPECT_EQ(keyed, std::vector<std::int64_t>{12});
  // The frame is released once per query, keyed or not.
  EXPECT_EQ(releases, 3);

  // NaN needs its own case because comparisons with it are false, so a check written as "below the
  // start or above the end" would let it through.
  for (const double time : {8.0, 22.0, std::nan("")}) {
    const Status outside = TrackedGeometryAt(context, time, true, out);
    EXPECT_EQ(outside.code, StatusCode::kInvalidArgument) << time;
    EXPECT_EQ(outside.message, "Face tracking needs a time inside the clip.");
  }
  // The last frame now lies before the first, so even the rendered time is refused.
  context.layout.last_frame = 5;  // invalid layout
  EXPECT_EQ(TrackedGeometryAt(context, 12.0, true, out).code, StatusCode::kInvalidArgument);
  // Still the three from the start: the refusals happen before the tracker is asked.
  EXPECT_EQ(queries.size(), 3U);

  context.layout.last_frame = 20;
  context.whole_frame = false;  // a render between frames keys nothing
  EXPECT_TRUE(TrackedGeometryAt(context, 12.0, true, out).ok());
  EXPECT_FALSE(queries.back().keyed);
}

// Runs both classifiers over the same answers. They differ only for a bridged face, whose
// landmarks are not exact: that rules out using the landmarks but not the geometry.
TEST_F(NeighbourGeometry, TrackedClassificationWords) {
  const Status cancelled = Status::Error(StatusCode::kCancelled, "cancelled");
  const Status failed = Status::Error(StatusCode::kOperationFailed, "solve failed");
  auto with = [](auto edit) {
    FrameGeometry geometry = Tracked();
    edit(geometry);
    return geometry;
  };
  // An empty word means usable. A stale attempt outranks the query's own result, so a failed query
  // on a stale attempt reads "cancelled" and not "localization".
  const struct {
    const char* name;
    Status status;
    bool stale;
    FrameGeometry geometry;
    std::optional<std::string> landmark_word;
    std::optional<std::string> geometry_word;
  } cases[] = {
      {"usable", {}, false, Tracked(), std::nullopt, std::nullopt},
      {"cancelled query", cancelled, false, Tracked(), "cancelled", "cancelled"},
      {"stale after a failure", failed, true, Tracked(), "cancelled", "cancelled"},
      {"stale after success", {}, true, Tracked(), "cancelled", "cancelled"},
      {"other failure", failed, false, Tracked(), "localization", "localization"},
      {"not tracked",
       {},
       false,
       with([](FrameGeometry& g) { g.tracked = false; }),
       "face-unavailable",
       "face-unavailable"},
      {"off the chain",
       {},
       false,
       with([](FrameGeometry& g) { g.covered = false; }),
       "face-unavailable",
       "face-unavailable"},
      {"no crop",
       {},
       false,
       with([](FrameGeometry& g) { g.crop_valid = false; }),
       "face-unavailable",
       "face-unavailable"},
      {"no strength",
       {},
       false,
       with([](FrameGeometry& g) { g.strength = 0.0; }),
       "face-unavailable",
       "face-unavailable"},
      {"bridged",
       {},
       false,
       with([](FrameGeometry& g) { g.landmarks_exact = false; }),
       "face-bridged",
       std::nullopt},
      {"105 landmarks", {}, false, Tracked(105), "landmarks", "landmarks"},
      {"106 landmarks", {}, false, Tracked(106), std::nullopt, std::nullopt},
  };
  for (const auto& entry : cases) {
    status = entry.status;
    stale = entry.stale;
    answer = entry.geometry;
    // Cleared for each row, or an entry from an earlier row would satisfy the count below.
    context.plans.clear();
    // Starts with one point to show that a refused neighbour empties the vector and does not leave
    // old landmarks behind.
    std::vector<Point2d> landmarks{{1.0, 1.0}};
    EXPECT_EQ(ClassifyNeighbourLandmarks(context, {2, {}, "n"}, landmarks), entry.landmark_word)
        << entry.name;
    EXPECT_EQ(landmarks.size(), entry.landmark_word ? 0U : entry.geometry.landmarks.size()) << entry.name;
    NeighbourFrameGeometry geometry;
    EXPECT_EQ(ClassifyNeighbourGeometry(context, {2, {}, "n"}, geometry), entry.geometry_word) << entry.name;
    // An entry is expected when at least one of the two calls succeeded, so the bridged row has
    // one through its geometry call.
    EXPECT_EQ(context.plans.count(2), entry.landmark_word && entry.geometry_word ? 0U : 1U) << entry.name;
  }
  // Render time 12 plus offset 2.
  EXPECT_EQ(queries.back().time, 14.0);
}

TEST_F(NeighbourGeometry, AnEditDuringTheQueryIsCancelledNotLocalization) {
  status = Status::Error(StatusCode::kOperationFailed, "frame source failed");
  // The attempt is current when the call starts and turns stale inside the tracker, so staleness
  // has to be checked after the query returns. The tracker's own error would otherwise be reported
  // as "localization".
  during_query = [this] { stale = true; };
  std::vector<Point2d> landmarks;
  EXPECT_EQ(ClassifyNeighbourLandmarks(context, {-1, {}, "n"}, landmarks), "cancelled");
  context.moving = true;  // a moving cadence computes no landmarks
  NeighbourFrameGeometry geometry;
  EXPECT_EQ(ClassifyNeighbourGeometry(context, {-1, {}, "n"}, geometry), "cancelled");
  // Stale is still set from the first call, yet the second query is made, this time without
  // computing landmarks.
  EXPECT_EQ(queries, (std::vector<Query>{{11.0, true, false}, {11.0, false, false}}));
}

TEST_F(NeighbourGeometry, TwoFramesBeforeTheClipIsCode7) {
  // With the render at 11, offset -2 lands on frame 9, inside the one frame of slack, and offset
  // -3 on frame 8, outside it. The refused time is reported like any failed query.
  context.render_time = 11.0;
  context.current_frame = 11;
  std::vector<Point2d> landmarks;
  EXPECT_EQ(ClassifyNeighbourLandmarks(context, {-2, {}, "n"}, landmarks), std::nullopt);    // frame 9
  EXPECT_EQ(ClassifyNeighbourLandmarks(context, {-3, {}, "n"}, landmarks), "localization");  // frame 8
  FrameGeometry out;
  EXPECT_EQ(TrackedGeometryAt(context, 8.0, true, out).code, StatusCode::kInvalidArgument);
  // Only frame 9 reached the tracker; both requests for frame 8 were refused before it.
  EXPECT_EQ(queries.size(), 1U);
}

TEST_F(NeighbourGeometry, TrackedGeometryFormPlansTheFillOfABridgedFace) {
  answer = Tracked();
  answer.landmarks_exact = false;
  auto plan = std::make_shared<FrameEdgeFillPlan>();
  context.needs_edge_fill = [](const FrameGeometry& g) { return !g.landmarks_exact && !g.edge_fill; };
  Status plan_status;
  // Captures plan_status by reference, so changing that variable later changes what the next call
  // returns. The expected time is the render time 12 plus offset 1.
  context.plan_edge_fill = [&](double time, const cv::Mat&, FrameGeometry& g) {
    EXPECT_EQ(time, 13.0);
    if (plan_status.ok()) g.edge_fill = plan;
    return plan_status;
  };
  NeighbourFrameGeometry geometry;
  EXPECT_EQ(ClassifyNeighbourGeometry(context, {1, {}, "n"}, geometry), std::nullopt);
  EXPECT_EQ(geometry.plan, plan);
  EXPECT_EQ(EdgeFillPlanForOffset(context, 1), plan);
  // An offset that was never classified gives null and not an error.
  EXPECT_EQ(EdgeFillPlanForOffset(context, 2), nullptr);

  plan_status = Status::Error(StatusCode::kOperationFailed, "no reference");  // ignored
  // A fill that cannot be planned does not make the face unusable: classification succeeds with a
  // null plan, and that null replaces the first plan for this offset.
  EXPECT_EQ(ClassifyNeighbourGeometry(context, {1, {}, "n"}, geometry), std::nullopt);
  EXPECT_EQ(geometry.plan, nullptr);
  plan_status = Status::Error(StatusCode::kCancelled, "cancelled");
  EXPECT_EQ(ClassifyNeighbourGeometry(context, {1, {}, "n"}, geometry), "cancelled");
  EXPECT_EQ(EdgeFillPlanForOffset(context, 1), nullptr);  // the last success's
}

// With tracking off, each neighbour is analysed on its own. There is no bridged case here, and the
// two forms part ways where the landmarks are present but yield no crop.
TEST_F(NeighbourGeometry, SingleFrameClassificationWords) {
  context.tracking = false;
  TemporalAnalysisValue usable;
  usable.landmarks_valid = true;
  usable.landmarks = Tracked().landmarks;
  usable.edge_fill_plan = std::make_shared<FrameEdgeFillPlan>();
  TemporalAnalysisValue invalid = usable;
  invalid.landmarks_valid = false;
  TemporalAnalysisValue short_set = usable;
  short_set.landmarks.resize(105);
  TemporalAnalysisValue degenerate = usable;
  // The count of 203 is sufficient, so the landmark form accepts it. With every point in one place
  // there is no extent to build a crop from, and the geometry form answers "face-association".
  degenerate.landmarks.assign(203, Point2d{5.0, 5.0});  // no spread: no crop
  const struct {
    const char* name;
    Status status;
    bool stale;
    std::optional<TemporalAnalysisValue> value;
    std::optional<std::string> landmark_word;
    std::optional<std::string> geometry_word;
  } cases[] = {
      {"usable", {}, false, usable, std::nullopt, std::nullopt},
      {"cancelled", Status::Error(StatusCode::kCancelled, "c"), false, usable, "cancelled", "cancelled"},
      {"stale", {}, true, usable, "cancelled", "cancelled"},
      {"failed", Status::Error(StatusCode::kOperationFailed, "f"), false, usable, "localization",
       "localization"},
      {"no value", {}, false, std::nullopt, "face-unavailable", "face-unavailable"},
      {"landmarks not valid", {}, false, invalid, "face-unavailable", "face-unavailable"},
      {"105 landmarks", {}, false, short_set, "landmarks", "landmarks"},
      {"no crop from the landmarks", {}, false, degenerate, std::nullopt, "face-association"},
  };
  for (const auto& entry : cases) {
    status = entry.status;
    stale = entry.stale;
    analysis = entry.value;
    std::vector<Point2d> landmarks;
    EXPECT_EQ(ClassifyNeighbourLandmarks(context, {1, cv::Mat(4, 4, CV_32FC3), "n"}, landmarks),
              entry.landmark_word)
        << entry.name;
    // The landmark call comes first, so clearing here makes the count below reflect the geometry
    // call alone.
    context.plans.clear();
    NeighbourFrameGeometry geometry;
    EXPECT_EQ(ClassifyNeighbourGeometry(context, {1, cv::Mat(4, 4, CV_32FC3), "n"}, geometry),
              entry.geometry_word)
        << entry.name;
    EXPECT_EQ(context.plans.count(1), entry.geometry_word ? 0U : 1U) << entry.name;
    if (!entry.geometry_word) {
      EXPECT_EQ(geometry.crop.crop_size, 512) << entry.name;
      EXPECT_GT(geometry.crop.size, 0.0) << entry.name;
    }
  }
  // The tracker must stay unused when tracking is off.
  EXPECT_TRUE(queries.empty());
}

// A refused neighbour still gets a product, with its reason and geometry but no pixels, so later
// steps can tell why it is missing.
TEST_F(NeighbourGeometry, DetailProductsSampleOnlyUsableNeighbours) {
  testing::FakeSteadyClock clock;
  const auto renderer = testing::MakeRenderer(clock);
  RenderMemoryReport memory(*renderer);
  context.memory = &memory;
  std::vector<std::int32_t> sampled;
  std::vector<std::int32_t> native;
  // Records the size and returns a filled crop, so the number of entries shows how many neighbours
  // were sampled.
  context.sample_crop = [&](const cv::Mat&, const Matrix3&, std::int32_t size, const EdgeFillPlanPtr&,
                            cv::Mat& out) {
    sampled.push_back(size);
    out = cv::Mat(size, size, CV_32FC3, cv::Scalar::all(0.5));
  };
  context.native_detail_crop = [&](std::int32_t offset, const cv::Mat* frame, cv::Mat&) {
    EXPECT_NE(frame, nullptr);
    native.push_back(offset);
    return true;
  };
  const cv::Mat frame(8, 8, CV_32FC3);
  BuildNeighbourDetailProducts(context, 1, frame, "a");
  // Fifty landmarks are below the minimum, so the neighbour at -1 is refused with "landmarks"
  // although its crop geometry is valid.
  answer = Tracked(50);
  BuildNeighbourDetailProducts(context, -1, frame, "b");
  ASSERT_EQ(context.detail_products.size(), 2U);
  EXPECT_EQ(context.detail_products[1].reason, std::nullopt);
  EXPECT_EQ(context.detail_products[1].crop.rows, 512);
  EXPECT_EQ(context.detail_products[-1].reason, "landmarks");
  EXPECT_TRUE(context.detail_products[-1].crop.empty());
  EXPECT_EQ(context.detail_products[-1].geometry.crop.crop_size, 512);
  EXPECT_EQ(sampled, std::vector<std::int32_t>{512});
  // One crop of 512 by 512 pixels with three floats each, 3145728 bytes. The refused neighbour
  // adds nothing.
  EXPECT_EQ(memory.product_bytes, 512U * 512U * 3U * sizeof(float));
  // The native crop is requested for both offsets, so it does not depend on the landmark check.
  EXPECT_EQ(native, (std::vector<std::int32_t>{1, -1}));
}

}  // namespace
}  // namespace quorbelix::native
