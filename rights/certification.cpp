/*
 * Ties a user's acceptance of the built-in statement to one source, and later decides whether that
 * acceptance still holds. BuildCertificationReceipt hashes the statement and the chosen source
 * identity and passes the fields to the serializer; EvaluateApprovalGate parses such a text,
 * computes both digests again through the same functions and compares them. Since both directions
 * share the digest functions, the field keys and the validators in `internal`, a change to one of
 * these can turn away receipts already stored. Independently, a per-thread record carries a
 * render's decision from PublishRenderApprovalDecision to the observation scope open on that
 * thread.
 */
#include "rights/certification.h"

#include <atomic>
#include <exception>

#include "rights/crypto.h"

namespace quorbelix::rights {
namespace {

// Null means that kPinnedStatementSha256 applies. Otherwise this points at the view inside a live
// ScopedStatementPinForTesting, which must outlive any reader that has loaded the pointer.
std::atomic<const std::string_view*> gPinOverride{nullptr};

std::string_view ExpectedStatementPin() {
  // The acquire load pairs with the release half of the exchange in ScopedStatementPinForTesting,
  // so a thread that sees the pointer also sees the finished view behind it.
  const std::string_view* pin = gPinOverride.load(std::memory_order_acquire);
  return pin != nullptr ? *pin : kPinnedStatementSha256;
}

// The observation scope fills this by position, so the order active, value, has_value matters: all
// three are bool, and a swap would compile unnoticed. `value` has a meaning only while `has_value`
// is true.
struct RenderApprovalObservation {
  bool active = false;
  bool value = false;
  bool has_value = false;
};

// Being thread-local, the record needs no lock, and a decision published on a different thread
// never reaches the scope.
thread_local RenderApprovalObservation gRenderApprovalObservation;

// Parser and serializer share these keys. Each includes its '=', so TakeField's prefix test also
// settles where the value starts.
constexpr std::string_view kStatementIdKey = "statement-id=";
constexpr std::string_view kStatementVersionKey = "statement-version=";
constexpr std::string_view kStatementShaKey = "statement-sha256=";
constexpr std::string_view kSourceScopeKey = "source-scope=";
constexpr std::string_view kSourceIdentityKey = "source-identity-sha256=";
constexpr std::string_view kCheckboxKey = "checkbox=";
constexpr std::string_view kAcceptedAtKey = "accepted-at-unix-seconds=";

// Takes one "key=value\n" line off the front of `rest`; the value may still be empty here.
bool TakeField(std::string_view& rest, std::string_view key, std::string_view& value) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view line = rest.substr(0, end);
  // substr stops at the end of the line, so a line shorter than the key simply compares unequal.
  // With "checkbox=1\n" at the front, `end` is 10, the 9-byte key matches, the value is "1" and
  // `rest` moves on by 11.
  if (line.substr(0, key.size()) != key) return false;
  value = line.substr(key.size());
  rest.remove_prefix(end + 1);
  return true;
}

void AppendUnsigned(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// The chosen identity is a view into the caller's input, not a copy. On failure only `failure` is
// written; `scope` and `chosen` keep what they held.
bool ChooseSourceIdentity(const SourceIdentityInputs& inputs, SourceIdentityScope& scope,
                          std::string_view& chosen, ReceiptStatus& failure) {
  const auto valid = [](std::string_view identity) {
    return identity.size() <= kMaximumSourceIdentityBytes && identity.find('\0') == std::string_view::npos;
  };
  if (!inputs.media_identity.empty()) {
    // An unusable media identity ends the choice here. Falling through would bind the receipt to
    // the instance identity although the source has a media identity.
    if (!valid(inputs.media_identity)) {
      failure = ReceiptStatus::kSourceIdentityInvalid;
      return false;
    }
    chosen = inputs.media_identity;
    scope = SourceIdentityScope::kMedia;
    return true;
  }
  if (inputs.instance_identity.empty()) {
    failure = ReceiptStatus::kSourceIdentityUnavailable;
    return false;
  }
  if (!valid(inputs.instance_identity)) {
    failure = ReceiptStatus::kSourceIdentityInvalid;
    return false;
  }
  chosen = inputs.instance_identity;
  scope = SourceIdentityScope::kInstance;
  return true;
}

}  // namespace

const char* ToString(ReceiptStatus status) {
  switch (status) {
    case ReceiptStatus::kOk: return "ok";
    case ReceiptStatus::kMissing: return "missing";
    case ReceiptStatus::kTooLarge: return "too-large";
    case ReceiptStatus::kMalformed: return "malformed";
    case ReceiptStatus::kInvalidInput: return "invalid-input";
    case ReceiptStatus::kCheckboxRequired: return "checkbox-required";
    case ReceiptStatus::kInvalidTimestamp: return "invalid-timestamp";
    case ReceiptStatus::kSourceIdentityUnavailable: return "source-identity-unavailable";
    case ReceiptStatus::kSourceIdentityInvalid: return "source-identity-invalid";
    case ReceiptStatus::kCryptographyUnavailable: return "cryptography-unavailable";
  }
  return "unknown";
}

// These names are also the source-scope values written into receipts, and the parser accepts just
// "media" and "instance". Renaming one here would produce receipts that no longer parse.
const char* ToString(SourceIdentityScope scope) {
  switch (scope) {
    case SourceIdentityScope::kMedia: return "media";
    case SourceIdentityScope::kInstance: return "instance";
  }
  return "unknown";
}

const char* ToString(GateReason reason) {
  switch (reason) {
    case GateReason::kApproved: return "approved";
    case GateReason::kReceiptMissing: return "receipt-missing";
    case GateReason::kReceiptMalformed: return "receipt-malformed";
    case GateReason::kReceiptCheckboxNotChecked: return "receipt-checkbox-not-checked";
    case GateReason::kStatementIdMismatch: return "statement-id-mismatch";
    case GateReason::kStatementVersionMismatch: return "statement-version-mismatch";
    case GateReason::kStatementHashMismatch: return "statement-hash-mismatch";
    case GateReason::kStatementDefinitionInvalid: return "statement-definition-invalid";
    case GateReason::kSourceIdentityUnavailable: return "source-identity-unavailable";
    case GateReason::kSourceIdentityInvalid: return "source-identity-invalid";
    case GateReason::kSourceScopeMismatch: return "source-scope-mismatch";
    case GateReason::kSourceIdentityMismatch: return "source-identity-mismatch";
    case GateReason::kCryptographyUnavailable: return "cryptography-unavailable";
    case GateReason::kInternalFailure: return "internal-failure";
  }
  return "unknown";
}

bool GateReasonIsIndeterminate(GateReason reason) {
  return reason == GateReason::kStatementDefinitionInvalid ||
         reason == GateReason::kCryptographyUnavailable || reason == GateReason::kInternalFailure;
}

ReceiptStatus Sha256Hex(std::string_view bytes, std::string& out) {
  out.clear();
  crypto::Sha256Digest digest{};
  if (!crypto::Sha256Of(bytes, digest) || !crypto::HexEncode(digest, out)) {
    // Clears again in case the encoder wrote part of its output before failing.
    out.clear();
    return ReceiptStatus::kCryptographyUnavailable;
  }
  return ReceiptStatus::kOk;
}

ReceiptStatus CurrentCertificationStatementSha256(std::string& out) {
  const ReceiptStatus status = Sha256Hex(kCertificationStatementText, out);
  if (status != ReceiptStatus::kOk) return status;
  // A mismatch becomes kInvalidInput, which the gate reports as kStatementDefinitionInvalid. The
  // digest is dropped so that no caller can store or compare one that differs from the pin.
  if (out != ExpectedStatementPin()) {
    out.clear();
    return ReceiptStatus::kInvalidInput;
  }
  return ReceiptStatus::kOk;
}

ReceiptStatus CurrentSourceIdentitySha256(const SourceIdentityInputs& inputs, SourceIdentityScope& scope,
                                          std::string& out) {
  out.clear();
  std::string_view chosen;
  ReceiptStatus failure = ReceiptStatus::kOk;
  if (!ChooseSourceIdentity(inputs, scope, chosen, failure)) return failure;
  crypto::Sha256 hash;
  crypto::Sha256Digest digest{};
  // The && chain stops at the first failing step. The scope byte makes the same string hash
  // differently as media and as instance identity; its values 1 and 2 are not the enumerators' 0
  // and 1, so a cast cannot replace the choice. For the instance identity "ab" the hash takes the
  // domain, byte 2, seven zero bytes and a 2, then "ab". Changing any part of this sequence breaks
  // the match with receipts already stored.
  const bool hashed = hash.Begin() && hash.Update(kSourceIdentityDomain) &&
                      hash.UpdateByte(scope == SourceIdentityScope::kMedia ? 1 : 2) &&
                      hash.UpdateBigEndian64(chosen.size()) && hash.Update(chosen) && hash.Finish(digest);
  if (!hashed || !crypto::HexEncode(digest, out)) {
    out.clear();
    return ReceiptStatus::kCryptographyUnavailable;
  }
  return ReceiptStatus::kOk;
}

ReceiptStatus GenerateInstanceFallbackIdentity(std::string& out) {
  out.clear();
  std::uint8_t bytes[32];
  std::string hex;
  if (!crypto::RandomBytes(bytes, sizeof bytes) || !crypto::HexEncode(bytes, sizeof bytes, hex)) {
    return ReceiptStatus::kCryptographyUnavailable;
  }
  // 22 prefix bytes and 64 digits make 86 bytes without a zero byte, so the result passes the test
  // in ChooseSourceIdentity.
  out.reserve(kInstanceIdentityPrefix.size() + hex.size());
  out.append(kInstanceIdentityPrefix).append(hex);
  return ReceiptStatus::kOk;
}

ReceiptStatus ParseCertificationReceipt(std::string_view text, CertificationReceipt& receipt) {
  if (text.empty()) return ReceiptStatus::kMissing;
  if (text.size() > kMaximumReceiptBytes) return ReceiptStatus::kTooLarge;
  // Refusing carriage returns up front means a receipt whose line ends were converted to CRLF
  // fails as a whole, whatever its fields hold.
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return ReceiptStatus::kMalformed;
  }
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || text.substr(0, header_end) != kReceiptHeader) {
    return ReceiptStatus::kMalformed;
  }
  std::string_view rest = text.substr(header_end + 1);
  std::string_view id, version, statement_sha, scope, identity_sha, checkbox, accepted_at;
  // The chain reads the lines in the one accepted order, so a missing, repeated, swapped or
  // unknown line fails. The last test refuses anything after the final line feed, even an empty
  // line.
  if (!TakeField(rest, kStatementIdKey, id) || !TakeField(rest, kStatementVersionKey, version) ||
      !TakeField(rest, kStatementShaKey, statement_sha) || !TakeField(rest, kSourceScopeKey, scope) ||
      !TakeField(rest, kSourceIdentityKey, identity_sha) || !TakeField(rest, kCheckboxKey, checkbox) ||
      !TakeField(rest, kAcceptedAtKey, accepted_at) || !rest.empty()) {
    return ReceiptStatus::kMalformed;
  }
  std::uint64_t version_value = 0;
  std::uint64_t accepted_value = 0;
  // A checkbox of "0" is well formed here; the gate refuses it later with a reason of its own.
  // Zero is refused for the version and the time, as it is in the serializer.
  if (!internal::IsStatementId(id) ||
      !internal::ParseCanonicalUnsigned(version, 4294967295u, version_value) || version_value == 0 ||
      !internal::IsLowerHexDigest(statement_sha) || !internal::IsLowerHexDigest(identity_sha) ||
      (checkbox != "0" && checkbox != "1") ||
      !internal::ParseCanonicalUnsigned(accepted_at, kLatestAcceptanceUnixSeconds, accepted_value) ||
      accepted_value == 0 || (scope != "instance" && scope != "media")) {
    return ReceiptStatus::kMalformed;
  }
  // The fields are still views into `text`, so they are copied. Filling a local and moving it at
  // the end leaves `receipt` untouched even if a copy throws. The version fits its 32-bit cast
  // because of the maximum passed above.
  CertificationReceipt parsed;
  parsed.statement_id.assign(id);
  parsed.statement_version = static_cast<std::uint32_t>(version_value);
  parsed.statement_sha256.assign(statement_sha);
  parsed.source_scope = scope == "media" ? SourceIdentityScope::kMedia : SourceIdentityScope::kInstance;
  parsed.source_identity_sha256.assign(identity_sha);
  parsed.checkbox = checkbox == "1";
  parsed.accepted_at_unix_seconds = accepted_value;
  receipt = std::move(parsed);
  return ReceiptStatus::kOk;
}

