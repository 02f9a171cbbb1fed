/*
 * Checks and builds the records a render reports, and answers whether it has been cancelled. Each
 * Create tests its arguments in turn and returns empty at the first broken rule; only then are the
 * texts moved into the private constructor, so an existing object has passed the checks. A
 * cancellation test reads the shared flag first and falls back to the predicate.
 */
#include "renderer/exchange/render_events.h"

#include <array>
#include <cmath>
#include <string_view>

#include "renderer/exchange/render_plan_internal.h"

namespace quorbelix::native {
namespace {

using plan_internal::IsIdentifierText;
using plan_internal::IsPlainText;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Keys are identifier text, so lower-casing ASCII letters is enough.
bool KeyNamesPrivateData(std::string_view key) {
  // Matches anywhere in the key, so "SourcePath" is refused, and so is "handled", which merely
  // contains "handle".
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::array<std::string_view, 4> kWords = {"path", "address", "handle", "pointer"};
  for (const std::string_view word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool IsAbsoluteFilePath(std::string_view value) {
  if (value.starts_with('/') || value.starts_with("\\\\")) return true;
  // The size test comes first so that the three indexed characters exist. "C:/a" matches, while
  // "C:a", with no separator after the colon, does not.
  return value.size() >= 3 && IsAsciiLetter(value[0]) && value[1] == ':' &&
         (value[2] == '/' || value[2] == '\\');
}

bool IsOneOf(RenderStatus status, std::initializer_list<StatusCode> allowed) {
  for (const StatusCode code : allowed)
    if (ToStatusCode(status) == code) return true;
  return false;
}

}  // namespace

// ---- cancellation ----

CancellationToken CancellationToken::Polled(std::function<bool()> predicate) {
  CancellationToken token;
  // Copies of the token share this one predicate object. An empty function is left out because
  // calling it would throw.
  if (predicate) token.predicate_ = std::make_shared<const std::function<bool()>>(std::move(predicate));
  return token;
}

bool CancellationToken::IsCancellationRequested() const noexcept {
  // The acquire load pairs with the release store in Cancel, so a thread that sees the flag set
  // also sees what was written before Cancel.
  if (flag_ && flag_->load(std::memory_order_acquire)) return true;
  if (!predicate_) return false;
  // The method is noexcept, so an exception leaving the predicate would end the process.
  try {
    return (*predicate_)();
  } catch (...) {
    return false;
  }
}

// ---- progress ----

std::optional<ProgressEvent> ProgressEvent::Create(std::string stage, double fraction) {
  if (!IsIdentifierText(stage, kMaxStageBytes)) return std::nullopt;
  // The finite test is needed for NaN, which compares false with both limits and would otherwise
  // pass.
  if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return std::nullopt;
  return ProgressEvent(std::move(stage), fraction);
}

// ---- diagnostics ----

DiagnosticEvent::DiagnosticEvent(std::string code, DiagnosticSeverity severity, std::string component,
                                 std::uint64_t value, std::vector<DiagnosticField> fields)
    : code_(std::move(code)),
      severity_(severity),
      component_(std::move(component)),
      value_(value),
      fields_(std::move(fields)) {}

std::optional<DiagnosticEvent> DiagnosticEvent::Create(std::string code, DiagnosticSeverity severity,
                                                       std::string component, std::uint64_t value,
                                                       std::vector<DiagnosticField> fields) {
  if (!IsIdentifierText(code, kMaxCodeBytes) || !IsIdentifierText(component, kMaxComponentBytes))
    return std::nullopt;
  if (fields.size() > kMaxFields) return std::nullopt;
  // Tighter than the single limits together: code, component and six fields of full size take 192
  // + 6 × 304 = 2016 bytes and fit, while a seventh makes 2320 and is refused.
  std::size_t text_bytes = code.size() + component.size();
  for (const DiagnosticField& field : fields) {
    if (!IsIdentifierText(field.key, kMaxKeyBytes) || !IsPlainText(field.value, kMaxValueBytes))
      return std::nullopt;
    if (KeyNamesPrivateData(field.key) || IsAbsoluteFilePath(field.value)) return std::nullopt;
    text_bytes += field.key.size() + field.value.size();
    // Testing inside the loop is enough, because an event without fields has at most 192 bytes.
    if (text_bytes > kMaxTextBytes) return std::nullopt;
  }
  return DiagnosticEvent(std::move(code), severity, std::move(component), value, std::move(fields));
}

// ---- result ----

RenderResult::RenderResult(Bytes bytes, std::string plan_name, std::string stage, std::string code)
    : bytes_(bytes), plan_name_(std::move(plan_name)), stage_(std::move(stage)), code_(std::move(code)) {}

std::optional<RenderResult> RenderResult::Create(RenderStatus status, OutputDisposition disposition,
                                                 bool user_actionable, bool provisional,
                                                 std::string plan_name, std::string stage, std::string code) {
  if (!plan_name.empty() && !IsIdentifierText(plan_name, kMaxPlanNameBytes)) return std::nullopt;
  if (!stage.empty() && !IsIdentifierText(stage, kMaxStageBytes)) return std::nullopt;
  if (!IsIdentifierText(code, kMaxCodeBytes)) return std::nullopt;

  const auto s = static_cast<std::uint8_t>(status);
  const auto d = static_cast<std::uint8_t>(disposition);
  // Any status other than 0 and 1 counts as a failure here: status 7 with disposition 3 agrees,
  // with disposition 1 it does not.
  const bool agree = s == 0 ? d == 0 : s == 1 ? d == 1 : d >= 2;
  if (!agree) return std::nullopt;
  using enum StatusCode;
  if (user_actionable &&
      !IsOneOf(status, {kInvalidLayout, kHostInputMissing, kInvalidArgument, kUnavailable, kOperationFailed}))
    return std::nullopt;
  // A failed render therefore cannot be marked provisional.
  if (provisional && !IsOneOf(status, {kOk, kCancelled})) return std::nullopt;
  return RenderResult(Bytes{status, disposition, user_actionable, provisional}, std::move(plan_name),
                      std::move(stage), std::move(code));
}

}  // namespace quorbelix::native
