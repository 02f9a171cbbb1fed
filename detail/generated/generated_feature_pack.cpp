/*
 * Turns a pack folder into a checked model record. ReadAvailableGeneratedFeaturePack picks a
 * descriptor path and hands it to ReadGeneratedFeaturePack, which bounds, reads and parses the
 * text; ReadArtifact then compares the declared size with the model file and the declared size and
 * digest with the trusted list. The model's bytes are not hashed here, only its size is measured.
 * The pack is cleared before reading and filled in one move at the end, so a failed read leaves it
 * empty.
 */
#include "detail/generated/generated_feature_pack.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <opencv2/core/persistence.hpp>
#include <system_error>
#include <utility>

#include "core/platform.h"
#include "detail/generated/generated_feature_trusted_packs.h"

namespace quorbelix {
namespace inference {
namespace {

namespace fs = std::filesystem;

constexpr char kDescriptorName[] = "pack.json";
constexpr char kModelFileName[] = "realesr-general-x4v3.onnx";
constexpr char kSchema[] = "quorbelix.generated-detail.v1";
constexpr std::uintmax_t kDescriptorLimit = 65536;
// Both bounds are inclusive and kept as doubles, because the declared count is read as a double,
// which holds each integer in this range exactly.
constexpr double kMinimumModelBytes = 1024.0;
constexpr double kMaximumModelBytes = 1073741824.0;  // 2^30

Status PackError(std::string message) {
  return Status::Error(StatusCode::kFailedPrecondition, std::move(message));
}

Status MissingOrInvalid() { return PackError("Generated detail model pack is missing or invalid."); }

// A folder counts as present unless its status says "not found"; an unreadable status counts.
bool FolderPresent(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  // "Not found" can arrive as an error code or as a file type, so both are tested. Another error,
  // such as denied access, counts as present.
  if (error) return error != std::errc::no_such_file_or_directory;
  return status.type() != fs::file_type::not_found;
}

// The descriptor path with links followed when it is the "pack.json" of one of the two known
// pack folders (themselves resolved the same way); empty otherwise.
fs::path KnownPackDescriptor(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return {};
  for (const fs::path& folder : {InstalledGeneratedDetailDirectory(), UserGeneratedDetailDirectory()}) {
    // weakly_canonical accepts a folder that does not exist, so a missing installed pack does not
    // stop a match with the user's. The "pack.json" part is not resolved here: a link leading
    // elsewhere gives a different resolved path and is refused, unless it leads to the other known
    // descriptor.
    const fs::path known = fs::weakly_canonical(folder, error) / kDescriptorName;
    if (!error && known == resolved) return resolved;
  }
  return {};
}

// Uppercase digits fail, since the digest is later compared as plain text.
bool IsLowercaseHexDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The "realesrgan" artifact of the pack, checked against the model file.
Status ReadArtifact(const cv::FileNode& node, const fs::path& folder, std::string identity,
                    GeneratedFeaturePack& out) {
  const cv::FileNode file = node.isMap() ? node["file"] : cv::FileNode();
  const cv::FileNode sha256 = node.isMap() ? node["sha256"] : cv::FileNode();
  const cv::FileNode bytes = node.isMap() ? node["bytes"] : cv::FileNode();
  // The descriptor must name exactly the expected file, so it cannot direct the reader to another
  // one. The count may be parsed as an integer or a real.
  if (!node.isMap() || !file.isString() || file.string() != kModelFileName || !sha256.isString() ||
      !(bytes.isInt() || bytes.isReal())) {
    return PackError("Missing or malformed optional artifact: realesrgan");
  }
  GeneratedFeaturePack pack;
  pack.realesrgan.path = folder / kModelFileName;
  const double declared = bytes.real();
  // The range test precedes the cast, because converting NaN or an out-of-range double to an
  // integer is undefined. A count of 2048.5 differs from its floor, 2048, and is refused.
  if (!std::isfinite(declared) || declared != std::floor(declared) || declared > kMaximumModelBytes ||
      declared < kMinimumModelBytes) {
    return PackError("Invalid optional artifact byte count.");
  }
  pack.realesrgan.bytes = static_cast<std::uint64_t>(declared);
  pack.realesrgan.sha256 = sha256.string();
  std::error_code error;
  const bool regular = fs::is_regular_file(pack.realesrgan.path, error);
  const std::uintmax_t size = regular ? fs::file_size(pack.realesrgan.path, error) : 0;
  if (!IsLowercaseHexDigest(pack.realesrgan.sha256) || !regular || error || size != pack.realesrgan.bytes) {
    return PackError(std::string("Optional artifact is missing or has changed: ") + kModelFileName);
  }
  // The descriptor's own word is not enough: the model must be one this build ships or names.
  if (!IsTrustedGeneratedDetailModel(pack.realesrgan.bytes, pack.realesrgan.sha256)) {
    return PackError("Generated detail model pack is not trusted.");
  }
  // This overload throws on failure; the catch in ReadGeneratedFeaturePack turns that into a
  // status.
  const auto written = fs::last_write_time(pack.realesrgan.path);
  identity += '\n';
  identity += detail::FileClockCountIdentity(written.time_since_epoch().count());
  pack.identity = std::move(identity);
  out = std::move(pack);
  return Status::Ok();
}

}  // namespace

fs::path NormalizeGeneratedFeaturePackPath(const fs::path& path) { return path; }

fs::path SelectGeneratedFeaturePackPath(const fs::path& given, const fs::path& installed,
                                        const fs::path& user) {
  // Only the folder is tested, so an installed folder without a descriptor still wins over the
  // user's, and the read then fails.
  if (FolderPresent(installed)) return installed / kDescriptorName;
  if (FolderPresent(user)) return user / kDescriptorName;
  return given;
}

Status ReadAvailableGeneratedFeaturePack(const fs::path& path, int choice, GeneratedFeaturePack& pack) {
  if (choice == kGeneratedDetailNone) return ReadGeneratedFeaturePack(fs::path(), choice, pack);
  fs::path selected;
  try {
    selected = SelectGeneratedFeaturePackPath(path, InstalledGeneratedDetailDirectory(),
                                              UserGeneratedDetailDirectory());
  } catch (const std::exception& error) {
    pack = GeneratedFeaturePack();
    return PackError(std::string("Cannot locate generated detail models: ") + error.what());
  }
  // Empty only when neither folder is present and the caller gave no path.
  if (selected.empty()) {
    pack = GeneratedFeaturePack();
    return PackError("Generated detail models are not installed. Repair the Quorbelix model installation.");
  }
  return ReadGeneratedFeaturePack(selected, choice, pack);
}

Status ReadGeneratedFeaturePack(const fs::path& path, int choice, GeneratedFeaturePack& pack) {
  pack = GeneratedFeaturePack();
  if (choice == kGeneratedDetailNone) return Status::Ok();
  if (choice != kGeneratedDetailRealEsrgan) return PackError("Invalid generated detail choice.");
  try {
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error) || error) return MissingOrInvalid();
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kDescriptorLimit) return MissingOrInvalid();
    // From here on the resolved path is used, so the model is the one beside the known descriptor.
    const fs::path descriptor = KnownPackDescriptor(path);
    if (descriptor.empty()) return MissingOrInvalid();
    std::ifstream stream(descriptor, std::ios::binary);
    if (!stream) return PackError("Cannot open the selected Generated Detail Model Pack.");
    // Read through the limit plus one byte, so that a file grown since its size was checked
    // is refused rather than read whole.
    std::string text(kDescriptorLimit + 1, '\0');
    // A file shorter than the buffer puts the stream in a failed state, which is expected here;
    // gcount tells how much arrived.
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    if (text.size() > kDescriptorLimit) return MissingOrInvalid();

