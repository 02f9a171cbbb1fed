/*
 * Pins the exact text that a provider configuration is turned into, and the parsing and checking
 * of its fields. The expected texts are chains of length-prefixed lines, so a changed header,
 * order, length or number format shows up as a failed comparison. The route identity and the
 * instance key are checked as a pair: they agree except for the line that carries the caller's
 * stream handle. Two tests change the locale and the current directory, which belong to the whole
 * process, and put them back themselves.
 */
#include "inference/runtime/provider_configuration.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;

// Both lengths count bytes, so an equals sign or a line break inside a value cannot be taken for a
// separator. For example, requested_device with -3 gives "16:requested_device=2:-3" and a line
// break.
std::string Line(const std::string& key, const std::string& value) {
  return std::to_string(key.size()) + ":" + key + "=" + std::to_string(value.size()) + ":" + value + "\n";
}

// Gives the folder in the form the identity writes it. lexically_normal works on the text alone,
// so symbolic links stay unresolved.
fs::path MachineProviderFolder() { return fs::absolute(DefaultProviderDirectory()).lexically_normal(); }

// The lines are written out by hand instead of through Line, so an error in that helper cannot
// hide a change of format. Only the folder's length is computed, because it depends on where the
// test program sits. An unset validation_cuda_placement writes no line at all.
TEST(ProviderConfigurationTest, DefaultRouteTextIsExactToTheByte) {
  const std::string folder = MachineProviderFolder().native();
  const std::string expected =
      "quorbelix-provider-route-v2\n"
      "17:requested_backend=1:0\n"
      "16:requested_device=1:0\n"
      "26:requested_gpu_memory_limit=1:0\n"
      "28:requested_provider_directory=" +
      std::to_string(folder.size()) + ":" + folder +
      "\n"
      "26:caller_compute_stream_mode=4:none\n"
      "32:allow_unmeasured_cuda_validation=1:0\n"
      "20:coreml_compute_units=3:ALL\n"
      "19:coreml_model_format=13:NeuralNetwork\n"
      "28:coreml_require_static_shapes=1:0\n";
  EXPECT_EQ(ProviderConfigurationRouteIdentity(ProviderConfiguration{}), expected);

  // The instance key carries the stream handle between the CUDA lines and the Core ML lines.
  const std::string instance = ProviderConfigurationInstanceKey(ProviderConfiguration{});
  const std::string core_ml_start = "20:coreml_compute_units";
  std::string with_instance = expected;
  // Without a stream the instance line is still present and holds 0, so the two texts differ even
  // for a default configuration.
  with_instance.insert(expected.find(core_ml_start), "30:caller_compute_stream_instance=1:0\n");
  EXPECT_EQ(instance, with_instance);
}

TEST(ProviderConfigurationTest, EveryFieldReachesItsLine) {
  ProviderConfiguration configuration;
  configuration.request = InferenceBackendRequest::kCuda;
  configuration.device = -3;
  configuration.gpu_memory_limit = 1;  // written as is: resolution, not the identity, rejects it
  configuration.provider_directory = "/opt/quorbelix/providers";
  // The pointer only supplies a number for the key: it is written in lowercase hexadecimal without
  // a 0x prefix, so 0xabc0 becomes "abc0".
  configuration.caller_compute_stream = reinterpret_cast<void*>(std::uintptr_t{0xabc0});
  configuration.allow_unmeasured_cuda_validation = true;
  configuration.validation_cuda_placement = 0;
  configuration.coreml_compute_units = "all";  // invalid texts are written as stored
  configuration.coreml_model_format = "MLProgram";
  configuration.coreml_require_static_shapes = true;

  // The backend goes in as its enum number, here 2 for kCuda, so renumbering the enum would change
  // identities. A placement of 0 does get a line, which keeps it distinct from an unset one.
  const std::string body = Line("requested_backend", "2") + Line("requested_device", "-3") +
                           Line("requested_gpu_memory_limit", "1") +
                           Line("requested_provider_directory", "/opt/quorbelix/providers") +
                           Line("caller_compute_stream_mode", "external") +
                           Line("allow_unmeasured_cuda_validation", "1") +
                           Line("validation_cuda_placement", "0");
  const std::string core_ml = Line("coreml_compute_units", "all") + Line("coreml_model_format", "MLProgram") +
                              Line("coreml_require_static_shapes", "1");
  // The route text says only "external", so configurations that differ just in their stream handle
  // share it. The instance key tells them apart.
  EXPECT_EQ(ProviderConfigurationRouteIdentity(configuration),
            "quorbelix-provider-route-v2\n" + body + core_ml);
  EXPECT_EQ(
      ProviderConfigurationInstanceKey(configuration),
      "quorbelix-provider-route-v2\n" + body + Line("caller_compute_stream_instance", "abc0") + core_ml);
}

