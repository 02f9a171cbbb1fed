#include "rights/rights_hash_manager.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/never_destroyed.h"
#include "rights/source_ledger.h"

namespace quorbelix::rights {
namespace {

constexpr unsigned kFailThreadStart = 1u << 0;
constexpr unsigned kFailFlightAllocation = 1u << 1;

std::atomic<unsigned> gFaults{0};

bool Faulted(unsigned bit) { return (gFaults.load(std::memory_order_relaxed) & bit) != 0; }

// Keys in order of first insertion; an insertion that takes the memo over its limit erases the
// oldest keys. Replacing a present key's value keeps its place, and a hit costs nothing but the
// lookup. Remember gives the strong guarantee: after an exception the memo is as it was.
template <typename Value>
class InsertionOrderedMemo {
 public:
  explicit InsertionOrderedMemo(std::size_t limit) : limit_(limit) {}

  const Value* Find(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? nullptr : &found->second;
  }

  void Remember(const std::string& key, Value value) {
    if (const auto found = values_.find(key); found != values_.end()) {
      found->second = std::move(value);
      return;
    }
    order_.push_back(key);
    try {
      values_.emplace(key, std::move(value));
    } catch (...) {
      order_.pop_back();
      throw;
    }
    while (values_.size() > limit_) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }

  // An allocation failure leaves the memo without the entry; the work it spares is only redone.
  void RememberQuietly(const std::string& key, Value value) noexcept {
    try {
      Remember(key, std::move(value));
    } catch (...) {
    }
  }

  void Clear() noexcept {
    values_.clear();
    order_.clear();
  }

 private:
  std::size_t limit_;
  std::unordered_map<std::string, Value> values_;
  std::deque<std::string> order_;
};

struct PendingRequest {
  std::weak_ptr<RightsHashClientState> client;
  RightsHashRequest request;
};

struct HashFlight {
  std::string media_path;
  std::string key;
  std::shared_ptr<const RightsSequenceSource> sequence;
  std::vector<PendingRequest> requests;  // in order of arrival
  bool accepting = true;
  bool cancelled = false;
};

struct RememberedIdentity {
  std::string identity;
  std::string reuse_stamp;
};

struct SequenceProof {
  std::string locator;
  std::shared_ptr<const std::vector<std::string>> frame_locators;
  std::uint64_t frames = 0;
  std::uint64_t missing_frames = 0;
};

// What a flight's identity work found out.
struct FlightResult {
  SourceLedgerStatus status = SourceLedgerStatus::kOk;
  std::string identity;
  std::string reuse_stamp;
  bool reused = false;
  bool computed_file_identity = false;  // a file was hashed successfully
  SequenceProof proof;
};

bool AsksForCertification(SourceLedgerStatus status) {
  switch (status) {
    case SourceLedgerStatus::kNotFound:
    case SourceLedgerStatus::kTooLarge:
    case SourceLedgerStatus::kTooManyRecords:
    case SourceLedgerStatus::kMalformed:
    case SourceLedgerStatus::kIdentityMismatch:
    case SourceLedgerStatus::kReceiptMismatch: return true;
    default: return false;
  }
}

}  // namespace

const char* ToString(RightsHashPurpose purpose) {
  switch (purpose) {
    case RightsHashPurpose::kResolveExisting: return "resolve-existing";
    case RightsHashPurpose::kPrepareApproval: return "prepare-approval";
  }
  return "unknown";
}

const char* ToString(RightsHashOutcome outcome) {
  switch (outcome) {
    case RightsHashOutcome::kApproved: return "approved";
    case RightsHashOutcome::kApprovalPrepared: return "approval-prepared";
    case RightsHashOutcome::kCertificationRequired: return "certification-required";
    case RightsHashOutcome::kFailed: return "failed";
  }
  return "unknown";
}

const char* ToString(RightsApprovalOrigin origin) {
  switch (origin) {
    case RightsApprovalOrigin::kNone: return "none";
    case RightsApprovalOrigin::kProjectReceipt: return "project-receipt";
    case RightsApprovalOrigin::kLedgerLocator: return "ledger-locator";
    case RightsApprovalOrigin::kLedgerMovedSource: return "ledger-moved-source";
    case RightsApprovalOrigin::kNewCommit: return "new-commit";
  }
  return "unknown";
}

// ---- client -------------------------------------------------------------------------------

bool RightsHashClientState::MarkCurrent(std::uint64_t generation, std::uint64_t revision) {
  Saved ignored;
  return MarkCurrentSaving(generation, revision, ignored);
}

bool RightsHashClientState::MarkCurrentSaving(std::uint64_t generation, std::uint64_t revision,
                                              Saved& saved) {
  std::lock_guard lock(mutex_);
  if (generation == 0 || generation <= generation_) return false;
  saved = Saved{generation_, revision_, std::atomic_exchange(&completion_, {})};
  generation_ = generation;
  revision_ = revision;
  return true;
}

void RightsHashClientState::RestoreIfCurrent(std::uint64_t generation, std::uint64_t revision,
                                             Saved&& saved) noexcept {
  std::lock_guard lock(mutex_);
  if (generation_ != generation || revision_ != revision) return;
  generation_ = saved.generation;
  revision_ = saved.revision;
  std::atomic_store(&completion_, std::move(saved.completion));
}

bool RightsHashClientState::IsCurrent(std::uint64_t generation, std::uint64_t revision) const {
  std::lock_guard lock(mutex_);
  return generation != 0 && generation == generation_ && revision == revision_;
}

std::shared_ptr<const RightsHashCompletion> RightsHashClientState::completion() const {
  return std::atomic_load(&completion_);
}

void RightsHashClientState::clear_completion() { std::atomic_store(&completion_, {}); }

void RightsHashClientState::PublishIfCurrent(std::shared_ptr<const RightsHashCompletion> completion) {
  if (completion == nullptr) return;
  std::lock_guard lock(mutex_);
  if (generation_ == 0 || completion->generation != generation_ || completion->revision != revision_) return;
  std::atomic_store(&completion_, std::move(completion));
}

// ---- manager ------------------------------------------------------------------------------

class RightsHashManager::Impl {
 public:
  bool Initialize(const std::string& ledger_path);
  void Shutdown() noexcept;
  bool initialized() const;
  bool Submit(const std::shared_ptr<RightsHashClientState>& client, RightsHashRequest request);
  bool InvalidateClient(const std::shared_ptr<RightsHashClientState>& client, std::uint64_t generation,
                        std::uint64_t revision);
  RightsHashStatistics statistics() const;

