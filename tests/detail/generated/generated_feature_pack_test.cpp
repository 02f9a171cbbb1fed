/*
 * Checks how a generated detail pack is located, parsed and accepted, by laying out real folders
 * below a scratch directory and comparing status messages. The fixture redirects the known pack
 * folders into that directory through an environment variable and a platform override, and takes
 * the expected digest and size from the shipped pack. Tests install a copy, altered or not, then
 * hand its descriptor to one reader or let the other choose between the folders. The output pack
 * is often seeded with a stale identity, because a refused read must leave that field empty. The
 * last test needs no files and only turns clock counts into decimal text.
 */
#include "detail/generated/generated_feature_pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "core/platform.h"
#include "platform/system_facts.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using platform::DirectoryDomain;
using platform::DirectoryKind;
using platform::PlatformOverrides;
using platform::ScopedPlatformOverrides;
using quorbelix::testing::BuildPath;
using quorbelix::testing::ScopedEnvironment;
using quorbelix::testing::ScratchDirectory;

constexpr char kModel[] = "realesr-general-x4v3.onnx";
// Several refusals share this message: an oversized descriptor, a descriptor that resolves outside
// the known folders, and an installed folder with no pack in it. A test that expects it must
// therefore rule out the other causes by its layout.
constexpr char kMissing[] = "Generated detail model pack is missing or invalid.";
constexpr char kChanged[] = "Optional artifact is missing or has changed: realesr-general-x4v3.onnx";
constexpr char kByteCount[] = "Invalid optional artifact byte count.";
constexpr char kMalformed[] = "Missing or malformed optional artifact: realesrgan";
constexpr char kUntrusted[] = "Generated detail model pack is not trusted.";

// Binary mode keeps the bytes as they are, which matters because model files pass through here
// too. A file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Replaces the whole file. The temporary stream closes at the end of its statement, so the content
// is on disk before the caller reads it back.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The byte count is spliced in as raw JSON text, not as a number, so a case can supply 1024.0,
// 3e9, .nan or even a quoted string.
std::string Descriptor(const std::string& file, const std::string& sha256, const std::string& bytes) {
  return "{\"schema\": \"quorbelix.generated-detail.v1\", \"realesrgan\": {\"file\": \"" + file +
         "\", \"sha256\": \"" + sha256 + "\", \"bytes\": " + bytes + "}}\n";
}

// The two known pack folders below a scratch tree, with the shipped stand-in pack at hand.
class GeneratedFeaturePackTest : public ::testing::Test {
 protected:
  GeneratedFeaturePackTest() {
    PlatformOverrides overrides;
    overrides.local_application_support = scratch_.path() / "shared";
    overrides_.emplace(overrides);
    shipped_ = BuildPath("runtime/model-packs/generated-detail-v1");
    const std::string descriptor = ReadText(shipped_ / "pack.json");
    // The search text is 11 characters long, so the sum lands on the first digest digit. The
    // shipped descriptor must keep exactly this spacing around the colon. A SHA-256 digest in
    // hexadecimal takes 64 characters.
    const auto start = descriptor.find("\"sha256\": \"") + 11;
    sha256_ = descriptor.substr(start, 64);
    // Measured from the model file rather than parsed, so comparing it with a pack that was read
    // also checks the count the descriptor declares.
    bytes_ = fs::file_size(shipped_ / kModel);
  }

  // Installs the shipped model and the given descriptor (the shipped one when empty).
  fs::path Install(const fs::path& folder, const std::string& descriptor = {}) {
    fs::create_directories(folder);
    // Overwriting is needed because tests install repeatedly into one folder, and an earlier case
    // may have resized the model there.
    fs::copy_file(shipped_ / kModel, folder / kModel, fs::copy_options::overwrite_existing);
    WriteText(folder / "pack.json", descriptor.empty() ? ReadText(shipped_ / "pack.json") : descriptor);
    return folder / "pack.json";
  }

  // Keeps the right file name and digest and varies only the count; an empty argument stands for
  // the true size.
  std::string Valid(const std::string& bytes = {}) {
    return Descriptor(kModel, sha256_, bytes.empty() ? std::to_string(bytes_) : bytes);
  }

