// The temporal stages of a render attempt on the photograph through a FakeHost: the neighbour
// window never asks for an undeclared frame, a frame's analysis is computed once across renders,
// the tracker's frame source fetches each frame at most once per query, and a face sliding past
// the frame border is filled from a frame in which it is whole.

#include "renderer/attempt/temporal_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "imaging/task_group.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/source_frame_plan.h"
#include "temporal/edge_fill_similarity.h"
#include "tests/renderer/attempt/attempt_stages_fixture.h"
#include "tracking/face_track_analysis_cache.h"
#include "tracking/segment_layout.h"

namespace quorbelix::testing {
namespace {

using native::AttemptState;
using native::TemporalStages;

// Drives TemporalStages over a prepared AttemptState inside a fake host's render. A test sets
// arguments_, window_ and source_ before it calls RunWith, since the host and the attempt are
// built from them there, and creates its TemporalStages inside the body, where the state is alive.
class TemporalStagesTest : public AttemptStagesFixture {
 protected:
  // One render with `setup` applied to the host; `body` runs on the worker over a prepared
  // attempt with the given declared window.
  FakeHost::Record RunWith(const std::function<void(FakeHost&)>& setup,
                           const std::function<void(AttemptState&)>& body) {
    // Each call gets a new host, but renderer_ belongs to the fixture, so caches filled by one
    // call are still there in the next. Tests that need empty caches replace renderer_ first.
    // setup runs after the default frame at time 0 has been added and can add more frames.
    FakeHost host;
    host.AddSourceFrame(0.0, source_);
    host.SetOutputFrame(FakeFrame::Make(source_.bounds, 4, false, [](int, int, int) { return 0.0f; }));
    host.SetSettings(Settings(0.5));
    if (setup) setup(host);
    arguments_.render_rect = source_.bounds;
    return host.Render([&](native::RenderExchange& exchange) {
      AttemptState state(*renderer_, exchange, arguments_, clock_.Now());
      Prepare(state);
      // Assigned after Prepare, so the window that the body sees is the one the test chose.
      state.frame_window = window_;
      body(state);
      return Status::Ok();
    });
  }

  // The photograph moved `dx` pixels to the right (black where it has no pixels).
  FakeFrame Slid(int dx) const {
    // Column x shows the photograph's column x - dx. With dx = 3 the three leftmost columns have
    // no source column and turn black; a negative dx blackens the right side. Alpha is answered
    // before the range check, so the black part stays opaque.
    const FakeFrame& photo = photo_;
    return FakeFrame::Make(photo.bounds, 4, false, [&](int x, int y, int c) {
      const int from = x - dx;
      if (c == 3) return 1.0f;
      if (from < photo.bounds.x0 || from >= photo.bounds.x1) return 0.0f;
      return photo.At(from, y, c);
    });
  }

  // Keeps the recorded order, which is what makes the first entry the attempt's own acquisition;
  // what is left was asked for by the stages under test.
  static std::vector<native::RenderDataRequest> SourceRequests(const FakeHost::Record& record) {
    std::vector<native::RenderDataRequest> out;
    for (const auto& request : record.requests) {
      if (request.kind == native::RenderRequestKind::kSourceImage) out.push_back(request);
    }
    // The first is the attempt's own acquisition of the rendered frame.
    if (!out.empty()) out.erase(out.begin());
    return out;
  }

