#include "inference/runtime/inference_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "inference/fingerprint/sha256_hex.h"
#include "inference/runtime/failure_classification.h"
#include "inference/runtime/inference_termination.h"
#include "platform/coreml_execution_provider.h"
#include "tests/inference/runtime/runtime_test_graphs.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using testing::FloatTensor;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kInputNames[] = {"input"};
const char* const kOutputNames[] = {"output"};

// Runs the identity graph and checks it answers its input.
void ExpectIdentityRuns(Ort::Session& session) {
  std::vector<float> data = {0.5f, -1.0f, 2.0f, 8.0f};
  Ort::Value input = FloatTensor(data, {1, 4});
  // Starts as true so that the final check proves RunWatched writes the flag even when the run was
  // not stopped.
  bool terminated = true;
  auto outputs = RunWatched(session, nullptr, kInputNames, &input, 1, kOutputNames, 1, terminated);
  // A fatal assertion returns from this helper only, which protects the outputs[0] access below
  // but does not end the calling test.
  ASSERT_EQ(outputs.size(), 1u);
  const float* out = outputs[0].GetTensorData<float>();
  EXPECT_EQ(std::vector<float>(out, out + 4), data);
  EXPECT_FALSE(terminated);
}

// User caches in a scratch folder, no injected Core ML failures, no recorded option sets.
class InferenceSessionTest : public ::testing::Test {
 protected:
  // Option sets recorded by an earlier test in the same process would otherwise be counted in this
  // one.
  InferenceSessionTest() { platform::ClearRecordedCoreMlOptionSets(); }

  ProviderSelection Resolved(const ProviderConfiguration& configuration) {
    ProviderSelection selection;
    // EXPECT_TRUE is used below because the fatal ASSERT macros need a function returning void.
    // After a failed resolution the caller still receives the selection, so tests that depend on a
    // particular backend should check it.
    const Status status = ResolveProvider(configuration, selection, [] { return false; });
    EXPECT_TRUE(status.ok()) << status.message;
    return selection;
  }

  // Must be declared before caches_, whose initializer reads its path. Members are destroyed in
  // reverse order, so the environment override also ends before the folder object does.
  testing::ScratchDirectory scratch_;
  testing::ScopedEnvironment caches_{"XDG_CACHE_HOME", scratch_.path().c_str()};
  // Keeps a value set in the developer's own shell from adding a ProfileComputePlan entry to the
  // recorded options.
  testing::ScopedEnvironment profile_{"QUORBELIX_COREML_PROFILE_COMPUTE_PLAN", nullptr};
  // Takes two optional messages: the first makes provider configuration fail, the second makes
  // session creation fail later, at model compilation. Both are empty here.
  platform::ScopedCoreMlStandInFailures no_failures_{{}};
};

TEST_F(InferenceSessionTest, OneEnvironmentLoggedOncePerCreation) {
  EXPECT_EQ(GlobalOrtThreadPoolPolicyIdentity(), "ort-global-pool-v1:intra=default;inter=1;spin=0");
  EXPECT_EQ(GlobalOrtThreadPoolPolicyIdentity().size(), 47u);
  const OrtThreadPoolPolicy& policy = GlobalOrtThreadPoolPolicy();
  // A thread count of 0 is what the identity string spells as "intra=default".
  EXPECT_EQ(policy.intra_op_threads, 0);
  EXPECT_EQ(policy.inter_op_threads, 1);
  EXPECT_EQ(policy.spin_control, 0);
  EXPECT_EQ(policy.global_pools, 1);

  // An earlier test may have left an environment running. Without this shutdown the first call
  // below would create nothing, and the expected log line would be missing.
  ShutdownOrtEnvironment();
  ShutdownOrtEnvironment();  // without an environment: nothing
  testing::CapturedDiagnosticLog log;
  Ort::Env* first = &OrtEnvironment();
  // Returning the same object also means no second creation, which is why the line is counted once
  // below.
  EXPECT_EQ(&OrtEnvironment(), first);
  const std::string line = "onnxruntime thread_policy=ort-global-pool-v1:intra=default;inter=1;spin=0";
  // The 26 characters of "onnxruntime thread_policy=" plus the 47 of the identity give 73.
  EXPECT_EQ(line.size(), 73u);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);

  // The pointer in first must not be used from here on, because the environment it refers to is
  // shut down.
  ShutdownOrtEnvironment();
  OrtEnvironment();
  lines = log.Lines();
  // The log capture spans both creations, so the total is 2 and not 1.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);

  // Sessions keep working on the new environment.
  std::unique_ptr<Ort::Session> session;
  ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), ProviderSelection{}, session).ok());
  ExpectIdentityRuns(*session);
  EXPECT_TRUE(platform::RecordedCoreMlOptionSets().empty());
}

