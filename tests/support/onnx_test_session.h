#pragma once
// Opens a network on ONNX Runtime's CPU provider for tests that look at a graph or run it
// directly. Header-only: only test programs that link ONNX Runtime include it.

#include <onnxruntime_cxx_api.h>

#include <filesystem>

namespace quorbelix::testing {

inline Ort::Env& TestOrtEnvironment() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "quorbelix-tests");
  return *env;
}

inline Ort::Session OpenCpuTestSession(const std::filesystem::path& model) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(2);
  return Ort::Session(TestOrtEnvironment(), model.c_str(), options);
}

}  // namespace quorbelix::testing
