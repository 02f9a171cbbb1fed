#pragma once
// Stand-in for the platform's queries about an open file: the path the system reports for an
// open descriptor (symbolic links resolved) and the file's creation time.
//
// On this machine the path comes from the descriptor's link in the proc file system (the
// platform overrides' proc root, "/proc" by default) and the creation time from statx. Both
// may be called from any thread and never throw.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorbelix::platform {

// The path of the file open on `fd`, or nothing when the system cannot report it (the
// answer must fit the platform's 1024-byte path buffer).
std::optional<std::filesystem::path> OpenFilePath(int fd);

// The creation time of the file open on `fd` in nanoseconds since the epoch, clamped to the
// signed 64-bit range; 0 when the file system does not record it.
std::int64_t OpenFileCreationTimeNanoseconds(int fd);

// seconds x 1 000 000 000 + nanoseconds, clamped to the signed 64-bit range.
std::int64_t ClampedNanoseconds(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace quorbelix::platform
