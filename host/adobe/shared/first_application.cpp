/*
 * Keeps, for each engine id, a time-stamped mark and the set of keys already taken under it, so
 * that a step can run once per key while the mark lives. Mark has to come first: the other lookups
 * go through LiveMark and find nothing without it, and End drops the mark together with its keys.
 * The free functions forward to one process-wide registry, while the pending log has its own lock
 * and its own set of pairs already written.
 */
#include "host/adobe/shared/first_application.h"

#include <set>
#include <utility>

#include "core/diagnostic_log.h"
#include "platform/never_destroyed.h"

namespace quorbelix::adobe {
namespace {

constexpr std::size_t kLoggedPairLimit = 4096;

struct PendingLogBudget {
  std::mutex mutex;
  std::set<std::pair<std::int64_t, std::string>, std::less<>> written;
};

PendingLogBudget& LogBudget() {
  static PendingLogBudget* const budget = NeverDestroyed(new PendingLogBudget());
  return *budget;
}

}  // namespace

FirstApplicationRegistry::FirstApplicationRegistry(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

FirstApplicationRegistry& FirstApplicationRegistry::Instance() {
  static FirstApplicationRegistry* const registry = NeverDestroyed(new FirstApplicationRegistry());
  return *registry;
}

// Expiry is lazy: no timer runs, and an old mark goes only when its id is looked up or ended. The
// comparison is strict, so a mark exactly 1800 s old still counts. The pointer leads into marks_
// and is valid only while the caller holds the mutex.
FirstApplicationRegistry::Application* FirstApplicationRegistry::LiveMark(std::int64_t engine_id) {
  const auto found = marks_.find(engine_id);
  if (found == marks_.end()) return nullptr;
  if (clock_() - found->second.marked > kLifetime) {
    marks_.erase(found);
    return nullptr;
  }
  return &found->second;
}

void FirstApplicationRegistry::Mark(std::int64_t engine_id) {
  std::lock_guard lock(mutex_);
  // An expired mark is replaced by a fresh one.
  if (LiveMark(engine_id) == nullptr) marks_.emplace(engine_id, Application{clock_(), {}});
}

bool FirstApplicationRegistry::Pending(std::int64_t engine_id) {
  std::lock_guard lock(mutex_);
  return LiveMark(engine_id) != nullptr;
}

bool FirstApplicationRegistry::Take(std::int64_t engine_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  Application* application = LiveMark(engine_id);
  if (application == nullptr || key.empty()) return false;
  // The set refuses duplicates, so a second Take of the same key returns false until Return erases
  // it.
  return application->taken.emplace(key).second;
}

bool FirstApplicationRegistry::CanTake(std::int64_t engine_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  Application* application = LiveMark(engine_id);
  return application != nullptr && !key.empty() && !application->taken.contains(key);
}

void FirstApplicationRegistry::Return(std::int64_t engine_id, std::string_view key) {
  std::lock_guard lock(mutex_);
  Application* application = LiveMark(engine_id);
  if (application == nullptr) return;
  if (const auto found = application->taken.find(key); found != application->taken.end())
    application->taken.erase(found);
}

bool FirstApplicationRegistry::End(std::int64_t engine_id) {
  std::lock_guard lock(mutex_);
  // Liveness has to be read before the erase; if LiveMark already dropped an expired mark, the
  // erase below finds nothing.
  const bool live = LiveMark(engine_id) != nullptr;
  marks_.erase(engine_id);
  return live;
}

void FirstApplicationRegistry::CancelWork() noexcept {
  try {
    std::lock_guard lock(mutex_);
    work_.clear();
  } catch (...) {
  }
}

void MarkFirstApplication(std::int64_t engine_id) { FirstApplicationRegistry::Instance().Mark(engine_id); }
bool FirstApplicationPending(std::int64_t engine_id) {
  return FirstApplicationRegistry::Instance().Pending(engine_id);
}
bool TakeFirstApplication(std::int64_t engine_id, std::string_view key) {
  return FirstApplicationRegistry::Instance().Take(engine_id, key);
}
bool EndFirstApplication(std::int64_t engine_id) {
  return FirstApplicationRegistry::Instance().End(engine_id);
}
void ReturnFirstApplication(std::int64_t engine_id, std::string_view key) {
  FirstApplicationRegistry::Instance().Return(engine_id, key);
}

void LogPendingFirstApplication(std::int64_t engine_id, std::string_view event, std::string_view detail) {
  PendingLogBudget& budget = LogBudget();
  {
    std::lock_guard lock(budget.mutex);
    // Checked before the duplicate test, so once the set is full new pairs are dropped as silently
    // as repeats.
    if (budget.written.size() >= kLoggedPairLimit) return;
    std::string pair_text;
    pair_text.append(event).append("|").append(detail);
    if (!budget.written.emplace(engine_id, std::move(pair_text)).second) return;
  }
  std::string line = "adobe automatic rights ";
  line.append(event).append(" id=").append(std::to_string(engine_id));
  if (!detail.empty()) line.append(" ").append(detail);
  WriteDiagnosticLogLine(line);
}

void CancelAutomaticRights() noexcept { FirstApplicationRegistry::Instance().CancelWork(); }

}  // namespace quorbelix::adobe