  DeclaredFrameRange window_{0.0, 0.0};
  const FakeFrame photo_ = Photo();
};

// Compares FetchSourceFrame with a plain restatement of the rule, allowed, over 24 random rounds.
// Two things must agree with it: which calls return a frame, and which requests reach the host.
// Refused times must show up in the log as a single line for the attempt.
TEST_F(TemporalStagesTest, FetchSourceFrameNeverAsksOutsideWhatTheRenderDeclared) {
  // A fixed seed repeats the same rounds from run to run, so a failing round can be reproduced.
  std::mt19937 random(20261218);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 24; ++round) {
    const bool fractional = round % 2 == 1;
    // Odd rounds render between frames, at a quarter, half or three quarters: round 1 adds 0.25 *
    // 2 = 0.5, round 3 adds 0.25 and round 5 adds 0.75. Even rounds render at time 0.
    const double current = fractional ? std::floor(unit(random) * 20.0) + 0.25 * (1 + round % 3) : 0.0;
    window_ = {std::floor(current) - std::floor(unit(random) * 4.0),
               std::floor(current) + std::floor(unit(random) * 4.0)};
    arguments_.frame_time = current;
    arguments_.declared_source_frames.reset();
    // Every third round leaves the plan unset, and then the window alone decides.
    if (round % 3 != 0) {
      std::vector<double> planned;
      // The plan reaches two frames beyond the window on both sides, so some planned times lie
      // outside it and must still be refused.
      for (double t = window_.first - 2.0; t <= window_.last + 2.0; t += 1.0) {
        if (unit(random) < 0.6) planned.push_back(t);
      }
      arguments_.declared_source_frames = planned;
    }
    std::vector<double> asked;
    for (int i = 0; i < 12; ++i) {
      const double offset = std::round(unit(random) * 14.0 - 7.0);
      // Offsets count either from the render time or from its whole frame. A render at 10.5 thus
      // asks for times such as 12.5 and 12.0, which the rule has to tell apart.
      asked.push_back(unit(random) < 0.5 ? current + offset : std::floor(current) + offset);
    }
    // The rendered time is allowed whatever was declared. Any other time must lie in the window
    // and, if there is a plan, in the plan as well.
    const auto allowed = [&](double t) {
      if (t == current) return true;
      if (!DeclaredFrameWindowContains(window_, t)) return false;
      return !arguments_.declared_source_frames ||
             native::SourceFramePlanContains(*arguments_.declared_source_frames, t);
    };
    // The log spans all rounds, so each round counts only the lines added after this point.
    const std::size_t lines_before = LinesWith("render undeclared_").size();
    const FakeHost::Record record = RunWith(
        [&](FakeHost& host) {
          // The host can supply every time that may be asked for: these run from -7 to 26.75 in
          // quarter steps. A null result therefore means that the stage refused and not that the
          // host had no frame.
          for (double t = -12.0; t <= 32.0; t += 0.25) host.AddSourceFrame(t, source_);
        },
        [&](AttemptState& state) {
          TemporalStages stages(state);
          for (double t : asked) {
            const bool got = stages.FetchSourceFrame(t) != nullptr;
            EXPECT_EQ(got, allowed(t)) << "time " << t << " round " << round;
          }
        });
    for (const auto& request : SourceRequests(record)) {
      EXPECT_TRUE(allowed(request.time)) << "undeclared request at " << request.time << " round " << round;
    }
    const bool any_undeclared =
        std::any_of(asked.begin(), asked.end(), [&](double t) { return !allowed(t); });
    const std::size_t lines = LinesWith("render undeclared_").size() - lines_before;
    // One line is expected however many times were refused in the attempt, and none if all were
    // allowed.
    EXPECT_EQ(lines, any_undeclared ? 1u : 0u) << "round " << round;
  }
}

// Covers which neighbour offsets a render needs, which stage bits each one carries, and how an
// offset becomes a frame time when the render lies between frames.
TEST_F(TemporalStagesTest, NeighbourOffsetsFollowTheRadiiAndKeyframes) {
  arguments_.frame_time = 0.0;
  RunWith({}, [&](AttemptState& state) {
    TemporalStages stages(state);
    stages.window.denoise_radius = 1;
    stages.window.detail_radius = 2;
    stages.window.detail_stages_on = true;
    stages.window.enhanced_references = {{5, 0.5f}, {6, 0.0f}};
    stages.window.keyframe_offsets = std::vector<std::int32_t>{-9, 0, 12};
    stages.window.current_is_keyframe = true;
    struct Case {
      std::int32_t offset;
      bool needed;
      std::int32_t bits;
    };
    // Offset 1 lies within both radii and gets 1 | 2 = 3, while -2 lies only within the detail
    // radius and gets 2. Offset 5 is a reference with a weight above zero and gets 2 | 4 = 6; 6
    // has weight 0 and is not needed. The keyframes -9 and 12 are needed but carry no bits, so
    // needed must not be derived from the bits.
    for (const Case& c : {Case{0, true, 3}, Case{1, true, 3}, Case{-2, true, 2}, Case{3, false, 0},
                          Case{5, true, 6}, Case{6, false, 0}, Case{-9, true, 0}, Case{12, true, 0}}) {
      EXPECT_EQ(stages.IsNeighbourOffsetNeeded(c.offset), c.needed) << c.offset;
      EXPECT_EQ(stages.NeighbourStageBits(c.offset), c.bits) << c.offset;
    }
    EXPECT_TRUE(stages.IsKeyframeNeighbourOffset(1));  // the current frame is a keyframe
    stages.window.adjacency = 1;                       // the motion velocity's adjacent frames
    // Adjacency adds bit 8 to the neighbour -1, giving 11, but not to offset 0, which keeps 3.
    // Offset 0 is also no keyframe neighbour although it is in the keyframe list, because it is
    // the current frame.
    EXPECT_EQ(stages.NeighbourStageBits(-1), 1 | 2 | 8);
    EXPECT_EQ(stages.NeighbourStageBits(0), 3);
    EXPECT_FALSE(stages.IsKeyframeNeighbourOffset(0));
  });
  // A fractional render: within the radius render time + offset, a keyframe beyond it the whole
  // frame + offset, that frame kept inside the clip first (a render half a frame past the clip's
  // last frame counts from the last frame).
  struct TimeCase {
    double render;
    double clip_last;
    std::int32_t offset;
    bool whole;
    double expected;
  };
  // With radius 2, render 10.4 and offset 1 give 11.4, while offset 5 starts from the whole frame
  // 10 and gives 15. Render 10.5 rounds up to 11, so offset 4 gives 15; in a clip ending at 10 the
  // base is held at 10 and gives 14. Only the base is held inside the clip: 14 itself lies past
  // the end. Without whole the fraction stays, as in 10.5 - 4 = 6.5.
  for (const TimeCase& c : {TimeCase{10.4, 100, 1, true, 11.4}, TimeCase{10.4, 100, 5, true, 15.0},
                            TimeCase{10.4, 100, 5, false, 15.4}, TimeCase{10.4, 100, -5, true, 5.0},
                            TimeCase{10.0, 100, 5, true, 15.0}, TimeCase{10.5, 100, 4, true, 15.0},
                            TimeCase{10.5, 10, 4, true, 14.0}, TimeCase{10.5, 10, -4, true, 6.0},
                            TimeCase{10.5, 10, -8, true, 2.0}, TimeCase{10.5, 10, 1, true, 11.5},
                            TimeCase{10.5, 10, -4, false, 6.5}}) {
    EXPECT_DOUBLE_EQ(native::FrameTimeForOffset(c.render, 0.0, c.clip_last, c.offset, 2, c.whole), c.expected)
        << c.render << " clip_last=" << c.clip_last << " offset=" << c.offset;
  }
}

// ---- Shared single-frame analysis ----

TEST_F(TemporalStagesTest, TwoRendersOfOneFrameRunTheDetectorOnce) {
  std::atomic<int> computing{0};
  // Each thread writes its own element and the vector is not resized while they run, so the slots
  // need no lock.
  std::vector<std::shared_ptr<const native::TemporalAnalysisValue>> values(2);
  const auto render = [&](int index) {
    RunWith({}, [&](AttemptState& state) {
      TemporalStages stages(state);
      cv::Mat matrix;
      ++computing;
      const Status status = stages.AnalyzeTemporalFrame(0.0, state.source.get(), matrix, true, "photo",
                                                        state.render, 1.0, values[index]);
      EXPECT_TRUE(status.ok()) << status.message;
    });
  };
  std::thread first(render, 0);
  // The second render starts once the first holds the reservation.
  while (renderer_->TemporalAnalyses().ReservationCount() == 0 && renderer_->TemporalAnalyses().Size() == 0) {
    std::this_thread::yield();
  }
  std::thread second(render, 1);
  first.join();
  second.join();
  EXPECT_EQ(LinesWith("temporal analysis cache miss time=0.000000").size(), 1u);
  // The text matches both a plain hit and a hit after waiting, because the second render may
  // arrive before or after the first one publishes.
  EXPECT_EQ(LinesWith("temporal analysis cache hit").size(), 1u);
  ASSERT_TRUE(values[0] && values[1]);
  // The same object, not merely an equal one: the second render shares what the first one
  // published.
  EXPECT_EQ(values[0], values[1]);
  EXPECT_TRUE(values[0]->landmarks_valid);
  EXPECT_EQ(values[0]->landmarks.size(), 203u);
  EXPECT_GE(values[0]->selected, 0);
}

// The test itself takes the reservation and plays the computing render on a second thread, while
// AnalyzeTemporalFrame waits on the same key. Publishing must hand the waiter that very value;
// abandoning or throwing must let it take over and compute.
TEST_F(TemporalStagesTest, AWaiterTakesThePublishedValueOrComputesWhenTheComputingRenderGivesUp) {
  struct Case {
    const char* name;
    int ending;  // 0 publish, 1 abandon, 2 the computing render throws
    const char* line;
  };
  for (const Case& c : {Case{"publish", 0, "temporal analysis cache hit-after-wait time=0.000000"},
                        Case{"abandon", 1, "temporal analysis cache miss time=0.000000"},
                        Case{"throw", 2, "temporal analysis cache miss time=0.000000"}}) {
    // A new renderer starts with an empty cache, without which the value left by the previous case
    // would be found at once.
    renderer_ = MakeRenderer(clock_);
    const std::size_t before = LinesWith(c.line).size();
    std::shared_ptr<const native::TemporalAnalysisValue> out;
    // An otherwise empty value, so the waiter can hold this pointer only if it was handed over and
    // not computed.
    auto published = std::make_shared<native::TemporalAnalysisValue>();
    RunWith({}, [&](AttemptState& state) {
      TemporalStages stages(state);
      ASSERT_TRUE(stages.EnsureTemporalLocalization().ok());
      // Must be built from the same time, identity, rectangle and scale as the analysis call
      // below, or the two would not meet on one reservation.
      const native::TemporalCacheKey key = stages.TemporalKey(0.0, "photo", state.render, 1.0);
      std::shared_ptr<const native::TemporalAnalysisValue> none;
      native::TemporalCache::Reservation claim;
      ASSERT_EQ(renderer_->TemporalAnalyses().TryLookupOrReserve(key.generation, key, none, claim),
                native::kReservationReserved);
      // The computing render ends once the waiter has begun waiting.
      std::thread computing([&, claim = std::move(claim)]() mutable {
        while (renderer_->TemporalAnalyses().WaiterCount() == 0) std::this_thread::yield();
        if (c.ending == 0) {
          claim.Publish(published);
        } else if (c.ending == 1) {
          claim.Abandon();
        } else {
          try {
            // The claim moves into a local so that unwinding destroys it unpublished. This shows
            // that a reservation gives up its key on destruction; otherwise the waiter would stay
            // blocked.
            auto held = std::move(claim);
            throw std::runtime_error("computing render failed");
          } catch (const std::runtime_error&) {
          }
        }
      });
      cv::Mat matrix;
      const Status status =
          stages.AnalyzeTemporalFrame(0.0, state.source.get(), matrix, true, "photo", state.render, 1.0, out);
      // Joined inside the body, while the locals that the thread refers to are still alive.
      computing.join();
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.message;
    });
    EXPECT_EQ(LinesWith(c.line).size() - before, 1u) << c.name;
    ASSERT_TRUE(out) << c.name;
    if (c.ending == 0) {
      EXPECT_EQ(out, published);
    } else {
      EXPECT_TRUE(out->landmarks_valid) << c.name;
    }
  }
}

TEST_F(TemporalStagesTest, ABumpedGenerationEndsTheLookupAndTheWaitAsCancelled) {
  RunWith({}, [&](AttemptState& state) {
    TemporalStages stages(state);
    ASSERT_TRUE(stages.EnsureTemporalLocalization().ok());
    native::TemporalCache& cache = renderer_->TemporalAnalyses();
    // The key keeps the generation it was made with, so it is out of date once Invalidate has run
    // below.
    const native::TemporalCacheKey key = stages.TemporalKey(0.0, "photo", state.render, 1.0);
    native::TemporalCache::Reservation claim;
    std::shared_ptr<const native::TemporalAnalysisValue> out;
    ASSERT_EQ(cache.TryLookupOrReserve(key.generation, key, out, claim), native::kReservationReserved);
    // The generation moves once the lookup waits for the other claim.
    std::thread bump([&] {
      while (cache.WaiterCount() == 0) std::this_thread::yield();
      cache.Invalidate();
    });
    // Stays a separate reservation from claim: the lookup waits on the one held by this test and
    // must not end up with one of its own.
    native::TemporalCache::Reservation mine;
    Status status = stages.LookupOrReserveTemporalAnalysis(key, 0.0, out, mine);
    bump.join();
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, "Temporal analysis wait was cancelled.");
    // The same key again, now with the generation already moved. The lookup is refused at the
    // start without any waiting, hence the other message.
    status = stages.LookupOrReserveTemporalAnalysis(key, 0.0, out, mine);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, "Temporal analysis generation is stale.");
    cv::Mat matrix;
    // The conversion watches the generation as well, so an attempt begun before the change stops
    // here too instead of converting a frame for nothing.
    status = stages.ConvertHostFrameToRgb(*state.source, matrix, true);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, "Host-frame conversion became obsolete.");
  });
}

