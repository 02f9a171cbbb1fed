/*
 * Turns a chosen PDF, JPG or PNG into a self-contained text record, and back into a file or a
 * label. Import reads the file, fills in type, digest and time, and serialises; export and the
 * label parse the record first. Both directions pass through the same validation, so a record that
 * parses meets the same rules as one being written. Functions that can fail return a message for
 * the user, with an empty string meaning success, and change their output only once everything has
 * passed.
 */
#include "rights/release_attachment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/rights_file_calls.h"
#include "rights/certification.h"
#include "rights/crypto.h"
#include "rights/durable_file.h"

namespace quorbelix::rights {
namespace {

namespace io = platform::rights_io;

constexpr std::string_view kRecordTag = "QVRA1";
constexpr std::size_t kMaximumHeaderLineBytes = 1024;
constexpr std::size_t kDisplayNameBytes = 40;
// 37 bytes of name plus the three dots fill the 40-byte limit exactly.
constexpr std::size_t kDisplayNameCut = 37;

constexpr const char* kNoValidRelease = "No valid embedded release is available.";
constexpr const char* kCorrupt = "The embedded release is corrupt.";
constexpr const char* kCorruptOrUnsupported = "The embedded release is corrupt or unsupported.";
constexpr const char* kContentSize = "Choose a non-empty PDF, JPG or PNG no larger than 5 MiB.";
constexpr const char* kFileName = "The attachment filename is invalid or too long.";
constexpr const char* kContentType = "Choose a PDF, JPG or PNG whose contents match its file extension.";
constexpr const char* kSourceOrDate = "The attachment source or date is invalid.";
constexpr const char* kIntegrity =
    "The embedded release failed its integrity check. Attach the original file again.";
constexpr const char* kNotRegular = "Choose a regular PDF, JPG or PNG file.";
constexpr const char* kReadIncomplete = "The release could not be read completely. Try again.";
constexpr const char* kCannotVerify = "Cannot verify the release file.";
constexpr const char* kCannotRead = "Cannot read the release file.";
constexpr const char* kCannotWrite = "Cannot write the release copy to the selected location.";
constexpr const char* kCannotExport = "Cannot export the release copy.";
constexpr const char* kEmptyLabel = "PDF, JPG or PNG, up to 5 MiB. Saved on Yes; shared with the project.";
constexpr const char* kSameSource = "Embedded; shared with project. Saved on Yes.";
constexpr const char* kOtherSource = "Attached for a different source; shared with project.";

constexpr std::string_view kPdfType = "application/pdf";
constexpr std::string_view kPngType = "image/png";
constexpr std::string_view kJpegType = "image/jpeg";

// The type by the first bytes; empty when none fits.
std::string_view ContentType(std::string_view content) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (content.size() >= 5 && content.starts_with("%PDF-")) return kPdfType;
  if (content.size() >= 8 && content.starts_with(kPng)) return kPngType;
  if (content.size() >= 3 && content.starts_with("\xff\xd8\xff")) return kJpegType;
  return {};
}

// Refusing separators and the two dot names keeps the name a single path component. Bytes from
// 0x80 up pass, so non-ASCII names are accepted without a check of their encoding.
bool IsValidFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaximumReleaseFileNameBytes || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and wrongly count as a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '/' || c == ':' || c == '\\';
  });
}

// From the last "." to the end, ASCII letters lowered; empty without a ".".
std::string LowerExtension(std::string_view name) {
  // "scan.v2.PDF" gives ".pdf". A name without a dot gives an empty extension, which fits no type
  // and is therefore refused later.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool ExtensionFits(std::string_view type, std::string_view extension) {
  if (type == kPdfType) return extension == ".pdf";
  if (type == kPngType) return extension == ".png";
  if (type == kJpegType) return extension == ".jpg" || extension == ".jpeg";
  return false;
}

