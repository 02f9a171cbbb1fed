/*
 * Answers the host's pre-render call for one frame: it checks out the input layer, decides whether
 * the frame can be edited, declares the neighbour frames the edit needs and leaves a record for
 * the render. SmartPreRender makes the first two checkouts, PreRenderDecision fills the record and
 * the identity inputs in stages, and Complete mixes the identity and gives the record to the host.
 * A pass-through reason skips later editing work yet still completes the call, while a cancel
 * drops the record. The free functions after the class read parameters, manual keys, settings and
 * the working colour space, and the instance remembers the last encoding for a short time.
 */
#include "host/adobe/after_effects/ae_smart_pre_render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/diagnostic_log.h"
#include "host/adobe/after_effects/ae_sequence_frames.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/frames/pixel_contract.h"
#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/host_access/host_abort.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/render_submission.h"
#include "host/adobe/shared/sequence_identity.h"
#include "inference/runtime/model_set_identity.h"
#include "platform/never_destroyed.h"
#include "renderer/exchange/native_records.h"
#include "renderer/source_frame_plan.h"
#include "rights/certification.h"
#include "rights/source_keys.h"

namespace quorbelix::adobe {
namespace {

// Cap handed to the frame planner; whether the plan was cut short travels in the record's
// truncated flag to the log line.
constexpr std::size_t kMaxPlannedFrames = 4096;
// The host's keyframe calls take a parameter index and not a name, so this must stay in step with
// the order of the effect's parameters.
constexpr int kManualKeyframesRow = 63;
constexpr A_long kMaxManualKeyCount = 100000;
// Just below 2^53 (about 9.007e15), so a tick count that passes, once rounded, is an exact double
// and fits a 64-bit integer.
constexpr double kMaxManualKeyTicks = 9e15;
constexpr auto kRightsWaitSlice = std::chrono::milliseconds(8);
// A change of the project's working space can stay unnoticed for up to this long at an unchanged
// bit depth.
constexpr auto kEncodingLifetime = std::chrono::seconds(1);

constexpr std::string_view kNotCertifiedMessage =
    "Quorbelix has not certified this footage yet, so it passes through unchanged. Choose \"Rights and "
    "Generated-Detail Models...\" in the Quorbelix Setup control to certify it.";
constexpr std::string_view kNonSquareMessage =
    "Quorbelix requires square pixels at an equal horizontal and vertical resolution; this layer passes "
    "through unmodified.";

// These counts decide which log lines are written; no render result depends on them.
struct PreRenderCounters {
  std::atomic<std::uint64_t> pre_renders{0};
  std::atomic<std::uint32_t> manual_key_failures{0};
};

PreRenderCounters& Counters() {
  static auto* counters = NeverDestroyed(new PreRenderCounters());  // lives as long as the process
  return *counters;
}

// The clock that ages the remembered encoding. An empty function means the real steady clock; the
// mutex lets one thread replace it while others read it.
struct EncodingClock {
  std::mutex mutex;
  AeSteadyClock now;
};

EncodingClock& TheEncodingClock() {
  static auto* clock = NeverDestroyed(new EncodingClock());  // lives as long as the process
  return *clock;
}

// Copies the function under the lock and calls it after the lock is gone, so a clock that takes
// time or sets the clock itself cannot block on this mutex.
std::chrono::steady_clock::time_point EncodingNow() {
  EncodingClock& clock = TheEncodingClock();
  AeSteadyClock now;
  {
    std::lock_guard lock(clock.mutex);
    now = clock.now;
  }
  return now ? now() : std::chrono::steady_clock::now();
}

const char* Word(bool value) { return value ? "true" : "false"; }

// Shortens identities for the log. The end is kept because clip identities share the prefix
// "ae-clip-v1:" and differ in the digits after it.
std::string LastEight(const std::string& text) {
  return text.size() <= 8 ? text : text.substr(text.size() - 8);
}

// Halves go away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double value) { return std::round(value); }

// Mixes the record into the host's identity, writes the pre-render line and hands the record to
// the host with the rectangles of checkout 0.
PF_Err Complete(const PF_InData* in_data, PF_PreRenderExtra* extra, std::unique_ptr<AePreRenderData> record,
                ae::GuidMixInputs& guid, const std::string& clip, const PF_CheckoutResult& current,
                std::chrono::steady_clock::time_point start) {
  // Copied here and not earlier because several stages of the decision can still set the reason.
  guid.pass_through_reason = static_cast<std::uint8_t>(record->pass_through_reason);
  const std::vector<std::uint8_t> mix = ae::BuildGuidMixRecord(guid);
  // The host folds these bytes into the identity it caches the frame under. Where the callback is
  // absent, the frame is answered without the mix.
  if (extra->cb->GuidMixInPtr != nullptr) {
    extra->cb->GuidMixInPtr(in_data->effect_ref, static_cast<A_u_long>(mix.size()), mix.data());
  }

  // fetch_add returns the count before this call, so the first 256 pre-renders are logged and
  // after them one in 64: counts 255, 256 and 320 write a line, 257 to 319 do not.
  const std::uint64_t previous = Counters().pre_renders.fetch_add(1, std::memory_order_relaxed);
  if (previous < 256 || previous % 64 == 0) {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    WriteDiagnosticLogLine(
        "adobe ae prerender frame=" + FixedSix(record->frame) +
        " clock=" + std::string(record->clock.Name()) + " ticks=" + std::to_string(in_data->current_time) +
        " bpc=" + std::to_string(extra->input->bitdepth) +
        " source=" + std::string(ae::AeSourceKindName(record->source_kind)) +
        " pass_through=" + std::to_string(static_cast<int>(record->pass_through_reason)) +
        " final=" + Word(record->final_render) + " planned=" + std::to_string(record->planned) +
        " declared=" + std::to_string(record->declared_frames.size()) +
        " refused=" + std::to_string(record->refused) + " truncated=" + Word(record->truncated) +
        " clip=" + LastEight(clip) + " input=" + LastEight(record->input_identity) +
        " ms=" + FixedSix(Milliseconds(std::chrono::steady_clock::now() - start).count()));
  }

  PF_PreRenderOutput& output = *extra->output;
  output.result_rect = current.result_rect;
  output.max_result_rect = current.max_result_rect;
  output.solid = 0;
  // The current frame was checked out at the layer's full extent, so the result rectangle may
  // exceed the one the host requested; this flag tells the host to accept that.
  output.flags |= PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
  // Ownership passes to the host here, after the mix and the log line, whose allocations may
  // throw. Until this point the unique_ptr frees the record.
  output.pre_render_data = record.release();
  output.delete_pre_render_data_func = DeleteAePreRenderData;
  return PF_Err_NONE;
}

// The frame's decision in stages: whose render it is, the source and its clock, what the render
// asks, the rights, the session and encoding, the planned frames and their checkouts. A reason to
// pass the frame through ends the stages that need an edit; a host abort answers cancel.
class PreRenderDecision {
 public:
  PreRenderDecision(const PF_InData* in_data, PF_PreRenderExtra* extra, const PF_RenderRequest& request,
                    AePreRenderData& record, ae::GuidMixInputs& guid, std::string& clip)
      : in_data_(in_data), extra_(extra), request_(request), record_(record), guid_(guid), clip_(clip) {}

