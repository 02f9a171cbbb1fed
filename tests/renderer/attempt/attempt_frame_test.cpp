// The render attempt's frame: the rights gate and backstop, failures and their texts, the exits
// and retry flag, the cadence and queue stages through the renderer's retry loop, and model
// readiness with a scripted load.

#include "renderer/attempt/attempt_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/interactive_edit_internal.h"
#include "imaging/crop_transform.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/runtime_admission.h"
#include "inference/runtime/runtime_load_coordinator.h"
#include "model_set/native_state.h"
#include "platform/system_facts.h"
#include "renderer/attempt/render_failures.h"
#include "rights/certification.h"
#include "tests/renderer/attempt/attempt_fixture.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using testing::FakeFrame;
using testing::FakeHost;
using Disposition = RenderTerminalDisposition;

// The 32 by 24 area that Frame fills and most cases render; with four channels a frame holds 32 *
// 24 * 4 = 3072 values.
constexpr RenderRect kBounds{0, 0, 32, 24};

// The value moves with column, row and channel, so a copy that is shifted or has channels swapped
// fails an exact comparison. With base 0.2, x=3, y=2, c=1 gives 0.2 + 0.03 + 0.002 + 0.1 = 0.332.
// Base 0.2 stays below 0.84 and base 5.0 starts at 5.0, so source pixels and unwritten output
// can't be confused.
FakeFrame Frame(float base) {
  return FakeFrame::Make(kBounds, 4, false, [base](std::int32_t x, std::int32_t y, std::int32_t c) {
    return base + static_cast<float>(x) * 0.01f + static_cast<float>(y) * 0.001f +
           static_cast<float>(c) * 0.1f;
  });
}

// Every control at its default with a smile, Temporal Stabilize on, edit snapshot generation 0.
RenderSettings SmileSettings() {
  // The raised smile keeps an attempt out of the face-guide-only identity bypass, which ends the
  // render before readiness when the face controls are at their defaults.
  RenderSettings settings = testing::DefaultAttemptSettings();
  settings.values["smile"] = 1.0;
  return settings;
}

// The receipt covers clip-a. It has to be paired with that source and a non-empty locator to
// approve a render; the cases below break one of these at a time to lose approval.
std::string ValidReceipt() {
  std::string text;
  // A non-fatal expectation is used because the function returns a value, which the ASSERT macros
  // don't allow.
  EXPECT_EQ(rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {"clip-a", {}}}, text),
            rights::ReceiptStatus::kOk);
  return text;
}

// An empty list answers false, and so does the empty string Summary gives when no summary was
// written, so a missing line fails the expectation instead of passing quietly.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Notices with empty text are left out, so callers compare only messages that say something. The
// rest keep the order in which the host received them.
std::vector<std::string> NoticeTexts(const FakeHost::Record& record, std::string_view channel) {
  std::vector<std::string> texts;
  for (const RenderNotice& notice : record.notices) {
    if (notice.channel == channel && !notice.text.empty()) texts.push_back(notice.text);
  }
  return texts;
}

// Ends the attempt at localisation with the given disposition.
AttemptStage EndWith(Disposition disposition) {
  return [disposition](AttemptState& state) {
    state.SetDisposition(disposition);
    return StageResult::kEnd;
  };
}

// Holds an approved renderer, a host serving source pixels at base 0.2 and output pixels at base
// 5.0, and the stages a test scripts. Attempt runs one attempt directly with stages_, so a changed
// stage takes effect at once. Execute goes through the renderer's own retry loop, which gets its
// stages from UseStages, so a test must script them before calling that.
class AttemptFrameTest : public testing::AttemptFixture {
 protected:
  AttemptFrameTest() {
    renderer_->SetRightsContext(ValidReceipt(), "clip-a", "locator-a");
    host_.AddSourceFrame(0.0, Frame(0.2f));
    host_.SetOutputFrame(Frame(5.0f));
    host_.SetSettings(SmileSettings());
    arguments_.render_rect = kBounds;
    arguments_.sequential = true;  // no cadence wait unless a test asks for one
    // Readiness succeeds without loading a model, so a case reaches the later stages unless it
    // scripts a failing load.
    stages_.load = [](AttemptState&, const runtime::RuntimeLoadProgress&) { return Status::Ok(); };
  }
  // The slice hook is set through a free function and isn't owned by the fixture. Clearing it here
  // keeps a later test from calling an action that refers to locals of this one.
  ~AttemptFrameTest() override { quorbelix::internal::SetCadenceSliceWaitForTesting({}); }

  // Runs `action` once, on the rendering thread, in place of the cadence wait's first slice, so a
  // test acts while the attempt is known to be waiting; later slices pass without sleeping.
  void OnFirstCadenceSlice(std::function<void()> action) {
    // The flag sits behind a shared pointer because the callable is const and std::function may
    // copy it: copies must agree on whether the action has run. It is set before the action is
    // called, so a slice entered from within the action would pass straight through.
    quorbelix::internal::SetCadenceSliceWaitForTesting(
        [action = std::move(action),
         done = std::make_shared<bool>(false)](std::chrono::steady_clock::duration) {
          if (*done) return;
          *done = true;
          action();
        });
  }

  struct Outcome {
    FakeHost::Record record;
    // Passed to the attempt by reference and seeded from retry_before, so a test can tell a flag
    // that was written from one left alone by starting with the opposite value.
    bool retry = false;
    std::string thrown;  // what left the attempt, empty when nothing did
    int approval = -1;   // the decision published: 1, 0 or -1 for none
  };

