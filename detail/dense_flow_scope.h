#pragma once
// Per-thread dense-flow execution scopes and their statistics.
//
// Whether a dense optical flow or a motion blur may use a GPU is not passed down through every
// call: the render attempt opens a ScopedDenseFlowExecution on its thread, and every flow or blur
// below it asks the innermost scope of the calling thread for its options and records what it did
// there. Without an open scope the options are all zeros (CPU only) and nothing is recorded, so the
// GPU is an explicit per-render opt-in.
//
// Threading: all state is thread-local and no lock is taken. A scope is touched only by the thread
// that opened it; scopes of different threads never see each other. Scopes are stack objects and
// close in the reverse order of opening. Nothing here throws except FormatDenseFlowStatistics
// (allocation), whose callers swallow it.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbelix {

enum class DenseFlowBackend : std::int32_t {
  kCpu = 0,
  kAuto = 1,  // any GPU backend the platform offers
  kCuda = 2,
  kMetal = 3,
};

// "cpu", "auto", "cuda", "metal"; any other value is "cpu".
const char* DenseFlowBackendName(DenseFlowBackend backend);

struct DenseFlowOptions {
  DenseFlowBackend backend = DenseFlowBackend::kCpu;
  int device = 0;  // GPU device index; 0 is the only device the Metal path accepts
};
static_assert(sizeof(DenseFlowOptions) <= sizeof(std::uint64_t), "DenseFlowOptions fits in one 64-bit word");

struct DenseFlowStatistics {
  int device = 0;                                     // the scope's device, written at every result
  DenseFlowBackend backend = DenseFlowBackend::kCpu;  // of the last recorded result
  std::uint32_t gpu_estimates = 0;                    // results recorded with a backend other than 0
  std::uint32_t cpu_estimates = 0;                    // results recorded with backend 0
  std::uint32_t fallbacks = 0;                        // results recorded with a non-empty reason
  std::uint64_t peak_scratch_bytes = 0;               // largest GPU scratch size of any result
  double elapsed_ms = 0.0;                            // sum of the recorded durations
  std::string reason;                                 // last non-empty reason recorded
  std::uint32_t waits = 0;                            // waits for a GPU device slot
  double wait_ms = 0.0;                               // sum of those waits
  std::uint32_t transient_fallbacks = 0;              // transient GPU failures repeated on the CPU
};

class ScopedDenseFlowExecution {
 public:
  // Becomes the calling thread's innermost scope, hiding the one that was innermost before.
  explicit ScopedDenseFlowExecution(DenseFlowOptions options) noexcept;
  // Makes the previous scope innermost again.
  ~ScopedDenseFlowExecution();

  ScopedDenseFlowExecution(const ScopedDenseFlowExecution&) = delete;
  ScopedDenseFlowExecution& operator=(const ScopedDenseFlowExecution&) = delete;

  DenseFlowOptions options() const { return options_; }
  const DenseFlowStatistics& statistics() const { return statistics_; }

 private:
  friend void RecordDenseFlowResult(DenseFlowBackend, std::uint64_t, double, std::string_view);
  friend void RecordGpuSlotWait(double);
  friend void RecordGpuTransientFallback();
  friend void AddDenseFlowStatistics(const DenseFlowStatistics&);

  DenseFlowOptions options_;
  DenseFlowStatistics statistics_;
  ScopedDenseFlowExecution* previous_;
};

// The innermost scope's options on this thread; backend 0, device 0 without a scope.
DenseFlowOptions CurrentDenseFlowOptions();
// The innermost scope's transient fallbacks so far on this thread; 0 without a scope.
std::uint32_t CurrentTransientFallbacks();

// One finished flow estimate, recorded in the innermost scope (nothing without one): the backend
// that produced the final flow (0 after a CPU fallback), the GPU scratch size asked for, the wall
// time and why the GPU was not used (empty when it was, or when the scope asked for the CPU). An
// empty reason leaves the previous reason in place.
void RecordDenseFlowResult(DenseFlowBackend backend, std::uint64_t scratch_bytes, double milliseconds,
                           std::string_view reason);
// One wait for a GPU device slot; nothing without a scope.
void RecordGpuSlotWait(double milliseconds);
// One transient GPU failure whose work was repeated on the CPU; nothing without a scope.
void RecordGpuTransientFallback();
// Adds what another scope recorded (the scope of a task that ran on another thread) to the
// innermost scope of this thread, as if its results had been recorded here after the ones already
// there: counts and durations add, the peak is the larger, and the last backend and reason are
// the other scope's when it recorded a result (a reason only when not empty). Nothing without a
// scope.
void AddDenseFlowStatistics(const DenseFlowStatistics& statistics);

// The diagnostic line of a scope's statistics: "optical_flow backend=<name> device=…
// gpu_estimates=… cpu_estimates=… fallbacks=… peak_scratch_bytes=… elapsed_ms=… waits=… wait_ms=…
// transient_fallbacks=… reason=…", integers in decimal, the two millisecond sums in fixed notation
// with six decimals independent of the process locale, the reason as recorded (possibly empty).
std::string FormatDenseFlowStatistics(const DenseFlowStatistics& statistics);

// The render attempt's record of its flow scope: on destruction, when the scope recorded any
// estimate, writes FormatDenseFlowStatistics of it as one diagnostic log line. Never throws; a
// failure to build the line is swallowed. The scope must outlive this object.
class FlowRenderDiagnostics {
 public:
  explicit FlowRenderDiagnostics(const ScopedDenseFlowExecution* scope) noexcept : scope_(scope) {}
  ~FlowRenderDiagnostics();

  FlowRenderDiagnostics(const FlowRenderDiagnostics&) = delete;
  FlowRenderDiagnostics& operator=(const FlowRenderDiagnostics&) = delete;

 private:
  const ScopedDenseFlowExecution* scope_;
};

}  // namespace quorbelix
