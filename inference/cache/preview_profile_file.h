#pragma once
// The preview profile database file, "adaptive-preview-profiles-v1.json": its compact writer,
// a strict reader with its own bounded JSON parser, a bounded read of a regular file, and a save
// that never leaves a partial target.
//
// The writer emits version 3 without whitespace, members in a fixed order, doubles as "%.17g" in
// the classic locale (so they read back bit for bit). The reader accepts versions 1 to 3 (1 and
// 2 are migrated: no operating context, which becomes "operating-unknown"; version 1 also
// without the accepted count and promotion floor), whitespace between tokens and members in any
// order, but every object must hold exactly the keys of its version. Bounds: 262,144 bytes of
// text, nesting depth 8, 8,192 values, strings of 320 decoded bytes, 32 profiles of 32 samples,
// integers up to 2^53 - 1.
//
// Save: serialise, parse back, write an exclusive 0600 temporary file beside the target, sync
// and close it, read it back and compare, parse it, and only then rename it over the target.
// Every failure after the temporary file exists removes it, so a crash at any step leaves the
// old file or the new one (plus at most a stray "<target>.tmp.<pid>.<ns>.<n>").
//
// Synchronous, no state besides one process-wide counter for temporary names; no lock. Codes: 7
// for data that is invalid or out of bounds, 11 for a failing file operation.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "inference/cache/preview_profiles.h"

namespace quorbelix::inference {

inline constexpr std::size_t kPreviewProfileFileByteLimit = 262'144;
inline constexpr std::string_view kPreviewProfileFileName = "adaptive-preview-profiles-v1.json";

// The document text, or "" when the database cannot be written safely (bounds, an invalid or
// duplicate identity, an invalid sample, a stamp not below next_use_sequence, an oversized text).
std::string SerializePreviewProfileDatabase(const PreviewProfileDatabase& database);

// True and `database` replaced on success; false, `database` untouched and `error` (cleared
// first) set to the first failure's message otherwise.
bool ParsePreviewProfileDatabase(std::string_view text, PreviewProfileDatabase& database, std::string* error);

// A missing file empties the database and succeeds. Read failures: code 11 "Cannot inspect the
// adaptive profile file", "Cannot measure the adaptive profile file", "Cannot open the adaptive
// profile file", "Cannot read the adaptive profile file"; code 7 "Adaptive profile path is not a
// regular file", "Adaptive profile file exceeds its byte limit", "Adaptive profile file is
// invalid: <parser message>". The database is untouched on failure.
Status LoadPreviewProfileDatabaseFile(const std::filesystem::path& path, PreviewProfileDatabase& database);

// Code 7 "Adaptive profile database cannot be serialized safely", "Adaptive profile
// serialization failed validation: <message>"; code 11 "Cannot create the adaptive profile
// directory", "Cannot create the temporary profile file", "Cannot write and flush the adaptive
// profile file", "Temporary adaptive profile verification failed", "Temporary adaptive profile
// parsing failed", "Cannot atomically replace the adaptive profile file", or the read-back's
// own failure.
Status SavePreviewProfileDatabaseFile(const std::filesystem::path& path,
                                      const PreviewProfileDatabase& database);

// Tests only: called before each step of a save; answering false makes that step fail as if the
// system call had failed. An empty function removes the hook.
enum class PreviewProfileSaveStep {
  kCreateDirectory,
  kCreateTemporary,
  kWrite,
  kSync,
  kReadBack,
  kRename,
  kDone,
};
void SetPreviewProfileSaveHookForTesting(std::function<bool(PreviewProfileSaveStep)> hook);

}  // namespace quorbelix::inference