 private:
  void Run(std::stop_token stop);
  void RunFlight(HashFlight& flight, const std::string& ledger_path, const std::stop_token& stop);
  bool FlightShouldCancel(HashFlight& flight, const std::stop_token& stop);
  void ResolveFileIdentity(const HashFlight& flight, const LocalRightsSourceLedger& ledger,
                           const CancellationCallback& cancelled, FlightResult& result);
  void ResolveSequenceIdentity(const HashFlight& flight, const LocalRightsSourceLedger& ledger,
                               const CancellationCallback& cancelled, FlightResult& result);
  // Erases the flight from the map when the map still points to it. State mutex held.
  void ForgetFlight(const HashFlight& flight);
  void Answer(const HashFlight& flight, const PendingRequest& pending, const FlightResult& result,
              LocalRightsSourceLedger& ledger, const std::stop_token& stop);

  std::mutex lifecycle_mutex_;
  mutable std::mutex mutex_;  // the state mutex
  std::condition_variable wake_;
  bool running_ = false;
  bool stopping_ = false;
  std::string ledger_path_;
  std::jthread worker_;
  std::deque<std::shared_ptr<HashFlight>> queue_;
  std::unordered_map<std::string, std::shared_ptr<HashFlight>> flights_;
  InsertionOrderedMemo<RememberedIdentity> file_memo_{kRightsFileMemoEntries};
  InsertionOrderedMemo<std::string> sequence_memo_{kRightsSequenceMemoEntries};
  InsertionOrderedMemo<std::string> frame_memo_{kRightsFrameMemoEntries};
  RightsHashStatistics statistics_;
};

bool RightsHashManager::Impl::Initialize(const std::string& ledger_path) {
  if (ledger_path.empty()) return false;
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::lock_guard lock(mutex_);
  if (running_) return !stopping_ && worker_.joinable() && ledger_path == ledger_path_;
  try {
    ledger_path_ = ledger_path;
    stopping_ = false;
    statistics_ = RightsHashStatistics{};
    if (Faulted(kFailThreadStart))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
    running_ = true;
    return true;
  } catch (...) {
    running_ = false;
    stopping_ = false;
    ledger_path_.clear();
    return false;
  }
}

void RightsHashManager::Impl::Shutdown() noexcept {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::jthread worker;
  {
    std::lock_guard lock(mutex_);
    if (running_ || worker_.joinable()) {
      stopping_ = true;
      worker_.request_stop();
      worker = std::move(worker_);
    }
    wake_.notify_all();
  }
  if (worker.joinable()) {
    try {
      worker.join();
    } catch (...) {
      // Only a join from the worker itself can fail; never let the handle end the process.
      worker.detach();
    }
  }
  std::lock_guard lock(mutex_);
  queue_.clear();
  flights_.clear();
  file_memo_.Clear();
  sequence_memo_.Clear();
  frame_memo_.Clear();
  ledger_path_.clear();
  running_ = false;
  stopping_ = false;
}

bool RightsHashManager::Impl::initialized() const {
  std::lock_guard lock(mutex_);
  return running_ && !stopping_ && worker_.joinable();
}

bool RightsHashManager::Impl::Submit(const std::shared_ptr<RightsHashClientState>& client,
                                     RightsHashRequest request) {
  if (client == nullptr || request.generation == 0) return false;
  std::string key;
  if (request.sequence != nullptr) {
    if (!request.media_path.empty() || !request.observation_key.empty()) return false;
    if (ComposeSequenceObservationKey(*request.sequence, key) != SourceLedgerStatus::kOk) return false;
  } else {
    if (request.media_path.empty() || request.observation_key.empty()) return false;
    try {
      key = request.observation_key;
    } catch (...) {
      return false;
    }
  }
  if (request.purpose == RightsHashPurpose::kPrepareApproval &&
      (!request.accepted_at_unix_seconds || *request.accepted_at_unix_seconds < 1 ||
       *request.accepted_at_unix_seconds > kLatestAcceptanceUnixSeconds)) {
    return false;
  }

  std::lock_guard lock(mutex_);
  if (!running_ || stopping_ || !worker_.joinable()) return false;
  const std::uint64_t generation = request.generation;
  const std::uint64_t revision = request.revision;
  RightsHashClientState::Saved saved;
  if (!client->MarkCurrentSaving(generation, revision, saved)) return false;
  try {
    if (Faulted(kFailFlightAllocation)) throw std::bad_alloc();
    if (const auto found = flights_.find(key); found != flights_.end() && found->second->accepting) {
      found->second->requests.push_back(PendingRequest{client, std::move(request)});
      ++statistics_.requests_coalesced;
      return true;
    }
    auto flight = std::make_shared<HashFlight>();
    flight->media_path = request.media_path;
    flight->key = key;
    flight->sequence = request.sequence;
    flight->requests.push_back(PendingRequest{client, std::move(request)});
    flights_.insert_or_assign(key, flight);
    try {
      queue_.push_back(flight);
    } catch (...) {
      flights_.erase(key);
      throw;
    }
  } catch (...) {
    // Every refusal leaves the client as it was: without this its requester would wait for an
    // answer that no flight will ever give.
    client->RestoreIfCurrent(generation, revision, std::move(saved));
    return false;
  }
  wake_.notify_one();
  return true;
}

bool RightsHashManager::Impl::InvalidateClient(const std::shared_ptr<RightsHashClientState>& client,
                                               std::uint64_t generation, std::uint64_t revision) {
  if (client == nullptr) return false;
  std::lock_guard lock(mutex_);
  return client->MarkCurrent(generation, revision);
}

RightsHashStatistics RightsHashManager::Impl::statistics() const {
  std::lock_guard lock(mutex_);
  return statistics_;
}

void RightsHashManager::Impl::Run(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<HashFlight> flight;
    std::string ledger_path;
    try {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested() || stopping_; });
      if (stop.stop_requested() || stopping_) return;
      flight = std::move(queue_.front());
      queue_.pop_front();
      ledger_path = ledger_path_;
    } catch (...) {
      // Copying the path ran out of memory: the flight is answered with an empty ledger path,
      // which every ledger call refuses.
    }
    if (flight != nullptr) RunFlight(*flight, ledger_path, stop);
  }
}

