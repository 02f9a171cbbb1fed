/*
 * Checks the keys by which a source is recognised. A locator combines a file's canonical path and
 * status with a digest of sampled bytes, while an identity hashes the whole content; sequences
 * build both from their frames. The small helpers at the top wrap the calls that must succeed and
 * compute a reference digest by separate means. Hooks around the file calls let the tests count
 * reads, pretend another file system, make a call fail or change a file at a chosen moment. Most
 * failure tests also check that an earlier value in the output is cleared.
 */
#include "rights/source_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rights_file_calls.h"
#include "rights/crypto.h"
#include "tests/rights/rights_test_files.h"
#include "tests/support/test_support.h"

namespace quorbelix::rights {
namespace {

namespace io = platform::rights_io;
using quorbelix::testing::ScratchDirectory;
using testing::PatchByteKeepingTimes;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

std::string Locator(const std::filesystem::path& path) {
  std::string locator;
  EXPECT_EQ(ResolveRegularFileLocator(path.native(), locator), SourceLedgerStatus::kOk) << path;
  return locator;
}

// Takes the current locator first, because the identity call refuses one that no longer matches
// the file.
std::string Identity(const std::filesystem::path& path, SourceReuseStamp* stamp = nullptr) {
  std::string identity;
  EXPECT_EQ(ComputeRegularFileIdentity(path.native(), Locator(path), {}, identity, stamp),
            SourceLedgerStatus::kOk);
  return identity;
}

std::string SampledDigest(const std::filesystem::path& path) {
  std::string digest;
  EXPECT_EQ(ComputeSampledContentDigest(path.native(), digest), SourceLedgerStatus::kOk);
  return digest;
}

// Reference for the sampled digest: the preamble followed by the listed byte ranges.
std::string ReferenceSampledDigest(const std::string& bytes,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  crypto::Sha256 hash;
  // The preamble is a label, a zero byte that ends it, and the file size as a big-endian 64-bit
  // number. Including the size separates files of different length whose sampled bytes agree.
  EXPECT_TRUE(hash.Begin() && hash.Update("quorbelix-sampled-content-v1") && hash.UpdateByte(0) &&
              hash.UpdateBigEndian64(bytes.size()));
  // The ranges are hashed in the order listed, so they must be given in the order in which the
  // code under test reads them.
  for (const auto& [offset, length] : ranges) EXPECT_TRUE(hash.Update(bytes.data() + offset, length));
  crypto::Sha256Digest digest{};
  std::string hex;
  EXPECT_TRUE(hash.Finish(digest) && crypto::HexEncode(digest, hex));
  return hex;
}

// Turns 64 hex digits back into 32 bytes, two digits at a time: byte 1 comes from characters 2 and
// 3.
std::array<std::uint8_t, 32> DecodeDigest(const std::string& hex) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

TEST(SourceKeys, EmptyFileHasALocatorAndTheIdentityOfNoBytes) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "empty.mov";
  WriteFile(path, "");
  const std::string locator = Locator(path);
  EXPECT_TRUE(IsWellFormedLocator(locator));
  // After the prefix comes the SHA-256 of zero bytes, so an empty file counts as a valid source
  // and not as an error.
  EXPECT_EQ(
      Identity(path),
      "quorbelix-source:file-sha256-v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With no ranges only the preamble is hashed, with a size of zero.
  EXPECT_EQ(SampledDigest(path), ReferenceSampledDigest("", {}));
}

TEST(SourceKeys, SamplingSwitchesFromWholeFileToThreeWindowsAbove196608Bytes) {
  ScratchDirectory scratch;
  // The limit is three windows of 65,536 bytes, 196,608 in all. Up to that size the sample is the
  // whole file; one byte more and it becomes three windows.
  for (const std::size_t size : {std::size_t{196608}, std::size_t{196609}}) {
    const auto path = scratch.path() / ("clip-" + std::to_string(size));
    const std::string bytes = PatternBytes(size, static_cast<std::uint32_t>(size));
    WriteFile(path, bytes);
    const bool whole = size == 196608;
    // For 196,609 bytes the middle window starts at (196609 - 65536) / 2, rounded down to 65,536,
    // and ends before 131,072. The last one starts at 131,073, which leaves exactly one byte
    // unsampled.
    const std::vector<std::pair<std::size_t, std::size_t>> ranges =
        whole ? std::vector<std::pair<std::size_t, std::size_t>>{{0, size}}
              : std::vector<std::pair<std::size_t, std::size_t>>{
                    {0, 65536}, {65536, 65536}, {size - 65536, 65536}};
    EXPECT_EQ(SampledDigest(path), ReferenceSampledDigest(bytes, ranges)) << size;

    // Byte 131,072 lies in the whole-file sample but between the middle and end windows.
    const std::string locator = Locator(path);
    const std::string identity = Identity(path);
    // Inverting the bits guarantees a different value. Size and modification time stay as they
    // were, so only the sampled digest can reveal the edit to the locator.
    PatchByteKeepingTimes(path, 131072, static_cast<char>(~bytes[131072]));
    // The locator is expected to change only for the smaller file. The identity on the next line
    // changes for both, since it reads every byte.
    EXPECT_EQ(Locator(path) != locator, whole) << size;
    EXPECT_NE(Identity(path), identity) << size;
  }
}

TEST(SourceKeys, HardLinksHaveTheirOwnLocatorsAndOneIdentity) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  const auto link = scratch.path() / "link.mov";
  WriteFile(path, PatternBytes(300000));
  std::filesystem::create_hard_link(path, link);
  // Both names lead to the same inode and bytes; the canonical path is what sets their locators
  // apart.
  EXPECT_NE(Locator(path), Locator(link));
  EXPECT_EQ(Identity(path), Identity(link));
  // A symbolic link resolves to its target's canonical path.
  const auto symlink = scratch.path() / "symlink.mov";
  std::filesystem::create_symlink(path, symlink);
  EXPECT_EQ(Locator(symlink), Locator(path));
}

// Rebuilds the locator from separately gathered fields and compares it with what the resolver
// returns, so a change to the fields or their values shows up here.
TEST(SourceKeys, LocatorDigestsTheDocumentedFields) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  WriteFile(path, PatternBytes(5000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  internal::SampledLocatorFields fields;
  fields.mode = "file-stat-sampled-v2";
  fields.canonical_path = std::filesystem::canonical(path).native();
  fields.size = 5000;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2,000,000,005.
  fields.modification_time_nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  fields.inode = st.st_ino;
  // The field takes the 32 raw bytes, not their hex text.
  fields.sampled_digest = DecodeDigest(SampledDigest(path));
  std::string stable, synthesised, other_inode;
  fields.inode_stable = true;
  ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, stable), SourceLedgerStatus::kOk);
  fields.inode_stable = false;
  ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, synthesised), SourceLedgerStatus::kOk);
  fields.inode += 1;
  ASSERT_EQ(internal::ComposeSampledSourceLocator(fields, other_inode), SourceLedgerStatus::kOk);
  EXPECT_EQ(synthesised, other_inode);  // no inode in the digest without stable inodes
  EXPECT_NE(stable, synthesised);

  // This relies on the scratch directory being on a file system whose inodes are treated as
  // stable.
  EXPECT_EQ(Locator(path), stable);
  for (const char* type : {"msdos", "exfat"}) {
    // Replaces the reported file system type for one round of the loop. For these two types the
    // resolver must leave the inode out, as the composed locator without it shows.
    io::ScopedFileCallHooks hooks({{}, {}, std::string(type)});
    EXPECT_EQ(Locator(path), synthesised) << type;
  }
  // The hook fails the file system query with EIO and lets the other calls through. When the type
  // cannot be learned, the inode is treated as unstable and the locator is still produced.
  io::ScopedFileCallHooks failing_statfs({[](io::FileCall call, const std::string&, int) {
                                            return call == io::FileCall::kFileSystemStatus ? EIO : 0;
                                          },
                                          {},
                                          {}});
  EXPECT_EQ(Locator(path), synthesised);
}

