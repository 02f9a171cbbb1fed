/*
 * Ties one instance's project state to the source it shows and carries the rights worker's answers
 * to the renderer. A Source call reconciles the host's state, and when the source differs it opens
 * a new context: new generation and epoch, empty renderer context, fresh client and usually one
 * submitted request. Later calls poll that client and take only answers of the current generation.
 * Zeroing the generation is how other steps force the next Source call to open a new context. The
 * two commits replace the live state and drop the client, so an answer still under way cannot
 * overwrite them.
 */
#include "host/adobe/shared/instance_rights.h"

#include <atomic>
#include <limits>
#include <utility>

#include "core/diagnostic_log.h"

namespace quorbelix::adobe {
namespace {

std::atomic<std::uint64_t> source_event_count{0};
std::atomic<std::uint64_t> kept_out_file_lines{0};
std::atomic<std::uint64_t> kept_out_sequence_lines{0};
// The file form and the sequence form each have a budget of 16 lines, shared by all instances of
// the process, so neither can use up the other's.
constexpr std::uint64_t kKeptOutLines = 16;

const char* Bit(bool value) { return value ? "1" : "0"; }

// A failed lookup and an exception both end as an empty locator, which Source treats as an unknown
// source and does not submit.
std::string FileLocator(const std::filesystem::path& path) {
  std::string locator;
  try {
    if (rights::ResolveRegularFileLocator(path.native(), locator) != rights::SourceLedgerStatus::kOk)
      locator.clear();
  } catch (...) {
    locator.clear();
  }
  return locator;
}

std::string SequenceKey(const rights::RightsSequenceSource& sequence) {
  std::string key;
  try {
    if (rights::ComposeSequenceObservationKey(sequence, key) != rights::SourceLedgerStatus::kOk) key.clear();
  } catch (...) {
    key.clear();
  }
  return key;
}

}  // namespace

void LogSourceEvent(std::string_view text) {
  const std::uint64_t number = source_event_count.fetch_add(1, std::memory_order_relaxed);
  // Calls numbered 0 to 511 pass, then 512, 576, 640 and so on. Relaxed order is enough because
  // only the uniqueness of each number matters.
  if (number >= 512 && number % 64 != 0) return;
  try {
    std::string line = "adobe source ";
    line.append(text);
    WriteDiagnosticLogLine(line);
  } catch (...) {
    // The line is lost; the source call goes on.
  }
}

// Chooses between the live state and the one the host supplied. The result is true only when an
// existing live state was replaced; taking the very first state returns false.
bool InstanceRights::ReconcileHostState(const ProjectState& host_state, bool host_input, bool sequence_form) {
  bool adopted = false;
  // A host state is weighed once. If the host repeats revision 3 after a commit moved the live
  // state to 4, the repeat equals the last input and cannot undo the commit.
  if (host_input && !(last_host_input_ && *last_host_input_ == host_state)) {
    last_host_input_ = host_state;
    const bool written = host_written_ && *host_written_ == live_;
    if (has_live_state_ && live_ != host_state) {
      // With live revision 5, a differing host state of revision 5 or 7 is adopted. Revision 4 is
      // adopted only when the live state is the one last recorded as written and carries no native
      // override.
      if (host_state.revision >= live_.revision || (written && live_.native_override == 0)) {
        LogSourceEvent("host state adopted saved_revision=" + std::to_string(host_state.revision) +
                       " project_revision=" + std::to_string(live_.revision) + " saved_receipt=" +
                       Bit(!host_state.receipt.empty()) + " project_receipt=" + Bit(!live_.receipt.empty()) +
                       " saved_locator=" + Bit(!host_state.certified_locator.empty()) +
                       " project_locator=" + Bit(!live_.certified_locator.empty()) +
                       " native_override=" + Bit(live_.native_override != 0) +
                       " host_state_pending=" + Bit(host_state_pending_) + " written=" + Bit(written));
        live_ = host_state;
        // Generation 0 makes the calling Source open a new context even for the same footage, so
        // the adopted receipt is the one that gets submitted.
        rights_locator_.clear();
        generation_ = 0;
        client_.reset();
        adopted = true;
      } else {
        auto& budget = sequence_form ? kept_out_sequence_lines : kept_out_file_lines;
        if (budget.fetch_add(1, std::memory_order_relaxed) < kKeptOutLines) {
          LogSourceEvent("older host state kept out saved_revision=" + std::to_string(host_state.revision) +
                         " project_revision=" + std::to_string(live_.revision) +
                         " native_override=" + Bit(live_.native_override != 0));
        }
      }
    }
  }
  // Runs without host input too, so the first Source call that gets this far leaves a live state
  // behind.
  if (!has_live_state_) {
    live_ = host_state;
    has_live_state_ = true;
  }
  return adopted;
}

// The pending flag must fall with the client: without a client no answer can arrive to clear it,
// and callers polling it would go on waiting.
void InstanceRights::DropClient() {
  client_.reset();
  hash_pending_ = false;
}

void InstanceRights::Source(const std::filesystem::path& media_path, const ProjectState& host_state,
                            bool host_input) {
  const std::string locator = FileLocator(media_path);
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  ++source_observations_;
  ReconcileHostState(host_state, host_input, false);
  // The generation test covers the first call for an unresolvable file, where both locators are
  // empty and compare equal.
  if (locator != rights_locator_ || generation_ == 0) {
    LogSourceEvent("rights context reset locator_changed=" + std::string(Bit(locator != rights_locator_)) +
                   " generation=" + std::to_string(generation_ + 1) + " host_input=" + Bit(host_input));
    rights_locator_ = locator;
    ++generation_;
    // The generation starts again at 1 after being zeroed, while the epoch only grows. That is why
    // snapshots and sequence bindings are compared by epoch.
    ++epoch_;
    context_source_ = locator.empty() ? RightsSource{} : RightsSource{media_path, nullptr};
    approved_ = false;
    host_state_pending_ = false;
    renderer_.SetRightsContext({}, {}, locator);
    client_ = rights::RightsHashManager::Instance().CreateClient();
    hash_pending_ = false;
    // A declined or unknown source is never submitted: the renderer keeps the empty context and
    // the source passes through.
    if (!locator.empty() && locator != live_.declined_locator) {
      rights::RightsHashRequest request;
      request.generation = generation_;
      request.revision = generation_;
      request.media_path = media_path.native();
      request.observation_key = locator;
      request.receipt = live_.receipt;
      hash_pending_ = rights::RightsHashManager::Instance().Submit(client_, std::move(request));
      // A refused request will get no answer, so the client goes and the pending flag stays false.
      if (!hash_pending_) client_.reset();
    }
  }
  AdoptHashCompletionLocked();
}

void InstanceRights::Source(const RightsSource& source, const ProjectState& host_state, bool host_input) {
  const std::shared_ptr<const rights::RightsSequenceSource>& sequence = source.sequence;
  if (sequence == nullptr) {
    {
      std::lock_guard lock(mutex_);
      // The binding is current only while its epoch is the context's. Its locator is cleared here
      // so that the file form below starts a new context. The lock is released before that call
      // because the file form takes the same non-recursive mutex.
      if (bound_sequence_ != nullptr && binding_epoch_ == epoch_ && generation_ != 0) {
        rights_locator_.clear();
        generation_ = 0;
        DropClient();
        bound_sequence_.reset();
        sequence_key_.clear();
        proof_frame_locators_.reset();
        frame_changed_ = false;
      }
    }
    Source(source.media_path, host_state, host_input);
    return;
  }
  std::optional<std::string> key;
  {
    std::lock_guard lock(mutex_);
    // The same sequence object was keyed when it was bound, so its key is reused instead of being
    // composed again.
    if (bound_sequence_ == sequence) key = sequence_key_;
  }
  if (!key) key = SequenceKey(*sequence);

  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  ++source_observations_;
  ReconcileHostState(host_state, host_input, true);
  // The context survives only if the binding belongs to the current epoch, the generation was not
  // zeroed, the key is equal and no frame was flagged as changed. A different sequence object with
  // an equal key keeps the context.
  const bool keep = bound_sequence_ != nullptr && binding_epoch_ == epoch_ && generation_ != 0 &&
                    sequence_key_ == *key && !frame_changed_;
  if (!keep) {
    // For a sequence the locator stays empty until the worker's proof supplies it. Until then
    // CommitAutomatic and SequenceFrameToCheck refuse.
    rights_locator_.clear();
    ++generation_;
    ++epoch_;
    if (key->empty()) {
      bound_sequence_.reset();
      context_source_ = {};
    } else {
      bound_sequence_ = sequence;
      context_source_ = RightsSource{{}, sequence};
    }
    sequence_key_ = *key;
    // Must follow the increment of the epoch, or the new binding would count as outdated at once.
    binding_epoch_ = epoch_;
    proof_frame_locators_.reset();
    frame_changed_ = false;
    approved_ = false;
    host_state_pending_ = false;
    renderer_.SetRightsContext({}, {}, {});
    client_ = rights::RightsHashManager::Instance().CreateClient();
    hash_pending_ = false;
    if (!key->empty()) {
      rights::RightsHashRequest request;
      request.generation = generation_;
      request.revision = generation_;
      request.sequence = sequence;
      request.receipt = live_.receipt;
      hash_pending_ = rights::RightsHashManager::Instance().Submit(client_, std::move(request));
      if (!hash_pending_) client_.reset();
    }
  }
  AdoptHashCompletionLocked();
}

void InstanceRights::AdoptHashCompletion() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  AdoptHashCompletionLocked();
}

