/*
 * Asks the system for the path and creation time of an already open descriptor, and turns each
 * failed query into an empty or zero answer.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "platform/system_facts.h"

namespace quorbelix::platform {

std::optional<std::filesystem::path> OpenFilePath(int fd) {
  if (fd < 0) return std::nullopt;
  const std::filesystem::path proc = CurrentPlatformOverrides().proc_root.value_or("/proc");
  const std::string link = (proc / "self" / "fd" / std::to_string(fd)).string();
  char buffer[1024];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer));
  // A full buffer may be a truncated answer, as with the platform's fixed-size path query.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) return std::nullopt;
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

std::int64_t ClampedNanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  // The 128-bit product cannot overflow before the range checks: 9,223,372,037 seconds gives
  // 9,223,372,037,000,000,000, just above the 64-bit maximum, and returns that maximum.
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
  if (total > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (total < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(total);
}

std::int64_t OpenFileCreationTimeNanoseconds(int fd) {
  struct statx info {};
  // The empty path with AT_EMPTY_PATH queries the descriptor itself. A successful call may still
  // lack the creation time, so the returned mask is checked too.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) return 0;
  return ClampedNanoseconds(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
}

}  // namespace quorbelix::platform
