#pragma once
// Writer of the canonical identity texts that the runtime hashes into its keys.
//
// An identity text is a versioned header line followed by one length-prefixed line per
// entry: the key's byte length, ":", the key, "=", the value's byte length, ":", the value
// and a line feed. Lengths make every text unambiguous whatever bytes the values hold
// (line feeds included, so one identity can be embedded whole as the value of another).
// Numbers are written in the classic locale whatever locale the host process has set.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorbelix::inference {

class IdentityTextWriter {
 public:
  // `header` is the version word without its line feed.
  explicit IdentityTextWriter(std::string_view header);

  void Add(std::string_view key, std::string_view value);
  void AddSigned(std::string_view key, std::int64_t value);
  void AddUnsigned(std::string_view key, std::uint64_t value);
  void AddFlag(std::string_view key, bool value) { Add(key, value ? "1" : "0"); }

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Decimal text of a number in the classic locale (no grouping, no locale digits).
std::string DecimalText(std::int64_t value);
std::string DecimalText(std::uint64_t value);

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t Fnv1a64(std::string_view bytes);

}  // namespace quorbelix::inference