// Works in two steps whose order matters: the proof first supplies a bound sequence's locator,
// then the approval is accepted only if its source key equals that locator. Repeated calls with
// the same answer change nothing further in the live state.
void InstanceRights::AdoptHashCompletionLocked() {
  // The proof of a bound image sequence: the locator the worker computed, and whether a frame
  // file changed while it was read.
  if (bound_sequence_ != nullptr && binding_epoch_ == epoch_ && generation_ != 0 && client_ != nullptr) {
    const auto proof = client_->completion();
    if (proof != nullptr && proof->generation == generation_) {
      // Polling meets the same proof again and again; the remembered epoch limits the log to one
      // line per context.
      if (proof_logged_epoch_ != epoch_) {
        proof_logged_epoch_ = epoch_;
        try {
          WriteDiagnosticLogLine("adobe ae sequence proof frames=" + std::to_string(proof->frames) +
                                 " missing=" + std::to_string(proof->missing_frames) +
                                 " source=" + rights::ToString(proof->status) +
                                 " outcome=" + rights::ToString(proof->outcome) +
                                 " reused=" + (proof->reused ? "true" : "false"));
        } catch (...) {
          // The line is lost.
        }
      }
      if (proof->status == rights::SourceLedgerStatus::kOk) {
        if (rights_locator_.empty() && !proof->source_key.empty()) {
          rights_locator_ = proof->source_key;
          proof_frame_locators_ = proof->frame_locators;
          // With the client gone the function returns just below, so an approval of a declined
          // sequence is not applied.
          if (rights_locator_ == live_.declined_locator) DropClient();
        }
      } else if (proof->status == rights::SourceLedgerStatus::kFileChanged &&
                 proof->outcome == rights::RightsHashOutcome::kFailed) {
        // Makes the next Source call with a sequence drop this context and identify the frames
        // again.
        frame_changed_ = true;
      }
    }
  }
  if (client_ == nullptr) return;
  const auto completion = client_->completion();
  // An answer of another generation is ignored and the request stays pending.
  if (completion == nullptr || completion->generation != generation_) return;
  // Any answer for this generation ends the wait, including one that does not approve the source.
  hash_pending_ = false;
  if (completion->source_key != rights_locator_ ||
      completion->outcome != rights::RightsHashOutcome::kApproved) {
    return;
  }
  // Keeps polling from raising the revision. An approval moves revision 5 to 6; the next poll
  // finds the same receipt, identity and locator and stays at 6.
  const bool unchanged = live_.receipt == completion->receipt &&
                         live_.source_identity == completion->source_identity &&
                         live_.certified_locator == rights_locator_;
  if (!unchanged) {
    if (live_.revision == std::numeric_limits<std::uint64_t>::max()) return;
    ++live_.revision;
  }
  live_.receipt = completion->receipt;
  live_.source_identity = completion->source_identity;
  live_.certified_locator = rights_locator_;
  renderer_.SetRightsContext(live_.receipt, live_.source_identity, rights_locator_);
  // Records what the renderer reports once it has the context, not the worker's outcome.
  approved_ = renderer_.RightsApproved();
}

