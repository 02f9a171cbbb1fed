/*
 * Checks how a decoded face is pasted into the host's output image, and what is recorded,
 * presented or undone along with it. For tests that need pixels, Paste builds the inputs for a
 * flat red face inside a fake host render, lets the test alter them, pastes, and then runs a
 * follow-up on the same thread. Source and output both start as Plate, so SameAsPlate means no
 * visible change remains. Face rows count down from the last host row, so expectations have to
 * turn rows around. Successful pastes are read as a difference in t_face_pastes.
 */
#include "renderer/attempt/paste_back.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "imaging/crop_transform.h"
#include "renderer/attempt/render_failures.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using testing::FakeFrame;
using testing::FakeHost;

constexpr RenderRect kRender{100, 1000, 260, 1080};

// Colours stay between 0.1 and 0.1 + 0.001 * 199 = 0.299, far below the decode's red of 0.95, so a
// red value above 0.8 can only come from the paste.
float Plate(std::int32_t x, std::int32_t y, std::int32_t c) {
  return c == 3 ? 1.0f : 0.1f + 0.001f * static_cast<float>((x * 3 + y * 7 + c * 11) % 200);
}

// A face in the face frame of kRender (column c = x - 100, row r = 1079 - y), pasted as a flat red decode.
struct Face {
  testing::SyntheticFacePose pose{{80.0, 34.0}, 44.0, 0.0};
  // Members are initialised in the order they are declared, so pose has to stay above landmarks,
  // which is built from it.
  std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks(pose);
  CropTransform crop;
  // GoogleTest's fatal ASSERT macros can't be used in a constructor, so a failed crop is only
  // reported here and the test goes on.
  Face() { EXPECT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0, -0.125).ok()); }
};

struct PasteRun {
  Status status;
  std::uint64_t pastes = 0;  // successful pastes counted during the run
  // Starts at -1 on every side, a value the paste has to overwrite even when it refuses or has
  // nothing to write. Runs with `paste` false keep it.
  PixelBounds changed{-1, -1, -1, -1};
  FakeFrame output;
  FakeHost::Record record;
};

using Adjust = std::function<void(FacePasteInputs&, RenderImage& source, RenderImage& output)>;
using After =
    std::function<void(RenderExchange&, FacePasteInputs&, RenderImage& source, RenderImage& output)>;

// One cache serves all tests in the process, so masks warped for one paste may be found again by a
// later one. It is built on the first call and must outlive the inputs that point to it.
WarpedMaskCache& MaskCache() {
  static WarpedMaskCache cache(64u << 20);
  return cache;
}

// Runs a worker over kRender's host images (the plate in both), builds the attempt's paste of a
// flat red face, lets `adjust` change it and the images, pastes unless `paste` is false, then runs
// `after`.
PasteRun Paste(bool bottom_up, const Adjust& adjust = {}, const After& after = {}, bool paste = true) {
  const Face face;
  FakeHost host;
  host.AddSourceFrame(0.0, FakeFrame::Make(kRender, 4, bottom_up, Plate));
  host.SetOutputFrame(FakeFrame::Make(kRender, 4, bottom_up, Plate));
  PasteRun run;
  run.record = host.Render([&](RenderExchange& exchange) {
    auto source = exchange.Image(RenderRequestKind::kSourceImage, 0.0);
    auto output = exchange.Image(RenderRequestKind::kOutputImage, 0.0);
    FacePasteInputs inputs;
    inputs.decoded.assign(512 * 512 * 3, 0.0f);
    // The decode holds interleaved triples, so indices 0, 3, 6 and so on set channel 0 to red and
    // leave the other two at 0.
    for (std::size_t i = 0; i < inputs.decoded.size(); i += 3) inputs.decoded[i] = 0.95f;
    inputs.crop = face.crop;
    inputs.arguments_rect = kRender;
    inputs.render = kRender;
    inputs.source_width = static_cast<std::int32_t>(kRender.width());
    inputs.source_height = static_cast<std::int32_t>(kRender.height());
    inputs.channels = 4;
    inputs.source = source.get();
    // The inputs only borrow the images, so they must not be used once this render callback has
    // returned.
    inputs.output = output.get();
    inputs.mask_cache = &MaskCache();
    inputs.landmarks = face.landmarks;
    inputs.changed = &run.changed;
    // Runs before the inputs are copied, so its edits reach both the paste and `after`. Edits to
    // the images count too, because the inputs point at them.
    if (adjust) adjust(inputs, *source, *output);
    if (paste) {
      // The paste consumes its inputs by move, so it gets a copy and `inputs` stays whole for
      // `after`. The output, changed, matte and presented members are pointers, so results written
      // through the copy still reach the test.
      FacePasteInputs copy = inputs;
      // The count belongs to the thread and carries over from earlier work, so it is read on the
      // worker itself and only the difference is kept.
      const std::uint64_t before = t_face_pastes;
      run.status = PasteBackDecodedFace(std::move(copy));
      run.pastes = t_face_pastes - before;
    }
    if (after) after(exchange, inputs, *source, *output);
    return Status::Ok();
  });
  run.output = host.output();
  return run;
}

