#include "host/adobe/after_effects/ae_smart_render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/diagnostic_log.h"
#include "host/adobe/after_effects/ae_smart_pre_render.h"
#include "host/adobe/frames/failure_answers.h"
#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/shared/effect_state.h"
#include "host/adobe/shared/idle_release.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_input_frames.h"
#include "host/adobe/shared/premiere_render_servicing.h"
#include "host/adobe/shared/render_submission.h"
#include "host/adobe/shared/render_worker.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"

namespace quorbelix::adobe {
namespace {

using Clock = std::chrono::steady_clock;
using native::ComponentType;
using native::RenderDataRequest;
using native::RenderDataResponse;
using native::RenderImage;
using native::RenderRequestKind;

constexpr std::string_view kIdentityMessage =
    "Quorbelix could not establish an identity After Effects output.";
constexpr std::string_view kDecodeMessage = "Quorbelix could not decode the After Effects frame.";
constexpr std::string_view kCommitMessage = "Quorbelix could not commit its rendered After Effects frame.";
constexpr const char* kUndeclaredText = "After Effects frame was not declared in pre-render.";
constexpr const char* kDeclaredFailedText = "After Effects could not render a declared frame.";
constexpr const char* kDeclaredFormatText = "After Effects declared frame differs in format.";
constexpr const char* kAcquisitionFailedText = "After Effects render data acquisition failed.";

constexpr std::int64_t kSliceMilliseconds = 8;
// The condition numbers of shown pass-through messages: the reason, or this plus the source kind
// for a source that cannot be certified.
constexpr std::uint32_t kSourceKindConditionBase = 16;

// Process-wide line budgets (relaxed atomics, never reset).
std::atomic<std::uint32_t> g_worlds_differ_lines{0};
std::atomic<std::uint32_t> g_pass_through_lines{0};
std::atomic<std::uint32_t> g_acquisition_failure_lines{0};
std::atomic<std::uint32_t> g_success_lines{0};

std::int64_t BytesPerPixel(ComponentType component) {
  switch (component) {
    case ComponentType::kFloat32: return 16;
    case ComponentType::kUInt16: return 8;
    default: return 4;
  }
}

// Where the input and output worlds meet, in layer coordinates.
PixelRect OverlapOf(const PF_EffectWorld& input, const PF_EffectWorld& output) {
  return {std::max<std::int64_t>(input.origin_x, output.origin_x),
          std::max<std::int64_t>(input.origin_y, output.origin_y),
          std::min<std::int64_t>(std::int64_t(input.origin_x) + input.width,
                                 std::int64_t(output.origin_x) + output.width),
          std::min<std::int64_t>(std::int64_t(input.origin_y) + input.height,
                                 std::int64_t(output.origin_y) + output.height)};
}

bool IdenticalWorlds(const PF_EffectWorld& input, const PF_EffectWorld& output) {
  return input.origin_x == output.origin_x && input.origin_y == output.origin_y &&
         input.width == output.width && input.height == output.height;
}

// The address of the world's pixel at layer position (x, y).
unsigned char* PixelAt(const PF_EffectWorld& world, std::int64_t x, std::int64_t y,
                       std::int64_t bytes_per_pixel) {
  return static_cast<unsigned char*>(static_cast<void*>(world.data)) +
         (y - world.origin_y) * static_cast<std::int64_t>(world.rowbytes) +
         (x - world.origin_x) * bytes_per_pixel;
}

std::string WorldText(const PF_EffectWorld& world) {
  return std::to_string(world.width) + "x" + std::to_string(world.height) + "@" +
         std::to_string(world.origin_x) + "," + std::to_string(world.origin_y);
}

// Shows a pass-through message once: per instance under the condition's bit, or without an instance
// under the process's RenderFailure bit. The answer stays the caller's.
void ShowOnce(PF_OutData* out_data, ProductionEffectState* instance, std::uint32_t condition,
              std::string_view text) {
  if (instance == nullptr) {
    ProcessFailureResponder().Announce(out_data, PersistentCondition::kRenderFailure, text);
    return;
  }
  const std::uint32_t bit = 1u << (condition % 32);
  if ((instance->MarkMessagesShown(bit) & bit) != 0 || text.empty()) return;
  ReportError(out_data, text);
}

// One smart render call, as its exchange servicing reads and writes it. The join guard of the call
// is declared after it, so the worker's job has ended before any of it goes.
struct AeRenderCall {
  PF_InData* in_data = nullptr;
  const PF_SmartRenderCallbacks* callbacks = nullptr;
  const AePreRenderData* record = nullptr;
  std::shared_ptr<ProductionEffectState> state;
  AdobePixelContract contract;
  const PF_EffectWorld* input_world = nullptr;
  OwnedRgbaFloat32Frame input_frame;
  OwnedRgbaFloat32Frame output_frame;
  std::string settings_text;  // the generated-detail pack path
  InteractiveEditSnapshot snapshot;
  native::RenderExchange exchange;
  CallbackFrameCache frame_cache{CallbackFrameCache::kDefaultBudgetBytes};
  std::uint64_t fetched = 0;     // neighbour frames converted from the host
  std::uint64_t undeclared = 0;  // requests for a time pre-render did not check out
  std::string cpu_warning;
};

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

// A checked-out neighbour world converted like the input, or nothing when it does not match it.
std::optional<OwnedRgbaFloat32Frame> ConvertNeighbour(const AeRenderCall& call, const PF_EffectWorld& world) {
  const PF_EffectWorld& input = *call.input_world;
  const AdobePixelContract contract = AfterEffectsWorldContract(call.in_data, &world);
  if (contract.supported == 0 || contract.component_type != call.contract.component_type ||
      world.data == nullptr || world.width != input.width || world.height != input.height ||
      std::abs(static_cast<std::int64_t>(world.rowbytes)) <
          world.width * BytesPerPixel(contract.component_type)) {
    return std::nullopt;
  }
  FrameConversion converted = DecodeAfterEffectsWorld(contract, world);
  if (converted.status != FrameConversionStatus::kOk) return std::nullopt;
  return std::move(converted.frame);
}

std::unique_ptr<RenderImage> SourceImage(AeRenderCall& call, double time) {
  const std::optional<ae::AeCheckout> checkout = call.record->checkouts.Find(time);
  if (std::abs(time - call.record->frame) <= ae::kFrameEpsilon ||
      (checkout && checkout->id == kCurrentCheckoutId)) {
    return AfterEffectsRenderImage(call.input_frame, false);
  }
  if (!checkout) {
    ++call.undeclared;
    Fail(kUndeclaredText);
  }
  // Frames on one host tick share a checkout, so the cache is keyed by the checkout id.
  const double key = checkout->id;
  if (const OwnedRgbaFloat32Frame* cached = call.frame_cache.Find(key)) {
    // The worker only reads source images.
    return AfterEffectsRenderImage(const_cast<OwnedRgbaFloat32Frame&>(*cached), false);
  }
  PF_EffectWorld* world = nullptr;
  const PF_Err checked_out =
      call.callbacks->checkout_layer_pixels(call.in_data->effect_ref, checkout->id, &world);
  if (checked_out == PF_Interrupt_CANCEL) call.exchange.Cancel();
  if (checked_out != PF_Err_NONE || world == nullptr) Fail(kDeclaredFailedText);
  std::optional<OwnedRgbaFloat32Frame> converted = ConvertNeighbour(call, *world);
  if (call.callbacks->checkin_layer_pixels != nullptr) {
    call.callbacks->checkin_layer_pixels(call.in_data->effect_ref, checkout->id);
  }
  if (!converted) Fail(kDeclaredFormatText);
  ++call.fetched;
  if (const OwnedRgbaFloat32Frame* retained = call.frame_cache.Retain(key, *converted)) {
    return AfterEffectsRenderImage(const_cast<OwnedRgbaFloat32Frame&>(*retained), false);
  }
  return AfterEffectsRenderImage(*converted, true);
}

RenderDataResponse BuildAnswer(AeRenderCall& call, const RenderDataRequest& request) {
  RenderDataResponse response;
  switch (request.kind) {
    case RenderRequestKind::kOutputImage:
      response.image = AfterEffectsRenderImage(call.output_frame, false);
      break;
    case RenderRequestKind::kSourceImage: response.image = SourceImage(call, request.time); break;
    case RenderRequestKind::kSettings:
      response.settings =
          AfterEffectsSettingsAt(call.in_data, *call.record, request.time, call.settings_text, call.snapshot);
      break;
  }
  return response;
}

RenderDataResponse Answer(AeRenderCall& call, const RenderDataRequest& request) {
  const AcquisitionFailureLines lines{g_acquisition_failure_lines, 8, "adobe ae acquisition failed",
                                      kAcquisitionFailedText};
  return AnswerRenderRequest(call.exchange, request, lines, [&] { return BuildAnswer(call, request); });
}

void PumpNotices(AeRenderCall& call) {
  for (const native::RenderNotice& notice : call.exchange.TakeNotices()) {
    if (!ForwardRenderNotice(call.in_data, notice, call.cpu_warning)) call.exchange.Cancel();
  }
}

bool ShouldStop(const AeRenderCall& call) { return call.state->IsShutDown() || HostAborted(call.in_data); }

// The production render arguments of the call.
native::ProductionRenderArguments FillArguments(const PF_InData& in_data, const AePreRenderData& record,
                                                const PF_EffectWorld& input) {
  const auto ratio = [](const PF_RationalScale& scale) {
    return scale.den == 0 ? 1.0 : static_cast<double>(scale.num) / static_cast<double>(scale.den);
  };
  native::ProductionRenderArguments arguments;
  arguments.frame_time = record.frame;
  arguments.render_rect = {0, 0, input.width, input.height};
  arguments.downsample_x = ratio(in_data.downsample_x);
  arguments.downsample_y = ratio(in_data.downsample_y);
  arguments.clip_first_frame = record.clock.first;
  arguments.clip_last_frame = record.clock.last;
  arguments.draft = in_data.quality == PF_Quality_LO;
  arguments.sequential = true;
  arguments.focused_frame = record.frame;
  arguments.single_frame_source = record.clock.kind == ae::AeClockKind::kSingle;
  if (record.auto_encoding) {
    if (record.encoding_known) arguments.resolved_input_encoding = record.working_space_encoding;
    arguments.working_color_space_name = record.working_space_description;
  }
  arguments.pixel_aspect_ratio = 1.0;
  arguments.interactive_premiere_mark = 0;
  arguments.gpu_memory_limit_bytes = native::kHostGpuMemoryLimitBytes;
  arguments.host_clip_identity = record.input_identity;
  arguments.declared_source_frames = record.declared_frames;
  return arguments;
}

// The commit for worlds that differ: the overlap's rows of the owned output (whose geometry is the
// input world's) into the output world at the overlap.
PF_Err EncodeOverlap(PF_OutData* out_data, const OwnedRgbaFloat32Frame& rendered, const PF_EffectWorld& input,
                     const PF_EffectWorld& output, const PixelRect& overlap,
                     const AdobePixelContract& contract) {
  const native::FrameLayout& layout = rendered.layout();
  OwnedRgbaFloat32Frame part =
      OwnedRgbaFloat32Frame::Create({0, 0, overlap.width(), overlap.height()}, layout.alpha,
                                    layout.color_encoding, layout.pixel_aspect, layout.field_state);
  if (!part.IsValid()) {
    ReportError(out_data, kOutputAllocationMessage);
    return PF_Err_OUT_OF_MEMORY;
  }
  const std::int64_t floats = overlap.width() * 4;
  for (std::int64_t y = 0; y < overlap.height(); ++y) {
    const std::int64_t source_row = overlap.top + y - input.origin_y;
    const std::int64_t source_column = overlap.left - input.origin_x;
    const float* from = rendered.pixels().data() + (source_row * rendered.width() + source_column) * 4;
    std::copy(from, from + floats, part.pixels().data() + y * floats);
  }
  native::FrameLayout target_layout = AdobeWorldLayout(
      output, contract, {0, 0, overlap.width(), overlap.height()}, {0, 0, overlap.width(), overlap.height()});
  const native::MutableFrameView target{
      PixelAt(output, overlap.left, overlap.top, BytesPerPixel(contract.component_type)), target_layout};
  const FrameConversionStatus committed = EncodeAfterEffectsWorld(part, target, contract);
  if (committed != FrameConversionStatus::kOk)
    return RespondToConversionFailure(out_data, committed, kCommitMessage);
  return PF_Err_NONE;
}

// One smart render call, walked as a list of named stages. Each stage answers the host (and the road
// ends) or returns nothing and hands on to the next. The members are declared in the order the call
// acquires them, so they go in the reverse order: the submitted render first (the worker's job has ended
// before the call's record or the arguments go), the admission lease after it.
class SmartRenderRoad {
 public:
  SmartRenderRoad(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra)
      : in_data_(in_data), out_data_(out_data), extra_(extra) {}
  SmartRenderRoad(const SmartRenderRoad&) = delete;
  SmartRenderRoad& operator=(const SmartRenderRoad&) = delete;