ReceiptStatus SerializeCertificationReceipt(const CertificationReceipt& receipt, std::string& out) {
  out.clear();
  // These are the parser's own limits, so a text returned from here parses back to an equal
  // receipt.
  if (!internal::IsStatementId(receipt.statement_id) || receipt.statement_version == 0 ||
      !internal::IsLowerHexDigest(receipt.statement_sha256) ||
      !internal::IsLowerHexDigest(receipt.source_identity_sha256) || receipt.accepted_at_unix_seconds < 1 ||
      receipt.accepted_at_unix_seconds > kLatestAcceptanceUnixSeconds ||
      (receipt.source_scope != SourceIdentityScope::kMedia &&
       receipt.source_scope != SourceIdentityScope::kInstance)) {
    return ReceiptStatus::kInvalidInput;
  }
  std::string text;
  text.reserve(kMaximumReceiptBytes);
  text.append(kReceiptHeader).push_back('\n');
  text.append(kStatementIdKey).append(receipt.statement_id).push_back('\n');
  text.append(kStatementVersionKey);
  AppendUnsigned(text, receipt.statement_version);
  text.push_back('\n');
  text.append(kStatementShaKey).append(receipt.statement_sha256).push_back('\n');
  text.append(kSourceScopeKey).append(ToString(receipt.source_scope)).push_back('\n');
  text.append(kSourceIdentityKey).append(receipt.source_identity_sha256).push_back('\n');
  text.append(kCheckboxKey).append(receipt.checkbox ? "1" : "0").push_back('\n');
  text.append(kAcceptedAtKey);
  AppendUnsigned(text, receipt.accepted_at_unix_seconds);
  text.push_back('\n');
  // The longest text that gets past the checks is 407 bytes, with a 96-byte id, a ten-digit
  // version, the scope "instance" and a twelve-digit time. The test starts to matter if a field or
  // its limit grows.
  if (text.size() > kMaximumReceiptBytes) return ReceiptStatus::kTooLarge;
  out = std::move(text);
  return ReceiptStatus::kOk;
}

