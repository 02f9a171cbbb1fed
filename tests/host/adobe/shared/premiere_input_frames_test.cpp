// Upstream source frames in Premiere: time derivation, raster choice, the host's frame cache, the
// asynchronous completion (late, never, twice) and the per-call frame cache.

#include "host/adobe/shared/premiere_input_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "host/adobe/shared/effect_state.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::PremiereGraphHostTest;

// Describes a host buffer anchored at the origin with packed rows: row_bytes is the width times
// four one-byte components, so 960 pixels give 3840 bytes. The valid rectangle is passed
// separately because the raster test checks the fetched frame's size against valid.x1 and
// valid.y1, not against the bounds.
native::FrameLayout OutputLayout(std::int64_t width, std::int64_t height, std::int64_t valid_width,
                                 std::int64_t valid_height) {
  native::FrameLayout layout;
  layout.bounds = {0, 0, width, height};
  layout.valid = {0, 0, valid_width, valid_height};
  layout.row_bytes = width * 4;
  layout.component_type = native::ComponentType::kUInt8;
  layout.channel_layout = native::ChannelLayout::kBgra;
  layout.alpha = native::AlphaAssociation::kStraight;
  layout.color_encoding = 2;
  layout.pixel_aspect = {1, 1};
  return layout;
}

// Gives each test a graph with one clip and an instance downsampled to a half in both directions.
// timing_ is shared by all fetches of one test, so its counters add up and the tests compare them
// as running totals, not as the cost of a single fetch.
class InputFrameTest : public PremiereGraphHostTest {
 public:
  void SetUp() override {
    PremiereGraphHostTest::SetUp();
    clip_ = SimpleGraph("/media/take1.mov", 0, 100000);
    instance_->downsample_x = {1, 2};
    instance_->downsample_y = {1, 2};
  }
  PremiereGraphSource Source() { return ClockedSource(); }
  // The PF_InData is handed out inside the WithInData callback, so the query runs there and its
  // frame is carried out through a local. The outcome has two halves: the optional frame and the
  // host error written to answer. The state stays null except in the test of given-up fetches,
  // which needs an instance it can shut down.
  std::optional<OwnedRgbaFloat32Frame> Fetch(const PremiereGraphSource& source, double frame,
                                             const native::FrameLayout& layout, PF_Err& answer,
                                             const ProductionEffectState* state = nullptr) {
    std::optional<OwnedRgbaFloat32Frame> result;
    WithInData([&](PF_InData& in) {
      result = QueryPremiereInputFrame(&in, source, frame, layout, false, false, answer, timing_, state);
    });
    return result;
  }

  int clip_ = -1;
  UpstreamAcquisitionTiming timing_;
};

