#pragma once
// The record of one MLX decode and the diagnostic log line that every decode reaching the
// bridge leaves: "mlx-decode-v2", 24 key=value fields in a fixed order, then the bridge's
// detail in double quotes with tab, line feed, carriage return, quote and backslash escaped as
// \t \n \r \" \\, other control bytes and 0x7f as \xHH (lower case), every other byte kept.
// Pure functions; formatting only allocates (a failed allocation throws std::bad_alloc, and
// the caller then writes no line).

#include <cstdint>
#include <string>

#include "inference/liveportrait/mlx_operating_context.h"

namespace quorbelix::inference {

// The last decode of one MLX decoder, with fresh memory figures and operating context.
struct MlxDecoderDiagnostics {
  bool handle_live = false;
  std::uint32_t role = 0;  // 0 full, 1 preview, 2 economy
  std::int32_t rgb_dimension = 0;
  std::uint64_t source_identity = 0;
  std::uint64_t sequence = 0;
  std::int32_t bridge_result = 0;
  std::uint8_t graph_state = 0;     // 1 not requested, 2 pending, 3 active, 4 demoted, 5 failed
  std::uint8_t execution_path = 0;  // 1 compiled, 2 uncompiled, 3 compiled fallback
  std::uint8_t outcome = 0;         // 1 success, 2 bridge error, 3 invalid status, 4 dimension mismatch,
                                    // 5 cancelled after evaluation
  std::uint64_t elapsed_microseconds = 0;
  std::uint64_t active_bytes = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  std::uint64_t available_bytes = 0;
  MlxPowerSource power_source = MlxPowerSource::kUnknown;
  bool low_power_mode = false;
  MlxThermalState thermal_state = MlxThermalState::kUnknown;
  std::uint64_t operating_context_identity = 0;
  std::uint64_t operating_context_capture = 0;
  std::uint64_t operating_context_pressure_epoch = 0;
  std::uint64_t operating_context_age_ms = 0;
  std::uint8_t operating_context_state = 0;  // 1 valid, 2 stale
  bool operating_context_fresh = false;
  std::string detail;
};

// Writes the observation of the snapshot through the process-wide operating-context cache
// into the diagnostics' context fields.
void ApplyOperatingContext(const MlxOperatingContextSnapshot& snapshot, MlxDecoderDiagnostics& diagnostics);
// The same for an observation already made.
void ApplyOperatingContextObservation(const MlxOperatingContextObservation& observation,
                                      MlxDecoderDiagnostics& diagnostics);

// The "mlx-decode-v2" line of the record, without a newline.
std::string FormatMlxDecodeDiagnostic(const MlxDecoderDiagnostics& diagnostics);

}  // namespace quorbelix::inference
