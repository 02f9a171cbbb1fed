// A bridge library for the decoder client's tests: the five interface functions with scripted
// answers, so that the client meets every way a bridge can misbehave. Built three times:
// scripted, with an interface version of 2 (QUORBELIX_TEST_BRIDGE_ABI), and without its decode
// function (QUORBELIX_TEST_BRIDGE_NO_DECODE). The test opens the library itself first to set the
// script, so the client's load finds the same instance.

#include <cstring>

#include "mlx_bridge/interface/quorbelix_mlx_bridge.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef QUORBELIX_TEST_BRIDGE_ABI
#define QUORBELIX_TEST_BRIDGE_ABI 1
#endif

namespace {

// What the next calls answer.
enum Script : int {
  kNormal = 0,
  kCreateFailsWithMessage = 1,
  kCreateFailsSilently = 2,
  kCreateReportsWrongDimension = 3,
  kCreateWritesBadStatus = 4,
  kDecodeFallsBackUncompiled = 5,
  kDecodeChangesDimension = 6,
};

int g_script = kNormal;
int g_handle_token = 0;
int g_rgb = 0;
int g_role = 0;

void Fill(QuorbelixMlxBridgeStatusV1* status, int result, int rgb, const char* message) {
  std::memset(status, 0, sizeof *status);
  status->struct_size = QUORBELIX_MLX_BRIDGE_STATUS_SIZE;
  status->abi_version = 1;
  status->result = result;
  status->has_handle = result == 0 ? 1 : 0;
  status->rgb_dimension = rgb;
  status->role = g_role;
  status->active_bytes = 1000;
  status->peak_bytes = 2000;
  status->cache_bytes = 300;
  status->memory_limit_bytes = 4000;
  status->cache_limit_bytes = 500;
  std::strncpy(status->message, message, sizeof status->message - 1);
}

}  // namespace

EXPORT void quorbelix_test_bridge_script(int script) { g_script = script; }

EXPORT uint32_t quorbelix_mlx_bridge_abi_version_v1(void) { return QUORBELIX_TEST_BRIDGE_ABI; }

EXPORT int32_t quorbelix_mlx_bridge_create_v1(const char*, const QuorbelixMlxBridgeConfigV1* config,
                                              void** out_handle, QuorbelixMlxBridgeStatusV1* status) {
  *out_handle = nullptr;
  g_rgb = config->rgb_dimension;
  g_role = config->role;
  switch (g_script) {
    case kCreateFailsWithMessage: Fill(status, 2, 0, "MLX GPU device is unavailable"); return 2;
    case kCreateFailsSilently: Fill(status, 2, 0, ""); return 2;
    case kCreateWritesBadStatus: status->struct_size = 12; return 0;
    default: break;
  }
  *out_handle = &g_handle_token;
  Fill(status, 0, g_script == kCreateReportsWrongDimension ? g_rgb / 2 : g_rgb, "MLX decoder is ready");
  return 0;
}

#ifndef QUORBELIX_TEST_BRIDGE_NO_DECODE
EXPORT int32_t quorbelix_mlx_bridge_decode_v1(void*, uint64_t, const float*, size_t, const float*, size_t,
                                              const float*, size_t, float* rgb, size_t rgb_count, float*,
                                              size_t, QuorbelixMlxBridgeStatusV1* status) {
  for (size_t i = 0; i < rgb_count; ++i) rgb[i] = 0.5f;
  const char* message = g_script == kDecodeFallsBackUncompiled
                            ? "MLX decode completed with uncompiled fallback"
                            : "MLX decode completed";
  Fill(status, 0, g_script == kDecodeChangesDimension ? g_rgb * 2 : g_rgb, message);
  return 0;
}
#endif

EXPORT int32_t quorbelix_mlx_bridge_status_v1(void* handle, QuorbelixMlxBridgeStatusV1* status) {
  if (handle == nullptr || status == nullptr || status->struct_size != QUORBELIX_MLX_BRIDGE_STATUS_SIZE)
    return 1;
  Fill(status, 0, g_rgb, "MLX decode completed");
  return 0;
}

EXPORT void quorbelix_mlx_bridge_destroy_v1(void*) {}
