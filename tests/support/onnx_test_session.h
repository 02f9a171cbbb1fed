#pragma once
// Opens a network on the CPU through the system's own session creation (so tests share the
// process environment and its thread pools with the code they test), for tests that look at
// a graph or run it directly. Header-only: test programs that include it link the inference
// runtime. A network that cannot be opened fails the calling test and gives an empty session.

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <memory>

#include "inference/runtime/inference_session.h"

namespace quorbelix::testing {

inline Ort::Session OpenCpuTestSession(const std::filesystem::path& model) {
  std::unique_ptr<Ort::Session> session;
  const Status status = inference::CreateInferenceSession(model, inference::ProviderSelection{}, session);
  EXPECT_TRUE(status.ok()) << model << ": " << status.message;
  return session ? std::move(*session) : Ort::Session(nullptr);
}

}  // namespace quorbelix::testing