  // Takes the log mark first, so Since and Summary read only this attempt's lines. The host
  // callback reports Ok whatever happens; a failure shows up in thrown, in the notices and in the
  // log instead.
  Outcome Attempt(bool retry_before = false) {
    Mark();
    Outcome out;
    out.retry = retry_before;
    out.record = host_.Render([&](RenderExchange& exchange) {
      // The observation must exist before the attempt starts and is read after the catch blocks,
      // so a decision published before a throw is still recorded.
      rights::ScopedRenderApprovalObservation observation;
      try {
        RunRenderAttempt(*renderer_, exchange, arguments_, out.retry, stages_);
      } catch (const std::exception& error) {
        out.thrown = error.what();
      } catch (...) {
        // Catches what isn't derived from std::exception, such as the thrown int in the failure
        // table.
        out.thrown = "unknown";
      }
      const std::optional<bool> observed = observation.observed_approval();
      out.approval = observed ? (*observed ? 1 : 0) : -1;
      return Status::Ok();
    });
    return out;
  }

  // The renderer runs the attempt with the stages as they are now.
  void UseStages() {
    // Replaces the whole renderer, and the old one's edit tracker and rights context go with it.
    // The rights context is therefore set again here, and a test must take edit generations and
    // raw renderer pointers after this call.
    renderer_ = testing::MakeRenderer(clock_, MakeRenderAttempt(stages_));
    renderer_->SetRightsContext(ValidReceipt(), "clip-a", "locator-a");
  }

  // One host render call through the renderer's retry loop.
  FakeHost::Record Execute() {
    Mark();
    return host_.Render([&](RenderExchange& exchange) {
      renderer_->Execute(exchange, arguments_);
      return exchange.Result();
    });
  }

