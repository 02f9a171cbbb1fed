// Arrays, their lazy computations and the layout operations.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/mlx/array_node.h"

namespace mlx::core {
namespace detail {
namespace {

// The count is per thread, so a compiled call on one thread is invisible to others, and it is a
// depth, not a flag, so a nested compiled call does not end the outer one.
thread_local int t_compiled_call_depth = 0;

// Copies a strided view into row-major order, one innermost row at a time.
void GatherRowMajor(const ArrayNode& from, float* to) {
  const std::size_t count = from.size();
  const std::size_t ndim = from.shape.size();
  if (count == 0) {
    return;
  }
  // A scalar has an empty shape but counts as one element, and there is no last axis to take a
  // stride from.
  if (ndim == 0) {
    to[0] = from.buffer->data()[from.offset];
    return;
  }
  std::vector<int> index(ndim, 0);
  const int inner = from.shape[ndim - 1];
  const std::ptrdiff_t inner_stride = from.strides[ndim - 1];
  const float* base = from.buffer->data();
  // A non-zero count means every edge is at least 1, so done advances by a whole row each pass and
  // lands exactly on count.
  for (std::size_t done = 0; done < count; done += static_cast<std::size_t>(inner)) {
    std::ptrdiff_t start = from.offset;
    for (std::size_t axis = 0; axis + 1 < ndim; ++axis) {
      start += index[axis] * from.strides[axis];
    }
    for (int i = 0; i < inner; ++i) {
      *to++ = base[start + i * inner_stride];
    }
    // Counts the outer axes up like an odometer, last one fastest. For shape {2, 3, 4} the outer
    // index runs (0,0), (0,1), (0,2), then carries to (1,0).
    for (std::size_t axis = ndim - 1; axis-- > 0;) {
      if (++index[axis] < from.shape[axis]) {
        break;
      }
      index[axis] = 0;
    }
  }
}

}  // namespace

// An empty shape gives 1 and a zero edge gives 0. The loop visits every edge even after a zero, so
// {0, -1} still throws.
std::size_t ElementCount(const Shape& shape) {
  std::size_t count = 1;
  for (int edge : shape) {
    if (edge < 0) {
      throw std::invalid_argument("[array] Shape edges must not be negative");
    }
    count *= static_cast<std::size_t>(edge);
  }
  return count;
}

// Each stride is the product of the edges to its right: {2, 3, 4} gives {12, 4, 1}.
std::vector<std::ptrdiff_t> RowMajorStrides(const Shape& shape) {
  std::vector<std::ptrdiff_t> strides(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis-- > 1;) {
    strides[axis - 1] = strides[axis] * shape[axis];
  }
  return strides;
}

std::size_t ArrayNode::size() const { return ElementCount(shape); }

// Compares the strides with those of a packed array, from the last axis outwards. The offset is
// not looked at, so a packed view that starts inside a larger buffer also passes.
bool ArrayNode::RowContiguous() const {
  // Axes of edge 1 never move in storage, so their strides do not matter.
  std::ptrdiff_t expected = 1;
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    if (shape[axis] != 1 && strides[axis] != expected) {
      return false;
    }
    expected *= shape[axis];
  }
  return true;
}

// Peels the index apart from the last axis: in shape {2, 3}, index 4 gives column 4 % 3 = 1 and
// row 4 / 3 = 1. The node must be evaluated, since buffer and strides are read directly.
float& ArrayNode::At(std::size_t logical_index) const {
  std::ptrdiff_t position = offset;
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    const auto edge = static_cast<std::size_t>(shape[axis]);
    position += static_cast<std::ptrdiff_t>(logical_index % edge) * strides[axis];
    logical_index /= edge;
  }
  return buffer->data()[position];
}

std::shared_ptr<ArrayNode> MakeNode(Shape shape, Dtype dtype, std::vector<std::shared_ptr<ArrayNode>> inputs,
                                    std::function<void(ArrayNode&)> compute) {
  auto node = std::make_shared<ArrayNode>();
  // Called for its check alone: a negative edge throws here, when the array is built, and not
  // later during evaluation.
  ElementCount(shape);
  node->shape = std::move(shape);
  node->dtype = dtype;
  node->inputs = std::move(inputs);
  node->compute = std::move(compute);
  return node;
}

