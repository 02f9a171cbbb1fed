#pragma once
// The identity of one learnt preview profile: everything that influences how long a decoder
// takes (policy version, build, machine, operating context, provider, device, runtime set,
// model set and the exact decoder shape), built for one candidate decoder of a loaded state.
//
// Machine- and host-supplied texts pass through a safe-label step (control bytes, '/' and '\\'
// become '-', ".." becomes "--", empty becomes "unknown"); lengths are left to the profile
// file's reader. Never fails; allocation failure propagates. Takes no lock of its own; reads
// the state's selection and configuration, which do not change while it is loaded.

#include "inference/cache/preview_profiles.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/mlx_operating_context.h"
#include "model_set/native_state.h"

namespace quorbelix::native {

// The operating context gives "operating-<hex identity>" only when it is valid with a non-zero
// identity, else "operating-unknown".
inference::PreviewProfileIdentity MakePreviewProfileIdentity(
    const runtime::NativeState& state, const inference::LivePortraitDecoderDescriptor& descriptor,
    const inference::MlxOperatingContextSnapshot& context);

}  // namespace quorbelix::native