TEST(SourceKeys, RepeatedLocatorOfAnUnchangedFileReadsNothing) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  WriteFile(path, PatternBytes(1000000));
  std::size_t sampled_reads = 0;
  // Counts positioned reads, the ones that fetch the sample windows, after each has been made.
  io::ScopedFileCallHooks hooks({{},
                                 [&](io::FileCall call, const std::string&, int) {
                                   if (call == io::FileCall::kPositionedRead) ++sampled_reads;
                                 },
                                 {}});
  const std::string first = Locator(path);
  EXPECT_EQ(sampled_reads, 3u);  // three 64 KiB windows
  // The second request gives the same locator with the counter still at three, so the sampled
  // digest was remembered and not read again.
  EXPECT_EQ(Locator(path), first);
  EXPECT_EQ(sampled_reads, 3u);
  // Appending changes the size, so the remembered value no longer applies and three more windows
  // are read.
  std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  EXPECT_NE(Locator(path), first);
  EXPECT_EQ(sampled_reads, 6u);
}

TEST(SourceKeys, PathsThatAreNotRegularFiles) {
  ScratchDirectory scratch;
  // Starts with a value so that the later check for an empty string shows that the failures
  // cleared it.
  std::string out = "stale";
  // An empty path is an invalid argument, unlike a path that is well formed but leads to no
  // regular file.
  EXPECT_EQ(ResolveRegularFileLocator("", out), SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(ResolveRegularFileLocator(scratch.path().native(), out), SourceLedgerStatus::kNotRegularFile);
  EXPECT_EQ(ResolveRegularFileLocator((scratch.path() / "missing.mov").native(), out),
            SourceLedgerStatus::kNotRegularFile);
  WriteFile(scratch.path() / "file", "x");
  // A path that goes on below a regular file cannot exist; it gets the same status as a missing
  // file or a directory.
  EXPECT_EQ(ResolveRegularFileLocator((scratch.path() / "file" / "below").native(), out),
            SourceLedgerStatus::kNotRegularFile);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ComputeSampledContentDigest(scratch.path().native(), out), SourceLedgerStatus::kNotRegularFile);
}