  PF_Err Run() {
    if (const auto answer = Intake()) return *answer;
    if (const auto answer = Admission()) return *answer;
    if (const auto answer = PrepareFrames()) return *answer;
    if (const auto answer = Arguments()) return *answer;
    if (const auto answer = RenderAndService()) return *answer;
    if (const auto answer = Commit()) return *answer;
    return Answers();
  }

 private:
  std::optional<PF_Err> Intake();
  std::optional<PF_Err> Admission();
  std::optional<PF_Err> PrepareFrames();
  std::optional<PF_Err> Arguments();
  std::optional<PF_Err> RenderAndService();
  std::optional<PF_Err> Commit();
  PF_Err Answers();

  PF_InData* in_data_;
  PF_OutData* out_data_;
  PF_SmartRenderExtra* extra_;
  Clock::time_point start_;
  const AePreRenderData* record_ = nullptr;  // what pre-render decided for this frame
  PF_EffectWorld* input_ = nullptr;
  PF_EffectWorld* output_ = nullptr;
  AdobePixelContract contract_;
  bool identical_ = false;  // the input and output worlds coincide
  PixelRect overlap_;
  std::shared_ptr<ProductionEffectState> state_;
  std::optional<RenderAdmission::Lease> lease_;
  std::optional<AeRenderCall> call_;
  native::ProductionRenderArguments arguments_;
  SubmittedRender render_;
};

// The arguments, the checked-out worlds and their pixel contracts, then the identity output over
// the worlds' overlap: from here on every early exit passes the source.
std::optional<PF_Err> SmartRenderRoad::Intake() {
  PF_InData* in_data = in_data_;
  PF_SmartRenderExtra* extra = extra_;
  if (in_data == nullptr || out_data_ == nullptr || extra == nullptr || extra->input == nullptr ||
      extra->cb == nullptr || extra->cb->checkout_layer_pixels == nullptr ||
      extra->cb->checkout_output == nullptr || extra->input->pre_render_data == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  start_ = Clock::now();
  record_ = static_cast<const AePreRenderData*>(extra->input->pre_render_data);
  const PF_SmartRenderCallbacks& callbacks = *extra->cb;
  if (const PF_Err err = callbacks.checkout_layer_pixels(in_data->effect_ref, kCurrentCheckoutId, &input_);
      err != PF_Err_NONE) {
    return err;
  }
  if (const PF_Err err = callbacks.checkout_output(in_data->effect_ref, &output_); err != PF_Err_NONE)
    return err;
  PF_EffectWorld* input = input_;
  PF_EffectWorld* output = output_;
  if (input == nullptr || output == nullptr || input->data == nullptr || output->data == nullptr ||
      input->width < 1 || input->height < 1) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  contract_ = AfterEffectsWorldContract(in_data, input);
  const AdobePixelContract output_contract = AfterEffectsWorldContract(in_data, output);
  if (contract_.supported == 0 || output_contract.supported == 0 ||
      contract_.component_type != output_contract.component_type) {
    ProcessFailureResponder().Announce(out_data_, PersistentCondition::kPixelContractMismatch,
                                       kAfterEffectsPixelContractMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const std::int64_t bytes_per_pixel = BytesPerPixel(contract_.component_type);
  const auto covers = [bytes_per_pixel](const PF_EffectWorld& world) {
    return std::abs(static_cast<std::int64_t>(world.rowbytes)) >= std::int64_t(world.width) * bytes_per_pixel;
  };
  if (!covers(*input) || !covers(*output) || output->width < 1) return PF_Err_BAD_CALLBACK_PARAM;

  // Worlds that do not coincide meet in their overlap.
  identical_ = IdenticalWorlds(*input, *output);
  if (!identical_ && FirstLines(g_worlds_differ_lines, 8)) {
    WriteDiagnosticLogLine("adobe ae smart render worlds differ input=" + WorldText(*input) +
                           " output=" + WorldText(*output));
  }
  overlap_ = OverlapOf(*input, *output);
  if (overlap_.Empty()) return PF_Err_NONE;
  const ConstImage8 source{PixelAt(*input, overlap_.left, overlap_.top, bytes_per_pixel), input->rowbytes,
                           static_cast<std::uint32_t>(overlap_.width()),
                           static_cast<std::uint32_t>(overlap_.height())};
  const MutableImage8 destination{PixelAt(*output, overlap_.left, overlap_.top, bytes_per_pixel),
                                  output->rowbytes, static_cast<std::uint32_t>(overlap_.width()),
                                  static_cast<std::uint32_t>(overlap_.height())};
  if (CopyExactAdobeWorld(source, destination, contract_.component_type) != 0) {
    ReportError(out_data_, kIdentityMessage);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  return std::nullopt;
}

// The instance, the pass-through pre-render decided, the host's abort, the admission lease and the
// rights: the source passes through without an instance, while it shuts down, or without approved
// rights. One render of the instance at a time, in arrival order: After Effects never moves the
// focused frame, so every ticket has the same priority. The lease is held until the call returns,
// after the submitted render has waited for the worker's job.
std::optional<PF_Err> SmartRenderRoad::Admission() {
  const AePreRenderData& record = *record_;
  PF_InData* in_data = in_data_;
  state_ = record.engine_id == 0 ? nullptr : ModuleRuntime::Instance().registry.Find(record.engine_id);
  if (record.pass_through_reason != AePassThroughReason::kNone) {
    const auto reason = static_cast<std::uint32_t>(record.pass_through_reason);
    if (FirstLines(g_pass_through_lines, 256)) {
      WriteDiagnosticLogLine("adobe ae pass-through frame=" + FixedSix(record.frame) +
                             " reason=" + std::to_string(reason) +
                             " source=" + std::string(ae::AeSourceKindName(record.source_kind)));
    }
    const std::uint32_t condition =
        record.pass_through_reason == AePassThroughReason::kSourceNotEditable
            ? kSourceKindConditionBase + static_cast<std::uint32_t>(record.source_kind)
            : reason;
    ShowOnce(out_data_, state_.get(), condition, AfterEffectsPassThroughMessage(record));
    return PF_Err_NONE;
  }
  if (state_ == nullptr || state_->IsShutDown()) return PF_Err_NONE;
  if (const PF_Err aborted = AbortAnswer(in_data); aborted != PF_Err_NONE) return aborted;
  ProductionEffectState& state = *state_;
  lease_ = state.admission().Acquire(
      1, [&state, in_data] { return InstanceShuttingDown(state) || HostAborted(in_data); }, 0, record.frame,
      [] { return false; });
  if (!lease_) return HostAborted(in_data) ? PF_Interrupt_CANCEL : PF_Err_NONE;
  if (!state.renderer().RightsApproved()) {
    AePreRenderData uncertified;
    uncertified.pass_through_reason = AePassThroughReason::kNotCertified;
    uncertified.source_kind = record.source_kind;
    ShowOnce(out_data_, state_.get(), static_cast<std::uint32_t>(AePassThroughReason::kNotCertified),
             AfterEffectsPassThroughMessage(uncertified));
    return PF_Err_NONE;
  }
  return std::nullopt;
}

// The call's record with the owned input and output frames; it also owns the exchange.
std::optional<PF_Err> SmartRenderRoad::PrepareFrames() {
  AeRenderCall& call = call_.emplace();
  call.in_data = in_data_;
  call.callbacks = extra_->cb;
  call.record = record_;
  call.state = state_;
  call.contract = contract_;
  call.input_world = input_;
  FrameConversion decoded = DecodeAfterEffectsWorld(contract_, *input_);
  if (decoded.status != FrameConversionStatus::kOk || !decoded.frame) {
    return RespondToConversionFailure(out_data_, decoded.status, kDecodeMessage);
  }
  call.input_frame = std::move(*decoded.frame);
  const native::FrameLayout& input_layout = call.input_frame.layout();
  call.output_frame = OwnedRgbaFloat32Frame::Create(
      input_layout.valid, native::AlphaAssociation::kPremultiplied, input_layout.color_encoding,
      input_layout.pixel_aspect, input_layout.field_state);
  if (!call.output_frame.IsValid()) {
    ReportError(out_data_, kOutputAllocationMessage);
    return PF_Err_OUT_OF_MEMORY;
  }
  return std::nullopt;
}

// The production render arguments, the edit snapshot and detail pack the servicing reads, then the
// installed runtime's integrity check.
std::optional<PF_Err> SmartRenderRoad::Arguments() {
  arguments_ = FillArguments(*in_data_, *record_, *input_);
  call_->snapshot = state_->renderer().EditSnapshot();
  call_->settings_text = state_->rights().Project().detail_pack_path;
  return InstalledRuntimeRefusal(in_data_, out_data_);
}

// The render on the instance's worker while this thread answers the exchange's requests in 8 ms
// slices, cancelling it once the instance shuts down or the host aborts.
std::optional<PF_Err> SmartRenderRoad::RenderAndService() {
  AeRenderCall& call = *call_;
  native::RenderExchange& exchange = call.exchange;
  if (!render_.Submit(state_->worker(), state_->renderer(), exchange, arguments_)) return PF_Interrupt_CANCEL;
  while (!exchange.Finished()) {
    if (ShouldStop(call)) exchange.Cancel();
    PumpNotices(call);
    const std::optional<RenderDataRequest> request = exchange.WaitRequest(kSliceMilliseconds);
    if (!request) continue;
    exchange.Reply(*request, Answer(call, *request));
  }
  if (!render_.Wait()) {
    return RespondToFailure(out_data_, AdobeFailure::kPassThrough, 0, kWorkerStoppedMessage,
                            PersistentCondition::kRenderFailure);
  }
  PumpNotices(call);
  if (exchange.cancelled() || HostAborted(in_data_)) return PF_Interrupt_CANCEL;
  return std::nullopt;
}

// The render's result into the output world: a failed render answers instead (a pass-through
// failure marks the frame in the failure ledger), and nothing is written without approved rights.
// Coinciding worlds take the whole frame, others the overlap.
std::optional<PF_Err> SmartRenderRoad::Commit() {
  native::RenderExchange& exchange = call_->exchange;
  const Status status = exchange.Result();
  if (!status.ok()) {
    const AdobeFailure kind = RenderFailureKind(status, exchange);
    if (kind == AdobeFailure::kPassThrough) state_->failure_ledger().MarkFailed(record_->frame);
    return RespondToFailure(out_data_, kind, static_cast<int>(status.code), status.message,
                            PersistentCondition::kRenderFailure);
  }
  if (exchange.observed_rights_approval.load() == 0) return PF_Err_NONE;
  const PF_EffectWorld& output = *output_;
  if (identical_) {
    const native::FrameExtent whole{0, 0, output.width, output.height};
    const native::MutableFrameView target{output.data, AdobeWorldLayout(output, contract_, whole, whole)};
    const FrameConversionStatus committed = EncodeAfterEffectsWorld(call_->output_frame, target, contract_);
    if (committed != FrameConversionStatus::kOk)
      return RespondToConversionFailure(out_data_, committed, kCommitMessage);
  } else if (const PF_Err encoded =
                 EncodeOverlap(out_data_, call_->output_frame, *input_, output, overlap_, contract_);
             encoded != PF_Err_NONE) {
    return encoded;
  }
  return std::nullopt;
}

// After a written frame: the success line, the notices this render leaves (the CPU backend, an
// assumed input encoding) and the render failure cleared.
PF_Err SmartRenderRoad::Answers() {
  const AePreRenderData& record = *record_;
  const AeRenderCall& call = *call_;
  if (PeriodicLine(g_success_lines, 512)) {
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    WriteDiagnosticLogLine("adobe ae smart render frame=" + FixedSix(record.frame) +
                           " bpc=" + std::to_string(extra_->input->bitdepth) +
                           " fetched=" + std::to_string(call.fetched) +
                           " declared=" + std::to_string(record.declared_frames.size()) +
                           " undeclared=" + std::to_string(call.undeclared) +
                           " draft=" + (arguments_.draft ? "true" : "false") + " ms=" + FixedSix(elapsed));
  }
  if (!call.cpu_warning.empty()) {
    ProcessFailureResponder().Announce(out_data_, PersistentCondition::kCpuBackend, call.cpu_warning);
  }
  if (record.auto_encoding && !record.encoding_known) {
    ProcessFailureResponder().Announce(
        out_data_, PersistentCondition::kInputEncodingAssumed,
        "Input Encoding is Auto, but Quorbelix cannot convert this project's working colour space (" +
            record.working_space_description +
            "), so it assumes sRGB. Choose the footage's encoding to convert it.");
  }
  ProcessFailureResponder().ClearRenderFailure();
  return PF_Err_NONE;
}

}  // namespace

PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra) {
  SmartRenderRoad road(in_data, out_data, extra);
  return road.Run();
}

PF_Err AfterEffectsSmartRenderCommand(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra) {
  CancelIdleRelease();
  PF_Err answer = PF_Err_NONE;
  try {
    answer = SmartRender(in_data, out_data, extra);
  } catch (const std::bad_alloc&) {
    answer = PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    answer = RespondToFailure(out_data, AdobeFailure::kPassThrough, 0, kRenderFailedMessage,
                              PersistentCondition::kRenderFailure);
  }
  ScheduleArenaTrim();
  return answer;
}

FrameConversion DecodeAfterEffectsWorld(const AdobePixelContract& contract, const PF_LayerDef& world) {
  const native::FrameExtent whole{0, 0, world.width, world.height};
  return ConvertAdobeWorldToOwned(world, contract, whole, whole);
}

FrameConversionStatus EncodeAfterEffectsWorld(const OwnedRgbaFloat32Frame& frame,
                                              const native::MutableFrameView& target,
                                              const AdobePixelContract& contract) {
  switch (contract.component_type) {
    case ComponentType::kFloat32:
      return ConvertOwnedRgbaFloat32ToAdobeFloat32(frame, target, contract.alpha_transform);
    case ComponentType::kUInt16:
      return ConvertOwnedRgbaFloat32ToAdobe16(frame, target, contract.alpha_transform);
    default: return ConvertOwnedRgbaFloat32ToAdobe8(frame, target, contract.alpha_transform);
  }
}

std::unique_ptr<RenderImage> AfterEffectsRenderImage(OwnedRgbaFloat32Frame& frame, bool take) {
  std::unique_ptr<RenderImage> image =
      take ? OwningRenderImage(std::move(frame)) : BorrowedRenderImage(frame);
  if (image != nullptr) image->alpha_mode = native::AlphaAssociation::kPremultiplied;
  return image;
}

void RequestAfterEffectsCacheCheck(const PF_InData* in_data, PF_OutData* out_data) noexcept {
  if (in_data == nullptr || out_data == nullptr || in_data->appl_id != PF_ApplId_AFTER_EFFECTS) return;
  try {
    const std::optional<std::int64_t> engine_id = InstanceEngineId(in_data);
    if (!engine_id) return;
    const std::shared_ptr<ProductionEffectState> instance =
        ModuleRuntime::Instance().registry.Find(*engine_id);
    if (instance == nullptr) return;
    const std::uint64_t revision = instance->failure_ledger().Revision();
    if (instance->ExchangeCheckedLedgerRevision(revision) == revision) return;
    out_data->out_flags |= PF_OutFlag_FORCE_RERENDER;
    WriteDiagnosticLogLine("adobe ae cache check failures=changed");
  } catch (...) {
    // Interface commands never fail towards the host; the check is tried again at the next one.
  }
}

}  // namespace quorbelix::adobe