TEST_F(TemporalStagesTest, AFrameWithoutAFaceIsPublishedWithNothingSelected) {
  // A flat, opaque grey gives the detector no face to find.
  source_ = FakeFrame::Make(source_.bounds, 4, false, [](int, int, int c) { return c == 3 ? 1.0f : 0.3f; });
  for (int render = 0; render < 2; ++render) {
    RunWith({}, [&](AttemptState& state) {
      TemporalStages stages(state);
      cv::Mat matrix;
      std::shared_ptr<const native::TemporalAnalysisValue> out;
      ASSERT_TRUE(
          stages.AnalyzeTemporalFrame(0.0, state.source.get(), matrix, true, "grey", state.render, 1.0, out)
              .ok());
      ASSERT_TRUE(out);
      EXPECT_TRUE(out->detections.empty());
      EXPECT_EQ(out->selected, -1);
      EXPECT_FALSE(out->landmarks_valid);
    });
  }
  // One miss for two renders shows that the result "no face" is cached like any other and is not
  // computed again in the second render. The "time=" in the hit text leaves out a hit after
  // waiting, which cannot occur here as the renders run in turn.
  EXPECT_EQ(LinesWith("temporal analysis cache miss").size(), 1u);
  EXPECT_EQ(LinesWith("temporal analysis cache hit time=").size(), 1u);
}

// A conversion made ahead is what the next conversion of its own frame takes, once, counted there
// as a conversion in place is; a conversion of another frame leaves it waiting, and one dropped is
// never counted. The frame's pixels change after each conversion ahead ends, so a matrix shows
// which conversion made it.
TEST_F(TemporalStagesTest, AConversionAheadIsTakenOnceByItsOwnFrameAndCountedThere) {
  RunWith({}, [&](AttemptState& state) {
    native::HostConversionDiagnostics diagnostics;
    state.host_conversion = &diagnostics;
    TemporalStages stages(state);
    // Builds a packed image of 4 x 3 pixels with four floats each: 48 floats in all and 64 bytes a
    // row. data points into the image's own vector, so the pixels must be overwritten in place and
    // the vector must not be resized.
    const auto frame = [](float value) {
      auto image = std::make_unique<native::RenderImage>();
      image->bounds = {0, 0, 4, 3};
      image->components = 4;
      image->owned_pixels.assign(4 * 3 * 4, value);
      image->data = image->owned_pixels.data();
      image->row_bytes = 4 * 4 * static_cast<std::int64_t>(sizeof(float));
      return image;
    };
    const auto start_ahead = [&](native::RenderImage& image, float later) {
      const ScopedSequentialTasks sequential;  // the conversion ends before ConvertAhead returns
      stages.ConvertAhead(image);
      std::fill(image.owned_pixels.begin(), image.owned_pixels.end(), later);
    };
    // Reads one sample as a fingerprint of the whole frame, since all its pixels are equal. -1
    // stands for a conversion that left no matrix.
    const auto converted = [&](const native::RenderImage& image) {
      cv::Mat matrix;
      EXPECT_TRUE(stages.ConvertHostFrameToRgb(image, matrix, false).ok());
      return matrix.empty() ? -1.0f : matrix.at<cv::Vec3f>(1, 2)[0];
    };
    // Uses the uncounted conversion under the attempt's input encoding, so working out the
    // expected value does not disturb temporal_count.
    const auto expected = [&](float value) {
      return native::ConvertHostFrameUncounted(state.settings.input_encoding, *frame(value))
          .matrix.at<cv::Vec3f>(1, 2)[0];
    };
    // If both inputs converted to the same value, the checks below could not tell a conversion
    // made ahead from one made in place.
    ASSERT_NE(expected(0.25f), expected(0.75f));
    const auto first = frame(0.25f);
    const auto second = frame(0.5f);
    start_ahead(*first, 0.75f);
    EXPECT_EQ(converted(*second), expected(0.5f));
    EXPECT_EQ(converted(*first), expected(0.25f));  // the one made ahead
    EXPECT_EQ(converted(*first), expected(0.75f));  // taken once: converted in place
    // One for the second frame, one for the conversion ahead when it is taken, and one for the
    // conversion in place.
    EXPECT_EQ(diagnostics.temporal_count, 3u);
    start_ahead(*first, 1.0f);
    stages.DropConversionAhead();
    EXPECT_EQ(diagnostics.temporal_count, 3u);
    EXPECT_EQ(converted(*first), expected(1.0f));
    EXPECT_EQ(diagnostics.temporal_count, 4u);
  });
}

