#pragma once
// Stand-in for the Metal compute interface: the system default device, command queues, run-time
// compilation of a kernel program from source text, functions and compute pipeline states,
// shared-storage buffers, command buffers with compute encoders, commit, wait and completion
// status.
//
// This machine has no GPU. The stand-in emulates a unified-memory device on the CPU:
// - "Compiling" a program reads the names of its `kernel void <name>(` declarations and binds
//   each name to a C++ body registered with RegisterKernel; a declared kernel without a body
//   is a compile error, as a kernel that does not compile would be. The bodies are written with
//   the program's arithmetic (single precision, no contraction).
// - A command buffer records its dispatches; Commit runs them in order, each over its threads
//   on OpenCV's parallel loop, and WaitUntilCompleted then returns at once.
// - The device reports unified memory, a working-set budget and the bytes of its live buffers.
//
// The emulated device is off unless the build option QUORBELIX_EMULATED_METAL turns it on or a
// test calls SetEmulatedDeviceEnabled(true): a build without it has no Metal device, and the
// device factories above this layer answer none. Every failure the platform can give can be
// injected with ScopedMetalFaults.
//
// Objects are reference counted (shared pointers), as the platform's objects are. A command
// buffer, its encoder and a buffer's contents are used by one thread at a time; everything
// else may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::platform::metal {

// Whether this build offers a Metal device. The build option sets the start value.
bool EmulatedDeviceEnabled();
void SetEmulatedDeviceEnabled(bool enabled);

// The platform's error object: its localised description.
struct Error {
  std::string localized_description;
};
using ErrorPtr = std::shared_ptr<const Error>;

// What a kernel body sees of one dispatch: the buffers and inline bytes bound at each index.
inline constexpr int kMaxBindings = 31;
class KernelArguments {
 public:
  // The contents of the buffer bound at index (at its offset), null when none is bound.
  template <typename T>
  T* Buffer(int index) const {
    return static_cast<T*>(buffers_[static_cast<std::size_t>(index)]);
  }
  // The inline bytes bound at index, read as T; null when fewer than sizeof(T) bytes are bound.
  template <typename T>
  const T* Bytes(int index) const {
    const auto& bytes = bytes_[static_cast<std::size_t>(index)];
    return bytes.size() >= sizeof(T) ? reinterpret_cast<const T*>(bytes.data()) : nullptr;
  }

 private:
  friend class ComputeCommandEncoder;
  friend class CommandBuffer;
  std::array<void*, kMaxBindings> buffers_{};
  std::array<std::vector<std::byte>, kMaxBindings> bytes_;
};

// One kernel over the thread indices [begin, end) of a one-dimensional dispatch.
using KernelBody =
    std::function<void(const KernelArguments& arguments, std::int64_t begin, std::int64_t end)>;

// Binds a kernel name to its body for every later compilation; a second registration of the
// name replaces the first.
void RegisterKernel(const std::string& name, KernelBody body);

enum class StorageMode { kShared };

class Device;
struct DeviceState;

class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* Contents() { return data_.get(); }
  std::size_t Length() const { return length_; }

 private:
  friend class Device;
  Buffer(std::shared_ptr<DeviceState> device, std::size_t length);
  std::shared_ptr<DeviceState> device_;
  std::unique_ptr<std::byte[]> data_;
  std::size_t length_;
};
using BufferPtr = std::shared_ptr<Buffer>;

class Function {
 public:
  const std::string& Name() const { return name_; }

 private:
  friend class Library;
  friend class Device;
  friend class ComputeCommandEncoder;
  std::string name_;
  KernelBody body_;
};
using FunctionPtr = std::shared_ptr<Function>;

class Library {
 public:
  // Null when the program declares no kernel of that name.
  FunctionPtr NewFunction(std::string_view name) const;

 private:
  friend class Device;
  std::vector<FunctionPtr> functions_;
};
using LibraryPtr = std::shared_ptr<Library>;

class ComputePipelineState {
 public:
  std::size_t MaxTotalThreadsPerThreadgroup() const { return 1024; }

 private:
  friend class Device;
  friend class ComputeCommandEncoder;
  FunctionPtr function_;
};
using ComputePipelineStatePtr = std::shared_ptr<ComputePipelineState>;

class CommandBuffer;

class ComputeCommandEncoder {
 public:
  void SetComputePipelineState(ComputePipelineStatePtr pipeline);
  void SetBuffer(BufferPtr buffer, std::size_t offset, int index);
  // Copies the bytes now: changing the source afterwards does not reach the dispatch.
  void SetBytes(const void* bytes, std::size_t length, int index);
  // Queues one dispatch of `threads` threads in groups of threads_per_threadgroup.
  void DispatchThreads(std::size_t threads, std::size_t threads_per_threadgroup);
  void EndEncoding();

