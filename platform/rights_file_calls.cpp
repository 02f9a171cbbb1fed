/*
 * Wraps the Linux file calls so that each answers 0 or an errno value, with optional hooks around
 * it. Most functions hand a lambda to Call, which takes a snapshot of the installed hooks, lets
 * the before-hook inject an error, runs the lambda, and reports success to the after-hook.
 * GetFileSystemTypeName follows the same steps by hand because it also needs the snapshot for the
 * replacement name. The hooks sit in one process-wide slot guarded by a mutex, which
 * ScopedFileCallHooks fills and restores.
 */
#include "platform/rights_file_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace quorbelix::platform::rights_io {
namespace {

std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or replace the slot only with HooksMutex held.
std::shared_ptr<const FileCallHooks>& HooksSlot() {
  static std::shared_ptr<const FileCallHooks> hooks;
  return hooks;
}

// Returns a shared copy, so the hooks stay alive for the whole call even if their scope ends on
// another thread. The mutex is released before a hook runs, so a hook may itself make file calls
// without deadlock.
std::shared_ptr<const FileCallHooks> CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  return HooksSlot();
}

// Runs the before-hook; returns the errno it injects (0 when none).
int Before(const std::shared_ptr<const FileCallHooks>& hooks, FileCall call, const std::string& path,
           int fd) {
  // Calling an empty std::function would throw, so an unset hook counts as no injection.
  if (!hooks || !hooks->before) return 0;
  return hooks->before(call, path, fd);
}

void After(const std::shared_ptr<const FileCallHooks>& hooks, FileCall call, const std::string& path,
           int fd) {
  if (hooks && hooks->after) hooks->after(call, path, fd);
}

// Wraps one system call: the hooks around it and errno as the answer.
template <typename Body>
int Call(FileCall call, const std::string& path, int fd, Body body) {
  const auto hooks = CurrentHooks();
  // An injected error returns before the system call is made: a Close failed this way leaves the
  // descriptor open.
  if (const int injected = Before(hooks, call, path, fd); injected != 0) return injected;
  // EIO stands in for a zero errno, since returning 0 would tell the caller that the failed call
  // succeeded.
  if (!body()) return errno != 0 ? errno : EIO;
  After(hooks, call, path, fd);
  return 0;
}

const std::string kNoPath;

}  // namespace

// kReadWrite wins over kWriteOnly, and read-only is what remains when neither is set, so kReadOnly
// itself is not tested. For example kReadWrite | kCreate gives O_CLOEXEC | O_RDWR | O_CREAT. The
// permissions matter only when a file is created, and the umask still reduces them. On failure fd
// stays -1.
int Open(const std::string& path, unsigned mode, unsigned permissions, int& fd) {
  fd = -1;
  int flags = O_CLOEXEC;
  if (mode & kReadWrite) {
    flags |= O_RDWR;
  } else if (mode & kWriteOnly) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode & kCreate) flags |= O_CREAT;
  if (mode & kExclusive) flags |= O_EXCL;
  if (mode & kDirectory) flags |= O_DIRECTORY;
  if (mode & kNoFollow) flags |= O_NOFOLLOW;
  int opened = -1;
  const int result = Call(FileCall::kOpen, path, -1, [&] {
    opened = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    return opened >= 0;
  });
  if (result == 0) fd = opened;
  return result;
}

int Close(int fd) {
  return Call(FileCall::kClose, kNoPath, fd, [&] { return ::close(fd) == 0; });
}

// A short read is a success, so compare got with count. It stays 0 on failure too; only the result
// tells an error from end of file.
int Read(int fd, void* buffer, std::size_t count, std::size_t& got) {
  got = 0;
  ssize_t n = -1;
  const int result = Call(FileCall::kRead, kNoPath, fd, [&] {
    n = ::read(fd, buffer, count);
    return n >= 0;
  });
  if (result == 0) got = static_cast<std::size_t>(n);
  return result;
}

// Leaves the descriptor's own file offset where it was, unlike Read.
int PositionedRead(int fd, void* buffer, std::size_t count, std::int64_t offset, std::size_t& got) {
  got = 0;
  ssize_t n = -1;
  const int result = Call(FileCall::kPositionedRead, kNoPath, fd, [&] {
    n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    return n >= 0;
  });
  if (result == 0) got = static_cast<std::size_t>(n);
  return result;
}

