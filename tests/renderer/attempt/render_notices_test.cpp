/*
 * Checks the notices that a render posts to its host: the message posters, the text for a partial
 * CPU placement, and the choice of the single notice at the end of an attempt. A fake host runs
 * the posting code inside a render and hands back what it recorded, so kind, channel, text and
 * value are read as the host got them. Model sets are built from a requested backend, a resolved
 * backend and a fallback reason, which lets a test state a fallback as plain data.
 */
#include "renderer/attempt/render_notices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/renderer/attempt/attempt_fixture.h"
#include "tests/renderer/support/fake_host.h"

namespace quorbelix::native {
namespace {

using inference::InferenceBackendRequest;
using inference::ResolvedInferenceBackend;
using testing::FakeHost;

std::unique_ptr<runtime::NativeState> ModelSet(InferenceBackendRequest request,
                                               ResolvedInferenceBackend backend, std::string fallback_reason,
                                               bool loaded = true) {
  return testing::LoadedModelSet(request, backend, std::move(fallback_reason), loaded);
}

// Runs post inside one fake render and returns the notices in the order they were posted. The host
// dies with this call, so post must not keep the exchange reference.
std::vector<RenderNotice> Posted(const std::function<void(RenderExchange&)>& post) {
  FakeHost host;
  return host
      .Render([&](RenderExchange& exchange) {
        post(exchange);
        return Status::Ok();
      })
      .notices;
}

TEST(RenderNotices, PostersUseTheirChannelAndKind) {
  const std::vector<RenderNotice> notices = Posted([](RenderExchange& exchange) {
    ClearPersistentMessageBestEffort(exchange);
    SetPersistentFaceSelectionWarningBestEffort(exchange, "no face");
    SetPersistentBackendWarningBestEffort(exchange, "cpu now");
  });
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].kind, RenderNoticeKind::kClearMessage);
  EXPECT_EQ(notices[0].channel, kRenderChannel);
  EXPECT_EQ(notices[0].text, "");
  EXPECT_EQ(notices[1].kind, RenderNoticeKind::kPersistentWarning);
  EXPECT_EQ(notices[1].channel, kFaceSelectionChannel);
  EXPECT_EQ(notices[1].text, "no face");
  EXPECT_EQ(notices[2].kind, RenderNoticeKind::kPersistentWarning);
  EXPECT_EQ(notices[2].channel, kBackendChannel);
  EXPECT_EQ(notices[2].text, "cpu now");
  // None of the three posters fills in the numeric value, so it stays at 0.
  for (const RenderNotice& notice : notices) EXPECT_EQ(notice.value, 0.0);
}

TEST(RenderNotices, PartialPlacementIsEmptyUnlessALoadedCudaSetSplitsItsDecoders) {
  // All four sets give an empty text, each for its own reason: the first is not loaded, the next
  // two resolved to Core ML and to the CPU, and the last is CUDA without loaded decoders that
  // could be split.
  EXPECT_EQ(PartialCpuPlacementMessage(*ModelSet(InferenceBackendRequest::kCuda,
                                                 ResolvedInferenceBackend::kCuda, "",
                                                 /*loaded=*/false)),
            "");
  EXPECT_EQ(PartialCpuPlacementMessage(
                *ModelSet(InferenceBackendRequest::kAuto, ResolvedInferenceBackend::kCoreMl, "")),
            "");
  EXPECT_EQ(PartialCpuPlacementMessage(
                *ModelSet(InferenceBackendRequest::kCpu, ResolvedInferenceBackend::kCpu, "")),
            "");
  // CUDA with its decoders not loaded: nothing is on the CPU.
  EXPECT_EQ(PartialCpuPlacementMessage(
                *ModelSet(InferenceBackendRequest::kCuda, ResolvedInferenceBackend::kCuda, "")),
            "");
}

TEST(RenderNotices, EndOfAttemptBackendNoticeFirstMatchWins) {
  struct Case {
    const char* name;
    InferenceBackendRequest request;
    std::string model_set_reason;
    // Holds three texts in this order: the attempt's own reason for falling back to the CPU, the
    // refusal of generated detail, and the preview fallback.
    AttemptBackendOutcome outcome;
    RenderNoticeKind kind;
    std::string channel;
    std::string text;
  };
  // A backend fallback comes first, then generated detail, then the preview fallback, then
  // clearing. In the second case "out of memory" beats "set reason", the preview text is appended
  // to it and "detail refused" is dropped. The accelerator named follows the request: kCuda gives
  // CUDA, while kAuto and kCoreMl give Core ML.
  const std::vector<Case> cases = {
      {"nothing to report clears the render message",
       InferenceBackendRequest::kCuda,
       "",
       {},
       RenderNoticeKind::kClearMessage,
       std::string(kRenderChannel),
       ""},
      {"the attempt's own cuda fallback with a preview fallback",
       InferenceBackendRequest::kCuda,
       "set reason",
       {"out of memory", "detail refused", "tier full unavailable"},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Quorbelix is using CPU because CUDA initialization or inference failed: out of memory. tier full "
       "unavailable"},
      {"the model set's reason when the attempt has none",
       InferenceBackendRequest::kCuda,
       "no device",
       {"", "detail refused", ""},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Quorbelix is using CPU because CUDA initialization or inference failed: no device"},
      {"an auto request fell back from the other accelerator",
       InferenceBackendRequest::kAuto,
       "compile failed",
       {},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Quorbelix is using CPU because Core ML initialization or inference failed: compile failed"},
      {"a coreml request names it too",
       InferenceBackendRequest::kCoreMl,
       "",
       {"inference failed", "", ""},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Quorbelix is using CPU because Core ML initialization or inference failed: inference failed"},
      {"generated detail before preview",
       InferenceBackendRequest::kCpu,
       "",
       {"", "Generated detail could not be applied safely.", "tier"},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Generated detail could not be applied safely."},
      {"preview fallback",
       InferenceBackendRequest::kCpu,
       "",
       {"", "", "tier full unavailable"},
       RenderNoticeKind::kPersistentWarning,
       std::string(kBackendChannel),
       "Quorbelix preview fallback: tier full unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set resolves to the CPU in every case, so the notice can depend only on the request, the
    // set's reason and the attempt's outcome.
    const auto model_set = ModelSet(c.request, ResolvedInferenceBackend::kCpu, c.model_set_reason);
    const std::vector<RenderNotice> notices =
        Posted([&](RenderExchange& exchange) { PostAttemptBackendNotice(exchange, c.outcome, *model_set); });
    // One notice is posted even when there is nothing to report, namely the clearing one. The
    // assertion also guards the index below.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, c.kind);
    EXPECT_EQ(notices[0].channel, c.channel);
    EXPECT_EQ(notices[0].text, c.text);
  }
}

}  // namespace
}  // namespace quorbelix::native