// A fetched frame analysed ahead of its identity: the conversion ahead is taken by the analysis
// (the next conversion then converts in place) unless the cache already holds the time under
// another identity; a miss publishes the analysis made ahead, equal to one made in place, with its
// conversion counted there; a hit drops it uncounted. The frame turns grey after the analysis
// ahead, so a value with landmarks was made ahead and a uniform conversion was made in place.
TEST_F(TemporalStagesTest, AFetchedFrameAnalysedAheadIsPublishedOnAMissAndDroppedOnAHit) {
  // The reference analysis, made from the intact photograph without anything ahead. Its renderer
  // is replaced before the cases run, so it is only compared and not found in a cache.
  std::shared_ptr<const native::TemporalAnalysisValue> in_place;
  RunWith({}, [&](AttemptState& state) {
    TemporalStages stages(state);
    cv::Mat matrix;
    ASSERT_TRUE(stages
                    .AnalyzeTemporalFrame(1.0, state.source.get(), matrix, false, "photo", state.render, 1.0,
                                          in_place)
                    .ok());
  });
  ASSERT_TRUE(in_place && in_place->landmarks_valid);
  struct Case {
    const char* name;
    const char* held_before;  // an identity the cache holds the time under before the analysis ahead
    bool hit_after;           // the frame's own analysis is published after it
    bool taken;               // the analysis ahead took the conversion ahead
    std::size_t conversions;  // counted
  };
  // On the miss, the next conversion and the published analysis count one each. With the time held
  // under another identity, nothing is analysed ahead: the next conversion takes the one made
  // ahead and the analysis converts in place, again two. On the hit only the next conversion
  // counts, as the analysis ahead is dropped.
  for (const Case& c : {Case{"miss", nullptr, false, true, 2}, Case{"held", "other", false, false, 2},
                        Case{"hit", nullptr, true, true, 1}}) {
    renderer_ = MakeRenderer(clock_);
    const std::size_t misses = LinesWith("temporal analysis cache miss time=1.000000").size();
    auto published = std::make_shared<native::TemporalAnalysisValue>();
    RunWith({}, [&](AttemptState& state) {
      native::HostConversionDiagnostics diagnostics;
      state.host_conversion = &diagnostics;
      TemporalStages stages(state);
      ASSERT_TRUE(stages.EnsureTemporalLocalization().ok());
      const native::RenderImage& source = *state.source;
      auto frame = std::make_unique<native::RenderImage>();
      frame->bounds = source.bounds;
      frame->components = source.components;
      // Counted in floats. The copy is packed, while the source may have padding or another stride
      // in row_bytes, so the rows are copied one at a time.
      const std::size_t row = static_cast<std::size_t>(source.bounds.width() * source.components);
      frame->owned_pixels.resize(row * static_cast<std::size_t>(source.bounds.height()));
      for (std::int32_t y = 0; y < source.bounds.height(); ++y) {
        const auto* from = reinterpret_cast<const unsigned char*>(source.data) + y * source.row_bytes;
        std::memcpy(frame->owned_pixels.data() + y * row, from, row * sizeof(float));
      }
      frame->data = frame->owned_pixels.data();
      frame->row_bytes = static_cast<std::int64_t>(row * sizeof(float));
      native::TemporalCache& cache = renderer_->TemporalAnalyses();
      // Published under another identity for the same time, which is enough to keep AnalyzeAhead
      // from taking the conversion.
      if (c.held_before != nullptr) {
        const native::TemporalCacheKey key = stages.TemporalKey(1.0, c.held_before, state.render, 1.0);
        cache.Publish(key.generation, key, published);
      }
      {
        const ScopedSequentialTasks sequential;  // the conversion ends before ConvertAhead returns
        stages.ConvertAhead(*frame);
      }
      stages.AnalyzeAhead(1.0, *frame, state.render, 1.0);
      // From here on, pixels read from the frame are uniform grey, and only work finished earlier
      // still shows the photograph.
      std::fill(frame->owned_pixels.begin(), frame->owned_pixels.end(), 0.3f);
      if (c.hit_after) {
        const native::TemporalCacheKey key = stages.TemporalKey(1.0, "photo", state.render, 1.0);
        cache.Publish(key.generation, key, published);
      }
      cv::Mat next;
      ASSERT_TRUE(stages.ConvertHostFrameToRgb(*frame, next, false).ok());
      double lowest = 0.0;
      double highest = 0.0;
      // minMaxLoc accepts a single channel, hence the reshape. Equal extremes mean a grey matrix
      // made in place, so the conversion ahead had already been taken by the analysis; different
      // extremes mean that this call took it itself.
      cv::minMaxLoc(next.reshape(1), &lowest, &highest);
      EXPECT_EQ(lowest == highest, c.taken) << c.name;

      cv::Mat matrix;
      std::shared_ptr<const native::TemporalAnalysisValue> out;
      ASSERT_TRUE(
          stages.AnalyzeTemporalFrame(1.0, frame.get(), matrix, false, "photo", state.render, 1.0, out).ok());
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(diagnostics.temporal_count, c.conversions) << c.name;
      if (c.hit_after) {
        EXPECT_EQ(out, published);
        // A hit needs no pixels, so no matrix is handed out.
        EXPECT_TRUE(matrix.empty());
      } else if (c.taken) {
        ASSERT_EQ(out->landmarks.size(), in_place->landmarks.size());
        for (std::size_t i = 0; i < out->landmarks.size(); ++i) {
          EXPECT_EQ(out->landmarks[i].x, in_place->landmarks[i].x) << i;
          EXPECT_EQ(out->landmarks[i].y, in_place->landmarks[i].y) << i;
        }
        // Exact equality is asked for: the analysis ahead must take the same steps on the same
        // pixels as the one in place.
        EXPECT_EQ(out->crop.forward, in_place->crop.forward);
        EXPECT_EQ(out->histogram, in_place->histogram);
        EXPECT_EQ(out->fingerprint, in_place->fingerprint);
        EXPECT_EQ(out->selected, in_place->selected);
        EXPECT_FALSE(matrix.empty());
      } else {
        EXPECT_FALSE(out->landmarks_valid) << c.name;  // analysed in place on the grey frame
      }
    });
    EXPECT_EQ(LinesWith("temporal analysis cache miss time=1.000000").size() - misses, c.hit_after ? 0u : 1u)
        << c.name;
  }
}

// ---- Tracking frame source ----

