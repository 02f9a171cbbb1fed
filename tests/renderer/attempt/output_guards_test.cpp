/*
 * Checks what the scope guards around a render attempt do to the host's output image when they are
 * destroyed. Every test goes through WithImages, which renders through a fake host whose source
 * holds Plate and whose output already holds Pasted. The guards live inside the body it calls, so
 * their destructors have run before the output and the host's record are read. OutputIs then
 * compares pixels, and a captured log shows which guard spoke and in what order.
 */
#include "renderer/attempt/output_guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "imaging/crop_transform.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/captured_log.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using testing::CapturedDiagnosticLog;
using ::testing::Contains;
using testing::FakeFrame;
using testing::FakeHost;
using ::testing::Not;

constexpr RenderRect kRender{0, 0, 120, 90};
constexpr const char* kNoGeometry = "render matte_output fallback=transparent reason=no-geometry";

// Colours run from 0.2 to 0.2 + 0.002 * 249 = 0.698 and never reach 0, so an untouched pixel can't
// be mistaken for one the matte guard cleared. The position terms expose a shifted or flipped
// copy.
float Plate(std::int32_t x, std::int32_t y, std::int32_t c) {
  return c == 3 ? 1.0f : 0.2f + 0.002f * static_cast<float>((x * 5 + y * 3 + c * 13) % 250);
}
// What the attempt pasted: the plate darkened, so a withdrawn paste is told from a kept one.
float Pasted(std::int32_t x, std::int32_t y, std::int32_t c) { return c == 3 ? 1.0f : 0.5f * Plate(x, y, c); }

struct GuardRun {
  FakeFrame output;
  FakeHost::Record record;
};

using Body = std::function<void(RenderExchange&, RenderImage& source, RenderImage& output)>;

// Both images stay alive until the body has returned, so a guard in it may hold pointers to them.
// The output is copied only after Render, when the guards have finished. Source and output share
// one row order, while the tests address pixels by host coordinates in either order.
GuardRun WithImages(bool bottom_up, const Body& body) {
  FakeHost host;
  host.AddSourceFrame(0.0, FakeFrame::Make(kRender, 4, bottom_up, Plate));
  host.SetOutputFrame(FakeFrame::Make(kRender, 4, bottom_up, Pasted));
  GuardRun run;
  run.record = host.Render([&](RenderExchange& exchange) {
    auto source = exchange.Image(RenderRequestKind::kSourceImage, 0.0);
    auto output = exchange.Image(RenderRequestKind::kOutputImage, 0.0);
    body(exchange, *source, *output);
    return Status::Ok();
  });
  run.output = host.output();
  return run;
}

// Floats are compared exactly, because pixels a guard leaves alone must keep their very values.
// The scan stops at the first mismatch, so a lambda that collects state has seen the whole frame
// only when the result is true.
template <typename Expected>
bool OutputIs(const FakeFrame& frame, Expected expected) {
  for (std::int32_t y = kRender.y0; y < kRender.y1; ++y)
    for (std::int32_t x = kRender.x0; x < kRender.x1; ++x)
      for (std::int32_t c = 0; c < 4; ++c)
        if (frame.At(x, y, c) != expected(x, y, c)) return false;
  return true;
}

// Mask output stays on here, so the mode alone decides whether the guard arms; 0 leaves it off.
FaceRegionMaskSettings MaskOutput(std::int32_t mode) {
  FaceRegionMaskSettings settings;
  settings.mode = mode;
  settings.output = 1;
  return settings;
}

// An armed guard that gets no geometry clears all four channels and marks the output
// premultiplied. ExpectTransparent changes only the log: the pixels end up the same, but the
// no-geometry line is left out.
TEST(MatteOutputGuardTest, WithoutAFaceTheOutputBecomesTransparentAndPremultiplied) {
  for (const bool expected : {true, false}) {
    CapturedDiagnosticLog log;
    const GuardRun run = WithImages(false, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
      MatteOutputGuard guard(&output, kRender, kRender, 4, source.alpha_mode, MaskOutput(1));
      EXPECT_TRUE(guard.armed());
      if (expected) guard.ExpectTransparent();
    });
    EXPECT_TRUE(OutputIs(run.output, [](int, int, int) { return 0.0f; }));
    EXPECT_EQ(run.record.output_alpha_mode, AlphaAssociation::kPremultiplied);
    if (expected) {
      EXPECT_THAT(log.Lines(), Not(Contains(kNoGeometry)));
    } else {
      EXPECT_THAT(log.Lines(), Contains(kNoGeometry));
    }
  }
}

