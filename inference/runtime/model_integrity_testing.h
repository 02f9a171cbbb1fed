#pragma once
// Test hooks of model-file integrity verification: failures the system cannot be made to
// produce on demand, a processor count to size the worker pool with, a callback at every 1 MiB
// boundary of a hash (to block a worker or change the file mid-hash), one after a file's bytes
// were verified, and a stand-in for a waiter's timed wait (to step a test clock). Tests only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorbelix::inference {

struct ModelIntegrityTestHooks {
  std::optional<unsigned> processor_count;  // replaces the count the system reports
  bool fail_seek = false;                   // resetting the read position fails
  bool fail_read = false;                   // every read fails
  bool fail_thread_start = false;           // no worker thread can be started
  // Called by the worker, with no lock held, after each chunk fed to the digest.
  std::function<void(const std::filesystem::path& requested_path, std::uint64_t chunk_index)> after_chunk;
  // Called on the verifying thread, with no lock held, once a file's bytes were verified and
  // just before they are handed to the caller (to replace the file at that instant).
  std::function<void(const std::filesystem::path& requested_path)> after_bytes_verified;
  // Called by the shutting-down thread, with no lock held, once stopping is set and before
  // the workers are joined.
  std::function<void()> while_stopping;
  // Called by a caller waiting for a hash, in place of its timed wait between two reads of its
  // cancellation predicate, with the length of that wait and no lock held.
  std::function<void(std::chrono::steady_clock::duration)> instead_of_wait;
};

// Installs the hooks for the lifetime of the object and restores the previous ones after.
class ScopedModelIntegrityTestHooks {
 public:
  explicit ScopedModelIntegrityTestHooks(ModelIntegrityTestHooks hooks);
  ~ScopedModelIntegrityTestHooks();
  ScopedModelIntegrityTestHooks(const ScopedModelIntegrityTestHooks&) = delete;
  ScopedModelIntegrityTestHooks& operator=(const ScopedModelIntegrityTestHooks&) = delete;

 private:
  ModelIntegrityTestHooks previous_;
};

// The worker cap for a processor count: 1 for 0 or 1, half (rounded down) up to 7, 4 from 8.
unsigned ModelIntegrityWorkerCap(unsigned processors);

}  // namespace quorbelix::inference