TEST_F(TemporalStagesTest, TheTrackerFetchesEachFrameOnceAndNeverTheCurrentOne) {
  // Time 0 is the rendered frame and the clip ends at 7, so tracking can ask the host for frames 1
  // to 7 at most.
  arguments_.frame_time = 0.0;
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 7.0;
  window_ = {0.0, 7.0};
  std::vector<std::map<double, int>> per_query;
  const FakeHost::Record record = RunWith(
      [&](FakeHost& host) {
        // The face moves 3 pixels a frame, a slow motion that the tracker can follow.
        for (int k = 1; k <= 7; ++k) host.AddSourceFrame(k, Slid(3 * k));
      },
      [&](AttemptState& state) {
        TemporalStages stages(state);
        FaceTrackAnalysisCache cache(64u << 20, 32);
        const SegmentLayout layout = ClipTrackingLayout(0.0, 7.0);
        native::RenderTrackFrameSource source = stages.MakeTrackFrameSource();
        // Two queries share one frame source and one analysis cache. Releasing the tracking frame
        // after each query drops the fetched frame, so the second query may fetch a frame again,
        // which is why the bound below is two.
        for (double time : {0.0, 3.0}) {
          FrameGeometry geometry;
          const Status status =
              cache.Geometry(time, layout, 0, TemporalConsistencyMode::kStandard, source, geometry, {});
          stages.ReleaseTrackingFrame();
          EXPECT_TRUE(status.ok()) << status.message;
          EXPECT_TRUE(geometry.tracked);
        }
        EXPECT_GE(stages.tracking_statistics.analysed, 7);
      });
  std::map<double, int> fetched;
  // Counts the host's requests by time, with the attempt's own acquisition already removed.
  for (const auto& request : SourceRequests(record)) ++fetched[request.time];
  // Frame 0 is already at hand as the attempt's source, so asking the host for it would be a
  // second fetch of the same picture.
  EXPECT_EQ(fetched.count(0.0), 0u) << "the current frame was fetched";
  for (const auto& [time, count] : fetched) EXPECT_LE(count, 2) << time;  // once per query at most
  EXPECT_EQ(fetched.size(), 7u);
}

TEST_F(TemporalStagesTest, TheFrameSourceReportsMissingMismatchedAndChangedFrames) {
  arguments_.frame_time = 0.0;
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 4.0;
  window_ = {0.0, 4.0};
  // Smaller than the rendered frame, to provoke the format mismatch. Frame 3 is not added at all,
  // to provoke the missing frame.
  const FakeFrame small = FakeFrame::Make({0, 0, 256, 256}, 4, false, [](int, int, int) { return 0.5f; });
  RunWith(
      [&](FakeHost& host) {
        host.AddSourceFrame(1.0, Slid(4));
        host.AddSourceFrame(2.0, small);
        host.AddSourceFrame(4.0, Slid(8));
      },
      [&](AttemptState& state) {
        TemporalStages stages(state);
        native::RenderTrackFrameSource source = stages.MakeTrackFrameSource();
        FrameRecordKey key;
        struct Case {
          std::int64_t frame;
          const char* message;
        };
        // Both failures use the same status code, so the message is what tells them apart.
        for (const Case& c : {Case{3, "The host did not supply frame 3 for face tracking."},
                              Case{2, "Frame 2 differs in format from the rendered frame."}}) {
          const Status status = source.Key(c.frame, key);
          EXPECT_EQ(status.code, StatusCode::kHostInputMissing);
          EXPECT_EQ(status.message, c.message);
        }
        ASSERT_TRUE(source.Key(1, key).ok());
        // Altering the identity makes it look as if the host had returned other pixels between Key
        // and Refine. Refine must then fail, or landmarks of one picture would be filed under the
        // key of another.
        key.identity += "-before";
        std::vector<Point2d> points;
        const Status changed = source.Refine(1, key, FaceDetection{}, points);
        EXPECT_EQ(changed.code, StatusCode::kHostInputMissing);
        EXPECT_EQ(changed.message, "Frame 1 changed during face tracking.");
        // Landmarks clear of the edge need no plan and fetch nothing.
        std::shared_ptr<const FrameEdgeFillPlan> plan = std::make_shared<FrameEdgeFillPlan>();
        std::vector<Point2d> clear(203, Point2d{256.0, 256.0});
        // Spreads the 203 points from x = 200 to 200 + 0.5 * 202 = 301, well inside the frame.
        for (std::size_t i = 0; i < clear.size(); ++i) clear[i].x = 200.0 + 0.5 * static_cast<double>(i);
        EXPECT_TRUE(source.RefineFilled(4, key, FaceDetection{}, clear, points, plan).ok());
        // The plan was set to a non-null value first, so a null here shows that the call cleared
        // it and did not merely leave it alone.
        EXPECT_EQ(plan, nullptr);
      });
}

// Signatures go into the attempt's window and into a cache shared by renders. A host may return
// the current frame in place of a neighbour; that copy serves this attempt, but stored in the
// shared cache it would stand for the neighbour in later renders.
TEST_F(TemporalStagesTest, ShotSignaturesAreSharedExceptForANeighbourRepeatingTheCurrentFrame) {
  arguments_.clip_first_frame = 0.0;
  arguments_.clip_last_frame = 3.0;
  window_ = {0.0, 3.0};
  RunWith({}, [&](AttemptState& state) {
    TemporalStages stages(state);
    native::ShotSignatures& cache = renderer_->ShotSignatureCache();
    // Must name the same generation, rectangle and pixel aspect ratio as the stage uses, or every
    // lookup below would miss.
    const auto key = [&](std::int64_t frame) {
      native::ShotSignatureKey k;
      k.generation = state.epochs.shot_signatures;
      k.frame = frame;
      k.rect = state.render;
      k.pixel_aspect_ratio = state.source->pixel_aspect_ratio;
      return k;
    };
    const native::RenderImage& image = *state.source;
    stages.ShotSignatureForFrame(0, image, 4, state.source_identity);
    stages.ShotSignatureForFrame(1, image, 4, state.source_identity);  // the host returned frame 0 again
    stages.ShotSignatureForFrame(2, image, 4, "frame-2");
    stages.ShotSignatureForFrame(4, image, 4, "frame-4");  // one past the clip
    // The window keeps frames 0 and 1, the repeat included, but not frame 4, which lies beyond the
    // clip's last frame 3.
    ASSERT_NE(stages.WindowSignature(0), nullptr);
    EXPECT_TRUE(stages.WindowSignature(0)->valid);
    EXPECT_NE(stages.WindowSignature(1), nullptr);
    EXPECT_NE(cache.Lookup(key(0)), nullptr);
    EXPECT_EQ(cache.Lookup(key(1)), nullptr) << "a repeat of the current frame stays out of the shared cache";
    EXPECT_NE(cache.Lookup(key(2)), nullptr);
    EXPECT_EQ(stages.WindowSignature(4), nullptr);

    // Another identity at a cached frame is computed again and republished.
    const auto before = cache.Lookup(key(2));
    stages.ShotSignatureForFrame(2, image, 4, "frame-2-changed");
    ASSERT_NE(cache.Lookup(key(2)), nullptr);
    // before still owns the old record, so the new one cannot reuse its address and the comparison
    // of pointers is meaningful.
    EXPECT_NE(cache.Lookup(key(2)), before);
    EXPECT_EQ(cache.Lookup(key(2))->identity, "frame-2-changed");

    // The edge-fill map reads through to the shared cache until stale records are found.
    EXPECT_NE(stages.CachedShotSignature(0), nullptr);
    // From here on only the attempt's own map is read. Frame 0 was copied there by the call just
    // before, while frame 2 is found in the shared cache alone and so counts as absent.
    stages.stale_signature_records = true;
    EXPECT_NE(stages.CachedShotSignature(0), nullptr) << "already in the attempt's map";
    EXPECT_EQ(stages.CachedShotSignature(2), nullptr) << "only the attempt's own records count";
  });
}