TEST_F(InputFrameTest, UnderivableTimesAnswer516WithoutAHostCall) {
  auto source = Source();
  ASSERT_TRUE(source.clock);
  for (int variant = 0; variant < 2; ++variant) {
    // Each variant damages a fresh copy of a good source in one way: a clip speed of zero, by
    // which no time can be divided, or a missing track item start. Working on the original would
    // let the first fault hide the second.
    auto broken = source;
    if (variant == 0) broken.clip_speed = 0;
    if (variant == 1) broken.track_item_start_seconds.reset();
    PF_Err answer = PF_Err_NONE;
    // The count is taken just before the fetch because building the source may already have walked
    // the graph; what matters is that the fetch itself adds nothing to it.
    const int walks = host_->broker().CallCount("AcquireVideoSegmentsID");
    EXPECT_FALSE(Fetch(broken, 3, OutputLayout(960, 540, 960, 540), answer));
    EXPECT_EQ(answer, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(host_->broker().CallCount("AcquireVideoSegmentsID"), walks);
  }
  // A refused fetch still counts as a call, so two variants give 2, while no render request is
  // recorded.
  EXPECT_EQ(timing_.calls, 2u);
  EXPECT_EQ(timing_.render_requests, 0u);
}

// Checks which raster is requested and how a smaller delivery is placed in it. The request follows
// the layout even when that is larger than the scaled sequence. A 960 x 400 picture in a 540-row
// raster is centred, leaving (540 - 400) / 2 = 70 empty rows on top, whereas a picture even one
// column too wide is refused with an error and a log line.
TEST_F(InputFrameTest, RasterAndTopPadding) {
  const auto source = Source();
  struct Row {
    const char* name;
    native::FrameLayout layout;
    std::optional<std::pair<A_long, A_long>> delivered;
    std::pair<A_long, A_long> raster;
    PF_Err answer;
    std::int64_t top_padding;
  };
  const Row rows[] = {
      {"half resolution", OutputLayout(960, 540, 960, 540), std::nullopt, {960, 540}, PF_Err_NONE, 0},
      {"letterboxed return",
       OutputLayout(960, 540, 960, 540),
       std::make_pair(960, 400),
       {960, 540},
       PF_Err_NONE,
       70},
      {"one column too wide",
       OutputLayout(960, 540, 960, 540),
       std::make_pair(961, 540),
       {960, 540},
       PF_Err_BAD_CALLBACK_PARAM,
       0},
      {"allocation larger than the scaled sequence",
       OutputLayout(1000, 600, 1000, 600),
       std::nullopt,
       {1000, 600},
       PF_Err_NONE,
       0},
  };
  double frame_index = 3;  // a new frame each row, so that the host's cache answers none
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    graph().delivered_size = row.delivered;
    PF_Err answer = PF_Err_NONE;
    quorbelix::testing::CapturedDiagnosticLog log;
    const auto frame = Fetch(source, frame_index++, row.layout, answer);
    EXPECT_EQ(answer, row.answer);
    const auto request = graph().Requests().back();
    EXPECT_EQ(std::make_pair(request.params.width, request.params.height), row.raster);
    EXPECT_EQ(request.params.format, PrPixelFormat_BGRA_4444_8u);
    if (row.answer != PF_Err_NONE) {
      EXPECT_FALSE(frame);
      EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::HasSubstr(
                                   "adobe upstream pixel contract mismatch format=1634887522 size=961x540 "
                                   "expected=960x540")));
      continue;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), row.layout.valid.x1);
    EXPECT_EQ(frame->height(), row.layout.valid.y1);
    const std::size_t row_floats = static_cast<std::size_t>(frame->width()) * 4;
    // Adds up all four channels of one picture row. A padding row has alpha 0 as well as black
    // colour, so its sum is exactly 0, and the first row of the picture must come out above 0.
    auto row_sum = [&](std::int64_t y) {
      double sum = 0;
      for (std::size_t i = 0; i < row_floats; ++i)
        sum += frame->pixels()[static_cast<std::size_t>(y) * row_floats + i];
      return sum;
    };
    // Rows without padding must skip this check: top_padding - 1 would be -1, and its conversion
    // to std::size_t would index far outside the pixels.
    if (row.top_padding > 0) {
      EXPECT_EQ(row_sum(row.top_padding - 1), 0.0);
    }
    EXPECT_GT(row_sum(row.top_padding), 0.0);
  }
}

// Asks for frames 3, 3 and 4. The first fetch misses the host's cache and renders, the second is
// answered from that cache without a new request, and the third renders again. That leaves 3
// calls, 1 hit, 2 requests and 2 cached frames.
TEST_F(InputFrameTest, HostCacheHitThenMiss) {
  const auto source = Source();
  const auto layout = OutputLayout(960, 540, 960, 540);
  PF_Err answer = PF_Err_BAD_CALLBACK_PARAM;
  ASSERT_TRUE(Fetch(source, 3, layout, answer));
  EXPECT_EQ(timing_.render_requests, 1u);
  EXPECT_EQ(timing_.identified, 1u);
  EXPECT_EQ(graph().CachedFrames(), 1u);
  ASSERT_TRUE(Fetch(source, 3, layout, answer));
  EXPECT_EQ(timing_.cache_hits, 1u);
  EXPECT_EQ(timing_.render_requests, 1u);
  ASSERT_TRUE(Fetch(source, 4, layout, answer));
  EXPECT_EQ(timing_.cache_hits, 1u);
  EXPECT_EQ(timing_.render_requests, 2u);
  EXPECT_EQ(timing_.calls, 3u);
  EXPECT_EQ(graph().CachedFrames(), 2u);
}

