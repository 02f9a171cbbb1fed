#pragma once
// How a render that cannot deliver an edited frame answers its host: the failure kinds and the
// host answer of each, the message the host shows, persistent conditions announced once per
// process, and the rate limits of failure and sample lines.
//
// Nothing here throws. A missing PF_OutData or an empty message only suppresses the message; a
// failure while composing a diagnostic line drops the line and the answer still comes back.
//
// Thread safety: After Effects renders on several threads at once. The failure counter and the
// announced-conditions word are atomics updated with single relaxed operations, so two threads
// that hit the same condition show its message once; the sample registry has its own mutex.
// The process-wide state lives in one FailureResponder and one AdobeSampleGate; tests make their
// own instances, or reset the process-wide gate, to start from a fresh process's state.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "host/adobe/frames/owned_frame.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// A value above 6 is answered as 6.
enum class AdobeFailure : std::int32_t {
  kNone = 0,
  kCancelled = 1,    // 517, no message
  kOutOfMemory = 2,  // 4, message
  kPassThrough = 3,  // 0, message once per persistent condition
  kRefused = 4,      // 516, message
  kQuiet = 5,        // 0, diagnostic line only
  kInternal = 6,     // 512, message
};

// Bit numbers in the announced-conditions word.
enum class PersistentCondition : std::uint32_t {
  kUnknownHost = 0,
  kInterlacedMedia = 1,
  kNonSquarePixels = 2,
  kPixelContractMismatch = 3,
  kInvalidSetupState = 4,
  kCpuBackend = 5,
  kRenderFailure = 6,  // cleared after every successful render
  kRetimedClip = 8,
  kInputEncodingAssumed = 9,
};

// User messages of the conditions whose text is fixed.
inline constexpr std::string_view kUnknownHostMessage = "Quorbelix does not recognize this host application.";
inline constexpr std::string_view kInterlacedMediaMessage =
    "Quorbelix supports only progressive media; interlaced clips pass through unmodified.";
inline constexpr std::string_view kNonSquarePixelsMessage =
    "Quorbelix requires square-pixel media; this clip passes through unmodified.";
inline constexpr std::string_view kPremierePixelContractMessage =
    "Quorbelix requires matching ARGB8 or Premiere BGRA8/BGRA32f worlds.";
inline constexpr std::string_view kAfterEffectsPixelContractMessage =
    "Quorbelix requires matching ARGB worlds at 8, 16 or 32 bpc.";
inline constexpr std::string_view kInvalidSetupStateMessage =
    "Quorbelix setup state is invalid. Restore the effect from a saved project.";
// Messages both render paths show.
inline constexpr std::string_view kRenderFailedMessage = "Quorbelix could not render this frame.";
inline constexpr std::string_view kOutputAllocationMessage =
    "Quorbelix could not allocate its owned render output.";
inline constexpr std::string_view kWorkerStoppedMessage =
    "Quorbelix's render worker stopped before finishing this frame.";
inline constexpr std::string_view kRetimedClipMessage =
    "This clip's retiming hides its source timing, so Quorbelix's temporal features are off for it. "
    "Nest the clip to restore them.";

// The host answer of a failure kind (kinds above 6 as 6).
PF_Err HostAnswerOf(AdobeFailure kind);

// Writes the message into the 256-byte return_msg ("%.*s", cut to 255 bytes) and, when that
// succeeded, sets PF_OutFlag_DISPLAY_ERROR_MESSAGE. Nothing without out_data or message.
void ReportError(PF_OutData* out_data, std::string_view message);

class FailureResponder {
 public:
  // Logs the failure (the first 256 of the process, then every 64th) and answers by the kind:
  // a pass-through shows its message only when the condition's bit was clear; out-of-memory,
  // refused and internal failures always show theirs; cancelled and quiet ones never do.
  // `host_error` is only logged.
  PF_Err Respond(PF_OutData* out_data, AdobeFailure kind, int host_error, std::string_view message,
                 PersistentCondition condition);

  // Sets the condition's bit and shows the message when the bit was clear; answers whether it
  // was shown. Retimed-clip and assumed-encoding notices are skipped (bit left clear) when the
  // answer already carries a message.
  bool Announce(PF_OutData* out_data, PersistentCondition condition, std::string_view message);

  // After a render that completed successfully: the next render failure is announced again.
  void ClearRenderFailure();
  // Called by tests only; no product code calls it.
  bool Announced(PersistentCondition condition) const;
  // Forgets every announced condition and the logged failures, as in a fresh process. Called by
  // tests only; no product code calls it.
  void Reset();

 private:
  std::atomic<std::uint32_t> announced_{0};
  std::atomic<std::uint32_t> failures_{0};
};

// Decides whether a sampled timing line is written: at most `limit` lines per key (name, clip
// speed with six decimals, direction) and at most 32 keys per process.
class AdobeSampleGate {
 public:
  bool Allow(std::string_view name, double clip_speed, bool backwards, std::uint32_t limit);
  // Forgets every key, as in a fresh process.
  void Reset();

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint32_t> counts_;
};

// The process-wide instances and the calls the render paths use.
FailureResponder& ProcessFailureResponder();
AdobeSampleGate& ProcessSampleGate();
PF_Err RespondToFailure(PF_OutData* out_data, AdobeFailure kind, int host_error, std::string_view message,
                        PersistentCondition condition);
bool ReportAdobeSample(std::string_view name, double clip_speed, bool backwards, std::uint32_t limit);
// Line budgets of frequent lines (relaxed counters, never reset): a line for the first `first`
// occurrences only, or a line while the previous count is below `first` and then every 64th.
inline bool FirstLines(std::atomic<std::uint32_t>& counter, std::uint32_t first) {
  return counter.fetch_add(1, std::memory_order_relaxed) < first;
}
inline bool PeriodicLine(std::atomic<std::uint32_t>& counter, std::uint32_t first) {
  const std::uint32_t previous = counter.fetch_add(1, std::memory_order_relaxed);
  return previous < first || previous % 64 == 0;
}

// A failed conversion between a host world and an owned frame, condition RenderFailure: out of
// memory (host error 6) always shows its message; any other status (as the host error) passes the
// source through.
PF_Err RespondToConversionFailure(PF_OutData* out_data, FrameConversionStatus status,
                                  std::string_view message);

}  // namespace quorbelix::adobe