bool RightsHashManager::Impl::FlightShouldCancel(HashFlight& flight, const std::stop_token& stop) {
  std::lock_guard lock(mutex_);
  if (stopping_ || stop.stop_requested()) return true;
  if (flight.cancelled) return true;
  for (const PendingRequest& pending : flight.requests) {
    const auto client = pending.client.lock();
    if (client != nullptr && client->IsCurrent(pending.request.generation, pending.request.revision))
      return false;
  }
  flight.accepting = false;
  flight.cancelled = true;
  ForgetFlight(flight);
  ++statistics_.flights_cancelled;
  return true;
}

void RightsHashManager::Impl::ForgetFlight(const HashFlight& flight) {
  if (const auto found = flights_.find(flight.key); found != flights_.end() && found->second.get() == &flight)
    flights_.erase(found);
}

void RightsHashManager::Impl::ResolveFileIdentity(const HashFlight& flight,
                                                  const LocalRightsSourceLedger& ledger,
                                                  const CancellationCallback& cancelled,
                                                  FlightResult& result) {
  SourceReuseStamp stamp;
  if (CaptureSourceReuseStamp(flight.media_path, flight.key, stamp) == SourceLedgerStatus::kOk &&
      !stamp.text.empty()) {
    {
      std::lock_guard lock(mutex_);
      if (const RememberedIdentity* known = file_memo_.Find(flight.key);
          known != nullptr && known->reuse_stamp == stamp.text) {
        result.identity = known->identity;
        result.reuse_stamp = stamp.text;
        result.reused = true;
        ++statistics_.file_memo_hits;
        return;
      }
    }
    std::string identity;
    if (stamp.valid && !ledger.path().empty() &&
        ledger.FindIdentityByLocator(flight.key, identity) == SourceLedgerStatus::kOk) {
      std::lock_guard lock(mutex_);
      file_memo_.RememberQuietly(flight.key, RememberedIdentity{identity, stamp.text});
      ++statistics_.file_ledger_locator_hits;
      result.identity = std::move(identity);
      result.reuse_stamp = stamp.text;
      result.reused = true;
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++statistics_.file_hashes_started;
  }
  SourceReuseStamp computed;
  result.status =
      ComputeRegularFileIdentity(flight.media_path, flight.key, cancelled, result.identity, &computed);
  result.reuse_stamp = computed.text;
  result.computed_file_identity = result.status == SourceLedgerStatus::kOk;
}

void RightsHashManager::Impl::ResolveSequenceIdentity(const HashFlight& flight,
                                                      const LocalRightsSourceLedger& ledger,
                                                      const CancellationCallback& cancelled,
                                                      FlightResult& result) {
  const RightsSequenceSource& sequence = *flight.sequence;
  SequenceProof proof;
  std::vector<std::string> frame_locators;
  result.status = ResolveSequenceLocator(sequence, proof.locator, &frame_locators, cancelled);
  if (result.status != SourceLedgerStatus::kOk) return;
  proof.frames = frame_locators.size();
  for (const std::string& locator : frame_locators) proof.missing_frames += locator.empty() ? 1 : 0;
  proof.frame_locators = std::make_shared<const std::vector<std::string>>(std::move(frame_locators));
  result.proof = proof;

  {
    std::lock_guard lock(mutex_);
    if (const std::string* known = sequence_memo_.Find(proof.locator); known != nullptr) {
      result.identity = *known;
      result.reused = true;
      ++statistics_.sequence_memo_hits;
      return;
    }
  }
  std::string identity;
  if (!ledger.path().empty() &&
      ledger.FindIdentityByLocator(proof.locator, identity) == SourceLedgerStatus::kOk) {
    std::lock_guard lock(mutex_);
    sequence_memo_.RememberQuietly(proof.locator, identity);
    ++statistics_.sequence_ledger_locator_hits;
    result.identity = std::move(identity);
    result.reused = true;
    return;
  }

  // Only the worker thread calls the reuse callback, so the count needs no lock of its own.
  std::uint64_t reused_frames = 0;
  const FrameIdentityReuse reuse = [&](std::string_view frame_locator, std::string& frame_identity) {
    std::lock_guard lock(mutex_);
    const std::string* known = frame_memo_.Find(std::string(frame_locator));
    if (known == nullptr) return false;
    frame_identity = *known;
    ++reused_frames;
    return true;
  };
  std::vector<std::string> frame_identities;
  std::uint64_t hashed = 0;
  result.status = ComputeSequenceIdentity(sequence, *proof.frame_locators, cancelled, reuse, result.identity,
                                          &frame_identities, &hashed);
  std::lock_guard lock(mutex_);
  statistics_.frames_hashed += hashed;
  for (std::size_t i = 0; i < frame_identities.size() && i < proof.frame_locators->size(); ++i) {
    const std::string& frame_locator = (*proof.frame_locators)[i];
    if (!frame_identities[i].empty() && !frame_locator.empty())
      frame_memo_.RememberQuietly(frame_locator, frame_identities[i]);
  }
  if (result.status != SourceLedgerStatus::kOk) {
    result.identity.clear();
    return;
  }
  statistics_.frames_reused += reused_frames;
  ++statistics_.sequence_identities_computed;
  sequence_memo_.RememberQuietly(proof.locator, result.identity);
  result.reused = hashed == 0;
}

void RightsHashManager::Impl::RunFlight(HashFlight& flight, const std::string& ledger_path,
                                        const std::stop_token& stop) {
  FlightResult result;
  std::vector<PendingRequest> requesters;
  try {
    LocalRightsSourceLedger ledger(ledger_path);
    const CancellationCallback cancelled = [&] { return FlightShouldCancel(flight, stop); };
    try {
      if (cancelled()) {
        result.status = SourceLedgerStatus::kCancelled;
      } else if (flight.sequence != nullptr) {
        ResolveSequenceIdentity(flight, ledger, cancelled, result);
      } else {
        ResolveFileIdentity(flight, ledger, cancelled, result);
      }
    } catch (...) {
      result.status = SourceLedgerStatus::kIoError;
      result.identity.clear();
      result.computed_file_identity = false;
    }
    {
      std::lock_guard lock(mutex_);
      if (result.computed_file_identity) {
        ++statistics_.file_identities_computed;
        if (!result.reuse_stamp.empty())
          file_memo_.RememberQuietly(flight.key, RememberedIdentity{result.identity, result.reuse_stamp});
      }
      flight.accepting = false;
      ForgetFlight(flight);
      requesters = std::move(flight.requests);
    }
    if (stop.stop_requested()) return;
    for (const PendingRequest& pending : requesters) Answer(flight, pending, result, ledger, stop);
  } catch (...) {
    // Never end the worker; the flight must still leave the map so that later requests for its
    // source start a new one.
    std::lock_guard lock(mutex_);
    flight.accepting = false;
    ForgetFlight(flight);
  }
}

void RightsHashManager::Impl::Answer(const HashFlight& flight, const PendingRequest& pending,
                                     const FlightResult& result, LocalRightsSourceLedger& ledger,
                                     const std::stop_token& stop) {
  const RightsHashRequest& request = pending.request;
  const auto still_current = [&] {
    const auto client = pending.client.lock();
    return client != nullptr && client->IsCurrent(request.generation, request.revision);
  };
  const auto publish = [&](std::shared_ptr<const RightsHashCompletion> completion) {
    if (const auto client = pending.client.lock()) client->PublishIfCurrent(std::move(completion));
  };
  if (!still_current()) return;
  try {
    auto completion = std::make_shared<RightsHashCompletion>();
    completion->purpose = request.purpose;
    completion->generation = request.generation;
    completion->revision = request.revision;
    if (flight.sequence != nullptr) {
      completion->source_key = result.proof.locator;
      completion->frames = result.proof.frames;
      completion->missing_frames = result.proof.missing_frames;
      completion->frame_locators = result.proof.frame_locators;
    } else {
      completion->source_key = request.observation_key;
    }
    if (result.status == SourceLedgerStatus::kCancelled) return;
    completion->status = result.status;
    if (result.status != SourceLedgerStatus::kOk) return publish(std::move(completion));
    completion->source_identity = result.identity;
    completion->reused = result.reused;
    completion->reuse_stamp = result.reuse_stamp;
    const std::string& identity = result.identity;

    if (request.purpose == RightsHashPurpose::kPrepareApproval) {
      std::string receipt;
      completion->receipt_status = BuildCertificationReceipt(
          ApprovalRequest{1, request.accepted_at_unix_seconds.value_or(0), {identity, {}}}, receipt);
      if (completion->receipt_status == ReceiptStatus::kOk) {
        if (!still_current()) return;
        completion->outcome = RightsHashOutcome::kApprovalPrepared;
        completion->origin = RightsApprovalOrigin::kNewCommit;
        completion->ledger_recorded = false;
        completion->receipt = std::move(receipt);
      }
      return publish(std::move(completion));
    }

    const std::string& key = completion->source_key;
    const CancellationCallback stopped = [&] { return stop.stop_requested(); };
    const auto approve = [&](RightsApprovalOrigin origin, std::string receipt) {
      completion->outcome = RightsHashOutcome::kApproved;
      completion->origin = origin;
      completion->receipt_status = ReceiptStatus::kOk;
      completion->receipt = std::move(receipt);
    };
    const auto record = [&] {
      completion->ledger_status = ledger.Upsert(key, identity, completion->receipt, stopped);
      completion->ledger_recorded = completion->ledger_status == SourceLedgerStatus::kOk;
    };

    if (!request.receipt.empty()) {
      CertificationReceipt parsed;
      completion->receipt_status = ParseCertificationReceipt(request.receipt, parsed);
      const ApprovalGateResult gate = EvaluateApprovalGate({request.receipt, {identity, {}}});
      completion->gate_reason = gate.reason;
      if (GateReasonIsIndeterminate(gate.reason)) return publish(std::move(completion));
      if (gate.approved) {
        approve(RightsApprovalOrigin::kProjectReceipt, request.receipt);
        if (still_current()) record();
        return publish(std::move(completion));
      }
    }

    if (!still_current()) return;
    std::string stored;
    SourceLedgerStatus ledger_status = ledger.Find(key, identity, stored);
    if (ledger_status == SourceLedgerStatus::kOk) {
      approve(RightsApprovalOrigin::kLedgerLocator, std::move(stored));
      completion->ledger_status = SourceLedgerStatus::kOk;
      completion->ledger_recorded = true;
      return publish(std::move(completion));
    }
    if (ledger_status == SourceLedgerStatus::kNotFound ||
        ledger_status == SourceLedgerStatus::kIdentityMismatch) {
      if (!still_current()) return;
      ledger_status = ledger.FindByIdentity(identity, stored);
      if (ledger_status == SourceLedgerStatus::kOk) {
        if (!still_current()) return;
        // The source moved or was renamed: record it under its new locator too. The approval
        // stands even when that write fails.
        approve(RightsApprovalOrigin::kLedgerMovedSource, std::move(stored));
        record();
        return publish(std::move(completion));
      }
    }
    completion->origin = RightsApprovalOrigin::kNone;
    completion->ledger_status = ledger_status;
    completion->outcome = AsksForCertification(ledger_status) ? RightsHashOutcome::kCertificationRequired
                                                              : RightsHashOutcome::kFailed;
    publish(std::move(completion));
  } catch (...) {
    try {
      auto failed = std::make_shared<RightsHashCompletion>();
      failed->purpose = request.purpose;
      failed->generation = request.generation;
      failed->revision = request.revision;
      failed->outcome = RightsHashOutcome::kFailed;
      failed->status = SourceLedgerStatus::kIoError;
      publish(std::move(failed));
    } catch (...) {
    }
  }
}

RightsHashManager& RightsHashManager::Instance() {
  // Never destroyed: a global setdown that runs after exit has destroyed the statics (the
  // module's own, when the host quits without one) must find it whole. Its worker still stops
  // at that teardown, where the manager's destructor stopped it.
  static RightsHashManager* const manager = NeverDestroyed(new RightsHashManager());
  static const struct WorkerStop {
    ~WorkerStop() { manager->Shutdown(); }
  } stop;
  return *manager;
}

RightsHashManager::RightsHashManager() noexcept : impl_(new (std::nothrow) Impl) {}

RightsHashManager::~RightsHashManager() { Shutdown(); }

bool RightsHashManager::Initialize(const std::string& ledger_path) {
  return impl_ != nullptr && impl_->Initialize(ledger_path);
}

void RightsHashManager::Shutdown() noexcept {
  if (impl_ != nullptr) impl_->Shutdown();
}

bool RightsHashManager::initialized() const { return impl_ != nullptr && impl_->initialized(); }

std::shared_ptr<RightsHashClientState> RightsHashManager::CreateClient() const {
  return std::make_shared<RightsHashClientState>();
}

bool RightsHashManager::Submit(const std::shared_ptr<RightsHashClientState>& client,
                               RightsHashRequest request) {
  return impl_ != nullptr && impl_->Submit(client, std::move(request));
}

bool RightsHashManager::InvalidateClient(const std::shared_ptr<RightsHashClientState>& client,
                                         std::uint64_t generation, std::uint64_t revision) {
  return impl_ != nullptr && impl_->InvalidateClient(client, generation, revision);
}

RightsHashStatistics RightsHashManager::statistics() const {
  return impl_ != nullptr ? impl_->statistics() : RightsHashStatistics{};
}

namespace internal {

ScopedRightsHashFaults::ScopedRightsHashFaults(RightsHashFaults faults)
    : previous_(gFaults.exchange((faults.thread_start ? kFailThreadStart : 0u) |
                                 (faults.flight_allocation ? kFailFlightAllocation : 0u))) {}

ScopedRightsHashFaults::~ScopedRightsHashFaults() { gFaults.store(previous_); }

}  // namespace internal
}  // namespace quorbelix::rights
