// The approved model set's identity, generated at build time beside the compiled allowlist.

#include "inference/runtime/model_set_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "inference/fingerprint/sha256_hex.h"

namespace quorbelix::inference {
namespace {

using internal::ApprovedModelFile;
using internal::kApprovedModelFiles;

TEST(ModelSetIdentityTest, IsTheDigestOfTheAllowlistEntries) {
  const std::string_view identity = native::kApprovedModelSetIdentity;
  ASSERT_EQ(identity.size(), 71u);
  EXPECT_EQ(identity.substr(0, 7), "sha256:");
  EXPECT_EQ(identity.substr(7).find_first_not_of("0123456789abcdef"), std::string_view::npos);

  // Recomputed here from the table: name, a zero byte, the size as 8 little-endian bytes, digest.
  std::string bytes;
  for (const ApprovedModelFile& entry : kApprovedModelFiles) {
    bytes += entry.file_name;
    bytes.push_back('\0');
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((entry.size >> (8 * i)) & 0xFF));
    bytes += entry.sha256;
  }
  EXPECT_EQ(identity, "sha256:" + Sha256Hex(bytes));
  EXPECT_EQ(ModelSetIdentity(kApprovedModelFiles), identity);
}

TEST(ModelSetIdentityTest, ChangesWithAnyFieldOfAnyEntry) {
  const std::string original = ModelSetIdentity(kApprovedModelFiles);
  const std::string other_digest(64, '0');
  for (std::size_t index : {std::size_t{0}, kApprovedModelFiles.size() - 1}) {
    SCOPED_TRACE(index);
    auto copy = kApprovedModelFiles;
    copy[index].size += 1;
    EXPECT_NE(ModelSetIdentity(copy), original);
    copy = kApprovedModelFiles;
    copy[index].sha256 = other_digest.c_str();
    EXPECT_NE(ModelSetIdentity(copy), original);
    copy = kApprovedModelFiles;
    copy[index].file_name = "renamed.onnx";
    EXPECT_NE(ModelSetIdentity(copy), original);
  }
  // The order of the entries is part of the set's identity.
  auto swapped = kApprovedModelFiles;
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(ModelSetIdentity(swapped), original);
}

}  // namespace
}  // namespace quorbelix::inference
