#pragma once
// Loading a model set: turning an unloaded NativeState into a usable one.
//
// EnsureLoaded honours the back-off of the state's last failure, checks the installation's
// signed file list, verifies the nine model files by size and SHA-256, resolves the provider,
// opens the detector, the refiner and the LivePortrait runtime, fingerprints the installed
// model manifest, and falls back once to the production models (after a failed validation
// load) and once to the CPU (after a failed accelerated load under an auto request). Every
// real failure is recorded on the state with its back-off; a success writes the timing and
// backend lines and sets the loaded flag last.
//
// EnsureLoaded runs on the load coordinator's worker thread, on a private candidate that no
// other thread can see, so it takes no lock of the state. EnsureTemporalLocalizationLoaded
// runs on a render thread that holds the state's runtime lease.
//
// Namespace quorbelix::native::runtime (the qualified names the renderer and host code use).

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "model_set/native_state.h"

namespace quorbelix::native::runtime {

// The nine model files, in verification order.
inline constexpr std::array<std::string_view, 9> kRuntimeModelFilenames = {
    "face_detection_yunet_2026may.onnx",
    "landmark.onnx",
    "appearance_feature_extractor.onnx",
    "motion_extractor.onnx",
    "warping_module.onnx",
    "spade_generator.onnx",
    "stitching.onnx",
    "retarget_eye.onnx",
    "retarget_lip.onnx"};

// Takes a fraction of the load done; false stops the load (code 1 "Runtime initialization was
// cancelled"). May be empty.
using RuntimeLoadProgress = std::function<bool(double)>;

// Holds the state's load mutex while it loads. `backend_line`, when given, receives the "backend
// initialized …" line instead of the log.
Status EnsureLoaded(NativeState& state, const RuntimeLoadProgress& progress,
                    std::string* backend_line = nullptr);

// Adds the CPU detector and refiner pair for temporal localisation to a loaded state, under its
// load mutex. A failure
// is kept and returned again until the state loads anew. `line`, when given, receives the
// "temporal localization initialized …" line instead of the log.
Status EnsureTemporalLocalizationLoaded(NativeState& state, std::string* line = nullptr);

// The folder that holds "model-manifest.json" and the installation-integrity list: two folder
// levels above the model root.
std::filesystem::path RuntimeRootOfModelRoot(const std::filesystem::path& model_root);

}  // namespace quorbelix::native::runtime