// The zero-width case has working mask settings, but {40, 0, 40, 90} spans 40 - 40 = 0 columns.
// The alpha mode must stay straight as well, since premultiplied would misdescribe pixels that
// were never matted.
TEST(MatteOutputGuardTest, UnarmedOrEmptyRectanglesLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    FaceRegionMaskSettings settings;
    RenderRect arguments;
  };
  FaceRegionMaskSettings output_off = MaskOutput(1);
  output_off.output = 0;
  for (const Case& c :
       {Case{"mask mode off", MaskOutput(0), kRender}, Case{"mask output off", output_off, kRender},
        Case{"zero width", MaskOutput(1), {40, 0, 40, 90}}}) {
    SCOPED_TRACE(c.name);
    CapturedDiagnosticLog log;
    const GuardRun run = WithImages(false, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
      MatteOutputGuard guard(&output, c.arguments, kRender, 4, source.alpha_mode, c.settings);
    });
    EXPECT_TRUE(OutputIs(run.output, Pasted));
    EXPECT_EQ(run.record.output_alpha_mode, AlphaAssociation::kStraight);
    EXPECT_THAT(log.Lines(), Not(Contains(::testing::HasSubstr("matte_output"))));
  }
}

// Recording a crop and landmarks makes the guard cut a matte around the face instead of clearing
// the image. Both row orders must give identical host pixels, so stored row order must not leak
// into the matte.
TEST(MatteOutputGuardTest, TheRecordedFaceIsMattedUprightInBothRowOrders) {
  // The face sits in the upper rows of the face frame, so in the last host rows.
  const testing::SyntheticFacePose pose{{60.0, 14.0}, 24.0, 0.0};
  const auto landmarks = testing::SyntheticFaceLandmarks(pose);
  CropTransform crop;
  ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0, -0.125).ok());
  std::vector<FakeFrame> outputs;
  for (const bool bottom_up : {false, true}) {
    const GuardRun run =
        WithImages(bottom_up, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
          MatteOutputGuard guard(&output, kRender, kRender, 4, source.alpha_mode, MaskOutput(1));
          guard.geometry().Record(crop, landmarks, {}, nullptr);
        });
    EXPECT_EQ(run.record.output_alpha_mode, AlphaAssociation::kPremultiplied);
    // Face-frame row 18 (between the eyes and the nose tip) is host row 71; row 18 of the host,
    // where an upside-down matte would put the face, holds none.
    const std::int32_t x = 60;
    const std::int32_t y = kRender.y1 - 1 - 18;
    EXPECT_GT(run.output.At(x, y, 3), 0.9f);
    // The guard multiplies the straight pasted colour by the alpha it writes, so this check allows
    // for rounding; the cleared pixels below are exactly 0.
    EXPECT_NEAR(run.output.At(x, y, 0), Pasted(x, y, 0) * run.output.At(x, y, 3), 1e-5f);
    EXPECT_EQ(run.output.At(x, kRender.y1 - 1 - y, 3), 0.0f);
    EXPECT_EQ(run.output.At(0, 0, 3), 0.0f);
    outputs.push_back(run.output);
  }
  EXPECT_TRUE(OutputIs(outputs[0], [&](int x, int y, int c) { return outputs[1].At(x, y, c); }));
}

// The arguments rectangle leaves 20 rows on one side and 90 - 84 = 6 on the other. With margins
// this uneven, a matte placed relative to the arguments instead of the render would land on other
// rows and fail.
TEST(MatteOutputGuardTest, AnArgumentsRectangleInsideTheRenderMattesTheSameHostPixels) {
  constexpr RenderRect kArguments{15, 20, 105, 84};
  const testing::SyntheticFacePose pose{{60.0, 30.0}, 28.0, 0.1};
  const auto landmarks = testing::SyntheticFaceLandmarks(pose);
  CropTransform crop;
  ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0, -0.125).ok());
  for (const bool bottom_up : {false, true}) {
    std::vector<FakeFrame> outputs;
    for (const RenderRect& arguments : {kRender, kArguments}) {
      outputs.push_back(WithImages(bottom_up, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
                          MatteOutputGuard guard(&output, arguments, kRender, 4, source.alpha_mode,
                                                 MaskOutput(1));
                          guard.geometry().Record(crop, landmarks, {}, nullptr);
                        }).output);
    }
    // Keeps the comparison from passing on nothing: two outputs without a face in the rectangle
    // could also agree. It turns true once an inside pixel of the full render has alpha above 0.9.
    bool face_inside = false;
    EXPECT_TRUE(OutputIs(outputs[1], [&](int x, int y, int c) {
      const bool inside = x >= kArguments.x0 && x < kArguments.x1 && y >= kArguments.y0 && y < kArguments.y1;
      face_inside = face_inside || (inside && c == 3 && outputs[0].At(x, y, 3) > 0.9f);
      return inside ? outputs[0].At(x, y, c) : Pasted(x, y, c);
    }));
    EXPECT_TRUE(face_inside);
  }
}