bool SameAsPlate(const FakeFrame& frame) {
  for (std::int32_t y = kRender.y0; y < kRender.y1; ++y)
    for (std::int32_t x = kRender.x0; x < kRender.x1; ++x)
      for (std::int32_t c = 0; c < 4; ++c)
        if (frame.At(x, y, c) != Plate(x, y, c)) return false;
  return true;
}

TEST(PasteBackDecodedFaceTest, PastesTheFaceUprightInBothRowOrdersAndReportsWhatChanged) {
  const PasteRun top_down = Paste(false);
  const PasteRun bottom_up = Paste(true);
  const Face face;
  for (const PasteRun* run : {&top_down, &bottom_up}) {
    ASSERT_TRUE(run->status.ok()) << run->status.message;
    EXPECT_EQ(run->pastes, 1u);
    ASSERT_FALSE(run->changed.empty());
    // The crop centre of the face frame is host row 1079 - centre row: the face turns red there.
    const auto x = static_cast<std::int32_t>(kRender.x0 + face.crop.center_x);
    const auto y = static_cast<std::int32_t>(kRender.y1 - 1 - face.crop.center_y);
    EXPECT_GT(run->output.At(x, y, 0), 0.8f);
    EXPECT_LT(run->output.At(x, y, 1), 0.05f);
    // Pixels outside the reported rectangle must equal the plate exactly, or a caller relying on
    // it would miss a change. The rectangle is half-open: right and bottom lie one past the last
    // changed column and row.
    for (std::int32_t yy = kRender.y0; yy < kRender.y1; ++yy) {
      for (std::int32_t xx = kRender.x0; xx < kRender.x1; ++xx) {
        const bool inside = xx >= run->changed.left && xx < run->changed.right && yy >= run->changed.top &&
                            yy < run->changed.bottom;
        for (std::int32_t c = 0; c < 4 && !inside; ++c) {
          ASSERT_EQ(run->output.At(xx, yy, c), Plate(xx, yy, c)) << xx << "," << yy;
        }
      }
    }
  }
  // The changed rectangle is in host coordinates, so the order in which rows are stored must not
  // affect it.
  EXPECT_EQ(top_down.changed, bottom_up.changed);
  for (std::int32_t y = kRender.y0; y < kRender.y1; ++y)
    for (std::int32_t x = kRender.x0; x < kRender.x1; ++x)
      for (std::int32_t c = 0; c < 4; ++c)
        ASSERT_EQ(top_down.output.At(x, y, c), bottom_up.output.At(x, y, c));
}

