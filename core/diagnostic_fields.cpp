/*
 * Appends fields to a caller's string; numbers are formatted on the stack first.
 */
#include "core/diagnostic_fields.h"

#include <charconv>

namespace quorbelix {

void AppendField(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  line += key;
  line += '=';
  line += value;
}

void AppendNumber(std::string& line, std::string_view key, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  AppendField(line, key, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

}  // namespace quorbelix
