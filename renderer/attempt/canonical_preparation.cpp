/*
 * Turns a frame's crop and landmarks into a CanonicalFeatureInput with two decoded references, a
 * neutral one and one under the context's controls. SampleAndPrepareCanonicalFeatureInput samples
 * the crops and hands them to PrepareCanonicalFeatureInput, which builds the cache keys, looks
 * both references up and fills what is missing from the attempt's own decodes or from the model. A
 * Preparation record carries keys, caches and the prepared source between these steps. Model work
 * runs under a lease, cancellation is tested between steps, and the output is assigned only after
 * the whole preparation succeeds.
 */
#include "renderer/attempt/canonical_preparation.h"

#include <utility>

#include "detail/antialiased_detail_crop.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/face_alignment.h"
#include "imaging/own_crop_reuse.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"

namespace quorbelix::native {

namespace {

constexpr std::size_t kLandmarkCount = 203;
constexpr std::size_t kImageFloats = 512 * 512 * 3;
constexpr std::size_t kVisibilityFloats = 64 * 64;

Status Cancelled(const char* message) { return Status::Error(StatusCode::kCancelled, message); }

// The row stride is 512 * 3 = 1536 floats, so the data must be tightly packed; a matrix with row
// padding has to be cloned first.
FloatImageView RgbView(const float* data) { return FloatImageView{data, 512, 512, 3, 512 * 3, false}; }

// The state one preparation carries between its steps.
struct Preparation {
  const CanonicalPreparationContext& context;
  const CanonicalCrops& crops;
  CanonicalUse use;
  // Refers to the landmarks inside the caller's `fresh` input, so that object must not be moved
  // from while the preparation is still in use.
  const std::vector<Point2d>& crop_landmarks;
  CanonicalReferenceKeys keys;
  inference::DecodedResultCache* neutral_cache = nullptr;
  inference::DecodedResultCache* spatial_cache = nullptr;
  bool own_reuse = false;
  std::shared_ptr<const inference::PreparedSource> prepared;