  // The order matters: Identify secures the UUID and instance that later stages dereference,
  // ReadSource sets the clock and source kind that the screening and sequence stages use, and
  // AwaitRights supplies the project that Plan reads. A pass-through also returns PF_Err_NONE; its
  // reason is in the record.
  PF_Err Run() {
    if (!Identify()) return PF_Err_NONE;
    ReadSource();
    ScreenRequest();
    ReadSequenceFrames();
    if (Editing()) {
      if (AwaitRights() != PF_Err_NONE) return PF_Interrupt_CANCEL;
    }
    // Runs for a screened-out frame too, because final_render is recorded and logged either way;
    // the encoding part ends itself when there is no edit.
    ReadSessionAndEncoding();
    if (Editing()) Plan();
    if (plan_ && CheckOut() != PF_Err_NONE) return PF_Interrupt_CANCEL;
    // The instance cannot be null here, since Run has already returned if Identify found none.
    guid_.failure_token = instance_->failure_ledger().Token(record_.frame);
    return PF_Err_NONE;
  }

 private:
  bool Editing() const { return record_.pass_through_reason == AePassThroughReason::kNone; }

  // The sequence's instance and the frame's control values; false when the frame passes through.
  bool Identify() {
    sequence_ = ReadAfterEffectsRenderSequence(in_data_);
    const std::optional<std::int64_t> engine_id = AfterEffectsEngineId(sequence_.uuid);
    instance_ = engine_id ? EngineInstance(*engine_id) : nullptr;
    record_.engine_id = engine_id.value_or(0);
    // Without a UUID the instance is null as well, so this test must come first for the record to
    // name the more exact reason.
    if (!sequence_.uuid) {
      record_.pass_through_reason = AePassThroughReason::kNoInstanceUuid;
      return false;
    }
    if (instance_ == nullptr) {
      record_.pass_through_reason = AePassThroughReason::kNoInstance;
      return false;
    }
    if (!ReadAfterEffectsParameters(in_data_, record_.values)) {
      record_.pass_through_reason = AePassThroughReason::kUnreadable;
      return false;
    }
    return true;
  }

