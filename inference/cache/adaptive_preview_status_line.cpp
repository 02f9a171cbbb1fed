/*
 * Turns an identity, its statistics and a tier decision into one line of space-separated key=value
 * pairs. Free text passes through EncodeDiagnosticValue, while enums become fixed words and
 * numbers are streamed directly. Every key is written on every call, with placeholder words where
 * a value does not apply, so a reader can count on the same keys in the same order.
 */
#include "inference/cache/adaptive_preview_status_line.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace quorbelix::inference {
namespace {

// Without a default label, a value outside the enumerators leaves the switch and yields "invalid"
// rather than a null pointer, which must not reach the stream.
const char* PressureWord(RuntimePressureSignal pressure) {
  switch (pressure) {
    case RuntimePressureSignal::kNone: return "none";
    case RuntimePressureSignal::kMemoryPressure: return "memory-pressure";
    case RuntimePressureSignal::kOutOfMemory: return "out-of-memory";
  }
  return "invalid";
}

// The combined case is tested first; otherwise a double fallback would be reported as "tier"
// alone.
const char* FallbackWord(bool tier, bool provider) {
  if (tier && provider) return "tier-and-provider";
  if (tier) return "tier";
  if (provider) return "provider";
  return "none";
}

}  // namespace

// Escapes spaces and '=' because they delimit the line, and '%' so that escapes stay unambiguous:
// "a b/2" becomes "a%20b%2F2". An empty text and the literal text "none" give the same output.
std::string EncodeDiagnosticValue(std::string_view text) {
  if (text.empty()) return "none";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Enough when nothing is escaped; each escaped byte takes three characters, so the string may
  // still grow.
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative, and shifting it would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F, giving 2 and then 15, written "2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string FormatAdaptivePreviewDiagnostic(const PreviewProfileIdentity& identity,
                                            const PreviewSampleStatistics& statistics,
                                            PreviewTier selected_tier, std::string_view decision,
                                            bool requested, PreviewTier requested_tier,
                                            bool requested_available, bool tier_fallback,
                                            bool provider_fallback, RuntimePressureSignal pressure) {
  std::ostringstream line;
  // Keeps a global locale from changing the numbers, for example by grouping digits or printing a
  // decimal comma.
  line.imbue(std::locale::classic());
  // These settings stay in force for the whole line, so a percentile of 12.3456 prints as 12.346;
  // integers are unaffected.
  line << std::fixed << std::setprecision(3);
  const auto E = [](std::string_view value) { return EncodeDiagnosticValue(value); };
  line << "adaptive_preview_status schema=2"
       << " policy_version=" << E(identity.policy_version) << " build=" << E(identity.plugin_build_identity)
       << " platform=" << E(identity.platform) << " cpu=" << E(identity.cpu_identity)
       << " system_memory=" << E(identity.system_memory_class)
       << " operating_context=" << E(identity.operating_context_identity)
       << " provider=" << E(identity.provider)
       << " provider_artifact=" << E(identity.provider_artifact_sha256)
       << " provider_configuration=" << E(identity.provider_configuration_sha256)
       << " device_id=" << identity.device_id << " device=" << E(identity.device_identity)
       << " driver=" << E(identity.driver_identity) << " device_memory=" << E(identity.device_memory_class)
       << " runtime=" << E(identity.runtime_identity) << " model=" << E(identity.model_identity)
       << " decoder=" << E(identity.decoder_descriptor) << " precision=" << E(identity.precision)
       << " input=" << E(identity.input_dimensions) << " preprocessing=" << E(identity.preprocessing_identity)
       << " profile_tier=" << ToString(identity.tier) << " maturity=" << ToString(statistics.confidence)
       << " samples=" << statistics.samples << " p50_ms=" << statistics.p50_ms
       << " p90_ms=" << statistics.p90_ms << " p95_ms=" << statistics.p95_ms
       << " selected=" << ToString(selected_tier) << " decision=" << E(decision)
       << " requested=" << (requested ? ToString(requested_tier) : "none")
       << " requested_available=" << (requested ? (requested_available ? "true" : "false") : "na")
       << " fallback=" << FallbackWord(tier_fallback, provider_fallback)
       << " pressure=" << PressureWord(pressure);
  // Calling str() on an rvalue stream lets the finished text be moved out instead of copied.
  return std::move(line).str();
}

}  // namespace quorbelix::inference