// The first call samples the crop from the frame passed in; the second gets no frame and has to be
// answered from what the first one stored.
TEST_F(TemporalStagesTest, ANativeDetailCropIsBuiltOnceAndReused) {
  RunWith({}, [&](AttemptState& state) {
    native::RenderMemoryReport report(*renderer_);
    state.memory = &report;
    TemporalStages stages(state);
    ASSERT_TRUE(native::ConvertCurrentFrame(state).ok());
    ASSERT_TRUE(ComputeFivePointCropTransform(
                    std::vector<Point2d>{{200, 220}, {300, 220}, {250, 270}, {215, 320}, {285, 320}},
                    stages.detail_crop, 512, 2.3, 0.0, -0.125)
                    .ok());
    cv::Mat first;
    cv::Mat second;
    EXPECT_TRUE(stages.NativeDetailCropForOffset(2, &state.records.frame, first));
    EXPECT_TRUE(stages.NativeDetailCropForOffset(2, nullptr, second));
    EXPECT_EQ(first.size(), cv::Size(512, 512));
    // Equal data pointers show that the stored buffer is shared, so a caller must not write into a
    // crop it was given.
    EXPECT_EQ(first.data, second.data);
    EXPECT_EQ(report.crops_built, 1);
    EXPECT_EQ(report.crops_reused, 1);
    cv::Mat none;
    EXPECT_FALSE(stages.NativeDetailCropForOffset(3, nullptr, none)) << "no frame in the ledger";
    // state outlives report, so the pointer is cleared before report goes out of scope. The later
    // tests do the same.
    state.memory = nullptr;
  });
}

// Tells a crop taken from the work ahead from one sampled on demand by blanking the frame in
// between: the former still shows the photograph, the latter is black.
TEST_F(TemporalStagesTest, ANativeDetailCropSampledAheadIsTheOneBuiltWhileItsGeometryHolds) {
  RunWith({}, [&](AttemptState& state) {
    native::RenderMemoryReport report(*renderer_);
    state.memory = &report;
    ASSERT_TRUE(native::ConvertCurrentFrame(state).ok());
    // A clone of its own, because the test overwrites these pixels and the attempt's frame must
    // stay intact. The ledger shares this buffer, so blanking it here blanks the ledger's frames
    // too.
    cv::Mat frame = state.records.frame.clone();
    native::RenderMemoryFrameCounters counters;
    native::DetailFrameLedger ledger(&counters);
    ledger.Store(2, frame, "frame-2", 8);
    ledger.Store(-1, frame, "frame-1", 8);
    // Moves the five points sideways with left, so 200 and 260 give two crops of the same size at
    // different positions.
    const auto crop_at = [](double left, CropTransform& crop) {
      return ComputeFivePointCropTransform(
                 std::vector<Point2d>{
                     {left, 220}, {left + 100, 220}, {left + 50, 270}, {left + 15, 320}, {left + 85, 320}},
                 crop, 512, 2.3, 0.0, -0.125)
          .ok();
    };
    cv::Mat expected;
    {
      // A separate object samples the expected crop in the ordinary way, so nothing it stored can
      // serve the object under test.
      TemporalStages plain(state);
      plain.ledger = &ledger;
      ASSERT_TRUE(crop_at(200, plain.detail_crop));
      ASSERT_TRUE(plain.NativeDetailCropForOffset(2, nullptr, expected));
    }
    // Clears what the plain sampling counted, so that the totals below belong to stages alone.
    report.crops_built = 0;
    report.product_bytes = 0;

    TemporalStages stages(state);
    stages.ledger = &ledger;
    ASSERT_TRUE(crop_at(200, stages.detail_crop));
    {
      // In turn, so that the crops are sampled ahead before the frame is blanked below.
      const ScopedSequentialTasks in_turn;
      const std::vector<std::int32_t> offsets{2, -1, 5};  // no frame at 5
      stages.SampleNativeDetailCropsAhead(offsets);
    }
    frame.setTo(cv::Scalar::all(0.0));
    cv::Mat here;
    ASSERT_TRUE(stages.NativeDetailCropForOffset(2, nullptr, here));
    EXPECT_EQ(cv::norm(here, expected, cv::NORM_INF), 0.0) << "the crop sampled ahead was not taken";
    // Sampled ahead at the old geometry, the crop of -1 is sampled again (from the blank frame).
    ASSERT_TRUE(crop_at(260, stages.detail_crop));
    cv::Mat there;
    ASSERT_TRUE(stages.NativeDetailCropForOffset(-1, nullptr, there));
    EXPECT_EQ(cv::norm(there, cv::NORM_INF), 0.0) << "a crop sampled at another geometry was taken";
    // Two crops were handed out: the one for 2 sampled ahead, and the one for -1 sampled anew. The
    // outdated crop of -1 is not counted.
    EXPECT_EQ(report.crops_built, 2);
    EXPECT_EQ(report.crops_reused, 0);
    // Each crop takes 512 x 512 x 3 x 4 = 3145728 bytes, so the two make 6291456.
    EXPECT_EQ(report.product_bytes, 2u * 512u * 512u * 3u * sizeof(float));
    cv::Mat none;
    EXPECT_FALSE(stages.NativeDetailCropForOffset(5, nullptr, none));
    state.memory = nullptr;
  });
}

