/*
 * Feeds hand-built settings through the functions that turn served controls into the values a
 * render attempt works with, and compares the results with tables of cases. Calls that need a host
 * run inside a fake host's render, where a lambda stores its results in locals that are checked
 * once the render returns. Log text goes to one list for the whole program, so tests that look at
 * lines drain it first. The encoding log and notice remember state between renders, which makes
 * the number and order of renders in those tests part of what is checked.
 */
#include "renderer/attempt/attempt_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/parameter_schema.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/square_pixels.h"
#include "tests/renderer/attempt/attempt_fixture.h"
#include "tests/renderer/support/fake_host.h"

namespace quorbelix::native {
namespace {

using testing::FakeHost;

// Guards g_lines because two renders run at once in the once-per-process notice test and both may
// log through CaptureLine.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void CaptureLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(text);
}

// Swaps in an empty list under the lock, so reading and clearing are one step and a line logged
// meanwhile is neither lost nor returned twice. Tests also call it just to drop what earlier
// renders logged.
std::vector<std::string> TakeLines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return std::exchange(g_lines, {});
}

RenderSettings DefaultSettings() { return testing::DefaultAttemptSettings(); }

std::size_t CountOn(const FakeHost::Record& record, std::string_view channel) {
  std::size_t count = 0;
  for (const RenderNotice& notice : record.notices) count += notice.channel == channel ? 1 : 0;
  return count;
}

// Runs SettingsForRender through a fake host and returns what it produced.
struct Sampled {
  RenderSettings settings;
  FakeHost::Record record;
};

// Builds a new host per call, so whatever carries over between two calls lives outside the host
// and its record. CaptureLine is handed over even when `log` is false; the list is then expected
// to stay empty.
Sampled Sample(const RenderSettings& served, const ProductionRenderArguments& arguments, bool log) {
  FakeHost host;
  host.SetSettings(served);
  Sampled out;
  out.record = host.Render([&](RenderExchange& exchange) {
    out.settings = SettingsForRender(exchange, arguments, log, &CaptureLine);
    return Status::Ok();
  });
  return out;
}

constexpr const char* kTemporal[] = {"temporal_consistency",
                                     "detail_consistency",
                                     "uhd_detail_temporal_denoise",
                                     "mouth_motion_smoothing",
                                     "eye_motion_smoothing",
                                     "keyframe_stabilizer",
                                     "motion_blur"};