  // Lines written from here on are what Since and Summary read.
  void Mark() { mark_ = log_.Lines().size(); }
  // Filters the lines written since Mark. An empty text matches each line, so Since("") returns
  // everything logged since then.
  std::vector<std::string> Since(const std::string& text) {
    const std::vector<std::string> lines = log_.Lines();
    std::vector<std::string> out;
    for (std::size_t i = std::min(mark_, lines.size()); i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }
  // The index counts attempts since the mark: under Execute, Summary(0) belongs to the first
  // attempt and Summary(1) to its retry. Too high an index gives an empty string.
  std::string Summary(std::size_t index = 0) {
    const std::vector<std::string> lines = Since("render_hot_path_summary");
    return index < lines.size() ? lines[index] : std::string();
  }

  std::size_t mark_ = 0;

  testing::ScopedAdmissionOpen admission_;

 public:  // arranged by the case tables
  using AttemptFixture::arguments_;
  using AttemptFixture::renderer_;
  FakeHost host_;
  AttemptStages stages_;
};

// Each row changes one thing in an otherwise approved render and states the four visible results:
// the published approval, the persistent message, what leaves the attempt, and whether the source
// reached the output.
TEST_F(AttemptFrameTest, RightsAndFailureCases) {
  const std::vector<float> source = Frame(0.2f).pixels;
  const std::vector<float> untouched = Frame(5.0f).pixels;
  const auto served = [](const char* name, double value) {
    return [name, value](AttemptFrameTest& t) {
      RenderSettings settings = SmileSettings();
      // True only for NaN, which the table uses to mean that the control should be absent, not
      // merely set to a bad value.
      if (value != value) {
        settings.values.erase(name);
      } else {
        settings.values[name] = value;
      }
      t.host_.SetSettings(settings);
    };
  };
  // Wraps another arrangement so the same failure can be tried as an interactive render, where an
  // ordinary failure still leaves its message but nothing is thrown to the caller.
  const auto interactive = [](std::function<void(AttemptFrameTest&)> then) {
    return [then](AttemptFrameTest& t) {
      t.arguments_.interactive = true;
      then(t);
    };
  };
  const auto stage_throws = [](std::function<void()> raise) {
    return [raise](AttemptFrameTest& t) {
      // The throw comes from the localisation stage, after the rights gate has approved and the
      // source has been written, so these rows expect approval 1 and source pixels.
      t.stages_.localisation = [raise](AttemptState&) -> StageResult {
        raise();
        return StageResult::kNext;
      };
    };
  };
  const double missing = std::nan("");
  struct Case {
    const char* name;
    std::function<void(AttemptFrameTest&)> arrange;
    int approval;         // observed by the host
    std::string message;  // the persistent render message, empty for none
    std::string thrown;   // what leaves the attempt, empty for nothing
    bool source_out;      // the output holds the source (else it was never written)
  };
  const std::string failed = "Quorbelix render failed: ";
  const std::string keyframes = "Keyframe stabilizer is out of range.";
  const std::string ordinal = "Face to Adjust must be between the 1st and 4th face.";
  const std::string pack = "Model file is missing.";
  // A missing control or a cache budget above its range fails before a rights decision: approval
  // stays -1, the output keeps its 5.0 pixels and even an interactive render throws. The other bad
  // controls fail after approval, with the source already out. The face selection counts from
  // zero, so 3.0 is the 4th face and 4.0 the refused 5th. The repair sentence is added to the
  // message only; the thrown text stays as raised.
  const Case cases[] = {
      {"approved, ends after readiness", [](AttemptFrameTest&) {}, 1, "", "", true},
      {"bad control, interactive: swallowed", interactive(served("keyframe_interval", 13.0)), 1,
       failed + keyframes, "", true},
      {"bad control, not interactive: leaves", served("keyframe_interval", 13.0), 1, failed + keyframes,
       keyframes, true},
      {"4th face accepted", served("face_selection", 3.0), 1, "", "", true},
      {"5th face refused", served("face_selection", 4.0), 1, failed + ordinal, ordinal, true},
      {"missing control fails even when interactive", interactive(served("mix", missing)), -1,
       failed + "Missing or invalid sampled control: mix", "Missing or invalid sampled control: mix", false},
      {"decoded cache budget out of range", interactive(served("decoded_pixel_cache_mb", 2049.0)), -1,
       failed + "Decoded result cache must be between 0 and 2048 MiB",
       "Decoded result cache must be between 0 and 2048 MiB", false},
      {"status 6 gets the model-pack sentence",
       stage_throws([pack] { throw RenderStatusError(StatusCode::kFailedPrecondition, pack); }), 1,
       failed + pack + " Repair or reinstall the Quorbelix model pack.", pack, true},
      {"status 7 does not",
       stage_throws([pack] { throw RenderStatusError(StatusCode::kInvalidArgument, pack); }), 1,
       failed + pack, pack, true},
      {"unknown failure, interactive", interactive(stage_throws([] { throw 7; })), 1,
       "Quorbelix render failed with an unknown error.", "", true},
      {"approval withdrawn while the attempt runs restores the source",
       [](AttemptFrameTest& t) {
         t.stages_.localisation = [&t](AttemptState& state) {
           // Spoils the first 32 output values, so finding the exact source afterwards proves it
           // was restored at the exit and not just left from the start.
           std::fill_n(state.output->data, 32, 9.0f);
           // Receipt and clip still match; the empty locator alone withdraws the approval, and the
           // completed disposition set below doesn't prevent the restore.
           t.renderer_->SetRightsContext(ValidReceipt(), "clip-a", "");
           state.SetDisposition(Disposition::kCompleted);
           return StageResult::kEnd;
         };
       },
       0, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back each thing a row may have changed, including the rights context and the scripted
    // stage, so rows don't depend on their order.
    renderer_->SetRightsContext(ValidReceipt(), "clip-a", "locator-a");
    host_.SetSettings(SmileSettings());
    host_.SetOutputFrame(Frame(5.0f));
    arguments_.interactive = false;
    stages_.localisation = nullptr;
    c.arrange(*this);
    const Outcome out = Attempt();
    EXPECT_EQ(out.thrown, c.thrown);
    // The whole list is compared, so a second message on the channel fails as well as a wrong one.
    EXPECT_EQ(NoticeTexts(out.record, kRenderChannel),
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_EQ(out.approval, c.approval);
    EXPECT_EQ(host_.output().pixels, c.source_out ? source : untouched);
  }
}

TEST_F(AttemptFrameTest, UnapprovedSourceComesOutExactWithoutAnyLineOrNotice) {
  renderer_->SetRightsContext(ValidReceipt(), "clip-b", "locator-b");  // a receipt of another source
  // The flag starts set because an attempt that reached its normal exit with a finished
  // disposition would clear it. Still being true afterwards shows that the gate returned before
  // the exit wrote it.
  const Outcome out = Attempt(/*retry_before=*/true);
  EXPECT_TRUE(out.thrown.empty());
  EXPECT_EQ(host_.output().pixels, Frame(0.2f).pixels);
  EXPECT_EQ(out.approval, 0);
  EXPECT_TRUE(out.record.notices.empty());
  EXPECT_TRUE(Since("").empty());
  EXPECT_TRUE(out.retry);  // not written
}

// Partial, cancelled and obsolete attempts ask for another try; the six other dispositions end the
// render, including fallback and failed.
TEST_F(AttemptFrameTest, DispositionDecidesTheRetryFlag) {
  const struct {
    Disposition disposition;
    bool retry;
  } cases[] = {
      {Disposition::kPartial, true},  {Disposition::kCompleted, false},   {Disposition::kIdentity, false},
      {Disposition::kNoFace, false},  {Disposition::kProvisional, false}, {Disposition::kCancelled, true},
      {Disposition::kObsolete, true}, {Disposition::kFallback, false},    {Disposition::kFailed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.disposition));
    stages_.localisation = EndWith(c.disposition);
    // Starts from the opposite of the expected value: kPartial expects true and so begins with
    // false. An exit that forgot to write the flag would fail each row.
    const Outcome out = Attempt(!c.retry);
    EXPECT_EQ(out.retry, c.retry);
    EXPECT_TRUE(
        AnyLineHas({Summary(0)}, std::string(" disposition=") + std::string(ToString(c.disposition))));
  }
}

// A host request that fails once the render is cancelled counts as the cancellation, not as a
// render failure: nothing is thrown, no message is left, and the retry flag is set as for other
// cancelled attempts.
TEST_F(AttemptFrameTest, HostRequestFailingAfterCancellationEndsCancelledWithoutMessage) {
  host_.CancelInsteadOfReply(3);  // settings, output, then the source request
  const Outcome out = Attempt();
  EXPECT_TRUE(out.thrown.empty());
  EXPECT_TRUE(out.retry);
  EXPECT_TRUE(NoticeTexts(out.record, kRenderChannel).empty());
  EXPECT_TRUE(AnyLineHas(Since("render cancelled while awaiting host or model data"), "render"));
  EXPECT_TRUE(AnyLineHas({Summary()}, " disposition=cancelled"));
}

TEST_F(AttemptFrameTest, IdentityBypassesAndEmptyDetectableRegion) {
  struct Case {
    const char* name;
    std::function<void(RenderSettings&)> set;
    const char* line;
    Disposition disposition;
    std::vector<std::string> warnings;
    std::string thrown;
  };
  const std::string empty_region =
      "Face Detectable Region is empty: Left and Right crops must total less than 1. Lower one of the crop "
      "values.";
  // Mix zero bypasses the work only while the mask overlay doesn't need drawing; with it on, the
  // attempt goes on to readiness and ends partial because no stage sets a disposition. Crops of
  // 0.5 and 0.5 total 1, which isn't less than 1, so the region is empty. The no-face control then
  // decides whether that is a warning on the face channel or a thrown failure.
  const Case cases[] = {
      {"mix zero",
       [](RenderSettings& s) { s.values["mix"] = 0.0; },
       "render Mix-zero identity bypass: source pixels copied exactly",
       Disposition::kIdentity,
       {},
       ""},
      {"mix zero with the overlay goes on",
       [](RenderSettings& s) {
         s.values["mix"] = 0.0;
         s.values["mask_mode"] = 1.0;
         s.values["mask_overlay"] = 1.0;
       },
       "render stage=runtime-readiness",
       Disposition::kPartial,
       {},
       ""},
      {"default face controls",
       [](RenderSettings& s) { s.values["smile"] = 0.0; },
       "render face-guide-only identity bypass: source pixels copied exactly before optional overlay",
       Disposition::kIdentity,
       {},
       ""},
      {"empty region, pass through",
       [](RenderSettings& s) {
         s.values["face_detection_crop_left"] = 0.5;
         s.values["face_detection_crop_right"] = 0.5;
       },
       "render face region unavailable reason=",
       Disposition::kNoFace,
       {empty_region},
       ""},
      {"empty region, fail render",
       [](RenderSettings& s) {
         s.values["face_detection_crop_left"] = 0.5;
         s.values["face_detection_crop_right"] = 0.5;
         s.values["no_face_behavior"] = 1.0;
       },
       "render face region unavailable reason=",
       Disposition::kFailed,
       {},
       empty_region},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSettings settings = SmileSettings();
    c.set(settings);
    host_.SetSettings(settings);
    const Outcome out = Attempt();
    EXPECT_EQ(out.thrown, c.thrown);
    EXPECT_FALSE(Since(c.line).empty());
    EXPECT_TRUE(AnyLineHas({Summary()}, std::string(" disposition=") + std::string(ToString(c.disposition))));
    EXPECT_EQ(NoticeTexts(out.record, kFaceSelectionChannel), c.warnings);
    // Holds for the failing row too: the source is already in the output when the empty region is
    // found.
    EXPECT_EQ(host_.output().pixels, Frame(0.2f).pixels);
    // The next row must start from pixels that aren't the source, or its exact comparison would
    // pass without a copy.
    host_.SetOutputFrame(Frame(5.0f));
  }
}

TEST_F(AttemptFrameTest, MaskPreviewCompositesWhenCurrentAndRestoresForANewerEdit) {
  // A face frame large enough for a face, with the mask overlay on.
  const RenderRect bounds{0, 0, 160, 80};
  // Colour stays between 0.1 and 0.299 with alpha at 1; x=10, y=5, c=1 gives (30 + 35 + 11) % 200
  // = 76, so 0.176. A pasted red of 1.0 therefore stands out from the plate.
  const auto plate = [](std::int32_t x, std::int32_t y, std::int32_t c) {
    return c == 3 ? 1.0f : 0.1f + 0.001f * static_cast<float>((x * 3 + y * 7 + c * 11) % 200);
  };
  host_.AddSourceFrame(0.0, FakeFrame::Make(bounds, 4, false, plate));
  host_.SetOutputFrame(
      FakeFrame::Make(bounds, 4, false, [](std::int32_t, std::int32_t, std::int32_t) { return 7.0f; }));
  arguments_.render_rect = bounds;
  arguments_.sequential = false;
  arguments_.cadence_mode = InteractiveCadenceMode::kEvaluateOnce;
  RenderSettings settings = SmileSettings();
  settings.values["mask_mode"] = 1.0;
  settings.values["mask_overlay"] = 1.0;
  host_.SetSettings(settings);

  // The first render stores a settled red face under the attempt's key, with its capture.
  const std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks({{80.0, 34.0}, 44.0, 0.0});
  CropTransform crop;
  ASSERT_TRUE(ComputeLandmarkCropTransform(landmarks, crop, 512, 2.3, 0, -0.125).ok());
  // The buffer is 512 * 512 RGB values with the first of each three set to 1. Its side has to
  // agree with the 512 given to the crop transform and with face.dimension below.
  const std::vector<float> red = [] {
    std::vector<float> pixels(512 * 512 * 3, 0.0f);
    for (std::size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 1.0f;
    return pixels;
  }();
  // Stands in for the real face stages. It pastes before it stores, because StoreSettled is handed
  // a view of the output and that view should already show the pasted face. The key is derived
  // from the attempt's own state, so a later attempt with the same frame and settings looks up the
  // same entry.
  stages_.localisation = [&](AttemptState& state) {
    FacePasteInputs paste = AttemptPasteInputs(state);
    paste.decoded = red;
    paste.crop = crop;
    paste.landmarks = landmarks;
    EXPECT_TRUE(PasteBackDecodedFace(std::move(paste)).ok());
    MaskPreviewSettledFace face;
    face.decoded_rgb = red;
    face.dimension = 512;
    face.crop = crop;
    face.landmarks = landmarks;
    face.overlay = true;
    EXPECT_TRUE(
        state.renderer.MaskPreviews().StoreSettled(AttemptMaskPreviewKey(state), state.generations.admitted,
                                                   face, PixelViewOf(*state.output), {0, 0, 160, 80}, true));
    state.SetDisposition(Disposition::kCompleted);
    return StageResult::kEnd;
  };
  ASSERT_TRUE(Attempt().thrown.empty());
  EXPECT_EQ(Since("render mask_preview lookup=").front(), "render mask_preview lookup=miss");
  const std::vector<float> edited = host_.output().pixels;
  // Guards the comparisons that follow: if the paste had changed nothing, matching these pixels
  // would only prove that the source was copied.
  ASSERT_NE(edited, FakeFrame::Make(bounds, 4, false, plate).pixels);

  // The same frame again: the stored face is composited without any stage.
  int stage_runs = 0;
  // Swaps the pasting stage for a counter, so the pixels of the next two renders can come only
  // from the stored preview.
  stages_.localisation = [&stage_runs](AttemptState&) {
    ++stage_runs;
    return StageResult::kEnd;
  };
  // Fills the output with 7.0, a value in neither the plate nor the paste, so the composite has to
  // write the pixels again.
  host_.SetOutputFrame(
      FakeFrame::Make(bounds, 4, false, [](std::int32_t, std::int32_t, std::int32_t) { return 7.0f; }));
  const Outcome current = Attempt();
  EXPECT_TRUE(current.thrown.empty()) << current.thrown;
  EXPECT_EQ(Since("render mask_preview lookup=").front(), "render mask_preview lookup=hit");
  EXPECT_TRUE(AnyLineHas({Summary()}, " disposition=completed"));
  EXPECT_EQ(host_.output().pixels, edited);
  EXPECT_EQ(stage_runs, 0);

  // A newer edit is pending: the stored overlay is repainted and the render ends provisional.
  renderer_->EditTracker().NotifyUserParameterChange(true, false, 5.0, true);
  host_.SetOutputFrame(
      FakeFrame::Make(bounds, 4, false, [](std::int32_t, std::int32_t, std::int32_t) { return 7.0f; }));
  // The host still serves the settings of generation 0 while the tracker now holds a newer edit.
  // The picture is the same as for the hit; the provisional disposition is what tells the two
  // renders apart.
  const Outcome newer = Attempt();
  EXPECT_TRUE(newer.thrown.empty()) << newer.thrown;
  EXPECT_TRUE(AnyLineHas({Summary()}, " disposition=provisional"));
  EXPECT_EQ(host_.output().pixels, edited);
  EXPECT_EQ(stage_runs, 0);
}

TEST_F(AttemptFrameTest, SupersededAttemptThatLeftNoFaceSaysSoAtItsExit) {
  arguments_.sequential = false;
  arguments_.cadence_mode = InteractiveCadenceMode::kEvaluateOnce;
  struct Case {
    const char* name;
    bool newer_edit;
    const char* cancelled_stage;  // asked of StageCancelled, or null
    bool pasted;
    std::vector<std::string> lines;
  };
  // The current row comes first, before any edit is in the tracker the rows share. An overtaken
  // attempt names the stage that noticed the cancellation, or "other" when none was asked, and
  // stays silent once a face was pasted.
  const Case cases[] = {
      {"still current", false, nullptr, false, {}},
      {"overtaken", true, nullptr, false, {"render cancelled_exit stage=other presented_last_visible=false"}},
      {"overtaken, stage recorded",
       true,
       "localization",
       false,
       {"render cancelled_exit stage=localization presented_last_visible=false"}},
      {"overtaken after a face was pasted", true, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stages_.localisation = [&c, this](AttemptState& state) {
      // The edit arrives inside the stage, so the attempt is overtaken while it runs and not
      // before it starts.
      if (c.newer_edit) renderer_->EditTracker().NotifyUserParameterChange(true, false, 3.0, true);
      if (c.cancelled_stage != nullptr) {
        EXPECT_TRUE(state.cancellation->StageCancelled(c.cancelled_stage));
      }
      // Raises the paste count without painting; the exit line depends on this count and not on
      // the pixels.
      if (c.pasted) ++t_face_pastes;
      return StageResult::kEnd;
    };
    const Outcome out = Attempt();
    EXPECT_TRUE(out.thrown.empty()) << out.thrown;
    EXPECT_EQ(Since("render cancelled_exit"), c.lines);
  }
}

// --- Through the renderer's retry loop ----------------------------------------------------------

TEST_F(AttemptFrameTest, CancelledCadenceWaitEndsCancelled) {
  UseStages();
  arguments_.sequential = false;
  RenderSettings settings = SmileSettings();
  // The generation comes from the new renderer's tracker, so this has to follow UseStages. The
  // settings then carry the newest edit, which is what makes the attempt wait for its cadence.
  settings.edit_snapshot.change_generation =
      renderer_->EditTracker().NotifyUserParameterChange(true, false, arguments_.frame_time, true);
  host_.SetSettings(settings);
  platform::SetPointerButtonDown(true);  // the drag goes on: the wait lasts until cancelled
  // Filled in as the render begins. The hook runs only during that render's wait, so the pointer
  // is set by then. Execute isn't used here because the test needs the exchange itself to cancel
  // it.
  RenderExchange* running = nullptr;
  OnFirstCadenceSlice([&running] { running->Cancel(); });
  host_.Render([&](RenderExchange& exchange) {
    running = &exchange;
    renderer_->Execute(exchange, arguments_);
    return exchange.Result();
  });
  EXPECT_TRUE(Since("render begin time=").empty());
  EXPECT_EQ(Since("render_hot_path_summary").size(), 1u);  // a cancelled render is not retried
  EXPECT_TRUE(AnyLineHas({Summary()}, " disposition=cancelled"));
  // Even an attempt cancelled in its wait, before "render begin" is logged, leaves the source in
  // the output.
  EXPECT_EQ(host_.output().pixels, Frame(0.2f).pixels);
}

TEST_F(AttemptFrameTest, AdmissionReopenedDuringTheCadenceWaitEndsObsolete) {
  UseStages();
  arguments_.sequential = false;
  RenderSettings settings = SmileSettings();
  settings.edit_snapshot.change_generation =
      renderer_->EditTracker().NotifyUserParameterChange(true, false, arguments_.frame_time, true);
  host_.SetSettings(settings);
  platform::SetPointerButtonDown(true);
  // Read before the render, so the log line can be checked against it: the attempt asked under
  // this epoch and was admitted under this epoch plus 2.
  const std::uint64_t entry = runtime::RuntimeAdmissionEpoch().load();
  OnFirstCadenceSlice([this] {
    runtime::RuntimeAdmissionEpoch().fetch_add(2);  // closed and opened again
    platform::SetPointerButtonDown(false);          // the release ends the wait
    clock_.Advance(std::chrono::seconds(2));        // and the retry finds the edit settled
  });
  Execute();
  const auto abandoned = Since("render abandoned after cadence because runtime admission epoch changed");
  // Exactly one line: the retry starts under the new epoch and so isn't abandoned again.
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned.front(),
            "render abandoned after cadence because runtime admission epoch changed requested=" +
                std::to_string(entry) + " admitted=" + std::to_string(entry + 2));
  EXPECT_TRUE(AnyLineHas({Summary(0)}, " disposition=obsolete"));
}

// Edits the served settings as the user would while the attempt waits in the queue.
AttemptStage EditWhileQueued(testing::FakeHost& host, ProductionRenderer*& renderer,
                             std::function<void(RenderSettings&)> edit) {
  // The renderer is taken as a reference to a pointer because the stage has to be built before
  // UseStages creates the renderer; the caller fills the pointer in before Execute. The shared
  // flag makes copies of the stage agree that the edit was made.
  return [&host, &renderer, edit, done = std::make_shared<bool>(false)](AttemptState&) {
    // The edit happens once. Repeating it on the retry would change the snapshot under that
    // attempt too.
    if (*done) return StageResult::kNext;
    *done = true;
    RenderSettings settings = SmileSettings();
    edit(settings);
    // A fresh generation marks the settings as newer than the ones the attempt sampled; serving
    // them under the old one would not look like a user edit.
    settings.edit_snapshot.change_generation =
        renderer->EditTracker().NotifyUserParameterChange(true, false, 0.0, true);
    host.SetSettings(settings);
    return StageResult::kNext;
  };
}

TEST_F(AttemptFrameTest, FaceControlChangedWhileQueuedCollapses) {
  ProductionRenderer* renderer = nullptr;
  stages_.fast_paths = EditWhileQueued(host_, renderer, [](RenderSettings& s) { s.values["smile"] = 0.4; });
  // A start value outside the tested settings, so a localisation stage that never ran fails the
  // comparison with 1.0.
  double smile_seen = -1.0;
  stages_.localisation = [&smile_seen](AttemptState& state) {
    smile_seen = state.settings.sampled.values.at("smile");
    state.SetDisposition(Disposition::kCompleted);
    return StageResult::kEnd;
  };
  UseStages();
  renderer = renderer_.get();
  Execute();
  EXPECT_EQ(Since("render collapsed queued generation from=").size(), 1u);
  EXPECT_TRUE(AnyLineHas(Since("render stage=queue"), " collapsed=true attempt_collapsed=true"));
  EXPECT_EQ(smile_seen, 1.0);  // the sampled record stays; the face controls were taken over
  // One summary means one attempt: a changed face control is absorbed by the queued attempt
  // instead of starting it again.
  EXPECT_EQ(Since("render_hot_path_summary").size(), 1u);
}

TEST_F(AttemptFrameTest, BackendChangedWhileQueuedAbandonsAndTheRetryUsesIt) {
  ProductionRenderer* renderer = nullptr;
  stages_.fast_paths =
      EditWhileQueued(host_, renderer, [](RenderSettings& s) { s.values["inference_backend"] = 1.0; });
  UseStages();
  renderer = renderer_.get();
  Execute();
  EXPECT_EQ(
      Since("render abandoned queued request because a complete preset/runtime snapshot changed").size(), 1u);
  const std::vector<std::string> queue = Since("render stage=queue");
  ASSERT_FALSE(queue.empty());
  // The first queue line already names the cpu backend. The attempt number counts tries within one
  // attempt, so the retry starts at 0 again; a fallback after a failed load would show 1.
  EXPECT_TRUE(AnyLineHas({queue.front()}, " backend=cpu device=0 attempt=0"));
  // Partial is one of the dispositions that set the retry flag, which is how the abandoned request
  // comes back with the new backend.
  EXPECT_TRUE(AnyLineHas({Summary(0)}, " disposition=partial"));
}

TEST_F(AttemptFrameTest, MixSetToZeroWhileQueuedCollapsesToIdentity) {
  ProductionRenderer* renderer = nullptr;
  stages_.fast_paths = EditWhileQueued(host_, renderer, [](RenderSettings& s) { s.values["mix"] = 0.0; });
  UseStages();
  renderer = renderer_.get();
  Execute();
  // Identity doesn't ask for a retry, so the queued attempt finishes the render itself with the
  // exact source.
  EXPECT_EQ(Since("render collapsed to Mix-zero identity").size(), 1u);
  EXPECT_TRUE(AnyLineHas({Summary(0)}, " disposition=identity"));
  EXPECT_EQ(host_.output().pixels, Frame(0.2f).pixels);
}

// --- Model readiness with a scripted load -------------------------------------------------------

TEST_F(AttemptFrameTest, CudaLoadFailuresUnderEachPolicy) {
  // Three failure codes under two policies, six renders: policy 0 reports the GPU failure, policy
  // 1 repeats the load on the CPU. The code itself makes no difference to the result.
  struct Case {
    StatusCode code;
    std::int32_t policy;
  };
  for (const StatusCode code :
       {StatusCode::kUnavailable, StatusCode::kDeviceOutOfMemory, StatusCode::kOperationFailed}) {
    for (const std::int32_t policy : {0, 1}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(code)) + " policy " + std::to_string(policy));
      RenderSettings settings = SmileSettings();
      settings.values["inference_backend"] = 2.0;
      settings.values["cuda_failure_policy"] = policy;
      host_.SetSettings(settings);
      // The renderer is shared by all six renders, and a fallback remembered from a policy 1
      // render could steer the next one away from the GPU.
      renderer_->HardwareFallback().Clear();
      std::vector<std::string> requests;
      // Records the backend of each load in order, so the test sees both the fallback and that
      // nothing was tried beyond it. The CPU load succeeds, which ends the sequence.
      stages_.load = [&requests, code](AttemptState& state, const runtime::RuntimeLoadProgress&) {
        requests.push_back(inference::ToString(state.runtime.configuration.request));
        if (state.runtime.configuration.request == inference::InferenceBackendRequest::kCpu)
          return Status::Ok();
        state.runtime.outcome.recovery = inference::FailureRecovery::kRetryable;
        return Status::Error(code, "GPU load failed.");
      };
      const Outcome out = Attempt();
      if (policy == 0) {
        EXPECT_EQ(requests, std::vector<std::string>{"cuda"});
        EXPECT_EQ(out.thrown, "GPU load failed.");
        EXPECT_EQ(NoticeTexts(out.record, kRenderChannel),
                  std::vector<std::string>{"Quorbelix render failed: GPU load failed."});
        EXPECT_TRUE(out.record.host_error_requested);
      } else {
        EXPECT_EQ(requests, (std::vector<std::string>{"cuda", "cpu"}));
        EXPECT_TRUE(out.thrown.empty());
        EXPECT_EQ(
            NoticeTexts(out.record, kBackendChannel),
            std::vector<std::string>{"Quorbelix is using CPU for now because the GPU could not load: GPU "
                                     "load failed. Quorbelix will try the GPU again shortly."});
        EXPECT_TRUE(AnyLineHas(Since("render stage=queue"), " backend=cpu device=0 attempt=1"));
      }
    }
  }
}

TEST_F(AttemptFrameTest, SecondFailingTryDoesNotFallBackAgain) {
  RenderSettings settings = SmileSettings();
  settings.values["inference_backend"] = 2.0;
  settings.values["cuda_failure_policy"] = 1.0;
  host_.SetSettings(settings);
  int loads = 0;
  stages_.load = [&loads](AttemptState& state, const runtime::RuntimeLoadProgress&) {
    ++loads;
    state.runtime.outcome.recovery = inference::FailureRecovery::kRetryable;
    return Status::Error(StatusCode::kUnavailable, "Load failed.");
  };
  const Outcome out = Attempt();
  // One try as requested and one fallback. The fallback's own failure is thrown, which keeps a
  // machine where nothing loads from looping.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(out.thrown, "Load failed.");
}

TEST_F(AttemptFrameTest, OneProvisionalFramePerEditGeneration) {
  arguments_.sequential = false;
  arguments_.loading_frame_permission = true;
  RenderSettings settings = SmileSettings();
  settings.values["inference_backend"] = 1.0;
  settings.edit_snapshot.change_generation =
      renderer_->EditTracker().NotifyUserParameterChange(true, false, arguments_.frame_time, true);
  host_.SetSettings(settings);
  // The key of the cpu model set, whose background load is already running.
  inference::ProviderConfiguration configuration;
  // The key has to be built from the same request, provider directory and local model settings
  // that the attempt will use, or the attempt wouldn't recognise the load as its own.
  // ConfigureLocalValidationModels may change all three arguments, so the key is computed after
  // it.
  configuration.request = inference::InferenceBackendRequest::kCpu;
  configuration.provider_directory = inference::DefaultProviderDirectory();
  std::filesystem::path root;
  std::vector<inference::ValidationModelOverride> overrides;
  ASSERT_TRUE(runtime::ConfigureLocalValidationModels(configuration, root, overrides).ok());
  const std::shared_ptr<ProductionRenderer::RuntimeLoadingUiState> loading = renderer_->LoadingUiState();
  // Writes the shared loading state directly, so the attempt finds a background load in progress
  // without one being started.
  loading->key = runtime::RuntimeStateKey(configuration, root, overrides);
  loading->generation = 3;
  loading->loading = true;
  const auto coordinator = std::make_shared<inference::RuntimeLoadCoordinator>();
  stages_.coordinator = [coordinator] { return coordinator; };
  int foreground = 0;
  stages_.load = [&foreground](AttemptState&, const runtime::RuntimeLoadProgress&) {
    ++foreground;
    return Status::Ok();
  };
  // Both renders serve the same edit generation. The first shows the provisional frame and loads
  // nothing; the second finds that frame already spent, loads in the foreground and ends partial.
  // The foreground count therefore equals the index: 0, then 1.
  for (int render = 0; render < 2; ++render) {
    SCOPED_TRACE(render);
    // The pointer is held when the attempt starts and comes up while its cadence waits.
    platform::SetPointerButtonDown(true);
    // Set again for each render, because a hook acts only on its first slice.
    OnFirstCadenceSlice([] { platform::SetPointerButtonDown(false); });
    const Outcome out = Attempt();
    // The pointer being up proves that the cadence wait took place, since only the hook releases
    // it.
    EXPECT_FALSE(platform::PointerButtonDown());
    EXPECT_TRUE(out.thrown.empty()) << out.thrown;
    EXPECT_EQ(Since("render provisional cold-loading frame key=").size(), render == 0 ? 1u : 0u);
    EXPECT_EQ(foreground, render);
    EXPECT_TRUE(AnyLineHas({Summary()}, render == 0 ? " disposition=provisional" : " disposition=partial"));
    host_.SetOutputFrame(Frame(5.0f));
  }
  coordinator->Shutdown();
}

// Poisoning lasts for the process, so these cases run in child processes.
void PoisonedCudaRequest(std::int32_t policy) {
  // Runs in a child process and reports through its exit code, since a failed expectation there
  // would not reach the parent: 2 means the GPU wasn't poisoned, 3 a wrong result under policy 0,
  // 4 wrong loads or error under policy 1, 5 a wrong fallback message. The replaced context check
  // succeeds as a call but reports a failing context, which confirms the failure passed in next.
  inference::ScopedCudaContextCheckOverride check([](int, int& context_code) {
    context_code = 719;
    return Status::Ok();
  });
  inference::ConfirmedInferenceFailure("CUDA failure 709: context is destroyed",
                                       inference::ResolvedInferenceBackend::kCuda, 0, false);
  if (!inference::CudaPoisoned()) std::_Exit(2);
  testing::ScopedMachineMemory memory{16 * testing::kGiB, 8 * testing::kGiB};
  testing::ScopedAdmissionOpen admission;
  testing::FakeSteadyClock clock;
  auto renderer = testing::MakeRenderer(clock);
  renderer->SetRightsContext(ValidReceipt(), "clip-a", "locator-a");
  FakeHost host;
  host.AddSourceFrame(0.0, Frame(0.2f));
  host.SetOutputFrame(Frame(5.0f));
  RenderSettings settings = SmileSettings();
  settings.values["inference_backend"] = 2.0;
  settings.values["cuda_failure_policy"] = policy;
  host.SetSettings(settings);
  AttemptStages stages;
  int loads = 0;
  stages.load = [&loads](AttemptState& state, const runtime::RuntimeLoadProgress&) {
    ++loads;
    // Marks the failure as poison, so under policy 0 the thrown text is the poisoned-GPU message
    // and not the "device lost" returned here.
    state.runtime.outcome.recovery = inference::FailureRecovery::kPoison;
    return Status::Error(StatusCode::kUnavailable, "device lost");
  };
  ProductionRenderArguments arguments;
  arguments.render_rect = kBounds;
  arguments.sequential = true;
  std::string thrown;
  const FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
    bool retry = false;
    try {
      RunRenderAttempt(*renderer, exchange, arguments, retry, stages);
    } catch (const std::exception& error) {
      thrown = error.what();
    }
    return Status::Ok();
  });
  const std::string poisoned = inference::CudaPoisonedMessage();
  if (policy == 0) {
    // Fails at once with the poisoned-GPU text, asking the host for an error.
    if (loads != 1 || thrown != poisoned || !record.host_error_requested) std::_Exit(3);
  } else {
    // Falls back to the CPU once; the CPU try fails too and is not retried again.
    if (loads != 2 || thrown != "device lost") std::_Exit(4);
    if (renderer->HardwareFallback().Read().message != poisoned) std::_Exit(5);
  }
  // Leaves without running destructors or exit handlers, so teardown can't alter the code the
  // parent checks.
  std::_Exit(0);
}

class AttemptFrameDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for each child instead of continuing from
  // a fork, so the child doesn't inherit threads or locks from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AttemptFrameDeathTest, PoisonedGpuFailsUnderFailRenderAndFallsBackOnceUnderFallBack) {
  // One child per policy, because poison left by the first would still be there for the second.
  // The empty pattern accepts any error output, leaving the exit code as the whole verdict.
  EXPECT_EXIT(PoisonedCudaRequest(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(PoisonedCudaRequest(1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorbelix::native
