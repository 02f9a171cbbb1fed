// The integrity list's format: parsing and the checks on each listed path.

#include <charconv>
#include <set>
#include <string>
#include <system_error>

#include "model_set/installation_integrity.h"
#include "model_set/installation_integrity_internal.h"

namespace quorbelix::native::runtime {
namespace {

// Accepts a listed path if it stays below the folder it is joined to, judged by its text alone
// without touching the disk. `out` is written on success only.
bool SafeRelativePath(std::string_view text, std::filesystem::path& out) {
  // A backslash separates folders on Windows but is an ordinary character elsewhere, and a NUL
  // would cut the name short in system calls.
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::filesystem::path path(text);
  // On Windows "C:a.bin" has a root name without being absolute, so both tests are needed.
  if (path.is_absolute() || path.has_root_name()) return false;
  for (const auto& component : path) {
    // A trailing separator, as in "models/", yields an empty last component and is refused here.
    if (component.empty() || component == "." || component == "..") return false;
  }
  out = std::move(path);
  return true;
}

}  // namespace

bool IsLowerHexText(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseInstallationIntegrityList(std::string_view text, std::vector<ListedFile>& files) {
  files.clear();
  // With a final newline guaranteed, the search for a line's end in the loop succeeds for the last
  // line too.
  if (text.empty() || text.back() != '\n') return false;
  std::set<std::string> seen;
  std::size_t position = 0;
  bool header = true;
  while (position < text.size()) {
    const std::size_t end = text.find('\n', position);
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (header) {
      if (line != kInstallationIntegrityHeader) return false;
      header = false;
      continue;
    }
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    ListedFile file;
    const std::string_view size_text = line.substr(0, first);
    const auto [stop, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), file.size);
    // "12x" stops before the end of the field, and a number too large for 64 bits sets the error;
    // both are refused.
    if (error != std::errc() || stop != size_text.data() + size_text.size() || size_text.empty())
      return false;
    file.sha256 = std::string(line.substr(first + 1, second - first - 1));
    if (file.sha256.size() != 64 || !IsLowerHexText(file.sha256)) return false;
    // The path is the whole rest of the line, so it may contain spaces.
    const std::string_view path_text = line.substr(second + 1);
    if (!SafeRelativePath(path_text, file.relative)) return false;
    // Named twice is judged on the path as the file system resolves it: "models//a.bin" is
    // "models/a.bin" (dot components are refused above, so only repeated separators collapse).
    if (!seen.insert(file.relative.lexically_normal().generic_string()).second) return false;
    files.push_back(std::move(file));
  }
  // A list with nothing but its header is refused.
  return !header && !files.empty();
}

}  // namespace quorbelix::native::runtime