// The region reads as origin and size: {30, 0, 90, 90} covers columns 30 to 119, so columns 0 to
// 29 are tinted. A sequential render gets no tint unless overlay_in_sequential_render is set.
TEST(DetectionRegionOverlayGuardTest, LightensOnlyPixelsOutsideTheRegion) {
  struct Case {
    const char* name;
    DetectionPixelRegion region;
    bool sequential;
    bool keep_guides;
    std::int32_t first_inside_column;  // columns left of it are tinted; 0 when none is
  };
  const Case cases[] = {
      {"whole frame", {0, 0, 120, 90}, false, false, 0},
      {"left inset", {30, 0, 90, 90}, false, false, 30},
      {"sequential render", {30, 0, 90, 90}, true, false, 0},
      {"sequential render keeping guides", {30, 0, 90, 90}, true, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionRenderArguments arguments;
    arguments.render_rect = kRender;
    arguments.sequential = c.sequential;
    arguments.overlay_in_sequential_render = c.keep_guides;
    const GuardRun run = WithImages(false, [&](RenderExchange&, RenderImage&, RenderImage& output) {
      DetectionRegionOverlayGuard guard(true, arguments, &output, kRender, c.region, 4, HostEncoding::kSrgb);
    });
    EXPECT_TRUE(OutputIs(run.output, [&](int x, int y, int ch) {
      float pixel[4] = {Pasted(x, y, 0), Pasted(x, y, 1), Pasted(x, y, 2), Pasted(x, y, 3)};
      // The expected tint comes from the production blend function, so this checks which pixels
      // are tinted and not whether the tint itself is right.
      if (x < c.first_inside_column)
        BlendDetectionRegionGuidePixel(pixel, 4, 0.5f, HostEncoding::kSrgb, false);
      return pixel[ch];
    }));
  }
}

// The backstop fails closed: a false answer, an exception and a missing predicate all put the
// source pixels back. It has to catch the exception itself, since one escaping a destructor during
// normal flow ends the program.
TEST(RightsRenderOutputBackstopTest, OnlyAStandingApprovalKeepsThePaste) {
  struct Case {
    const char* name;
    std::function<bool()> approved;
    bool kept;
  };
  const Case cases[] = {
      {"still approved", [] { return true; }, true},
      {"approval lapsed", [] { return false; }, false},
      {"predicate raised", []() -> bool { throw std::runtime_error("snapshot gone"); }, false},
      {"no predicate", nullptr, false},
  };
  for (const bool bottom_up : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<bool> decision;
      const GuardRun run =
          WithImages(bottom_up, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
            rights::ScopedRenderApprovalObservation observation;
            // A true decision goes in first, so a false one read back must come from the backstop.
            // The inner braces destroy the backstop before the decision is read, while the
            // observation is still in scope.
            rights::PublishRenderApprovalDecision(true);
            { RightsRenderOutputBackstop backstop(source, output, {0, 0, 120, 90}, c.approved); }
            decision = observation.observed_approval();
          });
      EXPECT_EQ(decision, std::optional<bool>(c.kept));
      EXPECT_TRUE(OutputIs(run.output, c.kept ? Pasted : Plate));
    }
  }
}

// Unwinding destroys the locals of the try block in reverse order of declaration: matte, overlay,
// backstop, commit, hot path line. Reordering them would change whose pixels win and which line
// comes last. The session sits outside the block so that it outlives the commit guard pointing to
// it.
TEST(OutputGuardsTest, AfterAThrowTheGuardsCloseInOrderBeforeTheHotPathLine) {
  CapturedDiagnosticLog log;
  const GuardRun run = WithImages(false, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
    struct HotPathLine {
      ~HotPathLine() { GlobalDiagnosticLog().WriteTerminalLine("render_hot_path_summary schema=3 test"); }
    };
    SquarePixelSession session(SquarePixelPlan{2.0}, kRender);  // holds no host images: its commit fails
    try {
      HotPathLine hot_path;
      SquarePixelCommitGuard commit(&session, &source, &output);
      RightsRenderOutputBackstop backstop(source, output, {0, 0, 120, 90}, [] {
        WriteDiagnosticLogLine("test approval asked");
        return false;
      });
      DetectionRegionOverlayGuard overlay(false, ProductionRenderArguments{}, &output, kRender, {}, 4,
                                          HostEncoding::kSrgb);
      MatteOutputGuard matte(&output, kRender, kRender, 4, source.alpha_mode, MaskOutput(1));
      throw std::runtime_error("stage failed");
    } catch (const std::runtime_error&) {
    }
  });
  const std::vector<std::string> lines = log.Lines();
  // Gives a line's position, or lines.size() when it is missing. The chain of comparisons ends
  // below lines.size(), which also proves that all three lines were logged.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(at(kNoGeometry), at("test approval asked"));
  EXPECT_LT(at("test approval asked"), at("render square pixels: commit failed"));
  EXPECT_LT(at("render square pixels: commit failed"), static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_EQ(lines.back(), "render_hot_path_summary schema=3 test");
  // The backstop ran after the matte: the unapproved render ends as the plain source, alpha mode
  // included.
  EXPECT_TRUE(OutputIs(run.output, Plate));
  EXPECT_EQ(run.record.output_alpha_mode, AlphaAssociation::kStraight);
}

TEST(SquarePixelCommitGuardTest, WithoutASessionNothingIsWritten) {
  CapturedDiagnosticLog log;
  WithImages(false, [&](RenderExchange&, RenderImage& source, RenderImage& output) {
    SquarePixelCommitGuard commit(nullptr, &source, &output);
  });
  EXPECT_THAT(log.Lines(), Not(Contains(::testing::HasSubstr("square pixels"))));
}

}  // namespace
}  // namespace quorbelix::native
