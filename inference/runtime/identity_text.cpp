/*
 * Builds identity texts by appending length-prefixed entries to one string, and hashes byte
 * strings with 64-bit FNV-1a.
 */
#include "inference/runtime/identity_text.h"

#include <charconv>

namespace quorbelix::inference {

std::string DecimalText(std::int64_t value) {
  // The longest 64-bit decimals take 20 characters, such as "-9223372036854775808", so to_chars
  // cannot run out of room here.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string DecimalText(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

IdentityTextWriter::IdentityTextWriter(std::string_view header) {
  text_.reserve(512);
  text_.append(header);
  text_.push_back('\n');
}

// Add("k", "ab") appends "1:k=2:ab" and a line feed; the lengths count bytes, not characters.
void IdentityTextWriter::Add(std::string_view key, std::string_view value) {
  text_.append(DecimalText(static_cast<std::uint64_t>(key.size())));
  text_.push_back(':');
  text_.append(key);
  text_.push_back('=');
  text_.append(DecimalText(static_cast<std::uint64_t>(value.size())));
  text_.push_back(':');
  text_.append(value);
  text_.push_back('\n');
}

void IdentityTextWriter::AddSigned(std::string_view key, std::int64_t value) { Add(key, DecimalText(value)); }

void IdentityTextWriter::AddUnsigned(std::string_view key, std::uint64_t value) {
  Add(key, DecimalText(value));
}

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and change the
    // hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace quorbelix::inference