 private:
  friend class CommandBuffer;
  explicit ComputeCommandEncoder(CommandBuffer* owner) : owner_(owner) {}
  CommandBuffer* owner_;
  ComputePipelineStatePtr pipeline_;
  KernelArguments arguments_;
  std::vector<BufferPtr> retained_;
};
using ComputeCommandEncoderPtr = std::shared_ptr<ComputeCommandEncoder>;

enum class CommandBufferStatus { kNotEnqueued, kCommitted, kCompleted, kError };

class CommandBuffer {
 public:
  // Null when the platform cannot give an encoder.
  ComputeCommandEncoderPtr NewComputeCommandEncoder();
  // Runs the queued dispatches in order.
  void Commit();
  void WaitUntilCompleted() {}
  CommandBufferStatus Status() const { return status_; }
  // Set when the status is kError; may be null then.
  ErrorPtr Error() const { return error_; }

 private:
  friend class CommandQueue;
  friend class ComputeCommandEncoder;
  struct Dispatch {
    KernelBody body;
    KernelArguments arguments;
    std::vector<BufferPtr> retained;
    std::int64_t threads = 0;
  };
  std::vector<Dispatch> dispatches_;
  CommandBufferStatus status_ = CommandBufferStatus::kNotEnqueued;
  ErrorPtr error_;
};
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;

class CommandQueue {
 public:
  // Null when the platform cannot give a command buffer.
  CommandBufferPtr NewCommandBuffer();
};
using CommandQueuePtr = std::shared_ptr<CommandQueue>;

struct CompileOptions {
  bool fast_math_enabled = true;  // the platform's default
};

class Device {
 public:
  bool HasUnifiedMemory() const;
  std::uint64_t RecommendedMaxWorkingSetSize() const;
  // Bytes of the buffers of this device that are alive.
  std::uint64_t CurrentAllocatedSize() const;
  std::uint64_t MaxBufferLength() const;
  CommandQueuePtr NewCommandQueue();
  // Null with *error set when the program does not compile.
  LibraryPtr NewLibraryWithSource(std::string_view source, const CompileOptions& options, ErrorPtr* error);
  // Null with *error set when the pipeline cannot be built.
  ComputePipelineStatePtr NewComputePipelineState(const FunctionPtr& function, ErrorPtr* error);
  // Zero-filled; null when the allocation fails or the length exceeds MaxBufferLength().
  BufferPtr NewBuffer(std::size_t length, StorageMode mode);

 private:
  friend std::shared_ptr<Device> CreateSystemDefaultDevice();
  std::shared_ptr<DeviceState> state_;
};
using DevicePtr = std::shared_ptr<Device>;

// The system default device; null when this build has none (or a test says so).
DevicePtr CreateSystemDefaultDevice();

// The typical supported Mac the stand-in reports.
inline constexpr std::uint64_t kDefaultWorkingSetBytes = 11453246122;  // two thirds of 16 GiB
inline constexpr std::uint64_t kDefaultMaxBufferLength = 8589934592;   // 8 GiB

// Failures a test can inject. Strings are error descriptions; an empty string gives a failure
// without an error object.
struct MetalFaults {
  bool no_default_device = false;
  bool no_unified_memory = false;
  bool no_command_queue = false;
  std::optional<std::string> compile_failure;
  std::string missing_function;  // NewFunction answers null for this name
  std::optional<std::string> pipeline_failure;
  // The nth NewBuffer call from the moment the faults are set (1 = the next) fails; 0 none.
  int failing_buffer_allocation = 0;
  bool no_command_buffer = false;
  bool no_encoder = false;
  std::optional<std::string> execute_failure;  // Commit ends with kError
  // After every dispatch, the first float of the buffer bound at this index becomes NaN.
  std::optional<int> poison_buffer_index;
  std::optional<std::uint64_t> working_set_bytes;  // in place of kDefaultWorkingSetBytes
  std::uint64_t foreign_allocated_bytes = 0;       // added to CurrentAllocatedSize()
  std::optional<std::uint64_t> max_buffer_length;
  // Called by Commit before the dispatches run, on the committing thread: a test holds work in
  // flight by blocking here.
  std::function<void()> before_commit;
};

// Sets the faults for its lifetime and restores the previous ones afterwards.
class ScopedMetalFaults {
 public:
  explicit ScopedMetalFaults(MetalFaults faults);
  ~ScopedMetalFaults();
  ScopedMetalFaults(const ScopedMetalFaults&) = delete;
  ScopedMetalFaults& operator=(const ScopedMetalFaults&) = delete;

 private:
  MetalFaults previous_;
  int previous_allocations_;
};

// Turns the emulated device on (or off) for its lifetime and restores the previous switch.
class ScopedEmulatedMetal {
 public:
  explicit ScopedEmulatedMetal(bool enabled = true);
  ~ScopedEmulatedMetal();
  ScopedEmulatedMetal(const ScopedEmulatedMetal&) = delete;
  ScopedEmulatedMetal& operator=(const ScopedEmulatedMetal&) = delete;

 private:
  bool previous_;
};

}  // namespace quorbelix::platform::metal