// Forcing happens for a single-frame source or when Temporal Stabilize is 0. The log line depends
// on what there was to turn off: smoothing at 40 brings one, while denoise at 2 on its own does
// not, and neither do the manual keyframes, which are present in every row.
TEST(SettingsForRender, ResolvesAutoEncodingAndForcesTemporalFeaturesOff) {
  struct Case {
    const char* name;
    bool single_frame;
    std::optional<double> stabilize;  // none: missing from the map
    double denoise;                   // "uhd_detail_temporal_denoise"
    double smoothing;                 // "mouth_motion_smoothing"
    bool forced;
    // Follows Temporal Stabilize and not the forcing: 1 in the two rows with it off, 0 for stills,
    // although their temporal features are forced off too.
    double edge_fill;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"stabilize on, video", false, 1.0, 2.0, 40.0, false, 0.0, {}},
      {"stabilize missing counts as on", false, std::nullopt, 2.0, 40.0, false, 0.0, {}},
      {"stabilize off, all already 0", false, 0.0, 0.0, 0.0, true, 1.0, {}},
      {"stabilize off",
       false,
       0.0,
       0.0,
       40.0,
       true,
       1.0,
       {"render Temporal Stabilize off: temporal features off"}},
      {"still with only denoise on", true, 1.0, 2.0, 0.0, true, 0.0, {}},
      {"still", true, 1.0, 0.0, 40.0, true, 0.0, {"render single-frame source: temporal features off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSettings served = DefaultSettings();
    // Erased first so that a row without a value leaves the key missing instead of at its default.
    served.values.erase("temporal_stabilize");
    if (c.stabilize) served.values["temporal_stabilize"] = *c.stabilize;
    for (const char* name : kTemporal) served.values[name] = 0.0;
    served.values.erase("motion_blur");  // a missing temporal control is inserted when forced
    served.values["uhd_detail_temporal_denoise"] = c.denoise;
    served.values["mouth_motion_smoothing"] = c.smoothing;
    served.values["input_encoding"] = 2.0;  // not Auto: left as it is
    served.manual_keyframe_frames = {3, 9};
    ProductionRenderArguments arguments;
    arguments.single_frame_source = c.single_frame;
    TakeLines();
    const Sampled sampled = Sample(served, arguments, true);
    EXPECT_TRUE(sampled.record.result.ok());
    EXPECT_EQ(sampled.settings.values.at("input_encoding"), 2.0);
    EXPECT_EQ(sampled.settings.values.at("frame_edge_fill"), c.edge_fill);
    EXPECT_EQ(sampled.settings.manual_keyframe_frames.empty(), c.forced);
    // The key was erased above, so finding it shows that forcing inserts missing controls, and its
    // absence that an unforced render adds nothing. The loop below skips unforced rows for the
    // same reason: at("motion_blur") would throw.
    EXPECT_EQ(sampled.settings.values.contains("motion_blur"), c.forced);
    for (const char* name : kTemporal) {
      if (!c.forced) continue;
      EXPECT_EQ(sampled.settings.values.at(name), 0.0) << name;
    }
    if (!c.forced) {
      EXPECT_EQ(sampled.settings.values.at("uhd_detail_temporal_denoise"), c.denoise);
    }
    EXPECT_EQ(TakeLines(), c.lines);
    EXPECT_EQ(CountOn(sampled.record, kInputEncodingChannel), 0u);
  }
}

// A resolution is compared with the last one logged, not with everything seen so far. Four logging
// renders in the order 3, 3, 2, 3 give three lines: the repeat is silent, and the return to 3 is
// logged again with the same text as the first.
TEST(SettingsForRender, LogsAChangedResolutionOnlyAndResolvesWithoutLogging) {
  RenderSettings served = DefaultSettings();
  served.values["input_encoding"] = 0.0;
  ProductionRenderArguments davinci;
  davinci.resolved_input_encoding = static_cast<HostEncoding>(3);
  davinci.working_color_space_name = "log-dedupe-a";
  ProductionRenderArguments linear = davinci;
  linear.resolved_input_encoding = static_cast<HostEncoding>(2);
  TakeLines();
  // Resolves the encoding without logging it. This must not count as the last logged one either:
  // if it did, the first logging render would see no change and two lines would follow instead of
  // three.
  const Sampled silent = Sample(served, davinci, false);
  EXPECT_EQ(silent.settings.values.at("input_encoding"), 3.0);
  EXPECT_TRUE(TakeLines().empty());
  const Sampled first = Sample(served, davinci, true);
  Sample(served, davinci, true);
  Sample(served, linear, true);
  Sample(served, davinci, true);
  const std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "render input encoding auto colourspace=log-dedupe-a encoding=davinci-intermediate-wide-gamut");
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_NE(lines[1], lines[0]);
  EXPECT_EQ(CountOn(first.record, kInputEncodingChannel), 0u);

  // A control missing from the served map stays missing even though the arguments carry a resolved
  // encoding. Auto is the served value 0, not the absence of a value.
  served.values.erase("input_encoding");
  const Sampled missing = Sample(served, davinci, true);
  EXPECT_FALSE(missing.settings.values.contains("input_encoding"));
}

