/*
 * Replaces a file in a fixed order: create a uniquely named temporary file, write it, flush it,
 * close it, then rename it over the target. Until the rename succeeds, a guard object owns the
 * temporary file's removal, so each early return cleans up.
 */
#include "rights/durable_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/rights_file_calls.h"

namespace quorbelix::rights::internal {
namespace {

namespace io = platform::rights_io;

std::atomic<std::uint64_t> gTemporaryFileCounter{0};

}  // namespace

// The path library gives "notes.txt" an empty parent, hence the substitute.
std::filesystem::path ParentDirectory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::uint64_t NextTemporaryFileCounter() { return gTemporaryFileCounter.fetch_add(1); }

// Staying in the target's folder keeps both names on one file system, which a rename needs. The
// counter separates two calls made within the same microsecond.
std::string TemporaryPath(const std::string& target) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string name = std::filesystem::path(target).filename().native() + ".tmp." +
                           std::to_string(::getpid()) + "." + std::to_string(micros) + "." +
                           std::to_string(NextTemporaryFileCounter());
  return (ParentDirectory(target) / name).native();
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    std::size_t written = 0;
    const int error = io::Write(fd, text.data(), text.size(), written);
    if (error == EINTR) continue;
    // A write that reports success but takes nothing would otherwise repeat forever.
    if (error != 0 || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

TemporaryFileGuard::~TemporaryFileGuard() {
  if (armed_) io::Unlink(path_);
}

DurableWrite WriteDurableFile(const std::string& path, std::string_view text, int& error,
                              unsigned permissions) {
  int fd = -1;
  error = io::Open(path, io::kWriteOnly | io::kCreate | io::kExclusive, permissions, fd);
  if (error != 0) return DurableWrite::kNotCreated;
  // Armed only after the exclusive creation succeeded, so a file that already held the name is
  // never removed.
  TemporaryFileGuard guard(path);
  bool durable = WriteAll(fd, text);
  // Either kind of flush is enough; the plain one is tried only when the full one fails.
  durable = durable && (io::FullSync(fd) == 0 || io::Sync(fd) == 0);
  // Close comes first in the expression so that the descriptor is released even after a failed
  // write, and its own error counts as a failure too.
  durable = io::Close(fd) == 0 && durable;
  if (!durable) return DurableWrite::kNotDurable;
  guard.Disarm();
  return DurableWrite::kWritten;
}

bool ReplaceFileDurably(const std::string& path, std::string_view bytes, unsigned permissions) {
  const std::string temporary = TemporaryPath(path);
  int error = 0;
  if (WriteDurableFile(temporary, bytes, error, permissions) != DurableWrite::kWritten) return false;
  // The writer's guard was disarmed on success, so a second one has to cover the rename.
  TemporaryFileGuard guard(temporary);
  if (io::Rename(temporary, path) != 0) return false;
  guard.Disarm();
  return true;
}

}  // namespace quorbelix::rights::internal
