#pragma once
// For tests that put a pipe where a file is expected: a reader blocked in open() waits for a
// writer forever, which would end the whole suite by its time limit. This waits for the work
// under test and, when it does not finish, reports the failure and opens the pipe for writing
// until the work finishes, so that the test ends and tells what went wrong.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace quorbelix::testing {

template <typename Result>
void WaitOrFreePipeReaders(std::future<Result>& done, const std::filesystem::path& pipe) {
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
  ADD_FAILURE() << "blocked on the pipe " << pipe;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
}

}  // namespace quorbelix::testing
