#include "inference/runtime/runtime_admission.h"

#include <exception>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "inference/runtime/runtime_admission_internal.h"
#include "platform/never_destroyed.h"

namespace quorbelix::native::runtime {
namespace {

// Created on first use and never destroyed: renders, the idle-release worker and global setdown
// may still reach these while static destructors run.
struct CoordinatorSlot {
  std::mutex mutex;
  std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator;
  std::function<void()> close_fault;  // tests only
};

CoordinatorSlot& Slot() {
  static CoordinatorSlot* slot = NeverDestroyed(new CoordinatorSlot());
  return *slot;
}

// Leaves admission closed whatever step of closing failed; each flag change is a plain atomic
// store, so this cannot fail itself.
void ForceClosed(bool shutdown, bool epoch_moved) noexcept {
  if (shutdown) RuntimeShutdownRequested().store(true);
  RuntimeNativeAdmissionOpen().store(false);
  if (!epoch_moved) RuntimeAdmissionEpoch().fetch_add(1);
}

void ReportCloseFailure(bool shutdown, const char* reason) noexcept {
  try {
    std::string line = "runtime load admission close failed shutdown=";
    line += shutdown ? "true" : "false";
    line += " reason=";
    line += reason;
    WriteDiagnosticLogLine(line);
  } catch (...) {
  }
}

}  // namespace

std::atomic<bool>& RuntimeShutdownRequested() {
  static auto* flag = NeverDestroyed(new std::atomic<bool>(false));
  return *flag;
}

std::atomic<bool>& RuntimeNativeAdmissionOpen() {
  static auto* flag = NeverDestroyed(new std::atomic<bool>(false));
  return *flag;
}

std::atomic<std::uint64_t>& RuntimeAdmissionEpoch() {
  static auto* epoch = NeverDestroyed(new std::atomic<std::uint64_t>(1));
  return *epoch;
}

std::shared_mutex& RuntimeActivityMutex() {
  static auto* mutex = NeverDestroyed(new std::shared_mutex());
  return *mutex;
}

std::mutex& RuntimePressureOperationMutex() {
  static auto* mutex = NeverDestroyed(new std::mutex());
  return *mutex;
}

std::shared_ptr<inference::RuntimeLoadCoordinator> RuntimeLoadCoordinatorInstance() {
  CoordinatorSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  if (RuntimeShutdownRequested().load(std::memory_order_acquire) ||
      !RuntimeNativeAdmissionOpen().load(std::memory_order_acquire)) {
    return nullptr;
  }
  if (!slot.coordinator) slot.coordinator = std::make_shared<inference::RuntimeLoadCoordinator>();
  return slot.coordinator;
}

// Non-throwing by construction: the flag changes and the detachment are atomic stores and a
// pointer move, done before anything that could fail; the invalidation does not throw. The catch
// covers what is left (taking the mutex, the test fault) so that a plug-in never takes its host
// down while closing.
std::shared_ptr<inference::RuntimeLoadCoordinator> CloseAdmissionAndDetachRuntimeLoadCoordinator(
    bool shutdown) noexcept {
  CoordinatorSlot& slot = Slot();
  std::shared_ptr<inference::RuntimeLoadCoordinator> detached;
  bool epoch_moved = false;
  try {
    std::lock_guard lock(slot.mutex);
    if (shutdown) RuntimeShutdownRequested().store(true);
    RuntimeNativeAdmissionOpen().store(false);
    RuntimeAdmissionEpoch().fetch_add(1);
    epoch_moved = true;
    detached = std::move(slot.coordinator);
    slot.coordinator.reset();
    if (slot.close_fault) slot.close_fault();
    if (detached) detached->InvalidateForPressure();
  } catch (const std::exception& failure) {
    ForceClosed(shutdown, epoch_moved);
    ReportCloseFailure(shutdown, failure.what());
  } catch (...) {
    ForceClosed(shutdown, epoch_moved);
    ReportCloseFailure(shutdown, "unknown");
  }
  return detached;
}

void JoinDetachedRuntimeLoadCoordinator(std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator,
                                        std::string_view reason) noexcept {
  if (!coordinator) return;
  coordinator->Shutdown();
  try {
    WriteDiagnosticLogLine(RuntimeLoadCoordinatorStopLine(reason, coordinator->Statistics()));
  } catch (...) {
  }
}

std::string RuntimeLoadCoordinatorStopLine(std::string_view reason,
                                           const inference::RuntimeLoadCoordinatorStatistics& statistics) {
  std::string line = "runtime load coordinator stopped reason=";
  line += reason;
  const std::pair<const char*, std::uint64_t> fields[] = {
      {" accepted_foreground=", statistics.accepted_foreground},
      {" accepted_background=", statistics.accepted_background},
      {" coalesced_foreground=", statistics.coalesced_foreground},
      {" promoted_background=", statistics.promoted_background},
      {" builds_started=", statistics.builds_started},
      {" published=", statistics.published},
      {" superseded=", statistics.superseded},
      {" late_rejected=", statistics.late_rejected},
      {" failed=", statistics.failed},
  };
  for (const auto& [name, value] : fields) {
    line += name;
    line += std::to_string(value);
  }
  return line;
}

void SetRuntimeAdmissionCloseFaultForTesting(std::function<void()> fault) {
  CoordinatorSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  slot.close_fault = std::move(fault);
}

}  // namespace quorbelix::native::runtime