ReceiptStatus BuildCertificationReceipt(const ApprovalRequest& request, std::string& out) {
  out.clear();
  // Exactly 1 counts as checked; 2 or 255 is refused like 0.
  if (request.checkbox != 1) return ReceiptStatus::kCheckboxRequired;
  if (request.accepted_at_unix_seconds < 1 ||
      request.accepted_at_unix_seconds > kLatestAcceptanceUnixSeconds) {
    return ReceiptStatus::kInvalidTimestamp;
  }
  CertificationReceipt receipt;
  if (const ReceiptStatus status = CurrentCertificationStatementSha256(receipt.statement_sha256);
      status != ReceiptStatus::kOk) {
    return status;
  }
  if (const ReceiptStatus status =
          CurrentSourceIdentitySha256(request.inputs, receipt.source_scope, receipt.source_identity_sha256);
      status != ReceiptStatus::kOk) {
    return status;
  }
  receipt.statement_id.assign(kCertificationStatementId);
  receipt.statement_version = kCertificationStatementVersion;
  receipt.checkbox = true;
  receipt.accepted_at_unix_seconds = request.accepted_at_unix_seconds;
  return SerializeCertificationReceipt(receipt, out);
}

// The checks go from the receipt itself to the statement and then to the source, and approval is
// returned at one point, after all have passed. Reordering them changes the reason reported when
// several would fail.
ApprovalGateResult EvaluateApprovalGate(const ApprovalGateInput& input) noexcept {
  const auto refuse = [](GateReason reason) { return ApprovalGateResult{false, reason}; };
  try {
    // Tested before parsing, because any parser failure, including its kMissing for empty text, is
    // reported below as malformed.
    if (input.receipt.empty()) return refuse(GateReason::kReceiptMissing);
    CertificationReceipt receipt;
    if (ParseCertificationReceipt(input.receipt, receipt) != ReceiptStatus::kOk) {
      return refuse(GateReason::kReceiptMalformed);
    }
    if (!receipt.checkbox) return refuse(GateReason::kReceiptCheckboxNotChecked);
    if (receipt.statement_id != kCertificationStatementId) return refuse(GateReason::kStatementIdMismatch);
    if (receipt.statement_version != kCertificationStatementVersion) {
      return refuse(GateReason::kStatementVersionMismatch);
    }
    std::string statement_sha;
    switch (CurrentCertificationStatementSha256(statement_sha)) {
      case ReceiptStatus::kOk: break;
      case ReceiptStatus::kCryptographyUnavailable: return refuse(GateReason::kCryptographyUnavailable);
      default: return refuse(GateReason::kStatementDefinitionInvalid);
    }
    if (receipt.statement_sha256 != statement_sha) return refuse(GateReason::kStatementHashMismatch);
    SourceIdentityScope scope = SourceIdentityScope::kMedia;
    std::string identity_sha;
    switch (CurrentSourceIdentitySha256(input.inputs, scope, identity_sha)) {
      case ReceiptStatus::kOk: break;
      case ReceiptStatus::kSourceIdentityUnavailable: return refuse(GateReason::kSourceIdentityUnavailable);
      case ReceiptStatus::kCryptographyUnavailable: return refuse(GateReason::kCryptographyUnavailable);
      default: return refuse(GateReason::kSourceIdentityInvalid);
    }
    // The scope is part of the hashed bytes, so a changed scope would fail the digest comparison
    // too. Testing it first gives the more exact reason, for example when a source certified by
    // its instance identity has since gained a media identity.
    if (receipt.source_scope != scope) return refuse(GateReason::kSourceScopeMismatch);
    if (receipt.source_identity_sha256 != identity_sha) return refuse(GateReason::kSourceIdentityMismatch);
    return ApprovalGateResult{true, GateReason::kApproved};
  } catch (...) {
    return refuse(GateReason::kInternalFailure);
  }
}

