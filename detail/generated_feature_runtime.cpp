#include "detail/generated_feature_runtime.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/never_destroyed.h"

namespace quorbelix::inference {
namespace {

// One resident slot. Sessions join the slot once generated detail runs models; until then a
// slot holds only its key and stamps.
struct ResidentSession {
  std::string key;
  std::int64_t probe_time_ns = 0;
  bool allowed = false;
  std::uint64_t last_use = 0;
};

struct ResidentSessions {
  std::array<ResidentSession, 2> slots;
  std::uint64_t use_counter = 0;
  std::uint32_t failed_probes = 0;
  std::int64_t backoff_deadline_ns = 0;
};

std::mutex& ResidentMutex() {
  static auto* mutex = NeverDestroyed(new std::mutex);  // used while the process tears down
  return *mutex;
}

// Created on first use under ResidentMutex, never destroyed.
ResidentSessions*& ResidentRecord() {
  static ResidentSessions* record = nullptr;
  return record;
}

void ReleaseResidentSlot(ResidentSession& slot) {
  slot.key.clear();
  slot.probe_time_ns = 0;
  slot.allowed = false;
  slot.last_use = 0;
}

}  // namespace

void ReleaseResidentGeneratedFeatureSessions() {
  try {
    std::lock_guard lock(ResidentMutex());
    auto*& record = ResidentRecord();
    if (record == nullptr) record = NeverDestroyed(new ResidentSessions);
    for (auto& slot : record->slots) ReleaseResidentSlot(slot);
    record->use_counter = 0;
    record->failed_probes = 0;
    record->backoff_deadline_ns = 0;
  } catch (...) {
    // Releasing is best effort: shut-down and the pressure release go on regardless.
  }
}

}  // namespace quorbelix::inference
