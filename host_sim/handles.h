#pragma once
// Host memory handles as the simulated host hands them out through PF_UtilCallbacks: a handle
// points at a master pointer to a block of a given size; locking yields the block and counts,
// unlocking undoes one lock; disposing frees the block.
//
// Every misuse is recorded as a violation instead of crashing the test process: an unknown or
// already disposed handle, unlocking a handle that is not locked, disposing a locked handle.
// Handles still alive that the host does not hold itself (sequence data, parameter values) are
// leaks; see SimulatedHost::Audit.
//
// Thread safety: all members may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::host_sim {

class HandleTable {
 public:
  HandleTable() = default;
  ~HandleTable();
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Null when `fail_next_allocations` asks for it.
  PF_Handle New(A_HandleSize size);
  void* Lock(PF_Handle handle);
  void Unlock(PF_Handle handle);
  void Dispose(PF_Handle handle);
  A_HandleSize Size(PF_Handle handle);
  PF_Err Resize(A_HandleSize size, PF_Handle* handle);

  // The next `count` allocations fail.
  void FailNextAllocations(int count);
  bool IsLive(PF_Handle handle) const;
  int LockCount(PF_Handle handle) const;
  // A copy of the block's bytes (empty for an unknown handle).
  std::vector<unsigned char> Bytes(PF_Handle handle) const;
  // A new handle holding these bytes.
  PF_Handle NewWithBytes(const std::vector<unsigned char>& bytes);

  std::vector<PF_Handle> Live() const;
  std::vector<std::string> Violations() const;

 private:
  struct Block {
    void* master = nullptr;  // the handle points here
    std::vector<unsigned char> bytes;
    int locks = 0;
  };
  Block* FindLocked(PF_Handle handle, const char* operation);

  mutable std::mutex mutex_;
  std::map<PF_Handle, std::unique_ptr<Block>> blocks_;
  int failing_allocations_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace quorbelix::host_sim
