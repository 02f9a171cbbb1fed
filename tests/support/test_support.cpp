#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <system_error>

namespace quorbelix::testing {

#if defined(__SANITIZE_THREAD__)
namespace {
// OpenCV's worker pool is built without ThreadSanitizer, which therefore cannot see a parallel
// loop hand its ranges to the workers and take them back: every loop body would be reported as
// racing with its caller's stack. Thread-sanitized test programs run OpenCV's loops on the
// calling thread; the threads of this project stay checked.
const bool g_opencv_loops_serial = [] {
  cv::setNumThreads(0);
  return true;
}();
}  // namespace
#endif

std::filesystem::path FixturePath(const std::string& relative) {
  return std::filesystem::path(QUORBELIX_FIXTURES_DIR) / relative;
}

std::filesystem::path BuildPath(const std::string& relative) {
  return std::filesystem::path(QUORBELIX_BINARY_DIR) / relative;
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorbelix-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not create a scratch folder";
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    previous_ = old;
  }
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_value_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace quorbelix::testing
