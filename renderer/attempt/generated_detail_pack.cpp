/*
 * Answers pack reads from a list of recent results and calls the injected reader on a miss. An
 * attempt enters through ReadGeneratedFeaturePackOnce, which latches its flag and goes to the
 * process-wide cache unless the attempt carries its own read function. The lock is held just to
 * search or replace entries, so status and pack are handed out as copies that later insertions
 * cannot disturb.
 */
#include "renderer/attempt/generated_detail_pack.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorbelix::native {
namespace {

constexpr std::int64_t kEntryLifetimeNs = 999'999'999;

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::filesystem::path FileSystemPathFromUtf8(std::string_view utf8) {
  std::filesystem::path::string_type native;
  native.reserve(utf8.size());
  for (const char byte : utf8) {
    native.push_back(byte);
  }
  return std::filesystem::path(std::move(native));
}

bool GeneratedPackPathNormalized(std::string_view pack_path) {
  const std::filesystem::path converted = FileSystemPathFromUtf8(pack_path);
  return inference::NormalizeGeneratedFeaturePackPath(converted).native() != converted.native();
}

GeneratedFeaturePackCache::GeneratedFeaturePackCache(Clock clock, Reader reader)
    : clock_(std::move(clock)), reader_(std::move(reader)) {}

Status GeneratedFeaturePackCache::Read(const std::string& path, int choice,
                                       inference::GeneratedFeaturePack& pack) {
  // Taken before the read, so an entry's age includes its own read: one that took 300 ms answers
  // for about 700 ms more.
  const std::int64_t now = clock_();
  // An entry stamped 5,000,000,000 still answers at 5,999,999,999 and misses at 6,000,000,000. A
  // stamp later than now, left by a parallel read, gives a negative age and counts as young.
  const auto young = [now](const Entry& entry) { return now - entry.time_ns <= kEntryLifetimeNs; };
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.path == path && entry.choice == choice && young(entry)) {
        pack = entry.pack;
        return entry.status;
      }
    }
  }
  Entry fresh{path, choice, now, Status::Ok(), {}};
  fresh.status = reader_(FileSystemPathFromUtf8(path), choice, fresh.pack);
  pack = fresh.pack;
  // Copied before fresh is moved into the list, after which its members hold no dependable value.
  Status status = fresh.status;
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return (entry.path == path && entry.choice == choice) || !young(entry);
  });
  entries_.push_back(std::move(fresh));
  return status;
}

std::size_t GeneratedFeaturePackCache::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Status ReadAvailableGeneratedFeaturePackCached(const std::string& path, int choice,
                                               inference::GeneratedFeaturePack& pack) {
  // Never destroyed: renders may still read it while the process exits.
  static GeneratedFeaturePackCache* const cache =
      new GeneratedFeaturePackCache(SteadyNanoseconds, inference::ReadAvailableGeneratedFeaturePack);
  return cache->Read(path, choice, pack);
}

void ReadGeneratedFeaturePackOnce(GeneratedFeaturePackOnce& once) {
  if (once.attempted || once.choice == 0 || once.uhd_detail_reprojection == 0) {
    return;
  }
  // Set before the call, so a reader that throws is not tried again by this attempt.
  once.attempted = true;
  once.status = once.read ? once.read(once.path, once.choice, once.pack)
                          : ReadAvailableGeneratedFeaturePackCached(once.path, once.choice, once.pack);
}

}  // namespace quorbelix::native
