/*
 * Opens a fused decoder graph and turns a prepared face and driving keypoints into an RGB image
 * and a visibility map. Load checks the artifact's tier and file name, verifies the bytes, opens
 * the session and compares the graph with a fixed boundary; the public dimension is stored only
 * once all of that has passed. Both Decode overloads lead to DecodeChecked, which validates
 * inputs, runs the session, validates outputs and only then fills the result. The session record
 * and the dimension are the only state, and decoding just reads them, so a successful Load must
 * come first.
 */
#include "inference/liveportrait/fused_decoder_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <utility>

#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/graph_signature.h"
#include "inference/runtime/identity_text.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"
#include "inference/runtime/model_integrity.h"

namespace quorbelix::inference {

using liveportrait_internal::AllFinite;
using liveportrait_internal::Cancelled;
using liveportrait_internal::CancelledStatus;
using liveportrait_internal::MillisecondsSince;
using liveportrait_internal::RuntimeClock;

namespace {

// 21 keypoints of 3 coordinates, the element count of both keypoint shapes below.
constexpr std::size_t kKeypointCount = 63;

struct Boundary {
  const char* name;
  std::vector<std::int64_t> shape;
};

// The order matters: CheckBoundary compares by position, and DecodeChecked pairs its data pointers
// with these shapes by index. The feature shape multiplies out to 2,097,152, which equals
// kFeatureVolumeValueCount.
std::array<Boundary, 3> Inputs() {
  return {{{"feature_3d", {1, 32, 16, 64, 64}},
           {"driving_keypoints", {1, 21, 3}},
           {"source_keypoints", {1, 21, 3}}}};
}

// Only the image depends on the edge; the occlusion map is 64 x 64 for every tier.
std::array<Boundary, 2> Outputs(std::int32_t edge) {
  return {{{"rgb", {1, 3, edge, edge}}, {"occlusion_map", {1, 1, 64, 64}}}};
}

// Ties each combination of public size, native size and identity flag to its permitted file names,
// and rejects any other combination. A 256/128 artifact without identity, for example, fails
// whatever its name.
bool ContractAccepts(const FusedDecoderArtifact& artifact, const std::string& name) {
  if (artifact.public_dimension == 512 && artifact.native_dimension == 512 && !artifact.carries_identity) {
    return name == "quorbelix_decode_512_fp32.onnx";
  }
  if (artifact.public_dimension == 256 && artifact.native_dimension == 256 && artifact.carries_identity) {
    return name == "quorbelix_decode_preview256_fp32.onnx" ||
           name == "quorbelix_decode_preview256_wfp32_gfp16.onnx";
  }
  if (artifact.public_dimension == 256 && artifact.native_dimension == 128 && artifact.carries_identity) {
    return name == "quorbelix_decode_economy128_fp32.onnx" ||
           name == "quorbelix_decode_economy128_wfp32_gfp16.onnx";
  }
  return false;
}

// Gives text such as "[1,3,256,256]", or "[]" for an empty shape.
std::string ShapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ',';
    text += DecimalText(shape[i]);
  }
  return text + "]";
}

// Shapes are compared exactly, so a graph with a dynamic batch dimension does not match the fixed
// 1.
bool Matches(const GraphTensorSignature& actual, const Boundary& expected) {
  return actual.is_tensor && actual.name == expected.name &&
         actual.element_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && actual.shape == expected.shape;
}

// The first difference between the graph's tensors and the boundary, or success.
Status CheckBoundary(const std::vector<GraphTensorSignature>& actual, std::span<const Boundary> expected,
                     const char* what) {
  // Indexes actual by the expected length, so the caller must have compared the counts first, as
  // Load does.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (Matches(actual[i], expected[i])) continue;
    const std::string name = actual[i].name.empty() ? "<null>" : actual[i].name;
    return Status::Error(StatusCode::kFailedPrecondition,
                         std::string("Fused decoder graph ") + what + " schema mismatch at " +
                             DecimalText(std::uint64_t{i}) + ": name=" + name +
                             " shape=" + ShapeText(actual[i].shape));
  }
  return Status::Ok();
}

