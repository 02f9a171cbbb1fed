/*
 * Keeps the suite tables a simulated host offers, hands them out by name and version, and counts
 * what each thread still holds. A table comes in through Offer, leaves through Acquire and is paid
 * back through Release; the removal and failure members change what those answer. Suite functions
 * ask InjectedFailure for a planned error, and that same call feeds CallCount. All state sits
 * behind one mutex, and the reports return copies taken under it.
 */
#include "host_sim/suite_broker.h"

namespace quorbelix::host_sim {
namespace {

std::string Describe(const std::string& name, A_long version) { return name + " " + std::to_string(version); }

}  // namespace

void SuiteBroker::Offer(std::string name, A_long version, const void* table,
                        std::map<std::string, std::function<void()>> clear_function) {
  std::lock_guard lock(mutex_);
  // Offering the same name and version again replaces the table and its clear functions but keeps
  // an earlier removal or release failure.
  Offered& offered = offered_[{std::move(name), version}];
  offered.table = table;
  offered.clear_function = std::move(clear_function);
}

SPErr SuiteBroker::Acquire(const char* name, A_long version, const void** suite) {
  if (name == nullptr || suite == nullptr) return kSPBadParameterError;
  *suite = nullptr;
  std::lock_guard lock(mutex_);
  const Key key{name, version};
  // Logged before the lookup, so refused acquisitions appear in the log too.
  acquisitions_.push_back(Describe(key.first, version));
  const auto found = offered_.find(key);
  if (found == offered_.end() || found->second.removed) return kSPSuiteNotFoundError;
  ++held_[{std::this_thread::get_id(), key}];
  *suite = found->second.table;
  return kSPNoError;
}

SPErr SuiteBroker::Release(const char* name, A_long version) {
  if (name == nullptr) return kSPBadParameterError;
  std::lock_guard lock(mutex_);
  const Key key{name, version};
  // The count belongs to the calling thread, so a suite acquired on one thread and released on
  // another is a violation.
  const auto held = held_.find({std::this_thread::get_id(), key});
  if (held == held_.end() || held->second == 0) {
    violations_.push_back("released a suite it did not hold: " + Describe(key.first, version));
    return kSPBadParameterError;
  }
  if (--held->second == 0) held_.erase(held);
  // The count has already dropped here, so an injected failure changes the answer but not the
  // balance.
  const auto found = offered_.find(key);
  if (found != offered_.end() && found->second.release_failure) return *found->second.release_failure;
  return kSPNoError;
}

void SuiteBroker::RemoveSuite(const std::string& name, A_long version) {
  std::lock_guard lock(mutex_);
  // Suites already held can still be released, as Release does not read this flag.
  offered_[{name, version}].removed = true;
}

void SuiteBroker::RemoveFunction(const std::string& name, A_long version, const std::string& function) {
  std::function<void()> clear;
  {
    std::lock_guard lock(mutex_);
    const auto found = offered_.find({name, version});
    if (found == offered_.end()) return;
    const auto slot = found->second.clear_function.find(function);
    if (slot == found->second.clear_function.end()) return;
    // Copied out so that it runs after the lock is gone: std::mutex is not recursive, and a clear
    // function that used the broker would otherwise block on it.
    clear = slot->second;
  }
  clear();
}

void SuiteBroker::FailRelease(const std::string& name, A_long version, SPErr error) {
  std::lock_guard lock(mutex_);
  offered_[{name, version}].release_failure = error;
}

void SuiteBroker::FailFunction(const std::string& function, A_long error, int skip, int times) {
  std::lock_guard lock(mutex_);
  injections_[function] = Injection{error, skip, times};
}

std::optional<A_long> SuiteBroker::InjectedFailure(const std::string& function) {
  std::lock_guard lock(mutex_);
  ++calls_[function];
  const auto found = injections_.find(function);
  if (found == injections_.end()) return std::nullopt;
  Injection& injection = found->second;
  // With skip 1 and times 2, the first call passes, the second and third get the error, and later
  // ones pass. A negative times is not counted down.
  if (injection.skip > 0) {
    --injection.skip;
    return std::nullopt;
  }
  if (injection.times == 0) return std::nullopt;
  if (injection.times > 0) --injection.times;
  return injection.error;
}

int SuiteBroker::CallCount(const std::string& function) const {
  std::lock_guard lock(mutex_);
  const auto found = calls_.find(function);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<std::string> SuiteBroker::Outstanding(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, count] : held_) {
    // A suite acquired twice and not released is listed once.
    if (key.first == thread && count > 0) out.push_back(Describe(key.second.first, key.second.second));
  }
  return out;
}

std::vector<std::string> SuiteBroker::AllOutstanding() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, count] : held_) {
    if (count > 0) out.push_back(Describe(key.second.first, key.second.second));
  }
  return out;
}

std::vector<std::string> SuiteBroker::AcquisitionLog() const {
  std::lock_guard lock(mutex_);
  return acquisitions_;
}

std::vector<std::string> SuiteBroker::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace quorbelix::host_sim
