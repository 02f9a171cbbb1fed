#pragma once
// The model-release document a user may attach when certifying a source: a PDF, JPEG or PNG of
// at most 5 MiB, embedded whole in the effect's project state as one text record, so that it
// travels with the project. The record names the source it was attached for (the source
// identity digest of certification.h), the time, and the SHA-256 of the document, which every
// read verifies.
//
// The record "QVRA1" is seven lines joined by single line feeds, no line feed after the last
// and no carriage returns; lines 1 to 6 are each at most 1024 bytes:
//   1 "QVRA1"   2 file name in Base64   3 media type   4 content SHA-256 (64 lower-case hex)
//   5 source identity digest (64 lower-case hex)   6 Unix seconds (1 to 12 digits)
//   7 the content in Base64, to the end of the text.
// Base64 is the standard alphabet with padding and must be canonical.
//
// Every operation returns a message for the user, empty on success, and leaves the caller's
// data as it was on failure. Import and export turn any exception into a message; the others
// let only an allocation failure escape. Nothing keeps state; any thread may call.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbelix::rights {

inline constexpr std::size_t kMaximumReleaseContentBytes = 5242880;  // 5 MiB
inline constexpr std::size_t kMaximumReleaseFileNameBytes = 240;
// The Base64 length of 5 MiB (6,990,508) plus 2048 for the other six lines.
inline constexpr std::size_t kMaximumReleaseRecordBytes = 6992556;

struct ReleaseAttachment {
  std::string file_name;       // 1 to 240 bytes, UTF-8 allowed
  std::string media_type;      // "application/pdf", "image/png" or "image/jpeg", from the content
  std::string content_sha256;  // of `content`
  std::string source_sha256;   // the source identity digest the document was attached for
  std::string attached_at;     // decimal Unix seconds
  std::string content;         // the document's bytes

  friend bool operator==(const ReleaseAttachment&, const ReleaseAttachment&) = default;
};

// The rights window's state for one session of the dialog.
struct ReleaseAttachmentEdit {
  std::string record;         // the "QVRA1" text; empty when nothing is attached
  std::string source_sha256;  // the digest of the source being certified
  bool changed = false;       // an import succeeded or the attachment was removed
};

// Validates and writes the record into `out`; `out` is left as it was on failure.
std::string SerializeReleaseAttachment(const ReleaseAttachment& attachment, std::string& out);

// Strict read of a record (its overall length is checked before anything else, and each
// Base64 field decodes into a buffer capped at its field's maximum); `attachment` is assigned
// only on success.
std::string ParseReleaseAttachment(std::string_view record, ReleaseAttachment& attachment);

// Reads a regular file of 1 to 5 MiB and embeds it for the edit's source, replacing the edit's
// record and setting `changed`; the edit is left as it was on failure.
std::string ImportReleaseAttachment(const std::filesystem::path& file, ReleaseAttachmentEdit& edit);

// Writes the embedded document's bytes to `destination`. They go to a temporary file beside it
// that replaces the destination only once it is complete, so a failed export leaves whatever
// was there untouched. Nothing is written when the record does not parse.
std::string ExportReleaseAttachment(const std::filesystem::path& destination, std::string_view record);

// The text shown under the attachment buttons.
std::string ReleaseAttachmentLabel(const ReleaseAttachmentEdit& edit);

}  // namespace quorbelix::rights