TEST_F(InferenceSessionTest, CoreMlStandInReceivesExactlyTheResolvedOptions) {
  struct Case {
    const char* units;
    const char* format;
    bool static_shapes;
    const char* profile;
  };
  // The profile column separates unset, "1" and "true"; only the exact text "1" may switch
  // profiling on, so the last row expects no ProfileComputePlan entry.
  const std::vector<Case> cases = {
      {"ALL", "NeuralNetwork", false, nullptr},
      {"CPUAndNeuralEngine", "MLProgram", true, "1"},
      {"CPUAndGPU", "NeuralNetwork", false, "true"},
  };
  for (const Case& c : cases) {
    // Has to be in place before the configuration is resolved, and it overrides the fixture's
    // setting for this iteration only.
    testing::ScopedEnvironment profile("QUORBELIX_COREML_PROFILE_COMPUTE_PLAN", c.profile);
    ProviderConfiguration configuration;
    configuration.coreml_compute_units = c.units;
    configuration.coreml_model_format = c.format;
    configuration.coreml_require_static_shapes = c.static_shapes;
    const ProviderSelection selection = Resolved(configuration);
    ASSERT_EQ(selection.backend, ResolvedInferenceBackend::kCoreMl);

    // Clearing once per iteration lets the size check below prove that one session creation
    // appends the provider exactly once.
    platform::ClearRecordedCoreMlOptionSets();
    std::unique_ptr<Ort::Session> session;
    const Status status = CreateInferenceSession(testing::IdentityGraph(), selection, session);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(session);
    ExpectIdentityRuns(*session);

    const auto recorded = platform::RecordedCoreMlOptionSets();
    ASSERT_EQ(recorded.size(), 1u);
    // The whole map is compared, so an additional option fails the test just as a missing one
    // does. The cache directory is taken from the selection because it depends on the scratch
    // path; its location is checked separately below.
    platform::CoreMlProviderOptionSet expected = {
        {"EnableOnSubgraphs", "0"},
        {"MLComputeUnits", c.units},
        {"ModelCacheDirectory", selection.options.at("ModelCacheDirectory")},
        {"ModelFormat", c.format},
        {"RequireStaticInputShapes", c.static_shapes ? "1" : "0"},
    };
    if (c.profile != nullptr && std::string(c.profile) == "1") expected.emplace("ProfileComputePlan", "1");
    EXPECT_EQ(recorded[0], expected) << c.units;
    EXPECT_THAT(selection.options.at("ModelCacheDirectory"), StartsWith(scratch_.path().native()));
  }
}

TEST_F(InferenceSessionTest, CoreMlWithNoOptionsStillAppendsTheProvider) {
  ProviderSelection selection;
  selection.backend = ResolvedInferenceBackend::kCoreMl;
  selection.accelerated = true;
  selection.provider_name = "CoreML";
  // The selection is built by hand with an empty option map, bypassing resolution. One recorded
  // but empty set means the provider was appended; no recorded set would mean it was skipped and
  // the model would run without Core ML.
  Ort::SessionOptions options;
  ASSERT_TRUE(CreateSessionOptions(selection, options).ok());
  const auto recorded = platform::RecordedCoreMlOptionSets();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].empty());
}

