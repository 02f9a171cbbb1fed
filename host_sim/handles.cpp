/*
 * Keeps a mutex-guarded map from each handle to its heap block, and turns misuse into recorded
 * text rather than a crash. New creates an entry, Dispose erases it, and Lock, Unlock, Size and
 * Resize reach the block through FindLocked, which expects the mutex to be held and records a
 * violation when the handle has no entry. IsLive, LockCount and Bytes search the map themselves,
 * so asking about a dead handle leaves no violation.
 */
#include "host_sim/handles.h"

#include <cstring>

namespace quorbelix::host_sim {

HandleTable::~HandleTable() = default;

PF_Handle HandleTable::New(A_HandleSize size) {
  std::lock_guard lock(mutex_);
  if (failing_allocations_ > 0) {
    --failing_allocations_;
    return nullptr;
  }
  auto block = std::make_unique<Block>();
  // A zero-sized block still gets storage so the master pointer is never null.
  block->bytes.assign(size == 0 ? 1 : size, 0);
  // Shrinking keeps the capacity, so for size 0 the one byte of storage remains behind data()
  // while Size reports 0.
  block->bytes.resize(size);
  block->master = block->bytes.data();
  // The handle is the address of a field inside the heap block. Moving the unique_ptr into the map
  // leaves that address unchanged, and Resize can replace the master pointer without changing the
  // handle.
  PF_Handle handle = &block->master;
  blocks_.emplace(handle, std::move(block));
  return handle;
}

HandleTable::Block* HandleTable::FindLocked(PF_Handle handle, const char* operation) {
  const auto found = blocks_.find(handle);
  if (found == blocks_.end()) {
    violations_.push_back(std::string(operation) + " of an unknown or disposed handle");
    return nullptr;
  }
  return found->second.get();
}

void* HandleTable::Lock(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* block = FindLocked(handle, "lock");
  if (block == nullptr) return nullptr;
  ++block->locks;
  return block->master;
}

void HandleTable::Unlock(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* block = FindLocked(handle, "unlock");
  if (block == nullptr) return;
  if (block->locks == 0) {
    violations_.push_back("unlock of a handle that is not locked");
    return;
  }
  --block->locks;
}

void HandleTable::Dispose(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* block = FindLocked(handle, "dispose");
  if (block == nullptr) return;
  // A locked block is reported but still freed, so pointers obtained from Lock dangle afterwards.
  if (block->locks != 0) violations_.push_back("dispose of a locked handle");
  blocks_.erase(handle);
}

A_HandleSize HandleTable::Size(PF_Handle handle) {
  std::lock_guard lock(mutex_);
  Block* block = FindLocked(handle, "size query");
  return block == nullptr ? 0 : block->bytes.size();
}

PF_Err HandleTable::Resize(A_HandleSize size, PF_Handle* handle) {
  if (handle == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard lock(mutex_);
  Block* block = FindLocked(*handle, "resize");
  if (block == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // Growing may move the bytes, which would leave the pointer returned by Lock dangling, so a
  // locked block is refused unchanged.
  if (block->locks != 0) {
    violations_.push_back("resize of a locked handle");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Shares its countdown with New; a forced failure leaves the old size and contents intact.
  if (failing_allocations_ > 0) {
    --failing_allocations_;
    return PF_Err_OUT_OF_MEMORY;
  }
  block->bytes.resize(size);
  if (block->bytes.capacity() == 0) block->bytes.reserve(1);
  block->master = block->bytes.data();
  return PF_Err_NONE;
}

void HandleTable::FailNextAllocations(int count) {
  std::lock_guard lock(mutex_);
  failing_allocations_ = count;
}

bool HandleTable::IsLive(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  return blocks_.count(handle) != 0;
}

int HandleTable::LockCount(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  const auto found = blocks_.find(handle);
  return found == blocks_.end() ? 0 : found->second->locks;
}

std::vector<unsigned char> HandleTable::Bytes(PF_Handle handle) const {
  std::lock_guard lock(mutex_);
  const auto found = blocks_.find(handle);
  return found == blocks_.end() ? std::vector<unsigned char>{} : found->second->bytes;
}

PF_Handle HandleTable::NewWithBytes(const std::vector<unsigned char>& bytes) {
  // New takes the mutex itself, so this method must not hold it here.
  PF_Handle handle = New(bytes.size());
  if (handle != nullptr && !bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  return handle;
}

std::vector<PF_Handle> HandleTable::Live() const {
  std::lock_guard lock(mutex_);
  std::vector<PF_Handle> live;
  for (const auto& entry : blocks_) live.push_back(entry.first);
  return live;
}

std::vector<std::string> HandleTable::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace quorbelix::host_sim