  bool Current() const { return context.current(); }
  // A cached reference may hold a good decode but lack the 203 landmarks this context requires.
  // Such an entry is not usable as it stands, yet its decode can still be kept and only the
  // landmarks added.
  bool Usable(const std::shared_ptr<const inference::ReferenceDecodeResult>& reference) const {
    return reference != nullptr &&
           (!context.landmarks_required || reference->first_landmarks.size() == kLandmarkCount);
  }
  CanonicalReferenceCounters& Counters() const {
    // Gives callers without counters something to increment. It is thread local so that concurrent
    // preparations do not race on it, and its totals are not read here.
    static thread_local CanonicalReferenceCounters unused;
    return context.counters != nullptr ? *context.counters : unused;
  }
};

// Fills p.prepared from the source cache or by running the model's source preparation. The lookup
// is repeated once the lease is held, because another render may have inserted the same source
// while this one waited. The lease ends on return; DecodeCanonicalReference acquires its own.
Status ObtainPreparedSource(Preparation& p, const cv::Mat& resized, const std::vector<Point2d>& landmarks) {
  p.prepared = p.context.sources != nullptr ? p.context.sources->Lookup(p.keys.neutral) : nullptr;
  if (p.prepared != nullptr) {
    return Status();
  }
  const std::shared_ptr<void> lease = p.context.model.acquire_lease();
  p.prepared = p.context.sources != nullptr ? p.context.sources->Lookup(p.keys.neutral) : nullptr;
  if (p.prepared != nullptr) {
    return Status();
  }
  auto prepared = std::make_shared<inference::PreparedSource>();
  const cv::Mat continuous = resized.isContinuous() ? resized : resized.clone();
  if (Status status = p.context.model.prepare_source(continuous, *prepared); !status.ok()) {
    return status;
  }
  // The opening ratios come from the frame landmarks, not the crop landmarks, and are set before
  // the source is published, since it is shared as const afterwards.
  const std::array<float, 3> ratios = OpeningRatios(landmarks);
  prepared->eye_opening_ratios = {ratios[0], ratios[1]};
  prepared->lip_opening_ratio = ratios[2];
  p.prepared = std::move(prepared);
  // A ReferencesOnly preparation may read the source cache but does not add to it.
  if (p.use != CanonicalUse::ReferencesOnly && p.context.sources != nullptr) {
    p.context.sources->Insert(p.keys.neutral, p.prepared);
  }
  ++p.Counters().source_prepares;
  return Status();
}

// One reference into `slot`: found, taken from the attempt's own decodes, or decoded; then its
// landmarks, for the neutral one its alignment, and publication.
Status DecodeCanonicalReference(Preparation& p, const inference::DecodedResultCacheKey& key,
                                const inference::QuorbelixParameters& controls, bool neutral,
                                std::shared_ptr<const inference::ReferenceDecodeResult>& slot) {
  if (p.Usable(slot)) {
    return Status();
  }
  inference::DecodedResultCache* cache = neutral ? p.neutral_cache : p.spatial_cache;
  inference::ReferenceDecodeResult result;
  // Held from the repeated lookup through publication, so that a render waiting for the lease
  // finds what this one decoded instead of decoding it again.
  std::shared_ptr<void> lease;
  // A non-empty slot at this point has a decode but not the required landmarks, so the decode is
  // copied and the model's decoder is not run again.
  if (slot != nullptr) {
    result = *slot;
  } else if (p.own_reuse) {
    ++p.Counters().live_reuses;
    // Both references start from the attempt's edited decode. The neutral one then replaces only
    // the image and the visibility, so its other decode fields remain those of the edited decode.
    result.decode = *p.context.own_edited;
    if (neutral) {
      result.decode.rgb = p.context.own_neutral->rgb;
      result.decode.visibility = p.context.own_neutral->visibility;
    }
  } else {
    lease = p.context.model.acquire_lease();
    std::shared_ptr<const inference::ReferenceDecodeResult> found =
        cache != nullptr ? cache->LookupReference(key) : nullptr;
    if (p.Usable(found)) {
      ++p.Counters().raw_cache_hits;
      slot = std::move(found);
      return Status();
    }
    if (found != nullptr) {
      result = *found;
    } else {
      // PrepareCanonicalFeatureInput obtains a source whenever a slot is empty and its own decodes
      // cannot be reused, so this guards against a caller that breaks that order.
      if (p.prepared == nullptr) {
        return Status::Error(StatusCode::kInternal, "Reference source is missing");
      }
      ++p.Counters().raw_decodes;
      if (Status status = p.context.model.decode(*p.prepared, controls, result.decode); !status.ok()) {
        return status;
      }
    }
  }
  // Must come before the image is wrapped below: it proves that the buffer holds 512 * 512 * 3 =
  // 786432 floats. It also covers reused and cached decodes, which did not pass through the model
  // in this call.
  if (!IsCurrentDecoderReference(result, p.context.descriptor)) {
    return Status::Error(StatusCode::kUnavailable, "Spatial decoder changed");
  }
  if (!p.Current()) {
    return Cancelled("Spatial decode canceled");
  }
  // The crop landmarks are the starting points that refine_landmarks updates in place; when
  // landmarks are not required they stay as the reference's landmarks.
  result.first_landmarks = p.crop_landmarks;
  if (p.context.landmarks_required) {
    // The copied-slot and own-decode paths arrive without a lease and need one only now, for the
    // refinement. The decode path still holds its lease, and asking for a second could block on
    // itself if leases are exclusive.
    if (lease == nullptr) {
      lease = p.context.model.acquire_lease();
    }
    // Wraps the decoded floats without copying, so result.decode.rgb must not be resized or moved
    // while `decoded` is in use.
    const cv::Mat decoded(512, 512, CV_32FC3, result.decode.rgb.data());
    if (Status status = p.context.model.refine_landmarks(decoded, result.first_landmarks); !status.ok()) {
      return status;
    }
  }
  if (neutral) {
    std::vector<Point2d> alignment_landmarks;
    alignment_landmarks.reserve(result.first_landmarks.size());
    for (std::size_t i = 0; i < result.first_landmarks.size(); ++i) {
      // Leaves out indices 108 to 144 and also 197 and 198. That is 37 + 2 = 39 points, so a full
      // set of 203 gives 164 for the alignment.
      if ((i < 108 || i > 144) && i != 197 && i != 198) {
        alignment_landmarks.push_back(result.first_landmarks[i]);
      }
    }
    const cv::Mat crop = p.crops.crop.isContinuous() ? p.crops.crop : p.crops.crop.clone();
    if (crop.rows != 512 || crop.cols != 512 || crop.type() != CV_32FC3) {
      return Status::Error(StatusCode::kInvalidArgument, "Canonical crop must be 512 x 512 RGB floats");
    }
    if (Status status =
            EstimateGeneratedFaceAlignment(RgbView(crop.ptr<float>()), RgbView(result.decode.rgb.data()),
                                           alignment_landmarks, result.alignment);
        !status.ok()) {
      return status;
    }
  }
  if (!p.Current()) {
    return Cancelled("Spatial decode canceled");
  }
  // The status, cancellation and generation fields can be constants because the failures have
  // returned above and Current() has just been tested. The epoch has not been tested yet, so it is
  // asked for here.
  inference::DecodedResultPublicationContext publication;
  publication.status_code = 0;
  publication.render_cancelled = false;
  publication.generation_current = true;
  publication.epoch_current = p.context.epoch_current();
  if (cache != nullptr) {
    // The slot takes whatever the cache returns, and `result` is moved from. The caller tests the
    // slot for null before using it.
    slot = cache->PublishReference(key, std::move(result), publication);
  } else {
    slot = std::make_shared<const inference::ReferenceDecodeResult>(std::move(result));
  }
  return Status();
}

}  // namespace

// Accepts a decode only if its descriptor matches and its buffers have the full sizes, 786432
// image floats and 4096 visibility floats, so callers may then read them as fixed-size images.
bool IsCurrentDecoderReference(const inference::ReferenceDecodeResult& reference,
                               const inference::LivePortraitDecoderDescriptor& descriptor) {
  return reference.decode.public_dimension == 512 && DescriptorOf(reference.decode) == descriptor &&
         reference.decode.rgb.size() == kImageFloats &&
         reference.decode.visibility.size() == kVisibilityFloats;
}

// Appends at most one sample. The neighbour's alignment was measured in its own crop, so it is
// carried into the current crop through the map between the two. Offset 0, a missing or outdated
// reference and a failed mapping all leave `samples` unchanged without reporting an error.
void AddNeighbourAlignmentSample(int offset, const CanonicalFeatureInput& input,
                                 const CropTransform& current_crop,
                                 const inference::LivePortraitDecoderDescriptor& descriptor,
                                 std::vector<FaceAlignmentSample>& samples) {
  if (offset == 0 || input.neutral_reference == nullptr ||
      !IsCurrentDecoderReference(*input.neutral_reference, descriptor)) {
    return;
  }
  Matrix3 map{};
  FaceAlignmentSample sample;
  sample.frame_offset = offset;
  if (!RequestingToOwnCropMap(current_crop, input.crop, map).ok() ||
      !OwnCropAlignmentInRequestingCrop(map, input.neutral_reference->alignment, sample.result).ok()) {
    return;
  }
  samples.push_back(sample);
}

Status PrepareCanonicalFeatureInput(const CanonicalPreparationContext& context, const CanonicalCrops& crops,
                                    std::span<const Point2d> landmarks, const CropTransform& crop, int offset,
                                    CanonicalFeatureInput& input, CanonicalUse use) {
  if (!context.current()) {
    return Cancelled("Reference preparation canceled");
  }
  if (landmarks.size() != kLandmarkCount || crops.crop.rows != 512 || crops.crop.cols != 512 ||
      crops.crop.type() != CV_32FC3) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "Canonical references need a 512 x 512 RGB crop and 203 landmarks");
  }
  const std::vector<Point2d> frame_landmarks(landmarks.begin(), landmarks.end());
  // Everything is gathered in a local and moved into `input` at the end, so each early return
  // leaves the caller's previous input untouched.
  CanonicalFeatureInput fresh;
  fresh.crop = crop;
  fresh.detail_crop = crops.detail_crop;
  fresh.crop_landmarks = CropLandmarks(crop, frame_landmarks);

  const double position = context.frame_position(offset);
  cv::Mat resized;
  // Also fills `resized`, the image that ObtainPreparedSource later gives to the model, so this
  // call has to come before it.
  const std::uint64_t prepared_identity =
      CanonicalPreparedSourceIdentity(crops.crop, frame_landmarks, resized);
  const std::uint64_t digest = CanonicalCropDigest(crops.crop, fresh.crop_landmarks);

  Preparation p{context, crops, use, fresh.crop_landmarks,
                BuildCanonicalReferenceKeys(context.decode_key, prepared_identity, position, digest)};
  fresh.spatial_reference_key = p.keys.spatial;

  const bool frame_local =
      context.frame_local_flags != nullptr && FrameLocalFlag(*context.frame_local_flags, offset);
  // The neutral reference stays in the general cache even for a frame-local offset; only the
  // spatial one goes to the frame-local cache, when there is one. Either pointer may be null, and
  // then the lookup is skipped and nothing is published.
  p.neutral_cache = context.reference_cache != nullptr ? context.reference_cache : context.decoded_cache;
  p.spatial_cache =
      frame_local && context.frame_local_cache != nullptr ? context.frame_local_cache : p.neutral_cache;
  std::shared_ptr<const inference::ReferenceDecodeResult> neutral =
      p.neutral_cache != nullptr ? p.neutral_cache->LookupReference(p.keys.neutral) : nullptr;
  std::shared_ptr<const inference::ReferenceDecodeResult> spatial =
      p.spatial_cache != nullptr ? p.spatial_cache->LookupReference(p.keys.spatial) : nullptr;
  if (frame_local && spatial != nullptr) {
    ++p.Counters().frame_local_hits;
  }
  p.Counters().raw_cache_hits += (p.Usable(neutral) ? 1 : 0) + (p.Usable(spatial) ? 1 : 0);

  if (!(p.Usable(neutral) && p.Usable(spatial))) {
    if (!context.current()) {
      return Cancelled("Spatial decode canceled");
    }
    // The attempt's own decodes stand in only for the current frame: offset 0, the exact same
    // time, the same prepared source and a matching decoder descriptor. If one of these differs,
    // the references come from the caches or the model.
    p.own_reuse = offset == 0 && position == context.current_time &&
                  prepared_identity == context.own_prepared_identity && context.own_edited != nullptr &&
                  context.own_neutral != nullptr && DescriptorOf(*context.own_neutral) == context.descriptor;
    // A source is needed only when a slot is empty. If both references were found but lack
    // landmarks, their stored decodes are completed without preparing one.
    if (!p.own_reuse && (neutral == nullptr || spatial == nullptr)) {
      if (Status status = ObtainPreparedSource(p, resized, frame_landmarks); !status.ok()) {
        return status;
      }
    }
    if (Status status = DecodeCanonicalReference(p, p.keys.neutral, NeutralFaceControls(), true, neutral);
        !status.ok()) {
      return status;
    }
    if (Status status = DecodeCanonicalReference(p, p.keys.spatial, context.controls, false, spatial);
        !status.ok()) {
      return status;
    }
  }

  if (!context.current()) {
    return Cancelled("Reference preparation canceled");
  }
  // Repeated for cached references too, which skipped the tests in DecodeCanonicalReference, and
  // for slots that publication may have left null. The neutral reference is held against the
  // context's descriptor and the spatial one against the neutral, so both come from the same
  // decoder.
  const bool decoders_match = neutral != nullptr && spatial != nullptr &&
                              IsCurrentDecoderReference(*neutral, context.descriptor) &&
                              DescriptorOf(spatial->decode) == DescriptorOf(neutral->decode);
  const bool landmarks_present =
      !context.landmarks_required ||
      (neutral != nullptr && spatial != nullptr && neutral->first_landmarks.size() == kLandmarkCount &&
       spatial->first_landmarks.size() == kLandmarkCount);
  if (!decoders_match || !landmarks_present) {
    return Status::Error(StatusCode::kUnavailable, "Reference decoder or landmarks changed");
  }
  fresh.aligned_landmarks = fresh.crop_landmarks;
  // The offset is subtracted: with dx = 2 and dy = -1, a landmark at (300, 200) becomes (298,
  // 201). Without a valid alignment the aligned landmarks equal the crop landmarks.
  if (neutral->alignment.valid) {
    for (Point2d& point : fresh.aligned_landmarks) {
      point.x -= neutral->alignment.dx;
      point.y -= neutral->alignment.dy;
    }
  }
  fresh.neutral_reference = std::move(neutral);
  fresh.spatial_reference = std::move(spatial);
  input = std::move(fresh);
  return Status();
}