TEST(SourceKeys, FileThatGrowsBeforeItIsOpenedHasChanged) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  WriteFile(path, PatternBytes(1000));
  bool grown = false;
  // The first hook runs before a call is made, and returning 0 lets the call go ahead. The append
  // thus falls between the resolver's look at the path and its opening of the file.
  io::ScopedFileCallHooks hooks({[&](io::FileCall call, const std::string& opened, int) {
                                   if (call == io::FileCall::kOpen && opened == path.native() && !grown) {
                                     // Set before the append, so the file grows only once even if
                                     // it is opened again.
                                     grown = true;
                                     std::ofstream(path, std::ios::binary | std::ios::app) << "more";
                                   }
                                   return 0;
                                 },
                                 {},
                                 {}});
  std::string locator;
  // A size that differs between the two looks must give an error and no locator, since a key
  // mixing both states would describe neither.
  EXPECT_EQ(ResolveRegularFileLocator(path.native(), locator), SourceLedgerStatus::kFileChanged);
  EXPECT_TRUE(locator.empty());
}

TEST(SourceKeys, FileChangedWhileHashedIsReported) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  // Chunks are 262,144 bytes, so byte 500,000 lies in the second of three. It is rewritten after
  // the first chunk was hashed and before its own is read.
  WriteFile(path, PatternBytes(600000));
  const std::string locator = Locator(path);
  int reads = 0;
  io::ScopedFileCallHooks hooks({{},
                                 [&](io::FileCall call, const std::string&, int) {
                                   // Rewrite a byte after the first chunk was hashed.
                                   if (call == io::FileCall::kRead && ++reads == 1) {
                                     // The byte is replaced in place, so the length stays the same
                                     // and cannot give the change away.
                                     std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
                                     file.seekp(500000);
                                     file.put('z');
                                   }
                                 },
                                 {}});
  std::string identity = "stale";
  // Both outputs start out filled and the stamp starts out valid, which lets the checks below show
  // that a failure resets them.
  SourceReuseStamp stamp{"stale", true};
  EXPECT_EQ(ComputeRegularFileIdentity(path.native(), locator, {}, identity, &stamp),
            SourceLedgerStatus::kFileChanged);
  EXPECT_TRUE(identity.empty());
  EXPECT_FALSE(stamp.valid);
  EXPECT_TRUE(stamp.text.empty());
}