// Only arguments_rect shrinks while render stays, so the face keeps its place and the clip merely
// limits what is written. The clip leaves 1012 - 1000 = 12 rows on one side and 1080 - 1061 = 19
// on the other, so flipping rows relative to the clip would show.
TEST(PasteBackDecodedFaceTest, AClippedPasteWritesTheSamePixelsInsideTheArgumentsRectangleOnly) {
  constexpr RenderRect kClip{130, 1012, 230, 1061};
  for (const bool bottom_up : {false, true}) {
    const PasteRun whole = Paste(bottom_up);
    const PasteRun clipped =
        Paste(bottom_up, [&](FacePasteInputs& p, RenderImage&, RenderImage&) { p.arguments_rect = kClip; });
    ASSERT_TRUE(clipped.status.ok());
    bool changed_inside = false;
    for (std::int32_t y = kRender.y0; y < kRender.y1; ++y) {
      for (std::int32_t x = kRender.x0; x < kRender.x1; ++x) {
        const bool inside = x >= kClip.x0 && x < kClip.x1 && y >= kClip.y0 && y < kClip.y1;
        for (std::int32_t c = 0; c < 4; ++c) {
          ASSERT_EQ(clipped.output.At(x, y, c), inside ? whole.output.At(x, y, c) : Plate(x, y, c))
              << x << "," << y;
          // Without this, a clip that missed the face would pass by comparing plate with plate.
          changed_inside = changed_inside || (inside && clipped.output.At(x, y, c) != Plate(x, y, c));
        }
      }
    }
    EXPECT_TRUE(changed_inside);
  }
}

// Columns shift by x0 and rows are turned around from y1. In the first case columns 10 to 30
// become 110 to 130, and rows 5 to 25 become 1080 - 25 = 1055 to 1080 - 5 = 1075. The last case
// has no columns and gives the default bounds, not an empty rectangle at some position.
TEST(PasteBackDecodedFaceTest, ChangedFaceRectanglesMapToHostRows) {
  EXPECT_EQ(HostBoundsOfFaceRect({100, 0, 1920, 1080}, {10, 5, 30, 25}), (PixelBounds{110, 1055, 130, 1075}));
  EXPECT_EQ(HostBoundsOfFaceRect(kRender, {0, 0, 160, 80}), (PixelBounds{100, 1000, 260, 1080}));
  EXPECT_EQ(HostBoundsOfFaceRect(kRender, {10, 5, 10, 25}), PixelBounds{});
}

// An empty clip is settled before the rows are examined: {120, 1040, 120, 1080} has no columns, so
// even a misaligned output succeeds. Once there are pixels to write, each layout fault listed here
// is refused before the first write, with the same code and message.
TEST(PasteBackDecodedFaceTest, RefusalsAndEmptyClipsWriteNothingAndCountNothing) {
  struct Case {
    const char* name;
    Adjust adjust;
    bool ok;
  };
  const Case cases[] = {
      {"clip outside the output",
       [](FacePasteInputs& p, RenderImage&, RenderImage&) {
         // Starts at column 300, past the render's last column 259, so clipping leaves nothing.
         p.arguments_rect = {300, 1000, 400, 1080};
       },
       true},
      {"empty clip with misaligned rows",
       [](FacePasteInputs& p, RenderImage&, RenderImage& out) {
         p.arguments_rect = {120, 1040, 120, 1080};
         // Rows of 4-byte floats need a stride divisible by 4, and a step of 2 breaks that.
         out.row_bytes += 2;
       },
       true},
      {"misaligned source rows", [](FacePasteInputs&, RenderImage& src, RenderImage&) { src.row_bytes += 2; },
       false},
      {"misaligned output rows", [](FacePasteInputs&, RenderImage&, RenderImage& out) { out.row_bytes -= 2; },
       false},
      {"null source base", [](FacePasteInputs&, RenderImage& src, RenderImage&) { src.data = nullptr; },
       false},
      {"null output base", [](FacePasteInputs&, RenderImage&, RenderImage& out) { out.data = nullptr; },
       false},
      {"source smaller than the render",
       [](FacePasteInputs&, RenderImage& src, RenderImage&) { src.bounds.y0 += 10; }, false},
  };
  for (const bool bottom_up : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const PasteRun run = Paste(bottom_up, c.adjust);
      EXPECT_EQ(run.status.ok(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(run.status.code, StatusCode::kInvalidLayout);
        EXPECT_EQ(run.status.message, "Host paste-back rows are inaccessible.");
      }
      EXPECT_EQ(run.pastes, 0u);
      EXPECT_EQ(run.changed, PixelBounds{});
      // The cases alter only the image description given to the worker, so the host's own frame
      // can still be read here, even after a null base.
      EXPECT_TRUE(SameAsPlate(run.output));
    }
  }
}

