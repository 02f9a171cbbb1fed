#pragma once
// The "adaptive_preview_status schema=2" diagnostic line the render path writes after each tier
// decision and each recorded sample: the profile identity, its maturity and percentiles, the
// selected tier, the decision, what was requested, the fallbacks and the pressure signal.
// Values are percent-escaped so none can break the key=value form. Pure functions.

#include <string>
#include <string_view>

#include "inference/cache/preview_profiles.h"

namespace quorbelix::inference {

// "none" for an empty text; otherwise ASCII letters, digits, '-', '.' and '_' are copied and
// every other byte becomes '%' and two uppercase hexadecimal digits.
std::string EncodeDiagnosticValue(std::string_view text);

// One line in the classic locale, doubles fixed with three decimals. `requested_tier` is printed
// only when `requested`; `requested_available` prints "true"/"false" when requested, else "na".
std::string FormatAdaptivePreviewDiagnostic(const PreviewProfileIdentity& identity,
                                            const PreviewSampleStatistics& statistics,
                                            PreviewTier selected_tier, std::string_view decision,
                                            bool requested, PreviewTier requested_tier,
                                            bool requested_available, bool tier_fallback,
                                            bool provider_fallback, RuntimePressureSignal pressure);

}  // namespace quorbelix::inference
