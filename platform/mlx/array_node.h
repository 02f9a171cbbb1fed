#pragma once
// Internal: the node behind an array, its buffer and the allocator it comes from.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/mlx/mlx.h"

namespace mlx::core::detail {

// Memory from the process-wide allocator; returned to its cache when the last holder goes.
class Buffer {
 public:
  explicit Buffer(std::size_t bytes);  // throws like the allocator
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }

 private:
  float* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// The allocation primitives Buffer uses; each takes the allocator's mutex.
float* Allocate(std::size_t bytes);
void Release(float* data, std::size_t bytes);

struct ArrayNode {
  Shape shape;
  Dtype dtype = Dtype::float32;
  // Storage layout once evaluated: element strides per axis and the offset of the first value.
  std::vector<std::ptrdiff_t> strides;
  std::ptrdiff_t offset = 0;
  std::shared_ptr<Buffer> buffer;
  // A view whose storage order no copy may change (a scripted fault of function files).
  bool layout_locked = false;

  // The computation: fills buffer, strides and offset from the evaluated inputs.
  std::function<void(ArrayNode& self)> compute;
  std::vector<std::shared_ptr<ArrayNode>> inputs;

  bool evaluated() const { return buffer != nullptr; }
  std::size_t size() const;
  bool RowContiguous() const;
  // Element at a row-major logical index, through the strides.
  float& At(std::size_t logical_index) const;
};

std::vector<std::ptrdiff_t> RowMajorStrides(const Shape& shape);
std::size_t ElementCount(const Shape& shape);  // throws std::invalid_argument on a negative edge

// Evaluates one node and everything it depends on, without recursion.
void Evaluate(const std::shared_ptr<ArrayNode>& node);

// An unevaluated node of the given shape computed by compute from inputs.
std::shared_ptr<ArrayNode> MakeNode(Shape shape, Dtype dtype, std::vector<std::shared_ptr<ArrayNode>> inputs,
                                    std::function<void(ArrayNode&)> compute);

// Whether the calling thread is inside a compiled function (see compile()).
bool InsideCompiledCall();

}  // namespace mlx::core::detail
