// Linked into every benchmark program: before main runs, the per-user folders (diagnostic log,
// caches, application data) point into a fresh temporary folder, so a benchmark never writes
// into the developer's own log, preview profiles or ledgers. The folder is removed at exit.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateUserFolders {
 public:
  PrivateUserFolders() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "quorbelix-bench-XXXXXX").string();
    if (error || mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr,
                   "bench: could not create a private folder; refusing to write into the user's folders\n");
      std::exit(1);
    }
    root_ = pattern;
    for (const char* name : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::filesystem::path folder = root_ / name;
      std::filesystem::create_directory(folder, error);
      setenv(name, folder.c_str(), 1);
    }
  }
  ~PrivateUserFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateUserFolders(const PrivateUserFolders&) = delete;
  PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

 private:
  std::filesystem::path root_;
};

const PrivateUserFolders g_private_user_folders;

}  // namespace