// Each node is pushed twice: the first visit queues its inputs above it, the second runs its
// computation once they hold values. The explicit stack keeps a long chain of operations from
// exhausting the call stack.
void Evaluate(const std::shared_ptr<ArrayNode>& root) {
  // Depth-first over the unevaluated part of the graph, inputs before the nodes using them.
  std::vector<std::pair<ArrayNode*, bool>> stack{{root.get(), false}};
  std::unordered_set<ArrayNode*> visited;
  while (!stack.empty()) {
    auto [node, inputs_done] = stack.back();
    stack.pop_back();
    // A node shared by several users can be queued more than once; later entries find its buffer
    // set and do not compute it again.
    if (node->evaluated()) {
      continue;
    }
    if (inputs_done) {
      if (!node->compute) {
        throw std::runtime_error("[eval] An array has neither values nor a computation");
      }
      node->compute(*node);
      // The buffer pointer is the sole sign of evaluation, so each computation must set it along
      // with strides that fit the shape.
      if (!node->evaluated()) {
        throw std::runtime_error("[eval] A computation produced no values");
      }
      continue;
    }
    if (!visited.insert(node).second) {
      continue;
    }
    stack.emplace_back(node, true);
    for (const auto& input : node->inputs) {
      if (!input->evaluated()) {
        stack.emplace_back(input.get(), false);
      }
    }
  }
}

bool InsideCompiledCall() { return t_compiled_call_depth > 0; }

}  // namespace detail

// This is the nominal size. Storage here uses a float per element whatever the dtype, so ten
// float16 elements report 20 bytes through nbytes() while their buffer takes 40.
std::size_t size_of(Dtype dtype) { return dtype == Dtype::float16 ? 2 : 4; }

array::array(std::shared_ptr<detail::ArrayNode> node) : node_(std::move(node)) {}

// Copies the values at once, so the array is evaluated from the start and the caller may free data
// afterwards.
array::array(const float* data, Shape shape, Dtype dtype) {
  if (data == nullptr) {
    throw std::invalid_argument("[array] Cannot create an array from a null pointer");
  }
  auto node = detail::MakeNode(std::move(shape), dtype, {}, nullptr);
  const std::size_t count = node->size();
  node->buffer = std::make_shared<detail::Buffer>(count * sizeof(float));
  std::memcpy(node->buffer->data(), data, count * sizeof(float));
  node->strides = detail::RowMajorStrides(node->shape);
  node_ = std::move(node);
}

const Shape& array::shape() const { return node_->shape; }

int array::shape(int dim) const {
  const int rank = static_cast<int>(node_->shape.size());
  // Negative axes count from the end: with rank 4, -1 becomes 3, while -5 becomes -1 and is
  // rejected.
  const int axis = dim < 0 ? dim + rank : dim;
  if (axis < 0 || axis >= rank) {
    throw std::out_of_range("[array::shape] Axis " + std::to_string(dim) + " is out of range");
  }
  return node_->shape[static_cast<std::size_t>(axis)];
}

std::size_t array::ndim() const { return node_->shape.size(); }
Dtype array::dtype() const { return node_->dtype; }
std::size_t array::size() const { return node_->size(); }
std::size_t array::nbytes() const { return size() * size_of(node_->dtype); }

array::Flags array::flags() const {
  Flags flags;
  // The order matters: before evaluation the strides may still be empty, and RowContiguous() would
  // index them.
  flags.row_contiguous = node_->evaluated() && node_->RowContiguous();
  return flags;
}

// Null until the array is evaluated. The pointer is to the first logical value; stepping through
// it in order gives the logical order when flags() reports row_contiguous.
template <>
const float* array::data<float>() const {
  if (node_->dtype != Dtype::float32) {
    throw std::invalid_argument("[array::data] The array does not hold float32 values");
  }
  if (!node_->evaluated()) {
    return nullptr;
  }
  return node_->buffer->data() + node_->offset;
}

