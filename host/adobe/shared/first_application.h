#pragma once
// Freshly applied instances and the queue of automatic rights work.
//
// When the user applies the effect, the instance is marked as a first application so that the
// automatic rights flow can offer certification once for each source it meets; a mark expires
// 30 minutes after it was made. The registry is process-wide, created on first use and never
// destroyed; its one mutex guards both maps and is never held while another lock of the instance
// machinery is taken (it comes before an instance's own mutex).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quorbelix::adobe {

class ProductionEffectState;

// One queued run of the automatic rights flow.
struct AutomaticRightsWork {
  std::int64_t engine_id = 0;
  std::uint64_t sequence_key = 0;
  std::uint64_t owner_epoch = 0;  // the sequence's observation stamp; also the work's queue key
  std::uint64_t observations_at_queueing = 0;
  std::weak_ptr<ProductionEffectState> instance;
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point queued;
};

class FirstApplicationRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{1800};

  // An empty registry on the given steady clock (empty: the system's steady clock).
  explicit FirstApplicationRegistry(Clock clock = {});
  // The process's registry.
  static FirstApplicationRegistry& Instance();

  // Marks the instance as freshly applied now; an existing mark is kept as it is.
  void Mark(std::int64_t engine_id);
  // Whether an unexpired mark exists.
  bool Pending(std::int64_t engine_id);
  // True once per non-empty key while the mark lives; false afterwards, without a mark or for an
  // empty key.
  bool Take(std::int64_t engine_id, std::string_view key);
  // Whether Take would succeed now for the key: a live mark, a non-empty key not yet taken.
  bool CanTake(std::int64_t engine_id, std::string_view key);
  // Gives a taken key back while the mark lives.
  void Return(std::int64_t engine_id, std::string_view key);
  // Erases the mark; true when there was one (expired ones count as none).
  bool End(std::int64_t engine_id);

  // Empties the queue of automatic rights work.
  void CancelWork() noexcept;
  // Runs `use` on the queue under the registry's mutex.
  template <typename Use>
  auto WithWork(Use&& use) {
    std::lock_guard lock(mutex_);
    return use(work_);
  }

 private:
  struct Application {
    std::chrono::steady_clock::time_point marked;
    std::set<std::string, std::less<>> taken;
  };
  // The live mark of the id, erasing an expired one; null when none. Called under the mutex.
  Application* LiveMark(std::int64_t engine_id);

  Clock clock_;
  std::mutex mutex_;
  std::map<std::uint64_t, AutomaticRightsWork> work_;
  std::map<std::int64_t, Application> marks_;
};

// The process registry's operations.
void MarkFirstApplication(std::int64_t engine_id);
bool FirstApplicationPending(std::int64_t engine_id);
bool TakeFirstApplication(std::int64_t engine_id, std::string_view key);
bool EndFirstApplication(std::int64_t engine_id);
void ReturnFirstApplication(std::int64_t engine_id, std::string_view key);

// Writes "adobe automatic rights <event> id=<engine id>[ <detail>]" the first time the (id, event
// and detail) pair is seen, for at most 4,096 pairs per process; repeats write nothing.
void LogPendingFirstApplication(std::int64_t engine_id, std::string_view event, std::string_view detail);

// Empties the automatic-rights work (global setup and setdown); swallows every failure.
void CancelAutomaticRights() noexcept;

}  // namespace quorbelix::adobe
