#include "detail/dense_flow_tasks.h"

#include <utility>

namespace quorbelix {
namespace {

// Copies `from` into `to` without throwing: a reason that cannot be copied is left out.
void KeepStatistics(const DenseFlowStatistics& from, DenseFlowStatistics& to) noexcept {
  try {
    to.reason = from.reason;
  } catch (...) {
    to.reason.clear();
  }
  to.device = from.device;
  to.backend = from.backend;
  to.gpu_estimates = from.gpu_estimates;
  to.cpu_estimates = from.cpu_estimates;
  to.fallbacks = from.fallbacks;
  to.peak_scratch_bytes = from.peak_scratch_bytes;
  to.elapsed_ms = from.elapsed_ms;
  to.waits = from.waits;
  to.wait_ms = from.wait_ms;
  to.transient_fallbacks = from.transient_fallbacks;
}

}  // namespace

DenseFlowTaskGroup::DenseFlowTaskGroup() : options_(CurrentDenseFlowOptions()) {}

DenseFlowTaskGroup::~DenseFlowTaskGroup() {
  try {
    tasks_.Wait();
  } catch (...) {
    // The owner did not wait: a task's failure has nobody to go to.
  }
  AddRecorded();
}

void DenseFlowTaskGroup::Run(std::function<void()> task) {
  recorded_.push_back(std::make_unique<DenseFlowStatistics>());
  DenseFlowStatistics* recorded = recorded_.back().get();
  tasks_.Run([task = std::move(task), recorded, options = options_] {
    const ScopedDenseFlowExecution scope(options);
    // The statistics are kept also when the task throws; the group rethrows afterwards.
    struct Keep {
      const ScopedDenseFlowExecution& scope;
      DenseFlowStatistics* out;
      ~Keep() { KeepStatistics(scope.statistics(), *out); }
    } keep{scope, recorded};
    task();
  });
}

void DenseFlowTaskGroup::Wait() {
  std::exception_ptr error;
  try {
    tasks_.Wait();
  } catch (...) {
    error = std::current_exception();
  }
  AddRecorded();
  if (error) std::rethrow_exception(error);
}

void DenseFlowTaskGroup::Discard() noexcept {
  try {
    tasks_.Wait();
  } catch (...) {
    // A discarded estimate's failure has nobody to go to.
  }
  recorded_.clear();
}

void DenseFlowTaskGroup::AddRecorded() noexcept {
  for (const auto& recorded : recorded_) {
    try {
      AddDenseFlowStatistics(*recorded);
    } catch (...) {
      // Only the reason's copy can fail; the counts were added before it.
    }
  }
  recorded_.clear();
}

}  // namespace quorbelix
