#include "model_set/installation_integrity.h"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "inference/runtime/model_integrity.h"

namespace quorbelix::native::runtime {
namespace {

// Far above any real list; bounds what a damaged or hostile file can make us read.
constexpr std::uintmax_t kMaximumListBytes = 1u << 20;

Status Failure(std::string_view sentence, const std::filesystem::path& path) {
  return Status::Error(StatusCode::kFailedPrecondition, std::string(sentence) + path.string());
}

bool ReadSmallFile(const std::filesystem::path& path, std::string& out) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaximumListBytes) return false;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return false;
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  out = buffer.str();
  return out.size() <= kMaximumListBytes;
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct ListedFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::filesystem::path relative;
};

bool SafeRelativePath(std::string_view text, std::filesystem::path& out) {
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::filesystem::path path(text);
  if (path.is_absolute() || path.has_root_name()) return false;
  for (const auto& component : path) {
    if (component.empty() || component == "." || component == "..") return false;
  }
  out = std::move(path);
  return true;
}

bool ParseList(std::string_view text, std::vector<ListedFile>& files) {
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
    if (error != std::errc() || stop != size_text.data() + size_text.size() || size_text.empty())
      return false;
    file.sha256 = std::string(line.substr(first + 1, second - first - 1));
    if (file.sha256.size() != 64 || !IsLowerHex(file.sha256)) return false;
    const std::string_view path_text = line.substr(second + 1);
    if (!SafeRelativePath(path_text, file.relative)) return false;
    if (!seen.insert(std::string(path_text)).second) return false;
    files.push_back(std::move(file));
  }
  return !header && !files.empty();
}

}  // namespace

Status VerifyInstallationIntegrity(const std::filesystem::path& runtime_root,
                                   const InstallationPublicKey& key, const std::function<bool()>& cancel) {
  const std::filesystem::path list_path = runtime_root / kInstallationIntegrityListName;
  const std::filesystem::path signature_path = runtime_root / kInstallationIntegritySignatureName;
  std::string list;
  if (!ReadSmallFile(list_path, list)) return Failure("Installation integrity list is missing: ", list_path);
  std::string signature_text;
  if (!ReadSmallFile(signature_path, signature_text)) {
    return Failure("Installation integrity signature is missing: ", signature_path);
  }
  while (!signature_text.empty() && (signature_text.back() == '\n' || signature_text.back() == '\r')) {
    signature_text.pop_back();
  }
  unsigned char signature[crypto_sign_BYTES];
  std::size_t signature_size = 0;
  if (signature_text.size() != 2 * crypto_sign_BYTES || !IsLowerHex(signature_text) ||
      sodium_hex2bin(signature, sizeof signature, signature_text.data(), signature_text.size(), nullptr,
                     &signature_size, nullptr) != 0 ||
      signature_size != sizeof signature) {
    return Failure("Installation integrity signature is malformed: ", signature_path);
  }
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                  key.data()) != 0) {
    return Failure("Installation integrity signature does not match: ", list_path);
  }
  std::vector<ListedFile> files;
  if (!ParseList(list, files)) return Failure("Installation integrity list is malformed: ", list_path);
  for (const auto& file : files) {
    const std::filesystem::path path = runtime_root / file.relative;
    Status status = inference::VerifyModelWithExactIdentity(path, path.filename().string(), file.size,
                                                            file.sha256, cancel);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace quorbelix::native::runtime