  // The layer's source, its frame clock, and the clip and input identities.
  void ReadSource() {
    source_ = ae::QueryLayerSource(in_data_);
    record_.source_kind = source_.kind;
    const ae::AeHostTime host{in_data_->current_time, in_data_->time_step, in_data_->time_scale,
                              in_data_->total_time};
    record_.clock = ae::SelectAeFrameClock(source_.timing, host);
    // Needs the clock chosen on the line before; the same host time can be a different frame index
    // under another clock kind.
    record_.frame = record_.clock.Frame(in_data_->current_time);
    clip_ = ae::ComposeClipIdentity(*sequence_.uuid, source_.composition_item_id, source_.layer_id);
    guid_.clip = clip_;
    // The state's bytes are hashed as extra content, so the input identity differs when the state
    // does while the clip identity stays the same. Without a state the two are equal.
    if (const std::optional<PF_State> state = ae::QueryInputState(in_data_)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&*state);
      record_.input_identity =
          ae::ComposeClipIdentity(*sequence_.uuid, source_.composition_item_id, source_.layer_id,
                                  std::span<const std::uint8_t>(bytes, sizeof(PF_State)));
    } else {
      record_.input_identity = clip_;
    }
  }

  // Fields, non-square pixels or scales, and sources without editable pixels pass through.
  void ScreenRequest() {
    // The first failed test names the reason, so a field render of an uneditable source reports
    // kFieldRender. Reordering the tests changes which message AfterEffectsPassThroughMessage
    // returns.
    AePassThroughReason& reason = record_.pass_through_reason;
    const auto aspect = NormalizedPixelAspect(in_data_->pixel_aspect_ratio);
    if (request_.field != PF_Field_FRAME) {
      reason = AePassThroughReason::kFieldRender;
    } else if (!aspect || aspect->numerator != 1 || aspect->denominator != 1 ||
               !NormalizedRenderScale(in_data_->downsample_x, in_data_->downsample_y)) {
      reason = AePassThroughReason::kNonSquare;
    } else if (!ae::AeSourceEditable(source_.kind)) {
      reason = AePassThroughReason::kSourceNotEditable;
    }
  }

  // An image sequence's frame files, which the rights key is built from.
  void ReadSequenceFrames() {
    // Set before the early return so that other source kinds keep their footage path; an image
    // sequence replaces it below with its file list and an empty path.
    rights_source_ = RightsSource{source_.footage_path, nullptr};
    if (!Editing() || source_.kind != ae::AeSourceKind::kImageSequence) return;
    const auto frames = AfterEffectsSequenceFrames(in_data_, source_, *instance_);
    if (frames == nullptr) {
      record_.pass_through_reason = AePassThroughReason::kUnreadable;
      return;
    }
    const auto count = static_cast<std::int64_t>(frames->frame_paths.size());
    // A frame at 7.5 on the source clock is held by file 7. Under the layer or single clock there
    // is no index and no file is checked. The check comes before AwaitRights, so a changed file is
    // marked before the rights are asked for.
    if (const auto index = ae::AeSequenceFrameIndex(record_.clock, record_.frame, count)) {
      CheckSequenceFrame(*instance_, *index);
    }
    rights_source_ = RightsSource{{}, frames};
  }

