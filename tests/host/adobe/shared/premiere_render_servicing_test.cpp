// The host thread's servicing of a Premiere render exchange, driven with a real exchange, the
// instance's render worker running a scripted attempt, and the simulated Premiere host: the
// bottom-up views, the reasons to cancel, the loading-render count, notices, the answers to
// neighbour requests, the call's frame cache and the upstream probe.

#include "host/adobe/shared/premiere_render_servicing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/effect_state.h"
#include "renderer/content_fingerprints.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/renderer/support/scripted_attempt.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::CapturedDiagnosticLog;
using quorbelix::testing::ScriptedAttempt;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The raster is small and not square, so that exchanged width and height or an upside-down view
// show up in the checks.
constexpr A_long kWidth = 64;
constexpr A_long kHeight = 48;
constexpr double kFrame = 5;

// Despite its name this matches the text anywhere in a line, not just at the start. Callers depend
// on that: the probe test looks for fragments such as matches_current=true, which stand in the
// middle of a line.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(prefix) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A frame whose every float is distinct, so that a view's orientation shows.
OwnedRgbaFloat32Frame NumberedFrame(std::int64_t width, std::int64_t height) {
  OwnedRgbaFloat32Frame frame =
      OwnedRgbaFloat32Frame::Create({0, 0, width, height}, native::AlphaAssociation::kStraight, 2, {1, 1}, 0);
  // Each float holds its own index, so a 3 x 2 frame runs from 0 to 23 and a single value tells
  // the row, column and channel it came from.
  for (std::size_t i = 0; i < frame.pixels().size(); ++i) frame.pixels()[i] = static_cast<float>(i);
  return frame;
}

// Addresses a pixel in picture order, where row 0 is the top, with packed rows of four floats per
// pixel. In a frame 3 pixels wide, pixel (0, 1) starts at float 12. The pointer leads into the
// frame's own storage and is valid only as long as that storage is.
const float* FramePixel(const OwnedRgbaFloat32Frame& frame, std::int64_t x, std::int64_t y) {
  return frame.pixels().data() + (y * frame.width() + x) * 4;
}

TEST(PremiereRenderImageTest, ViewsRunBottomUpAndOwnOrBorrowThePixels) {
  OwnedRgbaFloat32Frame frame = NumberedFrame(3, 2);
  const std::unique_ptr<native::RenderImage> borrowed = BorrowedRenderImage(frame);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->bounds, (native::RenderRect{0, 0, 3, 2}));
  EXPECT_EQ(borrowed->frame_rect, borrowed->bounds);
  // The step is negative because the view starts at the bottom row of a top-down frame: 3 pixels
  // of 16 bytes give 48, and each next view row lies that much lower in memory.
  EXPECT_EQ(borrowed->row_bytes, -48);
  EXPECT_EQ(borrowed->components, 4);
  EXPECT_EQ(borrowed->alpha_mode, native::AlphaAssociation::kStraight);
  // A borrowed view has no owner, so the frame must outlive it. The owning view below keeps the
  // moved frame's storage itself.
  EXPECT_EQ(borrowed->pixel_owner, nullptr);
  // Row 0 of the view is the picture's bottom row.
  EXPECT_EQ(borrowed->getPixelAddress(0, 0), FramePixel(frame, 0, 1));
  EXPECT_EQ(borrowed->getPixelAddress(2, 1), FramePixel(frame, 2, 0));

  OwnedRgbaFloat32Frame moved = NumberedFrame(3, 2);
  // The address is noted before the move, because afterwards it can no longer be asked of the
  // moved-from frame.
  const float* storage = moved.pixels().data();
  std::unique_ptr<native::RenderImage> owning = OwningRenderImage(std::move(moved));
  ASSERT_NE(owning, nullptr);
  EXPECT_NE(owning->pixel_owner, nullptr);
  EXPECT_EQ(owning->getPixelAddress(0, 1), storage);  // the same storage, not a copy
  // View row 0 is picture row 1, so pixel 2 there starts at float (1 * 3 + 2) * 4 = 20 and its
  // alpha is float 23.
  EXPECT_EQ(owning->getPixelAddress(2, 0)[3], 23.0f);

  OwnedRgbaFloat32Frame invalid;
  EXPECT_EQ(BorrowedRenderImage(invalid), nullptr);
  EXPECT_EQ(OwningRenderImage(OwnedRgbaFloat32Frame{}), nullptr);
}

// A frame of values that are exact in float: pixel (x, y) of the picture holds
// ((y * 3 + x) % 32) / 64 + c / 256 in channel c, and alpha 1 when `opaque`.
OwnedRgbaFloat32Frame ExactFrame(std::int64_t width, std::int64_t height, bool opaque) {
  OwnedRgbaFloat32Frame frame = NumberedFrame(width, height);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      float* p = frame.pixels().data() + (y * width + x) * 4;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<float>((y * 3 + x) % 32) / 64.0f + static_cast<float>(c) / 256.0f;
      p[3] = opaque ? 1.0f : 0.5f;
    }
  }
  return frame;
}