// A float tensor of `count` finite values, or null.
const float* ValidOutput(const Ort::Value& value, std::size_t count) {
  // The element count is compared rather than the shape, which is enough to bound the later reads.
  // The returned pointer borrows from the value and is valid only while that value lives.
  if (!value.IsTensor()) return nullptr;
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != count) {
    return nullptr;
  }
  const float* data = value.GetTensorData<float>();
  if (data == nullptr || !AllFinite(std::span<const float>(data, count))) return nullptr;
  return data;
}

}  // namespace

// public_dimension stays 0 until a load has fully succeeded, and it sizes the decoded image.
struct FusedDecoderRuntime::Impl {
  liveportrait_internal::Session record;
  std::int32_t public_dimension = 0;
};

FusedDecoderRuntime::FusedDecoderRuntime() : impl_(std::make_unique<Impl>()) {}
FusedDecoderRuntime::~FusedDecoderRuntime() = default;
FusedDecoderRuntime::FusedDecoderRuntime(FusedDecoderRuntime&&) noexcept = default;
FusedDecoderRuntime& FusedDecoderRuntime::operator=(FusedDecoderRuntime&&) noexcept = default;

Status FusedDecoderRuntime::Load(const FusedDecoderArtifact& artifact, const ProviderSelection& selection) {
  // A moved-from runtime has no Impl, so loading into one creates it again.
  if (!impl_) impl_ = std::make_unique<Impl>();
  auto& record = impl_->record;
  // The old session goes before any check, so a rejected artifact also leaves the runtime
  // unloaded, and two sessions are never held at once.
  record.session.reset();
  impl_->public_dimension = 0;
  // Only the last path component is matched; the directory plays no part in the contract.
  const std::string name = artifact.path.filename().string();
  if (!ContractAccepts(artifact, name)) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "Fused decoder artifact tier/filename contract is invalid");
  }
  // The session is opened from the very bytes that were verified, so a file replaced after its
  // check is never parsed.
  VerifiedModelBytes bytes;
  Status status = artifact.carries_identity
                      ? VerifyModelBytesWithExactIdentity(artifact.path, name, artifact.expected_bytes,
                                                          artifact.expected_sha256, {}, bytes)
                      : VerifyApprovedModelBytes(artifact.path, name, {}, bytes);
  if (!status.ok()) return status;
  // The label is filled only for accelerated CUDA, for example "gpu:0" for device 0, and is empty
  // otherwise.
  record.device_label = selection.backend == ResolvedInferenceBackend::kCuda && selection.accelerated
                            ? "gpu:" + DecimalText(static_cast<std::int64_t>(selection.device))
                            : std::string();
  // An exception of the inference library while the graph is opened or inspected is a failed
  // precondition with its text, as for every other network, so nothing escapes the runtime.
  try {
    status = CreateInferenceSession(bytes, selection, record.session);
    // The model bytes are dropped as soon as the session call returns, whether it succeeded or
    // not, so they are not held during the inspection.
    bytes.Release();
    if (!status.ok()) return status;
    record.backend = selection.backend;
    record.device = selection.device;
    const GraphSignature graph = ReadGraphSignature(*record.session);
    // The counts must be settled first, because CheckBoundary indexes the graph's lists without a
    // bounds check.
    if (graph.inputs.size() != 3 || graph.outputs.size() != 2) {
      status = Status::Error(StatusCode::kFailedPrecondition, "Fused decoder graph I/O count mismatch");
    }
    if (status.ok()) status = CheckBoundary(graph.inputs, Inputs(), "input");
    // The check uses the public size, so an economy graph that works at 128 must still output a
    // 256 x 256 image.
    if (status.ok()) status = CheckBoundary(graph.outputs, Outputs(artifact.public_dimension), "output");
  } catch (const std::exception& e) {
    status = Status::Error(StatusCode::kFailedPrecondition, e.what());
  }
  if (!status.ok()) {
    // The session may already be open when a schema check fails. IsLoaded looks only at this
    // pointer, so it has to be cleared.
    record.session.reset();
    return status;
  }
  // A reused runtime still holds the names and shapes of its previous load, and appending to them
  // would duplicate entries.
  record.input_names.clear();
  record.input_shapes.clear();
  record.output_names.clear();
  for (const Boundary& input : Inputs()) {
    record.input_names.emplace_back(input.name);
    record.input_shapes.push_back(input.shape);
  }
  for (const Boundary& output : Outputs(artifact.public_dimension))
    record.output_names.emplace_back(output.name);
  impl_->public_dimension = artifact.public_dimension;
  return Status::Ok();
}