// The clip misses the render, so the geometry has to be recorded before the paste returns early.
// The mask mode is on in both passes, which leaves mask_settings.output as the only thing that
// decides.
TEST(PasteBackDecodedFaceTest, MatteGeometryIsRecordedOnlyWithMaskOutputEvenWhenNothingIsPasted) {
  for (const std::int32_t output : {0, 1}) {
    MatteOutputGeometry matte;
    const PasteRun run = Paste(false, [&](FacePasteInputs& p, RenderImage&, RenderImage&) {
      p.arguments_rect = {300, 1000, 400, 1080};
      p.mask_settings.mode = 1;
      p.mask_settings.output = output;
      p.matte = &matte;
    });
    EXPECT_TRUE(run.status.ok());
    EXPECT_EQ(matte.present, output == 1);
    if (output == 1) {
      EXPECT_EQ(matte.landmarks.size(), 203u);
      EXPECT_EQ(matte.temporal_weight, -1.0f);
      EXPECT_EQ(matte.crop.center_x, Face().crop.center_x);
    }
  }
}

// The restore copies the source over the output, puts the paste count back to the baseline and
// empties the layer in the exchange. These belong together: a count still above the baseline would
// say that a face is shown after its pixels are gone.
TEST(PasteBackDecodedFaceTest, RestoreSourceOutputWithdrawsThePasteAndThePresentedLayer) {
  for (const bool bottom_up : {false, true}) {
    PresentedCompositeLayer layer;
    std::uint64_t baseline = 0;  // the worker thread's paste count, read on that thread
    bool shown_before_restore = false;
    bool none_shown_after_restore = false;
    const PasteRun run = Paste(
        bottom_up,
        [&](FacePasteInputs& p, RenderImage&, RenderImage&) {
          p.presented = &layer;
          // Taken before the paste, so the count read after it differs from this one.
          baseline = t_face_pastes;
        },
        [&](RenderExchange& exchange, FacePasteInputs&, RenderImage& src, RenderImage& out) {
          shown_before_restore = t_face_pastes != baseline;
          ProductionRenderArguments arguments;
          // Presenting has to come first, because it moves the layer into the exchange and gives
          // the restore something to withdraw.
          EXPECT_TRUE(PresentFaceLayer(exchange, layer, true, arguments));
          RestoreSourceOutput(PixelViewOf(src), PixelViewOf(out), kRender, baseline, exchange);
          none_shown_after_restore = t_face_pastes == baseline;
        });
    ASSERT_TRUE(run.status.ok());
    EXPECT_TRUE(shown_before_restore);
    EXPECT_TRUE(layer.alpha.empty());  // moved into the exchange
    EXPECT_TRUE(none_shown_after_restore);
    EXPECT_TRUE(SameAsPlate(run.output));
    EXPECT_EQ(run.record.presented_layer.present, 0);
    EXPECT_TRUE(run.record.presented_layer.alpha.empty());
    EXPECT_TRUE(run.record.presented_layer.rgb.empty());
  }
}

