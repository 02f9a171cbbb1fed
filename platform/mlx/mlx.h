#pragma once
// The MLX runtime as this machine provides it: a small CPU library, built as the shared object
// libmlx.dylib, offering the operations the decoder bridge library drives, under the same
// names (namespace mlx::core). It exists so that the bridge is built and tested unchanged.
//
// What holds for everything here:
// - Errors: every failure is a standard exception with a readable text. Memory exhaustion is
//   std::bad_alloc, or a std::runtime_error whose text contains "memory limit" when an
//   allocation would take the active memory past the memory limit.
// - Laziness: operations build a computation; eval() computes arrays together. Shape and
//   element type are known at once; flags and data only after evaluation.
// - Memory: buffers come from one process-wide allocator. A freed buffer goes to the
//   allocation cache; the cache is trimmed to its limit at the next allocation (so it may
//   stand above the limit between allocations) and emptied by clear_cache().
// - Threads: memory queries and limits may be called from any thread; arrays and functions
//   are used by one thread at a time, as the bridge's executor does.
// - The "GPU" is this CPU. It is available unless a test says otherwise
//   (mlx_stand_in_set_gpu_available below).
//
// Function files (".mlxfn") are this system's own text format; see decoder_program.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The library is built with hidden symbols; these are its interface.
#define MLX_API __attribute__((visibility("default")))

namespace mlx::core {

enum class Dtype { float32, float16 };
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float16 = Dtype::float16;
MLX_API std::size_t size_of(Dtype dtype);

using Shape = std::vector<int>;

struct Device {
  enum class DeviceType { cpu, gpu };
  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;

  DeviceType type = DeviceType::cpu;
  int index = 0;
};

// True for the CPU, and for GPU device 0 unless a test made it unavailable.
MLX_API bool is_available(const Device& device);
// Throws std::invalid_argument for a device that is not available.
MLX_API void set_default_device(const Device& device);
MLX_API Device default_device();

// Memory figures in bytes. The device memory limit starts at three quarters of the physical
// memory (the working set a unified-memory GPU is allowed); set_memory_limit and
// set_cache_limit return the previous value.
MLX_API std::size_t get_memory_limit();
MLX_API std::size_t set_memory_limit(std::size_t bytes);
MLX_API std::size_t set_cache_limit(std::size_t bytes);
MLX_API std::size_t get_active_memory();
MLX_API std::size_t get_peak_memory();
MLX_API void reset_peak_memory();
MLX_API std::size_t get_cache_memory();
MLX_API void clear_cache();

namespace detail {
struct ArrayNode;
}

class MLX_API array {
 public:
  // Copies shape-many values from data (which must not be null), so the caller's buffer may
  // be reused at once. float16 arrays hold float values tagged as half precision.
  array(const float* data, Shape shape, Dtype dtype = float32);

  const Shape& shape() const;
  int shape(int dim) const;
  std::size_t ndim() const;
  Dtype dtype() const;
  std::size_t size() const;  // element count
  std::size_t nbytes() const;

  struct Flags {
    bool row_contiguous = false;
  };
  // Meaningful after evaluation: whether the values lie in row-major order without gaps.
  Flags flags() const;

  // The first value in storage, or null before evaluation. Throws std::invalid_argument when
  // T does not match the element type.
  template <typename T>
  const T* data() const;

  bool is_evaluated() const;
  void eval();
  // Drops the computation that produced the array; an evaluated array keeps its values.
  void detach();

  // For the library's own operations.
  explicit array(std::shared_ptr<detail::ArrayNode> node);
  const std::shared_ptr<detail::ArrayNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::ArrayNode> node_;
};

template <>
const float* array::data<float>() const;

MLX_API array zeros(const Shape& shape, Dtype dtype = float32);
// A view with the axes in the given order (a permutation of 0 .. ndim - 1).
MLX_API array transpose(const array& a, const std::vector<int>& axes);
// The values in row-major order; only row-major is supported (allow_col_major must be false).
MLX_API array contiguous(const array& a, bool allow_col_major = false);
// Computes the arrays together; an exception from any computation propagates.
MLX_API void eval(const std::vector<array>& arrays);

using Args = std::vector<array>;
using Function = std::function<std::vector<array>(const Args&)>;

class DecoderProgram;

// A function read from a ".mlxfn" file. Calling it with its inputs returns its outputs in the
// function's output order.
class MLX_API ImportedFunction {
 public:
  explicit ImportedFunction(std::shared_ptr<const DecoderProgram> program);
  std::vector<array> operator()(const Args& inputs) const;

 private:
  std::shared_ptr<const DecoderProgram> program_;
};

// Reads a function file; throws std::runtime_error naming the path and the fault.
MLX_API ImportedFunction import_function(const std::string& path);

// The compiled form of fun. This library has no graph optimiser: the compiled form calls fun
// with the same inputs, with calls inside it marked as compiled, which is where a function
// file's scripted "compiled" faults apply. Only shape-specialised compilation is offered
// (shapeless must be false).
MLX_API Function compile(Function fun, bool shapeless = false);

}  // namespace mlx::core

// Test hooks, with plain names so that tests can find them with dlsym.
extern "C" {
// 1: GPU device 0 is available (the default); 0: it is not.
// Called by tests only; no product code calls it.
MLX_API void mlx_stand_in_set_gpu_available(int available);
// The next `calls` calls of any decoder function run out of device memory (a runtime error
// naming the memory limit, as a real allocation past the limit reports); 0 clears it. For the
// plug-in's tests, whose accelerator folders must stay byte for byte as built.
MLX_API void mlx_stand_in_fail_next_decoder_calls(int calls);
}
