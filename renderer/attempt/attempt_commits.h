#pragma once
// The render attempt's edit cadence and its presentation and commit rules.
//
// While the user drags a face control, the attempt decides for every decode it makes or finds
// whether the render is moving or settled, whether the decode may be shown at all, whether it is
// still current when done, and what the viewer sees while a newer generation is computed. The
// values the attempt fixes at its start live in AttemptPresentationState; AttemptCommits holds a
// reference to it and writes back what it did (committed flag, latest generation, paste time,
// visible time, presented-last-visible flag).
//
// Pasting a face into the host output is the attempt's business: it hands in a PasteFace that
// pastes one decode (with the attempt's views, mix, encoding, mask settings, drag-preview support
// and matte geometry) and answers its status.
//
// Lock order: preview compatibility lock (shared), renderer state mutex, prepared-source cache
// mutex (released before the next), last-visible mutex. Publication holds the tracker's mutex and
// then the prepared-source cache mutex, so no edit is recorded between the test and the store.
//
// Threading: the attempt's render thread; the host thread may record edits meanwhile.
// Failures: a failed paste inside a commit throws std::runtime_error with the paste message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

struct EditCadence {
  bool moving = false;
  // "sequential-final", "mouse-release", "800ms-pause", "moving" or "non-interactive-final"
  const char* reason = "";
};

struct AttemptPresentationState {
  using TimePoint = std::chrono::steady_clock::time_point;

  AttemptPresentationState(ProductionRenderer& renderer_in, RenderExchange& exchange_in,
                           const ProductionRenderArguments& arguments_in,
                           RenderHotPathTelemetry& telemetry_in)
      : renderer(renderer_in), exchange(exchange_in), arguments(arguments_in), telemetry(telemetry_in) {}

  ProductionRenderer& renderer;
  RenderExchange& exchange;
  const ProductionRenderArguments& arguments;
  RenderHotPathTelemetry& telemetry;
  std::function<TimePoint()> clock;  // empty: the steady clock

  // Fixed at the start of the attempt.
  std::uint64_t requested_generation = 0;
  std::uint64_t compatibility_epoch = 0;
  std::uint64_t cache_epoch = 0;  // also keys the last-visible slots
  std::string content_identity;
  InteractiveChangeCadence cadence_kind = InteractiveChangeCadence::kNone;
  bool user_edit = false;
  std::optional<TimePoint> change_start;
  bool settle = true;
  TimePoint attempt_start{};
  std::uint64_t visible_context = 0;  // VisiblePresentationContextFingerprint of the render
  std::int32_t face_selection = 0;
  NormalizedDetectionInsets detection_insets;

  // Written by the commits.
  bool committed = false;
  std::uint64_t latest_generation = 0;
  double paste_ms = -1.0;
  TimePoint visible_time{};
  bool presented_last_visible = false;

  TimePoint Now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  LastVisible::Frame VisibleFrame() const;
};

// One face to paste: the decode, its crop and landmarks, and the registration offset.
struct FacePaste {
  const inference::LivePortraitDecodeResult* decode = nullptr;
  const CropTransform* crop = nullptr;
  std::span<const Point2d> landmarks;
  Point2d registration{};
};
using PasteFace = std::function<Status(const FacePaste&)>;

class AttemptCommits {
 public:
  AttemptCommits(AttemptPresentationState& state, PasteFace paste)
      : state_(state), paste_(std::move(paste)) {}

  // Whether the render is moving, and why; a release or a pause closes the user-edit burst.
  EditCadence ClassifyEditCadence(std::uint64_t generation) const;
  // True unless a draft render whose frame is not the last edit's timeline time.
  bool ShouldSettleResult() const;

  // Presents a moving-preview decode found in the decoded-result cache; true when shown.
  bool CommitCachedMovingPreview(const CropTransform& crop, std::uint64_t generation,
                                 const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode,
                                 const inference::LivePortraitDecoderDescriptor& descriptor,
                                 std::span<const Point2d> landmarks, Point2d registration);
  // Presents a fresh moving decode of the requested generation while it is still compatible;
  // sets and answers the committed flag.
  bool CommitMovingPreview(const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode,
                           const inference::LivePortraitDecoderDescriptor& descriptor,
                           const CropTransform& crop, std::span<const Point2d> landmarks,
                           const PreparedSourceCache::Value& prepared);
  // Re-pastes the last visible face of this frame; true when it was pasted.
  bool PreserveLastVisible();

  // Publishes the edited decode when the cache epoch is still the attempt's; `shared` becomes
  // the cache's shared result (whether or not the cache kept it).
  void PublishDecodedResult(const inference::DecodedResultCacheKey& key,
                            inference::LivePortraitDecodeResult edited, std::uint32_t status_code,
                            std::shared_ptr<const inference::LivePortraitDecodeResult>& shared,
                            bool& current);
  // Offers a completed face to the cache when the cache epoch is unchanged; null when not offered.
  // `verdict` receives the cache's (0 when it retained the face), or 5 when the epoch moved.
  std::shared_ptr<const inference::CompletedFaceResult> PublishCompletedResult(
      inference::DecodedResultCache::PreparedCompleted prepared, bool exchange_cancelled_before_commit,
      std::uint32_t& verdict);
  // Runs `publish` only while `generation` is current (or at once for renders that must finish);
  // answers whether it ran.
  bool CommitIfCurrentGeneration(std::uint64_t generation, const std::function<void()>& publish);

  void NoteVisiblePresentation(std::chrono::steady_clock::time_point time,
                               RenderTerminalDisposition disposition, RenderPreviewTierLabel label,
                               bool moving, bool compatible, std::uint64_t generation, std::uint64_t latest);
  // The registration offset for pasting a cached decode of this prepared source.
  Point2d NeutralRegistrationFor(const PreparedSourceCache::Value& value) const;

 private:
  // Pastes, times and stores one provisional face; throws with the paste message on failure.
  void PasteAndStore(const FacePaste& face, std::uint64_t generation,
                     const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode);
  Status Paste(const FacePaste& face) const;
  std::uint64_t VisibleGeneration() const;
  static void WriteQualityRefusal();

  AttemptPresentationState& state_;
  PasteFace paste_;
};

// Runs its action when destroyed on a normal exit (no more uncaught exceptions than when it was
// made); swallows whatever the action throws; an empty action does nothing.
class SupersededPresentation {
 public:
  explicit SupersededPresentation(std::function<void()> action = {});
  ~SupersededPresentation();
  SupersededPresentation(const SupersededPresentation&) = delete;
  SupersededPresentation& operator=(const SupersededPresentation&) = delete;
  void Set(std::function<void()> action) { action_ = std::move(action); }

 private:
  std::function<void()> action_;
  int uncaught_;
};

}  // namespace quorbelix::native
