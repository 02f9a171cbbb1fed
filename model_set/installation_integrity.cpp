/*
 * Checks an installed runtime folder against its signed list in stages, and the first failing
 * stage ends the check with its own status. Both small files are read whole into memory, the
 * signature is checked over the list's raw bytes, and then the list is parsed and the files it
 * names are verified. Parsing comes after the signature check, so the parser and the file loop
 * work on bytes that the key has signed. The verified bytes and the parsed bytes are the same
 * buffer, so a change on disk between the two steps has no effect.
 */
#include "model_set/installation_integrity.h"

#include <sodium.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "inference/runtime/model_integrity.h"
#include "model_set/installation_integrity_internal.h"

namespace quorbelix::native::runtime {
namespace {

// Far above any real list; bounds what a damaged or hostile file can make us read.
constexpr std::uintmax_t kMaximumListBytes = 1u << 20;

Status Failure(std::string_view sentence, const std::filesystem::path& path) {
  return Status::Error(StatusCode::kFailedPrecondition, std::string(sentence) + path.string());
}

enum class SmallFileRead { kRead, kMissing, kTooLarge };

// A directory, a failed size query, a failed open and a read error all come back as kMissing, so
// the caller has two refusals to word.
SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::string& out) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return SmallFileRead::kMissing;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // On failure file_size returns the largest uintmax_t, which the next line would take for a huge
  // file, so the error is tested first.
  if (error) return SmallFileRead::kMissing;
  if (size > kMaximumListBytes) return SmallFileRead::kTooLarge;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return SmallFileRead::kMissing;
  // Reads one byte past the bound, so a file that grew after its size was taken is still caught.
  out.assign(kMaximumListBytes + 1, '\0');
  stream.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Reaching the end of the file sets eof and fail but not bad. That is the normal outcome here,
  // because the buffer is longer than an accepted file.
  if (stream.bad()) return SmallFileRead::kMissing;
  out.resize(static_cast<std::size_t>(stream.gcount()));
  return out.size() <= kMaximumListBytes ? SmallFileRead::kRead : SmallFileRead::kTooLarge;
}

// "Installation integrity <what> is missing: " or "... is too large: ", then the path.
Status ReadFailure(SmallFileRead read, std::string_view what, const std::filesystem::path& path) {
  return Failure(std::string("Installation integrity ") + std::string(what) +
                     (read == SmallFileRead::kTooLarge ? " is too large: " : " is missing: "),
                 path);
}

}  // namespace

Status VerifyInstallationIntegrity(const std::filesystem::path& runtime_root,
                                   const InstallationPublicKey& key, const std::function<bool()>& cancel) {
  const std::filesystem::path list_path = runtime_root / kInstallationIntegrityListName;
  const std::filesystem::path signature_path = runtime_root / kInstallationIntegritySignatureName;
  std::string list;
  if (const SmallFileRead read = ReadSmallFile(list_path, list); read != SmallFileRead::kRead) {
    return ReadFailure(read, "list", list_path);
  }
  std::string signature_text;
  if (const SmallFileRead read = ReadSmallFile(signature_path, signature_text);
      read != SmallFileRead::kRead) {
    return ReadFailure(read, "signature", signature_path);
  }
  // Line ends after the digits are dropped from the signature text. The list gets no such
  // trimming, since its signature covers the exact bytes.
  while (!signature_text.empty() && (signature_text.back() == '\n' || signature_text.back() == '\r')) {
    signature_text.pop_back();
  }
  unsigned char signature[crypto_sign_BYTES];
  std::size_t signature_size = 0;
  // A signature is 64 bytes, hence 128 digits. The separate digit check is needed because
  // sodium_hex2bin would also accept uppercase.
  if (signature_text.size() != 2 * crypto_sign_BYTES || !IsLowerHexText(signature_text) ||
      sodium_hex2bin(signature, sizeof signature, signature_text.data(), signature_text.size(), nullptr,
                     &signature_size, nullptr) != 0 ||
      signature_size != sizeof signature) {
    return Failure("Installation integrity signature is malformed: ", signature_path);
  }
  // sodium_init returns 1 when the library is already initialized, so a negative result alone is a
  // failure, and it skips the verification.
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                  key.data()) != 0) {
    return Failure("Installation integrity signature does not match: ", list_path);
  }
  std::vector<ListedFile> files;
  if (!ParseInstallationIntegrityList(list, files))
    return Failure("Installation integrity list is malformed: ", list_path);
  // Files are verified in list order up to the first failure; a cancelled verification leaves
  // through the same return.
  for (const auto& file : files) {
    const std::filesystem::path path = runtime_root / file.relative;
    Status status = inference::VerifyModelWithExactIdentity(path, path.filename().string(), file.size,
                                                            file.sha256, cancel);
    if (!status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace quorbelix::native::runtime