// A crop sampled elsewhere and handed over stands for the crop of its offset, with the same
// bookkeeping, only for the ledger's own frame; a failed one counts as the failed sampling.
TEST_F(TemporalStagesTest, ANativeDetailCropAdoptedFromElsewhereIsTakenForItsOwnFrameOnly) {
  RunWith({}, [&](AttemptState& state) {
    native::RenderMemoryReport report(*renderer_);
    state.memory = &report;
    ASSERT_TRUE(native::ConvertCurrentFrame(state).ok());
    const cv::Mat frame = state.records.frame.clone();
    native::RenderMemoryFrameCounters counters;
    native::DetailFrameLedger ledger(&counters);
    // All three offsets share one pixel buffer, the one that a crop must have come from to be
    // taken.
    for (const std::int32_t offset : {2, -1, 3}) ledger.Store(offset, frame, "frame", 8);
    TemporalStages stages(state);
    stages.ledger = &ledger;
    ASSERT_TRUE(ComputeFivePointCropTransform(
                    std::vector<Point2d>{{200, 220}, {300, 220}, {250, 270}, {215, 320}, {285, 320}},
                    stages.detail_crop, 512, 2.3, 0.0, -0.125)
                    .ok());
    // A flat 0.25 is unlike any sampling of the photograph, so the output shows at once whether
    // the adopted crop was used.
    const cv::Mat marker(512, 512, CV_32FC3, cv::Scalar::all(0.25));
    const cv::Mat elsewhere = frame.clone();  // the same pixels in another frame buffer
    // Three outcomes are handed over for the same geometry: a crop of the ledger's own buffer, a
    // failure with no pixels, and a crop of a different buffer. The third has equal pixels, which
    // shows that the buffer is compared and not the content.
    stages.AdoptNativeDetailCropAhead(2, ledger.Find(2, 8)->frame.image, stages.detail_crop, marker, true);
    stages.AdoptNativeDetailCropAhead(-1, ledger.Find(-1, 8)->frame.image, stages.detail_crop, cv::Mat(),
                                      false);
    stages.AdoptNativeDetailCropAhead(3, elsewhere, stages.detail_crop, marker, true);

    cv::Mat out;
    ASSERT_TRUE(stages.NativeDetailCropForOffset(2, nullptr, out));
    EXPECT_EQ(cv::norm(out, marker, cv::NORM_INF), 0.0) << "the adopted crop was not taken";
    // The frame for -1 is in the ledger and could be sampled, yet the adopted failure stands and
    // is not tried again.
    EXPECT_FALSE(stages.NativeDetailCropForOffset(-1, nullptr, out)) << "an adopted failure was not kept";
    ASSERT_TRUE(stages.NativeDetailCropForOffset(3, nullptr, out));
    EXPECT_GT(cv::norm(out, marker, cv::NORM_INF), 0.0) << "a crop of another frame buffer was taken";
    // Offset 2 counts when its adopted crop is taken and offset 3 when it is sampled in place; the
    // failure at -1 adds neither a crop nor bytes.
    EXPECT_EQ(report.crops_built, 2);
    EXPECT_EQ(report.product_bytes, 2u * 512u * 512u * 3u * sizeof(float));
    // Once the offset is cached, a later adoption changes nothing.
    stages.AdoptNativeDetailCropAhead(2, ledger.Find(2, 8)->frame.image, stages.detail_crop, cv::Mat(),
                                      false);
    ASSERT_TRUE(stages.NativeDetailCropForOffset(2, nullptr, out));
    // The failure adopted last for offset 2 had no effect, because a stored crop takes precedence
    // over work handed in later.
    EXPECT_EQ(cv::norm(out, marker, cv::NORM_INF), 0.0);
    EXPECT_EQ(report.crops_reused, 1);
    state.memory = nullptr;
  });
}

// ---- Frame-edge fill ----

// The photograph slides right by 24 pixels a frame; at frame 0 the face is cut by the left border
// and at frame 8 it is the photograph itself.
class EdgeFillTest : public TemporalStagesTest {
 protected:
  static constexpr int kStep = 24;

  // Measures the landmarks once in the intact photograph and shifts them, so the tests know where
  // the hidden part of the face lies without having to detect it in the cut frame.
  void SetUp() override {
    // Where the face is in the photograph.
    RunWith({}, [&](AttemptState& state) {
      TemporalStages stages(state);
      cv::Mat matrix;
      std::shared_ptr<const native::TemporalAnalysisValue> value;
      ASSERT_TRUE(
          stages
              .AnalyzeTemporalFrame(0.0, state.source.get(), matrix, true, "photo", state.render, 1.0, value)
              .ok());
      ASSERT_TRUE(value && value->landmarks_valid);
      whole_ = value->landmarks;
    });
    // Dropped together with the analysis just cached, so that nothing measured on the whole
    // photograph reaches the tests.
    renderer_ = MakeRenderer(clock_);
    // 8 * 24 = 192 pixels to the left. The landmarks get the same shift, and those of the cut face
    // end up at negative x, outside the frame.
    source_ = Slid(-8 * kStep);
    cut_ = whole_;
    for (Point2d& p : cut_) p.x -= 8 * kStep;
    arguments_.clip_first_frame = 0.0;
    arguments_.clip_last_frame = 48.0;
    window_ = {0.0, 48.0};
  }

  FakeHost::Record RunSliding(const std::function<void(AttemptState&, TemporalStages&)>& body) {
    return RunWith(
        [&](FakeHost& host) {
          // Frame 8 gets shift 0 and is the photograph itself. Later frames move on to the right,
          // and frame 48 with a shift of 960 is wider than the 512-pixel frame and wholly black,
          // so not every frame in the window can serve as a reference.
          for (int k = 1; k <= 48; ++k) host.AddSourceFrame(k, Slid((k - 8) * kStep));
        },
        [&](AttemptState& state) {
          // 0 lets the fill run; 1 is the Black setting, which turns it off.
          state.settings.frame_edge_fill = 0;
          TemporalStages stages(state);
          ASSERT_TRUE(native::ConvertCurrentFrame(state).ok());
          body(state, stages);
        });
  }

  std::vector<Point2d> whole_;
  std::vector<Point2d> cut_;
};