  // Declared first because the members below build on its path; members are destroyed in reverse
  // order, so the redirections end before the directory object does.
  ScratchDirectory scratch_;
  ScopedEnvironment data_{"XDG_DATA_HOME", (scratch_.path() / "data").c_str()};
  // Optional because the override values are put together in the constructor body, after the
  // members have been initialised.
  std::optional<ScopedPlatformOverrides> overrides_;
  fs::path shipped_;
  std::string sha256_;
  std::uintmax_t bytes_ = 0;
};

TEST_F(GeneratedFeaturePackTest, ShippedPackReadsFromEitherFolderAndInstalledWins) {
  const fs::path user = Install(UserGeneratedDetailDirectory());
  GeneratedFeaturePack pack;
  // An empty project path with only the user's folder filled leads the reader to the user's pack.
  ASSERT_TRUE(ReadAvailableGeneratedFeaturePack("", 1, pack).ok());
  EXPECT_EQ(pack.realesrgan.path, UserGeneratedDetailDirectory() / kModel);
  EXPECT_EQ(pack.realesrgan.bytes, bytes_);
  EXPECT_EQ(pack.realesrgan.sha256, sha256_);
  // DescriptorTable puts the smallest accepted count at 1024, so the shipped model has to lie
  // above that floor.
  EXPECT_GT(pack.realesrgan.bytes, 1024u);

  Install(InstalledGeneratedDetailDirectory());
  // Both folders now hold the same pack and the user's descriptor is passed in explicitly, yet the
  // installed one must be chosen.
  ASSERT_TRUE(ReadAvailableGeneratedFeaturePack(user, 1, pack).ok());
  EXPECT_EQ(pack.realesrgan.path, InstalledGeneratedDetailDirectory() / kModel);
  // Three lines at least: canonical descriptor path, descriptor text, model file time.
  EXPECT_EQ(pack.identity.rfind(
                fs::weakly_canonical(InstalledGeneratedDetailDirectory() / "pack.json").string(), 0),
            0u);
}

TEST_F(GeneratedFeaturePackTest, ChoicesAndLocations) {
  GeneratedFeaturePack pack;
  // Planted so that the check after the call proves the output was reset, even though choice 0
  // succeeds without reading a pack.
  pack.identity = "stale";
  EXPECT_TRUE(ReadAvailableGeneratedFeaturePack("", 0, pack).ok());
  EXPECT_TRUE(pack.identity.empty());

  // Neither known folder exists yet, which gives a message of its own, unlike the folder that
  // exists but is empty further down.
  Status status = ReadAvailableGeneratedFeaturePack("", 1, pack);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message,
            "Generated detail models are not installed. Repair the Quorbelix model installation.");

  const fs::path user = Install(UserGeneratedDetailDirectory());
  // A usable pack is in place by now, so the refusal can only come from the choice value.
  EXPECT_EQ(ReadAvailableGeneratedFeaturePack("", 2, pack).message, "Invalid generated detail choice.");
  EXPECT_TRUE(pack.identity.empty());

  // A present but empty installed folder wins and fails; the user's pack is not consulted.
  fs::create_directories(InstalledGeneratedDetailDirectory());
  EXPECT_EQ(ReadAvailableGeneratedFeaturePack(user, 1, pack).message, kMissing);

  PlatformOverrides failing;
  failing.failing_directory_lookups.insert({DirectoryKind::kApplicationSupport, DirectoryDomain::kLocal});
  ScopedPlatformOverrides scoped(failing);
  status = ReadAvailableGeneratedFeaturePack(user, 1, pack);
  // The cause of the failed lookup follows the colon, so only the fixed beginning is compared.
  EXPECT_EQ(status.message.rfind("Cannot locate generated detail models: ", 0), 0u) << status.message;
}

