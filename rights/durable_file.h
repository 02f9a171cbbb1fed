#pragma once
// Writing files so that a failure or a crash never leaves a partial file under the final name:
// the bytes go to a temporary file beside the target, are flushed to the disk, and only then
// is the temporary file renamed over the target. All calls go through the platform's file-call
// layer, so tests can fail any step.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbelix::rights::internal {

// The folder of a path; "." for a bare name.
std::filesystem::path ParentDirectory(const std::string& path);

// A process-wide counter that makes temporary and quarantine names unique.
std::uint64_t NextTemporaryFileCounter();

// "<target name>.tmp.<process id>.<microseconds>.<counter>" in the target's folder.
std::string TemporaryPath(const std::string& target);

// Writes all of `text`, retrying on EINTR; false on any other failure or a zero-byte write.
bool WriteAll(int fd, std::string_view text);

// Removes the file when it ends, unless disarmed.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void Disarm() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

// Creates a new file at `path` (never an existing one) holding `text` and makes it durable; a
// file that was created but could not be made durable is removed again. `error` is the
// creation's errno (EEXIST when the name is taken) or 0.
enum class DurableWrite { kWritten, kNotCreated, kNotDurable };
DurableWrite WriteDurableFile(const std::string& path, std::string_view text, int& error,
                              unsigned permissions = 0600);

// Replaces (or creates) the file at `path` with `bytes` through a durable temporary file and a
// rename. On failure the file at `path`, if any, is untouched and no temporary file is left.
bool ReplaceFileDurably(const std::string& path, std::string_view bytes, unsigned permissions);

}  // namespace quorbelix::rights::internal
