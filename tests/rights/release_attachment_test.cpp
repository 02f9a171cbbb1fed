/*
 * Checks release attachments against exact messages, from serialising and parsing through the
 * label to import and export. An empty message means success, so the helpers return the message
 * and the tables compare it with the expected text. The helpers also confirm that a refusal leaves
 * the caller's output as it was. The in-memory cases share one table; the import and export tests
 * work in a scratch directory, where hooks on the file calls make a chosen call fail or change the
 * file midway.
 */
#include "rights/release_attachment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/rights_file_calls.h"
#include "rights/certification.h"
#include "rights/crypto.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

namespace io = platform::rights_io;
namespace fs = std::filesystem;
using quorbelix::testing::ScratchDirectory;
using namespace quorbelix::rights::testing;

const std::string kSource(64, 'a');
// The 9-byte first line and 301 pattern bytes make 310, one more than a multiple of 3, hence the
// two pads. The pad-missing case relies on this when it cuts the last byte of a record.
const std::string kPdf = "%PDF-1.7\n" + PatternBytes(301, 3);  // Base64 ends in "=="
const std::string kJpeg = "\xff\xd8\xff\xe0" + PatternBytes(200, 4);

// The messages are spelled out here, so a change of wording in the code under test fails these
// tests.
const char* const kFileNameMessage = "The attachment filename is invalid or too long.";
const char* const kTypeMessage = "Choose a PDF, JPG or PNG whose contents match its file extension.";
const char* const kSizeMessage = "Choose a non-empty PDF, JPG or PNG no larger than 5 MiB.";
const char* const kSourceOrDateMessage = "The attachment source or date is invalid.";
const char* const kIntegrityMessage =
    "The embedded release failed its integrity check. Attach the original file again.";
const char* const kCorruptMessage = "The embedded release is corrupt.";
const char* const kUnsupportedMessage = "The embedded release is corrupt or unsupported.";
const char* const kNoReleaseMessage = "No valid embedded release is available.";
const char* const kReadMessage = "The release could not be read completely. Try again.";
const char* const kWriteMessage = "Cannot write the release copy to the selected location.";

// Builds an attachment whose digest matches its content, so that a case can break one rule at a
// time. The name, type and content are not checked here, which lets cases pass invalid ones.
ReleaseAttachment Attachment(std::string name, std::string content,
                             std::string media_type = "application/pdf") {
  ReleaseAttachment attachment{std::move(name), std::move(media_type), {},
                               kSource,         "1700000000",          std::move(content)};
  // Hashes the member, because the content parameter has already been moved from.
  EXPECT_EQ(Sha256Hex(attachment.content, attachment.content_sha256), ReceiptStatus::kOk);
  return attachment;
}

// Returns the serialiser's message, empty on success. The marker text in the output shows whether
// a refused attachment wrote anything.
std::string SerializeMessage(const ReleaseAttachment& attachment) {
  std::string record = "untouched";
  const std::string message = SerializeReleaseAttachment(attachment, record);
  if (!message.empty()) {
    EXPECT_EQ(record, "untouched");
  }
  return message;
}

// For attachments that must serialise; a refusal is reported as a test failure at this point.
std::string Record(const ReleaseAttachment& attachment) {
  std::string record;
  EXPECT_EQ(SerializeReleaseAttachment(attachment, record), "");
  return record;
}

// Returns the parser's message, empty on success. The output starts as a complete attachment, so a
// refusal that had already stored some fields would differ from the copy.
std::string ParseMessage(const std::string& record) {
  ReleaseAttachment parsed = Attachment("kept.pdf", kPdf);
  const ReleaseAttachment before = parsed;
  const std::string message = ParseReleaseAttachment(record, parsed);
  if (!message.empty()) {
    EXPECT_EQ(parsed, before);
  }
  return message;
}

// Replaces line `index` (0-based) of a record.
std::string WithLine(std::string record, int index, const std::string& line) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = record.find('\n', begin) + 1;
  const std::size_t end = index == 6 ? record.size() : record.find('\n', begin);
  return record.replace(begin, end - begin, line);
}

// The record inside always belongs to kSource; edit_source is the source being edited, so passing
// another value gives the label for a different source.
std::string LabelFor(const std::string& name, const std::string& edit_source) {
  return ReleaseAttachmentLabel({Record(Attachment(name, kPdf)), edit_source, false});
}

TEST(ReleaseAttachmentTest, SerializeThenParseGivesTheSameAttachment) {
  // The accented letters take two bytes each in UTF-8, so this also covers a name beyond ASCII.
  const ReleaseAttachment original = Attachment("Release form \xc3\xa9t\xc3\xa9.jpeg", kJpeg, "image/jpeg");
  const std::string record = Record(original);
  EXPECT_TRUE(record.starts_with("QVRA1\n"));
  // Seven lines need only six line feeds, since the content line ends the record without one.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 6);
  ReleaseAttachment parsed;
  ASSERT_EQ(ParseReleaseAttachment(record, parsed), "");
  EXPECT_EQ(parsed, original);
}