TEST_F(GeneratedFeaturePackTest, DescriptorTable) {
  const fs::path folder = UserGeneratedDetailDirectory();
  const std::string valid = Valid();
  struct Case {
    const char* name;
    std::string descriptor;
    std::uintmax_t model_bytes;  // 0: the shipped model
    const char* message;         // null: success
  };
  std::string padded_max = valid;
  // Spaces after the opening brace change the size but not the JSON meaning. A 200-byte descriptor
  // would get 65336 of them and end at exactly 65536 bytes; the next row adds one more to cross
  // the limit.
  padded_max.insert(1, 65536 - valid.size(), ' ');
  // Rows that shrink the model keep count and file in step, 1024 with 1024 and 1023 with 1023, so
  // a size mismatch cannot be what refuses them. The upper limit is probed with 1073741825, one
  // above 2^30. The digest of 64 letters has a valid form and the right size, so it gets as far as
  // the trusted list.
  const Case cases[] = {
      {"exactly 65536 bytes", padded_max, 0, nullptr},
      {"65537 bytes", padded_max + " ", 0, kMissing},
      {"bytes as a real", Valid(std::to_string(bytes_) + ".0"), 0, nullptr},
      {"1024.0 passes the count and meets the trusted list", Valid("1024.0"), 1024, kUntrusted},
      {"1023", Valid("1023"), 1023, kByteCount},
      {"2^30 + 1", Valid("1073741825"), 0, kByteCount},
      {"3e9", Valid("3e9"), 0, kByteCount},
      {"a fraction", Valid("1245.5"), 0, kByteCount},
      {"NaN", Valid(".nan"), 0, kByteCount},
      {"uppercase digest", Descriptor(kModel, "A" + sha256_.substr(1), std::to_string(bytes_)), 0, kChanged},
      {"63-character digest", Descriptor(kModel, sha256_.substr(1), std::to_string(bytes_)), 0, kChanged},
      {"model one byte longer", valid, bytes_ + 1, kChanged},
      {"sub-folder file", Descriptor(std::string("sub/") + kModel, sha256_, std::to_string(bytes_)), 0,
       kMalformed},
      {"other file name", Descriptor("model.onnx", sha256_, std::to_string(bytes_)), 0, kMalformed},
      {"bytes as text", Valid("\"1245\""), 0, kMalformed},
      {"foreign digest of the right size", Descriptor(kModel, std::string(64, 'a'), std::to_string(bytes_)),
       0, kUntrusted},
      {"other schema", "{\"schema\": \"quorbelix.generated-detail.v2\"}", 0,
       "Unsupported generated detail pack schema."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for every row and puts the shipped model back, so a resize in one row does not leak
    // into the next.
    const fs::path descriptor = Install(folder, c.descriptor);
    if (c.model_bytes != 0) {
      std::string content = ReadText(folder / kModel);
      // Cuts the model short or pads it with zero bytes; the row that asks for one byte more gains
      // a single trailing zero.
      content.resize(c.model_bytes, '\0');
      WriteText(folder / kModel, content);
    }
    GeneratedFeaturePack pack;
    pack.identity = "stale";
    const Status status = ReadGeneratedFeaturePack(descriptor, 1, pack);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message;
      EXPECT_FALSE(pack.identity.empty());
    } else {
      EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
      EXPECT_EQ(status.message, c.message);
      EXPECT_TRUE(pack.identity.empty());
    }
  }

  GeneratedFeaturePack pack;
  // The JSON breaks off after the colon, so parsing itself fails. The parser's own text follows
  // the fixed beginning and is not compared.
  WriteText(folder / "pack.json", "{\"schema\": ");
  const Status status = ReadGeneratedFeaturePack(folder / "pack.json", 1, pack);
  EXPECT_EQ(status.message.rfind("Cannot read generated detail model pack: ", 0), 0u) << status.message;
}

TEST_F(GeneratedFeaturePackTest, IdentityFollowsModelTimeAndDescriptorText) {
  const fs::path descriptor = Install(UserGeneratedDetailDirectory());
  GeneratedFeaturePack first, touched, resaved;
  ASSERT_TRUE(ReadGeneratedFeaturePack(descriptor, 1, first).ok());
  const fs::path model = UserGeneratedDetailDirectory() / kModel;
  // Moves only the time stamp, with the model bytes unchanged. Three seconds still shows on file
  // systems that store times in two-second steps.
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(3));
  ASSERT_TRUE(ReadGeneratedFeaturePack(descriptor, 1, touched).ok());
  EXPECT_NE(touched.identity, first.identity);
  std::string text = ReadText(descriptor);
  // Extra spaces after the first colon leave the JSON meaning alone but alter the text. The result
  // is compared with the touched pack, whose model time is the same, so the text alone must
  // account for the new identity.
  text.insert(text.find(':') + 1, "   ");
  WriteText(descriptor, text);
  ASSERT_TRUE(ReadGeneratedFeaturePack(descriptor, 1, resaved).ok());
  EXPECT_NE(resaved.identity, touched.identity);
  EXPECT_EQ(resaved.realesrgan.sha256, first.realesrgan.sha256);
}