// The only test in this program that leaves the host encoding unreported with logging on: the
// notice is once per process.
TEST(SettingsForRender, PostsTheAssumedSrgbNoticeOncePerProcessAcrossRenderers) {
  internal::ForgetInputEncodingNotices();  // as in a fresh process
  RenderSettings served = DefaultSettings();
  served.values["input_encoding"] = 0.0;
  ProductionRenderArguments arguments;  // no host encoding, no colour-space name
  TakeLines();
  Sampled results[2];
  std::thread other([&] { results[1] = Sample(served, arguments, true); });
  results[0] = Sample(served, arguments, true);
  other.join();
  const Sampled later = Sample(served, arguments, true);
  std::size_t notices = 0;
  for (const Sampled& sampled : {results[0], results[1], later}) {
    EXPECT_EQ(sampled.settings.values.at("input_encoding"), 1.0);
    notices += CountOn(sampled.record, kInputEncodingChannel);
    for (const RenderNotice& notice : sampled.record.notices) {
      if (notice.channel != kInputEncodingChannel) continue;
      EXPECT_EQ(notice.kind, RenderNoticeKind::kPersistentWarning);
      EXPECT_EQ(notice.text, kInputEncodingNotice);
    }
  }
  // Either of the two concurrent renders may be the one that posts, so notices are summed over all
  // three results instead of being looked for in a particular one.
  EXPECT_EQ(notices, 1u);
  const std::vector<std::string> lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "render input encoding auto colourspace=none encoding=srgb assumed=srgb");
}

// Each schema row gets a value of its own, 0.5 plus its index, so members bound in the wrong order
// show up as a mismatch: row 0 must arrive as 0.5 and row 1 as 1.5.
TEST(ReadSettings, FaceControlsInSchemaOrderAndMaskIntegersTruncated) {
  RenderSettings settings = DefaultSettings();
  const auto schema = FaceParameterSchema();
  for (std::size_t i = 0; i < schema.size(); ++i)
    settings.values[schema[i].id] = 0.5 + static_cast<double>(i);
  const inference::QuorbelixParameters parameters = ReadParameters(settings);
  for (std::size_t i = 0; i < schema.size(); ++i) {
    EXPECT_EQ(parameters.*inference::kFaceControlMembers[i], 0.5 + static_cast<double>(i)) << schema[i].id;
  }

  // Integer mask controls are cut towards zero: 2.9 gives 2, 1.99 gives 1 and -0.7 gives 0, where
  // rounding down would give -1. Expand and feather keep their fractions.
  settings.values["mask_mode"] = 2.9;
  settings.values["mask_expand"] = -12.5;
  settings.values["mask_feather"] = 7.25;
  settings.values["mask_eye_left"] = 1.99;
  settings.values["mask_eye_right"] = -0.7;
  settings.values["mask_forehead"] = 2.0;
  settings.values["mask_output"] = 1.5;
  const FaceRegionMaskSettings mask = ReadMaskSettings(settings);
  EXPECT_EQ(mask.mode, 2);
  EXPECT_EQ(mask.expand, -12.5);
  EXPECT_EQ(mask.feather, 7.25);
  EXPECT_EQ(mask.eye_left, 1);
  EXPECT_EQ(mask.eye_right, 0);
  EXPECT_EQ(mask.forehead, 2);
  EXPECT_EQ(mask.output, 1);

  // A mask control missing from the map is an error; no default is filled in.
  settings.values.erase("mask_jaw");
  EXPECT_THROW(ReadMaskSettings(settings), std::invalid_argument);
}