AutomaticSource InstanceRights::AutomaticSnapshot() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return {};
  AdoptHashCompletionLocked();
  AutomaticSource snapshot;
  snapshot.context_source = context_source_;
  snapshot.rights_locator = rights_locator_;
  snapshot.rights_epoch = epoch_;
  snapshot.source_observations = source_observations_;
  snapshot.hash_pending = hash_pending_;
  snapshot.approved = approved_;
  // The test for an empty locator keeps an unknown source from counting as declined when no
  // declined locator is recorded.
  snapshot.declined = !rights_locator_.empty() && rights_locator_ == live_.declined_locator;
  snapshot.setup_busy = setup_busy_;
  snapshot.host_state_pending = host_state_pending_;
  snapshot.project = live_;
  return snapshot;
}

bool InstanceRights::CommitAutomatic(const AutomaticSource& snapshot, ProjectState edited) {
  std::lock_guard lock(mutex_);
  // The epoch alone is not enough: Source can clear a sequence's locator and release the lock
  // before the file form raises the epoch. Comparing the locator catches that moment.
  if (shut_down_ || snapshot.rights_epoch != epoch_ || snapshot.rights_locator.empty() ||
      snapshot.rights_locator != rights_locator_ ||
      live_.revision == std::numeric_limits<std::uint64_t>::max()) {
    return false;
  }
  // Counts from the live revision, not the edited copy's. If the live state went from 5 to 6 after
  // the snapshot, the commit becomes 7.
  edited.revision = live_.revision + 1;
  edited.native_override = 0;
  live_ = std::move(edited);
  has_live_state_ = true;
  // An answer to the earlier request could otherwise replace the receipt just committed.
  // Generation and locator stay, so the next Source call with the same footage keeps this context.
  DropClient();
  renderer_.SetRightsContext(live_.receipt, live_.source_identity, rights_locator_);
  approved_ = renderer_.RightsApproved();
  // Stays set until a Source call opens a new context.
  host_state_pending_ = true;
  return true;
}