TEST_F(InferenceSessionTest, CoreMlCompileFailuresAreWordedAndClassified) {
  const ProviderSelection selection = Resolved(ProviderConfiguration{});
  struct Case {
    std::string text;
    StatusCode code;
    FailureClass failure_class;
  };
  // The class comes from the text even though the backend is Core ML: a message carrying CUDA code
  // 2 still reports device memory. Host exhaustion and unknown errors both end as kUnavailable, so
  // only failure_class tells them apart.
  const std::vector<Case> cases = {
      {"Error compiling model: out of memory", StatusCode::kUnavailable, FailureClass::kHostOutOfMemory},
      {"Exiting due to terminate flag being set to true.", StatusCode::kCancelled, FailureClass::kCancelled},
      {"Unable to compile the model for this device", StatusCode::kUnavailable, FailureClass::kOther},
      {"CUDA failure 2: out of memory", StatusCode::kDeviceOutOfMemory, FailureClass::kGpuOutOfMemory},
  };
  for (const Case& c : cases) {
    // Fills the second slot, so the options are accepted and the failure comes only when the
    // session is built.
    platform::ScopedCoreMlStandInFailures failures({std::nullopt, c.text});
    std::unique_ptr<Ort::Session> session;
    // Puts a working CPU session into the pointer first; otherwise the final check of this loop
    // would pass without anything having been released.
    ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), ProviderSelection{}, session).ok());
    const Status status = CreateInferenceSession(testing::IdentityGraph(), selection, session);
    EXPECT_EQ(status.code, c.code) << c.text;
    EXPECT_EQ(status.failure_class, c.failure_class) << c.text;
    EXPECT_EQ(status.message, "identity.onnx failed on coreml: " + c.text);
    EXPECT_FALSE(session) << "a failed creation releases what the pointer held";
  }

  // The failure is retryable, and the CPU selection that replaces Core ML opens the model.
  platform::ScopedCoreMlStandInFailures failures({std::nullopt, "Error compiling model"});
  std::unique_ptr<Ort::Session> session;
  const Status failed = CreateInferenceSession(testing::IdentityGraph(), selection, session);
  EXPECT_EQ(RecoveryForFailure(failed), FailureRecovery::kRetryable);
  // The replacement keeps the original request and carries the Core ML message as its reason, so
  // the selection still records why the CPU is in use.
  ProviderSelection cpu = CpuProviderSelection(selection.request, std::string(failed.message));
  cpu.fallback_class = failed.failure_class;
  ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), cpu, session).ok());
  ExpectIdentityRuns(*session);
}

TEST_F(InferenceSessionTest, ProviderConfigurationFailureLeavesTheSessionAlone) {
  const ProviderSelection selection = Resolved(ProviderConfiguration{});
  std::unique_ptr<Ort::Session> session;
  ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), ProviderSelection{}, session).ok());
  Ort::Session* held = session.get();

  // Fills the first slot, so the failure happens while options are assembled. At that stage the
  // caller's session is not yet touched, unlike a compile failure, which empties the pointer.
  platform::ScopedCoreMlStandInFailures failures({"Unknown option: MLComputeUnits", std::nullopt});
  const Status status = CreateInferenceSession(testing::IdentityGraph(), selection, session);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Execution provider configuration failed: Unknown option: MLComputeUnits");
  // Configuration errors do not get a class from their text; kUnclassified differs from kOther,
  // which is the answer when classification finds no match.
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);
  EXPECT_EQ(session.get(), held);

  ProviderSelection invalid;
  // The value 0 is rejected as a resolved backend, and this too must happen before the held
  // session is released.
  invalid.backend = static_cast<ResolvedInferenceBackend>(0);
  const Status invalid_status = CreateInferenceSession(testing::IdentityGraph(), invalid, session);
  EXPECT_EQ(invalid_status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(invalid_status.message, "Invalid resolved backend");
  EXPECT_EQ(session.get(), held);
}

TEST_F(InferenceSessionTest, CancelledLoadAnswersCancelled) {
  const ProviderSelection selection = Resolved(ProviderConfiguration{});
  std::unique_ptr<Ort::Session> session;
  ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), ProviderSelection{}, session).ok());
  Status status;
  {
    // The check answers true from the start, so the load is asked to stop at once. The braces end
    // its scope before the results are examined.
    ScopedInferenceTermination stop([] { return true; });
    status = CreateInferenceSession(testing::SlowChainGraph(), selection, session);
  }
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.failure_class, FailureClass::kCancelled);
  EXPECT_THAT(status.message, StartsWith("slow_chain.onnx failed on coreml: "));
  EXPECT_THAT(status.message, HasSubstr("cancel"));
  // Only the file name may appear in the message, not the folder the model was loaded from.
  EXPECT_THAT(status.message, Not(HasSubstr(testing::SlowChainGraph().parent_path().native())));
  EXPECT_FALSE(session);

  // A suspended check lets the same load finish.
  ScopedInferenceTermination stop([] { return true; });
  // The stop check above stays installed and still answers true; only the suspension keeps it from
  // cancelling this load, so it must outlive the call.
  ScopedInferenceTerminationSuspension suspension;
  EXPECT_TRUE(CreateInferenceSession(testing::SlowChainGraph(), selection, session).ok());
  EXPECT_TRUE(session);
}

TEST_F(InferenceSessionTest, FailuresNameTheModelByItsFileNameAlone) {
  // Neither the folder nor the file is created, so opening the model has to fail.
  const std::filesystem::path missing = scratch_.path() / "models" / "missing.onnx";
  std::unique_ptr<Ort::Session> session;
  const Status status = CreateInferenceSession(missing, ProviderSelection{}, session);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.failure_class, FailureClass::kOther);
  EXPECT_THAT(status.message, StartsWith("missing.onnx failed on cpu: "));
  EXPECT_THAT(status.message, Not(HasSubstr(scratch_.path().native())));
  EXPECT_FALSE(session);
}