TEST(CheckAttemptControls, EachCheckRejectsWithItsMessage) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* control;
    double value;
    const char* message;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"face_selection", 3.9, nullptr},
      {"face_selection", 4.0, "Face to Adjust must be between the 1st and 4th face."},
      {"face_selection", -1.0, "Face to Adjust must be between the 1st and 4th face."},
      {"uhd_detail_reprojection_blend", 7.0, nullptr},
      {"uhd_eye_pixels", 2.0, "UHD feature pixel policy is out of range."},
      {"uhd_mouth_pixels", 2.0, nullptr},
      {"uhd_mouth_pixels", 3.0, "UHD feature pixel policy is out of range."},
      {"mouth_motion_smoothing", 100.5, "Feature motion smoothing is out of range."},
      {"eye_motion_smoothing", -0.1, "Feature motion smoothing is out of range."},
      {"motion_blur", 3.0, "Motion blur is out of range."},
      {"motion_blur_shutter_angle", 360.5, "Motion blur is out of range."},
      {"keyframe_stabilizer", 101.0, "Keyframe stabilizer is out of range."},
      {"keyframe_interval", 1.0, "Keyframe stabilizer is out of range."},
      {"keyframe_interval", 12.9, nullptr},
      {"keyframe_offset", 12.0, "Keyframe stabilizer is out of range."},
      {"keyframe_placement", 2.0, "Keyframe stabilizer is out of range."},
      {"keyframe_region", 4.0, "Keyframe stabilizer is out of range."},
      {"keyframe_region_expand", 50.5, "Keyframe stabilizer is out of range."},
      {"keyframe_region_softness", 26.0, "Keyframe stabilizer is out of range."},
      {"plate_grain_mix", 1.5, "Grain Mix or Detail Placement Softness is out of range."},
      {"automatic_placement_softness", 8.5, "Grain Mix or Detail Placement Softness is out of range."},
      {"mask_mode", 3.0, "Invalid face mask settings."},
      {"mask_feather", 26.0, "Invalid face mask settings."},
      {"detail_consistency", 3.0, "Detail Consistency is out of range."},
      {"preview_policy", 4.0, "Preview Policy or Manual Preview Tier is out of range."},
      {"manual_preview_tier", 3.0, "Preview Policy or Manual Preview Tier is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.control) + "=" + std::to_string(c.value));
    RenderSettings settings = DefaultSettings();
    settings.values[c.control] = c.value;
    // Read outside the try block: mask values out of range, such as mask_mode 3, must get through
    // reading and be turned down by CheckAttemptControls.
    const FaceRegionMaskSettings mask = ReadMaskSettings(settings);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(CheckAttemptControls(settings, mask));
      continue;
    }
    try {
      CheckAttemptControls(settings, mask);
      ADD_FAILURE() << "accepted";
    } catch (const RenderStatusError& error) {
      EXPECT_STREQ(error.what(), c.message);
      // Among these rows face selection alone fails with a status error, which carries a code and
      // the fail_render flag. The second handler checks that the other rejected controls do not
      // end up here.
      EXPECT_EQ(std::string_view(c.control), "face_selection");
      EXPECT_EQ(error.code(), StatusCode::kInvalidArgument);
      EXPECT_FALSE(error.fail_render());
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_NE(std::string_view(c.control), "face_selection");
    }
  }
  // Kept out of the table because NaN raises std::invalid_argument, a logic_error that neither
  // handler above would catch. The table accepts 7 for the same control, so the rejection here is
  // about the value not being a number.
  RenderSettings settings = DefaultSettings();
  settings.values["uhd_detail_reprojection_blend"] = kNaN;
  EXPECT_THROW(CheckAttemptControls(settings, ReadMaskSettings(settings)), std::invalid_argument);
}

// Integer controls are compared after truncation: 4.6 for the interval equals a default that
// truncates to 4. The manual keyframe list counts when placement is 1 and the stabilizer is not 0,
// so {2} against {1, 5} makes a difference in one of the three rows that try it.
TEST(OperationalSettingsUnchanged, ComparesTheCapturedControls) {
  struct Case {
    const char* name;
    const char* control;  // changed control, or null
    double value;
    double placement;
    double stabilizer;
    std::vector<std::int64_t> manual_now;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"only a face control", "smile", 0.7, 0, 50, {1, 5}, true},
      {"region expand 10.5", "keyframe_region_expand", 10.5, 0, 50, {1, 5}, false},
      {"integer within truncation", "keyframe_interval", 4.6, 0, 50, {1, 5}, true},
      {"grain mix", "plate_grain_mix", 0.25, 0, 50, {1, 5}, false},
      {"manual list ignored under automatic placement", nullptr, 0, 0, 50, {2}, true},
      {"manual list ignored without stabilizer", nullptr, 0, 1, 0, {2}, true},
      {"manual list compared", nullptr, 0, 1, 50, {2}, false},
      {"manual list equal", nullptr, 0, 1, 50, {1, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSettings start = DefaultSettings();
    start.values["keyframe_placement"] = c.placement;
    start.values["keyframe_stabilizer"] = c.stabilizer;
    start.manual_keyframe_frames = {1, 5};
    const OperationalSettings captured = ReadOperationalSettings(start);
    RenderSettings now = start;
    if (c.control != nullptr) now.values[c.control] = c.value;
    now.manual_keyframe_frames = c.manual_now;
    FakeHost host;
    host.SetSettings(now);
    // Starts as the wrong answer, so a render that does not reach the comparison fails the check.
    bool answer = !c.unchanged;
    const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
      answer = OperationalSettingsUnchanged(exchange, ProductionRenderArguments{}, captured);
      return Status::Ok();
    });
    EXPECT_TRUE(record.result.ok());
    EXPECT_EQ(answer, c.unchanged);
  }
}

