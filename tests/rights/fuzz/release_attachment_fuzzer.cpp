// Fuzzes the release-attachment reader. An odd first byte reads the rest of the input as a
// record placed after that many (up to seven) lines of a valid record, so mutations reach every
// field: a record it accepts must be exactly the record its attachment serialises to, a refused
// one leaves the output untouched, and the label must answer either way. An even first byte
// embeds the rest as a document instead: whatever serialises must parse back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rights/certification.h"
#include "rights/release_attachment.h"

namespace {

using quorbelix::rights::ReleaseAttachment;

const std::string kSource(64, '5');

ReleaseAttachment Document(std::string name, std::string content) {
  ReleaseAttachment attachment{std::move(name), "application/pdf", {},
                               kSource,         "1700000000",      std::move(content)};
  quorbelix::rights::Sha256Hex(attachment.content, attachment.content_sha256);
  return attachment;
}

std::string ValidPrefix(std::size_t lines) {
  static const std::string record = [] {
    std::string text;
    quorbelix::rights::SerializeReleaseAttachment(Document("release.pdf", "%PDF-1.7 fuzz"), text);
    return text;
  }();
  std::size_t end = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    const std::size_t feed = record.find('\n', end);
    end = feed == std::string::npos ? record.size() : feed + 1;
  }
  return record.substr(0, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::rights;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 1) {
    const std::string input = ValidPrefix((data[0] / 2) % 8) + std::string(rest);
    ReleaseAttachment parsed = Document("untouched.pdf", "%PDF-");
    const ReleaseAttachment before = parsed;
    if (ParseReleaseAttachment(input, parsed).empty()) {
      std::string canonical;
      if (!SerializeReleaseAttachment(parsed, canonical).empty() || canonical != input) __builtin_trap();
    } else if (!(parsed == before)) {
      __builtin_trap();
    }
    ReleaseAttachmentLabel({input, kSource, false});
    return 0;
  }
  // The name is the input up to its first zero byte and ".pdf", the content "%PDF-" and the
  // remainder.
  const std::size_t zero = rest.find('\0');
  const std::string name = std::string(rest.substr(0, zero)) + ".pdf";
  const std::string content =
      "%PDF-" + (zero == std::string_view::npos ? std::string() : std::string(rest.substr(zero + 1)));
  const ReleaseAttachment attachment = Document(name, content);
  std::string record;
  if (SerializeReleaseAttachment(attachment, record).empty()) {
    ReleaseAttachment parsed;
    if (!ParseReleaseAttachment(record, parsed).empty() || !(parsed == attachment)) __builtin_trap();
  }
  return 0;
}