TEST_F(EdgeFillTest, AFaceBeyondTheBorderIsFilledFromAFrameWhereItIsWhole) {
  RunSliding([&](AttemptState& state, TemporalStages& stages) {
    // The scene must really need a fill, or the rest of the test would show nothing.
    ASSERT_FALSE(LandmarksClearOfFrameEdge(cut_, 512, 512));
    stages.edge_fill_active = stages.DecideEdgeFillActive(false, true);
    ASSERT_TRUE(stages.edge_fill_active);
    std::shared_ptr<const FrameEdgeFillPlan> plan;
    const Status status = stages.ResolveEdgeFillPlan(0.0, state.records.frame,
                                                     EdgeFillDetectionFromLandmarks(cut_), cut_, plan);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(plan);
    // The face moves into view with time, so the reference has to be a later frame than the cut
    // one.
    EXPECT_GT(plan->reference_frame, 0);
    EXPECT_EQ(LinesWith("render frame_edge_fill time=0.000000 filled=1").size(), 1u);

    // The same face crop in the cut frame (filled and plain) and in the photograph (truth).
    CropTransform crop;
    // Built from landmarks that differ from the whole ones by a pure shift, so the same row and
    // column of both crops show the same point of the face and can be compared directly.
    ASSERT_TRUE(ComputeLandmarkCropTransform(cut_, crop, 512, 2.3, 0.0, -0.125).ok());
    cv::Mat filled;
    cv::Mat plain;
    stages.SampleEdgeFilledFaceCrop(state.records.frame, crop.forward, 512, plan, filled);
    // A null plan gives the plain warp, which serves as the baseline on both sides of the border.
    stages.SampleEdgeFilledFaceCrop(state.records.frame, crop.forward, 512, nullptr, plain);
    std::unique_ptr<native::RenderImage> photo = stages.FetchSourceFrame(8.0);
    ASSERT_TRUE(photo);
    cv::Mat photo_rgb;
    ASSERT_TRUE(stages.ConvertHostFrameToRgb(*photo, photo_rgb, false).ok());
    CropTransform whole_crop;
    ASSERT_TRUE(ComputeLandmarkCropTransform(whole_, whole_crop, 512, 2.3, 0.0, -0.125).ok());
    cv::Mat truth;
    native::SampleFaceCrop(photo_rgb, whole_crop.forward, 512, truth);

    double beyond_error = 0.0;
    double beyond_plain = 0.0;
    double black_error = 0.0;
    double inside_error = 0.0;
    int beyond = 0;
    int inside = 0;
    // Every second row and column is enough: 256 x 256 = 65536 samples.
    for (int r = 0; r < 512; r += 2) {
      for (int c = 0; c < 512; c += 2) {
        // Maps the crop pixel back into the cut frame, where a negative x means beyond the left
        // border.
        const Point2d at =
            TransformPoint(crop.inverse, Point2d{static_cast<double>(c), static_cast<double>(r)});
        if (at.y < 2.0 || at.y > 509.0) continue;
        const cv::Vec3f f = filled.at<cv::Vec3f>(r, c);
        // Frame x lies at x + kStep * reference frame in the reference, which covers it from 0
        // (faded in over 3 pixels).
        const double in_reference = at.x + kStep * static_cast<double>(plan->reference_frame);
        // With reference frame 8, x = -100 lies at 92 in the reference and is counted, while x =
        // -190 lies at 2, still in the fade, and is left out. Samples from -30 to 2 enter neither
        // sum, which keeps the border zone out of both measures.
        if (at.x < -30.0 && in_reference > 4.0) {
          beyond_error += cv::norm(f - truth.at<cv::Vec3f>(r, c), cv::NORM_L1) / 3.0;
          beyond_plain += cv::norm(plain.at<cv::Vec3f>(r, c), cv::NORM_L1) / 3.0;
          black_error += cv::norm(truth.at<cv::Vec3f>(r, c), cv::NORM_L1) / 3.0;
          ++beyond;
        } else if (at.x > 2.0 && at.x < 509.0) {
          inside_error += cv::norm(f - plain.at<cv::Vec3f>(r, c), cv::NORM_L1) / 3.0;
          ++inside;
        }
      }
    }
    // Without enough samples the comparisons below would be empty: 0 < 0 beyond the edge, and zero
    // divided by zero inside.
    ASSERT_GT(beyond, 1000);
    ASSERT_GT(inside, 1000);
    // The reference's pose comes from its own detection (the stand-in refiner places a mean face
    // on the detector's five points), so the fill is close to the hidden face, not exact.
    EXPECT_LT(beyond_error, 0.3 * black_error) << "beyond the edge the fill is the gain-corrected reference";
    // The frames are shifted copies of one photograph, so a correct match of brightness must come
    // out near 1 in each gain.
    for (float gain : plan->gains) EXPECT_NEAR(gain, 1.0f, 0.05f) << "the same exposure in both frames";
    EXPECT_EQ(beyond_plain, 0.0) << "the plain crop is black beyond the edge";
    EXPECT_LT(inside_error / inside, 1e-4) << "inside the frame the fill is the plain warp";

    cv::Mat bgr;
    cv::cvtColor(filled, bgr, cv::COLOR_RGB2BGR);
    // Scales 0 to 1 up to 8 bits for a picture to look at; the write has no part in the checks.
    bgr.convertTo(bgr, CV_8UC3, 255.0);
    cv::imwrite(BuildPath("edge_filled_face_crop.png").string(), bgr);
  });
}

TEST_F(EdgeFillTest, BlackOrADragTurnsTheFillOffAndFilledSourcesKeyApart) {
  RunSliding([&](AttemptState& state, TemporalStages& stages) {
    EXPECT_TRUE(stages.DecideEdgeFillActive(false, true));
    EXPECT_FALSE(stages.DecideEdgeFillActive(true, true)) << "a moving render";
    EXPECT_FALSE(stages.DecideEdgeFillActive(false, false)) << "a moving-preview decoder";
    // The host's moving hint turns the fill off unless the render is sequential; an interactive
    // preview without the hint keeps it.
    struct HintCase {
      bool interactive, moving_hint, sequential, active;
    };
    // The values run interactive, moving hint, sequential, expected. The hint alone turns the fill
    // off, and sequential cancels the hint even in an interactive render.
    for (const HintCase c : {HintCase{true, false, false, true}, HintCase{false, true, false, false},
                             HintCase{true, true, true, true}}) {
      // A copy, so that the hints stay out of the attempt that the rest of the test goes on using.
      native::ProductionRenderArguments arguments = state.arguments;
      arguments.interactive = c.interactive;
      arguments.moving_hint = c.moving_hint;
      arguments.sequential = c.sequential;
      AttemptState hinted(state.renderer, state.exchange, arguments, clock_.Now());
      // The new state is not prepared here, so it needs the settings, and with them
      // frame_edge_fill = 0, copied over.
      hinted.settings = state.settings;
      EXPECT_EQ(TemporalStages(hinted).DecideEdgeFillActive(false, true), c.active)
          << c.interactive << c.moving_hint << c.sequential;
    }
    state.settings.frame_edge_fill = 1;
    EXPECT_FALSE(stages.DecideEdgeFillActive(false, true)) << "Black";
    // Restored because the plan resolved further down needs the fill allowed.
    state.settings.frame_edge_fill = 0;

    // With the fill off the tracked face needs no plan.
    FrameGeometry geometry;
    geometry.crop_valid = true;
    geometry.landmarks = cut_;
    stages.edge_fill_active = false;
    EXPECT_FALSE(stages.TrackedGeometryNeedsEdgeFill(geometry));
    stages.edge_fill_active = true;
    EXPECT_TRUE(stages.TrackedGeometryNeedsEdgeFill(geometry));
    // Exact landmarks were measured in this very frame, so they need no plan even though the same
    // points lie across the border.
    geometry.landmarks_exact = true;
    EXPECT_FALSE(stages.TrackedGeometryNeedsEdgeFill(geometry)) << "measured in the frame itself";

    // A filled prepared source is keyed apart from the plain one.
    native::PreparedSourceCache::Key key;
    // An arbitrary starting identity, chosen here so that the mixing can be recomputed below.
    key.localisation_identity = 77;
    native::PreparedSourceCache::Value value;
    std::vector<Point2d> landmarks = cut_;
    std::shared_ptr<const native::PreparedSourceCache::Value> chosen;
    const Status status = stages.ApplyEdgeFillToPreparedSource(
        key, value, EdgeFillDetectionFromLandmarks(cut_), landmarks, chosen);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(value.edge_fill_plan);
    // The plan's hash is folded in by an exclusive or and a multiplication, with unsigned
    // wrap-around. Two plans with different hashes therefore get different keys, and a filled
    // source cannot be returned for a plain one under 77.
    EXPECT_EQ(key.localisation_identity, (77u ^ value.edge_fill_plan->identity_hash) * 0x100000001b3ULL);
    EXPECT_NE(key.localisation_identity, 77u);
    // The value now carries the landmarks that belong to the filled source, one full set of 203.
    EXPECT_EQ(value.landmarks.size(), 203u);
    // Nothing was chosen in place of value, so value itself, changed in place along with key, is
    // the result.
    EXPECT_EQ(chosen, nullptr);
  });
}

}  // namespace
}  // namespace quorbelix::testing
