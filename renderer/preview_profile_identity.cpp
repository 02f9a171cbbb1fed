/*
 * Turns one candidate decoder of a loaded state into a set of text labels that tell one timing
 * profile from another. The anonymous-namespace helpers reduce raw facts to stable words: memory
 * sizes to classes, 64-bit identities to hex, precision and backend codes to names.
 * MakePreviewProfileIdentity then combines them with the provider selection and the decoder
 * descriptor, filling in a fallback where the machine reports nothing.
 */
#include "renderer/preview_profile_identity.h"

#include <charconv>
#include <string>

#include "core/platform.h"
#include "inference/fingerprint/sha256_hex.h"
#include "inference/liveportrait/decode_tier_mapping.h"
#include "platform/system_facts.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::native {
namespace {

// The bounds must stay in ascending order, because the first one that fits wins, and each includes
// its own limit: exactly 16 GiB gives "up-to-16-gib", one byte more gives "up-to-24-gib". Zero
// means the size is not known.
std::string MemoryClass(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Bound {
    std::uint64_t gib;
    const char* label;
  };
  static constexpr Bound kBounds[] = {{4, "up-to-4-gib"},   {6, "up-to-6-gib"},   {8, "up-to-8-gib"},
                                      {12, "up-to-12-gib"}, {16, "up-to-16-gib"}, {24, "up-to-24-gib"},
                                      {32, "up-to-32-gib"}, {64, "up-to-64-gib"}};
  if (bytes == 0) return "unknown";
  for (const Bound& bound : kBounds) {
    if (bytes <= bound.gib * kGiB) return bound.label;
  }
  return "over-64-gib";
}

std::string HexIdentity(std::uint64_t value) {
  // A 64-bit value needs at most 16 hex digits, so the conversion cannot run out of room. to_chars
  // writes no terminating zero, hence the string is built from the two pointers: 255 becomes "ff"
  // and 0 becomes "0", without padding.
  char buffer[17];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

std::string SafeProfileLabel(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') c = '-';
  }
  // Each pass replaces two dots by two dashes, so the loop must end; "..." becomes "--.", with the
  // single dot left in place.
  for (std::size_t at = text.find(".."); at != std::string::npos; at = text.find(".."))
    text.replace(at, 2, "--");
  return text.empty() ? "unknown" : text;
}

const char* BackendWord(const inference::LivePortraitDecoderDescriptor& d) {
  return d.backend == 1 ? "mlx" : "onnxruntime";
}

const char* PrecisionWord(std::int32_t precision) {
  switch (precision) {
    case 0: return "fp32";
    case 1: return "fp16";
    case 2: return "w-fp16-g-bf16";
    default: return "unknown";
  }
}

// The CUDA driver version as a number; 0 when absent or unreadable (always on this platform).
long long CudaDriverVersion(const std::string& text) {
  // The whole text must be one number: "535" gives 535, while "535.104" stops at the dot and gives
  // 0, as do empty and overflowing texts.
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

inference::PreviewProfileIdentity MakePreviewProfileIdentity(
    const runtime::NativeState& state, const inference::LivePortraitDecoderDescriptor& descriptor,
    const inference::MlxOperatingContextSnapshot& context) {
  const inference::ProviderSelection& selection = state.Loaded().selection;
  const std::string backend = BackendWord(descriptor);
  const std::string native = std::to_string(descriptor.native_dimension);
  const std::string published = std::to_string(descriptor.public_dimension);
  inference::PreviewProfileIdentity id;
  id.policy_version = "adaptive-v1";
  id.plugin_build_identity = std::string(NativeBuildIdentity());
  id.platform = platform::PlatformArchitectureIdentity();
  id.cpu_identity = SafeProfileLabel(HardwarePerformanceIdentity());
  const std::uint64_t physical = PhysicalMemoryBytes();
  id.system_memory_class = MemoryClass(physical);
  id.operating_context_identity = context.valid && context.identity != 0
                                      ? "operating-" + HexIdentity(context.identity)
                                      : std::string("operating-unknown");
  id.provider = SafeProfileLabel(selection.provider_name + "-" + backend);
  id.provider_artifact_sha256 = selection.artifact_sha256;
  id.provider_configuration_sha256 = inference::Sha256Hex(
      inference::ProviderPerformanceConfigurationIdentity(state.Loaded().configuration, selection));
  // A negative device index is recorded as device 0.
  id.device_id = selection.device < 0 ? 0 : selection.device;
  id.device_identity =
      SafeProfileLabel(selection.device_name.empty() ? HardwarePerformanceIdentity() : selection.device_name);
  // Values below 1, including a parsed negative number, fall back to the platform runtime's
  // identity.
  const long long driver = CudaDriverVersion(selection.driver_version);
  id.driver_identity =
      driver >= 1 ? "cuda-driver-" + std::to_string(driver) : SafeProfileLabel(PlatformRuntimeIdentity());
  // A provider that reports no device memory is classed by the machine's physical memory.
  id.device_memory_class =
      MemoryClass(selection.device_memory_bytes != 0 ? selection.device_memory_bytes : physical);
  id.runtime_identity = backend + "-set-" + HexIdentity(descriptor.runtime_identity);
  id.model_identity = "model-set-" + HexIdentity(state.Loaded().manifest_fingerprint);
  id.decoder_descriptor = backend + "-native" + native + "-public" + published + "-graph-" +
                          HexIdentity(descriptor.graph_identity);
  id.precision = PrecisionWord(descriptor.precision);
  // Native 256 and public 512 give "256x256->512x512".
  id.input_dimensions = native + "x" + native + "->" + published + "x" + published;
  id.preprocessing_identity = "abi-" + std::to_string(descriptor.preprocessing_abi);
  id.tier = inference::DecoderQualityClass(descriptor);
  return id;
}

}  // namespace quorbelix::native
