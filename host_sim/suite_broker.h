#pragma once
// The simulated host's suite broker: the tables it offers by name and version, the accounting of
// every acquire and release, and the failures a test asks it to inject.
//
// Thread safety: every member may be called from any thread; one mutex guards the broker's state
// and is never held while a suite function runs.
//
// Accounting is per calling thread, so that a command's balance can be checked on the thread
// that ran it while other threads render: Outstanding(thread) counts acquisitions not yet
// released. A release of a suite the thread does not hold is a protocol violation.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_sdk/suites.h"

namespace quorbelix::host_sim {

class SuiteBroker {
 public:
  // Offers a table under a name and version. `clear_function` sets the named function's slot of
  // the table to null (used by RemoveFunction). The table must outlive the broker.
  void Offer(std::string name, A_long version, const void* table,
             std::map<std::string, std::function<void()>> clear_function);

  // The acquisition entry points of the basic suite; SPBasicSuite's functions forward here.
  SPErr Acquire(const char* name, A_long version, const void** suite);
  SPErr Release(const char* name, A_long version);

  // Failure injection.
  void RemoveSuite(const std::string& name, A_long version);  // acquisitions fail from now on
  void RemoveFunction(const std::string& name, A_long version, const std::string& function);
  void FailRelease(const std::string& name, A_long version, SPErr error);
  // The next `times` calls (after `skip` successful ones) of a suite function answer `error`;
  // times < 0 means every later call.
  void FailFunction(const std::string& function, A_long error, int skip = 0, int times = -1);
  // Suite functions call this first: the injected answer, when one is due.
  std::optional<A_long> InjectedFailure(const std::string& function);

  // How often a suite function has been called (successfully or not).
  int CallCount(const std::string& function) const;

  // Acquisitions of this thread not yet released, as "name version" texts.
  std::vector<std::string> Outstanding(std::thread::id thread) const;
  // Every thread's.
  std::vector<std::string> AllOutstanding() const;
  // Acquisitions in call order, as "name version" texts.
  std::vector<std::string> AcquisitionLog() const;
  // Releases of suites that were not held, and similar misuse.
  std::vector<std::string> Violations() const;

 private:
  struct Offered {
    const void* table = nullptr;
    std::map<std::string, std::function<void()>> clear_function;
    bool removed = false;
    std::optional<SPErr> release_failure;
  };
  struct Injection {
    A_long error = 0;
    int skip = 0;
    int times = -1;
  };
  using Key = std::pair<std::string, A_long>;

  mutable std::mutex mutex_;
  std::map<Key, Offered> offered_;
  std::map<std::string, Injection> injections_;
  std::map<std::string, int> calls_;
  std::map<std::pair<std::thread::id, Key>, int> held_;
  std::vector<std::string> acquisitions_;
  std::vector<std::string> violations_;
};

}  // namespace quorbelix::host_sim
