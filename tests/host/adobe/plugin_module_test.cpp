#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <opencv2/core/utility.hpp>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/adobe/plugin_host_fixture.h"
#include "tests/support/parallel_loop.h"

namespace quorbelix::testing {
namespace {

using host_sim::CommandOptions;
using host_sim::CommandResult;
using host_sim::HostKind;
using host_sim::HostOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kPixelFormatMessage = "Quorbelix could not register Premiere pixel formats.";

HostOptions Options(HostKind kind) {
  HostOptions options;
  options.kind = kind;
  return options;
}

// True while the module is mapped in this process (RTLD_NOLOAD never loads it).
bool ModuleResident() {
  void* module = dlopen(QUORBELIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return false;
  dlclose(module);
  return true;
}

// The names of the module's defined dynamic symbols, as the system's nm lists them.
std::vector<std::string> ExportedSymbols() {
  std::vector<std::string> names;
  const std::string command =
      std::string("nm -D --defined-only --format=just-symbols '") + QUORBELIX_PLUGIN_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST(PluginModuleTest, ExportsOnlyTheTwoEntryPoints) {
  EXPECT_THAT(ExportedSymbols(), ::testing::UnorderedElementsAre("PluginDataEntryFunction2", "EffectMain"));
  void* module = dlopen(QUORBELIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "PluginDataEntryFunction2"), nullptr);
  EXPECT_NE(dlsym(module, "EffectMain"), nullptr);
  EXPECT_EQ(dlclose(module), 0);
}

// A host unloads the module after global setdown and may load it again in the same process: the
// module must really leave memory (no unique symbols, no thread or destructor left behind) and
// run its whole life cycle again.
TEST(PluginModuleTest, UnloadsAtDlcloseAndRunsAgainAfterReloading) {
  for (const HostKind kind : {HostKind::kAfterEffects, HostKind::kPremiere, HostKind::kAfterEffects}) {
    {
      PluginHost host(Options(kind));
      ASSERT_TRUE(host);
      host_sim::RegistrationRecord record;
      ASSERT_EQ(host->Register(record), PF_Err_NONE);
      EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
      EXPECT_TRUE(ModuleResident());
      // The module's row pool serves OpenCV's loops while it is loaded.
      EXPECT_THAT(OpenCvLoopHelperNames(), ElementsAre("quorbelix-rows"));
    }  // global setdown, then the module is closed
    EXPECT_FALSE(ModuleResident()) << "the module stayed in memory after dlclose";
    // OpenCV no longer asks the module's pool: a question to it would run code that went.
    EXPECT_GE(cv::getNumThreads(), 1);
    cv::parallel::setParallelForBackend(TestParallelLoopBackend());
  }
}

// The threads of this process, as the system lists them.
std::size_t ProcessThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The process's threads once those already joined have left the list: a thread's joiner returns
// when the thread has finished its own code, a moment before the kernel drops it from
// /proc/self/task, so a count taken at once can still list a thread joined just before. A thread
// left running stays listed, so the wait ends at `bound` only when no thread was left behind.
std::size_t SettledProcessThreads(std::size_t bound) {
  std::size_t threads = ProcessThreads();
  for (int look = 0; look < 2000 && threads > bound; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threads = ProcessThreads();
  }
  return threads;
}

// What a host does before it quits without global setdown: load, global setup (which starts the
// rights worker), commands that start the module's workers (a sequence set up and set down
// schedules the idle release; a Premiere Pro render asks the rights worker about its source and
// schedules the arena trim). Answers 0, or the step that failed.
int StartWithoutSetdown(HostKind kind, std::unique_ptr<host_sim::SimulatedHost>& host) {
  std::unique_ptr<host_sim::PluginModule> module;
  if (!host_sim::PluginModule::Load(QUORBELIX_PLUGIN_PATH, module).ok()) return 1;
  if (!host_sim::SimulatedHost::Create(std::move(module), Options(kind), host).ok()) return 2;
  host_sim::RegistrationRecord record;
  if (host->Register(record) != PF_Err_NONE) return 3;
  if (host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer != PF_Err_NONE) return 4;
  host_sim::EffectInstance& effect = host->AddInstance();
  effect.filter_instance_id = 7;
  if (host->SendOnUiThread(PF_Cmd_PARAMS_SETUP, {.instance = &effect}).answer != PF_Err_NONE) return 5;
  if (host->SendOnUiThread(PF_Cmd_SEQUENCE_SETUP, {.instance = &effect}).answer != PF_Err_NONE) return 6;
  if (host->SendOnUiThread(PF_Cmd_SEQUENCE_SETDOWN, {.instance = &effect}).answer != PF_Err_NONE) return 7;
  if (kind == HostKind::kPremiere) host->Send(PF_Cmd_RENDER, {.instance = &effect});
  return 0;
}

// One round of a host that quits without global setdown and then unloads the module. Answers 0,
// or the step that failed.
int RoundWithoutSetdown(HostKind kind) {
  std::unique_ptr<host_sim::SimulatedHost> host;
  if (const int failed = StartWithoutSetdown(kind, host); failed != 0) return failed;
  host.reset();  // the module is unloaded; no global setdown was sent
  return ModuleResident() ? 8 : 0;
}

// A host that quits without global setdown unloads the module while the threads it started still
// run; they would fault in code that is gone. The module joins them itself at unload: fifty rounds
// in a child process leave no thread behind (the count stays at the first round's, which OpenCV's
// pool may have raised) and end without a fault; OpenCV's loops then run on its own threads again.
TEST(PluginModuleTest, UnloadingWithoutGlobalSetdownJoinsTheModulesThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDirectory scratch;
  ScopedEnvironment state_home("XDG_STATE_HOME", scratch.path().c_str());
  EXPECT_EXIT(
      {
        std::size_t after_first = 0;
        for (int round = 0; round < 50; ++round) {
          const int failed =
              RoundWithoutSetdown(round % 2 == 0 ? HostKind::kPremiere : HostKind::kAfterEffects);
          if (failed != 0) std::_Exit(10 + failed);
          const std::size_t threads = round == 0 ? ProcessThreads() : SettledProcessThreads(after_first);
          if (round == 0) after_first = threads;
          if (threads > after_first) std::_Exit(30);
        }
        // OpenCV no longer asks the module's pool: a question to it would run code that went.
        if (cv::getNumThreads() < 1) std::_Exit(31);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A host that quits without global setdown and leaves the module loaded: exit destroys the
// module's statics first, and the module's own setdown runs only after them. It must still find
// what it stops whole (the rights worker, the runtime, the log): the child ends by itself with
// code 0, where a setdown meeting a destroyed object would hang or fault, and the log shows the
// setdown ran to its end. The child runs this body again from its start, so the log folder is
// one both processes name alike, emptied before the child writes to it.
TEST(PluginModuleTest, ExitingWithoutGlobalSetdownStillSetsTheModuleDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path state =
      std::filesystem::path(QUORBELIX_BINARY_DIR) / "test-home" / "exit-without-setdown";
  std::filesystem::remove_all(state);
  ScopedEnvironment state_home("XDG_STATE_HOME", state.c_str());
  EXPECT_EXIT(
      {
        std::unique_ptr<host_sim::SimulatedHost> host;
        if (const int failed = StartWithoutSetdown(HostKind::kPremiere, host); failed != 0)
          std::_Exit(10 + failed);
        static_cast<void>(host.release());  // the host quits: no global setdown, no unload
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream log(state / "Logs" / "Halvane" / "Quorbelix" / "Quorbelix.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_THAT(lines, Contains("runtime shutdown complete"));
}

class HostLifeCycleTest : public ::testing::TestWithParam<HostKind> {};

// Registration, About, global setup and global setdown, twice in one process, as each host runs
// them: every answer, the capability words, the services' lines and a clean audit.
TEST_P(HostLifeCycleTest, RegistersAnswersAboutAndRunsGlobalSetupAndSetdownTwice) {
  const HostKind kind = GetParam();
  const bool ae = kind == HostKind::kAfterEffects;
  PluginHost host(Options(kind));
  ASSERT_TRUE(host);

  host_sim::RegistrationRecord record;
  ASSERT_EQ(host->Register(record), PF_Err_NONE);
  EXPECT_EQ(record.callback_calls, 1);
  EXPECT_EQ(record.pointer, &record);
  EXPECT_EQ(record.name, "Quorbelix");
  EXPECT_EQ(record.match_name, "com.halvane.Quorbelix");
  EXPECT_EQ(record.category, "Halvane");
  EXPECT_EQ(record.entry_point, "EffectMain");
  EXPECT_EQ(record.kind, 0x65464B54);  // 'eFKT'
  EXPECT_EQ(record.version, 13);
  EXPECT_EQ(record.subversion, 29);
  EXPECT_EQ(record.reserved_info, 8);
  EXPECT_THAT(record.support_url, Not(IsEmpty()));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CommandResult about = host->SendOnUiThread(PF_Cmd_ABOUT);
    EXPECT_EQ(about.answer, PF_Err_NONE);
    EXPECT_TRUE(std::regex_match(about.message(),
                                 std::regex("Quorbelix\\.0\rAdobe active-render experimental\r"
                                            "1\\.0\\.0\\.136-adaptive-preview-v1\rsha256:[0-9a-f]{64}")))
        << about.message();
    EXPECT_EQ(about.out.out_flags, 0);

    const CommandResult setup = host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP);
    EXPECT_EQ(setup.answer, PF_Err_NONE);
    EXPECT_THAT(setup.problems, IsEmpty());
    EXPECT_EQ(setup.out.my_version, 525960u);
    EXPECT_EQ(setup.out.out_flags, ae ? 0x6000136 : 0x4000136);
    EXPECT_EQ(setup.out.out_flags2, ae ? 0x8A01409 : 0x800008);

    const CommandResult setdown = host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
    EXPECT_EQ(setdown.answer, PF_Err_NONE);
    EXPECT_THAT(setdown.problems, IsEmpty());

    // The module stopped its log last: every line of the round is on disk.
    const auto lines = host.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "adobe global setup: effect protocol 13.28"), round + 1);
    EXPECT_THAT(lines,
                Contains(ae ? "adobe global setup: host=after-effects flags=0x06000136 flags2=0x08a01409"
                            : "adobe global setup: host=premiere-pro flags=0x04000136 flags2=0x00800008"));
    if (ae) {
      EXPECT_THAT(lines, Contains("adobe global setup: aegp plugin registered"));
    }
    // Ownership of the model runtime shut down, then the log stopped. (Admission opens before the
    // log restarts, so its line reaches the log only at a process's first global setup.)
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "runtime shutdown begin");
    EXPECT_EQ(lines.back(), "runtime shutdown complete");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "runtime shutdown complete"), round + 1);
  }
  if (ae) {
    EXPECT_THAT(host->AegpRegistrations(), ElementsAre("Quorbelix", "Quorbelix"));
  } else {
    EXPECT_THAT(host->SupportedPixelFormats(),
                ElementsAre(PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u));
    EXPECT_TRUE(host->CheckedOutFramesMatchRenderFormat());
  }
  EXPECT_THAT(host->Audit(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothHosts, HostLifeCycleTest,
                         ::testing::Values(HostKind::kAfterEffects, HostKind::kPremiere),
                         [](const auto& param_info) {
                           return param_info.param == HostKind::kAfterEffects ? "AfterEffects" : "Premiere";
                         });

TEST(HostRegistrationTest, RefusesANullPointerOrCallbackAndAnswersTheCallbacksResult) {
  PluginHost host(Options(HostKind::kAfterEffects));
  ASSERT_TRUE(host);
  host_sim::RegistrationRecord record;
  EXPECT_EQ(host->Register(record, /*null_pointer=*/true), PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(host->Register(record, false, /*null_callback=*/true), PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(record.callback_calls, 0);
  host->broker().FailFunction("registration_callback", 33);
  EXPECT_EQ(host->Register(record), 33);
  EXPECT_EQ(record.callback_calls, 1);
}

TEST(HostRegistrationTest, StopsExceptionsFromTheHostsCallback) {
  PluginHost host(Options(HostKind::kAfterEffects));
  ASSERT_TRUE(host);
  std::unique_ptr<host_sim::PluginModule> module;
  ASSERT_TRUE(host_sim::PluginModule::Load(QUORBELIX_PLUGIN_PATH, module).ok());
  int token = 0;
  PF_PluginDataCB2 out_of_memory = [](PF_PluginDataPtr, const A_u_char*, const A_u_char*, const A_u_char*,
                                      const A_u_char*, A_long, A_long, A_long, A_long,
                                      const A_u_char*) -> PF_Err { throw std::bad_alloc(); };
  PF_PluginDataCB2 other = [](PF_PluginDataPtr, const A_u_char*, const A_u_char*, const A_u_char*,
                              const A_u_char*, A_long, A_long, A_long, A_long,
                              const A_u_char*) -> PF_Err { throw std::runtime_error("host callback broke"); };
  EXPECT_EQ(module->registration()(&token, out_of_memory, nullptr, "host", "1"), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(module->registration()(&token, other, nullptr, "host", "1"), PF_Err_INTERNAL_STRUCT_DAMAGED);
}

// Premiere's pixel-format registration: each refusal answers the failing call's code, or 515 for
// anything missing, shows the message and starts nothing.
struct PixelFormatFailure {
  const char* name;
  std::function<void(host_sim::SimulatedHost&)> inject;
  PF_Err answer;
  std::vector<PrPixelFormat> registered;
};

class PremierePixelFormatFailureTest : public ::testing::TestWithParam<PixelFormatFailure> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const PixelFormatFailure& c, std::ostream* os) { *os << c.name; }

TEST_P(PremierePixelFormatFailureTest, AnswersTheRefusalWithTheMessageAndStartsNothing) {
  const PixelFormatFailure& failure = GetParam();
  PluginHost host(Options(HostKind::kPremiere));
  ASSERT_TRUE(host);
  failure.inject(*host);
  const CommandResult setup = host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP);
  EXPECT_EQ(setup.answer, failure.answer);
  EXPECT_EQ(setup.message(), kPixelFormatMessage);
  EXPECT_EQ(setup.out.out_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_EQ(setup.out.my_version, 0u);
  EXPECT_THAT(setup.problems, IsEmpty());
  EXPECT_EQ(host->SupportedPixelFormats(), failure.registered);
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  EXPECT_THAT(host.LogLines(), Not(Contains("adobe global setup: effect protocol 13.28")));
  EXPECT_THAT(host->Audit(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PremierePixelFormatFailureTest,
    ::testing::Values(
        PixelFormatFailure{"NoPixelFormatSuite",
                           [](host_sim::SimulatedHost& h) { h.broker().RemoveSuite(kPFPixelFormatSuite, 1); },
                           PF_Err_INVALID_CALLBACK,
                           {}},
        PixelFormatFailure{"NoAddFunction",
                           [](host_sim::SimulatedHost& h) {
                             h.broker().RemoveFunction(kPFPixelFormatSuite, 1, "AddSupportedPixelFormat");
                           },
                           PF_Err_INVALID_CALLBACK,
                           {}},
        PixelFormatFailure{
            "ClearFails",
            [](host_sim::SimulatedHost& h) { h.broker().FailFunction("ClearSupportedPixelFormats", 7); },
            7,
            {}},
        PixelFormatFailure{
            "FloatRefused",
            [](host_sim::SimulatedHost& h) { h.broker().FailFunction("AddSupportedPixelFormat", 9); },
            9,
            {}},
        PixelFormatFailure{"EightBitRefused",
                           [](host_sim::SimulatedHost& h) {
                             h.broker().FailFunction("AddSupportedPixelFormat", 11, /*skip=*/1);
                           },
                           11,
                           {PrPixelFormat_BGRA_4444_32f}},
        PixelFormatFailure{"NoUtilitySuite",
                           [](host_sim::SimulatedHost& h) { h.broker().RemoveSuite(kPFUtilitySuite, 4); },
                           PF_Err_INVALID_CALLBACK,
                           {PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}},
        PixelFormatFailure{"CheckedOutFormatRefused",
                           [](host_sim::SimulatedHost& h) {
                             h.broker().FailFunction("EffectWantsCheckedOutFramesToMatchRenderPixelFormat",
                                                     13);
                           },
                           13,
                           {PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PremierePixelFormatTest, MissingBasicSuiteAnswers515) {
  PluginHost host(Options(HostKind::kPremiere));
  ASSERT_TRUE(host);
  CommandOptions options;
  options.prepare = [](PF_InData& in, PF_OutData&) { in.pica_basicP = nullptr; };
  const CommandResult setup = host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP, options);
  EXPECT_EQ(setup.answer, PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(setup.message(), kPixelFormatMessage);
}

// The second global setup of a process follows a setdown that stopped the log: its release
// failures and the runtime's admission line still reach the file.
TEST(PremierePixelFormatTest, AFailedReleaseAfterSuccessIsOnlyLoggedAfterARestart) {
  PluginHost host(Options(HostKind::kPremiere));
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  ASSERT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN).answer, PF_Err_NONE);
  host->broker().FailRelease(kPFPixelFormatSuite, 1, 5);
  host->broker().FailRelease(kPFUtilitySuite, 4, 5);
  EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  const auto lines = host.LogLines();
  EXPECT_THAT(lines, Contains("adobe suite release failed: PF Pixel Format Suite"));
  EXPECT_THAT(lines, Contains("adobe suite release failed: PF Utility Suite"));
  EXPECT_THAT(lines, Contains("runtime load admission opened").Times(2));
}

TEST(GlobalSetupTest, AnUnknownHostIsRefusedBeforeAnythingStarts) {
  HostOptions options = Options(HostKind::kAfterEffects);
  options.appl_id = PF_FourCharCode('X', 'Y', 'Z', 'W');
  PluginHost host(options);
  ASSERT_TRUE(host);
  const CommandResult setup = host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP);
  EXPECT_EQ(setup.answer, PF_Err_UNRECOGNIZED_PARAM_TYPE);
  EXPECT_EQ(setup.out.my_version, 0u);
  EXPECT_EQ(setup.out.out_flags, 0);
  EXPECT_THAT(host->AegpRegistrations(), IsEmpty());
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  // Setup neither declared the effect nor opened the runtime (setdown's own lines may follow).
  EXPECT_THAT(host.LogLines(),
              ::testing::Each(Not(::testing::AnyOf(::testing::StartsWith("adobe global setup"),
                                                   "runtime load admission opened"))));
}

TEST(GlobalSetupTest, AfterEffectsWithoutItsUtilitySuiteStillSetsUp) {
  PluginHost host(Options(HostKind::kAfterEffects));
  ASSERT_TRUE(host);
  host->broker().RemoveSuite(kAEGPUtilitySuite, 13);
  EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP).answer, PF_Err_NONE);
  host->SendOnUiThread(PF_Cmd_GLOBAL_SETDOWN);
  EXPECT_THAT(host.LogLines(),
              Contains("adobe global setup: aegp plugin unavailable; Input Encoding Auto assumes sRGB"));
}

TEST(CommandDispatchTest, MissingRecordsAnswer516) {
  PluginHost host(Options(HostKind::kAfterEffects));
  ASSERT_TRUE(host);
  for (PF_Cmd command : {PF_Cmd_ABOUT, PF_Cmd_GLOBAL_SETUP}) {
    CommandOptions no_in;
    no_in.null_in_data = true;
    CommandOptions no_out;
    no_out.null_out_data = true;
    EXPECT_EQ(host->Send(command, no_in).answer, PF_Err_BAD_CALLBACK_PARAM) << command;
    EXPECT_EQ(host->Send(command, no_out).answer, PF_Err_BAD_CALLBACK_PARAM) << command;
  }
  CommandOptions no_out;
  no_out.null_out_data = true;
  EXPECT_EQ(host->Send(PF_Cmd_QUERY_DYNAMIC_FLAGS, no_out).answer, PF_Err_NONE);
}

TEST(CommandDispatchTest, UnhandledCommandsAnswerZeroAndChangeNothing) {
  for (HostKind kind : {HostKind::kAfterEffects, HostKind::kPremiere}) {
    PluginHost host(Options(kind));
    ASSERT_TRUE(host);
    for (PF_Cmd command : {2, 10, 12, 15, 16, 17, 19, 20, 21, 25, 26, 27, 29, 30, 1000, -1}) {
      CommandOptions options;
      options.prepare = [](PF_InData&, PF_OutData& out) {
        out.out_flags = 0x55;
        out.my_version = 3;
      };
      const CommandResult result = host->Send(command, options);
      EXPECT_EQ(result.answer, PF_Err_NONE) << command;
      EXPECT_EQ(result.out.out_flags, 0x55) << command;
      EXPECT_EQ(result.out.my_version, 3u) << command;
      EXPECT_STREQ(result.out.return_msg, "") << command;
    }
    EXPECT_THAT(host->Audit(), IsEmpty());
  }
}

TEST(CommandDispatchTest, DynamicFlagsAddTimeAndNonParameterVaryInAfterEffectsOnly) {
  for (HostKind kind : {HostKind::kAfterEffects, HostKind::kPremiere}) {
    PluginHost host(Options(kind));
    ASSERT_TRUE(host);
    CommandOptions options;
    options.prepare = [](PF_InData&, PF_OutData& out) { out.out_flags = PF_OutFlag_DEEP_COLOR_AWARE; };
    const CommandResult result = host->Send(PF_Cmd_QUERY_DYNAMIC_FLAGS, options);
    EXPECT_EQ(result.answer, PF_Err_NONE);
    EXPECT_EQ(result.out.out_flags, kind == HostKind::kAfterEffects ? PF_OutFlag_DEEP_COLOR_AWARE | 0x6
                                                                    : PF_OutFlag_DEEP_COLOR_AWARE);
  }
}

// A suite broker that throws, to show that nothing escapes the command entry point.
SPErr ThrowOutOfMemory(const char*, A_long, const void**) { throw std::bad_alloc(); }
SPErr ThrowOther(const char*, A_long, const void**) { throw std::logic_error("broker broke"); }
SPErr ReleaseNothing(const char*, A_long) { return kSPNoError; }

TEST(CommandDispatchTest, TheCommandEntryPointStopsEveryException) {
  PluginHost host(Options(HostKind::kPremiere));
  ASSERT_TRUE(host);
  static SPBasicSuite out_of_memory{ThrowOutOfMemory, ReleaseNothing};
  static SPBasicSuite other{ThrowOther, ReleaseNothing};
  for (auto [broker, answer] :
       {std::pair{&out_of_memory, PF_Err_OUT_OF_MEMORY}, std::pair{&other, PF_Err_INTERNAL_STRUCT_DAMAGED}}) {
    CommandOptions options;
    options.prepare = [broker = broker](PF_InData& in, PF_OutData&) { in.pica_basicP = broker; };
    EXPECT_EQ(host->SendOnUiThread(PF_Cmd_GLOBAL_SETUP, options).answer, answer);
  }
}

}  // namespace
}  // namespace quorbelix::testing
