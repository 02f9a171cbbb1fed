#include "host_sim/tool/run_log.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace quorbelix::host_sim {
namespace {

constexpr int kRotatedGenerations = 3;

std::filesystem::path Generation(const std::filesystem::path& log_file, int generation) {
  std::filesystem::path rotated = log_file;
  if (generation > 0) rotated += "." + std::to_string(generation);
  return rotated;
}

// The file's bytes from `offset` on; false when it exists but cannot be read.
bool ReadFrom(const std::filesystem::path& file, off_t offset, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(offset);
  text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

RunLogExcerpt::RunLogExcerpt(std::filesystem::path log_file) : log_file_(std::move(log_file)) {
  struct stat status {};
  if (::stat(log_file_.c_str(), &status) == 0) {
    existed_ = true;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    start_ = status.st_size;
  }
}

Status RunLogExcerpt::Read(std::string& text) const {
  text.clear();
  // The generations from the oldest to the current file; the run's lines start in the one that
  // is the file the run started with, or in the current file when there was none.
  int first = 0;
  off_t offset = 0;
  if (existed_) {
    for (int generation = kRotatedGenerations; generation >= 0; --generation) {
      struct stat status {};
      if (::stat(Generation(log_file_, generation).c_str(), &status) == 0 && status.st_dev == device_ &&
          status.st_ino == inode_) {
        first = generation;
        offset = status.st_size >= start_ ? start_ : 0;
        break;
      }
    }
  }
  for (int generation = first; generation >= 0; --generation) {
    const std::filesystem::path file = Generation(log_file_, generation);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) continue;
    if (!ReadFrom(file, generation == first ? offset : 0, text)) {
      return Status::Error(StatusCode::kUnavailable,
                           "The diagnostic log " + file.string() + " could not be read.");
    }
  }
  return Status::Ok();
}

}  // namespace quorbelix::host_sim
