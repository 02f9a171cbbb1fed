/*
 * Emulates Metal compute on the CPU. Kernels are ordinary function bodies registered by name;
 * building a library scans the source text for kernel declarations and binds each to its
 * registered body, so registration must come first. The body then travels through function and
 * pipeline to an encoder, which records dispatches into its command buffer, and Commit runs them
 * before it returns. One mutex-guarded registry holds the bodies and the injected faults, which
 * the device, library and command calls consult to fail on demand.
 */
#include "platform/metal/metal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <opencv2/core/utility.hpp>
#include <regex>

#include "platform/never_destroyed.h"

namespace quorbelix::platform::metal {

// Shared by the device handles and each buffer, so the counter outlives the last buffer that must
// subtract from it.
struct DeviceState {
  std::atomic<std::uint64_t> allocated{0};
};

namespace {

#ifdef QUORBELIX_EMULATED_METAL
constexpr bool kBuildDefault = true;
#else
constexpr bool kBuildDefault = false;
#endif

std::atomic<bool>& EnabledSwitch() {
  static std::atomic<bool> enabled{kBuildDefault};
  return enabled;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, KernelBody, std::less<>> kernels;
  MetalFaults faults;
  // Counts NewBuffer calls since the current faults were installed, refused ones included. The
  // first call is number 1.
  int allocations_since_faults = 0;
};

// Held through a plain pointer, so no static destructor here tears down the mutex under a late
// caller at exit.
Registry& State() {
  static Registry* registry = NeverDestroyed(new Registry());
  return *registry;
}

// Returns a copy so that callers act on it, even running a callback, without holding the mutex.
// Code that already holds the lock must read the registry's faults directly, because the mutex is
// not recursive.
MetalFaults Faults() {
  Registry& r = State();
  std::lock_guard lock(r.mutex);
  return r.faults;
}

// An empty description gives a null error, so callers must detect failure by the null result or
// the status, not by the error.
ErrorPtr MakeError(const std::string& description) {
  if (description.empty()) return nullptr;
  return std::make_shared<const Error>(Error{description});
}

// Threads of one dispatch handed to the parallel loop as one range.
constexpr std::int64_t kThreadsPerStripe = 16384;

}  // namespace

bool EmulatedDeviceEnabled() { return EnabledSwitch().load(); }
void SetEmulatedDeviceEnabled(bool enabled) { EnabledSwitch().store(enabled); }

// Registering a name again replaces its body for libraries built later; functions already built
// keep the body they copied.
void RegisterKernel(const std::string& name, KernelBody body) {
  Registry& r = State();
  std::lock_guard lock(r.mutex);
  r.kernels[name] = std::move(body);
}

// At least one byte is allocated, zero-filled, so an empty buffer still has storage. The device is
// charged the requested length, and only once the allocation has succeeded.
Buffer::Buffer(std::shared_ptr<DeviceState> device, std::size_t length)
    : device_(std::move(device)), data_(new std::byte[std::max<std::size_t>(length, 1)]()), length_(length) {
  device_->allocated += length_;
}

Buffer::~Buffer() { device_->allocated -= length_; }

FunctionPtr Library::NewFunction(std::string_view name) const {
  const MetalFaults faults = Faults();
  if (!faults.missing_function.empty() && faults.missing_function == name) return nullptr;
  for (const FunctionPtr& f : functions_) {
    if (f->name_ == name) return f;
  }
  return nullptr;
}

void ComputeCommandEncoder::SetComputePipelineState(ComputePipelineStatePtr pipeline) {
  pipeline_ = std::move(pipeline);
}

void ComputeCommandEncoder::SetBuffer(BufferPtr buffer, std::size_t offset, int index) {
  if (index < 0 || index >= kMaxBindings) return;
  arguments_.buffers_[static_cast<std::size_t>(index)] =
      buffer ? static_cast<std::byte*>(buffer->Contents()) + offset : nullptr;
  // The argument table holds bare pointers, so this reference keeps the memory alive until the
  // recorded dispatches have run.
  if (buffer) retained_.push_back(std::move(buffer));
}

void ComputeCommandEncoder::SetBytes(const void* bytes, std::size_t length, int index) {
  if (index < 0 || index >= kMaxBindings) return;
  auto& slot = arguments_.bytes_[static_cast<std::size_t>(index)];
  slot.resize(length);
  if (length > 0) std::memcpy(slot.data(), bytes, length);
}

void ComputeCommandEncoder::DispatchThreads(std::size_t threads, std::size_t /*threads_per_threadgroup*/) {
  if (owner_ == nullptr || !pipeline_) return;
  // Bindings are copied at this moment, so rebinding a slot afterwards affects only later
  // dispatches.
  owner_->dispatches_.push_back(
      {pipeline_->function_->body_, arguments_, retained_, static_cast<std::int64_t>(threads)});
}

void ComputeCommandEncoder::EndEncoding() { owner_ = nullptr; }

ComputeCommandEncoderPtr CommandBuffer::NewComputeCommandEncoder() {
  if (Faults().no_encoder || status_ != CommandBufferStatus::kNotEnqueued) return nullptr;
  return ComputeCommandEncoderPtr(new ComputeCommandEncoder(this));
}

void CommandBuffer::Commit() {
  if (status_ != CommandBufferStatus::kNotEnqueued) return;
  status_ = CommandBufferStatus::kCommitted;
  // Taken before the callback runs, so faults the callback changes do not alter this commit. The
  // status is already committed, so a nested Commit returns at once.
  const MetalFaults faults = Faults();
  if (faults.before_commit) faults.before_commit();
  if (faults.execute_failure) {
    dispatches_.clear();
    status_ = CommandBufferStatus::kError;
    error_ = MakeError(*faults.execute_failure);
    return;
  }
  for (Dispatch& d : dispatches_) {
    // Rounds up: 40000 threads make 3 stripes. The loop may pass several stripes in one range, and
    // the last end, 49152, is clipped to 40000. The loop blocks until all stripes finish, so the
    // next dispatch sees this one's writes, while stripes of one dispatch may run concurrently.
    const std::int64_t stripes = (d.threads + kThreadsPerStripe - 1) / kThreadsPerStripe;
    if (stripes > 0) {
      cv::parallel_for_(cv::Range(0, static_cast<int>(stripes)), [&](const cv::Range& r) {
        const std::int64_t begin = static_cast<std::int64_t>(r.start) * kThreadsPerStripe;
        const std::int64_t end = std::min(d.threads, static_cast<std::int64_t>(r.end) * kThreadsPerStripe);
        d.body(d.arguments, begin, end);
      });
    }
    // Overwrites the first float of the chosen binding after each dispatch, so a later dispatch in
    // the same command buffer also reads the NaN.
    if (faults.poison_buffer_index && *faults.poison_buffer_index >= 0 &&
        *faults.poison_buffer_index < kMaxBindings) {
      if (auto* target = d.arguments.Buffer<float>(*faults.poison_buffer_index)) {
        *target = std::numeric_limits<float>::quiet_NaN();
      }
    }
  }
  dispatches_.clear();
  status_ = CommandBufferStatus::kCompleted;
}

CommandBufferPtr CommandQueue::NewCommandBuffer() {
  if (Faults().no_command_buffer) return nullptr;
  return CommandBufferPtr(new CommandBuffer());
}

bool Device::HasUnifiedMemory() const { return !Faults().no_unified_memory; }

std::uint64_t Device::RecommendedMaxWorkingSetSize() const {
  return Faults().working_set_bytes.value_or(kDefaultWorkingSetBytes);
}

std::uint64_t Device::CurrentAllocatedSize() const {
  return state_->allocated.load() + Faults().foreign_allocated_bytes;
}

std::uint64_t Device::MaxBufferLength() const {
  return Faults().max_buffer_length.value_or(kDefaultMaxBufferLength);
}

CommandQueuePtr Device::NewCommandQueue() {
  if (Faults().no_command_queue) return nullptr;
  return std::make_shared<CommandQueue>();
}

LibraryPtr Device::NewLibraryWithSource(std::string_view source, const CompileOptions& /*options*/,
                                        ErrorPtr* error) {
  Registry& r = State();
  std::lock_guard lock(r.mutex);
  auto fail = [&](const std::string& description) -> LibraryPtr {
    if (error != nullptr) *error = MakeError(description);
    return nullptr;
  };
  if (r.faults.compile_failure) return fail(*r.faults.compile_failure);
  // Matches text such as "kernel void blur(" and captures "blur". A single declared name without a
  // registered body fails the whole library.
  static const std::regex kDeclaration(R"(\bkernel\s+void\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  auto library = std::make_shared<Library>();
  const std::string text(source);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kDeclaration); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1].str();
    const auto body = r.kernels.find(name);
    if (body == r.kernels.end()) return fail("program_source: kernel '" + name + "' could not be compiled");
    auto function = std::make_shared<Function>();
    function->name_ = name;
    function->body_ = body->second;
    library->functions_.push_back(std::move(function));
  }
  if (library->functions_.empty()) return fail("program_source: the program declares no kernel");
  if (error != nullptr) *error = nullptr;
  return library;
}