TEST(SourceKeys, IdentityNeedsTheCurrentLocatorAndHonoursCancellation) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  WriteFile(path, PatternBytes(700000));
  const std::string locator = Locator(path);
  std::string identity;
  std::string upper = locator;
  // Puts an uppercase hex digit at the end: A when the last character is a letter, F when it is a
  // digit, since digits sort below 'a'. Locators are lowercase only, so this one is malformed.
  upper.back() = upper.back() >= 'a' ? 'A' : 'F';
  EXPECT_EQ(ComputeRegularFileIdentity(path.native(), upper, {}, identity),
            SourceLedgerStatus::kInvalidArgument);
  std::string other = locator;
  // Another digit keeps the locator well formed, but it no longer describes this file. That counts
  // as a changed file and not as an invalid argument.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(ComputeRegularFileIdentity(path.native(), other, {}, identity), SourceLedgerStatus::kFileChanged);
  EXPECT_EQ(ComputeRegularFileIdentity(
                path.native(), locator, [] { return true; }, identity),
            SourceLedgerStatus::kCancelled);
  // An exception from the callback counts as a request to cancel and does not escape to the
  // caller.
  EXPECT_EQ(ComputeRegularFileIdentity(
                path.native(), locator, []() -> bool { throw std::runtime_error("x"); }, identity),
            SourceLedgerStatus::kCancelled);
  // The first three polls let the work go on and the fourth stops it, so the callback is asked
  // repeatedly and not only at the start.
  int polls = 0;
  EXPECT_EQ(ComputeRegularFileIdentity(
                path.native(), locator, [&] { return ++polls == 4; }, identity),
            SourceLedgerStatus::kCancelled);  // between chunks
  EXPECT_TRUE(identity.empty());
  {
    // When hashing itself is unavailable the status says so, and is not confused with a problem of
    // the file.
    crypto::ScopedCryptoFaults faults({false, true, false, false});
    EXPECT_EQ(ComputeRegularFileIdentity(path.native(), locator, {}, identity),
              SourceLedgerStatus::kCryptographyUnavailable);
  }
  std::string sha;
  crypto::Sha256Digest digest{};
  // Hashes the whole content in one call as a reference for the chunked computation.
  ASSERT_TRUE(crypto::Sha256Of(ReadFile(path), digest) && crypto::HexEncode(digest, sha));
  EXPECT_EQ(Identity(path), std::string(kRightsSourceIdentityPrefix) + sha);
}

