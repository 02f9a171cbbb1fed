#pragma once
// What a planned render reports while and after it runs: cancellation, progress, diagnostic
// events and its result.
//
// Validation: `ProgressEvent`, `DiagnosticEvent` and `RenderResult` are made only by their
// `Create`, which returns empty instead of throwing when a rule is broken (text rules as in
// render_plan.h: identifier text is ASCII letters, digits, "-", ".", ":" and "_"; plain text has
// no zero byte, line feed or carriage return).
//
// Privacy: a diagnostic event never carries a file path, an address or a handle. Fields whose
// key names one, values that are absolute file paths and events larger than 2048 bytes of text
// are refused whole.
//
// Threading: a CancellationSource and its tokens share one atomic flag (release on Cancel,
// acquire on the test); tokens are cheap to copy and may be tested from any thread. Everything
// else is plain value data.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace quorbelix::native {

// ---- cancellation ----

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  // A token that asks the predicate each time it is tested. An empty predicate gives a token
  // that is never cancelled.
  // Called by tests only; no product code calls it.
  static CancellationToken Polled(std::function<bool()> predicate);

  // The shared flag is set, or the predicate (when present) returns true; a predicate that
  // throws counts as false.
  // Called by tests only; no product code calls it.
  bool IsCancellationRequested() const noexcept;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  std::shared_ptr<const std::atomic<bool>> flag_;
  std::shared_ptr<const std::function<bool()>> predicate_;
};

class CancellationSource {
 public:
  CancellationSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // A token sharing this source's flag.
  CancellationToken token() const { return CancellationToken(flag_); }
  void Cancel() noexcept { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ---- progress ----

class ProgressEvent {
 public:
  static constexpr std::size_t kMaxStageBytes = 64;

  // Empty unless the stage is identifier text of at most 64 bytes and the fraction is finite,
  // not negative and at most 1.
  static std::optional<ProgressEvent> Create(std::string stage, double fraction);

  const std::string& stage() const { return stage_; }
  double fraction() const { return fraction_; }

 private:
  ProgressEvent(std::string stage, double fraction) : stage_(std::move(stage)), fraction_(fraction) {}

  std::string stage_;
  double fraction_ = 0.0;
};

// ---- diagnostics ----

enum class DiagnosticSeverity : std::uint8_t {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
};

struct DiagnosticField {
  std::string key;
  std::string value;
  friend bool operator==(const DiagnosticField&, const DiagnosticField&) = default;
};

class DiagnosticEvent {
 public:
  static constexpr std::size_t kMaxCodeBytes = 64;
  static constexpr std::size_t kMaxComponentBytes = 128;
  static constexpr std::size_t kMaxFields = 16;
  static constexpr std::size_t kMaxKeyBytes = 48;
  static constexpr std::size_t kMaxValueBytes = 256;
  // The code, the component and every key and value together.
  static constexpr std::size_t kMaxTextBytes = 2048;

  // Empty unless the code is identifier text of at most 64 bytes, the component identifier text
  // of at most 128 bytes, there are at most 16 fields, each key is identifier text of at most 48
  // bytes and each value plain text of at most 256 bytes, and no field is refused for privacy: a
  // key that, lower-cased, contains "path", "address", "handle" or "pointer"; a value that starts
  // with "/", with two backslashes, or with a letter, a colon and a slash or backslash; or text
  // beyond 2048 bytes in all.
  static std::optional<DiagnosticEvent> Create(std::string code, DiagnosticSeverity severity,
                                               std::string component, std::uint64_t value,
                                               std::vector<DiagnosticField> fields);

  const std::string& code() const { return code_; }
  DiagnosticSeverity severity() const { return severity_; }
  const std::string& component() const { return component_; }
  std::uint64_t value() const { return value_; }
  const std::vector<DiagnosticField>& fields() const { return fields_; }

 private:
  DiagnosticEvent(std::string code, DiagnosticSeverity severity, std::string component, std::uint64_t value,
                  std::vector<DiagnosticField> fields);

  std::string code_;
  DiagnosticSeverity severity_ = DiagnosticSeverity::kInfo;
  std::string component_;
  std::uint64_t value_ = 0;
  std::vector<DiagnosticField> fields_;
};

// ---- result ----

// The status of a planned render: a StatusCode in one byte (0 ok, 1 cancelled, 3 and above
// failures).
enum class RenderStatus : std::uint8_t {};

// Called by tests only; no product code calls it.
constexpr RenderStatus ToRenderStatus(StatusCode code) {
  return static_cast<RenderStatus>(static_cast<std::uint8_t>(code));
}
constexpr StatusCode ToStatusCode(RenderStatus status) {
  return static_cast<StatusCode>(static_cast<std::uint8_t>(status));
}

// What the output holds: 0 the rendered frame (status ok), 1 nothing to use (cancelled), 2 and
// above the output of a failed render.
enum class OutputDisposition : std::uint8_t {
  kRendered = 0,
  kCancelled = 1,
  kSourceCopied = 2,
  kUntouched = 3,
};

class RenderResult {
 public:
  static constexpr std::size_t kMaxPlanNameBytes = 128;
  static constexpr std::size_t kMaxStageBytes = 64;
  static constexpr std::size_t kMaxCodeBytes = 64;

  // Empty unless the plan name is empty or identifier text of at most 128 bytes, the stage empty
  // or identifier text of at most 64 bytes, the code identifier text of 1 to 64 bytes, and status
  // and disposition agree: ok with 0, cancelled with 1, a failure with 2 or above. `user_actionable`
  // is allowed only with statuses 3, 4, 7, 8 and 10 (what the user's input or setup can mend);
  // `provisional` only with ok or cancelled.
  static std::optional<RenderResult> Create(RenderStatus status, OutputDisposition disposition,
                                            bool user_actionable, bool provisional, std::string plan_name,
                                            std::string stage, std::string code);

  RenderStatus status() const { return bytes_.status; }
  OutputDisposition disposition() const { return bytes_.disposition; }
  bool user_actionable() const { return bytes_.user_actionable; }
  bool provisional() const { return bytes_.provisional; }
  const std::string& plan_name() const { return plan_name_; }
  const std::string& stage() const { return stage_; }
  const std::string& code() const { return code_; }

  // Status, disposition and the two flags as four consecutive bytes, status first.
  struct Bytes {
    RenderStatus status;
    OutputDisposition disposition;
    bool user_actionable;
    bool provisional;
  };

 private:
  RenderResult(Bytes bytes, std::string plan_name, std::string stage, std::string code);

  Bytes bytes_;
  std::string plan_name_;
  std::string stage_;
  std::string code_;
};

static_assert(sizeof(RenderResult::Bytes) == 4 && offsetof(RenderResult::Bytes, disposition) == 1 &&
              offsetof(RenderResult::Bytes, user_actionable) == 2 &&
              offsetof(RenderResult::Bytes, provisional) == 3);

}  // namespace quorbelix::native
