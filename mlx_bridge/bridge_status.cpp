// Status records, failure recording and exception classification.

#include <cstring>

#include "mlx_bridge/bridge_state.h"

namespace quorbelix::mlx_bridge {
namespace {

// A null text becomes an empty message. At most 511 bytes are copied, so the terminator has room:
// a 600-byte text keeps its first 511 bytes and the NUL goes to index 511.
void CopyMessage(char (&to)[QUORBELIX_MLX_BRIDGE_MESSAGE_SIZE], const char* text) {
  const std::size_t length = text == nullptr ? 0 : strnlen(text, sizeof(to) - 1);
  if (length > 0) {
    std::memcpy(to, text, length);
  }
  to[length] = '\0';
}

// Lowers only ASCII letters, so the result does not depend on the locale. The phrases match
// anywhere in the text, so "Allocation failed" counts.
bool ContainsMemoryPhrase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower.find("out of memory") != std::string::npos ||
         lower.find("memory limit") != std::string::npos || lower.find("allocation") != std::string::npos;
}

}  // namespace

void BridgeHandle::SetMessage(const char* text) { CopyMessage(last_message, text); }

void FillStatus(QuorbelixMlxBridgeStatusV1* status, const BridgeHandle* handle, std::int32_t result,
                const char* message) {
  // The size is checked before the first write, because a record of another size may be too short
  // for the 576 bytes written below.
  if (status == nullptr || status->struct_size != QUORBELIX_MLX_BRIDGE_STATUS_SIZE) {
    return;
  }
  // Clearing starts at byte 16, after the four header fields that are set next. Without a handle
  // the dimensions and the cache limit keep these zeros.
  std::memset(reinterpret_cast<unsigned char*>(status) + 16, 0, sizeof(*status) - 16);
  status->struct_size = QUORBELIX_MLX_BRIDGE_STATUS_SIZE;
  status->abi_version = QUORBELIX_MLX_BRIDGE_ABI_VERSION;
  status->result = result;
  status->has_handle = handle != nullptr ? 1 : 0;
  if (handle != nullptr) {
    status->rgb_dimension = handle->rgb_dimension;
    status->role = handle->role;
  }
  // The limits are set after the three queries, so a query that throws leaves them at 0 too, even
  // those held in the handle.
  try {
    status->active_bytes = mx::get_active_memory();
    status->peak_bytes = mx::get_peak_memory();
    status->cache_bytes = mx::get_cache_memory();
    if (handle != nullptr) {
      status->memory_limit_bytes = handle->memory_limit_bytes;
      status->cache_limit_bytes = handle->cache_limit_bytes;
    } else {
      status->memory_limit_bytes = mx::get_memory_limit();
    }
  } catch (...) {
    // The figures not read stay 0; the message still goes out.
  }
  CopyMessage(status->message, message);
}

std::int32_t RememberFailure(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status, std::int32_t code,
                             const char* message) {
  if (handle != nullptr) {
    handle->last_result = code;
    handle->SetMessage(message);
  }
  FillStatus(status, handle, code, message);
  return code;
}

std::int32_t ClassifyException(BridgeHandle* handle, QuorbelixMlxBridgeStatusV1* status, const char* context,
                               const std::exception& error, std::int32_t default_code) {
  std::string message;
  std::int32_t code = default_code;
  // Building these strings can itself run out of memory. The fallback then needs only a literal
  // and goes back to default_code, even if code was already changed.
  try {
    const std::string text = error.what();
    if (ContainsMemoryPhrase(text)) {
      code = QUORBELIX_MLX_BRIDGE_OUT_OF_MEMORY;
    }
    message = std::string(context) + ": " + text;
  } catch (...) {
    return RememberFailure(handle, status, default_code, "MLX operation failed while reporting an exception");
  }
  return RememberFailure(handle, status, code, message.c_str());
}

}  // namespace quorbelix::mlx_bridge
