#pragma once
// The small graphs the build generates for the inference-runtime tests, and a few helpers to
// run them.

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace quorbelix::testing {

// "input" float[1,4] -> "output", unchanged.
inline std::filesystem::path IdentityGraph() { return BuildPath("test-graphs/runtime/identity.onnx"); }
// "input" float[128,128] -> "output" through 3000 MatMul and Tanh pairs: long as a whole, short
// per kernel, and with enough nodes that its load can be cancelled.
inline std::filesystem::path SlowChainGraph() { return BuildPath("test-graphs/runtime/slow_chain.onnx"); }

// Polls `condition` until it holds or `timeout` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A float tensor over caller-owned data.
inline Ort::Value FloatTensor(std::vector<float>& data, const std::vector<std::int64_t>& shape) {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size());
}

}  // namespace quorbelix::testing
