/*
 * Checks how often a generated-detail pack is really read and what a caller gets in between. The
 * cache tests inject the clock and the reader, so time passes when a test adds to it and a
 * repeated read shows as a higher count. Further tests cover the read that a record makes once,
 * the conversion of UTF-8 paths, and the process-wide read, which works on real pack files copied
 * into scratch folders. An empty pack identity is the sign that no pack was delivered.
 */
#include "renderer/attempt/generated_detail_pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/platform.h"
#include "platform/system_facts.h"
#include "tests/support/test_support.h"

namespace quorbelix::native {
namespace {

namespace fs = std::filesystem;
using inference::GeneratedFeaturePack;

constexpr std::int64_t kMs = 1'000'000;

// A cache on a clock the test moves, over a reader that counts its calls and answers with
// `answer` (a pack whose identity names the call, or a failure).
struct CountedCache {
  std::int64_t now = 5'000 * kMs;
  int reads = 0;
  Status answer;
  // Both callbacks hold `this`, so the struct has to stay where it was built: a copied or moved
  // cache would go on using the clock and counter of the old object.
  GeneratedFeaturePackCache cache{[this] { return now; },
                                  [this](const fs::path& path, int, GeneratedFeaturePack& pack) {
                                    ++reads;
                                    // Cleared before the answer is looked at, so a failing read
                                    // hands back an empty identity in place of what the caller had
                                    // in it.
                                    pack = {};
                                    if (answer.ok())
                                      pack.identity = path.string() + "#" + std::to_string(reads);
                                    return answer;
                                  }};

  Status Read(const std::string& path, GeneratedFeaturePack& pack, int choice = 1) {
    return cache.Read(path, choice, pack);
  }
};

TEST(GeneratedFeaturePackCache, AnEntryAnswersForOneSecond) {
  CountedCache c;
  GeneratedFeaturePack pack;
  ASSERT_TRUE(c.Read("/packs/a", pack).ok());
  EXPECT_EQ(pack.identity, "/packs/a#1");
  c.now += 500 * kMs;
  ASSERT_TRUE(c.Read("/packs/a", pack).ok());
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(pack.identity, "/packs/a#1");
  // 999,999,999 ns after the read still answers; 1.2 s after it reads again.
  c.now += 499'999'999;
  ASSERT_TRUE(c.Read("/packs/a", pack).ok());
  EXPECT_EQ(c.reads, 1);
  // 500 + 499.999999 + 200.000001 ms make 1.2 s since the read. Had the hits in between renewed
  // the entry, it would be 0.2 s old here and still answer.
  c.now += 200 * kMs + 1;
  ASSERT_TRUE(c.Read("/packs/a", pack).ok());
  EXPECT_EQ(c.reads, 2);
  EXPECT_EQ(pack.identity, "/packs/a#2");
  EXPECT_EQ(c.cache.Entries(), 1u);

  // The choice is part of the entry: another choice reads on its own.
  ASSERT_TRUE(c.Read("/packs/a", pack, 0).ok());
  EXPECT_EQ(c.reads, 3);
  EXPECT_EQ(c.cache.Entries(), 2u);
}

TEST(GeneratedFeaturePackCache, AReadOfAnotherPathDropsOnlyExpiredEntries) {
  CountedCache c;
  GeneratedFeaturePack pack;
  ASSERT_TRUE(c.Read("/packs/old", pack).ok());
  c.now += 600 * kMs;
  ASSERT_TRUE(c.Read("/packs/young", pack).ok());
  c.now += 600 * kMs;  // "old" is 1.2 s old, "young" 0.6 s
  ASSERT_TRUE(c.Read("/packs/third", pack).ok());
  EXPECT_EQ(c.cache.Entries(), 2u);
  // Answered from the cache at 0.6 s: the count stays at the three first reads, and the identity
  // is the one made by the second of them.
  ASSERT_TRUE(c.Read("/packs/young", pack).ok());
  EXPECT_EQ(c.reads, 3);
  EXPECT_EQ(pack.identity, "/packs/young#2");
}

TEST(GeneratedFeaturePackCache, AFailureIsCachedForOneSecondToo) {
  CountedCache c;
  c.answer =
      Status::Error(StatusCode::kFailedPrecondition,
                    "Generated detail models are not installed. Repair the Quorbelix model installation.");
  GeneratedFeaturePack pack;
  pack.identity = "stale";
  Status status = c.Read("/packs/a", pack);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, c.answer.message);
  EXPECT_TRUE(pack.identity.empty());

