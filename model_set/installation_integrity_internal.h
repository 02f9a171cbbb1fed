#pragma once
// The integrity list's parser, apart from the file reads and the signature check so that it can
// be exercised on its own.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::native::runtime {

// One listed file: its byte size, lowercase SHA-256 hex and path relative to the runtime folder.
struct ListedFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::filesystem::path relative;
};

// True when every character is 0-9 or a-f (also for an empty text).
bool IsLowerHexText(std::string_view text);

// Parses a whole list (format in installation_integrity.h). False for any departure from the
// format, and then `files` holds no meaning; true with at least one file, none named twice.
bool ParseInstallationIntegrityList(std::string_view text, std::vector<ListedFile>& files);

}  // namespace quorbelix::native::runtime