// The null test on impl_ covers a moved-from runtime.
bool FusedDecoderRuntime::IsLoaded() const { return impl_ && impl_->record.session != nullptr; }

// Passes on the source's finite certificate, so a certified feature volume is not scanned again on
// each frame.
Status FusedDecoderRuntime::Decode(const PreparedSource& source, std::span<const float, 63> driving,
                                   FusedDecoderResult& result, const std::function<bool()>& cancel,
                                   FusedDecoderTimings* timings) const {
  return DecodeChecked(source.feature_volume, source.finite_certificate, driving,
                       source.transformed_source_keypoints, result, cancel, timings);
}

// A bare vector carries no certificate, so its values are always scanned.
Status FusedDecoderRuntime::Decode(const std::vector<float>& feature, std::span<const float, 63> driving,
                                   std::span<const float, 63> source_keypoints, FusedDecoderResult& result,
                                   const std::function<bool()>& cancel, FusedDecoderTimings* timings) const {
  return DecodeChecked(feature, false, driving, source_keypoints, result, cancel, timings);
}

// Works in a fixed order: empty the result, check state and inputs, run, check outputs, then
// convert. Each return before the conversion therefore leaves the result empty.
Status FusedDecoderRuntime::DecodeChecked(const std::vector<float>& feature, bool feature_checked,
                                          std::span<const float, 63> driving,
                                          std::span<const float, 63> source_keypoints,
                                          FusedDecoderResult& result, const std::function<bool()>& cancel,
                                          FusedDecoderTimings* timings) const {
  const auto empty = [&result] {
    result.rgb_dimension = 0;
    result.rgb.clear();
    result.visibility.clear();
  };
  empty();
  if (timings) *timings = {};
  const auto start = RuntimeClock::now();
  if (!IsLoaded()) return Status::Error(StatusCode::kFailedPrecondition, "Fused decoder is not loaded");
  const std::int32_t edge = impl_->public_dimension;
  // The edge sizes the output check and the image buffer, so only the two sizes the contract can
  // publish are let through.
  if (edge != 256 && edge != 512) {
    return Status::Error(StatusCode::kFailedPrecondition, "Fused decoder RGB dimension is invalid");
  }
  // The size test comes first and short-circuits, so a wrongly sized feature is never scanned. The
  // certificate waives only the finite scan, not the size test.
  if (feature.size() != kFeatureVolumeValueCount || (!feature_checked && !AllFinite(feature)) ||
      !AllFinite(driving) || !AllFinite(source_keypoints)) {
    return Status::Error(StatusCode::kInvalidArgument, "Fused decoder input shape or values are invalid");
  }
  const auto& record = impl_->record;
  Status status = RefuseRunIfCudaPoisoned(record.backend);
  if (!status.ok()) return status;
  // Cancellation is polled here and again after the outputs are checked. The predicate is not
  // passed to RunWatched, so a cancel raised during the run is noticed only afterwards.
  if (Cancelled(cancel)) return CancelledStatus("Fused decode cancelled");

  // Declared outside the try block because the handler needs it to classify the failure.
  bool terminated = false;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const auto inputs_shape = Inputs();
    const float* data[] = {feature.data(), driving.data(), source_keypoints.data()};
    const std::size_t counts[] = {feature.size(), kKeypointCount, kKeypointCount};
    std::vector<Ort::Value> inputs;
    for (std::size_t i = 0; i < 3; ++i) {
      // The tensors wrap the caller's memory without copying it, so the feature and keypoint
      // buffers must stay alive and unchanged until the run ends. The const_cast is there because
      // the API takes a mutable pointer even for inputs.
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data[i]), counts[i],
                                                       inputs_shape[i].shape.data(),
                                                       inputs_shape[i].shape.size()));
    }
    // These names must stay in the same order as data and counts, and the output names in the
    // order in which outputs is indexed below.
    const char* input_names[] = {"feature_3d", "driving_keypoints", "source_keypoints"};
    const char* output_names[] = {"rgb", "occlusion_map"};
    const auto run_start = RuntimeClock::now();
    std::vector<Ort::Value> outputs =
        RunWatched(*record.session, nullptr, input_names, inputs.data(), 3, output_names, 2, terminated);
    if (timings) timings->run_ms = MillisecondsSince(run_start);

    const auto validation_start = RuntimeClock::now();
    if (outputs.size() != 2) {
      return Status::Error(StatusCode::kFailedPrecondition, "Fused decoder returned the wrong output count");
    }
    // The cast widens before the multiplication. An edge of 256 gives 65,536 values per plane and
    // 196,608 for the image.
    const std::size_t plane = static_cast<std::size_t>(edge) * edge;
    const float* rgb = ValidOutput(outputs[0], 3 * plane);
    const float* occlusion = ValidOutput(outputs[1], kVisibilityValueCount);
    // Non-finite values are rejected here because clamping would not remove a NaN.
    if (rgb == nullptr || occlusion == nullptr) {
      return Status::Error(StatusCode::kOperationFailed, "Fused decoder returned invalid tensor values");
    }
    if (timings) {
      timings->validation_ms = MillisecondsSince(validation_start);
      timings->validated = true;
    }
    if (Cancelled(cancel)) return CancelledStatus("Fused decode cancelled after prediction");

    const auto conversion_start = RuntimeClock::now();
    result.rgb.resize(3 * plane);
    for (std::size_t i = 0; i < plane; ++i) {
      // Reorders colour planes into interleaved pixels. With an edge of 256, pixel 256 (row 1,
      // column 0) reads indices 256, 65,792 and 131,328 and writes 768, 769 and 770.
      for (std::size_t c = 0; c < 3; ++c) result.rgb[i * 3 + c] = std::clamp(rgb[c * plane + i], 0.0f, 1.0f);
    }
    result.visibility.resize(kVisibilityValueCount);
    for (std::size_t i = 0; i < kVisibilityValueCount; ++i) {
      result.visibility[i] = std::clamp(occlusion[i], 0.0f, 1.0f);
    }
    // Set last, so a non-zero dimension means both buffers are complete.
    result.rgb_dimension = edge;
    if (timings) {
      timings->conversion_ms = MillisecondsSince(conversion_start);
      timings->total_ms = MillisecondsSince(start);
    }
    return Status::Ok();
  } catch (const std::exception& e) {
    // An allocation can throw after the image has been partly filled, so the result is emptied
    // again.
    empty();
    return ConfirmedInferenceFailure(e.what(), record.backend, record.device, terminated);
  }
}

void FusedDecoderRuntime::TrimDeviceArena() const {
  if (!IsLoaded()) return;
  // Everything is caught because a failed trim must not disturb the caller; the session stays
  // loaded either way.
  try {
    static_cast<void>(liveportrait_internal::TrimSessionArena(impl_->record));
  } catch (...) {
    // trimming is opportunistic
  }
}

}  // namespace quorbelix::inference