bool InstanceRights::TryBeginSetup() {
  std::lock_guard lock(mutex_);
  if (shut_down_ || setup_busy_) return false;
  setup_busy_ = true;
  return true;
}

void InstanceRights::EndSetup() {
  std::lock_guard lock(mutex_);
  setup_busy_ = false;
}

bool InstanceRights::SetupBusy() const {
  std::lock_guard lock(mutex_);
  return setup_busy_;
}

bool InstanceRights::SetupShortcut(std::uint32_t mode, ProjectState& projected) const {
  std::lock_guard lock(mutex_);
  // The mode counts only once a live state was taken, so the mode of a default state cannot
  // trigger the shortcut.
  if (!shut_down_ && !setup_busy_ && !(has_live_state_ && live_.mode == mode)) return false;
  projected = live_;
  return true;
}

bool InstanceRights::BeginSetupCommand(std::uint32_t mode, bool open) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || setup_busy_) return false;
  // With `open`, an unknown mode such as 7 leaves the live mode alone but still marks the window
  // busy. Without it, mode 2 over live mode 3 is stored and marks it busy, while 2 over 2 answers
  // false.
  const bool known = mode >= 1 && mode <= 3;
  if (open) {
    if (known) live_.mode = mode;
  } else if (mode == 1) {
    live_.mode = 1;
    return false;
  } else if (known && mode != live_.mode) {
    live_.mode = mode;
  } else {
    return false;
  }
  setup_busy_ = true;
  return true;
}

