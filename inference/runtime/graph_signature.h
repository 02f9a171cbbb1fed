#pragma once
// The input and output interface of an opened network, read once, in graph order, so the
// loaders can compare it with the interface they expect.
//
// ReadGraphSignature lets the inference library's exceptions (Ort::Exception) through: each
// loader turns them into its own status. The comparisons never throw.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelix::inference {

struct GraphTensorSignature {
  std::string name;
  bool is_tensor = false;  // false for sequences, maps and optional values
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension
};

struct GraphSignature {
  std::vector<GraphTensorSignature> inputs;
  std::vector<GraphTensorSignature> outputs;
};

GraphSignature ReadGraphSignature(const Ort::Session& session);

// True when `actual` is a 32-bit float tensor named `name` whose rank is that of
// `expected_shape` and whose dimensions equal every expected dimension greater than zero
// (an expected -1 accepts any dimension, a dynamic one included).
bool FloatTensorMatches(const GraphTensorSignature& actual, std::string_view name,
                        std::span<const std::int64_t> expected_shape);

}  // namespace quorbelix::inference