ScopedRenderApprovalObservation::ScopedRenderApprovalObservation() noexcept
    : saved_active_(gRenderApprovalObservation.active),
      saved_has_value_(gRenderApprovalObservation.has_value),
      saved_value_(gRenderApprovalObservation.value) {
  // The record starts without a value, so a decision published before this scope cannot be taken
  // for one made within it.
  gRenderApprovalObservation = RenderApprovalObservation{true, false, false};
}

ScopedRenderApprovalObservation::~ScopedRenderApprovalObservation() {
  // Destroy scopes in reverse order and on the thread that made them, since this writes to the
  // record of whichever thread runs it. The value comes before has_value here, unlike in the
  // constructor's list.
  gRenderApprovalObservation = RenderApprovalObservation{saved_active_, saved_value_, saved_has_value_};
}

std::optional<bool> ScopedRenderApprovalObservation::observed_approval() const noexcept {
  // The answer comes from the thread's record, not from this object, so ask a scope only after the
  // scopes nested in it have ended.
  const RenderApprovalObservation& record = gRenderApprovalObservation;
  if (!record.active || !record.has_value) return std::nullopt;
  return record.value;
}

void PublishRenderApprovalDecision(bool approved) noexcept {
  RenderApprovalObservation& record = gRenderApprovalObservation;
  if (!record.active) return;
  // A later decision in the same scope replaces an earlier one.
  record.value = approved;
  record.has_value = true;
}

