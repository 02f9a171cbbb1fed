/*
 * Turns the record of one decode into a single log line and fills the record's operating-context
 * fields. Callers apply the context first, since formatting reads only what the record already
 * holds. Numeric codes pass through small name functions whose defaults cover unlisted values, and
 * the fields are appended in a fixed order. The bridge's free text comes last, quoted and escaped,
 * so it cannot break the line.
 */
#include "inference/liveportrait/mlx_decode_diagnostic.h"

#include <string_view>

#include "core/diagnostic_fields.h"
#include "inference/runtime/identity_text.h"

namespace quorbelix::inference {
namespace {

const char* RoleName(std::uint32_t role) {
  switch (role) {
    case 0: return "full";
    case 1: return "preview";
    case 2: return "economy";
    default: return "unknown";
  }
}

// Code 0, the value a new record starts with, reads as "none", as does any code not listed.
const char* OutcomeName(std::uint8_t outcome) {
  switch (outcome) {
    case 1: return "success";
    case 2: return "bridge-error";
    case 3: return "invalid-status";
    case 4: return "dimension-mismatch";
    case 5: return "cancelled-after-evaluation";
    default: return "none";
  }
}

// These codes are assigned by the decoder runtime when it loads and after each decode; renumbering
// them there without changing this switch would mislabel the log.
const char* GraphName(std::uint8_t graph) {
  switch (graph) {
    case 1: return "not-requested";
    case 2: return "pending";
    case 3: return "active";
    case 4: return "demoted";
    case 5: return "failed";
    default: return "unknown";
  }
}

const char* PathName(std::uint8_t path) {
  switch (path) {
    case 1: return "compiled";
    case 2: return "uncompiled";
    case 3: return "compiled-fallback";
    default: return "none";
  }
}

// The default covers kUnknown as well as any value outside the enumeration.
const char* PowerName(MlxPowerSource power) {
  switch (power) {
    case MlxPowerSource::kAc: return "ac";
    case MlxPowerSource::kBattery: return "battery";
    default: return "unknown";
  }
}

const char* ThermalName(MlxThermalState thermal) {
  switch (thermal) {
    case MlxThermalState::kNominal: return "nominal";
    case MlxThermalState::kFair: return "fair";
    case MlxThermalState::kSerious: return "serious";
    case MlxThermalState::kCritical: return "critical";
    default: return "unknown";
  }
}

const char* ContextStateName(std::uint8_t state) {
  switch (state) {
    case 1: return "valid";
    case 2: return "stale";
    default: return "unknown";
  }
}

void AppendEscaped(std::string& line, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Plain char may be signed. Without this conversion a byte such as 0xc3 could be negative,
    // pass the control-byte test below and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    // Each continue moves on to the next character of the text, so a byte with a short escape is
    // not also tested as a control byte.
    switch (c) {
      case '\t': line += "\\t"; continue;
      case '\n': line += "\\n"; continue;
      case '\r': line += "\\r"; continue;
      case '"': line += "\\\""; continue;
      case '\\': line += "\\\\"; continue;
      default: break;
    }
    // Byte 0x1b becomes \x1b: the high four bits give 1 and the low four give b. Bytes from 0x80
    // up are kept, so UTF-8 text survives unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
}

}  // namespace

void ApplyOperatingContextObservation(const MlxOperatingContextObservation& observation,
                                      MlxDecoderDiagnostics& diagnostics) {
  const MlxOperatingContextSnapshot& snapshot = observation.snapshot;
  diagnostics.available_bytes = snapshot.available_memory_bytes;
  diagnostics.power_source = snapshot.power_source;
  diagnostics.low_power_mode = snapshot.low_power_mode;
  diagnostics.thermal_state = snapshot.thermal_state;
  diagnostics.operating_context_identity = snapshot.identity;
  diagnostics.operating_context_capture = snapshot.capture_number;
  diagnostics.operating_context_pressure_epoch = snapshot.pressure_epoch;
  diagnostics.operating_context_age_ms = observation.age_ms;
  // Stored as a bare number that ContextStateName reads back, with 1 as valid and 2 as stale, so
  // the enumerators' values matter to the log.
  diagnostics.operating_context_state = static_cast<std::uint8_t>(observation.state);
  // Derived from the same state as the field above, so the two cannot disagree.
  diagnostics.operating_context_fresh = observation.state == MlxOperatingContextState::kValid;
}

void ApplyOperatingContext(const MlxOperatingContextSnapshot& snapshot, MlxDecoderDiagnostics& diagnostics) {
  ApplyOperatingContextObservation(ObserveMlxOperatingContext(snapshot), diagnostics);
}

std::string FormatMlxDecodeDiagnostic(const MlxDecoderDiagnostics& d) {
  std::string line = "mlx-decode-v2";
  // Only a capacity hint to avoid repeated growth; escaping can make the detail longer than its
  // size, and the string then grows as usual.
  line.reserve(d.detail.size() + 512);
  AppendNumber(line, "seq", d.sequence);
  AppendNumber(line, "source", d.source_identity);
  AppendField(line, "role", RoleName(d.role));
  AppendNumber(line, "rgb", static_cast<std::uint32_t>(d.rgb_dimension));
  // Bridge codes are signed, so this goes through the signed conversion and a negative code keeps
  // its sign.
  AppendField(line, "bridge_result", DecimalText(static_cast<std::int64_t>(d.bridge_result)));
  AppendField(line, "outcome", OutcomeName(d.outcome));
  AppendField(line, "graph", GraphName(d.graph_state));
  AppendField(line, "path", PathName(d.execution_path));
  AppendNumber(line, "active_bytes", d.active_bytes);
  AppendNumber(line, "peak_bytes", d.peak_bytes);
  AppendNumber(line, "cache_bytes", d.cache_bytes);
  AppendNumber(line, "memory_limit_bytes", d.memory_limit_bytes);
  AppendNumber(line, "cache_limit_bytes", d.cache_limit_bytes);
  AppendNumber(line, "available_bytes", d.available_bytes);
  AppendField(line, "power", PowerName(d.power_source));
  AppendField(line, "low_power", d.low_power_mode ? "true" : "false");
  AppendField(line, "thermal", ThermalName(d.thermal_state));
  AppendNumber(line, "operating_context_identity", d.operating_context_identity);
  AppendNumber(line, "operating_context_capture", d.operating_context_capture);
  AppendNumber(line, "operating_context_pressure_epoch", d.operating_context_pressure_epoch);
  AppendField(line, "operating_context_state", ContextStateName(d.operating_context_state));
  AppendNumber(line, "operating_context_age_ms", d.operating_context_age_ms);
  AppendField(line, "operating_context_fresh", d.operating_context_fresh ? "true" : "false");
  // Milliseconds with three decimals, made with integers only: 5042 microseconds gives 5 and a
  // rest of 42, printed as 5.042.
  const std::string millis = DecimalText(d.elapsed_microseconds / 1000);
  const std::uint64_t rest = d.elapsed_microseconds % 1000;
  std::string fraction = DecimalText(rest);
  // The rest is below 1000 and has one to three digits, so the padding count lies between 0 and 2
  // and cannot wrap around.
  fraction.insert(0, 3 - fraction.size(), '0');
  AppendField(line, "elapsed_ms", millis + "." + fraction);
  // The detail is the only free text and may hold spaces, hence its place at the end and its
  // quotes.
  line += " detail=\"";
  AppendEscaped(line, d.detail);
  line += '"';
  return line;
}

}  // namespace quorbelix::inference
