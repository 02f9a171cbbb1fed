#pragma once
// The built-in rights statement, in the four pieces the certification window shows and as the
// exact bytes that are hashed. Both come from the same four constants, so what the user reads
// and what a receipt names cannot drift apart. Changing any of them needs a new pinned digest
// (kPinnedStatementSha256 in certification.h), or every certification fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorbelix::rights {

inline constexpr std::string_view kCertificationStatementId =
    "com.halvane.Quorbelix.adult-consent-attestation";
inline constexpr std::uint32_t kCertificationStatementVersion = 1;

inline constexpr std::string_view kCertificationStatementTitle =
    "DIGITAL ALTERATION \xE2\x80\x94 RIGHTS CERTIFICATION";
inline constexpr std::string_view kCertificationStatementFirstLine =
    "This tool alters a real person's facial expression and head position.";
inline constexpr std::string_view kCertificationStatementParagraph =
    "I certify: all depicted were 18+ when recorded; written consent to digitally alter and "
    "distribute their facial performance was obtained (by the employer under a SAG-AFTRA or "
    "other collective bargaining agreement); I hold the rights in this media; I won't create "
    "sexual, deceptive, defamatory or false-endorsement depictions of real people.";
inline constexpr std::string_view kCertificationStatementQuestion = "Recorded in project. Certify?";

namespace internal {

inline constexpr std::size_t kStatementTextLength =
    kCertificationStatementTitle.size() + kCertificationStatementFirstLine.size() +
    kCertificationStatementParagraph.size() + kCertificationStatementQuestion.size() + 4;

// The four pieces, each followed by a line feed.
consteval std::array<char, kStatementTextLength> JoinStatementLines() {
  std::array<char, kStatementTextLength> text{};
  std::size_t at = 0;
  for (std::string_view piece : {kCertificationStatementTitle, kCertificationStatementFirstLine,
                                 kCertificationStatementParagraph, kCertificationStatementQuestion}) {
    for (char c : piece) text[at++] = c;
    text[at++] = '\n';
  }
  return text;
}

inline constexpr std::array<char, kStatementTextLength> kStatementTextBytes = JoinStatementLines();

}  // namespace internal

// The hashed statement: title, first line, paragraph and question, each ended by a line feed.
inline constexpr std::string_view kCertificationStatementText{internal::kStatementTextBytes.data(),
                                                              internal::kStatementTextBytes.size()};

static_assert(kCertificationStatementTitle.size() == 43);
static_assert(kCertificationStatementFirstLine.size() == 69);
static_assert(kCertificationStatementParagraph.size() == 339);
static_assert(kCertificationStatementQuestion.size() == 29);
static_assert(kCertificationStatementText.size() == 484);

}  // namespace quorbelix::rights
