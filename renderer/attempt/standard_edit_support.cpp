/*
 * Carries one `Status` through the cache lookup and the support computation, so the first error
 * skips the work after it yet still reaches the shared log line and the `failed` flag.
 */
#include "renderer/attempt/standard_edit_support.h"

#include <memory>
#include <string>

#include "core/diagnostic_log.h"

namespace quorbelix::native {
namespace {

constexpr std::size_t kDecodeFloats = std::size_t{512} * 512 * 3;

// Checks the float count alone, 786432 of them; that count is what keeps the fixed 512 x 512 view
// below inside the vector.
bool IsDecode(const std::vector<float>* image) { return image != nullptr && image->size() == kDecodeFloats; }

// Wraps the vector's memory without copying, so the vector must outlive the view and nobody may
// write through it.
cv::Mat DecodeView(const std::vector<float>& image) {
  return cv::Mat(512, 512, CV_32FC3, const_cast<float*>(image.data()));
}

}  // namespace

cv::Mat BuildStandardEditSupport(const StandardEditSupportInputs& inputs, bool& failed) {
  if (!IsDecode(inputs.neutral) || !IsDecode(inputs.edited)) {
    return cv::Mat();
  }
  const auto now = [&inputs] { return inputs.now ? inputs.now() : std::chrono::steady_clock::now(); };
  const TelemetryTimePoint start = now();
  std::shared_ptr<const cv::Mat> anatomical;
  Status status =
      inputs.supports != nullptr
          ? inputs.supports->Lookup(inputs.crop, inputs.landmarks, anatomical)
          : Status::Error(StatusCode::kFailedPrecondition, "The anatomical support cache is missing.");
  cv::Mat support;
  if (status.ok()) {
    status =
        UhdStandardEditSupport(DecodeView(*inputs.neutral), DecodeView(*inputs.edited), *anatomical,
                               inference::HeadPoseCoverageStrength(inputs.controls), support, inputs.cancel);
  }
  // Tested before the log line and whatever the status is, so a cancelled stage takes precedence
  // over an ordinary error.
  if (status.code == StatusCode::kCancelled ||
      (inputs.stage_cancelled && inputs.stage_cancelled("standard-support"))) {
    failed = true;
    return cv::Mat();
  }
  const bool applied = status.ok() && !support.empty();
  WriteDiagnosticLogLine(
      "render standard_edit_support elapsed_ms=" + std::to_string(TelemetryIntervalMs(start, now())) +
      " applied=" + (applied ? "1" : "0") + " status=" + (status.ok() ? std::string("ok") : status.message));
  if (!status.ok()) failed = true;
  return status.ok() ? support : cv::Mat();
}

}  // namespace quorbelix::native
