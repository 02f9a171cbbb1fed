// The signed list of installed runtime files: its signature, its format, and the files it names.

#include "model_set/installation_integrity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <string>

#include "tests/model_set/installed_runtime.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native::runtime {
namespace {

using testing::ReadWholeFile;

// Checks the verification of a signed file list by building a small installed folder, signing it
// with a fresh key pair and then damaging one thing at a time. SignedFolder writes the payload,
// the list and the signature, and its Verify runs the real check on that folder with the matching
// public key. ExpectRefused pins down both the status code and the start of the message, so a
// refusal for some other reason fails the test. The last test leaves SignedFolder aside and checks
// the build's own runtime folder against the compiled key.
void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A folder with one file, a list naming it, and a signature made with a key of the test's own.
class SignedFolder {
 public:
  // The steps depend on one another: libsodium must be initialised before the key pair is drawn,
  // and the digest must be known before the list that carries it can be composed and signed.
  SignedFolder() {
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so later fixtures in the same process pass with 1.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_.data(), secret_key_);
    std::filesystem::create_directories(scratch_.path() / "models");
    Write(scratch_.path() / "models" / "a.bin", "payload");
    unsigned char digest[crypto_hash_sha256_BYTES];
    // 7 is the length of "payload" without its terminating null; the same number is the size field
    // of the list entry below.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>("payload"), 7);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    list_ = std::string(kInstallationIntegrityHeader) + "\n7 " + hex + " models/a.bin\n";
    Sign(list_);
  }

  // Writes `list` and a valid signature of it.
  void Sign(const std::string& list) {
    Write(Root() / kInstallationIntegrityListName, list);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                         secret_key_);
    // Two digits per byte and a terminating null: 2 * 64 + 1 = 129 characters, of which 128 reach
    // the signature file.
    char hex[2 * crypto_sign_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    Write(Root() / kInstallationIntegritySignatureName, std::string(hex) + "\n");
  }

  Status Verify() const { return VerifyInstallationIntegrity(Root(), public_key_, {}); }
  const std::filesystem::path& Root() const { return scratch_.path(); }
  const std::string& List() const { return list_; }

 private:
  testing::ScratchDirectory scratch_;
  InstallationPublicKey public_key_{};
  // Kept after construction so that a test can sign a replacement list under the same public key.
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES]{};
  // The valid list. Sign writes other text to disk without changing this copy, so a test can
  // return to a good folder with Sign(List()).
  std::string list_;
};

void ExpectRefused(const Status& status, const std::string& prefix) {
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  // Searching backwards from position 0 can match only at index 0, which makes this a prefix test;
  // the rest of the message is left open.
  EXPECT_EQ(status.message.rfind(prefix, 0), 0u) << status.message;
}

TEST(InstallationIntegrityTest, AcceptsASignedListWhoseFilesMatch) {
  SignedFolder folder;
  EXPECT_TRUE(folder.Verify().ok()) << folder.Verify().message;
}

TEST(InstallationIntegrityTest, RefusesATamperedListOrSignature) {
  SignedFolder folder;
  std::string list = folder.List();
  // The last character is the newline, so the file now ends in a space and a newline, one byte
  // longer than the text that was signed.
  list.back() = ' ';
  Write(folder.Root() / kInstallationIntegrityListName, list + "\n");
  ExpectRefused(folder.Verify(), "Installation integrity signature does not match: ");

  // Puts the valid list back with its signature, so that the next refusals can come from the
  // signature file alone.
  folder.Sign(folder.List());
  // 128 characters is the right length for a 64-byte signature in hex, but 'g' is not a hex digit.
  Write(folder.Root() / kInstallationIntegritySignatureName, std::string(128, 'g'));
  ExpectRefused(folder.Verify(), "Installation integrity signature is malformed: ");
  Write(folder.Root() / kInstallationIntegritySignatureName, std::string((1u << 20) + 1, 'a'));
  ExpectRefused(folder.Verify(), "Installation integrity signature is too large: ");
  std::filesystem::remove(folder.Root() / kInstallationIntegritySignatureName);
  ExpectRefused(folder.Verify(), "Installation integrity signature is missing: ");
  // The signature file is already gone here, yet the expected message is about the list: its size
  // is checked before the signature is missed.
  Write(folder.Root() / kInstallationIntegrityListName, folder.List() + std::string(1u << 20, '\n'));
  ExpectRefused(folder.Verify(), "Installation integrity list is too large: ");
  std::filesystem::remove(folder.Root() / kInstallationIntegrityListName);
  ExpectRefused(folder.Verify(), "Installation integrity list is missing: ");
}

TEST(InstallationIntegrityTest, RefusesAChangedFile) {
  SignedFolder folder;
  // Two letters are swapped and the length stays at 7, so a size comparison cannot notice the
  // change and only the digest can.
  Write(folder.Root() / "models" / "a.bin", "paylaod");
  ExpectRefused(folder.Verify(), "Validation model SHA-256 mismatch: ");
}

TEST(InstallationIntegrityTest, RefusesSignedListsThatNameUnsafeOrMalformedEntries) {
  // Well formed, but not the digest of the file on disk. The entries must be refused as malformed,
  // not as a mismatch.
  const std::string digest(64, 'a');
  const std::string header = std::string(kInstallationIntegrityHeader) + "\n";
  const std::string bad_lists[] = {
      header,                                                                      // no file
      header + "7 " + digest + " ../outside.bin\n",                                // leaves the folder
      header + "7 " + digest + " /etc/passwd\n",                                   // absolute
      header + "7 " + digest + " models/./a.bin\n",                                // not canonical
      header + "7 " + digest + " models/a.bin\n7 " + digest + " models/a.bin\n",   // twice
      header + "7 " + digest + " models/a.bin\n7 " + digest + " models//a.bin\n",  // twice, spelt apart
      header + "7 " + std::string(64, 'A') + " models/a.bin\n",                    // upper-case digest
      header + "x7 " + digest + " models/a.bin\n",                                 // size
      header + "7 " + digest + " models/a.bin",                                    // unterminated line
      "quorbelix-installation-integrity-v2\n7 " + digest + " models/a.bin\n",
  };
  for (const auto& list : bad_lists) {
    SignedFolder folder;
    // Each bad list gets a valid signature, so the refusal has to come from reading the list and
    // not from the signature check.
    folder.Sign(list);
    ExpectRefused(folder.Verify(), "Installation integrity list is malformed: ");
  }
}

TEST(InstallationIntegrityTest, TheBuildSignsItsRuntimeFolderForTheCompiledKey) {
  testing::InstalledRuntime installed;
  EXPECT_TRUE(VerifyInstallationIntegrity(installed.RuntimeRoot(), InstalledRuntimePublicKey(), {}).ok());
  // The plug-in carries the public key only: the build's secret key stays in the build folder.
  const std::string list = ReadWholeFile(installed.RuntimeRoot() / kInstallationIntegrityListName);
  // The leading space and the newline make the match cover the whole path field, so a longer path
  // with the same ending does not count.
  EXPECT_NE(list.find(" models/v1/landmark.onnx\n"), std::string::npos);
  EXPECT_NE(list.find(" model-manifest.json\n"), std::string::npos);
}

}  // namespace
}  // namespace quorbelix::native::runtime
