#pragma once
// The generated-feature model runtime: runs a generated-detail pack's upscaling model over a
// decode and turns its output into native-resolution detail, with the decoded-result cache in
// front of it.
//
// Sessions are opened only for the pack's model file after an exact identity check, from the
// very bytes that were checked (the file is never opened again by path), and checked against the
// model contract ("input" float [1, 3, 192, 192] to "output" float [1, 3, 768, 768]). Up to two
// sessions stay resident between renders (one per pack and provider); whether a slot may keep its
// session is decided at most every 2 seconds from the machine's memory (or, on CUDA, from a
// device-memory probe with back-off). One process-wide lock serialises every model run and the
// release of the resident sessions; a waiting render asks its cancel callback every 20 ms of the
// runtime's steady clock. The residency record is created on first use and never destroyed.
// Nothing here throws to the caller: a failed run becomes a classified status.

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"
#include "detail/generated/generated_feature_pack.h"
#include "detail/generated/generated_residual.h"
#include "imaging/row_blocks.h"
#include "inference/cache/decoded_result_cache.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

// Runs the pack's model over the covered tiles of the decode into the model residual.
Status RunGeneratedFeatureModels(const GeneratedFeaturePack& pack, int choice,
                                 const ProviderSelection& selection, const cv::Mat& decode,
                                 const cv::Mat& coverage, GeneratedFeatureModelResult& result,
                                 const CancelCallback& cancel);

// RunGeneratedFeatureModels followed by ComposeGeneratedFeatureDelta at the side and offset.
// Called by tests and benchmarks only; no product code calls it.
Status RunGeneratedFeatureEnhancement(const GeneratedFeaturePack& pack, int choice,
                                      const ProviderSelection& selection, const cv::Mat& decode,
                                      const cv::Mat& coverage, int side, cv::Point2d offset,
                                      std::vector<float>& detail, const CancelCallback& cancel);

// The key of the final detail ("generated-enhancement-v2") and of the model residual
// ("generated-model-residual-v3", side 512 and offset (0, 0)), both derived from the frame's key.
Status MakeGeneratedFeatureCacheKey(DecodedResultCacheKey base, const GeneratedFeaturePack& pack, int choice,
                                    const cv::Mat& decode, const cv::Mat& coverage, int side,
                                    cv::Point2d offset, DecodedResultCacheKey& key,
                                    const CancelCallback& cancel);
Status MakeGeneratedFeatureModelCacheKey(DecodedResultCacheKey base, const GeneratedFeaturePack& pack,
                                         int choice, const cv::Mat& decode, const cv::Mat& coverage,
                                         DecodedResultCacheKey& key, const CancelCallback& cancel);

// Fills a model residual for the decode and coverage.
using GeneratedFeatureModelBuilder = std::function<Status(GeneratedFeatureModelResult& result)>;

// One cached run of generated detail: the cache and the frame's key, the pack and the chosen
// detail, the decode and its coverage, the side and offset the detail is composed at, the builder
// of a residual the cache lacks and the cancellation question.
struct CachedGeneratedFeatureDetailRequest {
  DecodedResultCache& cache;
  const DecodedResultCacheKey& base;
  const GeneratedFeaturePack& pack;
  int choice = kGeneratedDetailNone;
  const cv::Mat& decode;
  const cv::Mat& coverage;
  int side = 512;
  cv::Point2d offset;
  GeneratedFeatureModelBuilder builder;
  CancelCallback cancel;
};

// The cached run: the final detail under its own key, else the residual from the cache (hit) or
// from the builder (published afterwards), composed at the side and offset.
Status RunCachedGeneratedFeatureDetail(const CachedGeneratedFeatureDetailRequest& request,
                                       std::vector<float>& detail, bool* hit);
// RunCachedGeneratedFeatureDetail with RunGeneratedFeatureModels as the builder.
Status RunCachedGeneratedFeatureEnhancement(DecodedResultCache& cache, const DecodedResultCacheKey& base,
                                            const GeneratedFeaturePack& pack, int choice,
                                            const ProviderSelection& selection, const cv::Mat& decode,
                                            const cv::Mat& coverage, int side, cv::Point2d offset,
                                            std::vector<float>& detail, const CancelCallback& cancel,
                                            bool* hit);

// Releases both resident session slots and resets the residency state (use counter, failed
// probe count, back-off deadline), creating the empty record on first use. Never fails.
void ReleaseResidentGeneratedFeatureSessions();

// How many upscaler sessions were opened so far.
std::uint64_t GeneratedFeatureUpscalerLoadsForTesting();

// Tests only: while alive, replaces the steady clock of the residency decisions and of the waits
// for the runtime lock (nanoseconds)
// and the device-memory observation of CUDA selections; an empty function keeps the real one.
class ScopedGeneratedFeatureRuntimeForTesting {
 public:
  using Clock = std::function<std::int64_t()>;
  using Observer = std::function<Status(std::int32_t device, std::uint64_t& total, std::uint64_t& free)>;
  ScopedGeneratedFeatureRuntimeForTesting(Clock clock, Observer observer);
  ~ScopedGeneratedFeatureRuntimeForTesting();
  ScopedGeneratedFeatureRuntimeForTesting(const ScopedGeneratedFeatureRuntimeForTesting&) = delete;
  ScopedGeneratedFeatureRuntimeForTesting& operator=(const ScopedGeneratedFeatureRuntimeForTesting&) = delete;
};

// Tests only: while alive, calls `hook` with the model's path right after the model file was
// verified and before its session is created (under the runtime lock).
class ScopedGeneratedFeatureModelVerifiedForTesting {
 public:
  using Hook = std::function<void(const std::filesystem::path& model)>;
  explicit ScopedGeneratedFeatureModelVerifiedForTesting(Hook hook);
  ~ScopedGeneratedFeatureModelVerifiedForTesting();
  ScopedGeneratedFeatureModelVerifiedForTesting(const ScopedGeneratedFeatureModelVerifiedForTesting&) =
      delete;
  ScopedGeneratedFeatureModelVerifiedForTesting& operator=(
      const ScopedGeneratedFeatureModelVerifiedForTesting&) = delete;
};

// Tests only: holds the runtime lock while alive, as a render running a model would.
class ScopedGeneratedFeatureRuntimeLockForTesting {
 public:
  ScopedGeneratedFeatureRuntimeLockForTesting();
  ~ScopedGeneratedFeatureRuntimeLockForTesting();
  ScopedGeneratedFeatureRuntimeLockForTesting(const ScopedGeneratedFeatureRuntimeLockForTesting&) = delete;
  ScopedGeneratedFeatureRuntimeLockForTesting& operator=(const ScopedGeneratedFeatureRuntimeLockForTesting&) =
      delete;
};

namespace generated_feature_internal {

// The model contract on an open session: one float input "input" [1, 3, 192, 192] and one float
// output "output" [1, 3, 768, 768] (a symbolic dimension does not match). Code 6 "Optional model
// must have one RGB input and output." or "Optional model RGB contract does not match the
// prepared pack.".
Status CheckUpscalerContract(Ort::Session& session);

// One watched run on a 192 x 192 CV_32FC3 window (values clamped to [0, 1]) into a 768 x 768
// CV_32FC3 output clamped to [0, 1]. Code 6 "Optional inference returned the wrong shape." or
// "Optional model returned nonfinite RGB."; runtime errors propagate as exceptions.
Status RunUpscalerTile(Ort::Session& session, const cv::Mat& window, cv::Mat& output, bool& terminated);

}  // namespace generated_feature_internal
}  // namespace quorbelix::inference
