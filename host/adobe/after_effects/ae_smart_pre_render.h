#pragma once
// After Effects smart pre-render: for one frame of an effect instance, decide whether the frame is
// edited or passes the source through (and why), check out the input layer at the current time
// and at every neighbouring time the renderer will read, declare the output rectangles, mix what
// the result depends on into the host's render-cache identity, and hand smart render an
// AePreRenderData record through the host's pre-render data pointer. Pre-render never runs the
// renderer.
//
// Also here: the routines pre-render and smart render share (the 79 control values at the current
// time, the Manual Keyframes frames, the controls sampled at another time, the input encoding with
// its per-instance cache, and the user message of a pass-through).
//
// Answers are the host's error codes. Nothing here throws to the host except allocation failures
// and non-standard exceptions, which the command dispatch answers; a record that pre-render does
// not hand to the host is freed on every exit.
//
// Threading: After Effects may call pre-render for several frames at once on different threads.
// Rate-limit counters are process-wide atomics; the engine-id lookup takes the liveness mutex and
// the encoding cache the instance's After Effects source mutex; the rights wait sleeps outside
// every lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interactive_edit.h"
#include "host/adobe/after_effects/ae_frame_clock.h"
#include "host/adobe/host_access/ae_colour_encoding.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/shared/project_state.h"
#include "host/adobe/shared/state_storage.h"
#include "imaging/host_encoding.h"
#include "platform/host_sdk/effect_api.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// Why a frame passes the source through; 0 when it is edited.
enum class AePassThroughReason : std::uint8_t {
  kNone = 0,
  kNoInstanceUuid = 1,
  kNoInstance = 2,         // the module is shutting down (or the instance shut down during the wait)
  kSourceNotEditable = 3,  // the layer source cannot be certified
  kNotCertified = 4,       // the renderer's rights approval is false
  kFieldRender = 5,        // the output request is for a field
  kNonSquare = 6,          // pixel aspect or render scales
  kUnreadable = 7,         // controls, sampled settings or the sequence frame list
};

// Checkout ids on the input layer: the probe of the host's request, the current frame; the
// neighbouring frames count from 2.
inline constexpr A_long kProbeCheckoutId = 1;
inline constexpr A_long kCurrentCheckoutId = 0;

// The record handed from pre-render to smart render; the host owns it between the two calls and
// frees it with DeleteAePreRenderData.
struct AePreRenderData {
  std::int64_t engine_id = 0;  // 0 when the sequence data carries no instance UUID
  double frame = 0.0;          // the current frame index in `clock`
  ae::AeFrameClock clock;
  ae::AeCheckoutPlan checkouts;                // the checkouts the host accepted, the current frame first
  std::vector<double> declared_frames;         // their times, ascending
  CanonicalValues values{};                    // canonical control values at the frame
  std::vector<std::int64_t> manual_keyframes;  // ascending, unique
  bool final_render = false;
  bool auto_encoding = false;
  HostEncoding working_space_encoding = HostEncoding::kAuto;
  bool encoding_known = false;
  std::string working_space_description;
  std::string input_identity;  // the clip identity including the input layer's state
  AePassThroughReason pass_through_reason = AePassThroughReason::kNone;
  ae::AeSourceKind source_kind = ae::AeSourceKind::kUnavailable;
  bool truncated = false;     // the source-frame plan was cut at its maximum count
  std::uint64_t refused = 0;  // neighbour times the host did not check out
  std::uint64_t planned = 0;  // times in the source-frame plan
};

// Frees a record pre-render handed to the host; null is ignored.
void DeleteAePreRenderData(void* pre_render_data);

// PF_Cmd_SMART_PRE_RENDER: 0; 516 when a pointer or the layer checkout is missing; 517 when the
// host cancels during the neighbour checkouts or the rights wait; otherwise the host's answer of
// its abort test or of the first two checkouts, unchanged. Every pass-through still declares the
// output rectangles and mixes the identity record.
PF_Err SmartPreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);

// The instance's sequence data, read-only, when present and 1 to 7,008,987 bytes long; else a
// sequence without UUID and with the default project state.
AfterEffectsSequence ReadAfterEffectsRenderSequence(const PF_InData* in_data);

// The engine id of the instance UUID (under the liveness mutex); empty without a UUID.
std::optional<std::int64_t> AfterEffectsEngineId(const std::optional<InstanceUuid>& uuid);

// The 79 canonical control values at in_data's current time, in canonical order. False when a
// checkout fails or a value cannot be read; every checked-out definition is checked back in.
bool ReadAfterEffectsParameters(const PF_InData* in_data, CanonicalValues& values);

// The frames of the Manual Keyframes control's keyframes in the clock, ascending and unique; empty
// for the single clock or a zero time scale. A host error ends the walk with the frames gathered.
std::vector<std::int64_t> ReadAfterEffectsManualKeys(const PF_InData* in_data, const ae::AeFrameClock& clock);

// The controls at frame `time`: the stored values at the record's own frame (within 10^-6),
// otherwise the animatable controls checked out at the time's ticks. `text` is the generated-detail
// pack path. Throws std::runtime_error with a fixed sentence on failure.
native::RenderSettings AfterEffectsSettingsAt(const PF_InData* in_data, const AePreRenderData& record,
                                              double time, const std::string& text,
                                              const InteractiveEditSnapshot& snapshot);

// The project's working-space encoding for the instance at a bit depth, queried from the host at
// most once a second per instance and bit depth (the instance keeps one entry).
ae::AeInputEncoding AfterEffectsInputEncoding(const PF_InData* in_data, ProductionEffectState& instance,
                                              std::int32_t bits_per_channel);

// The steady clock the encoding cache reads; tests replace it (an empty function restores the
// steady clock).
using AeSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Called by tests only; no product code calls it.
void SetAfterEffectsEncodingClock(AeSteadyClock clock);

// When the instance's image-sequence rights source is current and the frame file at `index` no
// longer has the locator recorded when the sequence was identified, flags the change so that the
// sequence is identified again. The file system is read with no lock held.
void CheckSequenceFrame(ProductionEffectState& instance, std::int64_t index);

// The user message of a pass-through: empty for reasons 0, 1, 2 and 7; the source kind's message
// for reason 3.
std::string_view AfterEffectsPassThroughMessage(const AePreRenderData& record);

}  // namespace quorbelix::adobe