TEST(ReleaseAttachmentTest, EveryRuleHasItsMessage) {
  const std::string good = Record(Attachment("release.pdf", kPdf));
  std::string changed_byte = Attachment("release.pdf", kPdf).content;
  // Byte 10 lies after the 9-byte first line, so the content still looks like a PDF and only the
  // digest can reveal the change.
  changed_byte[10] ^= 0x01;
  std::string changed_content;
  ASSERT_TRUE(crypto::Base64Encode(changed_byte, changed_content));
  // Encoded by hand, because the serialiser refuses a name of 237 + 4 = 241 bytes and could not
  // produce such a record.
  std::string name_241;
  ASSERT_TRUE(crypto::Base64Encode(std::string(237, 'n') + ".pdf", name_241));
  const std::string name_240 = std::string(236, 'n') + ".pdf";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

  // Each case holds a function rather than a result, so it runs inside its own trace and any fault
  // it sets lasts only for that run.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  // Several cases sit on a limit. In the label, a 41-byte name is cut to 37 bytes and three dots,
  // 40 in all. With 36 letters before a two-byte character, a cut at 37 would split that
  // character, so the name stops at 36 and the 41 bytes compared reach the bracket.
  const std::vector<Case> cases = {
      // Serialize applies the rules in order.
      {"name-of-240-bytes", [&] { return SerializeMessage(Attachment(name_240, kPdf)); }, ""},
      {"name-of-241-bytes", [&] { return SerializeMessage(Attachment("n" + name_240, kPdf)); },
       kFileNameMessage},
      {"name-dot", [] { return SerializeMessage(Attachment(".", kPdf)); }, kFileNameMessage},
      {"name-dot-dot", [] { return SerializeMessage(Attachment("..", kPdf)); }, kFileNameMessage},
      {"name-with-colon", [] { return SerializeMessage(Attachment("a:b.pdf", kPdf)); }, kFileNameMessage},
      {"name-with-slash", [] { return SerializeMessage(Attachment("a/b.pdf", kPdf)); }, kFileNameMessage},
      {"name-with-control", [] { return SerializeMessage(Attachment("a\x7f.pdf", kPdf)); }, kFileNameMessage},
      {"name-without-dot", [] { return SerializeMessage(Attachment("release", kPdf)); }, kTypeMessage},
      {"jpeg-in-capitals", [] { return SerializeMessage(Attachment("scan.JPEG", kJpeg, "image/jpeg")); }, ""},
      {"jpeg-named-png", [] { return SerializeMessage(Attachment("scan.png", kJpeg, "image/jpeg")); },
       kTypeMessage},
      {"png", [&] { return SerializeMessage(Attachment("scan.png", png, "image/png")); }, ""},
      {"stored-type-differs", [] { return SerializeMessage(Attachment("scan.pdf", kPdf, "image/png")); },
       kTypeMessage},
      {"four-bytes-like-pdf", [] { return SerializeMessage(Attachment("scan.pdf", "%PDF")); }, kTypeMessage},
      {"empty-content", [] { return SerializeMessage(Attachment("scan.pdf", "")); }, kSizeMessage},
      {"content-over-5-mib",
       [] {
         // The 5 signature bytes and the limit less 4 add up to one byte over the limit.
         return SerializeMessage(
             Attachment("scan.pdf", "%PDF-" + std::string(kMaximumReleaseContentBytes - 4, 'x')));
       },
       kSizeMessage},
      {"upper-case-source",
       [] {
         ReleaseAttachment a = Attachment("scan.pdf", kPdf);
         // Set after the digest was computed over the content, which stays correct, so the source
         // is the only thing wrong.
         a.source_sha256 = std::string(64, 'A');
         return SerializeMessage(a);
       },
       kSourceOrDateMessage},
      {"time-of-13-digits",
       [] {
         ReleaseAttachment a = Attachment("scan.pdf", kPdf);
         a.attached_at = "1234567890123";
         return SerializeMessage(a);
       },
       kSourceOrDateMessage},
      {"wrong-digest",
       [] {
         ReleaseAttachment a = Attachment("scan.pdf", kPdf);
         // Swaps the first digit for a different valid one: the digest keeps its form and fails
         // only when compared with the content.
         a.content_sha256[0] = a.content_sha256[0] == '0' ? '1' : '0';
         return SerializeMessage(a);
       },
       kIntegrityMessage},
      {"hashing-unavailable",
       [] {
         // Built before the fault is set, because Attachment hashes the content itself and would
         // fail its own expectation.
         const ReleaseAttachment a = Attachment("scan.pdf", kPdf);
         crypto::ScopedCryptoFaults faults({.hash = true});
         return SerializeMessage(a);
       },
       kIntegrityMessage},
      // Parse: the structure first, then the same rules.
      {"empty-record", [] { return ParseMessage(""); }, kNoReleaseMessage},
      {"record-over-limit", [] { return ParseMessage(std::string(kMaximumReleaseRecordBytes + 1, '\n')); },
       kNoReleaseMessage},
      {"missing-line-feed", [&] { return ParseMessage(good.substr(0, good.find('\n', 80))); },
       kCorruptMessage},
      {"line-over-1024-bytes", [&] { return ParseMessage(WithLine(good, 5, std::string(1025, '1'))); },
       kCorruptMessage},
      {"line-of-1024-bytes-parses-on",
       [&] { return ParseMessage(WithLine(good, 5, std::string(1024, '1'))); }, kSourceOrDateMessage},
      {"other-version", [&] { return ParseMessage(WithLine(good, 0, "QVRA2")); }, kUnsupportedMessage},
      {"unused-bits-set", [&] { return ParseMessage(WithLine(good, 1, "QR==")); }, kUnsupportedMessage},
      {"pad-missing", [&] { return ParseMessage(good.substr(0, good.size() - 1)); }, kUnsupportedMessage},
      {"line-feed-after-content", [&] { return ParseMessage(good + "\n"); }, kUnsupportedMessage},
      {"decoded-name-of-241-bytes", [&] { return ParseMessage(WithLine(good, 1, name_241)); },
       kUnsupportedMessage},
      {"empty-name", [&] { return ParseMessage(WithLine(good, 1, "")); }, kFileNameMessage},
      {"content-byte-changed", [&] { return ParseMessage(WithLine(good, 6, changed_content)); },
       kIntegrityMessage},
      {"base64-unavailable",
       [&] {
         // Only Base64 is made to fail, so ParseMessage can still hash the attachment it prepares
         // for the output.
         crypto::ScopedCryptoFaults faults({.base64 = true});
         return ParseMessage(good);
       },
       kUnsupportedMessage},
      // The label.
      {"label-empty", [] { return ReleaseAttachmentLabel({}); },
       "PDF, JPG or PNG, up to 5 MiB. Saved on Yes; shared with the project."},
      {"label-same-source", [] { return LabelFor("release.pdf", kSource); },
       "release.pdf (" + std::to_string(kPdf.size()) +
           " bytes)\nEmbedded; shared with project. Saved on Yes."},
      {"label-other-source", [] { return LabelFor("release.pdf", std::string(64, 'b')); },
       "release.pdf (" + std::to_string(kPdf.size()) +
           " bytes)\nAttached for a different source; shared with project."},
      {"label-41-ascii-bytes", [] { return LabelFor(std::string(37, 'x') + ".pdf", kSource).substr(0, 41); },
       std::string(37, 'x') + "... "},
      {"label-cut-before-a-character",
       [] { return LabelFor(std::string(36, 'x') + "\xc3\xa9tude.pdf", kSource).substr(0, 41); },
       std::string(36, 'x') + "... ("},
      {"label-of-a-damaged-record",
       [] {
         // A non-empty record without any line feed: the label shows the parser's message instead
         // of a file name.
         return ReleaseAttachmentLabel({"QVRA1", kSource, false});
       },
       kCorruptMessage},
  };
  for (const Case& c : cases) {
    // All cases fail at the same expectation, so the trace is what names the one that broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

// Gives each test its own scratch directory, since gtest constructs a new fixture object for every
// test.
class ReleaseAttachmentFileTest : public ::testing::Test {
 protected:
  fs::path PathOf(const std::string& name) const { return scratch_.path() / name; }
  fs::path Make(const std::string& name, const std::string& bytes) const {
    WriteFile(PathOf(name), bytes);
    return PathOf(name);
  }
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.path()))
      names.push_back(entry.path().filename());
    // Directory iteration has no specified order, so the names are sorted to make them comparable
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDirectory scratch_;
};

