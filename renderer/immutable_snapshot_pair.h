#pragma once
// Two write-once-ish slots published beside an immutable shared value, read together.
//
// Each slot holds a shared pointer to a const value; a published value is never changed, only
// replaced as a whole. Every replacement raises the pair's version by 1, wrapping from the
// largest value to 1, so a pair that was ever published never reports version 0 and a reader
// can tell an older measurement from a newer one. One mutex guards both slots and the version;
// values themselves are read outside it. Never throws but for allocation of the shared record.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace quorbelix::native {

// The version after `version`: version + 1, except that the largest value (and 0's successor
// path through wrap-around) lands on 1, never on 0.
constexpr std::uint64_t NextSnapshotVersion(std::uint64_t version) {
  return version == std::numeric_limits<std::uint64_t>::max() ? 1 : version + 1;
}

template <typename First, typename Second>
class ImmutableSnapshotPair {
 public:
  struct Snapshot {
    std::shared_ptr<const First> first;
    std::shared_ptr<const Second> second;
    std::uint64_t version = 0;  // 0 until the first publication
  };

  Snapshot LoadBoth() const {
    std::lock_guard lock(mutex_);
    return {first_, second_, version_};
  }

  // Installs `value` only when the first slot is empty; returns what the slot holds afterwards.
  std::shared_ptr<const First> PublishFirstIfEmpty(First&& value) {
    return PublishFirstIf([](const First* held, const First&) { return held == nullptr; }, std::move(value));
  }

  // Replaces the first slot when predicate(held or null, value) says so; returns the slot's
  // content afterwards.
  template <typename Predicate>
  std::shared_ptr<const First> PublishFirstIf(Predicate&& predicate, First&& value) {
    return PublishIf(first_, std::forward<Predicate>(predicate), std::move(value));
  }

  template <typename Predicate>
  std::shared_ptr<const Second> PublishSecondIf(Predicate&& predicate, Second&& value) {
    return PublishIf(second_, std::forward<Predicate>(predicate), std::move(value));
  }

 private:
  template <typename T, typename Predicate>
  std::shared_ptr<const T> PublishIf(std::shared_ptr<const T>& slot, Predicate&& predicate, T&& value) {
    // Built before the lock so that the allocation and the move stay outside it.
    auto candidate = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    if (predicate(slot.get(), *candidate)) {
      slot = std::move(candidate);
      version_ = NextSnapshotVersion(version_);
    }
    return slot;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const First> first_;
  std::shared_ptr<const Second> second_;
  std::uint64_t version_ = 0;
};

}  // namespace quorbelix::native