TEST_F(GeneratedFeaturePackTest, PacksAreConfinedToTheKnownFoldersAndTheTrustedList) {
  // Each case lays out the scratch tree and names the descriptor a reader is handed: only a
  // trusted pack whose descriptor resolves, links followed, to one of the two known folders is read.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  const fs::path user = UserGeneratedDetailDirectory();
  struct Case {
    const char* name;
    std::function<fs::path()> layout;  // returns the descriptor path handed to the reader
    const char* message;               // null: read
  };
  const Case cases[] = {
      {"a trusted pack outside both folders", [&] { return Install(elsewhere); }, kMissing},
      {"a dot-dot escape from the user folder",
       [&] {
         Install(user);
         Install(elsewhere);
         // The user folder must exist for the dot-dot to resolve through it. If it were /s/data/p,
         // the path would be /s/data/p/../../elsewhere/pack.json, which begins inside the known
         // folder and ends in /s/elsewhere.
         return user / ".." / fs::relative(elsewhere, user.parent_path()) / "pack.json";
       },
       kMissing},
      {"a link from outside into the user folder",
       [&] {
         Install(user);
         const fs::path link = scratch_.path() / "link.json";
         fs::create_symlink(user / "pack.json", link);
         return link;
       },
       nullptr},
      {"the user folder's descriptor linked out",
       [&] {
         Install(elsewhere);
         fs::create_directories(user);
         fs::create_symlink(elsewhere / "pack.json", user / "pack.json");
         return user / "pack.json";
       },
       kMissing},
      // The known folders are taken as the system resolves them: a user who keeps the folder
      // elsewhere behind a link still has it read (its model must be trusted all the same).
      {"the user folder itself a link",
       [&] {
         Install(elsewhere);
         fs::create_directories(user.parent_path());
         // Creating the link fails if something already has that name, so this row depends on the
         // loop having removed the user folder first.
         fs::create_symlink(elsewhere, user);
         return user / "pack.json";
       },
       nullptr},
      {"a model digest not on the trusted list",
       [&] { return Install(user, Descriptor(kModel, std::string(64, 'a'), std::to_string(bytes_))); },
       kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    // The previous row may have left a link here; remove_all deletes the link itself and does not
    // follow it. Removing a path that does not exist is no error, so the first row passes through
    // as well.
    fs::remove_all(user);
    fs::remove(scratch_.path() / "link.json");
    const fs::path descriptor = c.layout();
    GeneratedFeaturePack pack;
    const Status status = ReadGeneratedFeaturePack(descriptor, 1, pack);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message;
      // The reported path has its links followed: where the user folder is a link, the model is
      // expected below the linked directory.
      EXPECT_EQ(pack.realesrgan.path, fs::canonical(user) / kModel);
    } else {
      EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
      EXPECT_EQ(status.message, c.message);
      EXPECT_TRUE(pack.identity.empty());
    }
  }

  // The project's own path is never read in place of a known folder, nor when neither exists.
  fs::remove_all(user);
  const fs::path outside = Install(elsewhere);
  GeneratedFeaturePack pack;
  // The pack at this path is complete, yet it is refused. An empty path with no known folder gives
  // the "not installed" message instead, as ChoicesAndLocations shows.
  EXPECT_EQ(ReadAvailableGeneratedFeaturePack(outside, 1, pack).message, kMissing);
}

TEST(FileClockCountIdentityTest, FullSignedRange) {
  // Built in unsigned arithmetic because 2^127 does not fit the signed type; after subtracting one
  // it does.
  const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const __int128 min = -max - 1;
  EXPECT_EQ(detail::FileClockCountIdentity(0), "0");
  EXPECT_EQ(detail::FileClockCountIdentity(-7), "-7");
  EXPECT_EQ(detail::FileClockCountIdentity(1234567890123456789), "1234567890123456789");
  EXPECT_EQ(detail::FileClockCountIdentity(max), "170141183460469231731687303715884105727");
  // The magnitude here is one more than max, ending in 728 instead of 727, so it cannot be held as
  // a positive __int128. Negating the value before formatting would overflow.
  EXPECT_EQ(detail::FileClockCountIdentity(min), "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace quorbelix::inference
