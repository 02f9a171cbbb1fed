#pragma once
// Lets a test know that the rights worker has dealt with everything submitted before, without
// waiting on real time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "rights/rights_hash_manager.h"

namespace quorbelix::rights::testing {

// Queues a request of its own behind everything submitted so far and waits for its answer. The
// worker runs one flight at a time in submission order, so once this returns true every earlier
// request has been answered or dropped. The request names a file that does not exist, so it
// joins no other flight, fails at once and counts one file hash in the statistics. False when
// the manager refused it or did not answer; the one-minute limit only keeps a broken build from
// hanging the suite.
inline bool DrainRightsWorker(RightsHashManager& manager = RightsHashManager::Instance()) {
  static std::atomic<std::uint64_t> drains{0};
  const auto client = manager.CreateClient();
  RightsHashRequest request;
  request.generation = 1;
  request.media_path = "/nonexistent/quorbelix-rights-drain-" + std::to_string(++drains);
  request.observation_key = request.media_path;
  if (!manager.Submit(client, std::move(request))) return false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client->completion() == nullptr) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorbelix::rights::testing
