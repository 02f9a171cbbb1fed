/*
 * Copies the names, element types and shapes of a session's inputs and outputs into plain structs
 * that do not depend on the session, and compares one such entry with an expected float tensor.
 */
#include "inference/runtime/graph_signature.h"

namespace quorbelix::inference {
namespace {

GraphTensorSignature Describe(std::string name, const Ort::TypeInfo& type) {
  GraphTensorSignature signature;
  signature.name = std::move(name);
  // Tensor details exist only for tensors; other kinds keep the undefined element type and an
  // empty shape. A scalar's shape is empty too, so is_tensor must be consulted.
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) return signature;
  const auto tensor = type.GetTensorTypeAndShapeInfo();
  signature.is_tensor = true;
  signature.element_type = tensor.GetElementType();
  signature.shape = tensor.GetShape();
  return signature;
}

}  // namespace

GraphSignature ReadGraphSignature(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  GraphSignature signature;
  const std::size_t inputs = session.GetInputCount();
  for (std::size_t i = 0; i < inputs; ++i) {
    // The allocated name is a temporary that is freed when this statement ends; Describe takes a
    // std::string, so the text is copied in time.
    signature.inputs.push_back(
        Describe(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i)));
  }
  const std::size_t outputs = session.GetOutputCount();
  for (std::size_t i = 0; i < outputs; ++i) {
    signature.outputs.push_back(
        Describe(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i)));
  }
  return signature;
}

bool FloatTensorMatches(const GraphTensorSignature& actual, std::string_view name,
                        std::span<const std::int64_t> expected_shape) {
  if (actual.name != name || !actual.is_tensor ||
      actual.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      actual.shape.size() != expected_shape.size()) {
    return false;
  }
  for (std::size_t d = 0; d < expected_shape.size(); ++d) {
    // Expected {1, -1, 3} accepts {1, 640, 3} but rejects {1, 640, -1}, since a dynamic dimension
    // does not satisfy a fixed one.
    if (expected_shape[d] > 0 && actual.shape[d] != expected_shape[d]) return false;
  }
  return true;
}

}  // namespace quorbelix::inference