// Verifies `file` against its own content, as a loader verifies a model it trusts.
Status VerifyOwnBytes(const std::filesystem::path& file, VerifiedModelBytes& bytes) {
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Reading in binary mode matters because the size and hash must match the bytes on
  // disk.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Passes the bare file name as the label, which is the name later failure messages show for
  // these bytes.
  return VerifyModelBytesWithExactIdentity(file, file.filename().string(), data.size(), Sha256Hex(data), {},
                                           bytes);
}

TEST_F(InferenceSessionTest, SessionsFromVerifiedBytesNeverReopenTheFile) {
  const std::filesystem::path folder = scratch_.path() / "models";
  std::filesystem::create_directories(folder);
  const std::filesystem::path model = folder / "identity.onnx";
  std::filesystem::copy_file(testing::IdentityGraph(), model);
  VerifiedModelBytes bytes;
  ASSERT_TRUE(VerifyOwnBytes(model, bytes).ok());
  std::filesystem::remove(model);  // only the verified bytes are left
  std::unique_ptr<Ort::Session> session;
  ASSERT_TRUE(CreateInferenceSession(bytes, ProviderSelection{}, session).ok());
  bytes.Release();  // the session holds its own copy
  ExpectIdentityRuns(*session);

  // Bytes that verify but do not parse fail under the file name alone.
  const std::filesystem::path junk = folder / "junk.onnx";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back for verification.
  std::ofstream(junk, std::ios::binary) << "not a model";
  ASSERT_TRUE(VerifyOwnBytes(junk, bytes).ok());
  Status status = CreateInferenceSession(bytes, ProviderSelection{}, session);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_THAT(status.message, StartsWith("junk.onnx failed on cpu: "));
  EXPECT_THAT(status.message, Not(HasSubstr(folder.native())));
  EXPECT_FALSE(session);

  // A record no verification filled is refused before the runtime sees it.
  ASSERT_TRUE(CreateInferenceSession(testing::IdentityGraph(), ProviderSelection{}, session).ok());
  // Unlike an invalid backend, this refusal does release the held session, which is why a working
  // one was created just before.
  status = CreateInferenceSession(VerifiedModelBytes{}, ProviderSelection{}, session);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "Model session requires verified model bytes");
  EXPECT_FALSE(session);
}

TEST_F(InferenceSessionTest, CudaRouteOnThisMachine) {
  ProviderSelection cuda;
  cuda.request = InferenceBackendRequest::kCuda;
  cuda.backend = ResolvedInferenceBackend::kCuda;
  cuda.accelerated = true;
  // 268435456 bytes is 256 MiB. The partitioning text below states it in KiB, 268435456 / 1024 =
  // 262144, followed by a comma, while gpu_mem_limit keeps the byte count.
  cuda.gpu_memory_limit = 268435456;
  Ort::SessionOptions options;
  const Status status = CreateSessionOptions(cuda, options);
  // Passes only where no matching CUDA device is found, so this test depends on the machine it
  // runs on. The settings checks below need no device.
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "Resolved CUDA device disappeared before session creation");
  EXPECT_EQ(status.failure_class, FailureClass::kUnclassified);

  CudaSessionSettings settings = CudaSessionSettingsFor(cuda);
  EXPECT_EQ(settings.partitioning, "262144,");
  EXPECT_EQ(settings.provider_options, (ProviderOptions{{"cudnn_conv_algo_search", "HEURISTIC"},
                                                        {"cudnn_conv_use_max_workspace", "1"},
                                                        {"do_copy_in_default_stream", "1"},
                                                        {"gpu_mem_limit", "268435456"},
                                                        {"use_tf32", "1"}}));
  // A limit of 0 leaves the partitioning text empty, yet gpu_mem_limit is still passed explicitly
  // as "0".
  cuda.gpu_memory_limit = 0;
  settings = CudaSessionSettingsFor(cuda);
  EXPECT_EQ(settings.partitioning, "");
  EXPECT_EQ(settings.provider_options.at("gpu_mem_limit"), "0");

  // The scratch folder holds no such library, so registration fails on loading it.
  const Status registration = EnsureCudaExecutionProviderRegistered(scratch_.path() / "libcuda_provider.so");
  EXPECT_EQ(registration.code, StatusCode::kUnavailable);
  EXPECT_THAT(registration.message, StartsWith("Private CUDA provider registration failed: "));
  // A failed registration leaves nothing registered: the environment still shuts down cleanly.
  ShutdownOrtEnvironment();
  OrtEnvironment();
}

}  // namespace
}  // namespace quorbelix::inference
