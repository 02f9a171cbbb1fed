#pragma once
// The diagnostic log's lines of one run, for quorbelix-host's --log: where the log file ends when
// the run starts, and what the run added after that.
//
// The log is shared by every process of the user that runs the effect, so lines of another one
// running at the same time are among them. When the log was rotated during the run, the rest of
// the generation it started in (now "<log>.1" or older) comes first.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/status.h"

namespace quorbelix::host_sim {

class RunLogExcerpt {
 public:
  // Notes where `log_file` ends now (nothing when it does not exist).
  explicit RunLogExcerpt(std::filesystem::path log_file);

  // What the log gained since construction, in file order. Fails only when a file that holds the
  // run's lines cannot be read.
  Status Read(std::string& text) const;

  const std::filesystem::path& log_file() const { return log_file_; }

 private:
  std::filesystem::path log_file_;
  bool existed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t start_ = 0;
};

}  // namespace quorbelix::host_sim