// A layer is presented when its bounds hold pixels and the render is either moving or a preview
// that isn't sequential. The bounds decide, not the buffers: {10, 5, 10, 6} has no columns and is
// turned down although alpha still holds two values.
TEST(PresentFaceLayerTest, PresentsTheFinalPasteOnlyForMovingOrPreviewRendersWithAFace) {
  struct Case {
    const char* name;
    bool moving;
    bool preview;
    bool sequential;
    PixelBounds bounds;
    bool presented;
  };
  const Case cases[] = {
      {"moving", true, false, false, {10, 5, 12, 6}, true},
      {"preview", false, true, false, {10, 5, 12, 6}, true},
      {"sequential preview", false, true, true, {10, 5, 12, 6}, false},
      {"final render", false, false, false, {10, 5, 12, 6}, false},
      {"moving without a face", true, false, false, {10, 5, 10, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The usual bounds {10, 5, 12, 6} are 2 columns by 1 row, hence 2 alpha values and 2 * 3 = 6
    // colour values.
    PresentedCompositeLayer layer{c.bounds, {0.5f, 0.25f}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}};
    ProductionRenderArguments arguments;
    arguments.preview_permitted = c.preview;
    arguments.sequential = c.sequential;
    bool answered = false;
    const FakeHost::Record record = FakeHost().Render([&](RenderExchange& exchange) {
      answered = PresentFaceLayer(exchange, layer, c.moving, arguments);
      return Status::Ok();
    });
    EXPECT_EQ(answered, c.presented);
    EXPECT_EQ(record.presented_layer.present, c.presented ? 1 : 0);
    if (c.presented) {
      EXPECT_EQ(record.presented_layer.x0, 10);
      EXPECT_EQ(record.presented_layer.y1, 6);
      EXPECT_EQ(record.presented_layer.alpha, (std::vector<float>{0.5f, 0.25f}));
      EXPECT_EQ(record.presented_layer.rgb.size(), 6u);
      EXPECT_TRUE(layer.alpha.empty());
    } else {
      // A layer that isn't presented stays with the caller; its buffers are moved only on success.
      EXPECT_EQ(layer.alpha.size(), 2u);
    }
  }
}

// On success the call counts a paste, forgets the stored frame at time 12.0, completes the
// telemetry and logs one line. On failure it leaves the error in `running` and throws it without
// doing the rest, so the stored frame can still be found.
TEST(PasteDefaultGeometryTest, PastesOnlyGeometryClearsTheFrameTimeAndCompletesOrThrowsTheFailure) {
  constexpr const char* kLine = "render default controls: face geometry only, no decode";
  const auto decode = std::make_shared<const inference::LivePortraitDecodeResult>();
  const LastVisible::Frame now{7, "full", 12.0, kRender};
  // Differs from `now` only in its time, so finding it afterwards shows that one frame was dropped
  // and not the whole store.
  const LastVisible::Frame other{7, "full", 13.0, kRender};
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "null output base" : "default controls");
    testing::CapturedDiagnosticLog log;
    LastVisible visible;
    ASSERT_TRUE(visible.StoreSettled(now, Face().crop, 1, decode, {}, 0.0, 0.0, true));
    ASSERT_TRUE(visible.StoreSettled(other, Face().crop, 1, decode, {}, 0.0, 0.0, false));
    RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, TelemetryTimePoint{});
    Status running;
    std::uint64_t pastes = 0;
    const Face face;
    const PasteRun run = Paste(
        false,
        [&](FacePasteInputs&, RenderImage&, RenderImage& out) {
          if (fail) out.data = nullptr;
        },
        [&](RenderExchange&, FacePasteInputs& p, RenderImage&, RenderImage&) {
          const std::uint64_t before = t_face_pastes;
          // Catching inside the callback lets the error be examined and the host render still
          // finish normally.
          try {
            PasteDefaultGeometry(p, face.crop, face.landmarks, true, running, visible, 12.0, telemetry);
            EXPECT_FALSE(fail);
          } catch (const RenderStatusError& error) {
            EXPECT_TRUE(fail);
            EXPECT_EQ(error.code(), StatusCode::kInvalidLayout);
            EXPECT_FALSE(error.fail_render());
          }
          pastes = t_face_pastes - before;
        },
        false);
    EXPECT_EQ(running.ok(), !fail);
    // The count rises although no pixel changes. The inputs still carry the red decode built by
    // Paste, so the unchanged plate also shows that it was not used.
    EXPECT_EQ(pastes, fail ? 0u : 1u);
    EXPECT_TRUE(SameAsPlate(run.output));  // no face is decoded: the plate stays as it was
    LastVisible::Snapshot snapshot;
    EXPECT_EQ(visible.Lookup(now, snapshot), fail);
    EXPECT_TRUE(visible.Lookup(other, snapshot));
    EXPECT_EQ(telemetry.terminal_disposition(),
              fail ? RenderTerminalDisposition::kPartial : RenderTerminalDisposition::kCompleted);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kLine), fail ? 0 : 1);
  }
}