TEST_F(InputFrameTest, ClipHashChangeCancels) {
  const auto source = Source();
  // The hash moves after the source was read, so the source still describes the old clip. The
  // fetch has to notice this before it submits anything, and it answers with a cancel instead of
  // an error.
  graph().node(clip_).hash = "clip-hash-moved";
  PF_Err answer = PF_Err_NONE;
  EXPECT_FALSE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer));
  EXPECT_EQ(answer, PF_Interrupt_CANCEL);
  EXPECT_TRUE(graph().Requests().empty());
}

TEST_F(InputFrameTest, BackwardsAtSpeedTwoDividesNodeTimeByMinusTwo) {
  graph().node(clip_).properties["ClipNode::ClipSpeed"] = "2";
  graph().node(clip_).properties["ClipNode::ClipBackwards"] = "1";
  graph().node(clip_).properties["ClipNode::UntrimmedDuration"] = "100000";
  graph().node(clip_).properties["ClipNode::TrackItemStartAsTicks"] = "2400";
  const auto source = Source();
  ASSERT_TRUE(source.clock);
  PF_Err answer = PF_Err_BAD_CALLBACK_PARAM;
  ASSERT_TRUE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer));
  // Origin 2 × 100000 - 100000 = 100000 ticks; frame 3 is 300 ticks later at 100 ticks a frame.
  const double tps = 2400;
  const double media_seconds = (100000.0 + 300.0) / tps;
  const double offset = (100000.0 - 0.0 / 2) / tps;
  // The bracket cancels to zero because offset is also 100000 / 2400. What remains is 100300 /
  // 2400 / -2, or -50150 ticks of node time. The track item starts at 2400 ticks, one second, so
  // the sequence time is a second later: -47750 ticks.
  const double node_seconds = media_seconds / -2.0 - (100000.0 / tps - offset);
  const auto request = graph().Requests().back();
  EXPECT_EQ(request.node_time, std::llround(node_seconds * tps));
  EXPECT_EQ(request.sequence_time, std::llround((node_seconds + 1.0) * tps));
  EXPECT_EQ(request.frame_time, 50);  // one frame at speed 2
}

TEST_F(InputFrameTest, CompletionThatNeverReportedFails) {
  const auto source = Source();
  // The completion is scripted to bring no image and a failing status. The fetch must turn that
  // into an error, not a cancel, and log a line of its own that differs from the one for a request
  // that could not be submitted.
  graph().completion_delivers_image = false;
  graph().completion_status = suiteError_Fail;
  quorbelix::testing::CapturedDiagnosticLog log;
  PF_Err answer = PF_Err_NONE;
  EXPECT_FALSE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer));
  EXPECT_EQ(answer, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_THAT(log.Lines(), ::testing::Contains("adobe upstream completion failed error=-2147483648"));
}

// A fetch given up while Premiere still renders answers 517 at once; the completion, whenever it
// comes, disposes of its image and touches nothing the fetch freed.
TEST_F(InputFrameTest, GivenUpFetchesLeaveTheCompletionToDisposeItsImage) {
  struct Row {
    const char* name;
    host_sim::CompletionMode mode;
    bool shut_down;  // the instance shuts down instead of the host aborting
  };
  const Row rows[] = {
      {"abort before a late completion", host_sim::CompletionMode::kOtherThread, false},
      {"abort with a host that never completes", host_sim::CompletionMode::kNever, false},
      {"instance shut down during the wait", host_sim::CompletionMode::kNever, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh host, since the image counters, the abort script and the completion
    // settings would otherwise carry over from the row before.
    TearDown();
    SetUp();
    const auto source = Source();
    auto state = std::make_shared<ProductionEffectState>();
    graph().completion_mode = row.mode;
    graph().completion_delay = std::chrono::milliseconds(60);
    if (row.shut_down) {
      graph().on_render_request = [&state] { state->Shutdown(); };
    } else {
      host_->ScriptAbort(1, PF_Interrupt_CANCEL);  // the check before the request passes, the wait's stops
    }
    PF_Err answer = PF_Err_NONE;
    EXPECT_FALSE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer, state.get()));
    EXPECT_EQ(answer, PF_Interrupt_CANCEL);
    // The count can be checked at this point only for a host that holds its completion back. With
    // kOtherThread the delayed completion may already have run by now.
    if (row.mode == host_sim::CompletionMode::kNever) {
      EXPECT_EQ(graph().DisposedImages(), 0);  // the fetch ended before Premiere answered
    }
    // Firing delivers the completions held back by kNever, and joining waits for those on another
    // thread. Both must be done before the counts are read; then the one image has been disposed
    // exactly once and none is left alive.
    graph().FirePendingCompletions();  // much later
    graph().JoinCompletions();
    EXPECT_EQ(graph().LiveImages(), 0u);
    EXPECT_EQ(graph().DisposedImages(), 1);
    state->Shutdown();
  }
}

