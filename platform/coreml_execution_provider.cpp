#include "platform/coreml_execution_provider.h"

#include <mutex>
#include <utility>

#include "platform/never_destroyed.h"

namespace quorbelix::platform {
namespace {

// Enough for every session of several model-set loads; older records are dropped so a long
// session does not grow without bound.
constexpr std::size_t kRecordedOptionSetLimit = 64;

struct StandInState {
  std::mutex mutex;
  CoreMlStandInFailures failures;
  std::vector<CoreMlProviderOptionSet> recorded;
};

// Never destroyed, so sessions opened during process teardown still find it.
StandInState& State() {
  static StandInState* const state = NeverDestroyed(new StandInState());
  return *state;
}

}  // namespace

void AppendCoreMlExecutionProvider(Ort::SessionOptions& /*session_options*/,
                                   const std::unordered_map<std::string, std::string>& provider_options) {
  StandInState& state = State();
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    failure = state.failures.append_failure;
    if (state.recorded.size() == kRecordedOptionSetLimit) state.recorded.erase(state.recorded.begin());
    state.recorded.emplace_back(provider_options.begin(), provider_options.end());
  }
  if (failure) throw Ort::Exception(std::move(*failure), ORT_FAIL);
  // The real provider takes the nodes it supports; with nothing appended here the session's
  // CPU provider runs them all, as it runs the nodes Core ML leaves over.
}

namespace {

void ThrowInjectedCompileFailure() {
  std::optional<std::string> failure;
  {
    StandInState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    failure = state.failures.compile_failure;
  }
  if (failure) throw Ort::Exception(std::move(*failure), ORT_FAIL);
}

}  // namespace

std::unique_ptr<Ort::Session> OpenCoreMlSession(const Ort::Env& env, const char* model_path,
                                                const Ort::SessionOptions& session_options) {
  ThrowInjectedCompileFailure();
  return std::make_unique<Ort::Session>(env, model_path, session_options);
}

std::unique_ptr<Ort::Session> OpenCoreMlSession(const Ort::Env& env, const void* model_data,
                                                std::size_t model_data_length,
                                                const Ort::SessionOptions& session_options) {
  ThrowInjectedCompileFailure();
  return std::make_unique<Ort::Session>(env, model_data, model_data_length, session_options);
}

void SetCoreMlStandInFailures(CoreMlStandInFailures failures) {
  StandInState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.failures = std::move(failures);
}

CoreMlStandInFailures CurrentCoreMlStandInFailures() {
  StandInState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.failures;
}

std::vector<CoreMlProviderOptionSet> RecordedCoreMlOptionSets() {
  StandInState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.recorded;
}

void ClearRecordedCoreMlOptionSets() {
  StandInState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.recorded.clear();
}

ScopedCoreMlStandInFailures::ScopedCoreMlStandInFailures(CoreMlStandInFailures failures)
    : previous_(CurrentCoreMlStandInFailures()) {
  SetCoreMlStandInFailures(std::move(failures));
}

ScopedCoreMlStandInFailures::~ScopedCoreMlStandInFailures() {
  SetCoreMlStandInFailures(std::move(previous_));
}

}  // namespace quorbelix::platform
