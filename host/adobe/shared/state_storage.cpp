#include "host/adobe/shared/state_storage.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "core/diagnostic_log.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/module_state.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/sequence_identity.h"

namespace quorbelix::adobe {
namespace {

constexpr A_HandleSize kMaxSequenceHandleBytes = kMaxProjectSequenceV2Bytes;
constexpr A_u_long kMaxScanBytes = 14017906;

// The render-queue state last written by flattening: -1 before the first, else 0 or 1.
std::atomic<int> last_render_queue_rendering{-1};

const char* Flag(bool value) { return value ? "true" : "false"; }

bool HasHandleCallbacks(const PF_InData* in_data) {
  return in_data != nullptr && in_data->utils != nullptr && in_data->utils->host_new_handle != nullptr &&
         in_data->utils->host_lock_handle != nullptr && in_data->utils->host_unlock_handle != nullptr &&
         in_data->utils->host_dispose_handle != nullptr && in_data->utils->host_get_handle_size != nullptr;
}

// Copies the bytes of a handle whose size lies in 1..max_bytes; nothing when it is outside or
// the lock yields no data. The handle is unlocked again before returning.
std::optional<std::vector<std::uint8_t>> CopyHandleBytes(const PF_UtilCallbacks& utils, PF_Handle handle,
                                                         A_HandleSize max_bytes) {
  const A_HandleSize size = utils.host_get_handle_size(handle);
  if (size < 1 || size > max_bytes) return std::nullopt;
  const void* data = utils.host_lock_handle(handle);
  if (data == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes.emplace(begin, begin + size);
  } catch (...) {
    utils.host_unlock_handle(handle);
    throw;
  }
  utils.host_unlock_handle(handle);
  return bytes;
}

// A new handle holding the bytes; null when it cannot be made or locked.
PF_Handle NewHandleWithBytes(const PF_UtilCallbacks& utils, ByteView bytes) {
  PF_Handle handle = utils.host_new_handle(bytes.size());
  if (handle == nullptr) return nullptr;
  void* data = utils.host_lock_handle(handle);
  if (data == nullptr) {
    utils.host_dispose_handle(handle);
    return nullptr;
  }
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  utils.host_unlock_handle(handle);
  return handle;
}

// Stores the bytes as new sequence data under the handle mutex.
PF_Err WriteSequenceBytes(const PF_InData* in_data, PF_OutData* out_data, ByteView bytes,
                          bool dispose_previous) {
  if (bytes.empty()) return PF_Err_BAD_CALLBACK_PARAM;
  if (!HasHandleCallbacks(in_data) || out_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard lock(Module().sequence_data_handle_mutex);
  PF_Handle handle = NewHandleWithBytes(*in_data->utils, bytes);
  if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
  if (dispose_previous && in_data->sequence_data != nullptr) {
    in_data->utils->host_dispose_handle(in_data->sequence_data);
  }
  out_data->sequence_data = handle;
  return PF_Err_NONE;
}

// The sequence-data bytes when their size lies in 1..7,008,987.
std::optional<std::vector<std::uint8_t>> SequenceBytes(const PF_InData* in_data) {
  if (in_data == nullptr || in_data->sequence_data == nullptr || !HasHandleCallbacks(in_data))
    return std::nullopt;
  std::lock_guard lock(Module().sequence_data_handle_mutex);
  return CopyHandleBytes(*in_data->utils, in_data->sequence_data, kMaxSequenceHandleBytes);
}

}  // namespace

ProjectState ReadProjectState(const PF_InData* in_data) {
  ProjectState state;
  try {
    const auto bytes = SequenceBytes(in_data);
    if (!bytes) return state;
    const ByteView view(*bytes);
    if (const auto v1 = ProjectSequencePayload(view)) {
      ParseProjectState(*v1, state);
    } else if (const auto v2 = ParseProjectSequenceV2(view)) {
      ParseProjectState(v2->second, state);
    } else {
      ParseProjectState(view, state);
    }
  } catch (...) {
    return ProjectState{};
  }
  return state;
}

AfterEffectsSequence ParseAfterEffectsSequence(ByteView bytes) {
  AfterEffectsSequence sequence;
  ByteView record = bytes;
  if (const auto v2 = ParseProjectSequenceV2(bytes)) {
    if (ae::IsMintedUuid(v2->first)) sequence.uuid = v2->first;
    record = v2->second;
  } else if (const auto v1 = ProjectSequencePayload(bytes)) {
    record = *v1;
  }
  if (!ParseProjectState(record, sequence.state)) sequence.state = ProjectState{};
  return sequence;
}

AfterEffectsSequence ReadAfterEffectsSequence(const PF_InData* in_data) {
  try {
    const auto bytes = SequenceBytes(in_data);
    if (!bytes) return {};
    return ParseAfterEffectsSequence(*bytes);
  } catch (...) {
    return {};
  }
}

PF_Err WriteAfterEffectsSequence(const PF_InData* in_data, PF_OutData* out_data, const InstanceUuid& uuid,
                                 const ProjectState& state, bool dispose_previous) {
  const std::vector<std::uint8_t> bytes = ProjectSequenceV2(uuid, state);
  return WriteSequenceBytes(in_data, out_data, bytes, dispose_previous);
}

PF_Err WriteProjectState(const PF_InData* in_data, PF_OutData* out_data, const ProjectState& state,
                         bool dispose_previous) {
  if (in_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) {
    const AfterEffectsSequence current = ReadAfterEffectsSequence(in_data);
    const InstanceUuid uuid = current.uuid ? *current.uuid : ae::MintInstanceUuid();
    return WriteAfterEffectsSequence(in_data, out_data, uuid, state, dispose_previous);
  }
  return WriteSequenceBytes(in_data, out_data, SerializeProjectState(state), dispose_previous);
}

bool RenderQueueRenderingAtLastFlatten() { return last_render_queue_rendering.load() == 1; }

PF_Err FlattenProject(const PF_InData* in_data, PF_OutData* out_data, bool replace) {
  if (in_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const std::string mode = replace ? "flatten" : "copy";
  auto live_state_of = [](std::int64_t engine_id, bool& found) -> std::optional<ProjectState> {
    const auto instance = ModuleRuntime::Instance().registry.Find(engine_id);
    found = instance != nullptr;
    return instance == nullptr ? std::nullopt : instance->rights().LiveState();
  };
  if (in_data->appl_id == PF_ApplId_AFTER_EFFECTS) {
    if (OnAfterEffectsUiThread()) {
      const int rendering = (ae::QuerySession(in_data, true) & ae::kSessionRenderQueueRendering) != 0 ? 1 : 0;
      if (last_render_queue_rendering.exchange(rendering) != rendering) {
        WriteDiagnosticLogLine(std::string("adobe ae render queue rendering=") +
                               (rendering != 0 ? "true" : "false"));
      }
    }
    AfterEffectsSequence stored = ReadAfterEffectsSequence(in_data);
    const bool minted = !stored.uuid;
    const InstanceUuid uuid = stored.uuid ? *stored.uuid : ae::MintInstanceUuid();
    std::int64_t engine_id = 0;
    {
      std::lock_guard lock(Module().liveness_mutex);
      engine_id = ae::InstanceUuids().EngineId(uuid);
    }
    bool found = false;
    const ProjectState state = live_state_of(engine_id, found).value_or(stored.state);
    const PF_Err answer = WriteAfterEffectsSequence(in_data, out_data, uuid, state, replace);
    WriteDiagnosticLogLine("adobe ae sequence serialize mode=" + mode + " uuid=" + ae::ShortHex(uuid) +
                           " minted=" + Flag(minted) + " engine=" + Flag(found) +
                           " receipt=" + Flag(!state.receipt.empty()) + " error=" + std::to_string(answer));
    return answer;
  }
  ProjectState state = ReadProjectState(in_data);
  const std::optional<std::int64_t> id = QueryFilterInstanceId(in_data);
  bool found = false;
  if (id) {
    if (auto live = live_state_of(*id, found)) state = std::move(*live);
  }
  const PF_Err answer = WriteProjectState(in_data, out_data, state, replace);
  WriteDiagnosticLogLine("adobe sequence serialize mode=" + mode +
                         " id=" + (id ? std::to_string(*id) : "unavailable") + " engine=" + Flag(found) +
                         " declined=" + Flag(!state.declined_locator.empty()) +
                         " receipt=" + Flag(!state.receipt.empty()) + " error=" + std::to_string(answer));
  return answer;
}

bool ReadHostProjectState(const PF_InData* in_data, PF_ParamDef* params[], ProjectState& out,
                          bool* parameter_state_won, const PremiereGraphSource* graph) {
  const ProjectState saved = ReadProjectState(in_data);
  std::optional<ProjectState> parameter;
  const int index = state_parameter::kStateParameterIndex;
  if (params != nullptr && in_data != nullptr && in_data->num_params > index && params[index] != nullptr) {
    const PF_ParamDef& def = *params[index];
    if (def.param_type != PF_Param_ARBITRARY_DATA || in_data->utils == nullptr) return false;
    std::vector<std::uint8_t> bytes{state_parameter::kUnsetProjectState};
    if (def.u.arb_d.value != nullptr) {
      if (!HasHandleCallbacks(in_data)) return false;
      auto copied = CopyHandleBytes(*in_data->utils, def.u.arb_d.value, kMaxProjectStateRecordBytes);
      if (!copied || !state_parameter::ValidStateParameterBytes(*copied)) return false;
      bytes = std::move(*copied);
    }
    if (!(bytes.size() == 1 && bytes[0] == state_parameter::kUnsetProjectState)) {
      ProjectState parsed;
      if (!ParseProjectState(bytes, parsed)) return false;
      parameter = std::move(parsed);
    }
  }
  // The effect node's state words, read by the source-graph walk, take the parameter's place.
  if (graph != nullptr) {
    if (!graph->graph_available || !graph->node_state_queried || !graph->node_state_read) return false;
    if (graph->project_state) parameter = *graph->project_state;
  }
  const bool saved_wins = !parameter || (saved.native_override == 1 && parameter->revision < saved.revision);
  out = saved_wins ? saved : *parameter;
  if (parameter_state_won != nullptr) *parameter_state_won = parameter && *parameter == out;
  return true;
}

bool ReadHostProjectState(const PF_InData* in_data, PF_ParamDef* params[], ProductionEffectState& instance,
                          ProjectState& out, const PremiereGraphSource* graph) {
  bool parameter_state_won = false;
  if (!ReadHostProjectState(in_data, params, out, &parameter_state_won, graph)) return false;
  if (parameter_state_won) instance.rights().HostStateWritten(out);
  return true;
}

namespace state_parameter {
namespace {

bool IsUnset(ByteView bytes) { return bytes.size() == 1 && bytes[0] == kUnsetProjectState; }

// A new handle copied from `source` (the unset byte without one) into `*out`.
PF_Err CopyHandle(const PF_InData* in_data, PF_Handle source, PF_Handle* out) {
  if (out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  std::vector<std::uint8_t> bytes{kUnsetProjectState};
  if (source != nullptr) {
    auto copied = CopyHandleBytes(*in_data->utils, source, kMaxProjectStateRecordBytes);
    if (!copied || !ValidStateParameterBytes(*copied)) return PF_Err_BAD_CALLBACK_PARAM;
    bytes = std::move(*copied);
  }
  PF_Handle handle = NewStateParameterHandle(in_data, bytes);
  if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
  *out = handle;
  return PF_Err_NONE;
}

PF_Err Scan(const PF_InData* in_data, const PF_ArbParamsExtra& extra) {
  const auto& scan = extra.u.scan_func_params;
  if (scan.arbPH == nullptr || scan.bufPC == nullptr || scan.bytes_to_scanLu >= kMaxScanBytes) {
    return PF_Err_CANNOT_PARSE_KEYFRAME_TEXT;
  }
  std::string_view text(scan.bufPC, scan.bytes_to_scanLu);
  std::vector<std::uint8_t> bytes{kUnsetProjectState};
  if (!(text.empty() || (text.size() == 1 && text[0] == '\0'))) {
    if (text.back() == '\0') text.remove_suffix(1);
    ProjectState state;
    if (!ParseProjectStateText(text, state)) return PF_Err_CANNOT_PARSE_KEYFRAME_TEXT;
    bytes = SerializeProjectState(state);
    if (bytes.empty()) return PF_Err_CANNOT_PARSE_KEYFRAME_TEXT;
  }
  PF_Handle handle = NewStateParameterHandle(in_data, bytes);
  if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
  *scan.arbPH = handle;
  return PF_Err_NONE;
}

PF_Err Answer(const PF_InData* in_data, const PF_ArbParamsExtra& extra) {
  switch (extra.which_function) {
    case PF_Arbitrary_NEW_FUNC: return CopyHandle(in_data, nullptr, extra.u.new_func_params.arbPH);
    case PF_Arbitrary_DISPOSE_FUNC:
      if (extra.u.dispose_func_params.arbH != nullptr) {
        in_data->utils->host_dispose_handle(extra.u.dispose_func_params.arbH);
      }
      return PF_Err_NONE;
    case PF_Arbitrary_COPY_FUNC:
      return CopyHandle(in_data, extra.u.copy_func_params.src_arbH, extra.u.copy_func_params.dst_arbPH);
    case PF_Arbitrary_FLAT_SIZE_FUNC: {
      const auto& p = extra.u.flat_size_func_params;
      const auto bytes = StateParameterBytes(in_data, p.arbH);
      if (!bytes || p.flat_data_sizePLu == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      *p.flat_data_sizePLu = static_cast<A_u_long>(bytes->size());
      return PF_Err_NONE;
    }
    case PF_Arbitrary_FLATTEN_FUNC: {
      const auto& p = extra.u.flatten_func_params;
      const auto bytes = StateParameterBytes(in_data, p.arbH);
      if (!bytes || p.flat_dataPV == nullptr || p.buf_sizeLu != bytes->size())
        return PF_Err_BAD_CALLBACK_PARAM;
      if (!bytes->empty()) std::memcpy(p.flat_dataPV, bytes->data(), bytes->size());
      return PF_Err_NONE;
    }
    case PF_Arbitrary_UNFLATTEN_FUNC: {
      const auto& p = extra.u.unflatten_func_params;
      if (p.arbPH == nullptr || p.buf_sizeLu > kMaxProjectStateRecordBytes ||
          (p.flat_dataPV == nullptr && p.buf_sizeLu != 0)) {
        return PF_Err_BAD_CALLBACK_PARAM;
      }
      const ByteView flat(static_cast<const std::uint8_t*>(p.flat_dataPV), p.buf_sizeLu);
      if (!ValidStateParameterBytes(flat)) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Handle handle = NewStateParameterHandle(in_data, flat);
      if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
      *p.arbPH = handle;
      return PF_Err_NONE;
    }
    case PF_Arbitrary_INTERP_FUNC: {
      const auto& p = extra.u.interp_func_params;
      if (!std::isfinite(p.tF)) return PF_Err_BAD_CALLBACK_PARAM;
      return CopyHandle(in_data, p.tF < 1.0 ? p.left_arbH : p.right_arbH, p.interpPH);
    }
    case PF_Arbitrary_COMPARE_FUNC: {
      const auto& p = extra.u.compare_func_params;
      const auto a = StateParameterBytes(in_data, p.a_arbH);
      const auto b = StateParameterBytes(in_data, p.b_arbH);
      if (!a || !b || p.compareP == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      *p.compareP = *a == *b ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
      return PF_Err_NONE;
    }
    case PF_Arbitrary_PRINT_SIZE_FUNC: {
      const auto& p = extra.u.print_size_func_params;
      const auto bytes = StateParameterBytes(in_data, p.arbH);
      if (!bytes || p.print_sizePLu == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      *p.print_sizePLu = static_cast<A_u_long>(StateParameterText(*bytes).size() + 1);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_PRINT_FUNC: {
      const auto& p = extra.u.print_func_params;
      const auto bytes = StateParameterBytes(in_data, p.arbH);
      if (!bytes || p.print_bufferPC == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
      const std::string text = StateParameterText(*bytes);
      if (p.print_sizeLu < text.size() + 1) return PF_Err_BAD_CALLBACK_PARAM;
      std::memcpy(p.print_bufferPC, text.c_str(), text.size() + 1);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_SCAN_FUNC: return Scan(in_data, extra);
    default: return PF_Err_BAD_CALLBACK_PARAM;
  }
}

}  // namespace

PF_Err StateParameterCallback(const PF_InData* in_data, void* extra) {
  const auto* params = static_cast<const PF_ArbParamsExtra*>(extra);
  if (!HasHandleCallbacks(in_data) || params == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (params->id != generated::kProjectStateArbitraryIdAfterEffects &&
      params->id != generated::kProjectStateArbitraryIdPremiere) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  try {
    return Answer(in_data, *params);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
}

PF_Handle NewStateParameterHandle(const PF_InData* in_data, ByteView bytes) {
  if (!HasHandleCallbacks(in_data) || !ValidStateParameterBytes(bytes)) return nullptr;
  return NewHandleWithBytes(*in_data->utils, bytes);
}

std::optional<std::vector<std::uint8_t>> StateParameterBytes(const PF_InData* in_data, PF_Handle handle) {
  if (!HasHandleCallbacks(in_data)) return std::nullopt;
  if (handle == nullptr) return std::vector<std::uint8_t>{};
  auto bytes = CopyHandleBytes(*in_data->utils, handle, kMaxProjectStateRecordBytes);
  if (!bytes || !ValidStateParameterBytes(*bytes)) return std::nullopt;
  return bytes;
}

std::string StateParameterText(ByteView bytes) {
  if (IsUnset(bytes)) return {};
  ProjectState state;
  if (!ParseProjectState(bytes, state)) return {};
  return ProjectStateText(state);
}

}  // namespace state_parameter

}  // namespace quorbelix::adobe