TEST(ProviderConfigurationTest, NumbersIgnoreTheProcessLocale) {
  ProviderConfiguration configuration;
  configuration.gpu_memory_limit = 17179869184ull;
  const std::string before = ProviderConfigurationRouteIdentity(configuration);
  // A null locale argument only queries. The returned text may be overwritten by the next
  // setlocale call, so it is copied before the switch.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // A grouping locale, when the machine has one; the text must not change either way.
  std::setlocale(LC_ALL, "en_US.UTF-8");
  const std::string after = ProviderConfigurationRouteIdentity(configuration);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(before, after);
  // Two equal texts could both be grouped, as in 17,179,869,184, so the plain 11-digit form is
  // required too.
  EXPECT_NE(before.find(Line("requested_gpu_memory_limit", "17179869184")), std::string::npos);
}

TEST(ProviderConfigurationTest, SpellingsOfOneProviderFolderGiveOneText) {
  testing::ScratchDirectory scratch;
  const fs::path folder = scratch.path() / "plugin" / "providers";
  const fs::path previous_cwd = fs::current_path();
  fs::create_directories(folder);
  fs::current_path(scratch.path());

  const auto text_for = [](fs::path directory) {
    ProviderConfiguration configuration;
    configuration.provider_directory = std::move(directory);
    return ProviderConfigurationRouteIdentity(configuration);
  };
  const std::string reference = text_for(folder);
  // The folder plugin/other is not created, so its dot-dot has to be folded as text. The last two
  // spellings are relative and name the same folder only while the scratch folder is the current
  // directory.
  const std::vector<fs::path> spellings = {
      folder.native() + "/",
      scratch.path() / "plugin" / "." / "providers",
      scratch.path() / "plugin" / "other" / ".." / "providers",
      fs::path(scratch.path().native() + "//plugin///providers"),
      "plugin/providers",
      "./plugin/providers/",
  };
  for (const fs::path& spelling : spellings) EXPECT_EQ(text_for(spelling), reference) << spelling;
  fs::current_path(previous_cwd);

  // Equality alone would also hold if all spellings gave the same wrong text. The expected form
  // has no trailing slash, except for the root, which is nothing but its slash.
  EXPECT_NE(reference.find(Line("requested_provider_directory", folder.native())), std::string::npos);
  EXPECT_EQ(text_for("/"), text_for("//"));
  EXPECT_NE(text_for("/").find(Line("requested_provider_directory", "/")), std::string::npos);

  // An empty folder means the default one.
  EXPECT_EQ(text_for({}), text_for(DefaultProviderDirectory()));
}