namespace internal {

bool ParseCanonicalUnsigned(std::string_view text, std::uint64_t maximum, std::uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `result` cannot wrap. With the maximum 4294967295 and 429496729
    // read so far, a digit 5 gives the limit 429496729 and passes, while a 6 gives 429496728 and
    // fails. The first half keeps the subtraction from wrapping when the maximum is below the
    // digit.
    if (digit > maximum || result > (maximum - digit) / 10) return false;  // overflow or above the maximum
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Line feeds are outside the allowed set, so an id cannot add lines of its own to a receipt.
bool IsStatementId(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Allowing lower case alone gives each digest a single spelling, which lets the gate compare
// digests as plain strings.
bool IsLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The pin is copied because the argument may view a temporary. `view_` looks into that copy, so
// `pin_` must stay declared before it, and the object must not move while gPinOverride holds the
// address of `view_`.
ScopedStatementPinForTesting::ScopedStatementPinForTesting(std::string_view pin)
    : previous_(nullptr), pin_(pin), view_(pin_) {
  previous_ = gPinOverride.exchange(&view_, std::memory_order_acq_rel);
}

ScopedStatementPinForTesting::~ScopedStatementPinForTesting() {
  // Nested pins must end in reverse order; otherwise this could put back a pointer to a pin that
  // is already gone.
  gPinOverride.store(previous_, std::memory_order_release);
}

}  // namespace internal
}  // namespace quorbelix::rights
