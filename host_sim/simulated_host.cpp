/*
 * Runs an effect module in-process against a simulated After Effects or Premiere Pro host, so that
 * tests can send it commands and check what it did. Create makes one host active per process; the
 * C callbacks carry no host pointer, so they find it through Active() and answer from its state or
 * with a failure injected through the broker. Send builds the input record and parameter copies
 * from an instance, calls the effect, then folds changed values and sequence data back into that
 * instance. Misuse is noted along the way, and Audit adds whatever is still held at the end.
 */
#include "host_sim/simulated_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace quorbelix::host_sim {

// The host-side state behind the suites, and their tables.
struct SimulatedHost::SuiteState {
  // Guards the recorded fields down to ui_updates, which suite calls on several threads may write.
  // The function tables after them are filled during construction without it.
  std::mutex mutex;
  std::vector<PrPixelFormat> supported_formats;
  bool frames_match_render_format = false;
  std::vector<std::string> aegp_registrations;
  // The first registration is answered with 7001 and each later one with the next number.
  AEGP_PluginID next_plugin_id = 7001;
  std::vector<std::pair<PF_ParamIndex, PF_ParamUIFlags>> ui_updates;

  // The broker is given the addresses of these tables and of their slots, so this struct must not
  // be moved once OfferSuites has run.
  PF_PixelFormatSuite1 pixel_format{};
  PF_UtilitySuite utility4{};
  PF_UtilitySuite utility11{};
  PF_WorldSuite2 world{};
  PF_ParamUtilsSuite3 param_utils{};
  AEGP_UtilitySuite13 aegp_utility{};
  PFAppSuite1 app{};
  AEGP_RenderQueueSuite1 render_queue{};
  PFEffectSequenceDataSuite1 sequence_data{};
};