bool InstanceRights::CommitSetup(ProjectState edited) {
  std::lock_guard lock(mutex_);
  if (live_.revision == std::numeric_limits<std::uint64_t>::max()) return false;
  edited.revision = live_.revision + 1;
  // The override makes ReconcileHostState keep out host states of a lower revision, even after
  // this state was recorded as written.
  edited.native_override = 1;
  live_ = std::move(edited);
  has_live_state_ = true;
  DropClient();
  rights_locator_.clear();
  // The next Source call then opens a new context for the same footage and works with the
  // committed receipt.
  generation_ = 0;
  // Outdates snapshots taken before this commit, so a late CommitAutomatic is refused.
  ++epoch_;
  context_source_ = {};
  bound_sequence_.reset();
  sequence_key_.clear();
  binding_epoch_ = 0;
  proof_frame_locators_.reset();
  renderer_.SetRightsContext({}, {}, {});
  approved_ = false;
  return true;
}

void InstanceRights::HostStateWritten(const ProjectState& state) {
  std::lock_guard lock(mutex_);
  // The live state may have moved on since the host's copy was made; only an equal state may later
  // count as written in ReconcileHostState.
  if (!shut_down_ && live_ == state) host_written_ = state;
}

ProjectState InstanceRights::Project() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::optional<ProjectState> InstanceRights::LiveState() const {
  std::lock_guard lock(mutex_);
  if (!has_live_state_) return std::nullopt;
  return live_;
}

void InstanceRights::NoteAfterEffectsSource(const RightsSource& source) {
  std::lock_guard lock(last_source_mutex_);
  last_after_effects_source_ = source;
}

RightsSource InstanceRights::LastAfterEffectsSource() const {
  std::lock_guard lock(last_source_mutex_);
  return last_after_effects_source_;
}

void InstanceRights::Shutdown() noexcept {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  // The render paths poll while a request is pending; a shut-down instance never answers, so
  // nothing may stay pending.
  DropClient();
}

bool InstanceRights::HashPending() const {
  std::lock_guard lock(mutex_);
  return hash_pending_;
}
bool InstanceRights::Approved() const {
  std::lock_guard lock(mutex_);
  return approved_;
}
std::uint64_t InstanceRights::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}
std::uint64_t InstanceRights::Epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}
std::uint64_t InstanceRights::SourceObservations() const {
  std::lock_guard lock(mutex_);
  return source_observations_;
}
std::string InstanceRights::Locator() const {
  std::lock_guard lock(mutex_);
  return rights_locator_;
}

std::optional<InstanceRights::SequenceFrameProbe> InstanceRights::SequenceFrameToCheck(
    std::int64_t index) const {
  std::lock_guard lock(mutex_);
  if (shut_down_ || index < 0 || bound_sequence_ == nullptr || binding_epoch_ != epoch_ || generation_ == 0 ||
      rights_locator_.empty() || proof_frame_locators_ == nullptr) {
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(index);
  // The paths come from the sequence and the locators from the worker's proof, so the index is
  // checked against both lengths.
  if (at >= bound_sequence_->frame_paths.size() || at >= proof_frame_locators_->size()) return std::nullopt;
  // The probe carries its context, so the file can be examined without the lock and
  // MarkSequenceFrameChanged can tell whether the result still applies.
  return SequenceFrameProbe{bound_sequence_->frame_paths[at], (*proof_frame_locators_)[at], bound_sequence_,
                            generation_, rights_locator_};
}

bool InstanceRights::MarkSequenceFrameChanged(const SequenceFrameProbe& probe) {
  std::lock_guard lock(mutex_);
  // Generation numbers can repeat after a reset, so the sequence object and the locator must match
  // as well.
  if (shut_down_ || bound_sequence_ != probe.sequence || binding_epoch_ != epoch_ ||
      generation_ != probe.generation || rights_locator_ != probe.locator) {
    return false;
  }
  frame_changed_ = true;
  return true;
}

}  // namespace quorbelix::adobe
