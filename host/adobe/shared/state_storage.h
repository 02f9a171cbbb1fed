#pragma once
// Where the hosts keep each instance's project state, and how it is read, written and flattened:
// After Effects sequence data (instance UUID and state record), Premiere Pro sequence data (a
// bare state record), and the hidden `project_state` parameter whose arbitrary-data callbacks
// the host calls to create, copy, flatten, print and scan its value.
//
// Readers never fail a host command: they degrade to the default state, an empty sequence or no
// bytes. Only the writers and the parameter callbacks answer host error codes (4, 516, 518).
// Every read and write of a sequence-data handle holds the module's handle mutex; parameter
// handles are read without it. A locked handle is always unlocked before a reader returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/project_state.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

class ProductionEffectState;
struct PremiereGraphSource;

// After Effects sequence data: the instance's UUID when one was stored, and its state.
struct AfterEffectsSequence {
  std::optional<InstanceUuid> uuid;
  ProjectState state;
};

// The state in the sequence data (any host form; an After Effects UUID is ignored); the default
// state when there is none or it cannot be read.
ProjectState ReadProjectState(const PF_InData* in_data);
// Stores the state as new sequence data. After Effects keeps the stored UUID, or mints one.
PF_Err WriteProjectState(const PF_InData* in_data, PF_OutData* out_data, const ProjectState& state,
                         bool dispose_previous);

AfterEffectsSequence ReadAfterEffectsSequence(const PF_InData* in_data);
AfterEffectsSequence ParseAfterEffectsSequence(ByteView bytes);
PF_Err WriteAfterEffectsSequence(const PF_InData* in_data, PF_OutData* out_data, const InstanceUuid& uuid,
                                 const ProjectState& state, bool dispose_previous);

// Whether the last flatten on After Effects' UI thread found the render queue rendering (false
// before the first).
bool RenderQueueRenderingAtLastFlatten();

// Answers PF_Cmd_SEQUENCE_FLATTEN (`replace` set: the old handle is disposed) and
// PF_Cmd_GET_FLATTENED_SEQUENCE_DATA (a copy; the live handle stays). The state written is the
// registered instance's live state when it has taken one, else the state read back; After
// Effects keeps the stored UUID or mints one.
PF_Err FlattenProject(const PF_InData* in_data, PF_OutData* out_data, bool replace);

// Premiere Pro's host-saved state for an instance: the sequence data, or the state the host
// saved with the effect (the `project_state` parameter's value, replaced by the effect node's
// state words when the graph walk found them) when it is newer or the sequence data does not
// override it. False, with `out` untouched, when the parameter is present but unreadable, or when
// a graph record is given whose walk did not read the node state. `params` and `graph` may be
// null. `parameter_state_won` is told whether the effect's saved state was present and equals
// the result.
bool ReadHostProjectState(const PF_InData* in_data, PF_ParamDef* params[], ProjectState& out,
                          bool* parameter_state_won = nullptr, const PremiereGraphSource* graph = nullptr);
// The same for an instance: when the effect's saved state equals the result and the instance's live
// state, the instance remembers it as the state the host wrote.
bool ReadHostProjectState(const PF_InData* in_data, PF_ParamDef* params[], ProductionEffectState& instance,
                          ProjectState& out, const PremiereGraphSource* graph = nullptr);

namespace state_parameter {

// The host position of the `project_state` row.
inline constexpr int kStateParameterIndex = generated::kProjectStateRow;

// Answers PF_Cmd_ARBITRARY_CALLBACK for the hidden state parameter.
PF_Err StateParameterCallback(const PF_InData* in_data, void* extra);
// A new host handle holding valid parameter bytes; null without utils, for invalid bytes or when
// the handle cannot be made.
PF_Handle NewStateParameterHandle(const PF_InData* in_data, ByteView bytes);
// A copy of a parameter handle's bytes: zero bytes for a missing handle, nothing when unreadable.
std::optional<std::vector<std::uint8_t>> StateParameterBytes(const PF_InData* in_data, PF_Handle handle);
// The printed form: empty for the unset byte or bytes that do not parse, else the version 3 text.
std::string StateParameterText(ByteView bytes);

}  // namespace state_parameter

}  // namespace quorbelix::adobe