  // The rights answer is awaited in slices; the wait ends on the host's abort and on the
  // instance's or the module's shut-down, which a pending request would otherwise outlive.
  PF_Err AwaitRights() {
    InstanceRights& rights = instance_->rights();
    rights.NoteAfterEffectsSource(rights_source_);
    rights.Source(rights_source_, sequence_.state, true);
    // The abort is tested before each sleep, so a cancel is noticed after at most one slice and
    // one Source call.
    while (instance_->HashPending() && !InstanceShuttingDown(*instance_)) {
      if (const PF_Err aborted = AbortAnswer(in_data_); aborted != PF_Err_NONE) return PF_Interrupt_CANCEL;
      std::this_thread::sleep_for(kRightsWaitSlice);
      rights.Source(rights_source_, sequence_.state, true);
    }
    // The loop has two ways to end. On shut-down the hash may still be pending, so the project is
    // not read and the frame passes through.
    if (InstanceShuttingDown(*instance_)) {
      record_.pass_through_reason = AePassThroughReason::kNoInstance;
      return PF_Err_NONE;
    }
    project_ = rights.Project();
    // A receipt that cannot be hashed contributes an empty digest and not whatever the failed call
    // left in the string.
    if (rights::Sha256Hex(project_.receipt, guid_.receipt_digest) != rights::ReceiptStatus::kOk)
      guid_.receipt_digest.clear();
    // Filled before the approval test, so a frame that is not certified carries these inputs in
    // its mix as well.
    guid_.source_identity = project_.source_identity;
    guid_.certified_locator = project_.certified_locator;
    guid_.detail_pack_path = project_.detail_pack_path;
    if (!instance_->renderer().RightsApproved())
      record_.pass_through_reason = AePassThroughReason::kNotCertified;
    return PF_Err_NONE;
  }

  // Whether this is a final render, and the working colour space when the encoding is automatic.
  void ReadSessionAndEncoding() {
    const std::uint32_t session = ae::QuerySession(in_data_, OnAfterEffectsUiThread());
    const bool queue_rendering = (session & ae::kSessionRenderQueueRendering) != 0;
    record_.final_render =
        (session & ae::kSessionRenderEngine) != 0 || queue_rendering || RenderQueueRenderingAtLastFlatten();
    // The value 0 is the automatic choice; with another value, or when the frame passes through,
    // the working space is not queried here.
    record_.auto_encoding = ParameterValue(record_.values, "input_encoding") == 0;
    if (!record_.auto_encoding || !Editing()) return;
    const ae::AeInputEncoding encoding =
        AfterEffectsInputEncoding(in_data_, *instance_, extra_->input->bitdepth);
    record_.working_space_encoding = encoding.encoding;
    record_.encoding_known = encoding.known;
    record_.working_space_description = encoding.description;
    // An unknown encoding is left out, but the description goes in either way, so two unknown
    // spaces with different names still give different inputs.
    if (encoding.known) guid_.working_space_encoding = encoding.encoding;
    guid_.working_space_description = encoding.description;
  }

  // The source frames the settings need; unreadable settings pass the frame through.
  void Plan() {
    try {
      // The keys must be in the record before the settings are built, because
      // AfterEffectsSettingsAt copies them from there under the same two conditions.
      if (ParameterValue(record_.values, "keyframe_placement") == 1 &&
          ParameterValue(record_.values, "keyframe_stabilizer") > 0) {
        record_.manual_keyframes = ReadAfterEffectsManualKeys(in_data_, record_.clock);
      }
      // The time is the record's own frame, so the values come from the record and no parameter is
      // checked out again.
      const native::RenderSettings settings = AfterEffectsSettingsAt(
          in_data_, record_, record_.frame, project_.detail_pack_path, instance_->renderer().EditSnapshot());
      plan_ = native::PlanSourceFrames(record_.frame, settings, {record_.clock.first, record_.clock.last},
                                       record_.clock.kind == ae::AeClockKind::kSingle, kMaxPlannedFrames);
    } catch (const std::bad_alloc&) {
      // std::bad_alloc is a std::exception too; without this earlier handler, running out of
      // memory would be recorded as unreadable settings.
      throw;
    } catch (const std::exception& error) {
      WriteDiagnosticLogLine(std::string("adobe ae prerender settings failed: ") + error.what());
      record_.pass_through_reason = AePassThroughReason::kUnreadable;
      // An empty plan makes Run skip CheckOut, so no neighbour frame is declared.
      plan_.reset();
    }
  }