TEST_F(ReleaseAttachmentFileTest, ImportEmbedsTheFileForTheEditsSource) {
  // 5 signature bytes and the limit less 5 make exactly the largest content allowed.
  const std::string content = "%PDF-" + std::string(kMaximumReleaseContentBytes - 5, 'x');
  ReleaseAttachmentEdit edit{"", kSource, false};
  ASSERT_EQ(ImportReleaseAttachment(Make("Consent.PDF", content), edit), "");
  EXPECT_TRUE(edit.changed);
  ReleaseAttachment parsed;
  ASSERT_EQ(ParseReleaseAttachment(edit.record, parsed), "");
  // The extension in capitals is accepted, and the name is stored as it was, not in lower case.
  EXPECT_EQ(parsed.file_name, "Consent.PDF");
  EXPECT_EQ(parsed.content, content);
  EXPECT_EQ(parsed.source_sha256, kSource);
  EXPECT_EQ(parsed.media_type, "application/pdf");
}

TEST_F(ReleaseAttachmentFileTest, ImportRefusalsLeaveTheEditUnchanged) {
  fs::create_directory(PathOf("folder.pdf"));
  // One byte over the limit: 5 signature bytes and the limit less 4.
  const fs::path oversized = Make("big.pdf", "%PDF-" + std::string(kMaximumReleaseContentBytes - 4, 'x'));
  const fs::path pdf = Make("release.pdf", kPdf);
  // Counts file opens in the oversized case alone; its hook captures this by reference, so it must
  // outlive the table.
  int opens = 0;
  struct Case {
    const char* name;
    fs::path file;
    std::string source;
    io::FileCallHooks hooks;
    std::string expected;
  };
  // The cases run in order and several share release.pdf. The one that makes the file grow comes
  // last because it leaves the file changed.
  const std::vector<Case> cases = {
      {"missing", PathOf("none.pdf"), kSource, {}, "Choose a regular PDF, JPG or PNG file."},
      {"directory", PathOf("folder.pdf"), kSource, {}, "Choose a regular PDF, JPG or PNG file."},
      {"empty", Make("empty.pdf", ""), kSource, {}, kSizeMessage},
      // One byte over the limit is refused before the file is opened.
      {"over-5-mib",
       oversized,
       kSource,
       {.before =
            [&](io::FileCall call, const std::string&, int) {
              // Counts the open without disturbing it: returning 0 lets the call go ahead, while
              // the failing hooks return a non-zero value.
              if (call == io::FileCall::kOpen) ++opens;
              return 0;
            }},
       kSizeMessage},
      {"wrong-extension", Make("release.png", kPdf), kSource, {}, kTypeMessage},
      {"no-source-identity", pdf, "", {}, kSourceOrDateMessage},
      {"read-fails",
       pdf,
       kSource,
       {.before = [](io::FileCall call, const std::string&,
                     int) { return call == io::FileCall::kRead ? 5 : 0; }},
       kReadMessage},
      {"file-grew",
       pdf,
       kSource,
       {.after =
            [&](io::FileCall call, const std::string&, int) {
              // The size check makes the file grow only once, from 310 to 311 bytes, even if the
              // import reads several times.
              if (call == io::FileCall::kRead && fs::file_size(pdf) == kPdf.size())
                WriteFile(pdf, kPdf + "+");
            }},
       kReadMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record and flag start with known values, so any write by a refused import shows up
    // below.
    ReleaseAttachmentEdit edit{"previous", c.source, false};
    {
      // The inner block removes the hooks before the edit is checked and before the next case
      // starts.
      io::ScopedFileCallHooks hooks(c.hooks);
      EXPECT_EQ(ImportReleaseAttachment(c.file, edit), c.expected);
    }
    EXPECT_EQ(edit.record, "previous");
    EXPECT_FALSE(edit.changed);
  }
  // Zero shows that the oversized file was refused by its size, without being opened.
  EXPECT_EQ(opens, 0);
}

TEST_F(ReleaseAttachmentFileTest, ExportWritesTheDocumentOrLeavesThePreviousFile) {
  const std::string record = Record(Attachment("release.pdf", kPdf));
  const fs::path destination = PathOf("copy.pdf");
  ASSERT_EQ(ExportReleaseAttachment(destination, record), "");
  EXPECT_EQ(ReadFile(destination), kPdf);

  WriteFile(destination, "the user's earlier file");
  // Breaks the export at three successive stages. Even when the final rename fails, the earlier
  // file must still hold its own bytes.
  for (const io::FileCall failing : {io::FileCall::kWrite, io::FileCall::kClose, io::FileCall::kRename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    {
      io::ScopedFileCallHooks hooks(
          {.before = [&](io::FileCall call, const std::string&, int) { return call == failing ? 28 : 0; }});
      EXPECT_EQ(ExportReleaseAttachment(destination, record), kWriteMessage);
    }
    // Read after the block has ended, so the failing hook no longer applies.
    EXPECT_EQ(ReadFile(destination), "the user's earlier file");
    // The folder must hold nothing but the earlier file, so a failed export may not leave a
    // partial copy under another name.
    EXPECT_EQ(FolderNames(), std::vector<std::string>{"copy.pdf"});
  }
  // Dropping the first byte spoils the version line, so the record is refused with the parser's
  // message and no destination file appears.
  EXPECT_EQ(ExportReleaseAttachment(PathOf("other.pdf"), record.substr(1)), kUnsupportedMessage);
  EXPECT_FALSE(fs::exists(PathOf("other.pdf")));
}

}  // namespace
}  // namespace quorbelix::rights
