#pragma once
// Text rules and the byte fold shared by the render-plan records' validation and digests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fnv1a_fold.h"

namespace quorbelix::native::plan_internal {

// 1 to max_bytes bytes, each an ASCII letter or digit or one of "-", ".", ":" and "_".
inline bool IsIdentifierText(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// 1 to max_bytes bytes without a zero byte, line feed or carriage return.
inline bool IsPlainText(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

using ::quorbelix::Fnv1aFold;

}  // namespace quorbelix::native::plan_internal
