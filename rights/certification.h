#pragma once
// Certification receipts and the render-approval gate.
//
// A certification is the user's acceptance of the built-in statement (certification_statement.h)
// for one source, kept as a short receipt text that names the statement (id, version, SHA-256 of
// its text), the source (a SHA-256 of the source's identity and which identity was used), the
// checkbox value and the acceptance time. The gate decides whether a receipt approves the
// current source.
//
// Conventions for everything here:
// - Functions that produce a string clear it first and leave it empty on any failure.
// - Nothing keeps state except the per-thread render-approval observation; nothing does file or
//   network I/O; everything may run on any thread at once.
// - Only an allocation failure can escape as an exception, except from EvaluateApprovalGate,
//   which never throws.
// - Every libsodium failure (initialisation, hashing, encoding, random bytes) is reported as
//   kCryptographyUnavailable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rights/certification_statement.h"

namespace quorbelix::rights {

// SHA-256 of kCertificationStatementText, pinned at build time. Not computed at run time: a
// statement edited without a new pin makes every certification fail.
inline constexpr std::string_view kPinnedStatementSha256 =
    "d6e00e50875eb6b987b12688a73f2549b922e52bbba45026fa6f12905487f2ce";

inline constexpr std::string_view kSourceIdentityDomain = "com.halvane.Quorbelix.rights.source-identity.v1";
inline constexpr std::string_view kReceiptHeader = "QUORBELIX-RIGHTS-RECEIPT/1";
inline constexpr std::string_view kInstanceIdentityPrefix = "quorbelix-instance:v1:";
inline constexpr std::size_t kMaximumReceiptBytes = 512;
inline constexpr std::size_t kMaximumSourceIdentityBytes = 4096;
inline constexpr std::uint64_t kLatestAcceptanceUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// The two identities of the current source; views, owned by the caller. The media identity is
// preferred whenever it is not empty. Each at most 4096 bytes, without zero bytes.
struct SourceIdentityInputs {
  std::string_view media_identity;
  std::string_view instance_identity;
};

enum class SourceIdentityScope : std::uint8_t { kMedia = 0, kInstance = 1 };

struct CertificationReceipt {
  std::string statement_id;
  std::uint32_t statement_version = 0;
  std::string statement_sha256;
  SourceIdentityScope source_scope = SourceIdentityScope::kMedia;
  std::string source_identity_sha256;
  bool checkbox = false;
  std::uint64_t accepted_at_unix_seconds = 0;

