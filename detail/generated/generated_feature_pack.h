#pragma once
// The generated-detail pack: a folder holding the descriptor "pack.json" and the upscaling model
// "realesr-general-x4v3.onnx" beside it. Reading a pack finds the descriptor, validates it, checks
// that the model file is present with the declared size and that the declared size and SHA-256
// are on the build's trusted list, and produces the model's location with an identity text that
// changes whenever the descriptor, its location or the model file's modification time changes.
//
// Packs are read only from the two known pack folders (installed for all users, or the user's
// own); a path handed in is read only when it resolves, links followed, to the descriptor of one
// of them. Every failure is code 6 with a fixed sentence; nothing here throws or logs. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/status.h"

namespace quorbelix {
namespace inference {

struct FeatureModelArtifact {
  std::filesystem::path path;  // the descriptor's folder / "realesr-general-x4v3.onnx"
  std::uint64_t bytes = 0;     // declared, equal to the file's size when read
  std::string sha256;          // declared, 64 lowercase hexadecimal digits
};

struct GeneratedFeaturePack {
  FeatureModelArtifact realesrgan;
  std::string identity;  // descriptor path, descriptor text, model file time; empty when unread
};

// The generated detail choice: 0 none, 1 the upscaling pack; other values are invalid.
inline constexpr int kGeneratedDetailNone = 0;
inline constexpr int kGeneratedDetailRealEsrgan = 1;

// Returns the path unchanged.
std::filesystem::path NormalizeGeneratedFeaturePackPath(const std::filesystem::path& path);

// installed / "pack.json" when the installed folder is present (its status is anything but "not
// found"), else user / "pack.json" under the same test, else the given path.
std::filesystem::path SelectGeneratedFeaturePackPath(const std::filesystem::path& given,
                                                     const std::filesystem::path& installed,
                                                     const std::filesystem::path& user);

// Selects the descriptor among the two known folders and the given path and reads it. Choice 0
// clears the pack and succeeds without touching the file system.
Status ReadAvailableGeneratedFeaturePack(const std::filesystem::path& path, int choice,
                                         GeneratedFeaturePack& pack);

// Reads one descriptor. The pack is cleared first and replaced only on success.
Status ReadGeneratedFeaturePack(const std::filesystem::path& path, int choice, GeneratedFeaturePack& pack);

}  // namespace inference

namespace detail {

// The decimal text of a signed 128-bit count, with "-" before a negative one; handles the whole
// range, the most negative value included.
std::string FileClockCountIdentity(__int128 count);

}  // namespace detail
}  // namespace quorbelix