// Digits only, with no sign or spaces, and at most 12 of them; the value itself is not
// interpreted.
bool IsDecimalTime(std::string_view text) {
  return !text.empty() && text.size() <= 12 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The checks every record must pass, in order; the first failure's message.
std::string ValidateReleaseAttachment(const ReleaseAttachment& attachment) {
  if (attachment.content.empty() || attachment.content.size() > kMaximumReleaseContentBytes)
    return kContentSize;
  if (!IsValidFileName(attachment.file_name)) return kFileName;
  // The type is worked out again from the bytes, so the stored media type and the extension are
  // claims to be compared with it. A PNG named "form.pdf" fails on its extension even if its media
  // type is right.
  const std::string_view type = ContentType(attachment.content);
  if (type.empty() || attachment.media_type != type ||
      !ExtensionFits(type, LowerExtension(attachment.file_name)))
    return kContentType;
  if (!internal::IsLowerHexDigest(attachment.source_sha256) || !IsDecimalTime(attachment.attached_at))
    return kSourceOrDate;
  std::string digest;
  // The digest is recomputed from the content; a failure to compute it gives the same message as a
  // mismatch.
  if (Sha256Hex(attachment.content, digest) != ReceiptStatus::kOk || digest != attachment.content_sha256)
    return kIntegrity;
  return {};
}

// Reads exactly `size` bytes of the file and makes sure there is no more; false otherwise.
bool ReadExactly(const std::string& path, std::size_t size, std::string& content) {
  int fd = -1;
  if (io::Open(path, io::kReadOnly, 0, fd) != 0) return false;
  // Closes the descriptor on every return below, and also if growing the buffer throws.
  struct Closer {
    int fd;
    ~Closer() { io::Close(fd); }
  } closer{fd};
  content.assign(size, '\0');
  std::size_t filled = 0;
  // One byte more than expected is asked for at the end: a file that grew is refused.
  char extra = 0;
  for (;;) {
    // Once the buffer is full, the next read probes for the end. For a 5-byte file read as 3 and
    // 2, a third read must deliver nothing.
    const bool tail = filled == size;
    std::size_t got = 0;
    const int error =
        tail ? io::Read(fd, &extra, 1, got) : io::Read(fd, content.data() + filled, size - filled, got);
    if (error == EINTR) continue;
    if (error != 0) return false;
    if (tail) return got == 0;
    // The end came before the expected size, so the file shrank after it was measured.
    if (got == 0) return false;
    filled += got;
  }
}

// `file_name` when it fits in 40 bytes; else its start, cut before a character boundary at
// most 37 bytes in, and "...".
std::string DisplayName(std::string_view name) {
  if (name.size() <= kDisplayNameBytes) return std::string(name);
  // If name[37] is a UTF-8 continuation byte, the cut moves back to the start of that character
  // and drops it whole. With a two-byte character at bytes 36 and 37, 36 bytes are kept.
  std::size_t cut = kDisplayNameCut;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

}  // namespace

std::string SerializeReleaseAttachment(const ReleaseAttachment& attachment, std::string& out) {
  // Nothing is encoded until the attachment passes, and `out` keeps its old value on any failure.
  if (std::string message = ValidateReleaseAttachment(attachment); !message.empty()) return message;
  std::string name, content;
  // Base64 fails only when the cryptography library does, and then the digest check could not
  // have been made either.
  if (!crypto::Base64Encode(attachment.file_name, name) || !crypto::Base64Encode(attachment.content, content))
    return kIntegrity;
  std::string record;
  // 64 characters for each hexadecimal digest and 6 line feeds, one for each header line.
  record.reserve(kRecordTag.size() + name.size() + attachment.media_type.size() + 64 + 64 +
                 attachment.attached_at.size() + content.size() + 6);
  // This order is the record's format: the parser takes the lines by position, so a change here
  // needs the same change there. The name travels as Base64, while the other fields are written as
  // they stand.
  for (const std::string_view line :
       {kRecordTag, std::string_view(name), std::string_view(attachment.media_type),
        std::string_view(attachment.content_sha256), std::string_view(attachment.source_sha256),
        std::string_view(attachment.attached_at)}) {
    record.append(line);
    record.push_back('\n');
  }
  // The content goes last and has no line feed after it, because the parser decodes all that
  // remains as Base64.
  record.append(content);
  out = std::move(record);
  return {};
}

std::string ParseReleaseAttachment(std::string_view record, ReleaseAttachment& attachment) {
  // The size limit comes before any decoding, so an oversized record costs no work.
  if (record.empty() || record.size() > kMaximumReleaseRecordBytes) return kNoValidRelease;
  std::string_view lines[6];
  for (std::string_view& line : lines) {
    // The search window is one byte wider than the limit, so a line of exactly 1024 bytes still
    // finds its line feed. A longer line is refused without scanning the rest of the record.
    const std::size_t end = record.substr(0, kMaximumHeaderLineBytes + 1).find('\n');
    if (end == std::string_view::npos) return kCorrupt;
    line = record.substr(0, end);
    record.remove_prefix(end + 1);
  }
  ReleaseAttachment parsed;
  // The tag is compared first, so a record with another tag is refused before its Base64 is
  // decoded. By now `record` holds only the content.
  if (lines[0] != kRecordTag ||
      !crypto::Base64Decode(lines[1], kMaximumReleaseFileNameBytes, parsed.file_name) ||
      !crypto::Base64Decode(record, kMaximumReleaseContentBytes, parsed.content)) {
    return kCorruptOrUnsupported;
  }
  parsed.media_type = lines[2];
  parsed.content_sha256 = lines[3];
  parsed.source_sha256 = lines[4];
  parsed.attached_at = lines[5];
  // The header fields are still unchecked text up to here; this compares them with the decoded
  // content and its digest.
  if (std::string message = ValidateReleaseAttachment(parsed); !message.empty()) return message;
  attachment = std::move(parsed);
  return {};
}

std::string ImportReleaseAttachment(const std::filesystem::path& file, ReleaseAttachmentEdit& edit) {
  // Path conversions and allocations can throw; the handler turns that into a message, so callers
  // deal with strings alone.
  try {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::status(file, error)) || error) return kNotRegular;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // Checked before reading, because this size decides how large a buffer is allocated.
    if (error || size == 0 || size > kMaximumReleaseContentBytes) return kContentSize;

    ReleaseAttachment attachment;
    attachment.file_name = file.filename().native();
    // The file may change after it was measured; a different length is caught here.
    if (!ReadExactly(file.native(), static_cast<std::size_t>(size), attachment.content))
      return kReadIncomplete;
    // Taken from the contents, never from the name. Unrecognised contents leave it empty, and the
    // serialiser then refuses the attachment.
    attachment.media_type = ContentType(attachment.content);
    // Ties the attachment to the source being edited, which the label later compares.
    attachment.source_sha256 = edit.source_sha256;
    attachment.attached_at = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    if (Sha256Hex(attachment.content, attachment.content_sha256) != ReceiptStatus::kOk) return kCannotVerify;
    std::string record;
    // The name, and whether its extension fits the contents, are first checked here, through the
    // serialiser's validation.
    if (std::string message = SerializeReleaseAttachment(attachment, record); !message.empty())
      return message;
    // Reached only after every check, so a failed import keeps the earlier attachment and its
    // changed flag.
    edit.record = std::move(record);
    edit.changed = true;
    return {};
  } catch (...) {
    return kCannotRead;
  }
}

std::string ExportReleaseAttachment(const std::filesystem::path& destination, std::string_view record) {
  try {
    ReleaseAttachment attachment;
    // Parsing comes before any write, so a damaged record leaves an existing file at the
    // destination alone.
    if (std::string message = ParseReleaseAttachment(record, attachment); !message.empty()) return message;
    if (!internal::ReplaceFileDurably(destination.native(), attachment.content, 0666)) return kCannotWrite;
    return {};
  } catch (...) {
    return kCannotExport;
  }
}

std::string ReleaseAttachmentLabel(const ReleaseAttachmentEdit& edit) {
  if (edit.record.empty()) return kEmptyLabel;
  ReleaseAttachment attachment;
  // A record that does not parse shows its error in place of the name and size.
  if (std::string message = ParseReleaseAttachment(edit.record, attachment); !message.empty()) return message;
  // A 2048-byte "form.pdf" reads "form.pdf (2048 bytes)", with the source note on the next line. A
  // different source changes only this note; the record still counts as valid.
  return DisplayName(attachment.file_name) + " (" + std::to_string(attachment.content.size()) + " bytes)\n" +
         (attachment.source_sha256 == edit.source_sha256 ? kSameSource : kOtherSource);
}

}  // namespace quorbelix::rights