ComputePipelineStatePtr Device::NewComputePipelineState(const FunctionPtr& function, ErrorPtr* error) {
  const MetalFaults faults = Faults();
  if (faults.pipeline_failure || !function) {
    if (error != nullptr) *error = MakeError(faults.pipeline_failure.value_or(""));
    return nullptr;
  }
  auto pipeline = std::make_shared<ComputePipelineState>();
  pipeline->function_ = function;
  if (error != nullptr) *error = nullptr;
  return pipeline;
}

BufferPtr Device::NewBuffer(std::size_t length, StorageMode /*mode*/) {
  Registry& r = State();
  {
    // The lock covers only the count and the limits; allocating and zeroing a large buffer happens
    // outside it.
    std::lock_guard lock(r.mutex);
    const int n = ++r.allocations_since_faults;
    if (r.faults.failing_buffer_allocation > 0 && n == r.faults.failing_buffer_allocation) return nullptr;
    if (length > r.faults.max_buffer_length.value_or(kDefaultMaxBufferLength)) return nullptr;
  }
  try {
    return BufferPtr(new Buffer(state_, length));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

DevicePtr CreateSystemDefaultDevice() {
  if (!EmulatedDeviceEnabled() || Faults().no_default_device) return nullptr;
  // One device object per process, as the platform answers the same device every time.
  static const std::shared_ptr<DeviceState> state = std::make_shared<DeviceState>();
  // Handles are separate objects over one state, so each reports the same allocated total.
  auto device = std::shared_ptr<Device>(new Device());
  device->state_ = state;
  return device;
}

// Scopes must end in reverse order of creation. The allocation count restarts here and the outer
// count resumes afterwards: with the outer scope failing allocation 3 and one already made,
// allocations inside the inner scope do not count, and the second one after it fails.
ScopedMetalFaults::ScopedMetalFaults(MetalFaults faults) {
  Registry& r = State();
  std::lock_guard lock(r.mutex);
  previous_ = std::move(r.faults);
  previous_allocations_ = r.allocations_since_faults;
  r.faults = std::move(faults);
  r.allocations_since_faults = 0;
}

ScopedMetalFaults::~ScopedMetalFaults() {
  Registry& r = State();
  std::lock_guard lock(r.mutex);
  r.faults = std::move(previous_);
  r.allocations_since_faults = previous_allocations_;
}

// Switches the whole process, not just this thread; devices already created keep working.
ScopedEmulatedMetal::ScopedEmulatedMetal(bool enabled) : previous_(EmulatedDeviceEnabled()) {
  SetEmulatedDeviceEnabled(enabled);
}

ScopedEmulatedMetal::~ScopedEmulatedMetal() { SetEmulatedDeviceEnabled(previous_); }

}  // namespace quorbelix::platform::metal
