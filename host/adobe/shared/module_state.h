#pragma once
// The module-wide values of the effect module: set up when the module is loaded, before a host
// can call it, and never freed while the process runs.
//
// Every value is an atomic or a mutex, so host threads may read and update them at any time
// without a lock of the dispatch. The UI thread identity and the host-query plug-in id are
// published with release stores and read with acquire loads; counters use relaxed adds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorbelix::adobe {

struct ModuleValues {
  // Guards the sequence liveness record and the After Effects instance identity registry.
  std::mutex liveness_mutex;
  // Guards replacement of sequence-data handles.
  std::mutex sequence_data_handle_mutex;

  // The thread that ran After Effects' global setup (its UI thread); empty until then.
  std::atomic<std::thread::id> after_effects_ui_thread{};
  // The After Effects general plug-in id, 0 while unregistered.
  std::atomic<std::uint32_t> aegp_plugin_id{0};
  // Set first thing at global setdown, cleared at global setup. Nothing creates or revives
  // instances while it is set.
  std::atomic<bool> shutting_down{false};
  // Live sequences: +1 per sequence setup and re-setup, -1 per setdown (never below 0).
  std::atomic<std::int64_t> sequence_activity{0};

  // Line budgets, never reset.
  std::atomic<std::uint64_t> slow_command_lines{0};
  std::atomic<std::uint64_t> arbitrary_callback_lines{0};
  std::atomic<std::uint64_t> refused_automatic_rights_lines{0};

  // Premiere Pro render counters.
  std::atomic<std::uint32_t> draft_renders{0};
  std::atomic<std::uint32_t> full_quality_renders{0};
};

// The process's module values.
ModuleValues& Module();

// Whether the calling thread is the thread that ran After Effects' global setup.
bool OnAfterEffectsUiThread();

}  // namespace quorbelix::adobe
