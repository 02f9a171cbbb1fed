#pragma once
// The key=value fields of diagnostic log lines: each field is a space, the key, '=' and the
// value, appended to the line. Numbers are plain decimal, independent of the process locale.
// Only allocation can fail (std::bad_alloc).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbelix {

void AppendField(std::string& line, std::string_view key, std::string_view value);
void AppendNumber(std::string& line, std::string_view key, std::uint64_t value);

}  // namespace quorbelix
