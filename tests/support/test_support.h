#pragma once
// Helpers shared by the test suites: fixture paths and scratch folders.

#include <filesystem>
#include <string>

namespace quorbelix::testing {

// A file of the project's data/ folder, e.g. FixturePath("images/astronaut.png").
std::filesystem::path FixturePath(const std::string& relative);
// A file or folder of the build tree (generated models, the plug-in module).
std::filesystem::path BuildPath(const std::string& relative);

// A fresh folder below the system's temporary folder, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for its lifetime and restores the previous value.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const char* value);  // value null: unset
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string previous_;
};

}  // namespace quorbelix::testing
