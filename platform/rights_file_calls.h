#pragma once
// Stand-in for the POSIX and system file calls that the rights ledger and the source keys make.
//
// Every call returns 0 on success or the errno value of the failure; nothing throws and no
// call retries on EINTR (the callers decide). Descriptors are plain ints owned by the caller.
// On this machine the full-durability flush is fsync, and the file-system type name comes from
// statfs' magic number ("msdos" and "exfat" for the volumes without stable inode numbers).
//
// Tests steer the calls through FileCallHooks: a hook may fail any call with an errno before it
// runs, observe each successful call (for example to change a file while it is being read, or
// to stop a child process at a chosen step), and replace the file-system type name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorbelix::platform::rights_io {

enum class FileCall {
  kOpen,
  kClose,
  kRead,
  kPositionedRead,
  kWrite,
  kFileStatus,        // fstat
  kFileSystemStatus,  // fstatfs
  kLock,              // flock
  kLink,
  kRename,
  kUnlink,
  kFullSync,  // the full-durability flush
  kSync,      // fsync
};

// The identity, size and times of an open object; unchanged only when all seven values are equal.
struct NativeFileState {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modification_seconds = 0;
  std::int64_t modification_nanoseconds = 0;
  std::int64_t change_seconds = 0;
  std::int64_t change_nanoseconds = 0;

  friend bool operator==(const NativeFileState&, const NativeFileState&) = default;
};

// The status fields of an open object: its state and whether it is a regular file.
struct FileStatus : NativeFileState {
  bool regular = false;
};

// Open flags of this layer; close-on-exec is always set.
enum OpenMode : unsigned {
  kReadOnly = 1u << 0,
  kReadWrite = 1u << 1,
  kWriteOnly = 1u << 2,
  kCreate = 1u << 3,
  kExclusive = 1u << 4,
  kDirectory = 1u << 5,
  kNoFollow = 1u << 6,  // a symbolic link as the last component fails with ELOOP
};

int Open(const std::string& path, unsigned mode, unsigned permissions, int& fd);
int Close(int fd);
// One read of at most `count` bytes; `got` is 0 at end of file.
int Read(int fd, void* buffer, std::size_t count, std::size_t& got);
int PositionedRead(int fd, void* buffer, std::size_t count, std::int64_t offset, std::size_t& got);
int Write(int fd, const void* buffer, std::size_t count, std::size_t& written);
int GetFileStatus(int fd, FileStatus& status);
// The volume's file-system type name ("ext4", "tmpfs", "msdos", "exfat", ...).
int GetFileSystemTypeName(int fd, std::string& name);
// Exclusive, non-blocking lock of the whole file (EWOULDBLOCK when another holder has it).
int TryLockExclusive(int fd);
int Unlock(int fd);
int Link(const std::string& existing, const std::string& new_path);
int Rename(const std::string& from, const std::string& to);
int Unlink(const std::string& path);
int FullSync(int fd);
int Sync(int fd);

struct FileCallHooks {
  // Runs before a call; a non-zero answer makes the call fail with that errno. `path` is empty
  // for calls on a descriptor, `fd` is -1 for calls on a path.
  std::function<int(FileCall call, const std::string& path, int fd)> before;
  // Runs after a call succeeded.
  std::function<void(FileCall call, const std::string& path, int fd)> after;
  // Replaces the file-system type name of every volume.
  std::optional<std::string> file_system_type;
};

// Installs hooks for its lifetime (tests only) and restores the previous ones afterwards.
class ScopedFileCallHooks {
 public:
  explicit ScopedFileCallHooks(FileCallHooks hooks);
  ~ScopedFileCallHooks();
  ScopedFileCallHooks(const ScopedFileCallHooks&) = delete;
  ScopedFileCallHooks& operator=(const ScopedFileCallHooks&) = delete;

 private:
  std::shared_ptr<const FileCallHooks> previous_;
};

}  // namespace quorbelix::platform::rights_io