bool array::is_evaluated() const { return node_->evaluated(); }

void array::eval() { detail::Evaluate(node_); }

// Cuts the array from its graph, so its inputs can be freed. Do this after evaluation: an
// unevaluated array loses its computation and a later eval() throws.
void array::detach() {
  node_->inputs.clear();
  node_->compute = nullptr;
}

array zeros(const Shape& shape, Dtype dtype) {
  return array(detail::MakeNode(shape, dtype, {}, [](detail::ArrayNode& self) {
    const std::size_t count = self.size();
    self.buffer = std::make_shared<detail::Buffer>(count * sizeof(float));
    std::fill_n(self.buffer->data(), count, 0.0f);
    self.strides = detail::RowMajorStrides(self.shape);
  }));
}

array transpose(const array& a, const std::vector<int>& axes) {
  const std::size_t rank = a.ndim();
  std::vector<bool> seen(rank, false);
  if (axes.size() != rank) {
    throw std::invalid_argument("[transpose] Expected " + std::to_string(rank) + " axes, got " +
                                std::to_string(axes.size()));
  }
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const int axis = axes[i];
    if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) {
      throw std::invalid_argument("[transpose] The axes are not a permutation");
    }
    seen[static_cast<std::size_t>(axis)] = true;
    shape[i] = a.shape()[static_cast<std::size_t>(axis)];
  }
  // The result is a view: it shares the input's buffer and permutes the strides without moving a
  // value. Shape {2, 3} with strides {3, 1} and axes {1, 0} becomes shape {3, 2} with strides {1,
  // 3}.
  return array(detail::MakeNode(shape, a.dtype(), {a.node()}, [axes](detail::ArrayNode& self) {
    const detail::ArrayNode& input = *self.inputs.front();
    self.strides.resize(axes.size());
    for (std::size_t i = 0; i < axes.size(); ++i) {
      self.strides[i] = input.strides[static_cast<std::size_t>(axes[i])];
    }
    self.offset = input.offset;
    self.layout_locked = input.layout_locked;
    self.buffer = input.buffer;
  }));
}

array contiguous(const array& a, bool allow_col_major) {
  if (allow_col_major) {
    throw std::invalid_argument("[contiguous] Only row-major contiguity is supported");
  }
  return array(detail::MakeNode(a.shape(), a.dtype(), {a.node()}, [](detail::ArrayNode& self) {
    const detail::ArrayNode& input = *self.inputs.front();
    // A packed input is shared, not copied, and keeps its offset. A locked layout is passed on as
    // it is, so callers must check flags() before reading the result as packed.
    if (input.RowContiguous() || input.layout_locked) {
      self.strides = input.strides;
      self.offset = input.offset;
      self.layout_locked = input.layout_locked;
      self.buffer = input.buffer;
      return;
    }
    auto buffer = std::make_shared<detail::Buffer>(input.size() * sizeof(float));
    detail::GatherRowMajor(input, buffer->data());
    self.strides = detail::RowMajorStrides(self.shape);
    self.buffer = std::move(buffer);
  }));
}

void eval(const std::vector<array>& arrays) {
  for (const array& a : arrays) {
    detail::Evaluate(a.node());
  }
}

Function compile(Function fun, bool shapeless) {
  if (shapeless) {
    throw std::invalid_argument("[compile] Shapeless compilation is not supported");
  }
  if (!fun) {
    throw std::invalid_argument("[compile] Cannot compile an empty function");
  }
  // The wrapper calls fun anew each time and merely marks the call as compiled.
  return [fun = std::move(fun)](const Args& inputs) {
    // The destructor lowers the depth even when fun throws; otherwise the thread would count as
    // inside a compiled call for good.
    struct Depth {
      Depth() { ++detail::t_compiled_call_depth; }
      ~Depth() { --detail::t_compiled_call_depth; }
    } depth;
    return fun(inputs);
  };
}

}  // namespace mlx::core
