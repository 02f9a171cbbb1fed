#pragma once
// The installation-integrity check: before a model set loads, the installed runtime files must
// be exactly those the release signed.
//
// The runtime folder holds "installation-integrity.txt", a list of its files with their byte
// sizes and SHA-256 digests, and "installation-integrity.sig", an Ed25519 signature of the
// list's bytes (128 hexadecimal digits). The plug-in carries only the public key, compiled in;
// the private key never leaves the signing machine (development builds sign with a per-user key
// that the build generates on first use outside every source tree). The check verifies the
// signature, then every listed file by size and SHA-256 (files already verified and unchanged
// since are not hashed again).
//
// List format: the line "quorbelix-installation-integrity-v1", then one line per file:
// "<byte size> <64 lowercase hex digits> <relative path with / separators>". Paths are
// relative, without "." or ".." components; the list names at least one file and none twice.
//
// Every failure is code 6 with the sentences below (class 0); a cancellation is code 1 with
// the verification's text. Any thread; nothing here throws.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/status.h"

namespace quorbelix::native::runtime {

inline constexpr std::string_view kInstallationIntegrityListName = "installation-integrity.txt";
inline constexpr std::string_view kInstallationIntegritySignatureName = "installation-integrity.sig";
inline constexpr std::string_view kInstallationIntegrityHeader = "quorbelix-installation-integrity-v1";

using InstallationPublicKey = std::array<unsigned char, 32>;

// The release's public key, compiled into the plug-in.
const InstallationPublicKey& InstalledRuntimePublicKey();

// Checks the runtime folder with the given key:
//   "Installation integrity list is missing: <path>" / "... signature is missing: <path>"
//   "Installation integrity list is too large: <path>" / "... signature is too large: <path>"
//     (above 1 MiB)
//   "Installation integrity signature is malformed: <path>"
//   "Installation integrity signature does not match: <path>"
//   "Installation integrity list is malformed: <path>"
// then the file verification's own failures (for example "Validation model SHA-256 mismatch:
// <path>"). `cancel` may be empty.
Status VerifyInstallationIntegrity(const std::filesystem::path& runtime_root,
                                   const InstallationPublicKey& key, const std::function<bool()>& cancel);

}  // namespace quorbelix::native::runtime