  // Checks out the planned frames the clock can reach; refused ones are counted, and the
  // declared frames are the ones obtained.
  PF_Err CheckOut() {
    record_.truncated = plan_->truncated;
    record_.planned = plan_->frame_times.size();
    const ae::AeCheckoutPlan wanted =
        ae::BuildCheckoutPlan(record_.frame, in_data_->current_time, plan_->frame_times, record_.clock);
    record_.refused = wanted.refused;
    // SmartPreRender has already checked out the current frame, so its id counts as obtained and
    // the plan's first entry is recorded without a second host call.
    std::set<std::int32_t> obtained{kCurrentCheckoutId};
    for (const ae::AeCheckout& checkout : wanted.checkouts) {
      // Times on one tick share an id: if two have id 2, the first asks the host and the second is
      // just recorded. If the first is refused, the id stays out of the set and the second asks
      // again.
      if (obtained.contains(checkout.id)) {
        record_.checkouts.checkouts.push_back(checkout);
        continue;
      }
      if (const PF_Err aborted = AbortAnswer(in_data_); aborted != PF_Err_NONE) return PF_Interrupt_CANCEL;
      PF_CheckoutResult result{};
      // The request's rectangle was widened to the layer's full extent, so neighbours arrive as
      // large as the current frame's request. The narrowing keeps the value, because
      // AeFrameClock::Ticks yields no tick outside 32 bits.
      const PF_Err answer = extra_->cb->checkout_layer(in_data_->effect_ref, 0, checkout.id, &request_,
                                                       static_cast<A_long>(checkout.ticks),
                                                       in_data_->time_step, in_data_->time_scale, &result);
      if (answer == PF_Err_NONE) {
        obtained.insert(checkout.id);
        record_.checkouts.checkouts.push_back(checkout);
      } else if (answer == PF_Interrupt_CANCEL) {
        return PF_Interrupt_CANCEL;
      } else {
        // Any other error costs this neighbour alone; it is counted together with the times that
        // have no host tick.
        ++record_.refused;
      }
    }
    // The plan lists the current frame first, so the times are sorted before the digest: frame 10
    // with neighbours 9 and 11 turns {10, 9, 11} into {9, 10, 11}.
    record_.declared_frames = record_.checkouts.Frames();
    std::sort(record_.declared_frames.begin(), record_.declared_frames.end());
    guid_.declared_frames_digest = native::SourceFramePlanDigest(record_.declared_frames);
    return PF_Err_NONE;
  }

  // The references below point into SmartPreRender's locals, so a decision must not outlive that
  // call; Decide uses it as a temporary.
  const PF_InData* in_data_;
  PF_PreRenderExtra* extra_;
  const PF_RenderRequest& request_;
  AePreRenderData& record_;
  ae::GuidMixInputs& guid_;
  std::string& clip_;
  AfterEffectsSequence sequence_;
  // Shared ownership keeps the instance alive through the rights wait even if the registry lets go
  // of it meanwhile.
  std::shared_ptr<ProductionEffectState> instance_;
  ae::AeLayerSource source_;
  RightsSource rights_source_;
  ProjectState project_;
  // Set when Plan succeeds and empty otherwise; Run takes it as the permission to check out
  // neighbours.
  std::optional<native::SourceFramePlan> plan_;
};

PF_Err Decide(const PF_InData* in_data, PF_PreRenderExtra* extra, const PF_RenderRequest& request,
              AePreRenderData& record, ae::GuidMixInputs& guid, std::string& clip) {
  return PreRenderDecision(in_data, extra, request, record, guid, clip).Run();
}

}  // namespace