namespace {

// Guards g_active itself, not the host it points to.
std::mutex g_active_mutex;
SimulatedHost* g_active = nullptr;

// The injected answer of a suite function or callback, when a test asked for one; a call without
// a host answers as an internal failure.
std::optional<A_long> Injected(const char* function) {
  SimulatedHost* host = SimulatedHost::Active();
  // A missing host counts as a failure here, so a callback that returns on any injected answer can
  // use Active() afterwards without its own null check.
  if (host == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  return host->broker().InjectedFailure(function);
}

// Has no null check: call it after Injected has come back empty.
SimulatedHost::SuiteState& State() { return SimulatedHost::Active()->suite_state(); }

// ---- basic suite and handle callbacks ----
SPErr AcquireSuiteC(const char* name, A_long version, const void** suite) {
  SimulatedHost* host = SimulatedHost::Active();
  if (host == nullptr) return kSPSuiteNotFoundError;
  return host->broker().Acquire(name, version, suite);
}
SPErr ReleaseSuiteC(const char* name, A_long version) {
  SimulatedHost* host = SimulatedHost::Active();
  if (host == nullptr) return kSPBadParameterError;
  return host->broker().Release(name, version);
}
PF_Handle NewHandleC(A_HandleSize size) {
  // This callback has no error code to return, so an injected answer of any number shows up as a
  // null handle.
  if (Injected("host_new_handle")) return nullptr;
  return SimulatedHost::Active()->handles().New(size);
}
void* LockHandleC(PF_Handle handle) {
  if (Injected("host_lock_handle")) return nullptr;
  return SimulatedHost::Active()->handles().Lock(handle);
}
void UnlockHandleC(PF_Handle handle) {
  // A void callback cannot report a failure, so without an active host the call does nothing.
  if (SimulatedHost* host = SimulatedHost::Active()) host->handles().Unlock(handle);
}
void DisposeHandleC(PF_Handle handle) {
  if (SimulatedHost* host = SimulatedHost::Active()) host->handles().Dispose(handle);
}
A_HandleSize HandleSizeC(PF_Handle handle) {
  SimulatedHost* host = SimulatedHost::Active();
  return host == nullptr ? 0 : host->handles().Size(handle);
}
PF_Err ResizeHandleC(A_HandleSize size, PF_Handle* handle) {
  if (auto injected = Injected("host_resize_handle")) return *injected;
  return SimulatedHost::Active()->handles().Resize(size, handle);
}

// ---- interaction callbacks ----
PF_Err CheckoutParamC(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step, A_u_long scale,
                      PF_ParamDef* param) {
  if (auto injected = Injected("checkout_param")) return *injected;
  SimulatedHost* host = SimulatedHost::Active();
  // InstanceOf answers null for an unknown reference, which CheckoutParam turns into a
  // bad-callback-parameter error.
  return host->CheckoutParam(host->InstanceOf(ref), index, time, step, scale, param);
}
PF_Err CheckinParamC(PF_ProgPtr ref, PF_ParamDef* param) {
  if (auto injected = Injected("checkin_param")) return *injected;
  SimulatedHost* host = SimulatedHost::Active();
  return host->CheckinParam(host->InstanceOf(ref), param);
}
PF_Err AddParamC(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
  if (auto injected = Injected("add_param")) return *injected;
  SimulatedHost* host = SimulatedHost::Active();
  return host->AddParam(host->InstanceOf(ref), index, def);
}
// Abort and progress answers are scripted through ScriptAbort and ScriptProgress instead of being
// injected by name. The effect reference is ignored, so calls are counted per host and not per
// instance.
PF_Err AbortC(PF_ProgPtr) {
  SimulatedHost* host = SimulatedHost::Active();
  return host == nullptr ? PF_Err_INTERNAL_STRUCT_DAMAGED : host->Abort();
}
PF_Err ProgressC(PF_ProgPtr, A_long current, A_long total) {
  SimulatedHost* host = SimulatedHost::Active();
  return host == nullptr ? PF_Err_INTERNAL_STRUCT_DAMAGED : host->Progress(current, total);
}

// ---- PF Pixel Format Suite 1 ----
PF_Err ClearSupportedPixelFormatsC(PF_ProgPtr) {
  if (auto injected = Injected("ClearSupportedPixelFormats")) return *injected;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.supported_formats.clear();
  return PF_Err_NONE;
}
PF_Err AddSupportedPixelFormatC(PF_ProgPtr, PrPixelFormat format) {
  if (auto injected = Injected("AddSupportedPixelFormat")) return *injected;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.supported_formats.push_back(format);
  return PF_Err_NONE;
}
PF_Err PremiereGetPixelFormatC(const PF_EffectWorld* world, PrPixelFormat* format) {
  if (auto injected = Injected("GetPixelFormat")) return *injected;
  if (format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The format comes from the table AddWorld fills, not from the world itself, so a world the host
  // does not know is refused.
  const auto known = SimulatedHost::Active()->PixelFormatOf(world);
  if (!known) return PF_Err_BAD_CALLBACK_PARAM;
  *format = *known;
  return PF_Err_NONE;
}

// ---- PF Utility Suite 4 / 11 ----
PF_Err GetFilterInstanceIDC(PF_ProgPtr ref, A_long* id) {
  if (auto injected = Injected("GetFilterInstanceID")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  // An id of 0 means the instance has none, so the query fails instead of handing out 0.
  if (id == nullptr || instance == nullptr || instance->filter_instance_id == 0) return suiteError_Fail;
  *id = instance->filter_instance_id;
  return PF_Err_NONE;
}
PF_Err GetMediaFieldTypeC(PF_ProgPtr ref, A_long* field_type) {
  if (auto injected = Injected("GetMediaFieldType")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (field_type == nullptr || instance == nullptr) return suiteError_Fail;
  *field_type = instance->media_field_type;
  return PF_Err_NONE;
}
PF_Err EffectWantsCheckedOutFramesC(PF_ProgPtr) {
  if (auto injected = Injected("EffectWantsCheckedOutFramesToMatchRenderPixelFormat")) return *injected;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // The flag belongs to the host: a call for one instance sets it for all.
  state.frames_match_render_format = true;
  return PF_Err_NONE;
}

// ---- PF World Suite 2 ----
PF_Err WorldGetPixelFormatC(const PF_EffectWorld* world, PF_PixelFormat* format) {
  if (auto injected = Injected("PF_GetPixelFormat")) return *injected;
  if (format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const auto known = SimulatedHost::Active()->PixelFormatOf(world);
  if (!known) return PF_Err_BAD_CALLBACK_PARAM;
  *format = *known;
  return PF_Err_NONE;
}

// ---- PF Param Utils Suite 3 ----
PF_Err UpdateParamUIC(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  if (auto injected = Injected("PF_UpdateParamUI")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (def == nullptr || instance == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= instance->parameters.size()) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Just the UI flags are taken from the passed definition; a different value or range in it does
  // not reach the stored parameter.
  instance->parameters[static_cast<std::size_t>(index)].ui_flags = def->ui_flags;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.ui_updates.emplace_back(index, def->ui_flags);
  return PF_Err_NONE;
}
// Both time arguments are ignored: the state covers every key of the parameter, not a span of
// time.
PF_Err GetCurrentStateC(PF_ProgPtr ref, PF_ParamIndex index, const A_Time*, const A_Time*, PF_State* state) {
  if (auto injected = Injected("PF_GetCurrentState")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (state == nullptr || instance == nullptr || index < 0) return PF_Err_BAD_CALLBACK_PARAM;
  // FNV-1a over the parameter's index, keys and the input seed: equal states for equal values.
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](const void* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= static_cast<const unsigned char*>(bytes)[i];
      hash *= 1099511628211ull;
    }
  };
  mix(&index, sizeof(index));
  // Parameter 0 is the input layer, whose pixels are not hashed. Changing the seed is how a test
  // makes the input look different.
  if (index == 0) mix(&instance->input_state_seed, sizeof(instance->input_state_seed));
  const auto keys = instance->keyframes.find(index);
  if (keys != instance->keyframes.end()) {
    // The hash depends on order, and the map yields keys in time order, so the order in which a
    // test inserted them does not matter.
    for (const auto& [time, value] : keys->second) {
      mix(&time, sizeof(time));
      mix(&value, sizeof(value));
    }
  }
  // The whole state is zeroed first because the hash fills just 8 bytes; leftover bytes would make
  // equal states compare as different.
  std::memset(state, 0, sizeof(*state));
  std::memcpy(state->reserved, &hash, sizeof(hash));
  return PF_Err_NONE;
}
PF_Err GetKeyframeCountC(PF_ProgPtr ref, PF_ParamIndex index, A_long* count) {
  if (auto injected = Injected("PF_GetKeyframeCount")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (count == nullptr || instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // A missing entry and an empty key map both mean "not keyframed", answered with PF_KeyIndex_NONE
  // and not with a count of 0.
  const auto keys = instance->keyframes.find(index);
  *count = keys == instance->keyframes.end() || keys->second.empty()
               ? PF_KeyIndex_NONE
               : static_cast<A_long>(keys->second.size());
  return PF_Err_NONE;
}
PF_Err KeyIndexToTimeC(PF_ProgPtr ref, PF_ParamIndex index, A_long key_index, A_long* time, A_u_long* scale) {
  if (auto injected = Injected("PF_KeyIndexToTime")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (time == nullptr || scale == nullptr || instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const auto keys = instance->keyframes.find(index);
  // Key indices count from zero in time order: with keys at 0, 50 and 100, index 1 answers 50 and
  // index 3 is refused.
  if (keys == instance->keyframes.end() || key_index < 0 ||
      static_cast<std::size_t>(key_index) >= keys->second.size()) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  *time = std::next(keys->second.begin(), key_index)->first;
  *scale = instance->time_scale;
  return PF_Err_NONE;
}

// ---- After Effects session suites ----
A_Err RegisterWithAEGPC(AEGP_GlobalRefcon, const A_char* name, AEGP_PluginID* id) {
  if (auto injected = Injected("AEGP_RegisterWithAEGP")) return *injected;
  if (name == nullptr || id == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.aegp_registrations.emplace_back(name);
  *id = state.next_plugin_id++;
  return PF_Err_NONE;
}
A_Err GetSuppressInteractiveUIC(A_Boolean* suppressed);
// This function and the next are defined below OfferSuites, which needs their addresses for its
// tables.
PF_Err IsRenderEngineC(PF_Boolean* engine);
A_Err GetRenderQueueStateC(AEGP_RenderQueueState* state);

// Hands out the instance's own handle, not a copy, so the caller must not dispose it. It is null
// while the instance has no sequence data.
PF_Err GetConstSequenceDataC(PF_ProgPtr ref, PF_Handle* sequence_data) {
  if (auto injected = Injected("PF_GetConstSequenceData")) return *injected;
  EffectInstance* instance = SimulatedHost::Active()->InstanceOf(ref);
  if (sequence_data == nullptr || instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *sequence_data = instance->sequence_data;
  return PF_Err_NONE;
}

// Reads a parameter as one number. Types without a single number, such as layers and arbitrary
// data, give no value, and Send then leaves the stored parameter alone.
std::optional<double> ParamValue(const PF_ParamDef& def) {
  switch (def.param_type) {
    case PF_Param_SLIDER: return def.u.sd.value;
    case PF_Param_FLOAT_SLIDER: return def.u.fs_d.value;
    case PF_Param_CHECKBOX: return def.u.bd.value;
    case PF_Param_POPUP: return def.u.pd.value;
    default: return std::nullopt;
  }
}

}  // namespace

// The remaining session answers read host members, so they are defined after the class's own.
namespace {
A_Err GetSuppressInteractiveUIC(A_Boolean* suppressed) {
  if (auto injected = Injected("AEGP_GetSuppressInteractiveUI")) return *injected;
  if (suppressed == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *suppressed = SimulatedHost::Active()->InteractiveUiSuppressed() ? 1 : 0;
  return PF_Err_NONE;
}
}  // namespace

// The writing counterpart of ParamValue. Integer types round to the nearest whole number with
// halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3; other types stay as they are.
void SetParameterValue(PF_ParamDef& def, double value) {
  switch (def.param_type) {
    case PF_Param_SLIDER: def.u.sd.value = static_cast<PF_ParamValue>(std::lround(value)); break;
    case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = value; break;
    case PF_Param_CHECKBOX: def.u.bd.value = static_cast<PF_ParamValue>(std::lround(value)); break;
    case PF_Param_POPUP: def.u.pd.value = static_cast<PF_ParamValue>(std::lround(value)); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------

HostThread::HostThread() {
  // Started in the body, when the mutex, condition variable and queue it uses are already built.
  // The single worker takes work in the order it was queued.
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Waking with an empty queue means the thread is stopping. Since this is tested instead of
      // stopping_, work queued before the stop still runs.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // The lock is dropped while the work runs, so other threads can queue more in the meantime.
      lock.unlock();
      work();
      lock.lock();
    }
  });
}

// Waits for the work still queued. It must not run on the worker thread itself, which cannot join
// itself.
HostThread::~HostThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Runs the work on the worker thread and returns when it has finished. A call made from the worker
// runs directly, because waiting there for its own queue would never end. An exception that
// escapes work on the worker ends the process.
void HostThread::Run(const std::function<void()>& work) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    // Capturing the caller's locals by reference is sound because Run does not return before done
    // is set.
    queue_.emplace_back([&] {
      work();
      // Setting done and notifying both happen under the lock, so the caller cannot wake, return
      // and destroy the condition variable while notify_all is still using it.
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_cv.notify_all();
    });
  }
  wake_.notify_all();
  std::unique_lock done_lock(done_mutex);
  done_cv.wait(done_lock, [&] { return done; });
}

// ---------------------------------------------------------------------------------------------

Status SimulatedHost::Create(std::unique_ptr<PluginModule> module, HostOptions options,
                             std::unique_ptr<SimulatedHost>& out) {
  if (module == nullptr) return Status::Error(StatusCode::kInvalidArgument, "No effect module to host.");
  // Held from the check to the assignment, so two threads cannot both find no active host and
  // create one.
  std::lock_guard lock(g_active_mutex);
  if (g_active != nullptr) {
    return Status::Error(StatusCode::kFailedPrecondition,
                         "Another simulated host is running in this process.");
  }
  // The constructor runs with g_active_mutex held. Nothing it calls may use Active(), which would
  // wait for the same mutex forever.
  std::unique_ptr<SimulatedHost> host(new SimulatedHost(std::move(module), std::move(options)));
  g_active = host.get();
  out = std::move(host);
  return Status::Ok();
}

SimulatedHost::SimulatedHost(std::unique_ptr<PluginModule> module, HostOptions options)
    : module_(std::move(module)),
      options_(std::move(options)),
      suite_state_(std::make_unique<SuiteState>()),
      premiere_graph_(std::make_unique<PremiereGraph>()),
      ae_project_(std::make_unique<AeProject>()) {
  // A name given in the options wins; the kind supplies one just when it is empty.
  if (options_.host_name.empty()) {
    options_.host_name = options_.kind == HostKind::kAfterEffects ? "After Effects" : "Premiere Pro";
  }
  basic_suite_.AcquireSuite = AcquireSuiteC;
  basic_suite_.ReleaseSuite = ReleaseSuiteC;
  utils_.host_new_handle = NewHandleC;
  utils_.host_lock_handle = LockHandleC;
  utils_.host_unlock_handle = UnlockHandleC;
  utils_.host_dispose_handle = DisposeHandleC;
  utils_.host_get_handle_size = HandleSizeC;
  utils_.host_resize_handle = ResizeHandleC;
  // Comes last because it reads the host kind and needs the suite state, the graph and the
  // project.
  OfferSuites();
}

SimulatedHost::~SimulatedHost() {
  // Completion threads may still reach the host through Active(), so they are joined while it is
  // active and its members exist.
  premiere_graph_->JoinCompletions();
  // The window driver, application state and main-thread mark are process-wide, so they are reset
  // for the next host. A host that installed no driver leaves them alone.
  if (installed_window_driver_) {
    platform::MainQueue::Instance().DropAll();
    platform::InstallWindowDriver(nullptr);
    platform::SetApplicationState({});
    platform::ClearMainThread();
  }
  std::lock_guard lock(g_active_mutex);
  // Members are destroyed after this, when Active() already answers null, so a callback made that
  // late gets the no-host answer.
  if (g_active == this) g_active = nullptr;
}

// The host's UI thread is declared the platform's main thread by running BecomeMainThread on it.
// Run blocks, so this holds by the time the call returns.
void SimulatedHost::InstallWindowDriver(platform::WindowDriver* driver, platform::ApplicationState state) {
  installed_window_driver_ = true;
  platform::InstallWindowDriver(driver);
  platform::SetApplicationState(state);
  ui_thread_.Run([] { platform::BecomeMainThread(); });
}

// Runs on the UI thread because that is the thread InstallWindowDriver made the main one.
std::size_t SimulatedHost::AdvanceMainQueue(std::chrono::nanoseconds step) {
  std::size_t ran = 0;
  ui_thread_.Run([&] { ran = platform::MainQueue::Instance().Advance(step); });
  return ran;
}

void SimulatedHost::SetPointerButton(bool down) { platform::SetSharedPointerButtonDown(down); }

// The lock covers just the read of the pointer. The caller must see to it that the host is not
// destroyed while in use.
SimulatedHost* SimulatedHost::Active() {
  std::lock_guard lock(g_active_mutex);
  return g_active;
}

// An id set in the options wins over the kind, while OfferSuites goes by the kind alone. A test
// can therefore pair one application's id with the other's suites.
A_long SimulatedHost::appl_id() const {
  if (options_.appl_id) return *options_.appl_id;
  return options_.kind == HostKind::kAfterEffects ? PF_ApplId_AFTER_EFFECTS : PF_ApplId_PREMIERE;
}

namespace {
// Slot-clearing entries for SuiteBroker::Offer.
#define QUORBELIX_SLOT(table, function)                        \
  {                                                            \
#function, [slot = &(table)] { slot->function = nullptr; } \
  }
}  // namespace

void SimulatedHost::OfferSuites() {
  SuiteState& s = *suite_state_;
  // The tables are filled by position, so the functions must stand in the order in which the suite
  // structs declare their members.
  s.param_utils = {UpdateParamUIC, GetCurrentStateC, GetKeyframeCountC, KeyIndexToTimeC};
  broker_.Offer(
      kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &s.param_utils,
      {QUORBELIX_SLOT(s.param_utils, PF_UpdateParamUI), QUORBELIX_SLOT(s.param_utils, PF_GetCurrentState),
       QUORBELIX_SLOT(s.param_utils, PF_GetKeyframeCount), QUORBELIX_SLOT(s.param_utils, PF_KeyIndexToTime)});

  if (options_.kind == HostKind::kPremiere) {
    s.pixel_format = {ClearSupportedPixelFormatsC, AddSupportedPixelFormatC, PremiereGetPixelFormatC};
    broker_.Offer(kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1, &s.pixel_format,
                  {QUORBELIX_SLOT(s.pixel_format, ClearSupportedPixelFormats),
                   QUORBELIX_SLOT(s.pixel_format, AddSupportedPixelFormat),
                   QUORBELIX_SLOT(s.pixel_format, GetPixelFormat)});
    // Version 11 adds the clip, timeline and sequence-time queries, answered from the graph.
    s.utility4 = {
        GetFilterInstanceIDC, GetMediaFieldTypeC, EffectWantsCheckedOutFramesC, nullptr, nullptr, nullptr};
    // Copied before the graph fills in its functions, so the three null entries stay null in
    // version 4 while version 11 gets them.
    s.utility11 = s.utility4;
    broker_.Offer(
        kPFUtilitySuite, kPFUtilitySuiteVersion4, &s.utility4,
        {QUORBELIX_SLOT(s.utility4, GetFilterInstanceID), QUORBELIX_SLOT(s.utility4, GetMediaFieldType),
         QUORBELIX_SLOT(s.utility4, EffectWantsCheckedOutFramesToMatchRenderPixelFormat)});
    premiere_graph_->Offer(broker_, s.utility11);
    // The suites below belong to After Effects and are not offered by a Premiere host.
    return;
  }

  s.world = {WorldGetPixelFormatC};
  broker_.Offer(kPFWorldSuite, kPFWorldSuiteVersion2, &s.world, {QUORBELIX_SLOT(s.world, PF_GetPixelFormat)});
  s.aegp_utility = {RegisterWithAEGPC, GetSuppressInteractiveUIC};
  broker_.Offer(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13, &s.aegp_utility,
                {QUORBELIX_SLOT(s.aegp_utility, AEGP_RegisterWithAEGP),
                 QUORBELIX_SLOT(s.aegp_utility, AEGP_GetSuppressInteractiveUI)});
  s.app = {IsRenderEngineC};
  broker_.Offer(kPFAppSuite, kPFAppSuiteVersion1, &s.app, {QUORBELIX_SLOT(s.app, PF_IsRenderEngine)});
  s.render_queue = {GetRenderQueueStateC};
  broker_.Offer(kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion1, &s.render_queue,
                {QUORBELIX_SLOT(s.render_queue, AEGP_GetRenderQueueState)});
  s.sequence_data = {GetConstSequenceDataC};
  broker_.Offer(kPFEffectSequenceDataSuite, kPFEffectSequenceDataSuiteVersion1, &s.sequence_data,
                {QUORBELIX_SLOT(s.sequence_data, PF_GetConstSequenceData)});
  ae_project_->OfferSuites(broker_);
}

#undef QUORBELIX_SLOT

namespace {
A_Err GetRenderQueueStateC(AEGP_RenderQueueState* state) {
  if (auto injected = Injected("AEGP_GetRenderQueueState")) return *injected;
  if (state == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *state = SimulatedHost::Active()->RenderQueueState();
  return PF_Err_NONE;
}
PF_Err IsRenderEngineC(PF_Boolean* engine) {
  if (auto injected = Injected("PF_IsRenderEngine")) return *injected;
  if (engine == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *engine = SimulatedHost::Active()->RenderEngine() ? 1 : 0;
  return PF_Err_NONE;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {
PF_Err RegistrationCallbackC(PF_PluginDataPtr pointer, const A_u_char* name, const A_u_char* match_name,
                             const A_u_char* category, const A_u_char* entry_point, A_long kind,
                             A_long version, A_long subversion, A_long reserved_info,
                             const A_u_char* support_url) {
  SimulatedHost* host = SimulatedHost::Active();
  if (host == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Set just for the length of Register, so a callback made at any other time is refused.
  RegistrationRecord* record = host->pending_registration();
  if (record == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // A null text is recorded as an empty string, so the record does not tell the two apart.
  auto text = [](const A_u_char* value) {
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  };
  // A second call overwrites the fields of the first; the counter is what shows that it happened.
  ++record->callback_calls;
  record->pointer = pointer;
  record->name = text(name);
  record->match_name = text(match_name);
  record->category = text(category);
  record->entry_point = text(entry_point);
  record->kind = kind;
  record->version = version;
  record->subversion = subversion;
  record->reserved_info = reserved_info;
  record->support_url = text(support_url);
  // Checked after the record is filled, so a test that injects a failure can still see what the
  // module sent.
  if (auto injected = host->broker().InjectedFailure("registration_callback")) return *injected;
  return PF_Err_NONE;
}
}  // namespace

// The address of the record doubles as the plug-in data pointer, so a test can compare
// record.pointer with it to see that the module passed it through unchanged. The null flags leave
// out the pointer or the callback.
PF_Err SimulatedHost::Register(RegistrationRecord& record, bool null_pointer, bool null_callback) {
  pending_registration_ = &record;
  const PF_Err answer = module_->registration()(
      null_pointer ? nullptr : &record, null_callback ? nullptr : RegistrationCallbackC, &basic_suite_,
      options_.host_name.c_str(), options_.host_version.c_str());
  pending_registration_ = nullptr;
  return answer;
}

// Each instance has its own allocation, so the returned reference, and the address InstanceOf
// compares, stay valid as the list grows.
EffectInstance& SimulatedHost::AddInstance() {
  std::lock_guard lock(mutex_);
  instances_.push_back(std::make_unique<EffectInstance>());
  return *instances_.back();
}

// Compares addresses and does not read through the reference, so a stale or made-up one can be
// tested too. An unknown reference becomes a violation in Audit.
EffectInstance* SimulatedHost::InstanceOf(PF_ProgPtr effect_ref) {
  auto* candidate = reinterpret_cast<EffectInstance*>(effect_ref);
  std::lock_guard lock(mutex_);
  if (candidate == &module_instance_) return candidate;
  for (const auto& instance : instances_) {
    if (instance.get() == candidate) return candidate;
  }
  violations_.push_back("a callback named an unknown effect reference");
  return nullptr;
}

HostWorld& SimulatedHost::AddWorld(const WorldShape& shape) {
  std::lock_guard lock(mutex_);
  worlds_.push_back(std::make_unique<HostWorld>(shape));
  HostWorld& world = *worlds_.back();
  world_formats_[world.world()] = PixelFormatWord(shape.format);
  // Parameter copies of a world carry its pixels, not its record: know them by their pixels too.
  if (world.world()->data != nullptr) world_formats_[world.world()->data] = PixelFormatWord(shape.format);
  return world;
}

std::optional<A_long> SimulatedHost::PixelFormatOf(const PF_EffectWorld* world) const {
  if (world == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = world_formats_.find(world);
  // Falls back to the pixel pointer for copies of a world record, such as the layer parameter
  // ParametersAt fills in.
  if (found == world_formats_.end() && world->data != nullptr) found = world_formats_.find(world->data);
  if (found == world_formats_.end()) return std::nullopt;
  return found->second;
}

// Starts the count afresh, so after_calls is measured from this point. A negative number turns the
// scripted abort off.
void SimulatedHost::ScriptAbort(int after_calls, PF_Err answer) {
  std::lock_guard lock(mutex_);
  abort_calls_ = 0;
  abort_after_ = after_calls;
  abort_answer_ = answer;
}

// Unlike ScriptAbort, this does not reset the count: at_call includes progress calls already made.
// Zero or less turns it off.
void SimulatedHost::ScriptProgress(int at_call, PF_Err answer) {
  std::lock_guard lock(mutex_);
  progress_fail_at_ = at_call;
  progress_answer_ = answer;
}

std::vector<std::pair<A_long, A_long>> SimulatedHost::ProgressCalls() const {
  std::lock_guard lock(mutex_);
  return progress_calls_;
}

int SimulatedHost::AbortCalls() const {
  std::lock_guard lock(mutex_);
  return abort_calls_;
}

PF_Err SimulatedHost::Abort() {
  std::lock_guard lock(mutex_);
  ++abort_calls_;
  // With abort_after_ at 2, calls one and two answer no error, and the third and later ones give
  // the scripted answer; at 0 the first call already does.
  if (abort_after_ >= 0 && abort_calls_ > abort_after_) return abort_answer_;
  return PF_Err_NONE;
}

PF_Err SimulatedHost::Progress(A_long current, A_long total) {
  std::lock_guard lock(mutex_);
  // Recorded before the answer is chosen, so refused calls are listed too.
  progress_calls_.emplace_back(current, total);
  if (progress_fail_at_ > 0 && static_cast<int>(progress_calls_.size()) >= progress_fail_at_) {
    return progress_answer_;
  }
  return PF_Err_NONE;
}

// This and the next three readers return copies made under the suite mutex, so they can be called
// while effect threads are still using the suites.
std::vector<PrPixelFormat> SimulatedHost::SupportedPixelFormats() const {
  std::lock_guard lock(suite_state_->mutex);
  return suite_state_->supported_formats;
}

bool SimulatedHost::CheckedOutFramesMatchRenderFormat() const {
  std::lock_guard lock(suite_state_->mutex);
  return suite_state_->frames_match_render_format;
}

std::vector<std::string> SimulatedHost::AegpRegistrations() const {
  std::lock_guard lock(suite_state_->mutex);
  return suite_state_->aegp_registrations;
}

std::vector<std::pair<PF_ParamIndex, PF_ParamUIFlags>> SimulatedHost::ParamUiUpdates() const {
  std::lock_guard lock(suite_state_->mutex);
  return suite_state_->ui_updates;
}

// ---------------------------------------------------------------------------------------------
// Parameters.

namespace {

// Needs at least one key, which ParametersAt checks: with an empty map the first test would read
// past the end. Times before the first key or after the last take that key's value.
double ValueAt(const std::map<A_long, double>& keys, A_long time, bool interpolate) {
  auto after = keys.upper_bound(time);
  if (after == keys.begin()) return after->second;
  auto before = std::prev(after);
  if (!interpolate || after == keys.end() || before->first == time) return before->second;
  // With keys 0 -> 10 and 100 -> 20, time 25 gives t = 0.25 and the value 12.5; without
  // interpolation it is 10, the earlier key's value.
  const double t =
      static_cast<double>(time - before->first) / static_cast<double>(after->first - before->first);
  return before->second + (after->second - before->second) * t;
}

}  // namespace

// Works on copies, so the stored parameters do not change. The time is in the instance's own time
// scale.
std::vector<PF_ParamDef> SimulatedHost::ParametersAt(EffectInstance& instance, A_long time) {
  std::vector<PF_ParamDef> values = instance.parameters;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PF_ParamDef& def = values[i];
    // Cleared so that a flag found set after the command was set by the effect; Send relies on
    // this.
    def.uu.change_flags = PF_ChangeFlag_NONE;
    if (def.param_type == PF_Param_LAYER) {
      // With no frame source, or none for this time, the stored layer record is passed on as it
      // is.
      HostWorld* frame = instance.input_frame ? instance.input_frame(time) : nullptr;
      if (frame != nullptr) def.u.ld = *frame->world();
      continue;
    }
    const auto keys = instance.keyframes.find(static_cast<int>(i));
    if (keys != instance.keyframes.end() && !keys->second.empty()) {
      // Just float sliders are interpolated. Integer sliders, checkboxes and popups hold the value
      // of the last key at or before the time.
      SetParameterValue(def, ValueAt(keys->second, time, def.param_type == PF_Param_FLOAT_SLIDER));
    }
  }
  return values;
}

PF_Err SimulatedHost::CheckoutParam(EffectInstance* instance, PF_ParamIndex index, A_long time, A_long,
                                    A_u_long scale, PF_ParamDef* param) {
  if (instance == nullptr || param == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (index < 0 || static_cast<std::size_t>(index) >= instance->parameters.size())
    return PF_Err_INVALID_INDEX;
  // Times arrive in the caller's scale; keys are kept in the instance's.
  A_long local = time;
  // Time 12 at scale 24 becomes 15000 for an instance with scale 30000. A scale of 0 would divide
  // by zero, so such a time is taken as already being in the instance's scale.
  if (scale != 0 && scale != instance->time_scale) {
    local = static_cast<A_long>(std::llround(static_cast<double>(time) * instance->time_scale / scale));
  }
  // Done before mutex_ is taken, because input_frame is supplied from outside and may call host
  // methods that lock it, such as AddWorld.
  std::vector<PF_ParamDef> values = ParametersAt(*instance, local);
  *param = values[static_cast<std::size_t>(index)];
  std::lock_guard lock(mutex_);
  // A checkout is known by the address of the caller's struct, so the same struct must be checked
  // in, not a copy. The thread id lets Send report just its own thread's checkouts.
  checked_out_[param] = Checkout{instance, std::this_thread::get_id()};
  return PF_Err_NONE;
}

PF_Err SimulatedHost::CheckinParam(EffectInstance*, PF_ParamDef* param) {
  std::lock_guard lock(mutex_);
  if (checked_out_.erase(param) == 0) {
    violations_.push_back("checked in a parameter that was not checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return PF_Err_NONE;
}

// The index is ignored: parameters are numbered in the order they are added, after the input layer
// that Send puts at 0.
PF_Err SimulatedHost::AddParam(EffectInstance* instance, PF_ParamIndex, const PF_ParamDef* def) {
  if (instance == nullptr || def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef copy = *def;
  // The host keeps its own copies of the texts a declaration points at.
  if (copy.param_type == PF_Param_POPUP && copy.u.pd.namesptr != nullptr) {
    instance->declared_texts.emplace_back(copy.u.pd.namesptr);
    // The stored pointer must survive later declarations, so declared_texts has to be a container
    // that does not move its strings when it grows.
    copy.u.pd.namesptr = instance->declared_texts.back().c_str();
  }
  if (copy.param_type == PF_Param_CHECKBOX && copy.u.bd.nameptr != nullptr) {
    instance->declared_texts.emplace_back(copy.u.bd.nameptr);
    copy.u.bd.nameptr = instance->declared_texts.back().c_str();
  }
  if (copy.param_type == PF_Param_ARBITRARY_DATA) {
    // The host takes the default handle and keeps the value as its own copy of it.
    PF_Handle default_handle = copy.u.arb_d.dephault;
    // The value gets a handle of its own, so changing it leaves the default intact. Audit counts
    // both handles as held by the instance.
    copy.u.arb_d.value =
        default_handle == nullptr ? nullptr : handles_.NewWithBytes(handles_.Bytes(default_handle));
  }
  instance->parameters.push_back(copy);
  return PF_Err_NONE;
}

// ---------------------------------------------------------------------------------------------
// Commands.

PF_InData SimulatedHost::BuildInData(EffectInstance& instance) {
  PF_InData in{};
  in.inter.checkout_param = CheckoutParamC;
  in.inter.checkin_param = CheckinParamC;
  in.inter.add_param = AddParamC;
  in.inter.abort = AbortC;
  in.inter.progress = ProgressC;
  in.utils = &utils_;
  in.effect_ref = instance.effect_ref();
  in.quality = instance.quality;
  in.version = options_.effect_protocol;
  in.appl_id = appl_id();
  // Includes the input layer, so it is 1 during PARAMS_SETUP, before the effect has added
  // anything.
  in.num_params = static_cast<A_long>(instance.parameters.size());
  in.current_time = instance.current_time;
  in.time_step = instance.time_step;
  in.total_time = instance.total_time;
  in.local_time_step = instance.time_step;
  in.time_scale = instance.time_scale;
  in.field = PF_Field_FRAME;
  in.width = instance.layer_width;
  in.height = instance.layer_height;
  // The hint spans the whole layer; a test that needs a smaller one can change it in the prepare
  // hook.
  in.extent_hint = PF_Rect{0, 0, instance.layer_width, instance.layer_height};
  in.downsample_x = instance.downsample_x;
  in.downsample_y = instance.downsample_y;
  in.pixel_aspect_ratio = instance.pixel_aspect_ratio;
  in.in_flags = instance.in_flags;
  in.sequence_data = instance.sequence_data;
  in.pica_basicP = &basic_suite_;
  return in;
}

CommandResult SimulatedHost::Send(PF_Cmd command, const CommandOptions& options) {
  // Commands sent without an instance share module_instance_, which InstanceOf accepts as well.
  EffectInstance& instance = options.instance != nullptr ? *options.instance : module_instance_;
  if (command == PF_Cmd_PARAMS_SETUP) {
    // The host declares the input layer itself, as parameter 0.
    PF_ParamDef layer{};
    layer.param_type = PF_Param_LAYER;
    // A repeated setup starts over: earlier parameters and their keys are dropped, or the effect's
    // additions would pile up behind the old ones.
    instance.parameters.assign(1, layer);
    instance.keyframes.clear();
  }
  PF_InData in = BuildInData(instance);
  CommandResult result;
  // Starts as the current handle, so an effect that leaves it untouched hands the same one back
  // and keeps its data.
  result.out.sequence_data = instance.sequence_data;
  std::vector<PF_ParamDef> values = ParametersAt(instance, instance.current_time);
  // These point into values, which must not be resized until the command has returned.
  std::vector<PF_ParamDef*> pointers;
  for (PF_ParamDef& value : values) pointers.push_back(&value);
  // Runs after both records are complete, so a test can override any field just before the call.
  if (options.prepare) options.prepare(in, result.out);

  result.answer = module_->effect_main()(
      command, options.null_in_data ? nullptr : &in, options.null_out_data ? nullptr : &result.out,
      options.null_params || pointers.empty() ? nullptr : pointers.data(), options.output, options.extra);

  // Values the effect changed and marked as changed become the host's.
  for (std::size_t i = 0; i < values.size() && i < instance.parameters.size(); ++i) {
    // The values were copied before the call, so parameters added during PARAMS_SETUP lie beyond
    // them and are not examined here.
    if ((values[i].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) == 0) continue;
    if (const auto value = ParamValue(values[i])) {
      // The keys must go, or ParametersAt would put their values over the new one at the next
      // command.
      instance.keyframes.erase(static_cast<int>(i));
      SetParameterValue(instance.parameters[i], *value);
    }
  }
  // Sequence data the effect hands over becomes the host's to keep.
  switch (command) {
    case PF_Cmd_SEQUENCE_SETUP:
    case PF_Cmd_SEQUENCE_RESETUP:
    // These three take whatever handle comes back, null included. The host does not dispose the
    // one it replaces; if the effect does not either, Audit reports it as leaked.
    case PF_Cmd_SEQUENCE_FLATTEN: instance.sequence_data = result.out.sequence_data; break;
    // The host just forgets the handle. Disposing it is the effect's part of this command, and a
    // handle still alive shows up in Audit.
    case PF_Cmd_SEQUENCE_SETDOWN: instance.sequence_data = nullptr; break;
    case PF_Cmd_GET_FLATTENED_SEQUENCE_DATA:
      // The host saves the flat copy with the project and lets it go.
      if (result.out.sequence_data != nullptr && result.out.sequence_data != instance.sequence_data) {
        // After this the handle in the returned result is dead, so a test must not read through
        // it.
        handles_.Dispose(result.out.sequence_data);
      }
      break;
    default:
      // Any other command may replace the sequence data too (the setup command writes its
      // committed state back this way); the host keeps the new handle. An unchanged handle is not
      // stored again, so that renders of one instance on several threads only read it.
      if (result.out.sequence_data != nullptr && result.out.sequence_data != instance.sequence_data)
        instance.sequence_data = result.out.sequence_data;
      break;
  }

  // Asked for this thread alone, so commands running at the same time on other threads do not
  // report each other's suites.
  for (const std::string& suite : broker_.Outstanding(std::this_thread::get_id())) {
    result.problems.push_back("suite still acquired after the command: " + suite);
  }
  std::lock_guard lock(mutex_);
  for (const auto& [param, checkout] : checked_out_) {
    if (checkout.thread == std::this_thread::get_id()) {
      result.problems.push_back("parameter still checked out after the command");
    }
  }
  return result;
}

// Send itself runs on the UI thread, so its per-thread checks look at what that thread acquired
// and checked out.
CommandResult SimulatedHost::SendOnUiThread(PF_Cmd command, const CommandOptions& options) {
  CommandResult result;
  ui_thread_.Run([&] { result = Send(command, options); });
  return result;
}

// Gives every item its own thread and joins them all before returning, so the work may refer to
// the caller's locals. The threads start as they are created, so an overlap is not guaranteed.
void SimulatedHost::RunConcurrently(const std::vector<std::function<void()>>& work) {
  std::vector<std::thread> threads;
  threads.reserve(work.size());
  for (const auto& item : work) threads.emplace_back(item);
  for (std::thread& thread : threads) thread.join();
}

// Meant for the end of a test: suites, parameters or handles still legitimately in use at the time
// of the call are listed as problems too.
std::vector<std::string> SimulatedHost::Audit() const {
  std::vector<std::string> problems = broker_.Violations();
  for (const std::string& violation : handles_.Violations()) problems.push_back("handle " + violation);
  for (const std::string& suite : broker_.AllOutstanding())
    problems.push_back("suite never released: " + suite);
  for (const std::string& item : premiere_graph_->Outstanding()) problems.push_back("premiere " + item);
  for (const std::string& misuse : premiere_graph_->Violations()) problems.push_back("premiere " + misuse);
  for (const std::string& problem : ae_project_->Audit()) problems.push_back(problem);

  std::set<PF_Handle> held;
  {
    std::lock_guard lock(mutex_);
    problems.insert(problems.end(), violations_.begin(), violations_.end());
    if (!checked_out_.empty()) {
      problems.push_back(std::to_string(checked_out_.size()) + " parameter(s) never checked in");
    }
    // Collects the handles the host itself keeps: sequence data plus the default and current value
    // of arbitrary-data parameters. These are not leaks.
    auto hold = [&held](const EffectInstance& instance) {
      if (instance.sequence_data != nullptr) held.insert(instance.sequence_data);
      for (const PF_ParamDef& def : instance.parameters) {
        if (def.param_type != PF_Param_ARBITRARY_DATA) continue;
        if (def.u.arb_d.dephault != nullptr) held.insert(def.u.arb_d.dephault);
        if (def.u.arb_d.value != nullptr) held.insert(def.u.arb_d.value);
      }
    };
    hold(module_instance_);
    for (const auto& instance : instances_) hold(*instance);
  }
  // A live handle nobody holds is a leak, and is reported as that alone even when locked. A held
  // one must at least be unlocked between commands.
  for (PF_Handle handle : handles_.Live()) {
    if (held.count(handle) == 0) {
      problems.push_back("handle leaked: " + std::to_string(handles_.Bytes(handle).size()) + " bytes");
    } else if (handles_.LockCount(handle) != 0) {
      problems.push_back("handle left locked");
    }
  }
  return problems;
}

}  // namespace quorbelix::host_sim
