/*
 * Builds a profile identity that passes validation as it stands, plus accepted and pressure
 * samples, so a test need only spell out the field it varies. The suite breaks one identity field
 * at a time or feeds the samples straight to the classification and recording calls.
 */
#pragma once
// Small builders shared by the adaptive-preview suites.

#include <string>

#include "inference/cache/preview_profiles.h"

namespace quorbelix::inference::testing {

inline PreviewProfileIdentity ValidIdentity(PreviewTier tier = PreviewTier::kPreview,
                                            const std::string& model = "m1") {
  PreviewProfileIdentity id;
  id.policy_version = "adaptive-v1";
  id.plugin_build_identity = "1.0.0.136-adaptive-preview-v1";
  id.platform = "linux-x86_64";
  id.cpu_identity = "cpu";
  id.system_memory_class = "up-to-16-gib";
  id.operating_context_identity = "operating-unknown";
  id.provider = "CoreML-onnxruntime";
  id.provider_configuration_sha256 = std::string(64, 'a');
  id.device_identity = "device";
  id.device_memory_class = "up-to-16-gib";
  id.runtime_identity = "onnxruntime-set-1";
  id.model_identity = model;
  id.decoder_descriptor = "onnxruntime-native256-public256-graph-1";
  id.precision = "fp32";
  id.input_dimensions = "256x256->256x256";
  id.preprocessing_identity = "abi-1";
  id.tier = tier;
  return id;
}

// A headroom of -1 means unknown and is accepted, while another negative such as -0.5 makes the
// sample invalid.
inline PassivePreviewSample Accepted(double latency_ms, double headroom = -1.0) {
  PassivePreviewSample s;
  s.neural_latency_ms = latency_ms;
  s.headroom = headroom;
  s.completed = true;
  return s;
}

// Latency keeps its default, since a valid pressure signal decides the class before latency
// matters.
inline PassivePreviewSample Pressure(RuntimePressureSignal signal) {
  PassivePreviewSample s;
  s.completed = true;
  s.pressure = signal;
  return s;
}

}  // namespace quorbelix::inference::testing