Status SampleFootageCrop(const cv::Mat& frame, const CropTransform& crop, cv::Mat& out) {
  return SampleAntialiasedDetailCrop(FrameView(frame), crop, 512, out, DetailCropBorder::kConstant,
                                     DetailCropKernel::kBilinear, nullptr, &UhdCropWindowScratch());
}

// Converts and samples the frame on the first call and keeps the crop for later ones. A failure
// keeps nothing, so the next call tries again.
Status SampleCurrentFootageCrop(CurrentFootageCrop& footage, cv::Mat& out) {
  if (footage.kept.empty()) {
    const cv::Mat* frame = nullptr;
    if (Status status = footage.converted_frame(frame); !status.ok()) {
      return status;
    }
    const cv::Mat none;
    cv::Mat crop;
    // A converter that succeeds without a frame leads to an empty matrix here, and
    // SampleFootageCrop's status decides the outcome.
    if (Status status = SampleFootageCrop(frame != nullptr ? *frame : none, footage.crop, crop);
        !status.ok()) {
      return status;
    }
    footage.kept = std::move(crop);
  }
  // Cloned because copying a cv::Mat shares its pixels; a caller writing into `out` would
  // otherwise change the kept crop.
  out = footage.kept.clone();
  return Status();
}

Status SampleCanonicalCrops(const EdgeFilledCropSampler& sample, const cv::Mat& frame,
                            const CropTransform& crop, const EdgeFillPlanPtr& plan, CanonicalUse use,
                            CanonicalCrops& crops) {
  if (frame.empty() || frame.type() != CV_32FC3) {
    return Status::Error(StatusCode::kInvalidArgument, "Canonical crops need a float RGB frame");
  }
  CanonicalCrops sampled;
  // The sampler returns no status, so the size and type of its crop are tested later, in
  // PrepareCanonicalFeatureInput.
  sample(frame, crop.forward, 512, plan, sampled.crop);
  if (use == CanonicalUse::FeatureDetail) {
    if (Status status = SampleAntialiasedDetailCrop(FrameView(frame), crop, 512, sampled.detail_crop,
                                                    DetailCropBorder::kConstant, DetailCropKernel::kBilinear);
        !status.ok()) {
      return status;
    }
  }
  crops = std::move(sampled);
  return Status();
}

Status SampleAndPrepareCanonicalFeatureInput(const CanonicalPreparationContext& context, const cv::Mat& frame,
                                             std::span<const Point2d> landmarks, const CropTransform& crop,
                                             int offset, CanonicalFeatureInput& input, CanonicalUse use) {
  if (!context.current()) {
    return Cancelled("Reference preparation canceled");
  }
  const EdgeFillPlanPtr plan = context.plans != nullptr ? PlanForOffset(*context.plans, offset) : nullptr;
  CanonicalCrops crops;
  const Status sampled = SampleCanonicalCrops(context.sample_crop, frame, crop, plan, use, crops);
  // Recorded before the status is tested, so a frame that failed to sample still gets an entry,
  // with available false and the reason. An earlier entry for the offset is replaced. The matrices
  // share their pixels with `crops`, and the detail crop also with the finished input, so none of
  // them should be written in place.
  if (context.anchors != nullptr) {
    (*context.anchors)[offset] = AnchorCrops{crops, frame.cols, frame.rows, sampled.ok(), sampled};
  }
  if (!sampled.ok()) {
    return sampled;
  }
  return PrepareCanonicalFeatureInput(context, crops, landmarks, crop, offset, input, use);
}

}  // namespace quorbelix::native