// Must delete the same type that Complete released, since the host carries it as a void pointer.
// Deleting null does nothing.
void DeleteAePreRenderData(void* pre_render_data) { delete static_cast<AePreRenderData*>(pre_render_data); }

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra) {
  if (in_data == nullptr || out_data == nullptr || extra == nullptr || extra->input == nullptr ||
      extra->output == nullptr || extra->cb == nullptr || extra->cb->checkout_layer == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (const PF_Err aborted = AbortAnswer(in_data); aborted != PF_Err_NONE) return aborted;
  const auto start = std::chrono::steady_clock::now();

  PF_RenderRequest request = extra->input->output_request;
  request.channel_mask = PF_ChannelMask_ARGB;
  PF_CheckoutResult probe{};
  // The first checkout uses the host's own rectangle to learn how large the layer can be. If the
  // host asks for a 200 by 100 part of a 1920 by 1080 layer, the second checkout asks for the
  // whole 1920 by 1080. The two need separate ids, as the host tells checkouts apart by id.
  if (const PF_Err error =
          extra->cb->checkout_layer(in_data->effect_ref, 0, kProbeCheckoutId, &request, in_data->current_time,
                                    in_data->time_step, in_data->time_scale, &probe);
      error != PF_Err_NONE) {
    return error;
  }
  request.rect = probe.max_result_rect;
  PF_CheckoutResult current{};
  if (const PF_Err error =
          extra->cb->checkout_layer(in_data->effect_ref, 0, kCurrentCheckoutId, &request,
                                    in_data->current_time, in_data->time_step, in_data->time_scale, &current);
      error != PF_Err_NONE) {
    return error;
  }

  // Created after both checkouts, so their errors return with nothing to free and the host's
  // output untouched.
  auto record = std::make_unique<AePreRenderData>();
  ae::GuidMixInputs guid;
  // Model set and build are filled before the decision, so they are in the mix of pass-through
  // frames too.
  guid.model_set = std::string(native::kApprovedModelSetIdentity);
  guid.build = std::string(native::NativeBuildIdentity());
  std::string clip;
  // A cancel frees the record and declares nothing.
  if (const PF_Err answer = Decide(in_data, extra, request, *record, guid, clip); answer != PF_Err_NONE)
    return answer;
  return Complete(in_data, extra, std::move(record), guid, clip, current, start);
}

AfterEffectsSequence ReadAfterEffectsRenderSequence(const PF_InData* in_data) {
  const std::span<const std::uint8_t> bytes = ae::ReadConstSequenceData(in_data);
  // Missing or oversized data gives a sequence without a UUID, which Identify turns into
  // kNoInstanceUuid.
  if (bytes.empty() || bytes.size() > kMaxProjectSequenceV2Bytes) return {};
  return ParseAfterEffectsSequence(bytes);
}

std::optional<std::int64_t> AfterEffectsEngineId(const std::optional<InstanceUuid>& uuid) {
  if (!uuid) return std::nullopt;
  // The lock covers the table lookup alone. The instance may be gone by the time the caller looks
  // it up, which is why Identify still tests it for null.
  std::lock_guard lock(Module().liveness_mutex);
  return ae::InstanceUuids().EngineId(*uuid);
}

bool ReadAfterEffectsParameters(const PF_InData* in_data, CanonicalValues& values) {
  if (in_data == nullptr) return false;
  for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
    const CheckedOutValue read =
        CheckOutCanonicalValue(in_data, generated::kParameters[i], in_data->current_time);
    // Stops at the first control that cannot be read; the rows before it are already overwritten,
    // so the values are usable only when the result is true.
    if (read.status != CheckedOutStatus::kRead) return false;
    values[i] = read.value;
  }
  return true;
}