  friend bool operator==(const CertificationReceipt&, const CertificationReceipt&) = default;
};

struct ApprovalRequest {
  std::uint8_t checkbox = 0;  // 1 means checked
  std::uint64_t accepted_at_unix_seconds = 0;
  SourceIdentityInputs inputs;
};

enum class ReceiptStatus : std::uint8_t {
  kOk = 0,
  kMissing = 1,
  kTooLarge = 2,
  kMalformed = 3,
  kInvalidInput = 4,
  kCheckboxRequired = 5,
  kInvalidTimestamp = 6,
  kSourceIdentityUnavailable = 7,
  kSourceIdentityInvalid = 8,
  kCryptographyUnavailable = 9,
};

enum class GateReason : std::uint8_t {
  kApproved = 0,
  kReceiptMissing = 1,
  kReceiptMalformed = 2,
  kReceiptCheckboxNotChecked = 3,
  kStatementIdMismatch = 4,
  kStatementVersionMismatch = 5,
  kStatementHashMismatch = 6,
  kStatementDefinitionInvalid = 7,
  kSourceIdentityUnavailable = 8,
  kSourceIdentityInvalid = 9,
  kSourceScopeMismatch = 10,
  kSourceIdentityMismatch = 11,
  kCryptographyUnavailable = 12,
  kInternalFailure = 13,
};

struct ApprovalGateInput {
  std::string_view receipt;  // empty when the source has none
  SourceIdentityInputs inputs;
};

struct ApprovalGateResult {
  bool approved = false;  // true only together with kApproved
  GateReason reason = GateReason::kInternalFailure;
};

// Stable names; "unknown" for values outside the enumerations.
const char* ToString(ReceiptStatus status);
const char* ToString(SourceIdentityScope scope);
const char* ToString(GateReason reason);

// True for the reasons that say nothing about the receipt itself: statement definition invalid,
// cryptography unavailable and internal failure.
bool GateReasonIsIndeterminate(GateReason reason);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
ReceiptStatus Sha256Hex(std::string_view bytes, std::string& out);

// The statement digest, checked against kPinnedStatementSha256: kInvalidInput when they differ.
ReceiptStatus CurrentCertificationStatementSha256(std::string& out);

// The digest the receipt binds to: SHA-256 over the domain, the scope byte (1 media,
// 2 instance), the identity's length (8 bytes big-endian) and its bytes. The media identity is
// used when not empty (an invalid one is not replaced by the instance identity). `scope` is
// written before hashing.
ReceiptStatus CurrentSourceIdentitySha256(const SourceIdentityInputs& inputs, SourceIdentityScope& scope,
                                          std::string& out);

// "quorbelix-instance:v1:" followed by 32 random bytes in hexadecimal.
// Called by tests only; no product code calls it.
ReceiptStatus GenerateInstanceFallbackIdentity(std::string& out);

// Strict parse of the eight-line receipt text; `receipt` is assigned only on kOk.
ReceiptStatus ParseCertificationReceipt(std::string_view text, CertificationReceipt& receipt);

// The canonical text of a receipt; kInvalidInput for a field out of its range.
ReceiptStatus SerializeCertificationReceipt(const CertificationReceipt& receipt, std::string& out);

// A new receipt for the built-in statement and the request's source: kCheckboxRequired,
// kInvalidTimestamp, then the statement and source digests' failures unchanged.
ReceiptStatus BuildCertificationReceipt(const ApprovalRequest& request, std::string& out);

// Whether the receipt approves the source; the first failing check gives the reason.
ApprovalGateResult EvaluateApprovalGate(const ApprovalGateInput& input) noexcept;

// Observes, on the calling thread, the approval decision a render publishes. Scopes nest: an
// outer scope sees neither the decision nor the activity of an inner one.
class ScopedRenderApprovalObservation {
 public:
  ScopedRenderApprovalObservation() noexcept;
  ~ScopedRenderApprovalObservation();
  ScopedRenderApprovalObservation(const ScopedRenderApprovalObservation&) = delete;
  ScopedRenderApprovalObservation& operator=(const ScopedRenderApprovalObservation&) = delete;

  // The decision published on this thread since this scope began; empty when none was.
  std::optional<bool> observed_approval() const noexcept;

 private:
  bool saved_active_ = false;
  bool saved_has_value_ = false;
  bool saved_value_ = false;
};

// Records the decision when an observation scope is active on this thread; else does nothing.
void PublishRenderApprovalDecision(bool approved) noexcept;

namespace internal {

// Canonical unsigned decimal: digits only, no leading zero (except "0"), at most `maximum`.
bool ParseCanonicalUnsigned(std::string_view text, std::uint64_t maximum, std::uint64_t& value);
// 1 to 96 bytes of ASCII letters, digits, '-', '.' and '_'.
bool IsStatementId(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool IsLowerHexDigest(std::string_view text);

// Replaces the pinned statement digest for its lifetime (tests of a broken pin only).
class ScopedStatementPinForTesting {
 public:
  explicit ScopedStatementPinForTesting(std::string_view pin);
  ~ScopedStatementPinForTesting();
  ScopedStatementPinForTesting(const ScopedStatementPinForTesting&) = delete;
  ScopedStatementPinForTesting& operator=(const ScopedStatementPinForTesting&) = delete;

 private:
  const std::string_view* previous_;
  std::string pin_;
  std::string_view view_;
};

}  // namespace internal
}  // namespace quorbelix::rights