TEST(AcquireHostImage, SquaresThroughTheSessionTellingItWhetherThisIsTheCurrentFrame) {
  const RenderRect bounds{0, 0, 8, 2};
  FakeHost host;
  for (double time : {4.0, 5.0}) {
    host.AddSourceFrame(time, testing::FakeFrame::Make(bounds, 4, false, [time](int x, int, int) {
                          return static_cast<float>(x + time);
                        }));
  }
  bool kept_neighbour = true;
  bool kept_current = false;
  RenderRect plain_bounds;
  RenderRect square_bounds;
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    ProductionRenderArguments arguments;
    arguments.frame_time = 4.0;
    const std::unique_ptr<RenderImage> plain =
        AcquireHostImage(exchange, arguments, RenderRequestKind::kSourceImage, 5.0);
    if (plain) plain_bounds = plain->bounds;
    SquarePixelSession session(*PlanSquarePixels(0.5), bounds);
    arguments.square_pixel_session = &session;
    // The neighbour is asked for first. Once the current frame is held, host_source is set and
    // could no longer show whether the neighbour had been kept.
    const auto neighbour = AcquireHostImage(exchange, arguments, RenderRequestKind::kSourceImage, 5.0);
    kept_neighbour = session.host_source() != nullptr;
    const auto current = AcquireHostImage(exchange, arguments, RenderRequestKind::kSourceImage, 4.0);
    kept_current = session.host_source() != nullptr;
    if (current) square_bounds = current->bounds;
    return neighbour && current ? Status::Ok() : Status::Error(StatusCode::kHostInputMissing, "no image");
  });
  EXPECT_TRUE(record.result.ok()) << record.result.message;
  EXPECT_EQ(plain_bounds, bounds);  // no session: the host image as it came
  EXPECT_FALSE(kept_neighbour);
  EXPECT_TRUE(kept_current);
  EXPECT_EQ(square_bounds, (RenderRect{0, 0, 4, 2}));
}

// A control that vanished counts as neither changed nor unchanged: the comparison throws and names
// it. The exception is caught inside the render so that its text can be compared outside; if
// nothing is thrown the text stays empty and the test fails.
TEST(OperationalSettingsUnchanged, ThrowsWhenAControlDisappeared) {
  const RenderSettings start = DefaultSettings();
  const OperationalSettings captured = ReadOperationalSettings(start);
  RenderSettings now = start;
  now.values.erase("motion_blur_shutter_angle");
  FakeHost host;
  host.SetSettings(now);
  std::string thrown;
  host.Render([&](RenderExchange& exchange) {
    try {
      OperationalSettingsUnchanged(exchange, ProductionRenderArguments{}, captured);
    } catch (const std::invalid_argument& error) {
      thrown = error.what();
    }
    return Status::Ok();
  });
  EXPECT_EQ(thrown, "Missing or invalid sampled control: motion_blur_shutter_angle");
}

}  // namespace
}  // namespace quorbelix::native