std::vector<std::int64_t> ReadAfterEffectsManualKeys(const PF_InData* in_data,
                                                     const ae::AeFrameClock& clock) {
  std::vector<std::int64_t> frames;
  // A time scale of zero would put every key on tick 0, and the single clock has no frames to
  // count keys in.
  if (in_data == nullptr || in_data->time_scale == 0 || clock.kind == ae::AeClockKind::kSingle) return frames;
  PF_Err error = PF_Err_NONE;
  {
    SuiteScope<PF_ParamUtilsSuite3> suite(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    A_long count = 0;
    if (!suite || suite->PF_GetKeyframeCount == nullptr || suite->PF_KeyIndexToTime == nullptr) {
      error = PF_Err_INVALID_CALLBACK;
    } else if (error = suite->PF_GetKeyframeCount(in_data->effect_ref, kManualKeyframesRow, &count);
               error == PF_Err_NONE && count != PF_KeyIndex_NONE) {
      // PF_KeyIndex_NONE skips this block and leaves an empty list without an error. A count above
      // the cap sets the error, which also keeps the loop from starting.
      if (count > kMaxManualKeyCount) error = PF_Err_BAD_CALLBACK_PARAM;
      for (A_long key = 0; error == PF_Err_NONE && key < count; ++key) {
        A_long key_time = 0;
        A_u_long key_scale = 0;
        if (suite->PF_KeyIndexToTime(in_data->effect_ref, kManualKeyframesRow, key, &key_time, &key_scale) !=
                PF_Err_NONE ||
            key_scale == 0) {
          error = PF_Err_BAD_CALLBACK_PARAM;
          break;
        }
        // A key's time comes in its own scale and is brought to the layer's: key time 48 at scale
        // 24, with 600 ticks a second, is 48 * 600 / 24 = 1200 ticks.
        const double ticks = static_cast<double>(key_time) * static_cast<double>(in_data->time_scale) /
                             static_cast<double>(key_scale);
        // Checked before the cast below, because converting a non-finite or too large double to an
        // integer is undefined.
        if (!std::isfinite(ticks) || std::abs(ticks) > kMaxManualKeyTicks) {
          error = PF_Err_BAD_CALLBACK_PARAM;
          break;
        }
        // Rounds twice, first to a whole tick for the clock and then to a whole frame: a key at
        // frame 12.4 counts as 12, one at 12.5 as 13.
        const double frame = RoundHalfAway(clock.Frame(static_cast<std::int64_t>(RoundHalfAway(ticks))));
        frames.push_back(static_cast<std::int64_t>(frame));
      }
    }
    suite.SetSucceeded(error == PF_Err_NONE);
  }
  if (error != PF_Err_NONE && FirstLines(Counters().manual_key_failures, 8)) {
    WriteDiagnosticLogLine("adobe ae manual keyframes unavailable error=" + std::to_string(error));
  }
  // std::unique removes neighbouring equals, so the sort must come first: {12, 5, 12} becomes {5,
  // 12, 12} and then {5, 12}.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

native::RenderSettings AfterEffectsSettingsAt(const PF_InData* in_data, const AePreRenderData& record,
                                              double time, const std::string& text,
                                              const InteractiveEditSnapshot& snapshot) {
  native::RenderSettings settings;
  // At the record's own frame the stored values are used as they are; at another time the host is
  // asked, and failure throws. Plan catches that exception, and other callers need to be ready for
  // it as well.
  if (std::abs(time - record.frame) <= ae::kFrameEpsilon) {
    for (std::size_t i = 0; i < generated::kParameterCount; ++i)
      settings.values.emplace(std::string(generated::kParameters[i].name), record.values[i]);
  } else {
    const std::optional<std::int64_t> ticks = record.clock.Ticks(time);
    if (!ticks || in_data == nullptr) throw std::runtime_error("After Effects sample time is out of range.");
    for (std::size_t i = 0; i < generated::kParameterCount; ++i) {
      const generated::ParameterDeclaration& control = generated::kParameters[i];
      double value = record.values[i];
      // A control that cannot be animated has one value for all times, so the record's copy spares
      // a host checkout.
      if (control.animated) {
        const CheckedOutValue read = CheckOutCanonicalValue(in_data, control, static_cast<A_long>(*ticks));
        if (read.status == CheckedOutStatus::kCheckoutFailed)
          throw std::runtime_error("After Effects parameter checkout failed.");
        if (read.status == CheckedOutStatus::kInvalid)
          throw std::runtime_error("After Effects returned an invalid parameter.");
        value = read.value;
      }
      settings.values.emplace(std::string(control.name), value);
    }
  }
  settings.generated_detail_pack_path = text;
  // Reads the values stored above, so it must follow them. The conditions are judged at the
  // requested time, while the keys come from the record.
  if (settings.Number("keyframe_placement") == 1 && settings.Number("keyframe_stabilizer") > 0)
    settings.manual_keyframe_frames = record.manual_keyframes;
  settings.edit_snapshot = snapshot;
  return settings;
}

ae::AeInputEncoding AfterEffectsInputEncoding(const PF_InData* in_data, ProductionEffectState& instance,
                                              std::int32_t bits_per_channel) {
  const auto now = EncodingNow();
  const std::optional<ProductionEffectState::InputEncodingEntry> cached = instance.InputEncoding();
  const bool same_depth = cached && cached->bits_per_channel == bits_per_channel;
  // An entry made at 10.0 s still answers at 10.9 s but not at 11.0 s. Another bit depth misses at
  // once, whatever the entry's age.
  if (same_depth && now - cached->time < kEncodingLifetime) return cached->encoding;

  const ae::AeWorkingSpace space = ae::QueryWorkingSpace(
      in_data, Module().aegp_plugin_id.load(std::memory_order_acquire), bits_per_channel);
  const ae::AeInputEncoding encoding = ae::EncodingForAfterEffects(space);
  instance.RememberInputEncoding({now, bits_per_channel, encoding});
  // A refresh with the same answer is not logged. Testing the depth first also keeps an empty
  // cache from being dereferenced, and the encoding value is compared just when it is known.
  const bool changed = !same_depth || cached->encoding.description != encoding.description ||
                       cached->encoding.known != encoding.known ||
                       (encoding.known && cached->encoding.encoding != encoding.encoding);
  if (changed) {
    WriteDiagnosticLogLine("adobe ae working space bpc=" + std::to_string(bits_per_channel) +
                           " gamma=" + FixedSix(space.approximate_gamma) + " ocio=" + Word(space.ocio) +
                           " name=" + encoding.description + " encoding=" +
                           (encoding.known ? std::to_string(static_cast<std::int32_t>(encoding.encoding))
                                           : std::string("assumed-srgb")));
  }
  return encoding;
}

// An empty clock brings back the real steady clock. A remembered encoding keeps the time of the
// earlier clock, so its age is then measured across the two.
void SetAfterEffectsEncodingClock(AeSteadyClock clock) {
  EncodingClock& encoding_clock = TheEncodingClock();
  std::lock_guard lock(encoding_clock.mutex);
  encoding_clock.now = std::move(clock);
}

void CheckSequenceFrame(ProductionEffectState& instance, std::int64_t index) {
  if (instance.IsShutDown()) return;
  const auto probe = instance.rights().SequenceFrameToCheck(index);
  if (!probe) return;
  std::string locator;
  // The locator stays empty when there is no path or the path is no longer a regular file. That
  // differs from a recorded locator, so a file that has vanished counts as changed.
  if (!probe->path.empty()) {
    const rights::SourceLedgerStatus status = rights::ResolveRegularFileLocator(probe->path, locator);
    if (status == rights::SourceLedgerStatus::kNotRegularFile) {
      locator.clear();
    } else if (status != rights::SourceLedgerStatus::kOk) {
      // Other failures do not show that the file changed, so nothing is marked.
      return;
    }
  }
  if (locator == probe->recorded_locator) return;
  // The line is written when the call reports that it made the mark, not for each mismatch found.
  if (instance.rights().MarkSequenceFrameChanged(*probe))
    WriteDiagnosticLogLine("adobe ae sequence frame changed index=" + std::to_string(index));
}

std::string_view AfterEffectsPassThroughMessage(const AePreRenderData& record) {
  switch (record.pass_through_reason) {
    case AePassThroughReason::kSourceNotEditable: return ae::AeSourceMessage(record.source_kind);
    case AePassThroughReason::kNotCertified: return kNotCertifiedMessage;
    case AePassThroughReason::kFieldRender: return kInterlacedMediaMessage;
    case AePassThroughReason::kNonSquare: return kNonSquareMessage;
    // The remaining reasons, such as kUnreadable and kNoInstance, give an empty view, which means
    // there is no message.
    default: return {};
  }
}

}  // namespace quorbelix::adobe
