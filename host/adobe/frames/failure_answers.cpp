/*
 * Turns a render failure into the code and message the host receives, and limits how often the
 * same news is repeated. The free functions forward to two objects shared by the whole process: a
 * responder that counts, logs and answers failures, and a gate that budgets sample lines.
 * Pass-through answers and Announce share one word of condition bits, so a condition shown through
 * one stays silent in the other until its bit is cleared. No pixels are touched here.
 */
#include "host/adobe/frames/failure_answers.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include "core/diagnostic_log.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {
namespace {

constexpr std::uint32_t kLoggedFailures = 256;
constexpr std::uint32_t kFailureLogPeriod = 64;
constexpr std::size_t kSampleKeys = 32;

// Only the upper end is clamped: 9 becomes 6, while a negative value stays as it is and falls to
// the default branches of the switches.
std::int32_t ResponseOf(AdobeFailure kind) {
  return std::min<std::int32_t>(static_cast<std::int32_t>(kind),
                                static_cast<std::int32_t>(AdobeFailure::kInternal));
}

// The remainder keeps the shift below the word's 32 bits, where a larger one would be undefined.
// Conditions 32 apart would share a bit, so new ones must stay below 32.
std::uint32_t BitOf(PersistentCondition condition) {
  return 1u << (static_cast<std::uint32_t>(condition) % 32u);
}

}  // namespace

PF_Err HostAnswerOf(AdobeFailure kind) {
  switch (static_cast<AdobeFailure>(ResponseOf(kind))) {
    case AdobeFailure::kCancelled: return PF_Interrupt_CANCEL;
    case AdobeFailure::kOutOfMemory: return PF_Err_OUT_OF_MEMORY;
    case AdobeFailure::kRefused: return PF_Err_BAD_CALLBACK_PARAM;
    case AdobeFailure::kInternal: return PF_Err_INTERNAL_STRUCT_DAMAGED;
    default: return PF_Err_NONE;
  }
}

void ReportError(PF_OutData* out_data, std::string_view message) {
  if (out_data == nullptr || message.empty()) return;
  // The precision argument of "%.*s" is an int, and a string_view need not end in a zero, so the
  // length is passed explicitly.
  const int length = static_cast<int>(std::min<std::size_t>(message.size(), INT_MAX));
  // snprintf returns the untruncated length, so a message that was cut still counts as written;
  // only a negative result leaves the flag unset.
  if (std::snprintf(out_data->return_msg, sizeof(out_data->return_msg), "%.*s", length, message.data()) >=
      0) {
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  }
}

PF_Err FailureResponder::Respond(PF_OutData* out_data, AdobeFailure kind, int host_error,
                                 std::string_view message, PersistentCondition condition) {
  const std::uint32_t previous = failures_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add gives the count before this failure: 0 to 255 are logged, then 256, 320, 384 and so
  // on. Kinds that show no message are counted too.
  if (previous < kLoggedFailures || previous % kFailureLogPeriod == 0) {
    try {
      WriteDiagnosticLogLine("adobe render failure kind=" + std::to_string(static_cast<std::int32_t>(kind)) +
                             " response=" + std::to_string(ResponseOf(kind)) + " host_error=" +
                             std::to_string(host_error) + " message=" + std::string(message));
    } catch (const std::exception&) {
      // The answer matters more than the line.
    }
  }
  switch (static_cast<AdobeFailure>(ResponseOf(kind))) {
    case AdobeFailure::kPassThrough: {
      // fetch_or returns the word as it was before, so of several threads arriving together only
      // the one that found the bit clear shows the message.
      const std::uint32_t before = announced_.fetch_or(BitOf(condition), std::memory_order_relaxed);
      if ((before & BitOf(condition)) == 0) ReportError(out_data, message);
      break;
    }
    case AdobeFailure::kOutOfMemory:
    case AdobeFailure::kRefused:
    case AdobeFailure::kInternal: ReportError(out_data, message); break;
    default: break;
  }
  return HostAnswerOf(kind);
}

bool FailureResponder::Announce(PF_OutData* out_data, PersistentCondition condition,
                                std::string_view message) {
  const bool yields_to_message = condition == PersistentCondition::kRetimedClip ||
                                 condition == PersistentCondition::kInputEncodingAssumed;
  // return_msg holds one message and ReportError overwrites it. This test must precede the
  // fetch_or, or a skipped notice would be marked as announced.
  if (yields_to_message && out_data != nullptr &&
      (out_data->out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0) {
    return false;
  }
  const std::uint32_t before = announced_.fetch_or(BitOf(condition), std::memory_order_relaxed);
  if ((before & BitOf(condition)) != 0) return false;
  ReportError(out_data, message);
  return true;
}

void FailureResponder::ClearRenderFailure() {
  announced_.fetch_and(~BitOf(PersistentCondition::kRenderFailure), std::memory_order_relaxed);
}

bool FailureResponder::Announced(PersistentCondition condition) const {
  return (announced_.load(std::memory_order_relaxed) & BitOf(condition)) != 0;
}

void FailureResponder::Reset() {
  announced_.store(0, std::memory_order_relaxed);
  failures_.store(0, std::memory_order_relaxed);
}

bool AdobeSampleGate::Allow(std::string_view name, double clip_speed, bool backwards, std::uint32_t limit) {
  std::string key;
  try {
    char speed[64];
    // Speeds that agree to six decimals share a key: 1.0 and 1.0000001 both give "1.000000".
    std::snprintf(speed, sizeof(speed), "%.6f", clip_speed);
    key.append(name).append("|").append(speed).append("|").append(backwards ? "1" : "0");
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(key);
  if (found != counts_.end()) {
    // With a limit of 3, the first call stores 1, two more raise it to 3, and the fourth is
    // refused.
    if (found->second >= limit) return false;
    ++found->second;
    return true;
  }
  // The lookup comes first, so keys already known keep their remaining budget when the map is
  // full.
  if (counts_.size() >= kSampleKeys) return false;
  try {
    counts_.emplace(std::move(key), 1);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void AdobeSampleGate::Reset() {
  // Must be declared before the lock: locals are destroyed in reverse order.
  std::map<std::string, std::uint32_t> forgotten;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  forgotten.swap(counts_);
}

FailureResponder& ProcessFailureResponder() {
  static FailureResponder* responder =
      NeverDestroyed(new FailureResponder());  // lives as long as the process
  return *responder;
}

PF_Err RespondToFailure(PF_OutData* out_data, AdobeFailure kind, int host_error, std::string_view message,
                        PersistentCondition condition) {
  return ProcessFailureResponder().Respond(out_data, kind, host_error, message, condition);
}

AdobeSampleGate& ProcessSampleGate() {
  static AdobeSampleGate* gate = NeverDestroyed(new AdobeSampleGate());  // lives as long as the process
  return *gate;
}

bool ReportAdobeSample(std::string_view name, double clip_speed, bool backwards, std::uint32_t limit) {
  return ProcessSampleGate().Allow(name, clip_speed, backwards, limit);
}

PF_Err RespondToConversionFailure(PF_OutData* out_data, FrameConversionStatus status,
                                  std::string_view message) {
  // Passing through only returns PF_Err_NONE; supplying the source pixels is left to the caller.
  return status == FrameConversionStatus::kOutOfMemory
             ? RespondToFailure(out_data, AdobeFailure::kOutOfMemory, 6, message,
                                PersistentCondition::kRenderFailure)
             : RespondToFailure(out_data, AdobeFailure::kPassThrough, static_cast<int>(status), message,
                                PersistentCondition::kRenderFailure);
}

}  // namespace quorbelix::adobe