// Compares a known picture with altered copies of itself. Differences are scaled by 1e9, so a half
// becomes 5e8. An expected value below zero means that a real difference must be reported without
// fixing its size. The flipped and the exchanged probe each have a measure of their own that falls
// to 0, because undoing that change restores the picture.
TEST(UpstreamProbeArithmeticTest, NumbersAgainstExactlyKnownProbes) {
  using Alter = std::function<void(OwnedRgbaFloat32Frame&)>;
  struct Row {
    const char* name;
    Alter probe;  // applied to a copy of the current frame
    UpstreamProbeComparison expected;
  };
  const auto flip = [](OwnedRgbaFloat32Frame& f) {
    // The rows are read from a copy, since from the middle row on, an in-place flip would read
    // rows it had already overwritten.
    OwnedRgbaFloat32Frame copy(f.layout(), f.pixels());
    const std::size_t row = static_cast<std::size_t>(f.width()) * 4;
    for (std::int64_t y = 0; y < f.height(); ++y) {
      std::copy_n(copy.pixels().begin() + static_cast<std::ptrdiff_t>((f.height() - 1 - y) * row), row,
                  f.pixels().begin() + static_cast<std::ptrdiff_t>(y * row));
    }
  };
  const auto swap = [](OwnedRgbaFloat32Frame& f) {
    for (std::size_t i = 0; i < f.pixels().size(); i += 4) std::swap(f.pixels()[i], f.pixels()[i + 2]);
  };
  const auto raise_red = [](OwnedRgbaFloat32Frame& f) {
    for (std::size_t i = 0; i < f.pixels().size(); i += 4) f.pixels()[i] += 0.5f;
  };
  const auto lower_alpha = [](OwnedRgbaFloat32Frame& f) {
    for (std::size_t i = 3; i < f.pixels().size(); i += 4) f.pixels()[i] = 0.75f;
  };
  // Red differs by 0.5 in each pixel, a square of 0.25 spread over three colour channels, which
  // gives about 2.89e8. Over all four channels the mean is 0.25 / 4 with root 0.25, hence 2.5e8 in
  // that row. Lowering alpha by 0.25 likewise gives 2.5e8 for alpha alone and sqrt(0.0625 / 4) =
  // 0.125, or 1.25e8, overall.
  const double half_rgb = std::sqrt(0.25 / 3) * 1e9;
  const std::vector<Row> rows = {
      {"identical", {}, {0, 0, 0, 0, -1, -1, 1, 1}},
      {"upside down", flip, {-1, -1, -1, 0, 0, -1, 1, 1}},
      {"red and blue exchanged", swap, {-1, -1, -1, 0, -1, 0, 1, 1}},
      {"red raised by a half", raise_red, {5e8, 2.5e8, half_rgb, 0, -1, -1, 1, 1}},
      {"alpha lowered", lower_alpha, {2.5e8, 1.25e8, 0, 2.5e8, -1, -1, 1, 0.75}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedRgbaFloat32Frame current = ExactFrame(7, 5, true);
    OwnedRgbaFloat32Frame probe(current.layout(), current.pixels());
    if (row.probe) row.probe(probe);
    const UpstreamProbeComparison c =
        CompareUpstreamProbe(*BorrowedRenderImage(current), *BorrowedRenderImage(probe));
    const auto check = [](double actual, double expected) {
      if (expected >= 0) {
        EXPECT_NEAR(actual, expected, 1e-6);
      } else {
        // The threshold is a difference of 0.001. The smallest real one here comes from exchanging
        // red and blue, which lie 2/256 apart: over four channels that is about 5.5e6, still
        // clearly above it.
        EXPECT_GT(actual, 1e6);  // a real difference
      }
    };
    check(c.max_nano, row.expected.max_nano);
    check(c.rms_nano, row.expected.rms_nano);
    check(c.rgb_rms_nano, row.expected.rgb_rms_nano);
    check(c.alpha_rms_nano, row.expected.alpha_rms_nano);
    check(c.vflip_rgb_rms_nano, row.expected.vflip_rgb_rms_nano);
    check(c.rb_swap_rgb_rms_nano, row.expected.rb_swap_rgb_rms_nano);
    EXPECT_DOUBLE_EQ(c.source_alpha_mean, row.expected.source_alpha_mean);
    EXPECT_DOUBLE_EQ(c.sample_alpha_mean, row.expected.sample_alpha_mean);
  }
}

TEST(UpstreamProbeArithmeticTest, AlignmentFindsTheShiftOverOpaquePixels) {
  // The probe is the current picture moved two view rows further: probe row y + 2 is current row y.
  // Every picture row has its own grey.
  OwnedRgbaFloat32Frame current = ExactFrame(40, 70, true);
  // The integer division gives the picture row, since a row has 40 * 4 floats, so row 69 becomes
  // 69/128. Alpha is skipped and stays 1, because only opaque pixels count in the alignment.
  for (std::size_t i = 0; i < current.pixels().size(); ++i) {
    if (i % 4 != 3) current.pixels()[i] = static_cast<float>(i / (40 * 4)) / 128.0f;
  }
  OwnedRgbaFloat32Frame probe(current.layout(), current.pixels());
  const std::size_t row = 40 * 4;
  // View row v is picture row 69 - v, so a move of two view rows up the view is two picture rows up.
  for (std::int64_t y = 0; y + 2 < 70; ++y) {
    std::copy_n(current.pixels().begin() + static_cast<std::ptrdiff_t>((y + 2) * row), row,
                probe.pixels().begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  const UpstreamAlignment shifted =
      AlignUpstreamProbe(*BorrowedRenderImage(current), *BorrowedRenderImage(probe));
  EXPECT_EQ(shifted.dy, 2);
  EXPECT_EQ(shifted.rgb_rms, 0.0);

  // With alpha 0.5 everywhere no pixel qualifies for the comparison. The infinite rms tells
  // "nothing measured" apart from a perfect match, which would be 0, and the shift stays 0.
  OwnedRgbaFloat32Frame translucent = ExactFrame(40, 70, false);
  const UpstreamAlignment none =
      AlignUpstreamProbe(*BorrowedRenderImage(translucent), *BorrowedRenderImage(translucent));
  EXPECT_EQ(none.dy, 0);
  EXPECT_TRUE(std::isinf(none.rgb_rms));
}

// Runs a render with two sides: the instance's worker executes a scripted attempt, while the test
// thread plays the host and services the exchange. Serve drives one such call, and Fill makes the
// record that both sides share. Several tests call TearDown and SetUp again for each row, so both
// must leave nothing behind for the next run.
class PremiereServicingTest : public quorbelix::testing::PremiereGraphHostTest {
 public:
  void SetUp() override {
    PremiereGraphHostTest::SetUp();
    // This rectangle takes the height before the width, unlike the render rectangles used
    // elsewhere in the fixture.
    graph().frame_rect = {0, 0, kHeight, kWidth};
    clip_ = SimpleGraph("/media/take1.mov", 0, 100000);
    // The parameter setup has to run before the rows are copied, as it is what fills the
    // instance's parameter list.
    ASSERT_EQ(host_->Send(PF_Cmd_PARAMS_SETUP, {.instance = instance_}).answer, PF_Err_NONE);
    rows_ = instance_->parameters;
    params_.clear();
    // params_ points into rows_, so rows_ must not grow or be reassigned while these pointers are
    // in use. Clearing params_ first keeps a repeated SetUp from adding to pointers of the
    // previous run.
    for (PF_ParamDef& def : rows_) params_.push_back(&def);
    input_ = &host_->AddWorld(
        {kWidth, kHeight, host_sim::WorldFormat::kPremiereBgra8, host_sim::RowOrder::kBottomUp});
    input_->FillPattern(3);
    output_ = &host_->AddWorld(
        {kWidth, kHeight, host_sim::WorldFormat::kPremiereBgra8, host_sim::RowOrder::kBottomUp});
    // The neighbour differs from the call's own input in both its pattern and its row order, so
    // delivering the wrong world, or the right one upside down, changes the pixels that are
    // checked.
    neighbour_ = &host_->AddWorld(
        {kWidth, kHeight, host_sim::WorldFormat::kPremiereBgra8, host_sim::RowOrder::kTopDown});
    neighbour_->FillPattern(9);
    // The hook reads checked_out_ at the time of the checkout, so a test can swap the world after
    // SetUp and still have it delivered.
    instance_->input_frame = [this](A_long) { return checked_out_; };
    checked_out_ = neighbour_;
    NewInstance();
  }
  void TearDown() override {
    // The instance is shut down before the base fixture takes the host away, so that no worker
    // outlives it. The pointer button is static state of the simulated host and would stay pressed
    // for later tests if it were not reset.
    if (state_) state_->Shutdown();
    state_.reset();
    host_sim::SimulatedHost::SetPointerButton(false);
    PremiereGraphHostTest::TearDown();
  }

  // Tests with a script of their own call this after installing their renderer factory, so that
  // the new instance makes its renderer from that factory and not from the one of the previous
  // row. The old instance is shut down before it is replaced.
  void NewInstance() {
    if (state_) state_->Shutdown();
    state_ = std::make_shared<ProductionEffectState>();
  }

  // The record as the render path fills it for frame 5 of the whole 64 x 48 BGRA8 world.
  void Fill(PremiereRenderCall& call, PF_InData& in) {
    call.in_data = &in;
    call.output_world = output_->world();
    call.state = state_;
    call.frame = kFrame;
    call.graph = graph_;
    call.contract = PixelContractForHost(HostFamily::kPremiere, native::ChannelLayout::kBgra,
                                         native::ComponentType::kUInt8);
    // Both rectangles cover the whole world, so the converted frame is 64 x 48 and its coordinates
    // equal those of the world.
    call.full_rect = call.render_rect = {0, 0, kWidth, kHeight};
    FrameConversion input =
        ConvertAdobeWorldToOwned(*input_->world(), call.contract, call.full_rect, call.render_rect);
    ASSERT_EQ(input.status, FrameConversionStatus::kOk);
    call.input_frame = std::move(*input.frame);
    call.output_frame = OwnedRgbaFloat32Frame::Create(call.render_rect, native::AlphaAssociation::kStraight,
                                                      call.contract.color_encoding, {1, 1}, 0);
    call.settings.current_frame = call.settings.timeline_frame = kFrame;
    // The settings point back into the record itself, so the record must stay where it is once
    // filled; a copy would still refer to the graph of the original.
    call.settings.graph_source = &call.graph;
    call.settings.in_data = &in;
    call.settings.params = params_.data();
    call.settings.media_path = "/media/take1.mov";
    call.settings.state = state_.get();
  }

  // One render call: the worker runs the script while this thread services the exchange.
  // `arrange` adjusts the record; `inspect` sees it after the worker completed, before the record
  // ends. With `finish_first` the worker completes before the servicing starts.
  void Serve(ScriptedAttempt& attempt, const std::function<void(PremiereRenderCall&)>& arrange,
             const std::function<void(PremiereRenderCall&)>& inspect = {}, bool finish_first = false) {
    WithInData([&](PF_InData& in) {
      PremiereRenderCall call;
      Fill(call, in);
      if (arrange) arrange(call);
      native::ProductionRenderArguments arguments;
      arguments.frame_time = kFrame;
      arguments.render_rect = {0, 0, kWidth, kHeight};
      arguments.host_is_premiere = true;
      // The work captures the record and the arguments by reference. Both live in this callback,
      // which is why the work is waited for again after the servicing, before either goes out of
      // scope.
      std::optional<RenderWorker::Work> work =
          state_->worker().Submit([&] { state_->renderer().Execute(call.exchange, arguments); });
      ASSERT_TRUE(work.has_value());
      if (finish_first) work->Wait();
      ServicePremiereExchange(call);
      work->Wait();
      // The result is read once the worker is done. The extra pump that follows picks up notices
      // posted after the last servicing pass, so inspect sees their effect on the record.
      result_ = call.exchange.Result();
      PumpPremiereNotices(call);
      if (inspect) inspect(call);
    });
    attempt.Release();
  }

  int clip_ = -1;
  std::vector<PF_ParamDef> rows_;
  std::vector<PF_ParamDef*> params_;
  host_sim::HostWorld* input_ = nullptr;
  host_sim::HostWorld* output_ = nullptr;
  host_sim::HostWorld* neighbour_ = nullptr;
  host_sim::HostWorld* checked_out_ = nullptr;
  PremiereGraphSource graph_;
  ScriptedAttempt attempt_;
  // The declaration order matters. The factory is built from attempt_ and so comes after it, and
  // members are destroyed in reverse, so state_ goes before the factory and the script that its
  // renderer uses.
  native::ScopedProductionRendererFactory factory_{attempt_.Factory()};
  std::shared_ptr<ProductionEffectState> state_;
  Status result_;
};

TEST_F(PremiereServicingTest, ARenderFinishedBeforeTheFirstPassNeverWaits) {
  int waits = 0;
  // With finish_first the worker has completed before the servicing begins. The servicing must
  // notice that before its first wait, so the before_wait hook does not run at all.
  Serve(
      attempt_, [&](PremiereRenderCall& call) { call.before_wait = [&] { ++waits; }; }, {}, true);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(result_.ok()) << result_.message;
}

TEST_F(PremiereServicingTest, OwnFrameSettingsAndOutputReachTheWorker) {
  // The script asks for the call's own frame, then for its settings, and then paints a patch in
  // view coordinates. The outcomes come back in the order of the requests, so index 0 is the image
  // and index 1 the settings.
  attempt_.RequestSource(kFrame).RequestSettings(kFrame).Paint({2, 3, 6, 5}, {1, 0.5f, 0.25f, 1});
  OwnedRgbaFloat32Frame input_copy;
  int waits = 0;
  Serve(
      attempt_, [&](PremiereRenderCall& call) { call.before_wait = [&] { ++waits; }; },
      [&](PremiereRenderCall& call) {
        const auto outcomes = attempt_.outcomes();
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_TRUE(outcomes[0].delivered);
        EXPECT_EQ(outcomes[0].width, kWidth);
        EXPECT_EQ(outcomes[0].height, kHeight);
        // The view's first pixel is the picture's bottom-left one.
        const float* bottom_left = FramePixel(call.input_frame, 0, kHeight - 1);
        EXPECT_TRUE(std::equal(bottom_left, bottom_left + 4, outcomes[0].first_pixel.begin()));
        EXPECT_TRUE(outcomes[1].delivered) << outcomes[1].error;
        EXPECT_EQ(outcomes[1].settings_count, generated::kParameterCount);
        // The patch covers view rows 3 and 4, which are picture rows 44 and 43.
        for (std::int64_t y = 0; y < kHeight; ++y) {
          for (std::int64_t x = 0; x < kWidth; ++x) {
            const bool patched = x >= 2 && x < 6 && (y == 43 || y == 44);
            const float* out = FramePixel(call.output_frame, x, y);
            const float* in = FramePixel(call.input_frame, x, y);
            if (patched) {
              ASSERT_EQ(out[0], 1.0f) << x << "," << y;
              ASSERT_EQ(out[2], 0.25f) << x << "," << y;
            } else {
              // Outside the patch the output must equal the input exactly. The worker painted only
              // 4 x 2 pixels, so the rest has to come from the source.
              ASSERT_TRUE(std::equal(out, out + 4, in)) << x << "," << y;
            }
          }
        }
      });
  EXPECT_GE(waits, 1);
  EXPECT_TRUE(result_.ok()) << result_.message;
}

// The call's own source carries the fingerprint made beside the render, and a neighbour the one its
// pixel observation made; the content identity the renderer derives from either is the one it
// derives from the pixels.
TEST_F(PremiereServicingTest, TheOwnSourceCarriesItsRowsFingerprint) {
  WithInData([&](PF_InData& in) {
    PremiereRenderCall call;
    Fill(call, in);
    // The fingerprint has to be started before the first request, as the answer for the own frame
    // carries it along.
    StartSourceFingerprint(call);
    // Requests are answered directly on this thread, with no worker involved, so the returned
    // images can be inspected. The call's own time selects its input frame; any other time goes
    // the way of a neighbour.
    const auto answer = [&](double time) {
      return AnswerPremiereRequest(
          call, {call.exchange.identity(), 1, native::RenderRequestKind::kSourceImage, time});
    };
    const native::RenderDataResponse own = answer(kFrame);
    ASSERT_NE(own.image, nullptr) << own.error;
    ASSERT_TRUE(own.image->rows_fingerprint.valid());
    EXPECT_TRUE(own.image->rows_fingerprint.get().has_value());

    // This view of the same pixels carries no fingerprint, so its identity has to be computed from
    // the pixels. Equal strings prove that the shortcut changes nothing.
    const std::unique_ptr<native::RenderImage> plain = BorrowedRenderImage(call.input_frame);
    std::string from_host, from_pixels;
    ASSERT_TRUE(native::ImageContentIdentity(*own.image, 4, {}, from_host).ok());
    ASSERT_TRUE(native::ImageContentIdentity(*plain, 4, {}, from_pixels).ok());
    EXPECT_EQ(from_host, from_pixels);

    const native::RenderDataResponse neighbour = answer(kFrame + 1);
    ASSERT_NE(neighbour.image, nullptr) << neighbour.error;
    // The observation lines have a process-wide budget: a fresh process (as ctest runs each test)
    // observes this neighbour, and its identity then comes from the observation's fingerprint.
    native::RenderImage bare;
    // The bare image shares the neighbour's pixels, step and extent but leaves out the
    // fingerprint, which forces the identity to be computed from the pixels.
    bare.data = neighbour.image->data;
    bare.row_bytes = neighbour.image->row_bytes;
    bare.bounds = bare.frame_rect = neighbour.image->bounds;
    bare.components = neighbour.image->components;
    std::string neighbour_from_host, neighbour_from_pixels;
    ASSERT_TRUE(native::ImageContentIdentity(*neighbour.image, 4, {}, neighbour_from_host).ok());
    ASSERT_TRUE(native::ImageContentIdentity(bare, 4, {}, neighbour_from_pixels).ok());
    EXPECT_EQ(neighbour_from_host, neighbour_from_pixels);

    // Past the observation budget a neighbour still carries the fingerprint hashed behind its
    // conversion.
    while (ProcessSampleGate().Allow("image", call.graph.clip_speed, call.graph.clip_backwards, 64)) {
    }
    const native::RenderDataResponse unobserved = answer(kFrame + 2);
    ASSERT_NE(unobserved.image, nullptr) << unobserved.error;
    ASSERT_TRUE(unobserved.image->rows_fingerprint.valid());
    ASSERT_TRUE(unobserved.image->rows_fingerprint.get().has_value());
    // Only the data pointer is replaced. Step, bounds and components still hold from the previous
    // neighbour, because both have the same size and format.
    bare.data = unobserved.image->data;
    std::string unobserved_from_host, unobserved_from_pixels;
    ASSERT_TRUE(native::ImageContentIdentity(*unobserved.image, 4, {}, unobserved_from_host).ok());
    ASSERT_TRUE(native::ImageContentIdentity(bare, 4, {}, unobserved_from_pixels).ok());
    EXPECT_EQ(unobserved_from_host, unobserved_from_pixels);
  });
}

// The output made uncleared and filled from the call's own source, behind its fingerprint (its
// own task's, or one following the source's conversion, so that only converted rows are copied)
// or without one, holds every source pixel, and its first answer alone says so; an output of
// another extent is left as it is and says nothing.
TEST_F(PremiereServicingTest, AnOutputCopiedFromTheSourceSaysSoInItsFirstAnswerOnly) {
  // The three cases differ in what the copy runs behind: nothing, a task that hashes the finished
  // frame, or a fingerprint that follows a conversion still writing its rows.
  enum class Fingerprint { kNone, kOwnTask, kBehindConversion };
  struct Row {
    const char* name;
    Fingerprint fingerprint;
    std::int64_t output_width;
  };
  const Row rows[] = {
      {"behind the fingerprint", Fingerprint::kOwnTask, 640},
      {"behind a fingerprint that follows the conversion", Fingerprint::kBehindConversion, 640},
      {"without a fingerprint", Fingerprint::kNone, 640},
      {"another extent", Fingerprint::kOwnTask, 320},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WithInData([&](PF_InData& in) {
      PremiereRenderCall call;
      Fill(call, in);
      call.input_frame = NumberedFrame(640, 360);
      call.output_frame = OwnedRgbaFloat32Frame::CreateUncleared(
          {0, 0, row.output_width, 360}, native::AlphaAssociation::kStraight, 2, {1, 1}, 0);
      // The numbered input holds no negative value, so a pixel the copy missed still shows -7, and
      // an output that must not be touched can be checked in full.
      std::fill(call.output_frame.pixels().begin(), call.output_frame.pixels().end(), -7.0f);
      if (row.fingerprint == Fingerprint::kBehindConversion) {
        // The rows come in as a conversion writes them, from the last up, after the copy starts.
        const std::vector<float> converted(call.input_frame.pixels().begin(),
                                           call.input_frame.pixels().end());
        auto frame = std::make_shared<OwnedRgbaFloat32Frame>(std::move(call.input_frame));
        // The frame starts as zeros, so a copy that reads a row before the conversion has written
        // it differs from the expected pixels and fails the comparison.
        std::fill(frame->pixels().begin(), frame->pixels().end(), 0.0f);
        auto written = std::make_shared<RowsWritten>(360);
        FingerprintBehind(call, call.source_fingerprint.value, &call.source_fingerprint.rows_read)(frame,
                                                                                                   written);
        // The address is taken before the frame is moved into the record. The conversion thread
        // keeps writing through it afterwards, which works because the move passes the storage on
        // without copying it.
        float* const pixels = frame->pixels().data();
        std::thread conversion([&, pixels] {
          for (std::int64_t r = 359; r >= 0; --r) {
            std::copy_n(converted.data() + r * 640 * 4, 640 * 4, pixels + r * 640 * 4);
            // A row is marked only after its floats are in place. Marking it earlier would let the
            // fingerprint or the copy read zeros.
            written->Mark(r, r + 1);
          }
        });
        call.input_frame = std::move(*frame);
        // The copy starts while the conversion may still be writing, which is the case under test.
        // The join has to come before the pixels are compared and before the locals used by the
        // thread go out of scope.
        CopySourceIntoOutput(call);
        conversion.join();
      } else {
        if (row.fingerprint == Fingerprint::kOwnTask) StartSourceFingerprint(call);
        CopySourceIntoOutput(call);
      }
      if (row.fingerprint == Fingerprint::kBehindConversion) {
        // The fingerprint it followed is the source's own: the identity it gives is the pixels'.
        const native::RenderDataResponse own = AnswerPremiereRequest(
            call, {call.exchange.identity(), 1, native::RenderRequestKind::kSourceImage, kFrame});
        ASSERT_NE(own.image, nullptr) << own.error;
        ASSERT_TRUE(own.image->rows_fingerprint.valid());
        ASSERT_TRUE(own.image->rows_fingerprint.get().has_value());
        std::string from_host, from_pixels;
        ASSERT_TRUE(native::ImageContentIdentity(*own.image, 4, {}, from_host).ok());
        ASSERT_TRUE(
            native::ImageContentIdentity(*BorrowedRenderImage(call.input_frame), 4, {}, from_pixels).ok());
        EXPECT_EQ(from_host, from_pixels);
      }
      const bool same_extent = row.output_width == 640;
      if (same_extent) {
        EXPECT_TRUE(call.output_frame.pixels() == call.input_frame.pixels());
      } else {
        EXPECT_TRUE(std::all_of(call.output_frame.pixels().begin(), call.output_frame.pixels().end(),
                                [](float v) { return v == -7.0f; }));
      }
      const auto answer = [&] {
        return AnswerPremiereRequest(
            call, {call.exchange.identity(), 1, native::RenderRequestKind::kOutputImage, kFrame});
      };
      const native::RenderDataResponse first = answer();
      ASSERT_NE(first.image, nullptr) << first.error;
      EXPECT_EQ(first.image->holds_source, same_extent);
      const native::RenderDataResponse second = answer();
      ASSERT_NE(second.image, nullptr) << second.error;
      // The mark is spent by the first answer, even though nothing has written to the output
      // between the two requests.
      EXPECT_FALSE(second.image->holds_source);
    });
  }
}

TEST_F(PremiereServicingTest, TheScriptedAttemptMarksItsOutputAndEndsAsScripted) {
  attempt_.Paint({0, 0, 1, 1}, {0, 0, 0, 1})
      .MarkOutputPremultiplied()
      .PublishApproval(true)
      .EndWith(Status::Error(StatusCode::kNoFace, "No face was found."));
  native::AlphaAssociation alpha = native::AlphaAssociation::kStraight;
  std::int32_t approval = -1;
  // The exchange belongs to the record and ends with it, so its values are copied out by the
  // inspect callback. The starting values are ones the script does not produce, which makes a
  // missing report visible.
  Serve(attempt_, {}, [&](PremiereRenderCall& call) {
    alpha = call.exchange.output_alpha_mode.load();
    approval = call.exchange.observed_rights_approval.load();
  });
  EXPECT_EQ(alpha, native::AlphaAssociation::kPremultiplied);
  EXPECT_EQ(approval, 1);
  EXPECT_EQ(result_.code, StatusCode::kNoFace);
  EXPECT_EQ(result_.message, "No face was found.");
  EXPECT_EQ(attempt_.runs(), 1);
}

// Each row blocks the worker and lets one reason stop the render, then expects a cancelled result
// and a single log line naming that reason. Where two reasons hold at once, the host's abort is
// the one named. Rows with a null reason must finish normally. The drag row needs no pointer
// script, because the button is already up after TearDown.
TEST_F(PremiereServicingTest, EveryReasonToStopCancelsWithOneLine) {
  struct Row {
    const char* name;
    std::function<void(PremiereServicingTest&, PremiereRenderCall&)> arrange;
    const char* reason;  // null: the render is not cancelled
    bool release_observed;
  };
  const std::vector<Row> rows = {
      {"instance shut down", {}, "shutdown", false},
      {"host abort",
       [](PremiereServicingTest& t, PremiereRenderCall&) { t.host_->ScriptAbort(0, PF_Interrupt_CANCEL); },
       "host-abort", false},
      {"host abort and a newer edit: one line for the first reason",
       [](PremiereServicingTest& t, PremiereRenderCall& call) {
         t.host_->ScriptAbort(0, PF_Interrupt_CANCEL);
         call.superseded = [] { return true; };
       },
       "host-abort", false},
      {"newer edit",
       [](PremiereServicingTest&, PremiereRenderCall& call) { call.superseded = [] { return true; }; },
       "superseded", false},
      {"pointer released during a drag preview",
       [](PremiereServicingTest&, PremiereRenderCall& call) { call.drag_preview_mode = true; },
       "released-during-drag", true},
      {"a draft drag render does not watch the pointer",
       [](PremiereServicingTest&, PremiereRenderCall& call) {
         call.drag_preview_mode = true;
         call.draft = true;
       },
       nullptr, false},
      {"progress refused by the host",
       [](PremiereServicingTest& t, PremiereRenderCall&) { t.host_->ScriptProgress(1, PF_Interrupt_CANCEL); },
       "host-progress", false},
      {"progress accepted", {}, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    attempt_ = ScriptedAttempt();
    // The script reports progress and then blocks, so the render cannot finish by itself before
    // the reason to stop is noticed.
    attempt_.Progress(0.5).Block();
    native::ScopedProductionRendererFactory factory(attempt_.Factory());
    NewInstance();
    const bool shut_down = std::string_view(row.name) == "instance shut down";
    std::thread stopper;
    bool release_observed = false;
    CapturedDiagnosticLog log;
    int blocked_passes = 0;
    Serve(
        attempt_,
        [&](PremiereRenderCall& call) {
          if (row.arrange) row.arrange(*this, call);
          call.before_wait = [&] {
            // Passes before the worker has blocked are ignored. This makes sure that the script's
            // progress report was posted before anything is shut down or released.
            if (!attempt_.blocked()) return;
            ++blocked_passes;
            // Shutdown runs on a thread of its own so that this one can go on servicing the
            // exchange. Starting it in the first blocked pass only matters too: assigning to a
            // std::thread that is still joinable would end the process. The captured shared
            // pointer keeps the instance alive for the thread.
            if (shut_down && blocked_passes == 1)
              stopper = std::thread([state = state_] { state->Shutdown(); });
            // A render that must not be cancelled gets two full blocked passes in which a wrong
            // cancellation could show, and is released in the third.
            if (row.reason == nullptr && blocked_passes == 3) attempt_.Release();
          };
        },
        [&](PremiereRenderCall& call) { release_observed = call.release_observed; });
    if (stopper.joinable()) stopper.join();
    const auto lines = LinesStartingWith(log.Lines(), "adobe render cancelled");
    if (row.reason == nullptr) {
      EXPECT_TRUE(lines.empty());
      EXPECT_TRUE(result_.ok()) << result_.message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("adobe render cancelled reason=" + std::string(row.reason) +
                                      " frame=5.000000 draft=0"));
      EXPECT_EQ(result_.code, StatusCode::kCancelled);
    }
    // Every row's script reports half its work first: 500 of 1000.
    EXPECT_EQ(host_->ProgressCalls(), (std::vector<std::pair<A_long, A_long>>{{500, 1000}}));
    EXPECT_EQ(release_observed, row.release_observed);
  }
}

TEST_F(PremiereServicingTest, CancellationLineNamesTheDragPointerAndGenerations) {
  CapturedDiagnosticLog log;
  WithInData([&](PF_InData& in) {
    PremiereRenderCall call;
    Fill(call, in);
    call.drag_preview_mode = true;
    call.start_generation = 7;
    // The button is held down so that the line has to report pointer_down=1 and not the default
    // state.
    host_sim::SimulatedHost::SetPointerButton(true);
    CancelPremiereRender(call, "host-abort");
    // The second reason comes too late: the exchange is already cancelled and cancel_logged is
    // set, so no further line is written.
    CancelPremiereRender(call, "superseded");
    EXPECT_TRUE(call.exchange.cancelled());
    EXPECT_TRUE(call.cancel_logged);
  });
  EXPECT_THAT(
      LinesStartingWith(log.Lines(), "adobe render cancelled"),
      ::testing::ElementsAre(HasSubstr("adobe render cancelled reason=host-abort frame=5.000000 draft=0 "
                                       "drag=1 pointer_down=1 generation=7 latest=0")));
}

// An instance counts a render as loading at most once, so two begins still give 1, and an end
// without a begin must not bring the count below 0. After the render the count is back at 0 even
// if the script never ended its loading.
TEST_F(PremiereServicingTest, TheLoadingCountStaysBalanced) {
  struct Row {
    const char* name;
    std::function<void(ScriptedAttempt&)> script;
    std::int32_t while_blocked;
  };
  const std::vector<Row> rows = {
      {"begin then end", [](ScriptedAttempt& a) { a.LoadingBegins().LoadingEnds(); }, 0},
      {"begin without end", [](ScriptedAttempt& a) { a.LoadingBegins(); }, 1},
      {"begin twice", [](ScriptedAttempt& a) { a.LoadingBegins().LoadingBegins(); }, 1},
      {"end without begin", [](ScriptedAttempt& a) { a.LoadingEnds(); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    attempt_ = ScriptedAttempt();
    row.script(attempt_);
    attempt_.Block();
    native::ScopedProductionRendererFactory factory(attempt_.Factory());
    NewInstance();
    // The optional stays empty if the worker was never seen blocked, and an empty value does not
    // equal any expected count, so the row then fails instead of passing by accident.
    std::optional<std::int32_t> seen;
    int blocked_passes = 0;
    Serve(attempt_, [&](PremiereRenderCall& call) {
      call.before_wait = [&] {
        // The notices posted before the block have been pumped by the second blocked pass.
        if (!attempt_.blocked() || ++blocked_passes < 2) return;
        if (!seen) seen = state_->LoadingRenders();
        attempt_.Release();
      };
    });
    EXPECT_EQ(seen, row.while_blocked);
    EXPECT_EQ(state_->LoadingRenders(), 0);
  }
}

TEST_F(PremiereServicingTest, NoticesAreLoggedAndTheCpuWarningKept) {
  const std::string cpu = "Quorbelix is using CPU inference because the accelerator failed.";
  // The five notices all reach the log, but only the full CPU warning is kept in the record.
  // Neither the shorter warning after it nor the persistent message on the same channel may
  // replace it.
  attempt_.Message("first message")
      .Warning("a warning")
      .BackendCpuWarning(cpu)
      .BackendCpuWarning("Quorbelix is using")
      .Post({native::RenderNoticeKind::kPersistentMessage, std::string(native::kBackendChannel),
             "Quorbelix is using CPU as a message", 0});
  CapturedDiagnosticLog log;
  std::string warning;
  Serve(attempt_, {}, [&](PremiereRenderCall& call) { warning = call.backend_warning; });
  EXPECT_EQ(warning, cpu);
  const auto lines = LinesStartingWith(log.Lines(), "adobe render notice: ");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("adobe render notice: first message"));
  EXPECT_THAT(lines[1], HasSubstr("adobe render notice: a warning"));
}

// Without a mapped clock, neighbours come from the host's parameter checkout. The rows cover one
// delivery and the failures on the way, each with the text the worker receives. The last row asks
// for frame 3e9, which is above 2,147,483,647 and so has no 32-bit host time.
TEST_F(PremiereServicingTest, NeighbourRequestsOfAClipPremiereDoesNotRetime) {
  struct Row {
    const char* name;
    std::function<void(PremiereServicingTest&, PremiereRenderCall&)> arrange;
    double time;
    const char* error;  // null: delivered
  };
  const std::vector<Row> rows = {
      {"checked out and converted", {}, 6, nullptr},
      {"retimed to a single frame",
       [](PremiereServicingTest&, PremiereRenderCall& call) { call.single_frame_retimed = true; }, 6,
       "single-frame source"},
      {"checkout refused",
       [](PremiereServicingTest& t, PremiereRenderCall&) {
         t.host_->broker().FailFunction("checkout_param", 4);
       },
       6, "Premiere temporal source checkout failed (4)."},
      {"checked-out world of another size",
       [](PremiereServicingTest& t, PremiereRenderCall&) {
         t.checked_out_ = &t.host_->AddWorld(
             {32, 24, host_sim::WorldFormat::kPremiereBgra8, host_sim::RowOrder::kTopDown});
       },
       6, "Premiere temporal source format changed."},
      {"host time beyond 32 bits", {}, 3e9, "Premiere sample time is out of range."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    attempt_ = ScriptedAttempt();
    // The request is scripted and the instance renewed before Serve applies the row's arrangement,
    // so a refusal or a replaced world is in force when the servicing starts.
    attempt_.RequestSource(row.time);
    native::ScopedProductionRendererFactory factory(attempt_.Factory());
    NewInstance();
    Serve(attempt_, [&](PremiereRenderCall& call) {
      if (row.arrange) row.arrange(*this, call);
    });
    const auto outcomes = attempt_.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    if (row.error != nullptr) {
      EXPECT_FALSE(outcomes[0].delivered);
      EXPECT_EQ(outcomes[0].error, row.error);
      continue;
    }
    ASSERT_TRUE(outcomes[0].delivered) << outcomes[0].error;
    const AdobePixelContract contract = PixelContractForHost(
        HostFamily::kPremiere, native::ChannelLayout::kBgra, native::ComponentType::kUInt8);
    // The expected pixels come from converting the neighbour's world here again. Its rows run
    // top-down, so agreement at the view's first pixel also shows that the row order was taken
    // into account.
    FrameConversion expected = ConvertAdobeWorldToOwned(*neighbour_->world(), contract,
                                                        {0, 0, kWidth, kHeight}, {0, 0, kWidth, kHeight});
    ASSERT_TRUE(expected.frame);
    const float* bottom_left = FramePixel(*expected.frame, 0, kHeight - 1);
    EXPECT_TRUE(std::equal(bottom_left, bottom_left + 4, outcomes[0].first_pixel.begin()));
    // A checkout without its checkin would leave the host's parameter held, so the two counts must
    // agree.
    EXPECT_EQ(host_->broker().CallCount("checkout_param"), host_->broker().CallCount("checkin_param"));
  }
}

// Services calls whose neighbours are fetched by upstream renders through the clip's clock and not
// by parameter checkouts. MapClock has to be applied to each call, because Fill makes a fresh
// record every time.
class ClockMappedServicingTest : public PremiereServicingTest {
 public:
  // The sampled lines these tests count pass the process-wide sample gate, which earlier tests
  // of the same process may have filled.
  void SetUp() override {
    ProcessSampleGate().Reset();
    PremiereServicingTest::SetUp();
  }
  // A clip at its own speed, so that the sampled lines of each test have gates of their own.
  void UseClipSpeed(const char* speed) {
    graph().node(clip_).properties["ClipNode::ClipSpeed"] = speed;
    // The source is read after the speed was set, as it takes the speed from the clip's
    // properties. Fill then copies graph_ into the record, so this must also happen before Serve.
    graph_ = ClockedSource();
    ASSERT_TRUE(graph_.clock);
    ASSERT_TRUE(graph_.track_item_start_seconds);
  }
  void MapClock(PremiereRenderCall& call) {
    // The flag is held both by the record and by the settings given to the renderer, and the two
    // are set together so that they agree.
    call.clock_mapped = true;
    call.settings.mapped = true;
  }
};

TEST_F(ClockMappedServicingTest, ANeighbourAskedTwiceIsFetchedOnceAndTimed) {
  UseClipSpeed("1.5");
  // Frame 6 is a miss, its repetition a hit in the call's frame cache, and frame 7 another miss.
  // Two frames of 64 x 48 pixels at 16 bytes remain, 98,304 bytes in all.
  attempt_.RequestSource(6).RequestSource(6).RequestSource(7);
  CapturedDiagnosticLog log;
  Serve(
      attempt_, [&](PremiereRenderCall& call) { MapClock(call); },
      [&](PremiereRenderCall& call) {
        EXPECT_EQ(call.misses, 2u);
        EXPECT_EQ(call.hits, 1u);
        EXPECT_EQ(call.upstream_timing.calls, 2u);
        EXPECT_EQ(call.frame_cache.used_bytes(), 2u * kWidth * kHeight * 16);
        const ReportUpstreamTiming report(call);
      });
  for (const auto& outcome : attempt_.outcomes()) EXPECT_TRUE(outcome.delivered) << outcome.error;
  const auto requests = graph().Requests();
  // The host's list also holds the requests made to identify a frame. Those are filtered out,
  // leaving the two that really rendered.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.identify; }), 2);
  const auto timing = LinesStartingWith(log.Lines(), "adobe upstream timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_THAT(timing[0], HasSubstr("adobe upstream timing frame=5.000000 generation=0 draft=false calls=2 "));
  EXPECT_THAT(timing[0], HasSubstr(" placement_ms=0.000000 graph_and_contract_ms="));
}

TEST_F(ClockMappedServicingTest, AnUpstreamFailureAnswersTheRequestWithItsText) {
  UseClipSpeed("1.75");
  // The host accepts the request and fails it on completion, so the error has to travel back
  // through the fetch to the waiting worker as readable text.
  graph().completion_status = suiteError_Fail;
  attempt_.RequestSource(6);
  Serve(attempt_, [&](PremiereRenderCall& call) { MapClock(call); });
  ASSERT_EQ(attempt_.outcomes().size(), 1u);
  EXPECT_EQ(attempt_.outcomes()[0].error, "Premiere could not render the requested upstream temporal frame.");
}

TEST_F(ClockMappedServicingTest, TheProbeComparesTheInputWithPremieresOwnFrame) {
  // Each row plays its clip at its own speed, so that each has its own sample gates.
  struct Row {
    const char* name;
    const char* speed;
    std::function<OwnedRgbaFloat32Frame(const OwnedRgbaFloat32Frame&)> input;  // from the upstream frame
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"identical", "2",
       [](const OwnedRgbaFloat32Frame& upstream) {
         return OwnedRgbaFloat32Frame(upstream.layout(), upstream.pixels());
       },
       "matches_current=true rms_nano=0.000000 max_nano=0.000000 rgb_rms_nano=0.000000 "
       "alpha_rms_nano=0.000000 "
       "vflip_rgb_rms_nano="},
      {"input of its own", "3",
       [](const OwnedRgbaFloat32Frame& upstream) {
         return NumberedFrame(upstream.width(), upstream.height());
       },
       "matches_current=false rms_nano="},
      {"input of another size", "4", [](const OwnedRgbaFloat32Frame&) { return NumberedFrame(32, 24); },
       "adobe upstream probe skipped: extent changed frame=5.000000 current=32x24 probe=64x48"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseClipSpeed(row.speed);
    attempt_ = ScriptedAttempt();
    attempt_.RequestSource(kFrame);
    native::ScopedProductionRendererFactory factory(attempt_.Factory());
    NewInstance();
    CapturedDiagnosticLog log;
    Serve(attempt_, [&](PremiereRenderCall& call) {
      MapClock(call);
      PF_Err answer = PF_Err_NONE;
      // A timing record of its own keeps this preparatory fetch out of the call's counters.
      UpstreamAcquisitionTiming timing;
      const std::optional<OwnedRgbaFloat32Frame> upstream = QueryPremiereInputFrame(
          call.in_data, call.graph, kFrame, PremiereRenderLayout(call), false, false, answer, timing);
      ASSERT_TRUE(upstream);
      // The input is replaced before the servicing starts, so the probe compares Premiere's frame
      // with this picture and not with the pattern that Fill converted.
      call.input_frame = row.input(*upstream);
    });
    ASSERT_EQ(attempt_.outcomes().size(), 1u);
    EXPECT_TRUE(attempt_.outcomes()[0].delivered) << attempt_.outcomes()[0].error;
    const auto lines = log.Lines();
    EXPECT_EQ(LinesStartingWith(
                  lines, "adobe pixel observation kind=primary frame=5.000000 current=5.000000 speed=" +
                             std::string(row.speed) + ".000000 backwards=0 width=")
                  .size(),
              1u);
    EXPECT_EQ(LinesStartingWith(lines, row.expected).size(), 1u);
    // Frames of different size cannot be compared pixel by pixel. That row expects the line about
    // the skipped probe and neither a comparison nor an alignment, while the others expect one of
    // each.
    const bool compared = std::string_view(row.name) != "input of another size";
    EXPECT_EQ(LinesStartingWith(lines, "adobe upstream probe frame=5.000000 clock=clip").size(),
              compared ? 1u : 0u);
    EXPECT_EQ(LinesStartingWith(lines, "adobe upstream alignment clock=clip best_dy=").size(),
              compared ? 1u : 0u);
    // Only identical pictures have a best shift known in advance, namely 0; for the numbered input
    // just the presence of the line is checked.
    if (std::string_view(row.name) == "identical") {
      EXPECT_EQ(LinesStartingWith(lines, "adobe upstream alignment clock=clip best_dy=0 ").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quorbelix::adobe