TEST(SourceKeys, ReuseStampFollowsTheFileState) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "clip.mov";
  WriteFile(path, PatternBytes(4000));
  SourceReuseStamp from_identity;
  // Computing an identity can deliver the stamp of the file state it was computed for.
  Identity(path, &from_identity);
  ASSERT_TRUE(from_identity.valid);
  SourceReuseStamp stamp;
  ASSERT_EQ(CaptureSourceReuseStamp(path.native(), Locator(path), stamp), SourceLedgerStatus::kOk);
  EXPECT_TRUE(stamp.valid);
  EXPECT_EQ(stamp.text.size(), 64u);
  // A stamp captured on its own must equal the one that came with the identity. Comparing the two
  // is then enough to tell that the file has not changed since it was hashed.
  EXPECT_EQ(stamp.text, from_identity.text);

  const std::string old_locator = Locator(path);
  std::ofstream(path, std::ios::binary | std::ios::app) << "edit";
  // The locator is from before the edit, so no stamp may be given out: it would tie the old key to
  // the new state.
  EXPECT_EQ(CaptureSourceReuseStamp(path.native(), old_locator, stamp), SourceLedgerStatus::kFileChanged);
  EXPECT_FALSE(stamp.valid);
  // Text that is not a locator at all is rejected as an argument error, even though the file
  // exists.
  EXPECT_EQ(CaptureSourceReuseStamp(path.native(), "not-a-locator", stamp),
            SourceLedgerStatus::kInvalidArgument);
  ASSERT_EQ(CaptureSourceReuseStamp(path.native(), Locator(path), stamp), SourceLedgerStatus::kOk);
  EXPECT_NE(stamp.text, from_identity.text);
}

TEST(SourceKeys, StatusNames) {
  EXPECT_STREQ(ToString(SourceLedgerStatus::kFileChanged), "file-changed");
  EXPECT_STREQ(ToString(SourceLedgerStatus::kDurabilityFailure), "durability-failure");
  EXPECT_STREQ(ToString(SourceLedgerStatus::kInternalFailure), "internal-failure");
  EXPECT_STREQ(ToString(static_cast<SourceLedgerStatus>(15)), "unknown");
}

TEST(SequenceKeys, FrameCountLimitsAndObservationKey) {
  // Exactly 50,000 frames, the largest number accepted. The key is composed from the path texts,
  // so the test creates no such files.
  RightsSequenceSource source{1, 50000, std::vector<std::string>(50000, "/frames/f.png")};
  std::string key;
  ASSERT_EQ(ComposeSequenceObservationKey(source, key), SourceLedgerStatus::kOk);
  EXPECT_EQ(key.size(), 98u);
  EXPECT_EQ(key.substr(0, kSequenceObservationPrefix.size()), kSequenceObservationPrefix);
  std::string changed;
  // Only the last path differs, which shows that the key covers the list to its end.
  source.frame_paths.back() = "/frames/g.png";
  ASSERT_EQ(ComposeSequenceObservationKey(source, changed), SourceLedgerStatus::kOk);
  EXPECT_NE(changed, key);
  // Frame 50,001 crosses the limit. Both sequence calls refuse the source, and the key from before
  // is cleared.
  source.frame_paths.push_back("/frames/h.png");
  EXPECT_EQ(ComposeSequenceObservationKey(source, key), SourceLedgerStatus::kInvalidArgument);
  EXPECT_TRUE(key.empty());
  std::vector<std::string> locators;
  EXPECT_EQ(ResolveSequenceLocator(source, key, &locators, {}), SourceLedgerStatus::kInvalidArgument);
  // An empty list is refused as well, so a sequence has between 1 and 50,000 frames.
  source.frame_paths.clear();
  EXPECT_EQ(ComposeSequenceObservationKey(source, key), SourceLedgerStatus::kInvalidArgument);
  EXPECT_EQ(ResolveSequenceLocator(source, key, &locators, {}), SourceLedgerStatus::kInvalidArgument);
}