// Success may cover only part of the buffer; the caller must write the rest from `written`
// onwards.
int Write(int fd, const void* buffer, std::size_t count, std::size_t& written) {
  written = 0;
  ssize_t n = -1;
  const int result = Call(FileCall::kWrite, kNoPath, fd, [&] {
    n = ::write(fd, buffer, count);
    return n >= 0;
  });
  if (result == 0) written = static_cast<std::size_t>(n);
  return result;
}

int GetFileStatus(int fd, FileStatus& status) {
  status = FileStatus{};
  struct stat st {};
  const int result = Call(FileCall::kFileStatus, kNoPath, fd, [&] { return ::fstat(fd, &st) == 0; });
  if (result != 0) return result;
  // The device number is 32 bits wide where the ledger was designed; widen it with sign.
  status.device = static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev));
  status.inode = static_cast<std::int64_t>(st.st_ino);
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modification_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.modification_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  status.change_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  status.change_nanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  status.regular = S_ISREG(st.st_mode);
  return 0;
}

int GetFileSystemTypeName(int fd, std::string& name) {
  name.clear();
  struct statfs st {};
  const auto hooks = CurrentHooks();
  if (const int injected = Before(hooks, FileCall::kFileSystemStatus, kNoPath, fd); injected != 0) {
    return injected;
  }
  // The real call runs even when a hook replaces the name, so a bad descriptor still fails.
  if (::fstatfs(fd, &st) != 0) return errno != 0 ? errno : EIO;
  if (hooks && hooks->file_system_type) {
    name = *hooks->file_system_type;
  } else {
    switch (static_cast<unsigned long>(st.f_type)) {
      case 0x4d44: name = "msdos"; break;
      case 0x2011bab0: name = "exfat"; break;
      case 0xef53: name = "ext4"; break;
      case 0x01021994: name = "tmpfs"; break;
      case 0x9123683e: name = "btrfs"; break;
      case 0x58465342: name = "xfs"; break;
      case 0x794c7630: name = "overlay"; break;
      default: {
        // The longest result, "fs-" with 16 hex digits and the terminator, takes 20 bytes. A type
        // of 0x1234 gives "fs-1234".
        char text[32];
        std::snprintf(text, sizeof text, "fs-%lx", static_cast<unsigned long>(st.f_type));
        name = text;
      }
    }
  }
  After(hooks, FileCall::kFileSystemStatus, kNoPath, fd);
  return 0;
}

// A flock lock belongs to the open file description: duplicated descriptors share it, and a
// separate open of the same file competes for it.
int TryLockExclusive(int fd) {
  return Call(FileCall::kLock, kNoPath, fd, [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
}

int Unlock(int fd) {
  // Reported to hooks as kLock too, so a hook cannot tell unlocking from locking by the call
  // alone.
  return Call(FileCall::kLock, kNoPath, fd, [&] { return ::flock(fd, LOCK_UN) == 0; });
}

// Fails with EEXIST when new_path exists, whereas Rename replaces its target. Hooks see only the
// first path in both.
int Link(const std::string& existing, const std::string& new_path) {
  return Call(FileCall::kLink, existing, -1, [&] { return ::link(existing.c_str(), new_path.c_str()) == 0; });
}

int Rename(const std::string& from, const std::string& to) {
  return Call(FileCall::kRename, from, -1, [&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

int Unlink(const std::string& path) {
  return Call(FileCall::kUnlink, path, -1, [&] { return ::unlink(path.c_str()) == 0; });
}

int FullSync(int fd) {
  // Linux has no stronger flush than fsync; it reaches the device's stable storage.
  return Call(FileCall::kFullSync, kNoPath, fd, [&] { return ::fsync(fd) == 0; });
}

int Sync(int fd) {
  return Call(FileCall::kSync, kNoPath, fd, [&] { return ::fsync(fd) == 0; });
}

ScopedFileCallHooks::ScopedFileCallHooks(FileCallHooks hooks) {
  auto installed = std::make_shared<const FileCallHooks>(std::move(hooks));
  std::lock_guard<std::mutex> lock(HooksMutex());
  // The old hooks are kept for the destructor, so nested scopes must end in reverse order of
  // creation.
  previous_ = std::exchange(HooksSlot(), std::move(installed));
}

ScopedFileCallHooks::~ScopedFileCallHooks() {
  std::lock_guard<std::mutex> lock(HooksMutex());
  HooksSlot() = std::move(previous_);
}

}  // namespace quorbelix::platform::rights_io
