#pragma once
// The generated-detail pack as a render attempt sees it: read at most once per attempt, lazily,
// through a process-wide cache whose entries answer for one second, so that a playback touches
// the file system at most once a second per pack path and choice.
//
// The process-wide cache reads packs only through inference::ReadAvailableGeneratedFeaturePack,
// which accepts nothing but the descriptors of the two known pack folders. A failed read is
// cached like a successful one: every reader during that second gets the same failure, and the
// first read after it sees a pack installed meanwhile.
//
// Threading: the caches may be read from any thread. Their mutex guards only the entry list; the
// pack read itself runs without it, so two renders that miss at the same moment both read and
// the later insertion replaces the earlier entry. GeneratedFeaturePackOnce belongs to one attempt
// and its render worker thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "detail/generated/generated_feature_pack.h"

namespace quorbelix::native {

// A path whose native string is exactly `utf8`, byte for byte: no conversion, no normalisation.
std::filesystem::path FileSystemPathFromUtf8(std::string_view utf8);

// The "pack_path_normalized" field of the generated-detail line: whether
// NormalizeGeneratedFeaturePackPath changes the converted pack path.
bool GeneratedPackPathNormalized(std::string_view pack_path);

// A cache of pack reads by (path, choice) whose entries live one second (an age of at most
// 999,999,999 ns answers). A miss reads outside the lock; afterwards the list drops every entry of
// the same pair and every expired one (the others keep their order) and appends the new entry.
// An exception thrown by the reader propagates and nothing is stored.
class GeneratedFeaturePackCache {
 public:
  using Clock = std::function<std::int64_t()>;  // steady time in nanoseconds
  using Reader = std::function<Status(const std::filesystem::path& path, int choice,
                                      inference::GeneratedFeaturePack& pack)>;

  GeneratedFeaturePackCache(Clock clock, Reader reader);
  GeneratedFeaturePackCache(const GeneratedFeaturePackCache&) = delete;
  GeneratedFeaturePackCache& operator=(const GeneratedFeaturePackCache&) = delete;

  // The cached read's status; `pack` receives the entry's pack (empty after a failure).
  Status Read(const std::string& path, int choice, inference::GeneratedFeaturePack& pack);
  std::size_t Entries() const;

 private:
  struct Entry {
    std::string path;
    int choice = 0;
    std::int64_t time_ns = 0;
    Status status;
    inference::GeneratedFeaturePack pack;
  };

  Clock clock_;
  Reader reader_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The process-wide cache on the steady clock over inference::ReadAvailableGeneratedFeaturePack;
// created on first use and kept for the life of the process.
Status ReadAvailableGeneratedFeaturePackCached(const std::string& path, int choice,
                                               inference::GeneratedFeaturePack& pack);

// The generated-detail choice of the control `generated_feature_detail`: 1 when on, else 0.
inline int GeneratedDetailChoice(bool generated_feature_detail) {
  return generated_feature_detail ? inference::kGeneratedDetailRealEsrgan : inference::kGeneratedDetailNone;
}

// The attempt's once-per-attempt pack read and what it leaves.
struct GeneratedFeaturePackOnce {
  int choice = 0;  // GeneratedDetailChoice
  int uhd_detail_reprojection = 0;
  std::string path;  // the effect's pack path, UTF-8
  // Empty: ReadAvailableGeneratedFeaturePackCached.
  std::function<Status(const std::string& path, int choice, inference::GeneratedFeaturePack& pack)> read;

  bool attempted = false;
  Status status;
  inference::GeneratedFeaturePack pack;
};

// Does nothing after the first read, nor while the choice or the UHD detail reprojection is 0
// (the flag and the status then stay as they were). Otherwise sets the attempted flag and reads
// the pack into `once.pack`, its status into `once.status`.
void ReadGeneratedFeaturePackOnce(GeneratedFeaturePackOnce& once);

}  // namespace quorbelix::native
