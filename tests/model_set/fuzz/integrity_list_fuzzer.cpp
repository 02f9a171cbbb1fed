// Fuzzes the installation-integrity list parser: an accepted list has one line per file after
// the header, every digest is 64 lowercase hex digits, every path is relative, stays inside the
// folder and is named once. The first input byte chooses whether the header line comes first.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model_set/installation_integrity.h"
#include "model_set/installation_integrity_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::native::runtime;
  if (size == 0) return 0;
  std::string input;
  if (data[0] & 1) input = std::string(kInstallationIntegrityHeader) + "\n";
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<ListedFile> files;
  if (!ParseInstallationIntegrityList(input, files)) return 0;

  std::size_t lines = 0;
  for (char c : input) lines += c == '\n' ? 1 : 0;
  if (files.empty() || lines != files.size() + 1 || input.back() != '\n' ||
      input.compare(0, kInstallationIntegrityHeader.size() + 1,
                    std::string(kInstallationIntegrityHeader) + "\n") != 0) {
    __builtin_trap();
  }
  std::set<std::string> paths;
  for (const ListedFile& file : files) {
    if (file.sha256.size() != 64 || !IsLowerHexText(file.sha256)) __builtin_trap();
    if (file.relative.empty() || file.relative.is_absolute() || file.relative.has_root_name())
      __builtin_trap();
    for (const auto& component : file.relative) {
      if (component.empty() || component == "." || component == "..") __builtin_trap();
    }
    // One file under two spellings ("models/a.bin", "models//a.bin") is still named twice.
    if (!paths.insert(file.relative.lexically_normal().generic_string()).second) __builtin_trap();
  }
  return 0;
}
