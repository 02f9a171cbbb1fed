#pragma once
// The binding between one applied instance and the footage it edits: which source the instance
// sees, which project state wins (the live one or the one the host saved), when the rights
// context must be thrown away because the source changed, how the rights worker is asked whether
// the source is already approved, and how its answer reaches the live state and the renderer.
//
// The render paths and the setup command resolve the source, read the host-saved state, call
// Source with the host-input flag set, then call Source again every 8 ms while HashPending holds
// and the host has not asked to abort, then read Project.
//
// Every member is guarded by one mutex (the instance's rights lock), except the last After
// Effects source, which has its own. Locators and sequence keys are computed outside the lock;
// the renderer is called with the lock held (it takes only its own locks). The rights worker
// publishes answers into the client and never touches this object. After Shutdown every call
// returns at once and nothing stays pending.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/adobe/shared/project_state.h"
#include "renderer/production_renderer.h"
#include "rights/rights_hash_manager.h"
#include "rights/source_keys.h"

namespace quorbelix::adobe {

// The source handed to the rights flows and the setup window: a media file, or an image
// sequence (then the path is empty).
struct RightsSource {
  std::filesystem::path media_path;
  std::shared_ptr<const rights::RightsSequenceSource> sequence;
};

// Writes "adobe source " and the text as one diagnostic line: the first 512 calls of the
// process, later only every 64th. A line that cannot be built is dropped.
void LogSourceEvent(std::string_view text);

// What the automatic rights flow works on, taken in one piece under the rights lock after the
// worker's latest answer was adopted. For a shut-down instance every field is empty, zero or false
// and the state is the default.
struct AutomaticSource {
  RightsSource context_source;
  std::string rights_locator;
  std::uint64_t rights_epoch = 0;
  std::uint64_t source_observations = 0;
  bool hash_pending = false;
  bool approved = false;
  bool declined = false;  // the locator is not empty and is the live declined locator
  bool setup_busy = false;
  bool host_state_pending = false;
  ProjectState project;
};

class InstanceRights {
 public:
  // `renderer` must outlive this object.
  explicit InstanceRights(native::ProductionRenderer& renderer) : renderer_(renderer) {}
  InstanceRights(const InstanceRights&) = delete;
  InstanceRights& operator=(const InstanceRights&) = delete;

  // Premiere Pro and single files: reconciles the host state (when `host_input`), takes a live
  // state when there is none, resets the context when the file's locator changed and asks the
  // rights worker about it, then takes the worker's latest answer.
  void Source(const std::filesystem::path& media_path, const ProjectState& host_state, bool host_input);
  // After Effects: a source without a sequence is a file; with one, an image sequence keyed by
  // its frame paths.
  void Source(const RightsSource& source, const ProjectState& host_state, bool host_input);
  // Takes the rights worker's latest answer for the current context.
  // Called by tests only; no product code calls it.
  void AdoptHashCompletion();
  // Remembers the state as what the host stored, when it equals the live state.
  void HostStateWritten(const ProjectState& state);
  // A copy of the live project state.
  ProjectState Project() const;
  // The live state when one was taken (a host state was seen or a commit made), else nothing.
  std::optional<ProjectState> LiveState() const;
  void NoteAfterEffectsSource(const RightsSource& source);
  RightsSource LastAfterEffectsSource() const;

  AutomaticSource AutomaticSnapshot();
  // Commits the automatic window's state when the context is still the snapshot's (same epoch and
  // non-empty locator) and the revision can grow: revision + 1, override clear, the client
  // dropped, the renderer given the live context; true when committed.
  bool CommitAutomatic(const AutomaticSource& snapshot, ProjectState edited);

  // The setup window's busy mark: set only while live and not already set.
  bool TryBeginSetup();
  void EndSetup();
  // Called by tests only; no product code calls it.
  bool SetupBusy() const;
  // The setup command's checks under the lock. With `open` clear: true (take the shortcut) when
  // shut down, busy, or the live state's mode is `mode`; `projected` is then a copy of the live
  // state.
  bool SetupShortcut(std::uint32_t mode, ProjectState& projected) const;
  // Applies the setup mode and marks the window busy. False (answer 0, nothing open) when shut
  // down or busy, for mode 1 without `open`, or a mode that changes nothing without `open`.
  bool BeginSetupCommand(std::uint32_t mode, bool open);
  // Commits the setup window's state: revision + 1, override set, the context dropped and the
  // renderer given the empty context. False when the revision is at its largest value.
  bool CommitSetup(ProjectState edited);

  // The frame file of the bound image sequence at `index` and the locator recorded for it when the
  // sequence was identified, with the context they belong to; nothing when shut down, when no
  // identified sequence of the current generation is bound, or when the index is beyond its frame
  // files or its recorded locators.
  struct SequenceFrameProbe {
    std::string path;
    std::string recorded_locator;
    std::shared_ptr<const rights::RightsSequenceSource> sequence;
    std::uint64_t generation = 0;
    std::string locator;
  };
  std::optional<SequenceFrameProbe> SequenceFrameToCheck(std::int64_t index) const;
  // Flags the bound sequence as changed, so that the next source call identifies it again, when the
  // probe's context is still in place; true when flagged.
  bool MarkSequenceFrameChanged(const SequenceFrameProbe& probe);

  // Drops the context for good: no client, nothing pending; every later call does nothing.
  void Shutdown() noexcept;

  bool HashPending() const;
  // Called by tests only; no product code calls it.
  bool Approved() const;
  std::uint64_t Generation() const;
  std::uint64_t Epoch() const;
  // Called by tests only; no product code calls it.
  std::uint64_t SourceObservations() const;
  // Called by tests only; no product code calls it.
  std::string Locator() const;

 private:
  friend struct ProductionEffectStateAccess;  // tests

  // Both need mutex_ held.
  bool ReconcileHostState(const ProjectState& host_state, bool host_input, bool sequence_form);
  void AdoptHashCompletionLocked();
  void DropClient();

  native::ProductionRenderer& renderer_;

  mutable std::mutex mutex_;
  bool shut_down_ = false;
  ProjectState live_;
  bool has_live_state_ = false;
  std::optional<ProjectState> last_host_input_;
  std::optional<ProjectState> host_written_;
  RightsSource context_source_;
  std::string rights_locator_;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t source_observations_ = 0;
  bool hash_pending_ = false;
  bool approved_ = false;
  bool host_state_pending_ = false;
  bool setup_busy_ = false;
  std::shared_ptr<rights::RightsHashClientState> client_;
  // The bound image sequence (After Effects).
  std::shared_ptr<const rights::RightsSequenceSource> bound_sequence_;
  std::string sequence_key_;
  std::uint64_t binding_epoch_ = 0;
  std::shared_ptr<const std::vector<std::string>> proof_frame_locators_;
  bool frame_changed_ = false;
  std::uint64_t proof_logged_epoch_ = 0;

  mutable std::mutex last_source_mutex_;
  RightsSource last_after_effects_source_;
};

}  // namespace quorbelix::adobe