    // The parser works on the same text that goes into the identity, so the two cannot disagree. A
    // parse error thrown by OpenCV is caught below.
    cv::FileStorage storage(text,
                            cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
    const cv::FileNode schema = storage.isOpened() ? storage["schema"] : cv::FileNode();
    if (!storage.isOpened() || !schema.isString() || schema.string() != kSchema) {
      return PackError("Unsupported generated detail pack schema.");
    }
    // A u8string does not convert to std::string, so its bytes are copied; the generic form uses
    // forward slashes on every platform.
    const std::u8string canonical = descriptor.generic_u8string();
    std::string identity(canonical.begin(), canonical.end());
    identity += '\n';
    identity += text;
    return ReadArtifact(storage["realesrgan"], descriptor.parent_path(), std::move(identity), pack);
  } catch (const std::exception& error) {
    pack = GeneratedFeaturePack();
    return PackError(std::string("Cannot read generated detail model pack: ") + error.what());
  }
}

bool IsTrustedGeneratedDetailModel(std::uint64_t bytes, std::string_view sha256) {
  // Size and digest must match within one entry; a size from one and a digest from another do not
  // count.
  return std::any_of(
      internal::kTrustedGeneratedDetailModels.begin(), internal::kTrustedGeneratedDetailModels.end(),
      [&](const internal::TrustedPackModel& model) { return model.size == bytes && model.sha256 == sha256; });
}

}  // namespace inference

namespace detail {

std::string FileClockCountIdentity(__int128 count) {
  // Work on the magnitude as unsigned, so the most negative count needs no negation overflow.
  unsigned __int128 magnitude =
      count < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(count)
                : static_cast<unsigned __int128>(count);
  // Digits come out lowest first, so the sign is pushed last and the text reversed: -120 collects
  // "021-" and becomes "-120". The do loop runs at least once, so zero gives "0".
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (count < 0) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace detail
}  // namespace quorbelix
