// The allocator and the device of the stand-in runtime.
//
// Buffers are plain heap blocks. A released block goes to the allocation cache, keyed by its
// size, so that a decode of the same shapes reuses the previous decode's blocks; the cache is
// trimmed to its limit only when the next allocation comes, as a GPU allocator does, which is
// why the cache may stand above its limit between decodes.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/mlx/array_node.h"

namespace mlx::core {
namespace {

// sysconf reports an unknown figure as -1, which would become a huge number once unsigned, so 8
// GiB is used instead.
std::size_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return std::size_t{8} << 30;
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

struct CachedBlock {
  float* data;
  std::size_t bytes;
};

class Allocator {
 public:
  // cache_limit_ can start from memory_limit_ only because that field is declared first. Dividing
  // before multiplying keeps the product from overflowing; 8 GiB gives 6 GiB.
  Allocator() : memory_limit_(PhysicalMemoryBytes() / 4 * 3), cache_limit_(memory_limit_) {}

  ~Allocator() {
    for (const CachedBlock& block : cache_) {
      std::free(block.data);
    }
  }

  float* Allocate(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Most recently cached first: the block a decode just gave back is the likeliest match.
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      // Only an exact size will do, because the holder later releases the block under the size
      // asked for here.
      if (it->bytes == bytes) {
        float* data = it->data;
        cache_bytes_ -= bytes;
        cache_.erase(it);
        Take(bytes);
        return data;
      }
    }
    TrimCacheTo(cache_limit_);
    // Cached bytes do not count towards the limit: with a limit of 100, 60 active and 50 cached, a
    // request for 40 still passes, since 100 is not above 100.
    if (active_bytes_ + bytes > memory_limit_) {
      throw std::runtime_error("[malloc] Unable to allocate " + std::to_string(bytes) +
                               " bytes: the memory limit of " + std::to_string(memory_limit_) +
                               " bytes would be exceeded");
    }
    // malloc(0) may return null, which would be mistaken for exhaustion, so an empty request takes
    // one byte.
    void* data = std::malloc(std::max<std::size_t>(bytes, 1));
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    // Booked only after malloc succeeds, so a failed request leaves the active and peak figures as
    // they were.
    Take(bytes);
    return static_cast<float*>(data);
  }

  // bytes must equal the size given to Allocate: it is taken off the active count and becomes the
  // key for reuse.
  void Release(float* data, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_bytes_ -= bytes;
    // Adding a list node allocates and can throw, and Buffer's destructor calls this, where an
    // escaping exception would end the process. The block is then freed and not counted as cached.
    try {
      cache_.push_front(CachedBlock{data, bytes});
      cache_bytes_ += bytes;
    } catch (...) {
      std::free(data);
    }
  }

  std::size_t memory_limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_limit_;
  }
  // Changes only the number: a limit set below the active bytes takes nothing back from current
  // holders.
  std::size_t SetMemoryLimit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(memory_limit_, bytes);
  }
  std::size_t SetCacheLimit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(cache_limit_, bytes);
  }
  std::size_t active() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_bytes_;
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_bytes_;
  }
  // The peak restarts at the bytes still in use, not at zero, so it does not fall below the active
  // count.
  void ResetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_bytes_ = active_bytes_;
  }
  std::size_t cached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_bytes_;
  }
  void ClearCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    TrimCacheTo(0);
  }

 private:
  // The caller must hold mutex_, which is not recursive, so locking it again here would deadlock.
  void Take(std::size_t bytes) {
    active_bytes_ += bytes;
    peak_bytes_ = std::max(peak_bytes_, active_bytes_);
  }

  // Oldest blocks go first.
  void TrimCacheTo(std::size_t limit) {
    // With a limit of 100 and blocks of 40, 50 and 60 bytes, the last being the oldest, freeing
    // the 60 leaves 90 and the loop stops. A total equal to the limit stays. The caller holds
    // mutex_.
    while (cache_bytes_ > limit && !cache_.empty()) {
      std::free(cache_.back().data);
      cache_bytes_ -= cache_.back().bytes;
      cache_.pop_back();
    }
  }

  std::mutex mutex_;
  std::size_t memory_limit_;
  std::size_t cache_limit_;
  std::size_t active_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
  std::size_t cache_bytes_ = 0;
  std::list<CachedBlock> cache_;
};

Allocator g_allocator;
std::atomic<bool> g_gpu_available{true};
std::mutex g_device_mutex;
Device g_default_device{Device::gpu, 0};

}  // namespace

namespace detail {

float* Allocate(std::size_t bytes) { return g_allocator.Allocate(bytes); }
void Release(float* data, std::size_t bytes) { g_allocator.Release(data, bytes); }

Buffer::Buffer(std::size_t bytes) : data_(Allocate(bytes)), bytes_(bytes) {}
Buffer::~Buffer() { Release(data_, bytes_); }

}  // namespace detail

bool is_available(const Device& device) {
  if (device.type == Device::cpu) {
    return device.index == 0;
  }
  return device.index == 0 && g_gpu_available.load();
}

void set_default_device(const Device& device) {
  // Checked before anything is stored, so a refused device leaves the default as it was.
  if (!is_available(device)) {
    throw std::invalid_argument("[set_default_device] The requested device is not available");
  }
  std::lock_guard<std::mutex> lock(g_device_mutex);
  g_default_device = device;
}

Device default_device() {
  std::lock_guard<std::mutex> lock(g_device_mutex);
  return g_default_device;
}

std::size_t get_memory_limit() { return g_allocator.memory_limit(); }
std::size_t set_memory_limit(std::size_t bytes) { return g_allocator.SetMemoryLimit(bytes); }
std::size_t set_cache_limit(std::size_t bytes) { return g_allocator.SetCacheLimit(bytes); }
std::size_t get_active_memory() { return g_allocator.active(); }
std::size_t get_peak_memory() { return g_allocator.peak(); }
void reset_peak_memory() { g_allocator.ResetPeak(); }
std::size_t get_cache_memory() { return g_allocator.cached(); }
void clear_cache() { g_allocator.ClearCache(); }

}  // namespace mlx::core

// Only the flag changes: a GPU default chosen earlier stays the default, and the new state shows
// at the next is_available or set_default_device call.
extern "C" void mlx_stand_in_set_gpu_available(int available) {
  mlx::core::g_gpu_available.store(available != 0);
}
