/*
 * Resolves test paths against two folders fixed at build time, and provides scope guards that undo
 * their changes to the file system and the environment when destroyed.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

namespace quorbelix::testing {

std::filesystem::path FixturePath(const std::string& relative) {
  return std::filesystem::path(QUORBELIX_FIXTURES_DIR) / relative;
}

std::filesystem::path BuildPath(const std::string& relative) {
  return std::filesystem::path(QUORBELIX_BINARY_DIR) / relative;
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorbelix-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs this writable string, which then holds
  // the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "could not create a scratch folder";
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    // Copied now, because the pointer from getenv may not survive the setenv below.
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