// The support a dragged preview pastes with, from the reprojection mode, the face controls and the
// renderer's anatomical supports.
TEST(DragPreviewSupportTest, PreservingEditsGetTheAnatomicalSupportAndEveryOtherCaseNone) {
  const Face face;
  inference::QuorbelixParameters smiling;
  smiling.smile = 0.5;
  const inference::QuorbelixParameters neutral;
  // As many points as a real face has, but all in one place, so the hull has no area and the count
  // can't be what stops the support.
  std::vector<Point2d> collapsed(face.landmarks.size(), face.landmarks.front());
  const std::string skipped = "render drag_preview_support skipped reason=";
  struct Case {
    const char* name;
    UhdDetailReprojectionMode mode;
    const inference::QuorbelixParameters* controls;
    const std::vector<Point2d>* landmarks;
    bool support;
    bool skip_line;
  };
  const Case cases[] = {
      {"preserving edit", UhdDetailReprojectionMode::kAlways, &smiling, &face.landmarks, true, false},
      {"default controls", UhdDetailReprojectionMode::kAlways, &neutral, &face.landmarks, false, false},
      {"preservation off", UhdDetailReprojectionMode::kOff, &smiling, &face.landmarks, false, false},
      {"no landmark hull", UhdDetailReprojectionMode::kAlways, &smiling, &collapsed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorbelix::testing::CapturedDiagnosticLog log;
    // Each case gets a fresh cache, so the single entry counted below was made by this call.
    UhdAnatomicalSupportCache supports;
    const PreviewSupport support =
        DragPreviewSupport({c.mode, *c.controls, supports}, face.crop, *c.landmarks);
    EXPECT_EQ(!support.mask.empty(), c.support);
    if (c.support) {
      ASSERT_EQ(support.mask.type(), CV_32FC1);
      EXPECT_EQ(support.mask.size(), cv::Size(512, 512));
      EXPECT_GT(cv::countNonZero(support.mask > 0.5f), 0);
      // The identity must follow from the crop, the landmarks and the strength of the edit, so it
      // can be worked out again outside the call.
      EXPECT_EQ(support.identity,
                UhdPreviewPasteSupportIdentity(face.crop, face.landmarks,
                                               inference::HeadPoseCoverageStrength(smiling), 1.0));
      EXPECT_EQ(supports.Entries(), 1u);
    } else {
      // An identity of 0 goes with an empty mask and stands for no support.
      EXPECT_EQ(support.identity, 0u);
    }
    const std::vector<std::string> lines = log.Lines();
    // rfind with position 0 matches only at the start of a line, which makes this a prefix test.
    // Default controls and preservation switched off are ordinary cases and stay silent; a line
    // appears only when a support was wanted and couldn't be built.
    const auto skip = std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.rfind(skipped, 0) == 0; });
    EXPECT_EQ(skip, c.skip_line ? 1 : 0);
    if (c.skip_line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), skipped + "UHD detail landmark hull is degenerate."),
                lines.end());
    }
  }
}

}  // namespace
}  // namespace quorbelix::native