TEST_F(InputFrameTest, SecondCompletionDisposesItsOwnImage) {
  const auto source = Source();
  // The host delivers two images for one request. The fetch uses the first, and the second
  // completion has to dispose of its own, which gives 2 disposals and no live image once the
  // completions are joined.
  graph().completion_mode = host_sim::CompletionMode::kTwice;
  PF_Err answer = PF_Err_BAD_CALLBACK_PARAM;
  EXPECT_TRUE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer));
  EXPECT_EQ(answer, PF_Err_NONE);
  graph().JoinCompletions();
  EXPECT_EQ(graph().LiveImages(), 0u);
  EXPECT_EQ(graph().DisposedImages(), 2);
}

TEST_F(InputFrameTest, FailedSubmissionAnswers516) {
  const auto source = Source();
  // The host refuses the submission itself with error 7, so there is no completion to wait for,
  // and the code reappears in the log line.
  host_->broker().FailFunction("RenderFrameAsync", 7, 0, 1);
  quorbelix::testing::CapturedDiagnosticLog log;
  PF_Err answer = PF_Err_NONE;
  EXPECT_FALSE(Fetch(source, 3, OutputLayout(960, 540, 960, 540), answer));
  EXPECT_EQ(answer, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_THAT(log.Lines(), ::testing::Contains("adobe upstream request failed error=7 prefix=0"));
}

// ---- the per-call frame cache ----

OwnedRgbaFloat32Frame FrameOf(std::int64_t width, std::int64_t height) {
  return OwnedRgbaFloat32Frame::Create({0, 0, width, height}, native::AlphaAssociation::kStraight, 2, {1, 1},
                                       0);
}

// Covers the rules of Retain and Find: a frame that exceeds the remaining budget is refused, a
// time already held keeps its first frame, and a NaN time or an invalid frame is not stored. A
// refusal answers null and leaves the caller's frame usable.
TEST(CallbackFrameCacheTest, RetainBudgetAndFirstFrameWins) {
  const std::uint64_t full_hd = 1920ull * 1080 * 16;
  // 380 MiB of a 384 MiB budget used: a 1080p float frame (about 33 MB) is refused.
  CallbackFrameCache cache(full_hd + 4 * 1024 * 1024 - 1);
  OwnedRgbaFloat32Frame first = FrameOf(1920, 1080);
  ASSERT_NE(cache.Retain(1.0, first), nullptr);
  EXPECT_EQ(cache.used_bytes(), full_hd);
  OwnedRgbaFloat32Frame refused = FrameOf(1920, 1080);
  EXPECT_EQ(cache.Retain(2.0, refused), nullptr);
  EXPECT_TRUE(refused.IsValid());  // left untouched

  // This 8 x 8 frame needs just 1024 bytes and would fit, so it is the duplicate time and not the
  // budget that keeps it out. Retain answers with the frame stored earlier.
  OwnedRgbaFloat32Frame again = FrameOf(8, 8);
  const OwnedRgbaFloat32Frame* stored = cache.Retain(1.0, again);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->width(), 1920);  // the first frame stays
  EXPECT_TRUE(again.IsValid());

  OwnedRgbaFloat32Frame small = FrameOf(8, 8);
  EXPECT_EQ(cache.Retain(std::nan(""), small), nullptr);
  OwnedRgbaFloat32Frame invalid;
  EXPECT_EQ(cache.Retain(3.0, invalid), nullptr);
  EXPECT_EQ(cache.Find(1.0), stored);
  // Times are matched exactly, without a tolerance: a billionth away is a miss. NaN equals
  // nothing, itself included, so it cannot find an entry either.
  EXPECT_EQ(cache.Find(1.0 + 1e-9), nullptr);
  EXPECT_EQ(cache.Find(std::nan("")), nullptr);
}

}  // namespace
}  // namespace quorbelix::adobe