  c.answer = Status::Ok();  // the pack is installed meanwhile
  // At 0.9 s the failure still answers although a read would now succeed; at 1.1 s, after the next
  // step, the pack is read.
  c.now += 900 * kMs;
  status = c.Read("/packs/a", pack);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(c.reads, 1);
  c.now += 200 * kMs;
  EXPECT_TRUE(c.Read("/packs/a", pack).ok());
  EXPECT_EQ(c.reads, 2);
  EXPECT_EQ(pack.identity, "/packs/a#2");
}

TEST(GeneratedFeaturePackCache, AThrowingReadStoresNothing) {
  bool thrown = false;
  // The clock stands still at 0, so an entry left by the throwing read could not expire and would
  // show in the count of entries.
  GeneratedFeaturePackCache cache([] { return std::int64_t{0}; },
                                  [&thrown](const fs::path&, int, GeneratedFeaturePack&) -> Status {
                                    if (!thrown) {
                                      thrown = true;
                                      throw std::runtime_error("read failed");
                                    }
                                    return Status::Ok();
                                  });
  GeneratedFeaturePack pack;
  EXPECT_THROW((void)cache.Read("/packs/a", 1, pack), std::runtime_error);
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_TRUE(cache.Read("/packs/a", 1, pack).ok());
  EXPECT_EQ(cache.Entries(), 1u);
}

TEST(ReadGeneratedFeaturePackOnce, ReadsOnceAndOnlyWithGeneratedDetailAndUhdDetailOn) {
  const struct {
    const char* name;
    bool generated;
    int uhd;
    int reads;
  } cases[] = {
      {"generated detail off", false, 1, 0},
      {"UHD detail reprojection off", true, 0, 0},
      {"both on", true, 2, 1},
  };
  for (const auto& entry : cases) {
    int reads = 0;
    GeneratedFeaturePackOnce once;
    once.choice = GeneratedDetailChoice(entry.generated);
    once.uhd_detail_reprojection = entry.uhd;
    once.path = "/packs/once";
    // A status the reader does not give: finding it afterwards shows that the read was skipped and
    // left the record alone.
    once.status = Status::Error(StatusCode::kUnavailable, "prior");
    once.read = [&reads](const std::string& path, int choice, GeneratedFeaturePack& pack) {
      ++reads;
      pack.identity = path + ":" + std::to_string(choice);
      // The read fails on purpose, yet counts as the one attempt: the second call must not try
      // again.
      return Status::Error(StatusCode::kFailedPrecondition, "read");
    };
    ReadGeneratedFeaturePackOnce(once);
    ReadGeneratedFeaturePackOnce(once);
    EXPECT_EQ(reads, entry.reads) << entry.name;
    EXPECT_EQ(once.attempted, entry.reads == 1) << entry.name;
    EXPECT_EQ(once.status.message, entry.reads == 1 ? "read" : "prior") << entry.name;
    EXPECT_EQ(once.pack.identity, entry.reads == 1 ? "/packs/once:1" : "") << entry.name;
  }
}

TEST(FileSystemPathFromUtf8, KeepsEveryByteAndNothingNormalises) {
  // The 22 bytes hold "." and ".." components, a non-ASCII name and 0xff, which valid UTF-8 does
  // not contain; the path has to keep them as they stand.
  const std::string bytes = std::string("/packs/./x/../caf\xc3\xa9/\xff\x01", 22) + "pack.json";
  const fs::path path = FileSystemPathFromUtf8(bytes);
  EXPECT_EQ(path.native(), bytes);
  EXPECT_TRUE(FileSystemPathFromUtf8("").empty());
  EXPECT_FALSE(GeneratedPackPathNormalized(bytes));
  EXPECT_FALSE(GeneratedPackPathNormalized(""));
}

// The process-wide read goes through the confined pack read: a valid pack outside the two known
// folders is refused, and the same pack in the user's folder is read.
TEST(ReadAvailableGeneratedFeaturePackCached, ReadsOnlyTheKnownPackFolders) {
  testing::ScratchDirectory scratch;
  // Both settings are in place before a pack folder is asked for, so the folders lie below the
  // scratch directory, which is declared first and so destroyed last.
  testing::ScopedEnvironment data("XDG_DATA_HOME", (scratch.path() / "data").c_str());
  platform::PlatformOverrides overrides;
  overrides.local_application_support = scratch.path() / "shared";
  platform::ScopedPlatformOverrides scoped(overrides);
  const fs::path shipped = testing::BuildPath("runtime/model-packs/generated-detail-v1");
  const auto install = [&shipped](const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"pack.json", "realesr-general-x4v3.onnx"}) {
      fs::copy_file(shipped / name, folder / name, fs::copy_options::overwrite_existing);
    }
    return (folder / "pack.json").string();
  };

  const std::string elsewhere = install(scratch.path() / "elsewhere");
  GeneratedFeaturePack pack;
  // The files are the same as in the accepted read below, so the folder is the one thing that can
  // cause the refusal.
  const Status refused = ReadAvailableGeneratedFeaturePackCached(elsewhere, 1, pack);
  EXPECT_EQ(refused.code, StatusCode::kFailedPrecondition);
  EXPECT_TRUE(pack.identity.empty());

  const std::string user = install(UserGeneratedDetailDirectory());
  ASSERT_TRUE(ReadAvailableGeneratedFeaturePackCached(user, 1, pack).ok());
  EXPECT_EQ(pack.realesrgan.path, UserGeneratedDetailDirectory() / "realesr-general-x4v3.onnx");
  // Choice 0 succeeds with an empty pack, though the path is good and `pack` still holds the one
  // just read.
  EXPECT_TRUE(ReadAvailableGeneratedFeaturePackCached(user, 0, pack).ok());
  EXPECT_TRUE(pack.identity.empty());
}

}  // namespace
}  // namespace quorbelix::native