TEST(ProviderConfigurationTest, DefaultProviderFolderSitsBesideTheLoadedImage) {
  const fs::path directory = DefaultProviderDirectory();
  EXPECT_EQ(directory.filename(), "providers");
  // This code is linked into the test program, so the image is the program itself.
  EXPECT_TRUE(fs::equivalent(fs::absolute(directory.parent_path()),
                             fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST(ProviderConfigurationTest, ParseInferenceBackend) {
  const std::vector<std::pair<std::string, InferenceBackendRequest>> accepted = {
      {"auto", InferenceBackendRequest::kAuto},     {"Auto", InferenceBackendRequest::kAuto},
      {"CPU", InferenceBackendRequest::kCpu},       {"cuda", InferenceBackendRequest::kCuda},
      {"COREML", InferenceBackendRequest::kCoreMl}, {"CORE ML", InferenceBackendRequest::kCoreMl},
      {"core ml", InferenceBackendRequest::kCoreMl}};
  for (const auto& [text, expected] : accepted) {
    // The output starts at a value other than the expected one, so a parser that reports success
    // without writing it is caught.
    InferenceBackendRequest out = InferenceBackendRequest::kCuda;
    if (expected == InferenceBackendRequest::kCuda) out = InferenceBackendRequest::kAuto;
    EXPECT_TRUE(ParseInferenceBackend(text, out).ok()) << text;
    EXPECT_EQ(out, expected) << text;
  }
  // Letter case is ignored, but spaces are not trimmed or collapsed. A rejected text leaves the
  // output untouched and is quoted in the message as received.
  for (const std::string text : {" cpu", "coreml ", "CoreML2", "", "core  ml", "gpu"}) {
    InferenceBackendRequest out = InferenceBackendRequest::kCuda;
    const Status status = ParseInferenceBackend(text, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << text;
    EXPECT_EQ(status.message, "Unknown inference backend: " + text);
    EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
    EXPECT_EQ(out, InferenceBackendRequest::kCuda);
  }
  InferenceBackendRequest out = InferenceBackendRequest::kAuto;
  EXPECT_EQ(ParseInferenceBackend("CoreMl2", out).message, "Unknown inference backend: CoreMl2");
}

TEST(ProviderConfigurationTest, Validators) {
  for (int index = 0; index <= 3; ++index) {
    InferenceBackendRequest out = InferenceBackendRequest::kAuto;
    ASSERT_TRUE(ValidateBackendChoiceIndex(index, out).ok());
    EXPECT_EQ(static_cast<int>(out), index);
  }
  for (int index : {-1, 4}) {
    InferenceBackendRequest out = InferenceBackendRequest::kCoreMl;
    const Status status = ValidateBackendChoiceIndex(index, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Inference backend choice index must be in [0,3]");
    EXPECT_EQ(out, InferenceBackendRequest::kCoreMl);
  }
  for (const char* units : {"ALL", "CPUAndGPU", "CPUAndNeuralEngine"}) {
    EXPECT_TRUE(ValidateCoreMlComputeUnits(units).ok()) << units;
  }
  // Unlike backend names, these words must match exactly, including their case.
  for (const char* units : {"all", "CPUOnly", "", "ALL "}) {
    const Status status = ValidateCoreMlComputeUnits(units);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << units;
    EXPECT_EQ(status.message, "Core ML compute units must be ALL, CPUAndGPU, or CPUAndNeuralEngine");
  }
  EXPECT_TRUE(ValidateCoreMlModelFormat("NeuralNetwork").ok());
  EXPECT_TRUE(ValidateCoreMlModelFormat("MLProgram").ok());
  for (const char* format : {"mlprogram", "neuralnetwork", ""}) {
    const Status status = ValidateCoreMlModelFormat(format);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << format;
    EXPECT_EQ(status.message, "Core ML model format must be NeuralNetwork or MLProgram");
  }
}

TEST(ProviderConfigurationTest, BackendWords) {
  EXPECT_STREQ(ToString(InferenceBackendRequest::kAuto), "auto");
  EXPECT_STREQ(ToString(InferenceBackendRequest::kCoreMl), "coreml");
  EXPECT_STREQ(ToString(static_cast<InferenceBackendRequest>(4)), "invalid");
  EXPECT_STREQ(ToString(ResolvedInferenceBackend::kCpu), "cpu");
  EXPECT_STREQ(ToString(ResolvedInferenceBackend::kCuda), "cuda");
  EXPECT_STREQ(ToString(static_cast<ResolvedInferenceBackend>(0)), "invalid");
}

TEST(ProviderConfigurationTest, OrtRuntimeVersionIdentity) {
  EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion("1.26.0"), "ort-1.26.0");
  // Trailing underscores are dropped without adding a hash. Other clean-up appends a hash of the
  // raw text, so versions that clean to the same word stay distinct: in "1.26 (dev)" the space and
  // bracket become one underscore and the closing bracket disappears.
  EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion("1.26.0__"), "ort-1.26.0");  // trimmed, not changed
  // FNV-1a of "1.26 (dev)" as received.
  EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion("1.26 (dev)"), "ort-1.26_dev-5718666c142a0bbc");
  // An empty version becomes "unknown" plus the hash of no bytes, which for FNV-1a is its starting
  // value.
  EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion(""), "ort-unknown-cbf29ce484222325");
  EXPECT_EQ(OrtRuntimeVersionIdentityFromVersion("1.2\xff\xfe"), "ort-1.2-47c7b2a8f3347975");
  // This follows the linked runtime, so upgrading it changes this text and the cache folder names
  // that begin with it.
  EXPECT_EQ(OrtRuntimeVersionIdentity(), "ort-1.29.0");
}

}  // namespace
}  // namespace quorbelix::inference