TEST(SequenceKeys, MissingFramesHashAsEmptyAndIdentitiesCanBeReused) {
  ScratchDirectory scratch;
  RightsSequenceSource source{10, 13, {}};
  for (int i = 0; i < 4; ++i) {
    const auto frame = scratch.path() / ("f" + std::to_string(i) + ".png");
    // Frame 2 has a path but no file, while the last entry added below has no path at all. Both
    // must be treated as missing, and the other frames get different content through their seeds.
    if (i != 2) WriteFile(frame, PatternBytes(2000, static_cast<std::uint32_t>(i + 7)));
    source.frame_paths.push_back(frame.native());
  }
  source.frame_paths.push_back("");  // a frame without a file
  std::string locator;
  std::vector<std::string> frame_locators;
  ASSERT_EQ(ResolveSequenceLocator(source, locator, &frame_locators, {}), SourceLedgerStatus::kOk);
  // Missing frames keep their slots as empty strings, so the lists stay aligned with the frame
  // paths.
  ASSERT_EQ(frame_locators.size(), 5u);
  EXPECT_TRUE(frame_locators[2].empty());
  EXPECT_TRUE(frame_locators[4].empty());
  EXPECT_EQ(frame_locators[0], Locator(source.frame_paths[0]));
  std::string composed;
  // The range and the frame locators are all that goes into the sequence locator, so composing it
  // directly must give the same text.
  ASSERT_EQ(internal::ComposeSequenceLocator(10, 13, frame_locators, composed), SourceLedgerStatus::kOk);
  EXPECT_EQ(locator, composed);
  EXPECT_TRUE(IsWellFormedLocator(locator));

  std::string identity;
  std::vector<std::string> frame_identities;
  // A value the call could not produce here, so the check below proves that the counter was
  // written.
  std::uint64_t hashed = 99;
  ASSERT_EQ(ComputeSequenceIdentity(source, frame_locators, {}, {}, identity, &frame_identities, &hashed),
            SourceLedgerStatus::kOk);
  // Five frames less the two missing ones.
  EXPECT_EQ(hashed, 3u);
  EXPECT_TRUE(IsWellFormedIdentity(identity));
  // A frame's identity is the same as that of the file on its own, which is what makes it reusable
  // outside this sequence.
  EXPECT_EQ(frame_identities[1], Identity(source.frame_paths[1]));

  // The reuse callback spares the reads of frames it knows.
  const std::string known = frame_identities[0];
  std::string reused_identity;
  ASSERT_EQ(ComputeSequenceIdentity(
                source, frame_locators, {},
                [&](std::string_view frame_locator, std::string& out) {
                  // Returning false tells the caller to hash the frame itself; returning true
                  // means that the identity was supplied.
                  if (frame_locator != frame_locators[0]) return false;
                  out = known;
                  return true;
                },
                reused_identity, nullptr, &hashed),
            SourceLedgerStatus::kOk);
  // Frame 0 is supplied, so only frames 1 and 3 are read. The sequence identity must not depend on
  // where a frame's identity came from.
  EXPECT_EQ(hashed, 2u);
  EXPECT_EQ(reused_identity, identity);

  // A frame that vanished after it was located has changed.
  std::filesystem::remove(source.frame_paths[3]);
  // Frame 3 had a locator, so its absence is a change. Hashing it as empty would yield an identity
  // for a sequence other than the one located.
  EXPECT_EQ(ComputeSequenceIdentity(source, frame_locators, {}, {}, identity, &frame_identities, &hashed),
            SourceLedgerStatus::kFileChanged);
  EXPECT_TRUE(identity.empty());
  // Frames 0 and 1 were finished before the failure. The sequence identity is cleared, but their
  // count and identities remain available.
  EXPECT_EQ(hashed, 2u);
  EXPECT_EQ(frame_identities[1], Identity(source.frame_paths[1]));

  for (const std::string& frame : source.frame_paths) {
    // Frame 2 never existed, which remove reports by returning false and not by throwing.
    if (!frame.empty()) std::filesystem::remove(frame);
  }
  // Single gaps are tolerated, but a sequence without one existing frame is not a source.
  EXPECT_EQ(ResolveSequenceLocator(source, locator, &frame_locators, {}),
            SourceLedgerStatus::kNotRegularFile);
  // The same source now reports cancellation, so the callback is consulted before the lack of
  // frames is reported.
  EXPECT_EQ(ResolveSequenceLocator(source, locator, &frame_locators, [] { return true; }),
            SourceLedgerStatus::kCancelled);
}

}  // namespace
}  // namespace quorbelix::rights
